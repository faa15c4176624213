/*
 * Tells whether the field behind a key's pointer still has its type's zero value; a URL key is
 * judged by presence alone, so one parsed from "" is not zero.
 */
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

}  // namespace veyra::configuration
