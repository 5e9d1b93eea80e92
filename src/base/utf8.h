// UTF-8 helpers: outside text (controller replies, OS texts) is made valid
// before it reaches a JSON encoder, and byte limits cut at character bounds.
#pragma once

#include <string>
#include <string_view>

namespace tavrune {

inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes one code point at the start of s; *len receives its byte length
// (1 for an invalid byte). Returns kInvalidCodePoint for invalid input.
char32_t DecodeUtf8(std::string_view s, size_t* len);
bool IsValidUtf8(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string SanitizeUtf8(std::string_view s);
// The longest prefix of at most max_bytes that does not split a character.
std::string_view TruncateUtf8(std::string_view s, size_t max_bytes);
void AppendUtf8(std::string& out, char32_t cp);

// The most bytes of outside text (a reply body, a parser's quote of it) that
// an error text keeps: errors reach the log, status.json, heartbeats and
// batch health, each of which must stay small.
inline constexpr size_t kErrorExcerptBytes = 300;
// Outside text as an error may quote it: invalid sequences replaced, cut to
// at most max_bytes at a character bound and then marked with
// "...[cut, N bytes]" (N the length before the cut).
std::string Excerpt(std::string_view text, size_t max_bytes = kErrorExcerptBytes);

// UTF-16 conversions (Windows APIs); invalid input is replaced, never rejected.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

}  // namespace tavrune
