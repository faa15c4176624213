// The one error type of the server.
//
// An error has a text and an identity. Fixed failures are declared once as sentinels
// (`inline const Error kErrFoo = Error::New("foo")`) and compared by identity with `Is`,
// which also looks through the causes an error wraps. Copies share the identity.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace veyra {

class Error {
 public:
  // A new error with an identity of its own.
  static Error New(std::string text);
  // A new error with its own identity and text that wraps `cause`: `Is(cause)` holds for it.
  static Error Wrap(const Error& cause, std::string text);
  // An error whose text is `text` and whose identity is that of `identity`, for errors that
  // carry a variable text but belong to a fixed kind.
  static Error WithText(const Error& identity, std::string text);

  const std::string& Text() const { return impl_->text; }
  // The wrapped error, if any.
  std::optional<Error> Cause() const;
  // True when this error, or any error it wraps, has the identity of `target`.
  bool Is(const Error& target) const;
  // True when both have the same identity (not looking through causes).
  bool SameAs(const Error& other) const { return Id() == other.Id(); }

  // Errors collected under this one (a multi-error), in order; empty otherwise.
  const std::vector<Error>& Parts() const { return impl_->parts; }
  static Error Multi(std::string text, std::vector<Error> parts);

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    const Impl* identity = nullptr;  // null: this impl is its own identity
    std::vector<Error> parts;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl* Id() const { return impl_->identity ? impl_->identity : impl_.get(); }

  std::shared_ptr<const Impl> impl_;
};

// The result of a fallible function. Dropping one unread does not compile (with -Werror):
// a failure is handled, passed on with `VEYRA_TRY` or `Fail`, or discarded with a `(void)` cast
// that says why.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// The result of a fallible function without a value.
class [[nodiscard]] Status : public tl::expected<void, Error> {
 public:
  using Base = tl::expected<void, Error>;
  using Base::Base;
  Status(const Base& b) : Base(b) {}
  Status(Base&& b) : Base(std::move(b)) {}
};

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error::New(std::move(text)));
}

inline Status Ok() { return {}; }

}  // namespace veyra

// Propagation: a failed call ends the enclosing function (returning `Status` or `Result`) with
// its error. `VEYRA_TRY(call)` for a call that yields no value; `VEYRA_TRY_ASSIGN(name, call)`
// declares `name` as a reference to the value of a successful call.
#define VEYRA_TRY(expr)                                           \
  do {                                                            \
    if (auto veyra_try_status_ = (expr); !veyra_try_status_) {    \
      return ::veyra::Fail(std::move(veyra_try_status_).error()); \
    }                                                             \
  } while (false)

#define VEYRA_TRY_ASSIGN(name, expr)                                 \
  auto name##_result_ = (expr);                                      \
  if (!name##_result_) return ::veyra::Fail(name##_result_.error()); \
  auto& name = *name##_result_
