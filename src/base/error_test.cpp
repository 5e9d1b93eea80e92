/*
 * Tests the contract of the error helpers. An empty Error is ok and stays ok when wrapped. Wrap
 * prefixes each message with "context: ", and Is still finds the original object through the
 * chain. Find picks out an error of a given kind, Join keeps every non-empty member and prints
 * them one per line, and Result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tavrune {
namespace {

TEST(ErrorTest, EmptyErrorIsOk) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(Wrap("x", e).ok());
}

TEST(ErrorTest, WrapKeepsSentinelReachable) {
  static const Error kSentinel = Error::New("record not found");
  Error wrapped = Wrap("ack batch", Wrap("spool", kSentinel));
  EXPECT_EQ(wrapped.message(), "ack batch: spool: record not found");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("record not found")));  // identity, not text
}

TEST(ErrorTest, FindByKindAndCode) {
  Error status = Error::New("controller returned 503", ErrorKind::kStatus, 503);
  Error chain = Wrap("post heartbeat", status);
  Error found = Find(chain, ErrorKind::kStatus);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.code(), 503);
  EXPECT_FALSE(IsKind(chain, ErrorKind::kRetryable));
}

TEST(ErrorTest, JoinPrintsOnePerLineAndKeepsEach) {
  Error a = Error::New("remove a: denied");
  Error b = Error::New("remove b: busy", ErrorKind::kOs, 5);
  // Empty members are dropped, so only a and b appear in the joined message and its chain.
  Error j = Join({Error(), a, Error(), b});
  EXPECT_EQ(j.message(), "remove a: denied\nremove b: busy");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
  EXPECT_EQ(Find(j, ErrorKind::kOs).code(), 5);
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  // A join of a single error hands back that same error object rather than a new wrapper.
  EXPECT_TRUE(Join({a}).same(a));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Error::New("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
}

}  // namespace
}  // namespace tavrune
