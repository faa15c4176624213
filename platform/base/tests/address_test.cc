/*
 * Checks how texts become IP addresses and address ranges, and which addresses a range covers. The
 * first test runs a table of lists through ParseAddressList and compares either the accepted items
 * or the error that names the refused one; the second parses single ranges and addresses and asks
 * Contains.
 */
#include "platform/base/address.h"

#include <gtest/gtest.h>

namespace veyra {
namespace {

TEST(AddressList, ItemsAreAddressesOrRangesSeparatedByCommasOrBlanks) {
  struct Case {
    const char* text;
    bool ranges;
    std::vector<std::string> items;  // empty with `refused`
    const char* refused;             // the item named in the failure
  } cases[] = {
      {"", true, {}, nullptr},
      {"127.0.0.0/8, ::1\t192.0.2.2", true, {"127.0.0.0/8", "::1", "192.0.2.2"}, nullptr},
      {" ,10.0.0.1,, fe80::/10 ", true, {"10.0.0.1", "fe80::/10"}, nullptr},
      {"127.0.0.1 ::ffff:10.0.0.1", false, {"127.0.0.1", "::ffff:10.0.0.1"}, nullptr},
      {"300.1.1.1/8", true, {}, "300.1.1.1/8"},
      {"10.0.0.0/33", true, {}, "10.0.0.0/33"},
      {"::/129", true, {}, "::/129"},
      {"10.0.0.0/", true, {}, "10.0.0.0/"},
      {"10.0.0.0/+8", true, {}, "10.0.0.0/+8"},
      {"localhost", true, {}, "localhost"},
      {"127.0.0.1, not-an-ip", false, {}, "not-an-ip"},
      {"10.0.0.0/8", false, {}, "10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddressList(c.text, c.ranges);
    if (c.refused) {
      ASSERT_FALSE(got) << c.text;
      // The quotes are part of the searched text, so the message has to name the whole item,
      // prefix included.
      EXPECT_NE(got.error().Text().find(std::string("\"") + c.refused + "\" is not an IP address"),
                std::string::npos)
          << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->items, c.items) << c.text;
    EXPECT_EQ(got->ranges.size(), c.items.size()) << c.text;
  }
}

TEST(AddressRange, ContainsByPrefixWithIpv4AsMappedIpv6) {
  // Both helpers dereference the result unchecked, so every text passed to them has to parse.
  const auto range = [](const char* text) { return *ParseAddressRange(text); };
  const auto address = [](const char* text) { return *ParseIpAddress(text); };
  EXPECT_TRUE(range("10.0.0.0/8").Contains(address("10.255.0.1")));
  EXPECT_TRUE(range("10.0.0.0/8").Contains(address("::ffff:10.1.2.3")));
  EXPECT_FALSE(range("10.0.0.0/8").Contains(address("11.0.0.1")));
  EXPECT_TRUE(range("172.16.0.0/12").Contains(address("172.31.255.255")));
  EXPECT_FALSE(range("172.16.0.0/12").Contains(address("172.32.0.0")));
  EXPECT_TRUE(range("::1").Contains(address("::1")));
  EXPECT_FALSE(range("::1").Contains(address("::2")));
  EXPECT_TRUE(range("0.0.0.0/0").Contains(address("192.0.2.1")));
  // Prefix 0 of an IPv4 range spans the mapped IPv4 block, not the whole IPv6 space.
  EXPECT_FALSE(range("0.0.0.0/0").Contains(address("2001:db8::1")));
}

}  // namespace
}  // namespace veyra
