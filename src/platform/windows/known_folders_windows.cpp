/*
 * Maps KnownFolder values to Windows known-folder IDs and returns the folder's path as UTF-8, or
 * nothing when a value has no mapping or the shell lookup fails.
 */
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include "base/utf8.h"
#include "platform/known_folders.h"

namespace tavrune::platform {

std::optional<std::string> SystemKnownFolder(KnownFolder id) {
  const KNOWNFOLDERID* folder = nullptr;
  switch (id) {
    case KnownFolder::kProgramFiles:
      folder = &FOLDERID_ProgramFiles;
      break;
    case KnownFolder::kProgramData:
      folder = &FOLDERID_ProgramData;
      break;
    case KnownFolder::kLocalAppData:
      folder = &FOLDERID_LocalAppData;
      break;
    case KnownFolder::kRoamingAppData:
      folder = &FOLDERID_RoamingAppData;
      break;
  }
  // Covers a value outside the switch's cases.
  if (folder == nullptr) return std::nullopt;
  PWSTR path = nullptr;
  // KF_FLAG_DONT_VERIFY returns the path without checking that the folder exists.
  HRESULT hr = SHGetKnownFolderPath(*folder, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::string> out;
  if (SUCCEEDED(hr) && path != nullptr) {
    out = Utf16ToUtf8(reinterpret_cast<const char16_t*>(path));
  }
  // Freed on every path, including failure, where path may still be null.
  CoTaskMemFree(path);
  return out;
}

}  // namespace tavrune::platform
