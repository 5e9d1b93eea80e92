/*
 * Reports whether the current process runs with an elevated token, treating any failure to read
 * the token as not elevated.
 */
#include <windows.h>

#include "platform/elevation.h"

namespace tavrune::platform {

bool ProcessIsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size);
  // The token is closed before the result is checked, so it is released on both outcomes.
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

}  // namespace tavrune::platform
