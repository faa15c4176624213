// Web-hook requests of alarm reactions: http and https only, no redirects, a time limit, and no
// requests to loopback, link-local or private addresses, to any address of the host's own
// interfaces, or to the server's own ports unless the allow-list names them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/database/models/records.h"
#include "platform/base/address.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::module::alarming {

inline const Error kErrHookAddress = Error::New("web hook address not allowed");
inline const Error kErrHookRequest = Error::New("web hook request not allowed");

struct HookPolicy {
  // Ranges reachable although they are loopback, link-local, private or the host's own.
  std::vector<AddressRange> allow;
  // The server's own listening ports, refused on local addresses even when allowed.
  std::vector<uint16_t> own_ports;
  // The ports the process listens on when a connection is made (internal listeners included),
  // refused as `own_ports` are; none when null.
  std::function<std::vector<uint16_t>()> listening_ports;
  Duration timeout = std::chrono::seconds(10);

  // Whether a connection to this address and port may be made.
  Status CheckPeer(const std::string& address, uint16_t port) const;
};

// Sends the request of a hook configuration; any answer is a success. An absent URL or method,
// another scheme than http or https, or a CR, LF or NUL in the URL, method or header values
// fails before anything is sent.
Status SendHook(const HookPolicy& policy, const database::models::WebHookReactionConfig& config);

}  // namespace veyra::module::alarming
