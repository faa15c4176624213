/*
 * Turns each kind of mail into one JSON record and posts it over HTTP to the mail service. The
 * public senders only fill in the record's action, receiver and info; all of them end in Send,
 * which looks up the service's address, makes the request and maps the outcome to an error.
 * Nothing is queued or retried, so the caller waits for the answer and learns of a failure from
 * the returned status.
 */
#include "common/mailer/postman.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "common/boot/logger/logger.h"
#include "common/boot/registry/names.h"
#include "common/boot/registry/secret.h"
#include "platform/httpclient/client.h"
#include "platform/json/writer.h"

namespace veyra::mailer {

using boot::F;

std::string EmailData::ToJson() const {
  // The ordered JSON type keeps the order of insertion, so the output is stable: action, receiver,
  // then info with its names sorted.
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  for (const auto& [k, v] : Info) info[k] = v;  // std::map: ascending names
  nlohmann::ordered_json doc = {{"action", Action}, {"receiver", Receiver}, {"info", info}};
  return json::Write(doc, {.trailing_newline = true});
}

Status Postman::SendUserCreated(const std::string& receiver, const std::string& username,
                                const std::string& password) const {
  return Send({kUserCreated, receiver, {{"username", username}, {"password", password}}});
}

Status Postman::SendPasswordForgotten(const std::string& receiver, const std::string& token) const {
  return Send({kPasswordForgotten, receiver, {{"token", token}}});
}

Status Postman::SendGeneratedPassword(const std::string& receiver, const std::string& email,
                                      const std::string& password) const {
  return Send({kPasswordGenerated, receiver, {{"email", email}, {"password", password}}});
}

Status Postman::SendAlarm(const AlarmMail* reaction) const {
  // A missing record is refused before any look-up. Unset subject or message go out as empty
  // strings, so both keys are present in info.
  if (reaction == nullptr) return Fail(kErrInvalidEmailConfig);
  return Send(
      {kAlarmReaction,
       reaction->Address,
       {{"subject", reaction->Subject.value_or("")}, {"message", reaction->Message.value_or("")}}});
}

bool Postman::CheckAvailability() const {
  return query_.RunFor(boot::kStandardInterval).has_value();
}

Status Postman::Send(const EmailData& data) const {
  const auto& log = boot::DefaultLogger();
  std::string body = data.ToJson();
  auto address = query_.RunFor(boot::kStandardInterval);
  if (!address) {
    log.Debug("mail service not discovered", {F("error", address.error())});
    return Fail(kErrorDiscoveringService);
  }
  std::string host = *address;
  // An address may come without a host: ":8080" becomes the loopback address with port 8080.
  if (!host.empty() && host[0] == ':') host = "127.0.0.1" + host;
  httpclient::Request request;
  request.method = "POST";
  request.url = "http://" + host + "/sendemail";
  request.headers = {{"Content-Type", "text"},
                     {boot::kInternalSecretHeader, boot::InternalSecret()}};
  request.body = std::move(body);
  request.timeout = kRequestTimeout;
  // Limits the answer's body to 65536 bytes, as its text ends up in an error and in the log.
  request.max_body = 64 << 10;
  // Failures repeat with their cause (a mail server away) at the callers' rate, which requests
  // without authentication can set (a forgotten password): one line a minute at most.
  static boot::RateLimited warn(std::chrono::minutes(1));
  auto answer = httpclient::Do(request);
  if (!answer) {
    // The limiter is static and shared with the warning below, across all Postman objects: a
    // failed connection can use up the minute's line for a refused mail. The returned error is not
    // limited.
    warn.Log(log, boot::Level::kWarn, "sending email http request failed",
             {F("error", answer.error())});
    return Fail(Error::WithText(kErrorSendingEmail,
                                kErrorSendingEmail.Text() + ": " + answer.error().Text()));
  }
  // Only 200 and 201 count as success; another 2xx code, such as 202, is reported as a failure.
  if (answer->status != 200 && answer->status != 201) {
    // The mail service answers with what went wrong: the mail server's reply (its code and
    // text) or why the mail could not be made.
    std::string cause = answer->body;
    // Trims the trailing line break, so "busy\n" becomes "busy". The cast is needed because
    // std::isspace is undefined for negative char values. A body of white space only ends up empty
    // and falls back to the status code.
    while (!cause.empty() && std::isspace(static_cast<unsigned char>(cause.back()))) {
      cause.pop_back();
    }
    if (cause.empty()) cause = "unexpected status code " + std::to_string(answer->status);
    warn.Log(log, boot::Level::kWarn, "sending email failed", {F("error", cause)});
    return Fail(Error::WithText(kErrorSendingEmail, "sending email failed: " + cause));
  }
  return Ok();
}

Postman NewMailer() {
  return Postman(boot::ServiceRegistry().FindService(boot::kEmailService, boot::kStandardInterval));
}

}  // namespace veyra::mailer
