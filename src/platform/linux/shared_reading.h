// The system files that a ReadingScope shares (Linux only).
#pragma once

#include <string>

#include "base/error.h"

namespace tavrune::platform::linux_reading {

// The text of a system file: read once while a ReadingScope is open (the
// same text, or the same failure, for every later call in it), afresh on
// every call otherwise.
Result<std::string> ReadShared(const std::string& path);

}  // namespace tavrune::platform::linux_reading
