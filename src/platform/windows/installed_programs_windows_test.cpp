// The uninstall keys as the registry holds them. The test writes its own
// entries (HKLM under Wine needs no elevation) and removes them again.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/installed_programs.h"

namespace tavrune::platform {
namespace {

// The same paths the reader opens, so the entries written here are the ones it finds.
const wchar_t kUninstall[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const wchar_t kUninstall32[] =
    L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Creates one subkey under a parent key and deletes it with its whole tree on destruction, so the
// registry is restored even when an assertion fails.
class TestEntry {
 public:
  TestEntry(HKEY root, REGSAM view, std::wstring parent, const std::wstring& name)
      : root_(root), view_(view), path_(std::move(parent) + L"\\" + name) {
    // Uses the same view flag as the reader; a failed create is only recorded, and later writes to
    // the null key then fail without a check.
    LSTATUS rc = RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_WRITE | view_, nullptr,
                                 &key_, nullptr);
    EXPECT_EQ(rc, ERROR_SUCCESS);
  }
  ~TestEntry() {
    if (key_ != nullptr) RegCloseKey(key_);
    HKEY parent = nullptr;
    // RegDeleteTreeW removes a named subkey of an open key, so the parent is reopened and the name
    // is the part after the last backslash.
    std::wstring parent_path = path_.substr(0, path_.rfind(L'\\'));
    if (RegOpenKeyExW(root_, parent_path.c_str(), 0, KEY_ALL_ACCESS | view_, &parent) ==
        ERROR_SUCCESS) {
      RegDeleteTreeW(parent, path_.substr(path_.rfind(L'\\') + 1).c_str());
      RegCloseKey(parent);
    }
  }
  void Text(const wchar_t* name, const std::wstring& value) {
    // The REG_SZ size is in bytes and counts the terminating zero: "1.2.3" is 6 wide characters,
    // 12 bytes.
    RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  void Dword(const wchar_t* name, DWORD value) {
    RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }

 private:
  HKEY root_;
  REGSAM view_;
  std::wstring path_;
  HKEY key_ = nullptr;
};

TEST(InstalledProgramsTest, ReadsTheThreeUninstallKeysInOrder) {
  // The process id in the name keeps concurrent runs apart.
  const std::wstring name = L"TavruneTest-" + std::to_wstring(GetCurrentProcessId());
  {
    TestEntry user(HKEY_CURRENT_USER, 0, kUninstall, name);
    // The surrounding spaces check that display names are not trimmed.
    user.Text(L"DisplayName", L" Tavrune Test Program ");
    user.Dword(L"DisplayVersion", 5);  // not a text: read as empty
    user.Text(L"Publisher", L"Tavrune");
    user.Text(L"InstallDate", L"20230516");
    user.Text(L"InstallLocation", L"C:\\Tavrune Test");
    user.Text(L"ReleaseType", L"Update");
    user.Dword(L"SystemComponent", 1);
    TestEntry machine(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kUninstall, name);
    machine.Text(L"DisplayName", L"Tavrune Test Program");
    machine.Text(L"DisplayVersion", L"1.2.3");
    // The 32-bit entry is written under WOW6432Node through the 64-bit view, the same way the
    // reader opens it.
    TestEntry machine32(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kUninstall32, name);
    machine32.Text(L"DisplayName", L"Tavrune Test Program");

    std::vector<ProgramEntry> ours;
    for (const ProgramEntry& e : ReadInstalledPrograms()) {
      // The substring match also catches the padded user name; the reader's key order makes
      // ours[2] the user entry.
      if (e.display_name.find("Tavrune Test Program") != std::string::npos) ours.push_back(e);
    }
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours[0].source, "hklm");
    EXPECT_EQ(ours[0].architecture, "x64");
    EXPECT_EQ(ours[0].display_version, "1.2.3");
    EXPECT_FALSE(ours[0].system_component.has_value());
    EXPECT_EQ(ours[1].source, "hklm_wow6432");
    EXPECT_EQ(ours[1].architecture, "x86");
    const ProgramEntry& u = ours[2];
    EXPECT_EQ(u.source, "hkcu");
    EXPECT_EQ(u.architecture, "user");
    EXPECT_EQ(u.display_name, " Tavrune Test Program ");
    EXPECT_EQ(u.display_version, "");
    EXPECT_EQ(u.publisher, "Tavrune");
    EXPECT_EQ(u.install_date, "20230516");
    EXPECT_EQ(u.install_location, "C:\\Tavrune Test");
    EXPECT_EQ(u.release_type, "Update");
    EXPECT_EQ(u.system_component, std::optional<uint64_t>(1));
  }
  // The destructors removed the entries when the block ended, so a second read must find none.
  for (const ProgramEntry& e : ReadInstalledPrograms()) {
    EXPECT_EQ(e.display_name.find("Tavrune Test Program"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrune::platform
