// The operating-system side of platform/code_trust.h: the system's own
// check, which code_trust.cpp calls unless a test put a source in its place.
#pragma once

#include <cstdint>
#include <string>

#include "platform/code_trust.h"

namespace tavrune::platform::internal {

FileTrust SystemFileTrust(const std::string& path, intptr_t file_handle);

}  // namespace tavrune::platform::internal
