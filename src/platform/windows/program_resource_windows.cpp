/*
 * Looks up an RCDATA resource by its UTF-8 name in the program's own module and returns a view of
 * its bytes.
 */
#include <windows.h>

#include "base/utf8.h"
#include "platform/program_resource.h"

namespace tavrune::platform {

std::optional<std::string_view> ProgramResource(const std::string& name) {
  std::u16string wname = Utf8ToUtf16(name);
  HRSRC res = FindResourceW(nullptr, reinterpret_cast<LPCWSTR>(wname.c_str()), RT_RCDATA);
  if (res == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(nullptr, res);
  DWORD size = SizeofResource(nullptr, res);
  if (loaded == nullptr) return std::nullopt;
  const void* data = LockResource(loaded);
  if (data == nullptr) return std::nullopt;
  // The view points at the module's resource data, not a copy; any failed step gives nullopt.
  return std::string_view(static_cast<const char*>(data), size);
}

}  // namespace tavrune::platform
