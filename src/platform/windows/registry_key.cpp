/*
 * Wraps one open registry key handle with move-only ownership, and reads its sub-key names and its
 * string or number values. Open is the only way to create a key. Moves pass the handle on and null
 * the source, so exactly one object closes it.
 */
#include "platform/windows/registry_key.h"

#include <utility>

#include "platform/windows/win_error.h"

namespace tavrune::platform {

Result<RegistryKey> RegistryKey::Open(HKEY root, const std::wstring& path, REGSAM access) {
  HKEY h = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, path.c_str(), 0, access, &h);
  if (rc != ERROR_SUCCESS) return WinError("open " + Narrow(path), static_cast<DWORD>(rc));
  return RegistryKey(h);
}

RegistryKey::RegistryKey(RegistryKey&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}

// Closes its own handle before taking the other's; the self check stops a self-move from closing
// the key it keeps.
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    if (h_ != nullptr) RegCloseKey(h_);
    h_ = std::exchange(other.h_, nullptr);
  }
  return *this;
}

RegistryKey::~RegistryKey() {
  if (h_ != nullptr) RegCloseKey(h_);
}

// Asks for the sub-key count and longest name length, sizes one buffer from that, then enumerates
// by index until the system reports no more items.
Result<std::vector<std::wstring>> RegistryKey::SubKeyNames() const {
  DWORD count = 0, max_len = 0;
  LSTATUS rc = RegQueryInfoKeyW(h_, nullptr, nullptr, nullptr, &count, &max_len, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return WinError("query registry key", static_cast<DWORD>(rc));
  std::vector<std::wstring> names;
  // max_len excludes the terminator, so 2 extra characters leave room for it.
  std::vector<wchar_t> buf(max_len + 2);
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(buf.size());
    rc = RegEnumKeyExW(h_, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {
      // A longer name arrived since the query: grow and ask again.
      buf.resize(buf.size() * 2 + 256);
      // Decrementing i cancels the loop's ++i, so the same index is asked again.
      --i;
      continue;
    }
    if (rc != ERROR_SUCCESS) return WinError("enumerate registry key", static_cast<DWORD>(rc));
    // len comes back as the name's length without the terminator.
    names.emplace_back(buf.data(), len);
  }
  return names;
}

std::optional<std::string> RegistryKey::String(const wchar_t* name) const {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(h_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // Room for a terminator the stored value may lack.
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
  // Offers one character less than allocated, so the last character always stays null. Example:
  // size 10 bytes gives 7 characters and 12 bytes offered.
  DWORD bytes = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
  if (RegQueryValueExW(h_, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  // Trailing nulls, stored or from the padding, are trimmed before conversion.
  size_t chars = bytes / sizeof(wchar_t);
  while (chars > 0 && buf[chars - 1] == L'\0') --chars;
  return Narrow(std::wstring_view(buf.data(), chars));
}

std::optional<uint64_t> RegistryKey::Number(const wchar_t* name) const {
  DWORD type = 0;
  uint64_t data = 0;
  // Reads up to 8 bytes into a zeroed value; a larger value fails the read and gives nullopt.
  DWORD bytes = sizeof data;
  if (RegQueryValueExW(h_, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // A DWORD fills the first four bytes, which are read back as the low 32 bits.
  if (type == REG_DWORD && bytes == sizeof(DWORD)) return static_cast<uint32_t>(data);
  if (type == REG_QWORD && bytes == sizeof(uint64_t)) return data;
  return std::nullopt;
}

}  // namespace tavrune::platform
