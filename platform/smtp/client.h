// The SMTP client: one connection per call, opened, used and closed by the calling thread.
//
// A session dials with its own time limit, speaks TLS from the first byte when asked (the
// port-465 convention) or upgrades with STARTTLS whenever the server offers it, checks the
// server's certificate against the host it dialled, greets as "localhost" and authenticates when
// the server offers AUTH and a user name is set. The whole exchange, dial included, has one time
// limit, and ending the caller's context ends the session at once.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/smtp/message.h"

namespace veyra::smtp {

// PLAIN would send the password readable by anyone on the path.
inline const Error kErrUnencrypted = Error::New("unencrypted connection");
// The session ran out of time.
inline const Error kErrTimeout = Error::New("i/o timeout");

struct Settings {
  std::string host{};
  int port = 587;
  // TLS from the first byte instead of STARTTLS.
  bool implicit_tls = false;
  // No authentication when empty.
  std::string username{};
  std::string password{};
  std::string hello_name = "localhost";
  Duration dial_timeout = std::chrono::seconds(10);
  // For the whole session, dial included.
  Duration exchange_timeout = std::chrono::seconds(45);
  // PEM certificates trusted besides the system's (which honour SSL_CERT_FILE and SSL_CERT_DIR).
  std::string extra_ca_file{};
};

enum class AuthMechanism { kNone, kCramMd5, kLogin, kPlain };

// The mechanism for a server that offers `offered` (upper case): CRAM-MD5 when offered, else
// LOGIN when offered without PLAIN, else PLAIN; kNone when the server offers no AUTH at all.
AuthMechanism ChooseAuth(bool server_offers_auth, const std::set<std::string>& offered);

// PLAIN is sent only over TLS or to the local machine ("localhost" or a loopback address).
bool IsLocalHost(std::string_view host);

class Client {
 public:
  explicit Client(Settings settings) : settings_(std::move(settings)) {}

  // Opens a session as for a mail (TLS and authentication included) and ends it.
  Status Check(const Context& ctx) const;
  // Delivers `mail` on a session of its own.
  Status Send(const Context& ctx, const Mail& mail) const;

  const Settings& GetSettings() const { return settings_; }

 private:
  Settings settings_;
};

}  // namespace veyra::smtp
