/*
 * Checks the digest functions against fixed expected outputs, comparing hex forms because raw
 * digests hold unprintable bytes.
 */
#include "digest/digest.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tavrune::digest {
namespace {

TEST(DigestTest, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw form is 32 bytes, half the length of the 64-digit hex form.
  EXPECT_EQ(Sha256("abc").size(), 32u);
}

TEST(DigestTest, HmacSha256KnownVector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace tavrune::digest
