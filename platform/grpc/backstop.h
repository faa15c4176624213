// The backstop of every gRPC handler: nothing a handler body throws escapes into gRPC.
#pragma once

#include <grpcpp/grpcpp.h>

#include <exception>
#include <functional>
#include <string_view>

namespace veyra::grpc {

// Receives the text of an exception that escaped a handler body.
using Report = std::function<void(std::string_view what)>;

// Runs `body` (returning a ::grpc::Status, or anything a ::grpc::Status converts to) and returns
// its result; an exception escaping it goes to `report` and is answered INTERNAL
// "internal error".
template <typename Body>
auto Backstop(const Report& report, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
  return ::grpc::Status(::grpc::StatusCode::INTERNAL, "internal error");
}

}  // namespace veyra::grpc
