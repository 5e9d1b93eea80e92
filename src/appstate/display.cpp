#include "appstate/display.h"

#include <algorithm>

#include "base/utf8.h"

namespace tavrune::appstate {

std::string CompactMiddle(std::string_view text, size_t max) {
  if (text.empty()) return "-";
  if (text.size() <= max) return std::string(text);
  if (max <= 3) return std::string(TruncateUtf8(text, max));
  size_t head_len = (max - 3) / 2;
  size_t tail_len = max - 3 - head_len;
  std::string out(TruncateUtf8(text, head_len));
  out += "...";
  size_t from = text.size() - tail_len;
  // Start the tail at a character's first byte.
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  out += text.substr(from);
  return out;
}

namespace {

// The byte length of the character starting at `at`.
size_t CharLen(std::string_view text, size_t at) {
  size_t len = 1;
  DecodeUtf8(text.substr(at), &len);
  return std::max<size_t>(len, 1);
}

}  // namespace

std::string CompactMiddleToWidth(std::string_view text, size_t max, int width,
                                 const TextWidth& width_of) {
  size_t hi = std::min(max, text.size());
  std::string widest = CompactMiddle(text, hi);
  if (text.empty() || width_of(widest) <= width) return widest;
  // The smallest limit that keeps one whole character on each side of "...".
  size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  size_t first_len = CharLen(text, 0), last_len = text.size() - last;
  size_t lo = 3 + std::max(2 * first_len, 2 * last_len - 1);
  if (lo >= hi) return widest;
  // Wider forms hold more characters: the widest that fits, by bisection
  // over the limit in [lo, hi).
  if (width_of(CompactMiddle(text, lo)) > width) return CompactMiddle(text, lo);
  size_t fits = lo, wide = hi;
  while (wide - fits > 1) {
    size_t mid = fits + (wide - fits) / 2;
    if (width_of(CompactMiddle(text, mid)) <= width) {
      fits = mid;
    } else {
      wide = mid;
    }
  }
  return CompactMiddle(text, fits);
}

}  // namespace tavrune::appstate
