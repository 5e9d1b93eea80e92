// Shortening of the dashboard's over-long texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrune::appstate {

// `text` shortened to at most `max` bytes by replacing its middle with
// "...": the first (max - 3) / 2 bytes, "...", the last bytes. Cuts never
// fall inside a UTF-8 character, so a shortened result may be up to three
// bytes shorter on either side. An empty text gives "-".
std::string CompactMiddle(std::string_view text, size_t max);

}  // namespace tavrune::appstate
