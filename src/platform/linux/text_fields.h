// The pieces that the readers of /proc and /sys texts share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrune::platform::proc {

// The next blank-separated field of `rest`, which it consumes; empty at the
// end.
std::string_view NextField(std::string_view& rest);

// The fields of a line: runs of characters between blanks and tabs.
std::vector<std::string_view> Fields(std::string_view line);

// A whole field as an unsigned decimal number; none for anything else.
std::optional<uint64_t> ParseU64(std::string_view s);

}  // namespace tavrune::platform::proc
