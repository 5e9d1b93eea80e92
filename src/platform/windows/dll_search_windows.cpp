/*
 * Limits the folders searched for later DLL loads in this process to the system folder.
 */
#include <windows.h>

#include "platform/dll_search.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

Error RestrictDllSearchToSystemFolder() {
  if (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return {};
  return WinError("SetDefaultDllDirectories", GetLastError());
}

}  // namespace tavrune::platform
