/*
 * Implements the Windows side of the platform file layer: whole and ranged reads, in-place writes,
 * exclusive creation and installation of new files, replacement, folder creation, the read-only
 * attribute, removal, stat without following links, and append handles. Each path is a UTF-8
 * string converted by Wide just before the Win32 call, and each failure becomes an Error built
 * from that call's GetLastError code. A Unix mode maps only to the read-only attribute, and
 * StatNoFollow maps the attribute back to a mode. The internal functions form a create, write,
 * sync, close and install sequence over an OsFile that is a HANDLE cast to an integer. Handles
 * opened here are mostly held by OwnedHandle guards and are released only to be closed with the
 * result checked.
 */
#include <windows.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handle.h"

namespace tavrune::platform {
namespace {

// Only the owner write bit 0200 counts: mode 0644 gives a normal file and 0444 a read-only one.
// The other bits have no Windows counterpart here.
DWORD CreateAttributes(uint32_t mode) {
  return (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

Error CloseH(HANDLE h, const std::string& path) {
  if (!CloseHandle(h)) return WinPathError("close", path, GetLastError());
  return {};
}

// Windows accepts either separator, so both are tested wherever a path is split or joined.
bool IsSep(char c) {
  return c == '\\' || c == '/';
}

// Removes a file even when it carries the read-only attribute.
void ForceRemove(const std::string& path) {
  std::wstring w = Wide(path);
  if (!DeleteFileW(w.c_str())) {
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0) {
      SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
      DeleteFileW(w.c_str());
    }
  }
}

uint64_t FileTimeToUnixNanos(const FILETIME& ft) {
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100-ns ticks since 1601-01-01; 11644473600 seconds to 1970-01-01.
  constexpr uint64_t kEpochTicks = 116444736000000000ULL;
  // Times before 1970 return 0 instead of wrapping the unsigned subtraction; kEpochTicks + 10
  // ticks gives 1000 ns.
  if (ticks < kEpochTicks) return 0;
  return (ticks - kEpochTicks) * 100;
}

}  // namespace

namespace internal {

// No separator is added after a drive prefix, so JoinDir("C:", "x") is "C:x", a drive-relative
// path. An empty dir yields the bare name.
std::string JoinDir(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p = dir;
  if (!IsSep(p.back()) && p.back() != ':') p += '\\';
  p += name;
  return p;
}

// Examples: "a\\b" gives "a", "\\a" gives "\\", "C:\\a" gives "C:\\", "C:a" gives "C:", and "a"
// with no separator gives ".".
std::string DirOf(const std::string& path) {
  size_t sep = path.find_last_of("\\/:");
  if (sep == std::string::npos) return ".";
  if (path[sep] == ':') return path.substr(0, sep + 1);
  // A root separator is kept so the parent stays absolute rather than becoming an empty string.
  if (sep == 0) return path.substr(0, 1);
  if (sep == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, sep);
}

Result<OsFile> CreateNewFile(const std::string& path, uint32_t mode, bool* taken) {
  *taken = false;
  // CREATE_NEW fails when the name exists, and share mode 0 keeps others out while the file is
  // being written. *taken separates "name already used" from other failures.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         CreateAttributes(mode), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    *taken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    return WinPathError("open", path, code);
  }
  return reinterpret_cast<OsFile>(h);
}

Error WriteAll(OsFile file, std::string_view data, const std::string& path, size_t* written) {
  HANDLE h = reinterpret_cast<HANDLE>(file);
  size_t done = 0;
  while (done < data.size()) {
    size_t chunk = data.size() - done;
    // Each write is capped at 1 GiB so the length fits a DWORD; a 3 GiB buffer goes out in three
    // calls. *written reports the bytes done on every return.
    if (chunk > 0x40000000) chunk = 0x40000000;
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(chunk), &n, nullptr)) {
      DWORD code = GetLastError();
      if (written != nullptr) *written = done;
      return WinPathError("write", path, code);
    }
    // A successful zero-byte write would otherwise loop forever, so it is reported as a short
    // write.
    if (n == 0) {
      if (written != nullptr) *written = done;
      return Error::New("write " + path + ": short write");
    }
    done += n;
  }
  if (written != nullptr) *written = done;
  return {};
}

Error SyncOpenFile(OsFile file, const std::string& path) {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(file))) {
    return WinPathError("sync", path, GetLastError());
  }
  return {};
}

Error CloseFile(OsFile file, const std::string& path) {
  return CloseH(reinterpret_cast<HANDLE>(file), path);
}

void DiscardFile(const std::string& path) {
  ForceRemove(path);
}

Error SyncFolder(const std::string& dir) {
  (void)dir;  // every rename here is made with MOVEFILE_WRITE_THROUGH
  return {};
}

