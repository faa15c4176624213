// What a handler answers: status, headers and body, collected in memory and sent once the
// handler returns, or a body made part by part while it is sent (`SetStream`).
//
// The status follows the usual writer rules: the first `WriteHeader` wins, a body written
// without a status means 200, and a handler that writes nothing answers 200 with an empty body.
// `Status` tells middlewares what was written (0 for nothing).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace veyra::http {

// A takeover of the connection after the handler returns (see websocket.h).
struct Upgrade;
class Response;

// A body made while it is sent, so that an answer of any size holds only one part in memory.
struct BodyStream {
  enum class Step { kMore, kDone, kFailed };
  // Appends the next part of the body to `out`; kDone with the last one. Runs on the
  // connection's thread after the handler returned, once per part.
  std::function<Step(std::string& out)> next;
  // Called once when `next` fails, with the response reset. What it writes is the answer when
  // none of the body went out yet; else the connection closes with the body cut short.
  std::function<void(Response& res)> failed;
};

class Response {
 public:
  Fields& Headers() { return headers_; }
  const Fields& Headers() const { return headers_; }
  // Replaces every earlier value of the header.
  void SetHeader(std::string_view name, std::string_view value);

  // The first call wins; later calls, and calls after a body was written, are ignored.
  void WriteHeader(int status);
  // Appends to the body; the first write without a status sets 200.
  void Write(std::string_view data);
  // The same; an empty body takes `data` over without copying it (for large answers).
  void WriteBody(std::string data);

  // The status written so far: 0 when nothing was written.
  int Status() const { return status_; }
  // The status that goes out: the written one, or 200.
  int StatusToSend() const { return status_ == 0 ? 200 : status_; }
  bool Written() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  // Hands the body over to the server once the answer is final; the response is left empty.
  std::string TakeBody() { return std::move(body_); }

  // Forgets everything written, headers included (used when a handler failed half-way).
  void Reset();

  // The body comes from `stream` after the written one, with the status and headers written so
  // far (the first part written sets 200 when no status was).
  void SetStream(BodyStream stream);
  bool Streaming() const { return static_cast<bool>(stream_.next); }
  // Runs the stream into the body until it ends or the body holds `limit` bytes, whichever
  // comes first; true once it ended. A failing stream leaves the answer of its `failed`.
  bool FillBody(size_t limit = std::string::npos);
  // The next part of the stream into `out` (emptied first), once the body went out. A failure
  // (or an exception of `next`) runs `failed` on the reset response and answers kFailed.
  BodyStream::Step NextPart(std::string& out);

  // Hands the connection to `upgrade` once the handler returns; nothing else is sent.
  void SetUpgrade(std::shared_ptr<Upgrade> upgrade) { upgrade_ = std::move(upgrade); }
  const std::shared_ptr<Upgrade>& GetUpgrade() const { return upgrade_; }

 private:
  Fields headers_;
  int status_ = 0;
  std::string body_;
  BodyStream stream_;
  std::shared_ptr<Upgrade> upgrade_;
};

// A plain-text error answer: the text and a line feed, "text/plain; charset=utf-8", no sniffing.
void WriteError(Response& res, std::string_view text, int status);

inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// A JSON answer as the lighter router writes it: "application/json; charset=UTF-8", two-space
// indentation when the query has "pretty", a line feed at the end.
void WriteJson(const Request& req, Response& res, int status, const nlohmann::ordered_json& value);
void WriteJson(const Request& req, Response& res, int status, const nlohmann::json& value);

}  // namespace veyra::http
