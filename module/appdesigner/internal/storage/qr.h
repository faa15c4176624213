// QR codes of releases: a text drawn as a code with error correction level Q into a PNG image of
// exactly 256 x 256 pixels, quiet zone included.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace veyra::module::appdesigner::storage {

inline constexpr int kQrEdge = 256;

Result<std::string> QrPng(std::string_view text);

}  // namespace veyra::module::appdesigner::storage
