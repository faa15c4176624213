#include "platform/http/response.h"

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
  upgrade_.reset();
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
