/*
 * Reads a version string from a package file: Windows Installer databases by their ProductVersion
 * property, other files by their fixed file-version resource. The needed functions of version.dll
 * and msi.dll are loaded at runtime. Each set is loaded once into a static table that also records
 * the load error, so a missing library becomes an error result rather than a startup failure.
 * PackageFileVersion picks the reader by the .msi extension, compared case-insensitively.
 */
#include <windows.h>

#include <iterator>
#include <vector>

#include "base/strings.h"
#include "platform/program_version.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {

// The signatures of winver.h and msiquery.h.
using GetFileVersionInfoSizeFn = DWORD(WINAPI*)(LPCWSTR file, LPDWORD handle);
using GetFileVersionInfoFn = BOOL(WINAPI*)(LPCWSTR file, DWORD handle, DWORD size, LPVOID data);
using VerQueryValueFn = BOOL(WINAPI*)(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer,
                                      PUINT length);
using MsiHandle = unsigned long;
using MsiOpenDatabaseFn = UINT(WINAPI*)(LPCWSTR path, LPCWSTR persist, MsiHandle* db);
using MsiDatabaseOpenViewFn = UINT(WINAPI*)(MsiHandle db, LPCWSTR query, MsiHandle* view);
using MsiViewExecuteFn = UINT(WINAPI*)(MsiHandle view, MsiHandle record);
using MsiViewFetchFn = UINT(WINAPI*)(MsiHandle view, MsiHandle* record);
using MsiRecordGetStringFn = UINT(WINAPI*)(MsiHandle record, UINT field, LPWSTR value,
                                           LPDWORD chars);
using MsiCloseHandleFn = UINT(WINAPI*)(MsiHandle handle);

