// The fixed Ed25519 key pair of the signed-configuration fuzz target and of
// its seed writer. A test key: it signs nothing outside these tests.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace tavrune::fuzzing {

inline constexpr unsigned char kTestKeySeed[32] = {
    0x6e, 0xb7, 0x8c, 0x11, 0x5e, 0x13, 0x86, 0x8b, 0x44, 0xa6, 0xa4, 0xb9, 0xc7, 0x10, 0x83, 0x53,
    0xc2, 0xf7, 0xfb, 0xd1, 0xa6, 0xc9, 0xa3, 0x31, 0x01, 0xed, 0x8d, 0x5a, 0xca, 0x10, 0x0d, 0x20};

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline PkeyPtr TestKey() {
  return PkeyPtr(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kTestKeySeed, sizeof kTestKeySeed),
      &EVP_PKEY_free);
}

inline std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The raw 32-byte public key.
inline std::string TestPublicKey() {
  PkeyPtr key = TestKey();
  std::string pub(32, '\0');
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
  pub.resize(len);
  return pub;
}

inline bool VerifyWithTestKey(std::string_view signature, std::string_view message) {
  const std::string pub = TestPublicKey();
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pub.data()), pub.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

inline std::string SignWithTestKey(std::string_view message) {
  PkeyPtr key = TestKey();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return std::string();
  }
  sig.resize(len);
  return sig;
}

}  // namespace tavrune::fuzzing