Error InstallNewFile(const std::string& from, const std::string& to, bool* taken) {
  *taken = false;
  // Without MOVEFILE_REPLACE_EXISTING the rename fails when `to` exists, which lets *taken tell
  // the caller that the target name is already taken.
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD code = GetLastError();
  *taken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
  return WinError("rename " + from + " " + to, code);
}

}  // namespace internal

namespace {

// Reads from h's position until end of file or max_bytes.
Result<std::string> ReadAtMost(HANDLE h, const std::string& path, size_t max_bytes) {
  std::string out;
  char buf[65536];
  // max_bytes 0 returns an empty string without reading. Reading starts at the current file
  // pointer, which is why ReadFileRange seeks first, and each call reads at most 64 KiB.
  while (out.size() < max_bytes) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, max_bytes - out.size()));
    DWORD n = 0;
    if (!ReadFile(h, buf, want, &n, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return WinPathError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  // The full share flags let the file stay open elsewhere for writing, renaming or deletion while
  // it is read.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", path, GetLastError());
  OwnedHandle guard(h);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD code = GetLastError();
      // A pipe whose writer has closed reports ERROR_BROKEN_PIPE; treating that code as end of
      // file lets a pipe be read to its end.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
      return WinPathError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, uint64_t* size) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open, so the check below can reject it as not a
  // regular file instead of failing with an access error.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", path, GetLastError());
  OwnedHandle guard(h);
  // Folders (opened by the flag above), pipes and character devices (NUL, CON) are no files to read
  // whole.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Wrap("open " + path, ErrNotRegularFile());
  }
  *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return ReadAtMost(h, path, max_bytes);
}

Result<std::string> ReadFileRange(const std::string& path, uint64_t offset, size_t max_bytes,
                                  uint64_t* size) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", path, GetLastError());
  OwnedHandle guard(h);
  LARGE_INTEGER sz{};
  if (!GetFileSizeEx(h, &sz)) return WinPathError("stat", path, GetLastError());
  *size = static_cast<uint64_t>(sz.QuadPart);
  LARGE_INTEGER pos{};
  pos.QuadPart = static_cast<LONGLONG>(offset);
  // An offset past the end is accepted; the read then returns an empty string while *size still
  // reports the real size.
  if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) {
    return WinPathError("seek", path, GetLastError());
  }
  return ReadAtMost(h, path, max_bytes);
}

Error WriteFileInPlace(const std::string& path, std::string_view data, uint32_t mode) {
  // OPEN_ALWAYS keeps an existing file, so mode sets the attributes only when the file is created
  // here.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, CreateAttributes(mode), nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", path, GetLastError());
  OwnedHandle guard(h);
  // The pointer is at 0 after opening, so SetEndOfFile empties an existing file before the new
  // data is written.
  if (!SetEndOfFile(h)) return WinPathError("truncate", path, GetLastError());
  if (Error err = internal::WriteAll(reinterpret_cast<internal::OsFile>(h), data, path, nullptr)) {
    return err;
  }
  // The guard is released so a failed close is returned; earlier error returns leave the close to
  // the guard.
  return CloseH(guard.release(), path);
}

Error SyncFile(const std::string& path) {
  // FlushFileBuffers needs write access, hence GENERIC_WRITE even though nothing is written.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", path, GetLastError());
  OwnedHandle guard(h);
  if (!FlushFileBuffers(h)) return WinPathError("sync", path, GetLastError());
  return CloseH(guard.release(), path);
}

Error ReplaceFile(const std::string& from, const std::string& to) {
  std::wstring wfrom = Wide(from);
  std::wstring wto = Wide(to);
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), flags)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED) {
    // A read-only target refuses to be replaced; the mode of the new file
    // decides the attribute from here on.
    DWORD attrs = GetFileAttributesW(wto.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        SetFileAttributesW(wto.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
      // The rename is retried only after the read-only bit is cleared. If the retry fails, the old
      // attributes are restored and the second error is the one reported.
      if (MoveFileExW(wfrom.c_str(), wto.c_str(), flags)) return {};
      code = GetLastError();
      SetFileAttributesW(wto.c_str(), attrs);
    }
  }
  return WinError("rename " + from + " " + to, code);
}

