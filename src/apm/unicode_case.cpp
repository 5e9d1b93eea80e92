/*
 * Lower-cases code points and UTF-8 text. ASCII takes a direct path. Other code points are found
 * by binary search in the sorted mapping table. Text is walked one character at a time with
 * DecodeUtf8 and re-encoded with AppendUtf8.
 */
#include "apm/unicode_case.h"

#include <algorithm>

#include "base/utf8.h"

namespace tavrune::apm {

char32_t ToLowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  const internal::CaseMapping* first = internal::kLowerMappings;
  const internal::CaseMapping* last = first + internal::kLowerMappingCount;
  // lower_bound depends on the table being sorted by from; a code point that is not in the table
  // maps to itself.
  const internal::CaseMapping* it = std::lower_bound(
      first, last, cp, [](const internal::CaseMapping& m, char32_t v) { return m.from < v; });
  return it != last && it->from == cp ? it->to : cp;
}

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : text[i]);
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t cp = DecodeUtf8(text.substr(i), &len);
    if (cp == kInvalidCodePoint) {
      out.push_back(text[i]);
      // A reported length of zero still advances one byte, so the loop always ends.
      i += len == 0 ? 1 : len;
      continue;
    }
    AppendUtf8(out, ToLowerRune(cp));
    i += len;
  }
  return out;
}

}  // namespace tavrune::apm
