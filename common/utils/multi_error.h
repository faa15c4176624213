// MultiError collects the failures of one step (known elsewhere as the multi-error `Error`).
//
// Several threads may append at once; reading takes a shared lock. `Return` hands out an
// immutable `veyra::Error`, so later appends never change an error already returned.
#pragma once

#include <concepts>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace veyra::utils {

// The most entries the text lists; the rest are counted in one closing entry.
inline constexpr size_t kMultiErrorListed = 17;

class MultiError {
 public:
  MultiError() = default;
  MultiError(const MultiError&) = delete;
  MultiError& operator=(const MultiError&) = delete;

  // Appends every present error and ignores absent ones (an empty optional, a successful
  // Status or Result). True when at least one error was appended.
  template <typename... E>
  bool Append(const E&... errs) {
    bool appended = false;
    ((appended = AppendOne(Present(errs)) || appended), ...);
    return appended;
  }

  bool Empty() const;
  // No error when none was collected, the one error itself when exactly one was, otherwise a
  // multi-error holding a copy of the list.
  std::optional<Error> Return() const;
  // "" for none; the error's own text for one; otherwise "%d Errors:" and "%2.d: %s;" entries.
  std::string Text() const;
  std::vector<Error> Errors() const;

  // The text rule on its own, for any list of errors.
  static std::string Format(const std::vector<Error>& errors);

 private:
  static std::optional<Error> Present(const Error& e) { return e; }
  static std::optional<Error> Present(const std::optional<Error>& e) { return e; }
  template <typename T>
  static std::optional<Error> Present(const tl::expected<T, Error>& r) {
    if (r.has_value()) return std::nullopt;
    return r.error();
  }
  bool AppendOne(std::optional<Error> err);

  mutable std::shared_mutex mu_;
  std::vector<Error> errors_;
};

}  // namespace veyra::utils
