// Small text helpers shared by every package.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune {

std::string_view TrimSpace(std::string_view s);
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);

// A double-quoted literal with Go-style escapes (\" \\ \n \t \r, \xNN for other
// control bytes, \uNNNN for other non-printable code points): the %q form of
// log lines and error texts.
std::string Quote(std::string_view s);
// The same literal, where `shown` decides which characters beyond ASCII stand
// as they are; the others are written \uNNNN (\UNNNNNNNN above U+FFFF).
std::string QuoteShowing(std::string_view s, bool (*shown)(char32_t cp));

// A span of time in compact form with unit letters: 1h0m0s, 2m30s, 45s, 1.5s,
// 250ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses "45s", "2m", "1h30m", "1.5s", "250ms", "0": the duration flags'
// syntax. Returns false on a malformed text.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out);

// Lowercase hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);

// 16 bytes from the system's random source as 32 hex digits: a name part
// that no other process can guess or has taken (temporary files, folders).
std::string RandomHexName();

// Where the authority of a URL text sits: it begins after "scheme://" (at 0
// when the text has no such scheme) and ends at the first "/", "?" or "#"
// after that, or at the end. The user information is all of it before its
// last "@", so that a password written with an "@" of its own
// ("http://ops:p@ss@proxy") belongs to the user information, not the host.
struct URLAuthority {
  bool has_scheme = false;             // the text begins with "scheme://"
  size_t begin = 0;                    // first byte after "scheme://"
  size_t end = 0;                      // one past the authority's last byte
  size_t at = std::string_view::npos;  // the "@" that ends the user information
  bool has_user_info() const { return at != std::string_view::npos; }
};
URLAuthority FindURLAuthority(std::string_view url);

// A URL as text without its user information: "https://user:pass@host/x"
// gives "https://host/x". Text without "scheme://" and an "@" before the
// path is returned as it is. For URLs that go into logs, error texts and
// status files.
std::string URLWithoutUserInfo(std::string_view url);

// True when `text` holds an ASCII control character (below 0x20, or DEL);
// with `allow_tab` a horizontal tab does not count. Such text never goes
// into a header line.
bool HasControlChars(std::string_view text, bool allow_tab);

}  // namespace tavrune