Error CreateDirectories(const std::string& path, uint32_t mode) {
  (void)mode;  // folders take the access list inherited from their parent
  std::wstring w = Wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows the link, so a dangling or looping link
    // is reported. When the open succeeds, the result still rests on the link's own directory bit
    // below.
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // The attributes are the link's own: the folder is there only when the
      // link resolves.
      HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_CANT_RESOLVE_FILENAME) {
          return Error::New("mkdir " + path +
                            ": a symbolic link loop (the path cannot be resolved)");
        }
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
          return Error::New("mkdir " + path + ": a symbolic link whose target cannot be resolved");
        }
        return WinPathError("mkdir", path, code);
      }
      CloseHandle(h);
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return WinPathError("mkdir", path, ERROR_DIRECTORY);
  }
  size_t end = path.size();
  while (end > 0 && IsSep(path[end - 1])) --end;
  if (end == 0) return WinPathError("mkdir", path, ERROR_PATH_NOT_FOUND);
  std::string trimmed = path.substr(0, end);
  std::string parent = internal::DirOf(trimmed);
  // Recursion stops at a root: for "C:" DirOf returns "C:" itself, and a bare name gives ".".
  if (parent != "." && parent != trimmed) {
    if (Error err = CreateDirectories(parent, mode)) return err;
  }
  if (!CreateDirectoryW(Wide(trimmed).c_str(), nullptr)) {
    DWORD code = GetLastError();
    DWORD again = GetFileAttributesW(Wide(trimmed).c_str());
    // Another process may have created the folder in between; a folder present now counts as
    // success.
    if (again != INVALID_FILE_ATTRIBUTES && (again & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return WinPathError("mkdir", path, code);
  }
  return {};
}

Error SetFileMode(const std::string& path, uint32_t mode) {
  std::wstring w = Wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return WinPathError("chmod", path, GetLastError());
  // Only the read-only bit changes and every other attribute is kept; no call is made when nothing
  // changes.
  DWORD next = (mode & 0200) == 0 ? (attrs | FILE_ATTRIBUTE_READONLY)
                                  : (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (next == attrs) return {};
  if (!SetFileAttributesW(w.c_str(), next)) return WinPathError("chmod", path, GetLastError());
  return {};
}

Error RemoveFile(const std::string& path) {
  std::wstring w = Wide(path);
  if (DeleteFileW(w.c_str())) return {};
  DWORD code = GetLastError();
  // A path that is already gone counts as removed.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  if (code == ERROR_ACCESS_DENIED) {
    DWORD attrs = GetFileAttributesW(w.c_str());
    // The same read-only retry as ReplaceFile, limited to files; on a second failure the
    // attributes are restored.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
      if (DeleteFileW(w.c_str())) return {};
      code = GetLastError();
      SetFileAttributesW(w.c_str(), attrs);
    }
  }
  return WinPathError("remove", path, code);
}

// GetFileAttributesExW reports a link's own attributes, so any reparse point, including a
// junction, is marked as a symlink and neither a directory nor a regular file. A missing path
// returns exists false with no error.
Result<FileInfo> StatNoFollow(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  FileInfo info;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return info;
    return WinPathError("stat", path, code);
  }
  info.exists = true;
  info.is_symlink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.is_directory = !info.is_symlink && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_regular = !info.is_symlink && !info.is_directory;
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.modified = Time(std::chrono::nanoseconds(FileTimeToUnixNanos(data.ftLastWriteTime)));
  bool read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // The mode is synthesized: a read-only file gives 0444, a writable folder gives 0777.
  if (info.is_directory) {
    info.mode = read_only ? 0555 : 0777;
  } else {
    info.mode = read_only ? 0444 : 0666;
  }
  return info;
}

Result<AppendFile> AppendFile::Open(const std::string& path, uint32_t mode) {
  // Delete sharing lets readers and the rotation of other handles rename or
  // remove the file while it is open.
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, CreateAttributes(mode), nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", path, GetLastError());
  return AppendFile(reinterpret_cast<intptr_t>(h), path);
}

Result<AppendFile> AppendFile::OpenNoFollow(const std::string& path, uint32_t mode) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, which is
  // then refused: nothing is ever written through it.
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         CreateAttributes(mode) | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinPathError("open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    const DWORD code = GetLastError();
    CloseHandle(h);
    return WinPathError("stat", path, code);
  }
  const DWORD not_a_file = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  // Folders, links, junctions and non-disk handles such as pipes are closed and refused, so only
  // an ordinary file is ever appended to.
  if ((info.dwFileAttributes & not_a_file) != 0 || GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return Error::New("open " + path + ": not a regular file");
  }
  return AppendFile(reinterpret_cast<intptr_t>(h), path);
}

Result<uint64_t> AppendFile::Size() const {
  if (!is_open()) return Wrap("stat " + path_, ErrFileClosed());
  LARGE_INTEGER size{};
  // The size is read through the handle, so it follows the open file even after another handle
  // renames it.
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) {
    return WinPathError("stat", path_, GetLastError());
  }
  return static_cast<uint64_t>(size.QuadPart);
}

}  // namespace tavrune::platform
