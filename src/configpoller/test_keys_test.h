// An Ed25519 key pair made for one test, signing the way the controller does.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace tavrune::configpoller::testing {

// EVP_EncodeBlock writes padded base64 with no line breaks plus a terminating NUL, hence the extra
// byte. The resize drops the NUL using the returned count, so 32 bytes give 44 characters in a
// 45-byte buffer.
inline std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class Ed25519Key {
 public:
  // If any keygen step fails, key_ stays null. Callers must check ok() before use.
  Ed25519Key() : key_(nullptr, &EVP_PKEY_free) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &raw) == 1) {
      key_.reset(raw);
    }
  }

  bool ok() const { return key_ != nullptr; }

  // The 32-byte public key in standard base64.
  std::string PublicKeyBase64() const {
    std::string pub(32, '\0');
    size_t len = pub.size();
    // len comes back as the bytes written, which is 32 for an Ed25519 key.
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
    pub.resize(len);
    return Base64(pub);
  }

  // The 64-byte signature of `message` in standard base64.
  std::string SignBase64(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    // Ed25519 signs in one pass with no digest. On failure the empty result makes Envelope leave
    // the signature out.
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      return std::string();
    }
    sig.resize(len);
    return Base64(sig);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace tavrune::configpoller::testing
