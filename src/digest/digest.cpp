/*
 * Computes SHA-256 and HMAC-SHA256 through libcrypto into a stack buffer large enough for any
 * digest. Only the length that the call reports is copied out. A failed call yields an empty
 * string, and Sha256Hex hex-encodes the raw result.
 */
#include "digest/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/strings.h"

namespace tavrune::digest {

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success and sets len to 32 for SHA-256.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace tavrune::digest
