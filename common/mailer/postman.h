// The mail client: hands mail requests as JSON to the mail service, which it finds in the
// service registry as "email.internal" on every call. It never speaks SMTP itself.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/boot/registry/registry.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::mailer {

inline const Error kErrorDiscoveringService = Error::New("mail service not discovered");
// Its text says the cause: the mail service's answer (the mail server's reply, code and text)
// or why the mail service could not be reached.
inline const Error kErrorSendingEmail = Error::New("sending email http request failed");
inline const Error kErrInvalidEmailConfig = Error::New("invalid email config");

// The kind of mail; the mail service picks subject, text and layout from it.
inline constexpr const char* kUserCreated = "user-created";
inline constexpr const char* kPasswordForgotten = "password-forgotten";
inline constexpr const char* kPasswordGenerated = "password-generated";
inline constexpr const char* kAlarmReaction = "alarm-reaction";
inline constexpr const char* kSimpleSending = "simple-sending";

// The hand-over record, sent as {"action":…,"info":{…},"receiver":…}.
struct EmailData {
  std::string Action;
  std::string Receiver;
  std::map<std::string, std::string> Info;

  std::string ToJson() const;
};

// What an alarm's mail reaction hands over: the address text (one address or several separated
// by ","), and the subject and message, either of which may be unset.
struct AlarmMail {
  std::string Address;
  std::optional<std::string> Subject;
  std::optional<std::string> Message;
};

class Postman {
 public:
  explicit Postman(boot::ServiceQuery query) : query_(std::move(query)) {}

  Status SendUserCreated(const std::string& receiver, const std::string& username,
                         const std::string& password) const;
  Status SendPasswordForgotten(const std::string& receiver, const std::string& token) const;
  Status SendGeneratedPassword(const std::string& receiver, const std::string& email,
                               const std::string& password) const;
  // Fails with "invalid email config" without a record.
  Status SendAlarm(const AlarmMail* reaction) const;
  // True when the mail service is registered within the standard look-up time.
  bool CheckAvailability() const;

  // The hand-over of one record; a mail request waits at most this long for the service's answer
  // (which comes after the SMTP exchange).
  Status Send(const EmailData& data) const;
  static constexpr Duration kRequestTimeout = std::chrono::seconds(60);

 private:
  boot::ServiceQuery query_;
};

// A mail client over a query for "email.internal".
Postman NewMailer();

}  // namespace veyra::mailer
