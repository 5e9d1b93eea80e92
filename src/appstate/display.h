// Shortening of the dashboard's over-long texts.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tavrune::appstate {

// `text` shortened to at most `max` bytes by replacing its middle with
// "...": the first (max - 3) / 2 bytes, "...", the last bytes. Cuts never
// fall inside a UTF-8 character, so a shortened result may be up to three
// bytes shorter on either side. An empty text gives "-".
std::string CompactMiddle(std::string_view text, size_t max);

// How wide a text is where it is shown (pixels in the label's font).
using TextWidth = std::function<int(std::string_view)>;

// `text` shortened once, in the middle, to what `width` holds: the longest
// CompactMiddle form of at most `max` bytes whose width is at most `width`,
// so as many leading and trailing characters as fit around the "...". The
// first and the last character always stay (that form is returned even when
// it is wider), unless `max` itself is too small for them. An empty text
// gives "-".
std::string CompactMiddleToWidth(std::string_view text, size_t max, int width,
                                 const TextWidth& width_of);

}  // namespace tavrune::appstate
