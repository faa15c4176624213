// What a handler answers: status, headers and body, collected in memory and sent once the
// handler returns.
//
// The status follows the usual writer rules: the first `WriteHeader` wins, a body written
// without a status means 200, and a handler that writes nothing answers 200 with an empty body.
// `Status` tells middlewares what was written (0 for nothing).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace veyra::http {

// A takeover of the connection after the handler returns (see websocket.h).
struct Upgrade;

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

  // Hands the connection to `upgrade` once the handler returns; nothing else is sent.
  void SetUpgrade(std::shared_ptr<Upgrade> upgrade) { upgrade_ = std::move(upgrade); }
  const std::shared_ptr<Upgrade>& GetUpgrade() const { return upgrade_; }

 private:
  Fields headers_;
  int status_ = 0;
  std::string body_;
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
