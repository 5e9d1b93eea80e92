/*
 * Collects ASCII-only string helpers, quoting of text for messages, conversion of durations to and
 * from text, hex encoding, URL authority lookup and random names. Quote delegates to QuoteShowing,
 * which walks multibyte sequences with DecodeUtf8 and asks a predicate which code points stay
 * literal. FormatDuration writes only unit names that ParseDuration accepts.
 */
#include "base/strings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>

#include "base/utf8.h"

namespace tavrune {

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The size test short-circuits, so no lowercase copies are built for strings of different lengths.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of s, so a prefix longer than s compares unequal instead of
  // throwing.
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Always yields at least one element: "" gives {""}, and "a,,b" split on ',' gives "a", "" and
// "b".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string QuoteShowing(std::string_view s, bool (*shown)(char32_t cp)) {
  std::string out = "\"";
  size_t i = 0;
  char buf[16];
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = DecodeUtf8(s.substr(i), &len);
    // A byte that does not begin a valid sequence is escaped on its own, and the scan resumes at
    // the next byte.
    if (cp == kInvalidCodePoint) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (shown(cp)) {
      out.append(s.substr(i, len));
    } else {
      std::snprintf(buf, sizeof buf, cp < 0x10000 ? "\\u%04x" : "\\U%08x",
                    static_cast<unsigned>(cp));
      out += buf;
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Quote(std::string_view s) {
  // Code points from 0x80 to 0x9f and the four listed ones are escaped; every other decodable code
  // point is copied as is.
  return QuoteShowing(s, [](char32_t cp) {
    return !((cp >= 0x80 && cp < 0xa0) || cp == 0xad || cp == 0x2028 || cp == 0x2029 ||
             cp == 0xfeff);
  });
}

namespace {
// Appends v / 10^prec with trailing fractional zeros removed.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // Left-pads the remainder to prec digits before trimming. For example, v=1050 and prec=3 give
  // "1", then "050" trimmed to "05", so "1.05".
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  uint64_t u;
  if (n < 0) {
    out += '-';
    // Negating n+1 before adding 1 keeps the most negative value from overflowing int64.
    u = static_cast<uint64_t>(-(n + 1)) + 1;
  } else {
    u = static_cast<uint64_t>(n);
  }
  // Below one second a single unit is used: plain nanoseconds under 1000, then values shown in
  // thousands or millions with up to three or six fractional digits.
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // From one second up the form is hours, minutes, then fractional seconds. For example, 90.5e9 ns
  // gives minutes 1 and secs_ns 30.5e9, so "1m30.5s".
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t minutes = u / 60000000000ULL;
  uint64_t hours = minutes / 60;
  minutes %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are printed even when zero if hours are present, as in "2h0m5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFrac(out, secs_ns, 9);
  out += 's';
  return out;
}

bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0" is the only number accepted without a unit.
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  // Each pass reads one number, meaning an integer part and an optional fraction, then the unit
  // characters up to the next digit or dot. "1h30m" therefore takes two passes.
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    long double value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // ".5s" and "5.s" pass, but a unit with no digits before it fails.
    if (!digits) return false;
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      return false;
    }
    total += value * mult;
    // Checking the running sum on each pass keeps the later cast to int64 within range.
    if (total > 9.2e18L) return false;
    s.remove_prefix(u);
  }
  // The sum is kept in long double and rounded once, so "1.5us" becomes 1500ns.
  int64_t ns = static_cast<int64_t>(std::llround(total));
  *out = std::chrono::nanoseconds(neg ? -ns : ns);
  return true;
}

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A scheme counts only if it starts with a letter and has only letters, digits, '+', '-' or '.'
// before "://". Without a scheme, the authority is searched from the start of the string.
URLAuthority FindURLAuthority(std::string_view url) {
  URLAuthority a;
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0) {
    bool scheme = true;
    for (size_t i = 0; i < scheme_end && scheme; ++i) {
      const char c = url[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      scheme = alpha || (i > 0 && other);
    }
    if (scheme) {
      a.has_scheme = true;
      a.begin = scheme_end + 3;
    }
  }
  a.end = std::min(url.find_first_of("/?#", a.begin), url.size());
  // The last '@' before the end of the authority marks user info, so an '@' in the path or query
  // is ignored.
  const size_t at = url.substr(0, a.end).rfind('@');
  if (at != std::string_view::npos && at >= a.begin) a.at = at;
  return a;
}

std::string URLWithoutUserInfo(std::string_view url) {
  const URLAuthority a = FindURLAuthority(url);
  // A URL without a recognised scheme or without user info is returned unchanged.
  if (!a.has_scheme || !a.has_user_info()) return std::string(url);
  return std::string(url.substr(0, a.begin)) + std::string(url.substr(a.at + 1));
}

bool HasControlChars(std::string_view text, bool allow_tab) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // DEL always counts as a control character; tab is the only one the caller can allow.
    if ((c < 0x20 && !(allow_tab && c == '\t')) || c == 0x7F) return true;
  }
  return false;
}

// Four 32-bit draws give 16 bytes, hence 32 hex characters. The byte order within each draw
// follows the machine's representation.
std::string RandomHexName() {
  std::random_device rd;
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return HexEncode(bytes);
}

}  // namespace tavrune
