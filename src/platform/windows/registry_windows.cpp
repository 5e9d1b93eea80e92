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

class WinMachineKey final : public MachineRegistryKey {
 public:
  explicit WinMachineKey(HKEY h) : h_(h) {}
  ~WinMachineKey() override { RegCloseKey(h_); }
  WinMachineKey(const WinMachineKey&) = delete;
  WinMachineKey& operator=(const WinMachineKey&) = delete;

  Result<std::optional<std::vector<std::string>>> ReadMultiString(std::string_view name) override {
    const std::wstring wname = Wide(name);
    std::vector<wchar_t> buf(256);
    DWORD type = 0;
    for (;;) {
      DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      LSTATUS rc = RegQueryValueExW(h_, wname.c_str(), nullptr, &type,
                                    reinterpret_cast<BYTE*>(buf.data()), &bytes);
      if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::vector<std::string>>();
      if (rc == ERROR_MORE_DATA) {
        buf.resize(bytes / sizeof(wchar_t) + 2);
        continue;
      }
      if (rc != ERROR_SUCCESS) return RegError(rc);
      if (type != REG_MULTI_SZ) {
        return Error::New("the value is not a multi-string value", ErrorKind::kGeneric);
      }
      // Strings end with a NUL each, the list with one more; a stored value
      // may lack either terminator.
      std::vector<std::string> out;
      size_t chars = bytes / sizeof(wchar_t);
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
  }

  Error WriteMultiString(std::string_view name, const std::vector<std::string>& values) override {
    std::wstring data;
    for (const std::string& v : values) {
      data += Wide(v);
      data.push_back(L'\0');
    }
    data.push_back(L'\0');
    LSTATUS rc = RegSetValueExW(h_, Wide(name).c_str(), 0, REG_MULTI_SZ,
                                reinterpret_cast<const BYTE*>(data.data()),
                                static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    return rc == ERROR_SUCCESS ? Error() : RegError(rc);
  }

  Error DeleteValue(std::string_view name) override {
    LSTATUS rc = RegDeleteValueW(h_, Wide(name).c_str());
    return rc == ERROR_SUCCESS ? Error() : RegError(rc);
  }

 private:
  HKEY h_;
};

}  // namespace

Result<std::unique_ptr<MachineRegistryKey>> OpenMachineRegistryKey(std::string_view path,
                                                                   bool write) {
  HKEY h = nullptr;
  REGSAM access = KEY_QUERY_VALUE | KEY_WOW64_64KEY | (write ? KEY_SET_VALUE : 0);
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, access, &h);
  if (rc != ERROR_SUCCESS) return RegError(rc);
  return std::unique_ptr<MachineRegistryKey>(std::make_unique<WinMachineKey>(h));
}

}  // namespace tavrune::platform
