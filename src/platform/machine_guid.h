// The machine's installation identifier: on Windows the string value
// "MachineGuid" of HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography, read
// through the 64-bit registry view (also from a 32-bit process); on Linux the
// contents of /etc/machine-id.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrune::platform {

// The identifier trimmed of white space; an error when it cannot be read.
Result<std::string> ReadMachineGuid();

}  // namespace tavrune::platform
