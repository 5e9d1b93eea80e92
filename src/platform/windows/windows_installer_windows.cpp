/*
 * Binds two Windows Installer calls from msi.dll once per process and answers product queries
 * through them. LoadedMsi keeps the pointers and the load error in a function-local static. Each
 * query first calls LoadWindowsInstaller, so a missing DLL or export becomes an Error before any
 * pointer is used. Installer results that the query does not handle come back as kOs errors that
 * carry the raw code.
 */
#include <windows.h>

#include "platform/windows/win_error.h"
#include "platform/windows_installer.h"

namespace tavrune::platform {
namespace {

// The signatures of msi.h.
using EnumRelatedProductsFn = UINT(WINAPI*)(LPCWSTR upgrade_code, DWORD reserved, DWORD index,
                                            LPWSTR product_buf);
using GetProductInfoExFn = UINT(WINAPI*)(LPCWSTR product, LPCWSTR user_sid, DWORD context,
                                         LPCWSTR property, LPWSTR value, LPDWORD value_chars);

constexpr DWORD kContextMachine = 4;  // MSIINSTALLCONTEXT_MACHINE
constexpr UINT kNoMoreItems = 259;    // ERROR_NO_MORE_ITEMS
constexpr UINT kUnknownProduct = 1605;
constexpr UINT kMoreData = 234;

struct Msi {
  DWORD error = 0;
  EnumRelatedProductsFn enum_related = nullptr;
  GetProductInfoExFn product_info = nullptr;
};

const Msi& LoadedMsi() {
  // The lambda runs once, and C++ makes that first run thread-safe for a function-local static. A
  // failed load is therefore never retried, and msi.dll is never freed.
  static const Msi msi = [] {
    Msi m;
    HMODULE dll = LoadLibraryExW(L"msi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
      m.error = GetLastError();
      return m;
    }
    m.enum_related = reinterpret_cast<EnumRelatedProductsFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "MsiEnumRelatedProductsW")));
    m.product_info = reinterpret_cast<GetProductInfoExFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "MsiGetProductInfoExW")));
    // The error comes from the failed GetProcAddress. It may be 0, and LoadWindowsInstaller then
    // reports ERROR_PROC_NOT_FOUND.
    if (m.enum_related == nullptr || m.product_info == nullptr) m.error = GetLastError();
    return m;
  }();
  return msi;
}

Error InstallerError(UINT rc) {
  return Error::New("Windows Installer error " + std::to_string(rc), ErrorKind::kOs, rc);
}

}  // namespace

Error LoadWindowsInstaller() {
  const Msi& msi = LoadedMsi();
  if (msi.enum_related == nullptr || msi.product_info == nullptr) {
    return WinError("load msi.dll", msi.error != 0 ? msi.error : ERROR_PROC_NOT_FOUND);
  }
  return {};
}

Result<std::optional<std::string>> RelatedProductAt(std::string_view upgrade_code, uint32_t index) {
  if (Error err = LoadWindowsInstaller()) return err;
  // 39 units hold a braced 38-character GUID product code plus its terminator; wcsnlen stops at
  // the terminator or at 39.
  wchar_t buf[39] = {};
  UINT rc = LoadedMsi().enum_related(Wide(upgrade_code).c_str(), 0, index, buf);
  // Past the last related product the result is an empty optional, not an error.
  if (rc == kNoMoreItems) return std::optional<std::string>();
  if (rc != ERROR_SUCCESS) return InstallerError(rc);
  return std::optional<std::string>(Narrow(std::wstring_view(buf, wcsnlen(buf, 39))));
}

Result<bool> ProductInstalledPerMachine(std::string_view product_code) {
  if (Error err = LoadWindowsInstaller()) return err;
  wchar_t value[64] = {};
  DWORD chars = 64;
  // "State" (INSTALLPROPERTY_PRODUCTSTATE) exists for every registered
  // product of the context.
  UINT rc = LoadedMsi().product_info(Wide(product_code).c_str(), nullptr, kContextMachine, L"State",
                                     value, &chars);
  // ERROR_MORE_DATA still shows that the product is registered in the machine context; only its
  // value did not fit in 64 units.
  if (rc == ERROR_SUCCESS || rc == kMoreData) return true;
  // A product unknown in the machine context counts as not installed for all users.
  if (rc == kUnknownProduct) return false;
  return InstallerError(rc);
}

}  // namespace tavrune::platform
