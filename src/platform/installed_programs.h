// The installed programs as the system lists them.
// Windows: the uninstall keys, in this order: HKLM (64-bit view)
// "Software\Microsoft\Windows\CurrentVersion\Uninstall" ("x64", "hklm"),
// HKLM "Software\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall"
// ("x86", "hklm_wow6432"), HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall"
// ("user", "hkcu"); each sub-key in enumeration order.
// Linux: the installed packages of dpkg's status file (source "dpkg").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrune::platform {

// One entry, values as stored: texts untrimmed and empty when absent or
// not a text.
struct ProgramEntry {
  std::string display_name;
  std::string display_version;
  std::string publisher;
  std::string install_date;  // Windows: eight digits, yyyymmdd, local time
  std::string install_location;
  std::string release_type;                  // "Hotfix", "Update", "Security Update", ...
  std::optional<uint64_t> system_component;  // a number when stored as one
  std::string architecture;                  // "x64", "x86", "user"; Linux: dpkg's ("amd64", "all")
  std::string source;                        // "hklm", "hklm_wow6432", "hkcu", "dpkg"
};

// Every entry that could be read; a key or entry that cannot be read is
// left out.
std::vector<ProgramEntry> ReadInstalledPrograms();

}  // namespace tavrune::platform
