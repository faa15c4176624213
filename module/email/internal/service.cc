/*
 * Carries a hand-over record from an HTTP POST to the mail server. The route parses the body,
 * builds a message and gives it to the Sender, whose SMTP form lays out the page, composes the
 * mail and delivers it. The first step that fails ends the request with 500, and only a failure of
 * the Sender puts a text in the answer.
 */
#include "module/email/internal/service.h"

#include <chrono>
#include <utility>

#include "common/rest/middleware.h"
#include "platform/smtp/message.h"

namespace veyra::module::email::internal {
namespace {

using boot::F;

// The port is limited before it is narrowed to int: 70000 becomes 65536, whereas a bare cast could
// wrap 4294967883 round to the valid port 587.
smtp::Settings SettingsOf(const Mailer& mailer, std::string extra_ca_file) {
  smtp::Settings s;
  s.host = mailer.host;
  // Out of range stays out of range, so that the dial names the bad port.
  s.port = mailer.port > 65535 ? 65536 : static_cast<int>(mailer.port);
  // TLS from the first byte hangs on the port number alone: 465 turns it on, the default 587 does
  // not.
  s.implicit_tls = mailer.port == 465;
  s.username = mailer.username;
  s.password = mailer.password;
  s.extra_ca_file = std::move(extra_ca_file);
  return s;
}

}  // namespace

SmtpSender::SmtpSender(const Mailer& mailer, std::string extra_ca_file)
    : address_(mailer.address), client_(SettingsOf(mailer, std::move(extra_ca_file))) {}

Result<std::string> SmtpSender::BuildTemplate(const Message& message) const {
  return BuildPage(message);
}

Status SmtpSender::Send(const Context& ctx, const Message& message) const {
  // The page is built before any connection is opened, so a layout failure never reaches the mail
  // server.
  auto page = BuildTemplate(message);
  if (!page)
    return Fail(Error::Wrap(page.error(), "error building email content; " + page.error().Text()));
  auto mail = smtp::Compose({.from = address_,
                             .to = message.receivers,
                             .subject = message.subject,
                             .html = std::move(*page)},
                            std::chrono::system_clock::now());
  if (!mail) return Fail(Error::Wrap(mail.error(), "error sending email; " + mail.error().Text()));
  if (auto sent = client_.Send(ctx, *mail); !sent) {
    return Fail(Error::Wrap(sent.error(), "error sending email; " + sent.error().Text()));
  }
  return Ok();
}

Status SmtpSender::Check(const Context& ctx) const { return client_.Check(ctx); }

std::shared_ptr<http::Router> NewServiceRouter(std::shared_ptr<const Sender> sender,
                                               url::Url base_url, boot::Logger logger) {
  auto router = std::make_shared<http::Router>();
  router->Use(rest::Middleware(logger));
  // The handler shares ownership of the sender, which therefore lives as long as the route does.
  router->Post("/", [sender = std::move(sender), base_url = std::move(base_url), logger](
                        http::Request& req, http::Response& res) {
    auto request = ParseRequest(req.Body());
    // An unusable record also answers 500, with an empty body; the reason goes to the debug log
    // alone.
    if (!request) {
      logger.Debug("error creating new request", {F("error", request.error())});
      res.WriteHeader(500);
      return;
    }
    auto message = BuildMessage(*request, base_url);
    if (!message) {
      logger.Debug("error building new message", {F("error", message.error())});
      res.WriteHeader(500);
      return;
    }
    if (auto sent = sender->Send(req.Ctx(), *message); !sent) {
      logger.Debug("error sending email", {F("error", sent.error())});
      // The mail client records the mail server's reply (code and text) or the failure to reach
      // it, so that a temporary refusal (4xx) is told from a lasting one (5xx).
      auto cause = sent.error().Cause();
      res.SetHeader("Content-Type", "text/plain; charset=utf-8");
      res.WriteHeader(500);
      res.Write(cause ? cause->Text() : sent.error().Text());
      return;
    }
    // Send runs within the request, so the caller waits for the delivery and gets 201 only after
    // it succeeded.
    res.WriteHeader(201);
  });
  return router;
}

}  // namespace veyra::module::email::internal
