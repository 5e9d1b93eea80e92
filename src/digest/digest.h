// Message digests over OpenSSL's libcrypto.
#pragma once

#include <string>
#include <string_view>

namespace tavrune::digest {

// The 32 raw bytes of the SHA-256 of `data` (empty only if libcrypto fails).
std::string Sha256(std::string_view data);
// The same as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// The 32 raw bytes of HMAC-SHA256 of `data` keyed with `key` (empty only if
// libcrypto fails).
std::string HmacSha256(std::string_view key, std::string_view data);

}  // namespace tavrune::digest