// Returns null for a null module, so a failed library load falls through to null function
// pointers.
template <typename F>
F Proc(HMODULE module, const char* name) {
  return module == nullptr
             ? nullptr
             : reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// error is set from GetLastError when any of the three functions could not be found; readers check
// it before calling.
struct VersionDll {
  DWORD error = 0;
  GetFileVersionInfoSizeFn size = nullptr;
  GetFileVersionInfoFn info = nullptr;
  VerQueryValueFn query = nullptr;
};

// Loaded once on first use, only from the system directory; the table, including its error, is
// kept for later calls.
const VersionDll& LoadedVersionDll() {
  static const VersionDll dll = [] {
    VersionDll d;
    HMODULE m = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    d.size = Proc<GetFileVersionInfoSizeFn>(m, "GetFileVersionInfoSizeW");
    d.info = Proc<GetFileVersionInfoFn>(m, "GetFileVersionInfoW");
    d.query = Proc<VerQueryValueFn>(m, "VerQueryValueW");
    if (d.size == nullptr || d.info == nullptr || d.query == nullptr) d.error = GetLastError();
    return d;
  }();
  return dll;
}

struct MsiDll {
  DWORD error = 0;
  MsiOpenDatabaseFn open = nullptr;
  MsiDatabaseOpenViewFn view = nullptr;
  MsiViewExecuteFn execute = nullptr;
  MsiViewFetchFn fetch = nullptr;
  MsiRecordGetStringFn get_string = nullptr;
  MsiCloseHandleFn close = nullptr;
};

// Same scheme as LoadedVersionDll, for the six Windows Installer functions.
const MsiDll& LoadedMsiDll() {
  static const MsiDll dll = [] {
    MsiDll d;
    HMODULE m = LoadLibraryExW(L"msi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    d.open = Proc<MsiOpenDatabaseFn>(m, "MsiOpenDatabaseW");
    d.view = Proc<MsiDatabaseOpenViewFn>(m, "MsiDatabaseOpenViewW");
    d.execute = Proc<MsiViewExecuteFn>(m, "MsiViewExecute");
    d.fetch = Proc<MsiViewFetchFn>(m, "MsiViewFetch");
    d.get_string = Proc<MsiRecordGetStringFn>(m, "MsiRecordGetStringW");
    d.close = Proc<MsiCloseHandleFn>(m, "MsiCloseHandle");
    if (d.open == nullptr || d.view == nullptr || d.execute == nullptr || d.fetch == nullptr ||
        d.get_string == nullptr || d.close == nullptr) {
      d.error = GetLastError();
    }
    return d;
  }();
  return dll;
}

// Windows Installer calls return 0 on success and an error code otherwise; the code goes both in
// the text and in the error's number.
Error MsiFailure(const std::string& what, UINT rc) {
  return Error::New(what + ": Windows Installer error " + std::to_string(rc), ErrorKind::kOs, rc);
}

Result<std::string> ExecutableVersion(const std::string& path) {
  const VersionDll& dll = LoadedVersionDll();
  if (dll.error != 0 || dll.size == nullptr) {
    // ERROR_PROC_NOT_FOUND is used when no error code was recorded.
    return WinError("load version.dll", dll.error != 0 ? dll.error : ERROR_PROC_NOT_FOUND);
  }
  const std::wstring wpath = Wide(path);
  DWORD ignored = 0;
  // Size of the version block; 0 means the file has none or could not be read.
  DWORD size = dll.size(wpath.c_str(), &ignored);
  if (size == 0) return WinPathError("read the version of", path, GetLastError());
  std::vector<unsigned char> block(size);
  if (!dll.info(wpath.c_str(), 0, size, block.data())) {
    return WinPathError("read the version of", path, GetLastError());
  }
  void* value = nullptr;
  UINT length = 0;
  // The root sub-block yields the fixed file info; an answer shorter than the structure is
  // rejected before the cast.
  if (!dll.query(block.data(), L"\\", &value, &length) || value == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return Error::New("read the version of " + path + ": no fixed file version");
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  // The structure's signature field must match its fixed constant, or the data is not trusted as
  // version info.
  if (fixed->dwSignature != 0xFEEF04BD) {
    return Error::New("read the version of " + path + ": no fixed file version");
  }
  // Example: MS 0x00020005 and LS 0x00070000 give 2.5.7; a nonzero fourth part, say 3, gives
  // 2.5.7.3.
  std::string v = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                  std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                  std::to_string(HIWORD(fixed->dwFileVersionLS));
  if (LOWORD(fixed->dwFileVersionLS) != 0)
    v += "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
  return v;
}

Result<std::string> InstallerPackageVersion(const std::string& path) {
  const MsiDll& dll = LoadedMsiDll();
  if (dll.error != 0 || dll.open == nullptr) {
    return WinError("load msi.dll", dll.error != 0 ? dll.error : ERROR_PROC_NOT_FOUND);
  }
  // Closes its handle when it leaves scope; record, view and database close in that order, the
  // reverse of creation.
  struct Closer {
    const MsiDll& dll;
    MsiHandle h = 0;
    ~Closer() {
      if (h != 0) dll.close(h);
    }
  };
  // MSIDBOPEN_READONLY is the persist value 0.
  Closer db{dll};
  UINT rc = dll.open(Wide(path).c_str(), reinterpret_cast<LPCWSTR>(0), &db.h);
  if (rc != 0) return MsiFailure("open " + path, rc);
  Closer view{dll};
  rc = dll.view(db.h, L"SELECT `Value` FROM `Property` WHERE `Property`='ProductVersion'", &view.h);
  // Execute runs only if the view opened; either failure gives the same error.
  if (rc == 0) rc = dll.execute(view.h, 0);
  if (rc != 0) return MsiFailure("read the version of " + path, rc);
  Closer record{dll};
  rc = dll.fetch(view.h, &record.h);
  // Any fetch failure, including no matching row, is reported as a missing ProductVersion.
  if (rc != 0) return Error::New("read the version of " + path + ": no ProductVersion");
  wchar_t buf[64] = {};
  // chars goes in as the buffer size in characters and comes back as the string's length.
  DWORD chars = static_cast<DWORD>(std::size(buf));
  rc = dll.get_string(record.h, 1, buf, &chars);
  if (rc != 0) return MsiFailure("read the version of " + path, rc);
  std::string v = Narrow(std::wstring_view(buf, chars));
  if (v.empty()) return Error::New("read the version of " + path + ": no ProductVersion");
  return v;
}

}  // namespace

Result<std::string> PackageFileVersion(const std::string& path) {
  // The path is lowercased first, so .MSI and .Msi also take the installer route.
  if (EndsWith(ToLowerAscii(path), ".msi")) return InstallerPackageVersion(path);
  return ExecutableVersion(path);
}

}  // namespace tavrune::platform
