// The entries of a folder (Linux build only): /sys and /proc listings.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform::posix {

// The names in `path` without "." and "..", sorted by byte order.
Result<std::vector<std::string>> DirNames(const std::string& path);

}  // namespace tavrune::platform::posix
