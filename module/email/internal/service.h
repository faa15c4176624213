// The mail service: POST "/sendemail" turns a hand-over record into a message and sends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/boot/logger/logger.h"
#include "module/email/internal/message.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/http/router.h"
#include "platform/smtp/client.h"
#include "platform/url/url.h"

namespace veyra::module::email::internal {

// The SMTP settings, fixed at start.
struct Mailer {
  std::string host{};
  int64_t port = 587;
  std::string address{};  // the sender
  std::string username{};
  std::string password{};
};

// The seam between the route and SMTP.
class Sender {
 public:
  virtual ~Sender() = default;
  // The page of a message.
  virtual Result<std::string> BuildTemplate(const Message& message) const = 0;
  // Lays the message out and delivers it: "error building email content; ..." or
  // "error sending email; ...".
  virtual Status Send(const Context& ctx, const Message& message) const = 0;
};

// Sends over SMTP, one connection per mail; TLS from the first byte on port 465. The settings
// never change after construction, so mails go out in parallel without a lock.
class SmtpSender : public Sender {
 public:
  explicit SmtpSender(const Mailer& mailer, std::string extra_ca_file = "");

  Result<std::string> BuildTemplate(const Message& message) const override;
  Status Send(const Context& ctx, const Message& message) const override;
  // Opens a session as for a mail and ends it.
  Status Check(const Context& ctx) const;
  const smtp::Settings& SessionSettings() const { return client_.GetSettings(); }

 private:
  std::string address_;
  smtp::Client client_;
};

// The service's router: POST "/" behind the request log. Answers 201, or 500 with a debug line
// on `logger`; never a body.
std::shared_ptr<http::Router> NewServiceRouter(std::shared_ptr<const Sender> sender,
                                               url::Url base_url, boot::Logger logger);

}  // namespace veyra::module::email::internal
