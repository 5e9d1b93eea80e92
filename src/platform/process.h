// Facts about the running process.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrune::platform {

// Full path of the running executable.
Result<std::string> SelfExecutablePath();
// Id of the running process.
int CurrentProcessId();

}  // namespace tavrune::platform
