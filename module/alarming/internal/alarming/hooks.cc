/*
 * Builds an HTTP request from a hook configuration and decides which peers it may connect to.
 * SendHook checks the configured texts, fills the request and hands CheckPeer to the HTTP client
 * as a callback, so the decision rests on the address and port the client passes in, not on the
 * URL's text. CheckPeer weighs a fixed table of ranges and the host's current interfaces against
 * the policy's allow-list and ports.
 */
#include "module/alarming/internal/alarming/hooks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/utils/strings.h"
#include "platform/httpclient/client.h"

namespace veyra::module::alarming {

namespace {

// The parse result is dereferenced unchecked, so the text must be a valid range; the callers pass
// literals.
AddressRange Range(const char* text) { return *ParseAddressRange(text); }

// Loopback, unspecified, link-local, private, shared, multicast and broadcast ranges.
const std::vector<AddressRange>& Restricted() {
  static const std::vector<AddressRange> ranges = {
      Range("0.0.0.0/8"),      Range("10.0.0.0/8"),     Range("100.64.0.0/10"),
      Range("127.0.0.0/8"),    Range("169.254.0.0/16"), Range("172.16.0.0/12"),
      Range("192.168.0.0/16"), Range("224.0.0.0/3"),    Range("::/128"),
      Range("::1/128"),        Range("fc00::/7"),       Range("fe80::/10"),
      Range("ff00::/8")};
  return ranges;
}

bool IsLocalInterface(const IpAddress& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  // A match ends the loop through its condition instead of a return, so that the list is still
  // freed.
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    // An interface without an address has a null pointer here.
    if (!it->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text,
                sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    found = ParseIpAddress(text) == address;
  }
  freeifaddrs(list);
  return found;
}

bool HasControl(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // the NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

Status HookPolicy::CheckPeer(const std::string& text, uint16_t port) const {
  auto address = ParseIpAddress(text);
  if (!address) return Fail(Error::WithText(kErrHookAddress, kErrHookAddress.Text() + ": " + text));
  auto in = [&](const std::vector<AddressRange>& ranges) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const AddressRange& r) { return r.Contains(*address); });
  };
  // Every address of the host itself counts as local, as its interfaces are at this moment:
  // services that listen on all of them are reached there as well as on loopback.
  const bool restricted = in(Restricted()) || IsLocalInterface(*address);
  auto listed = [port](const std::vector<uint16_t>& ports) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  };
  const bool own_port =
      restricted && (listed(own_ports) || (listening_ports && listed(listening_ports())));
  if (own_port || (restricted && !in(allow))) {
    return Fail(Error::WithText(kErrHookAddress,
                                kErrHookAddress.Text() + ": " + text + ":" + std::to_string(port)));
  }
  return Ok();
}

Status SendHook(const HookPolicy& policy, const database::models::WebHookReactionConfig& config) {
  if (!config.Url || config.Url->empty() || !config.HttpMethod || config.HttpMethod->empty()) {
    return Fail(Error::WithText(kErrHookRequest, "web hook without url or method"));
  }
  const std::string scheme = utils::ToLower(config.Url->substr(0, config.Url->find(':')));
  if (scheme != "http" && scheme != "https") {
    return Fail(Error::WithText(kErrHookRequest, "web hook scheme not allowed: " + scheme));
  }
  httpclient::Request request;
  request.method = *config.HttpMethod;
  request.url = *config.Url;
  request.body = config.Content.value_or("");
  request.timeout = policy.timeout;
  // Any answer is a success: its body is not read.
  request.head_only = true;
  const auto& h = config.Header;
  for (const auto& [name, value] :
       {std::pair{"Content-Type", h.ContentType}, std::pair{"Authorization", h.Authorization},
        std::pair{"User-Agent", h.UserAgent}}) {
    if (value && !value->empty()) request.headers.emplace_back(name, *value);
  }
  // Runs after the headers are collected, so that it sees the values to be sent. The body is left
  // out, as line breaks are ordinary there.
  bool control = HasControl(request.url) || HasControl(request.method);
  for (const auto& [name, value] : request.headers) control = control || HasControl(value);
  if (control) {
    return Fail(Error::WithText(kErrHookRequest, "web hook holds a line break or NUL character"));
  }
  // The policy is captured by reference and must outlive the request.
  request.check_peer = [&policy](const std::string& address, uint16_t port) {
    return policy.CheckPeer(address, port);
  };
  auto response = httpclient::Do(request);
  if (!response) return Fail(response.error());
  return Ok();
}

}  // namespace veyra::module::alarming
