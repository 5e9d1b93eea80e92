// The Windows system folder ("C:\Windows\System32"), where programs that the
// agent starts by full path live. Windows: GetSystemDirectoryW. Linux: an
// error of kind kUnavailable.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrune::platform {

Result<std::string> SystemDirectory();

}  // namespace tavrune::platform
