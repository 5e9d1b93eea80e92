// Which Unicode code points are printable: the letters, marks, numbers,
// punctuation and symbols of the Unicode character database, plus the ASCII
// space. The table is generated at build time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrune::apm {

namespace internal {
struct CodePointRange {
  uint32_t first;
  uint32_t last;
};
extern const CodePointRange kPrintableRanges[];
extern const size_t kPrintableRangeCount;
}  // namespace internal

bool IsPrintableRune(uint32_t cp);

}  // namespace tavrune::apm
