// Canonical text forms of IP addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune {

// "192.0.2.1" for 4 bytes; for 16 bytes the RFC 5952 form ("2001:db8::1":
// lower-case hexadecimal, the longest run of two or more zero groups, the
// first of equal runs, written "::"); an IPv4-mapped address as
// "::ffff:192.0.2.1". Empty for any other length.
std::string IpText(const std::vector<uint8_t>& addr);

// The bytes of an address text: a dotted IPv4 address (four decimal parts
// of 0 to 255, no leading zeros) gives 4 bytes; an IPv6 address (with "::"
// and an optional dotted IPv4 tail) gives 16. Anything else, also a zone
// suffix or surrounding blanks, gives nothing.
std::optional<std::vector<uint8_t>> ParseIpText(std::string_view text);

}  // namespace tavrune
