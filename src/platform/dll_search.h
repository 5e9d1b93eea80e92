// Where DLLs are loaded from. Each program calls this first thing in main, so
// that a DLL planted in the folder it was started from (Downloads, a
// temporary folder) or on the search path is never loaded in its place.
#pragma once

#include "base/error.h"

namespace tavrune::platform {

// Windows: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), after
// which DLLs that the program loads itself come from the system folder only.
// Linux: nothing to do (no error).
Error RestrictDllSearchToSystemFolder();

}  // namespace tavrune::platform
