// Temporary folder, folder listing, tree removal, renames and held files on
// Windows.
#include <windows.h>

#include <utility>

#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handle.h"

namespace tavrune::platform {

namespace {

// Removes one folder entry itself: a folder (or a folder's reparse point,
// which RemoveDirectoryW removes without touching its target) or a file.
Error RemoveOne(const std::string& path, DWORD attrs) {
  std::wstring w = Wide(path);
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  }
  BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(w.c_str())
                                                    : DeleteFileW(w.c_str());
  if (!ok) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return WinPathError("remove", path, code);
    }
  }
  return {};
}

Error RemoveWithAttrs(const std::string& path, DWORD attrs) {
  const bool reparse = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!reparse && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileW(Wide(internal::JoinDir(path, "*")).c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND) return WinPathError("list", path, code);
    } else {
      // Everything that can go goes; the first failure is kept.
      Error first;
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        Error err = RemoveWithAttrs(internal::JoinDir(path, Narrow(name)), fd.dwFileAttributes);
        if (err && !first) first = err;
      } while (FindNextFileW(find, &fd));
      FindClose(find);
      if (first) return first;
    }
  }
  return RemoveOne(path, attrs);
}

}  // namespace

Result<std::string> TempDirectory() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return WinError("GetTempPathW", GetLastError());
  std::string dir = Narrow(std::wstring_view(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& dir) {
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileW(Wide(internal::JoinDir(dir, "*")).c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return WinPathError("list", dir, GetLastError());
  std::vector<DirEntry> out;
  Error err;
  do {
    std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    std::string utf8 = Narrow(name);
    Result<FileInfo> info = StatNoFollow(internal::JoinDir(dir, utf8));
    if (!info.ok()) {
      err = info.error();
      break;
    }
    if (info->exists) out.push_back(DirEntry{std::move(utf8), *info});
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  if (err) return err;
  return out;
}

Error RemoveTree(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return WinPathError("stat", path, code);
  }
  return RemoveWithAttrs(path, attrs);
}

namespace internal {

Error CreateNewDirectory(const std::string& path, uint32_t mode, bool* taken) {
  (void)mode;  // folders take the access list inherited from their parent
  *taken = false;
  if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  *taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
  return WinPathError("mkdir", path, code);
}

}  // namespace internal

Error RenamePath(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused; a
  // reparse point is renamed itself.
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), 0)) return {};
  return WinError("rename " + from + " " + to, GetLastError());
}

Error DeleteAtRestart(const std::string& path) {
  if (MoveFileExW(Wide(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return {};
  return WinError("MoveFileExW " + path, GetLastError());
}

HeldFile::~HeldFile() {
  (void)Close();
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<HeldFile> HeldFile::Open(const std::string& path) {
  // Shared for reading only: nobody may write, rename or delete the file
  // while it is held. A final reparse point is opened as such and refused.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", path, GetLastError());
  OwnedHandle owned(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return WinPathError("stat", path, GetLastError());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return Error::New("open " + path + ": not a regular file");
  }
  return HeldFile(reinterpret_cast<intptr_t>(owned.release()), path);
}

Result<uint64_t> HeldFile::Size() const {
  if (!is_open()) return Wrap("stat " + path_, ErrFileClosed());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) {
    return WinPathError("stat", path_, GetLastError());
  }
  return static_cast<uint64_t>(size.QuadPart);
}

Result<size_t> HeldFile::ReadAt(uint64_t offset, char* buffer, size_t size) const {
  if (!is_open()) return Wrap("read " + path_, ErrFileClosed());
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, &ov)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return size_t{0};
    return WinPathError("read", path_, code);
  }
  return static_cast<size_t>(got);
}

Error HeldFile::Close() {
  if (!is_open()) return {};
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle));
  if (!CloseHandle(h)) return WinPathError("close", path_, GetLastError());
  return {};
}

}  // namespace tavrune::platform
