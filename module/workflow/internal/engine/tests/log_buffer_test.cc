/*
 * Checks that a LogBuffer of fixed capacity returns its newest bytes in written order, however the
 * writes were split.
 */
#include "module/workflow/internal/engine/log_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::module::workflow::engine {
namespace {

// Both ends count, and a byte depends only on its position, so Bytes(501, 1500) equals the tail of
// Bytes(1, 1500).
std::string Bytes(size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i <= to; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(LogBuffer, KeepsTheLatestBytesOldestFirst) {
  EXPECT_EQ(LogBuffer(1000).Copy(), "");

  LogBuffer exact(1000);
  exact.Write(Bytes(1, 1000));
  EXPECT_EQ(exact.Copy(), Bytes(1, 1000));
  exact.Write("+");
  EXPECT_EQ(exact.Copy(), Bytes(2, 1000) + "+");

  // One long write and many small ones leave the same content.
  LogBuffer one(1000), many(1000);
  EXPECT_EQ(one.Write(Bytes(1, 1500)), 1500u);
  // 1000 is no multiple of 7, so the piece 995 to 1001 crosses the capacity; the last is cut to
  // 1499 and 1500.
  for (size_t i = 1; i <= 1500; i += 7) many.Write(Bytes(i, std::min<size_t>(i + 6, 1500)));
  EXPECT_EQ(one.Copy(), Bytes(501, 1500));
  EXPECT_EQ(many.Copy(), Bytes(501, 1500));

  // With 7 bytes held, a write of 20, twice the capacity, leaves just its own last 10.
  LogBuffer wrapped(10);
  wrapped.Write("0123456");
  wrapped.Write("789abcdefghijklmnopq");
  EXPECT_EQ(wrapped.Copy(), "hijklmnopq");
}

}  // namespace
}  // namespace veyra::module::workflow::engine
