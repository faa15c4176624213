// The mail module: the one part of the server that speaks SMTP. It serves POST "/sendemail" on
// the internal router, where the other modules' mail clients hand over their mails.
#pragma once

#include <memory>
#include <optional>

#include "common/boot/configuration/config.h"
#include "common/boot/logger/logger.h"
#include "module/module.h"
#include "platform/base/error.h"
#include "platform/http/router.h"
#include "platform/url/url.h"

namespace veyra::module::email {

inline const Error kErrNoBaseHost = Error::New(
    "the Hostname of the Corvane has not been defined, please setup the environment variable with "
    "the public domain (or address) of your Corvane");
inline const Error kErrNoHost = Error::New("please provide a hostname for your email service");
inline const Error kErrNoPort = Error::New("please provide a port for your email service");
inline const Error kErrBadAddress =
    Error::New("please provide a valid email address of your email service");
inline const Error kErrNoPassword = Error::New("please provide the password of your email service");

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<http::Router> internal;  // the internal router
    std::optional<url::Url> base_url;        // the public address, for the links in mails
    boot::ConfigStruct::ModuleSection::EmailSection settings;  // the SMTP server
  };
  explicit Module(Deps deps) : deps_(std::move(deps)) {}

  // Checks the settings, opens and ends one SMTP session (a failure is "unable to dial mail
  // server; ..." and wraps its cause, so that an ended `ctx` still reads as a cancellation), then
  // mounts the service at "/sendemail".
  Status Start(const Context& ctx) override;
  // Each mail's connection ends with its request: Stop has nothing to end.

 private:
  Deps deps_;
};

}  // namespace veyra::module::email
