// IP addresses and address ranges as settings write them ("10.0.0.0/8", "::1"), and lists of
// them separated by commas or blanks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace veyra {

// An IPv6 address; an IPv4 address is held as its IPv4-mapped IPv6 form.
using IpAddress = std::array<uint8_t, 16>;

// "192.0.2.1", "::1", "::ffff:192.0.2.1"; none for anything else (names included).
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The addresses that share the first `bits` bits of `prefix`.
struct AddressRange {
  IpAddress prefix{};
  int bits = 0;

  bool Contains(const IpAddress& address) const;
  bool operator==(const AddressRange&) const = default;
};

// "10.0.0.0/8", "fe80::/10"; an address without a prefix length is a range of that one address.
std::optional<AddressRange> ParseAddressRange(std::string_view text);

// Addresses (or ranges) as written, and the same parsed.
struct AddressList {
  std::vector<std::string> items;
  std::vector<AddressRange> ranges;

  bool operator==(const AddressList&) const = default;
};

// Items separated by commas or blanks; with `ranges` an item may carry a prefix length. Fails
// naming the first item that is none, and what an item may be.
Result<AddressList> ParseAddressList(std::string_view text, bool ranges);

}  // namespace veyra
