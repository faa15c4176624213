/*
 * Performs one blocking HTTP exchange per `Do` call, on a libcurl handle of its own. During
 * `curl_easy_perform` libcurl calls back: `OnOpenSocket` may refuse an address, `OnHeader`
 * collects the status and headers, and `OnBody` gathers the body up to a limit. A callback that
 * stops the transfer leaves the reason in `Sink` or `PeerCheck`, which live on the stack of `Do`;
 * `Do` reads those before libcurl's own code, which would only show a failed transfer.
 */
#include "platform/httpclient/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace veyra::httpclient {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  Response* response;
  size_t max_body;
  bool head_only = false;
  bool too_big = false;
  int status = 0;  // of the answer whose head is being read
  bool head_done = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never grows past the limit, while one of exactly
  // `max_body` bytes passes. Returning fewer bytes than were given makes libcurl abort the
  // transfer.
  if (sink->response->body.size() + len > sink->max_body) {
    sink->too_big = true;
    return 0;
  }
  sink->response->body.append(data, len);
  return len;
}

// libcurl hands over one complete line per call, the status line and the closing blank line
// included, and without a terminating zero.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    // The line still carries its ending, so CR and LF are trimmed too: "ETag:  abc\r\n" is stored
    // as "etag" and "abc". A value of blanks only becomes empty.
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    sink->response->headers.emplace_back(std::move(name), std::move(value));
  } else if (line.rfind("HTTP/", 0) == 0) {
    sink->response->headers.clear();  // a new answer after a 100 Continue
    auto blank = line.find(' ');
    // For "HTTP/1.1 204 No Content" the number is read from just after the first blank and stops
    // at the next, giving 204.
    sink->status = blank == std::string::npos ? 0 : std::atoi(line.c_str() + blank + 1);
  } else if (line == "\r\n" || line == "\n") {
    // The end of a head; an interim answer (1xx) is followed by another one.
    if (sink->head_only && sink->status >= 200) {
      // Tells `Do` that the abort caused by the 0 below was intended.
      sink->head_done = true;
      return 0;  // ends the transfer here
    }
  }
  return size * n;
}

struct PeerCheck {
  const Request* request;
  std::optional<Error> refused;
};

// Called with the resolved address for each connection libcurl opens, so the check sees the
// numeric address and not the host name from the URL.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* check = static_cast<PeerCheck*>(user);
  char text[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (addr->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr->family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  } else {
    check->refused = Error::New("http client: unsupported address family");
    return CURL_SOCKET_BAD;
  }
  if (auto st = check->request->check_peer(text, port); !st) {
    check->refused = st.error();
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor out of programs the process starts with exec.
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

}  // namespace

Result<Response> Do(const Request& request) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("http client: cannot create a request");
  Response response;
  Sink sink{&response, request.max_body, request.head_only};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl keeps only a pointer to this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes just the method word; without this option libcurl would wait for
  // a body that an answer to HEAD does not have.
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // The body is not copied, so `request` must stay unchanged during the transfer. The explicit
    // size lets it hold zero bytes, and an empty POST or PUT sends a length of 0. The method set
    // above still decides the verb.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  // Keeps libcurl from using signals for timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  PeerCheck peer{&request, std::nullopt};
  if (request.check_peer) {
    // An empty string switches proxies off, whereas leaving the option unset would let libcurl
    // read them from the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &peer);
  }
  CURLcode rc = curl_easy_perform(c);
  // Comes first because libcurl may go on to another address after a refusal: one refused address
  // fails the request even if a later one connects.
  if (peer.refused) return Fail(*peer.refused);
  if (sink.too_big) return Fail("http client: answer body too large");
  // `rc` holds a write error here, of `OnHeader`'s own making, so this is settled before `rc` is
  // looked at.
  if (sink.head_done) {
    response.status = sink.status;
    return response;
  }
  if (rc != CURLE_OK) {
    std::string text =
        std::string(request.method) + " \"" + request.url + "\": " + curl_easy_strerror(rc);
    // Timeouts get their own error value, so callers can tell them from other transport failures
    // with `Is`, while the text still names the method and URL.
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(Error::WithText(kErrTimedOut, std::move(text)));
    return Fail(std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace veyra::httpclient
