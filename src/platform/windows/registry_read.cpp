/*
 * Reads one string or DWORD value under HKEY_LOCAL_MACHINE. Each call opens the key through the
 * 64-bit registry view and closes it on return. Errors name the value's full HKLM path.
 */
#include "platform/windows/registry_read.h"

#include <vector>

#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {

// Closes a registry key on every way out.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Gives RegOpenKeyExW the slot to fill; the destructor closes whatever it holds.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

std::string Where(const std::wstring& key, const std::wstring& value) {
  return "HKLM\\" + Narrow(key) + "\\" + Narrow(value);
}

// Query-only rights; KEY_WOW64_64KEY picks the 64-bit view whatever the build.
LSTATUS OpenKey(const std::wstring& key, Key* k) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                       k->out());
}

}  // namespace

Result<std::string> ReadMachineRegistryString(const std::wstring& key, const std::wstring& value) {
  Key k;
  LSTATUS rc = OpenKey(key, &k);
  if (rc != ERROR_SUCCESS) return WinError("open " + Where(key, value), static_cast<DWORD>(rc));
  DWORD type = 0;
  DWORD size = 0;
  // Size-and-type probe with no buffer; the type is checked before anything is read.
  rc = RegQueryValueExW(k.get(), value.c_str(), nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return WinError("read " + Where(key, value), static_cast<DWORD>(rc));
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    return Error::New("read " + Where(key, value) + ": not a string value");
  }
  // Room for a terminator the stored value may lack.
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
  // One character less than allocated is offered, so the last character stays null.
  DWORD bytes = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
  rc = RegQueryValueExW(k.get(), value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                        &bytes);
  if (rc != ERROR_SUCCESS) return WinError("read " + Where(key, value), static_cast<DWORD>(rc));
  // Trailing nulls are trimmed. Example: text ab stored with two nulls is 8 bytes, 4 characters,
  // trimmed to 2.
  size_t chars = bytes / sizeof(wchar_t);
  while (chars > 0 && buf[chars - 1] == L'\0') --chars;
  return Narrow(std::wstring_view(buf.data(), chars));
}

Result<uint32_t> ReadMachineRegistryDword(const std::wstring& key, const std::wstring& value) {
  Key k;
  LSTATUS rc = OpenKey(key, &k);
  if (rc != ERROR_SUCCESS) return WinError("open " + Where(key, value), static_cast<DWORD>(rc));
  DWORD type = 0;
  DWORD data = 0;
  DWORD bytes = sizeof data;
  rc = RegQueryValueExW(k.get(), value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data),
                        &bytes);
  if (rc != ERROR_SUCCESS) return WinError("read " + Where(key, value), static_cast<DWORD>(rc));
  // Both the type and a full 4-byte size must match, or the value is rejected.
  if (type != REG_DWORD || bytes != sizeof data) {
    return Error::New("read " + Where(key, value) + ": not a DWORD value");
  }
  return static_cast<uint32_t>(data);
}

}  // namespace tavrune::platform
