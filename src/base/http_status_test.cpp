/*
 * Checks known status codes against their phrases, and that 0 and an unlisted 299 give an empty
 * string.
 */
#include "base/http_status.h"

#include <gtest/gtest.h>

namespace tavrune {
namespace {

TEST(HttpReasonPhraseTest, KnownCodesHaveTheirPhraseOthersNone) {
  EXPECT_EQ(HttpReasonPhrase(200), "OK");
  EXPECT_EQ(HttpReasonPhrase(404), "Not Found");
  EXPECT_EQ(HttpReasonPhrase(429), "Too Many Requests");
  EXPECT_EQ(HttpReasonPhrase(0), "");
  EXPECT_EQ(HttpReasonPhrase(299), "");
}

}  // namespace
}  // namespace tavrune
