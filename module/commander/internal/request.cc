/*
 * Turns a status code into an Error and back through one fixed identity error per code, and gives
 * executors a default RunGroup that takes the commands one by one.
 */
#include "module/commander/internal/request.h"

#include <array>

namespace veyra::module::commander::internal {
namespace {

constexpr int kCodes = 17;

const std::array<Error, kCodes>& Identities() {
  // Built once and shared: CodeOf finds a code by comparing with the same errors CodedError
  // started from.
  static const std::array<Error, kCodes> ids = [] {
    std::array<Error, kCodes> out{
        Error::New("0"),  Error::New("1"),  Error::New("2"),  Error::New("3"),  Error::New("4"),
        Error::New("5"),  Error::New("6"),  Error::New("7"),  Error::New("8"),  Error::New("9"),
        Error::New("10"), Error::New("11"), Error::New("12"), Error::New("13"), Error::New("14"),
        Error::New("15"), Error::New("16")};
    return out;
  }();
  return ids;
}

}  // namespace

Error CodedError(Code code, std::string text) {
  int n = static_cast<int>(code);
  // A code past the table, such as 17, becomes UNKNOWN instead of an index out of bounds.
  if (n < 0 || n >= kCodes) n = static_cast<int>(Code::UNKNOWN);
  return Error::WithText(Identities()[static_cast<size_t>(n)], std::move(text));
}

std::vector<std::optional<Error>> Executor::RunGroup(const std::vector<CommandRequest*>& group) {
  std::vector<std::optional<Error>> out;
  out.reserve(group.size());
  for (CommandRequest* request : group) {
    Status s = Prepare(*request);
    // A command that failed to prepare is not executed, and the next one still runs.
    if (s) s = Execute(*request);
    out.push_back(s ? std::nullopt : std::optional<Error>(s.error()));
  }
  return out;
}

std::optional<Code> CodeOf(const Error& error) {
  const auto& ids = Identities();
  for (int n = 0; n < kCodes; ++n) {
    if (error.SameAs(ids[static_cast<size_t>(n)])) return static_cast<Code>(n);
  }
  return std::nullopt;
}

}  // namespace veyra::module::commander::internal
