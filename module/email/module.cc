/*
 * Starts the mail module: it checks the settings one after the other, tries the mail server once
 * and only then mounts the service on the internal router. The first failing check decides the
 * error that Start returns.
 */
#include "module/email/module.h"

#include "common/utils/patterns.h"
#include "module/email/internal/service.h"

namespace veyra::module::email {

Status Module::Start(const Context& ctx) {
  const auto& base_url = deps_.base_url;
  if (!base_url || base_url->Hostname().empty()) return Fail(kErrNoBaseHost);
  const auto& settings = deps_.settings;
  internal::Mailer mailer{.host = settings.Host,
                          .port = settings.Port,
                          .address = settings.Address,
                          .username = settings.Username,
                          .password = settings.Password};
  if (mailer.username.empty()) {
    deps_.logger.Info("undefined username; setting email address as username");
    // Done on the local copy; deps_.settings keeps its empty username.
    mailer.username = mailer.address;
  }
  if (mailer.host.empty()) return Fail(kErrNoHost);
  if (mailer.port < 1) return Fail(kErrNoPort);
  if (!utils::MatchString(utils::RExpMail(), mailer.address)) return Fail(kErrBadAddress);
  if (mailer.password.empty()) return Fail(kErrNoPassword);

  auto sender = std::make_shared<internal::SmtpSender>(mailer);
  // Comes before the mount, so a failed start leaves no "/sendemail" route behind.
  if (auto checked = sender->Check(ctx); !checked) {
    return Fail(
        Error::Wrap(checked.error(), "unable to dial mail server; " + checked.error().Text()));
  }
  deps_.internal->Mount("/sendemail", internal::NewServiceRouter(sender, *base_url, deps_.logger));
  return Ok();
}

}  // namespace veyra::module::email
