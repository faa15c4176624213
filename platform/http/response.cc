/*
 * Collects an answer in memory, or pulls its body part by part from a stream. A status of 0 means
 * nothing was written yet, and every writing method depends on that to let the first status stand.
 * NextPart runs the stream and deals with its failure; FillBody calls it repeatedly to gather
 * parts into the body.
 */
#include "platform/http/response.h"

#include <exception>

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/json/writer.h"

namespace veyra::http {

void Response::SetHeader(std::string_view name, std::string_view value) {
  headers_.set(boost::beast::string_view(name.data(), name.size()),
               boost::beast::string_view(value.data(), value.size()));
}

void Response::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::Write(std::string_view data) {
  // Even an empty `data` sets the status, so the response then counts as written.
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

void Response::WriteBody(std::string data) {
  if (!body_.empty()) return Write(data);
  if (status_ == 0) status_ = 200;
  body_ = std::move(data);
}

void Response::Reset() {
  headers_.clear();
  status_ = 0;
  body_.clear();
  stream_ = {};
  upgrade_.reset();
}

void Response::SetStream(BodyStream stream) {
  if (status_ == 0) status_ = 200;
  stream_ = std::move(stream);
}

BodyStream::Step Response::NextPart(std::string& out) {
  using Step = BodyStream::Step;
  out.clear();
  if (!Streaming()) return Step::kDone;
  // Starting from kFailed makes an exception in `next` end like a failure it reported itself.
  Step step = Step::kFailed;
  try {
    step = stream_.next(out);
  } catch (const std::exception& e) {
    Log(LogLevel::kError, "http", std::string("body stream failed: ") + e.what());
  } catch (...) {
    Log(LogLevel::kError, "http", "body stream failed");
  }
  if (step == Step::kMore) return step;
  // Moved out first, because clearing the stream, here and in Reset, would destroy the callback
  // before it runs.
  auto failed = std::move(stream_.failed);
  stream_ = {};
  if (step == Step::kFailed) {
    out.clear();
    Reset();
    if (failed) failed(*this);
  }
  return step;
}

bool Response::FillBody(size_t limit) {
  std::string part;
  // The limit is checked only between parts, so the body can pass it: with a limit of 10 and parts
  // of 6 bytes, it stops at 12.
  while (Streaming() && body_.size() < limit) {
    auto step = NextPart(part);
    // The body now holds what `failed` wrote, so nothing may be appended to it.
    if (step == BodyStream::Step::kFailed) return true;
    TakeOrAppend(body_, part);
  }
  return !Streaming();
}

void WriteError(Response& res, std::string_view text, int status) {
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.WriteHeader(status);
  res.Write(text);
  res.Write("\n");
}

namespace {

template <typename J>
void WriteJsonImpl(const Request& req, Response& res, int status, const J& value) {
  res.SetHeader("Content-Type", kJsonContentType);
  res.WriteHeader(status);
  res.Write(
      json::Write(value, {.indent = req.HasQuery("pretty") ? 2 : 0, .trailing_newline = true}));
}

}  // namespace

void WriteJson(const Request& req, Response& res, int status, const nlohmann::ordered_json& value) {
  WriteJsonImpl(req, res, status, value);
}

void WriteJson(const Request& req, Response& res, int status, const nlohmann::json& value) {
  WriteJsonImpl(req, res, status, value);
}

}  // namespace veyra::http
