// Unicode lower-casing for keys: every code point is replaced by its simple
// lower-case mapping of the Unicode character database (the table is
// generated at build time). Invalid UTF-8 bytes are kept as they are, so
// equal input bytes always give equal keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrune::apm {

namespace internal {
struct CaseMapping {
  uint32_t from;
  uint32_t to;
};
extern const CaseMapping kLowerMappings[];  // sorted by `from`
extern const size_t kLowerMappingCount;
}  // namespace internal

// The simple lower-case mapping of one code point (itself when it has none).
char32_t ToLowerRune(char32_t cp);

// The text with every code point lower-cased.
std::string ToLowerUnicode(std::string_view text);

}  // namespace tavrune::apm
