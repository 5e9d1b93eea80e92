#include "appstate/display.h"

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

}  // namespace tavrune::appstate
