/*
 * Collects errors under a shared mutex and gives them back as a list, a text or one combined
 * error. Appending takes the lock exclusively, while readers share it and return copies.
 */
#include "common/utils/multi_error.h"

#include <fmt/format.h>

#include <mutex>

namespace veyra::utils {

bool MultiError::AppendOne(std::optional<Error> err) {
  if (!err) return false;
  std::unique_lock lock(mu_);
  errors_.push_back(std::move(*err));
  return true;
}

bool MultiError::Empty() const {
  std::shared_lock lock(mu_);
  return errors_.empty();
}

std::vector<Error> MultiError::Errors() const {
  std::shared_lock lock(mu_);
  return errors_;
}

std::string MultiError::Text() const {
  std::shared_lock lock(mu_);
  return Format(errors_);
}

std::optional<Error> MultiError::Return() const {
  std::shared_lock lock(mu_);
  if (errors_.empty()) return std::nullopt;
  if (errors_.size() == 1) return errors_.front();
  // Uses Format rather than Text, which would lock the mutex a second time on this thread.
  return Error::Multi(Format(errors_), errors_);
}

std::string MultiError::Format(const std::vector<Error>& errors) {
  if (errors.empty()) return "";
  if (errors.size() == 1) return errors.front().Text();
  // "%2.d" pads the number to two characters; a zero would print as blanks, but numbering
  // starts at 1.
  std::string out = fmt::format("{} Errors:", errors.size());
  for (size_t i = 0; i < errors.size(); ++i) {
    // With 20 errors, 17 are listed and the loop ends with "17: and 3 more ...".
    if (i == kMultiErrorListed) {
      out += fmt::format("{:>2}: and {} more ...", kMultiErrorListed, errors.size() - i);
      break;
    }
    out += fmt::format("{:>2}: {};", i + 1, errors[i].Text());
  }
  return out;
}

}  // namespace veyra::utils
