#include "common/boot/configuration/layout.h"

#include <type_traits>

namespace veyra::configuration {

bool IsZero(const Target& target) {
  return std::visit(
      [](auto* field) {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, UrlValue>) {
          return !field->has_value();
        } else {
          return *field == T{};
        }
      },
      target);
}

void SetZero(const Node& node) {
  if (node.target) {
    std::visit(
        [](auto* field) {
          using T = std::remove_pointer_t<decltype(field)>;
          *field = T{};
        },
        *node.target);
    return;
  }
  for (const Node& child : node.children) SetZero(child);
}

}  // namespace veyra::configuration
