// The names under which the internal services are registered and looked up.
#pragma once

namespace veyra::boot {

inline constexpr const char* kCommanderService = "commander.grpc";
inline constexpr const char* kAuthorityService = "authority.grpc";
inline constexpr const char* kWorkflowService = "workflow.grpc";
inline constexpr const char* kAppServiceService = "appservice.grpc";
inline constexpr const char* kEmailService = "email.internal";

}  // namespace veyra::boot
