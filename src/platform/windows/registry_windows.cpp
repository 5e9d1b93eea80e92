#include <windows.h>

#include <utility>

#include "platform/registry.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

namespace {

Error RegError(LSTATUS rc) {
  const DWORD code = static_cast<DWORD>(rc);
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error::New(WinErrorText(code), missing ? ErrorKind::kNotExist : ErrorKind::kOs, code);
}

Error WrongType(const char* what) {
  return Error::New(std::string("the value is not a ") + what + " value", ErrorKind::kGeneric);
}

HKEY RootOf(RegistryHive hive) {
  return hive == RegistryHive::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// The 64-bit view applies to the machine hive; the user hive is not
// redirected.
REGSAM ViewOf(RegistryHive hive) {
  return hive == RegistryHive::kLocalMachine ? KEY_WOW64_64KEY : 0;
}

class WinRegistryKey final : public EditableRegistryKey {
 public:
  explicit WinRegistryKey(HKEY h) : h_(h) {}
  ~WinRegistryKey() override { RegCloseKey(h_); }
  WinRegistryKey(const WinRegistryKey&) = delete;
  WinRegistryKey& operator=(const WinRegistryKey&) = delete;

  Result<std::optional<std::vector<std::string>>> ReadMultiString(std::string_view name) override {
    std::vector<wchar_t> buf;
    DWORD type = 0;
    auto read = Query(name, &buf, &type);
    if (!read.ok()) return read.error();
    if (!*read) return std::optional<std::vector<std::string>>();
    if (type != REG_MULTI_SZ) return WrongType("multi-string");
    // Strings end with a NUL each, the list with one more; a stored value
    // may lack either terminator.
    std::vector<std::string> out;
    const size_t chars = buf.size();
    size_t start = 0;
    for (size_t i = 0; i <= chars; ++i) {
      if (i == chars || buf[i] == L'\0') {
        if (i == start) break;  // the empty string that ends the list
        out.push_back(Narrow(std::wstring_view(buf.data() + start, i - start)));
        start = i + 1;
      }
    }
    return std::optional<std::vector<std::string>>(std::move(out));
  }

  Error WriteMultiString(std::string_view name, const std::vector<std::string>& values) override {
    std::wstring data;
    for (const std::string& v : values) {
      data += Wide(v);
      data.push_back(L'\0');
    }
    data.push_back(L'\0');
    return Set(name, REG_MULTI_SZ, data.data(), data.size() * sizeof(wchar_t));
  }

  Result<std::optional<std::string>> ReadString(std::string_view name) override {
    std::vector<wchar_t> buf;
    DWORD type = 0;
    auto read = Query(name, &buf, &type);
    if (!read.ok()) return read.error();
    if (!*read) return std::optional<std::string>();
    if (type != REG_SZ) return WrongType("string");
    size_t chars = buf.size();
    while (chars > 0 && buf[chars - 1] == L'\0') --chars;
    return std::optional<std::string>(Narrow(std::wstring_view(buf.data(), chars)));
  }

  Error WriteString(std::string_view name, std::string_view value) override {
    const std::wstring data = Wide(value);
    // The stored text includes its terminator.
    return Set(name, REG_SZ, data.c_str(), (data.size() + 1) * sizeof(wchar_t));
  }

  Result<std::optional<uint32_t>> ReadDword(std::string_view name) override {
    DWORD type = 0;
    DWORD value = 0;
    DWORD bytes = sizeof value;
    LSTATUS rc = RegQueryValueExW(h_, Wide(name).c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(&value), &bytes);
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<uint32_t>();
    if (rc == ERROR_MORE_DATA) return WrongType("32-bit number");
    if (rc != ERROR_SUCCESS) return RegError(rc);
    if (type != REG_DWORD || bytes != sizeof value) return WrongType("32-bit number");
    return std::optional<uint32_t>(value);
  }

  Error WriteDword(std::string_view name, uint32_t value) override {
    const DWORD data = value;
    return Set(name, REG_DWORD, &data, sizeof data);
  }

  Error DeleteValue(std::string_view name) override {
    LSTATUS rc = RegDeleteValueW(h_, Wide(name).c_str());
    return rc == ERROR_SUCCESS ? Error() : RegError(rc);
  }

 private:
  // The raw data of a value in whole UTF-16 units, and its type; false when
  // the value is absent.
  Result<bool> Query(std::string_view name, std::vector<wchar_t>* out, DWORD* type) {
    const std::wstring wname = Wide(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
      DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      LSTATUS rc = RegQueryValueExW(h_, wname.c_str(), nullptr, type,
                                    reinterpret_cast<BYTE*>(buf.data()), &bytes);
      if (rc == ERROR_FILE_NOT_FOUND) return false;
      if (rc == ERROR_MORE_DATA) {
        buf.resize(bytes / sizeof(wchar_t) + 2);
        continue;
      }
      if (rc != ERROR_SUCCESS) return RegError(rc);
      buf.resize(bytes / sizeof(wchar_t));
      *out = std::move(buf);
      return true;
    }
  }

  Error Set(std::string_view name, DWORD type, const void* data, size_t bytes) {
    LSTATUS rc = RegSetValueExW(h_, Wide(name).c_str(), 0, type, static_cast<const BYTE*>(data),
                                static_cast<DWORD>(bytes));
    return rc == ERROR_SUCCESS ? Error() : RegError(rc);
  }

  HKEY h_;
};

}  // namespace

Result<std::unique_ptr<EditableRegistryKey>> OpenRegistryKey(RegistryHive hive,
                                                             std::string_view path, bool write) {
  HKEY h = nullptr;
  REGSAM access = KEY_QUERY_VALUE | ViewOf(hive) | (write ? KEY_SET_VALUE : 0);
  LSTATUS rc = RegOpenKeyExW(RootOf(hive), Wide(path).c_str(), 0, access, &h);
  if (rc != ERROR_SUCCESS) return RegError(rc);
  return std::unique_ptr<EditableRegistryKey>(std::make_unique<WinRegistryKey>(h));
}

Result<std::unique_ptr<EditableRegistryKey>> CreateRegistryKey(RegistryHive hive,
                                                               std::string_view path) {
  HKEY h = nullptr;
  REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE | ViewOf(hive);
  LSTATUS rc = RegCreateKeyExW(RootOf(hive), Wide(path).c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, access, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return RegError(rc);
  return std::unique_ptr<EditableRegistryKey>(std::make_unique<WinRegistryKey>(h));
}

Error DeleteRegistryKey(RegistryHive hive, std::string_view path) {
  if (path.empty()) return Error::New("refusing to delete a registry hive's root");
  const std::wstring wpath = Wide(path);
  // RegDeleteTreeW removes what lies below, then the key itself goes in the
  // requested view.
  HKEY h = nullptr;
  LSTATUS rc = RegOpenKeyExW(
      RootOf(hive), wpath.c_str(), 0,
      DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | ViewOf(hive), &h);
  if (rc != ERROR_SUCCESS) return RegError(rc);
  rc = RegDeleteTreeW(h, nullptr);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return RegError(rc);
  rc = RegDeleteKeyExW(RootOf(hive), wpath.c_str(), ViewOf(hive), 0);
  return rc == ERROR_SUCCESS ? Error() : RegError(rc);
}

Result<std::unique_ptr<EditableRegistryKey>> OpenMachineRegistryKey(std::string_view path,
                                                                    bool write) {
  return OpenRegistryKey(RegistryHive::kLocalMachine, path, write);
}

}  // namespace tavrune::platform
