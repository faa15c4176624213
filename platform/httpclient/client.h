// Outgoing HTTP requests (libcurl). Every request has a time limit.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Duration timeout = std::chrono::seconds(60);
  // Largest answer body taken; a longer one fails the request.
  size_t max_body = 64 << 20;
  // Ends the exchange as soon as the answer's head has arrived: the body is left unread, and the
  // answer is the result with an empty body.
  bool head_only = false;
  // A PEM file of certificate authorities that HTTPS servers are checked against in place of
  // the system's; empty: the system's.
  std::string ca_file;
  // When set, asked before every connection with the address it goes to ("10.0.0.1" or "::1")
  // and its port; a failure refuses the connection and is the request's error. Proxies from the
  // environment are not used then, so that the address asked about is the one reached.
  std::function<Status(const std::string& address, uint16_t port)> check_peer;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};

// The request's time limit ran out before the answer's head arrived.
inline const Error kErrTimedOut = Error::New("http client: time limit reached");

// Sends the request; an error for transport failures only (any status is a response).
Result<Response> Do(const Request& request);

}  // namespace veyra::httpclient
