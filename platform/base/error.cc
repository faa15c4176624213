/*
 * Builds errors as shared, immutable nodes and walks their cause chains. Identity is a node's
 * address, so two errors made separately from the same text are different.
 */
#include "platform/base/error.h"

namespace veyra {

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::Wrap(const Error& cause, std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

Error Error::WithText(const Error& identity, std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  // Id() resolves a borrowed identity to its origin, so this pointer never leads to another
  // borrowing node.
  impl->identity = identity.Id();
  // Keep the identity's impl alive as long as this error lives.
  impl->cause = identity.impl_;
  return Error(std::move(impl));
}

Error Error::Multi(std::string text, std::vector<Error> parts) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->parts = std::move(parts);
  return Error(std::move(impl));
}

std::optional<Error> Error::Cause() const {
  if (!impl_->cause) return std::nullopt;
  return Error(impl_->cause);
}

bool Error::Is(const Error& target) const {
  const Impl* want = target.Id();
  // Starts at this error itself and compares both its address and its borrowed identity; collected
  // parts are not searched.
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == want || p->identity == want) return true;
  }
  return false;
}

}  // namespace veyra
