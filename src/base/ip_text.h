// Canonical text forms of IP addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrune {

// "192.0.2.1" for 4 bytes; for 16 bytes the RFC 5952 form ("2001:db8::1":
// lower-case hexadecimal, the longest run of two or more zero groups, the
// first of equal runs, written "::"); an IPv4-mapped address as
// "::ffff:192.0.2.1". Empty for any other length.
std::string IpText(const std::vector<uint8_t>& addr);

}  // namespace tavrune
