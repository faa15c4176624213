/*
 * Turns textual addresses and ranges into 16-byte form and tests membership on it. IPv4 is mapped
 * into IPv6 first, so one prefix comparison serves both families. The list parser builds on the
 * two single-item parsers and stops at the first bad item.
 */
#include "platform/base/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace veyra {

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  const std::string s(text);
  IpAddress out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // The first ten bytes stay zero from the initializer; with these two the result is
    // ::ffff:a.b.c.d.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool AddressRange::Contains(const IpAddress& address) const {
  const int full = bits / 8, rest = bits % 8;
  if (std::memcmp(prefix.data(), address.data(), full) != 0) return false;
  if (rest == 0) return true;
  // For a /10, full is 1 and rest is 2, so the mask is 0xc0 and the top two bits of byte 1 count.
  // A nonzero rest means bits is below 128, which keeps the index inside the array.
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (prefix[full] & mask) == (address[full] & mask);
}

std::optional<AddressRange> ParseAddressRange(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string_view host = text.substr(0, slash);
  auto address = ParseIpAddress(host);
  if (!address) return std::nullopt;
  const bool v4 = host.find(':') == std::string_view::npos;
  const int most = v4 ? 32 : 128;
  int bits = most;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Three digits at most also keep std::stoi from throwing on a huge number.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    bits = std::stoi(std::string(digits));
    if (bits > most) return std::nullopt;
  }
  return AddressRange{*address, v4 ? bits + 96 : bits};
}

Result<AddressList> ParseAddressList(std::string_view text, bool ranges) {
  AddressList list;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    start = end + 1;
    // Adjacent separators, as in "a, b", give empty items.
    if (item.empty()) continue;
    std::optional<AddressRange> range;
    if (ranges) {
      range = ParseAddressRange(item);
    } else if (auto address = ParseIpAddress(item)) {
      range = AddressRange{*address, 128};
    }
    if (!range) {
      return Fail("\"" + std::string(item) + "\" is not an IP address" +
                  (ranges ? " or range (such as 127.0.0.1, 10.0.0.0/8 or ::1)"
                          : " (such as 127.0.0.1 or ::1)"));
    }
    // Both vectors grow together, so an index names the same entry in each.
    list.items.emplace_back(item);
    list.ranges.push_back(*range);
  }
  return list;
}

}  // namespace veyra
