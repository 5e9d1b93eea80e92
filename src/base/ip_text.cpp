/*
 * Converts IP addresses between byte vectors and text. ParseIpText picks IPv6 when the text
 * contains a colon and IPv4 otherwise, then fills a 16- or 4-byte vector through ParseV6 or
 * ParseDotted. ParseV6 reuses ParseDotted for an embedded dotted tail. IpText goes the other way,
 * writing dotted decimal for 4 bytes and, for 16, lower-case hex groups with the longest zero run
 * compressed, or the IPv4-mapped form.
 */
#include "base/ip_text.h"

#include <algorithm>
#include <cstdio>

namespace tavrune {
namespace {

std::string Dotted(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Requires exactly four parts of one to three digits, with no leading zero unless the part is "0",
// and nothing after the fourth part. "1.2.3.4.5" therefore fails the final length check.
bool ParseDotted(std::string_view s, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int value = 0;
    // The three-digit cap stops "1234" after "123", leaving '4' where a dot is required, so the
    // text fails.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    const size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects up to eight 16-bit groups and remembers where "::" stood. It then widens that gap with
// zero groups and writes the 16 output bytes big-endian, group by group.
bool ParseV6(std::string_view s, uint8_t* out) {
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // group index where "::" stands
  size_t i = 0;
  // A leading "::" puts the gap at group 0, while a single leading colon is invalid.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
    if (i == s.size()) {
      std::fill(out, out + 16, 0);
      return true;
    }
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    // A dotted IPv4 tail takes the last two groups.
    const size_t next_colon = s.find(':', i);
    const std::string_view rest =
        s.substr(i, next_colon == std::string_view::npos ? std::string_view::npos : next_colon - i);
    if (next_colon == std::string_view::npos && rest.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      // count > 6 would leave fewer than two groups for the four tail bytes.
      if (count > 6 || !ParseDotted(rest, v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    // Rejects empty groups, and groups longer than four hex digits such as "12345".
    if (rest.empty() || rest.size() > 4 || count >= 8) return false;
    unsigned value = 0;
    for (char c : rest) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      value = value << 4 | static_cast<unsigned>(d);
    }
    groups[count++] = static_cast<uint16_t>(value);
    i += rest.size();
    if (i == s.size()) break;
    ++i;  // the colon
    if (i < s.size() && s[i] == ':') {
      // A second "::" would make the expansion ambiguous.
      if (gap >= 0) return false;
      gap = count;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }
  // Without "::" all eight groups must be written. With "::" it must stand for at least one zero
  // group, so at most seven can be written.
  if (gap < 0 && count != 8) return false;
  if (gap >= 0 && count > 7) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    std::copy(groups, groups + 8, full);
  } else {
    const int tail = count - gap;
    std::copy(groups, groups + gap, full);
    // Example "2001:db8::1": groups 2001, db8 and 1 with gap 2 and tail 1, so full is 2001 db8 0 0
    // 0 0 0 1.
    std::copy(groups + gap, groups + count, full + 8 - tail);
  }
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<uint8_t>(full[g] >> 8);
    out[2 * g + 1] = static_cast<uint8_t>(full[g] & 0xff);
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseIpText(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    std::vector<uint8_t> v4(4);
    if (!ParseDotted(text, v4.data())) return std::nullopt;
    return v4;
  }
  std::vector<uint8_t> v6(16);
  if (!ParseV6(text, v6.data())) return std::nullopt;
  return v6;
}

std::string IpText(const std::vector<uint8_t>& addr) {
  if (addr.size() == 4) return Dotted(addr.data());
  if (addr.size() != 16) return "";
  // IPv4-mapped means ten zero bytes followed by ff ff; the last four bytes are then printed
  // dotted.
  bool mapped = addr[10] == 0xff && addr[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = addr[i] == 0;
  if (mapped) return "::ffff:" + Dotted(addr.data() + 12);

  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
  // Finds the longest run of zero groups. The strict > keeps the first of several equal runs.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", not "::".
  if (best_len < 2) best_start = -1;

  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the whole run. The next group gets no extra colon, because out already ends in ':'.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

}  // namespace tavrune
