/*
 * Checks that an Error keeps its identity when copied, wrapped or given another text, and that a
 * Result hands it on. Is also looks at the wrapped cause, while SameAs compares the error itself.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace veyra {
namespace {

const Error kErrSentinel = Error::New("sentinel");

TEST(Error, IdentityThroughCopiesAndWraps) {
  Error copy = kErrSentinel;
  EXPECT_TRUE(copy.Is(kErrSentinel));
  EXPECT_FALSE(Error::New("sentinel").Is(kErrSentinel)) << "same text, other identity";

  Error wrapped = Error::Wrap(kErrSentinel, "while starting: sentinel");
  EXPECT_TRUE(wrapped.Is(kErrSentinel));
  EXPECT_FALSE(wrapped.SameAs(kErrSentinel));
  EXPECT_EQ(wrapped.Cause()->Text(), "sentinel");

  // WithText changes the text and keeps the identity, unlike Wrap, whose result is a new error
  // with the sentinel as its cause.
  Error varied = Error::WithText(kErrSentinel, "sentinel 42");
  EXPECT_TRUE(varied.SameAs(kErrSentinel));
  EXPECT_EQ(varied.Text(), "sentinel 42");
}

TEST(Error, ResultCarriesTheError) {
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 1;
    return Fail(kErrSentinel);
  };
  EXPECT_EQ(*f(true), 1);
  EXPECT_TRUE(f(false).error().Is(kErrSentinel));
}

}  // namespace
}  // namespace veyra
