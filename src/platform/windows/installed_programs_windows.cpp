/*
 * Lists installed programs from three Uninstall registry locations in a fixed order: the 64-bit
 * machine view, the WOW6432Node machine key, and the current user's key. Each subkey becomes one
 * ProgramEntry. It carries the subkey's text values, its SystemComponent number, and the
 * architecture and source labels of the location it came from. Keys or subkeys that cannot be
 * opened are skipped without error.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "platform/installed_programs.h"
#include "platform/windows/registry_key.h"

namespace tavrune::platform {
namespace {

struct UninstallKey {
  HKEY root;
  REGSAM view;
  const wchar_t* path;
  const char* architecture;
  const char* source;
};

// Both machine entries use the 64-bit view, so each path is read as written; the x86 entry names
// WOW6432Node itself, and the user key gets view 0.
const UninstallKey kUninstallKeys[] = {
    {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY,
     L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "x64", "hklm"},
    {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY,
     L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "x86",
     "hklm_wow6432"},
    {HKEY_CURRENT_USER, 0, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "user",
     "hkcu"},
};

}  // namespace

std::vector<ProgramEntry> ReadInstalledPrograms() {
  std::vector<ProgramEntry> out;
  for (const UninstallKey& k : kUninstallKeys) {
    std::vector<std::wstring> names;
    {
      Result<RegistryKey> key = RegistryKey::Open(k.root, k.path, KEY_ENUMERATE_SUB_KEYS | k.view);
      if (!key.ok()) continue;
      Result<std::vector<std::wstring>> read = key->SubKeyNames();
      if (!read.ok()) continue;
      names = std::move(read.value());
    }
    for (const std::wstring& name : names) {
      Result<RegistryKey> entry =
          RegistryKey::Open(k.root, std::wstring(k.path) + L"\\" + name, KEY_QUERY_VALUE | k.view);
      if (!entry.ok()) continue;
      ProgramEntry e;
      e.display_name = entry->String(L"DisplayName").value_or("");
      e.display_version = entry->String(L"DisplayVersion").value_or("");
      e.publisher = entry->String(L"Publisher").value_or("");
      e.install_date = entry->String(L"InstallDate").value_or("");
      e.install_location = entry->String(L"InstallLocation").value_or("");
      e.release_type = entry->String(L"ReleaseType").value_or("");
      // Kept as an optional, so an absent or non-numeric value stays distinct from zero.
      e.system_component = entry->Number(L"SystemComponent");
      e.architecture = k.architecture;
      e.source = k.source;
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace tavrune::platform
