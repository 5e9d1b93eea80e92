// Temporary folder, folder listing, tree removal, renames and held files on
// Windows.
#include <windows.h>
#include <winternl.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/windows/file_disposition.h"
#include "platform/windows/ntdll_function.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handle.h"

namespace tavrune::platform {

namespace {

bool Missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The names in the folder open as `h` (not "." or ".."), listed through that
// handle.
Result<std::vector<std::wstring>> NamesIn(HANDLE h, const std::string& path) {
  std::vector<std::wstring> names;
  std::vector<uint64_t> buf(8192);  // 64 KiB, aligned for the records
  const DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(uint64_t));
  for (;;) {
    if (!GetFileInformationByHandleEx(h, FileIdBothDirectoryInfo, buf.data(), bytes)) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return WinPathError("list", path, code);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
      std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(std::move(name));
      if (info->NextEntryOffset == 0) break;
      p += info->NextEntryOffset;
    }
  }
  return names;
}

internal::SetFileInfoFunc& SetFileInfoOverride() {
  static internal::SetFileInfoFunc func;
  return func;
}

BOOL SetInfo(HANDLE h, FILE_INFO_BY_HANDLE_CLASS info_class, void* info, DWORD size) {
  if (const internal::SetFileInfoFunc& func = SetFileInfoOverride()) {
    return func(h, info_class, info, size);
  }
  return SetFileInformationByHandle(h, info_class, info, size);
}

// The answers of a system or file system that does not know the extended
// disposition or one of its flags (before Windows 10 1809, FAT volumes,
// some network shares).
bool DispositionExRefused(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

// Marks the entry open as `h` for deletion: a file, an empty folder, or a
// link itself (never what it points to). The name goes at once (POSIX
// semantics), also while another program (an antivirus, the indexer) holds
// the entry open with delete sharing, so that its folder can go next; a
// read-only entry needs no change of its attributes. Where that is refused,
// the old disposition deletes the entry when its last handle closes.
Error DeleteOpen(HANDLE h, const std::string& path, DWORD attrs) {
  internal::FileDispositionInfoEx ex{internal::kDispositionDelete |
                                     internal::kDispositionPosixSemantics |
                                     internal::kDispositionIgnoreReadOnly};
  if (SetInfo(h, internal::kFileDispositionInfoEx, &ex, sizeof ex)) return {};
  DWORD code = GetLastError();
  if (Missing(code)) return {};
  if (!DispositionExRefused(code)) return WinPathError("remove", path, code);
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    DWORD keep = attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    basic.FileAttributes = keep != 0 ? keep : FILE_ATTRIBUTE_NORMAL;
    (void)SetInfo(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetInfo(h, FileDispositionInfo, &disposition, sizeof disposition)) {
    code = GetLastError();
    if (!Missing(code)) return WinPathError("remove", path, code);
  }
  return {};
}

using NtOpenFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                      ULONG, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

// Opens the entry `name` of the folder open as `dir` for deletion, relative
// to that handle and without following a final reparse point. A missing
// entry gives INVALID_HANDLE_VALUE without error.
Result<HANDLE> OpenInFolder(HANDLE dir, const std::wstring& name, const std::string& path) {
  static const auto open = NtdllFunction<NtOpenFileFn>("NtOpenFile");
  static const auto to_dos = NtdllFunction<RtlNtStatusToDosErrorFn>("RtlNtStatusToDosError");
  if (open == nullptr || to_dos == nullptr) {
    return WinPathError("open", path, ERROR_CALL_NOT_IMPLEMENTED);
  }
  std::wstring buffer = name;
  UNICODE_STRING object_name;
  object_name.Buffer = buffer.data();
  object_name.Length = static_cast<USHORT>(buffer.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = INVALID_HANDLE_VALUE;
  NTSTATUS status =
      open(&h, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, &attributes,
           &io, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
           FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT);
  if (status >= 0) return h;
  DWORD code = to_dos(status);
  if (Missing(code)) return INVALID_HANDLE_VALUE;
  return WinPathError("open", path, code);
}

// Removes `path` with everything below it. Each entry is opened itself, never
// through a reparse point (a link or junction is opened, and deleted, as the
// link), a folder is listed through its own handle, and every folder stays
// open without delete sharing until its entries are gone, so that none of
// them can be renamed and replaced by a link while the walk is inside.
Error RemoveAt(const std::string& path, const internal::RemoveTreeHook& before_open) {
  if (before_open) before_open(path);
  HANDLE h = CreateFileW(
      Wide(path).c_str(),
      DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (Missing(code)) return {};
    return WinPathError("open", path, code);
  }
  OwnedHandle owned(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return WinPathError("stat", path, GetLastError());
  const DWORD attrs = info.dwFileAttributes;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    Result<std::vector<std::wstring>> names = NamesIn(h, path);
    if (!names.ok()) return names.error();
    // Everything that can go goes; the first failure is kept.
    Error first;
    for (const std::wstring& name : *names) {
      Error err = RemoveAt(internal::JoinDir(path, Narrow(name)), before_open);
      if (err && !first) first = err;
    }
    if (first) return first;
  }
  return DeleteOpen(h, path, attrs);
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
  return internal::RemoveTreeWith(path, {});
}

namespace internal {

Error RemoveTreeWith(const std::string& path, const RemoveTreeHook& before_open) {
  return RemoveAt(path, before_open);
}

void SetFileInformationForTesting(SetFileInfoFunc func) {
  SetFileInfoOverride() = std::move(func);
}

Error RemoveFileInFolderWith(const std::string& dir, std::string_view name, ThenFolder then,
                             const RemoveTreeHook& before_remove) {
  const std::string entry = JoinDir(dir, name);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("\\/:") != std::string_view::npos) {
    return Error::New("remove " + entry + ": not a name in the folder");
  }
  // Held without delete sharing: nobody renames or deletes the folder while
  // its entry goes.
  DWORD access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  if (then == ThenFolder::kRemoveWhenEmpty) access |= DELETE;
  HANDLE h = CreateFileW(Wide(dir).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (Missing(code)) return {};
    return WinPathError("open", dir, code);
  }
  OwnedHandle folder(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return WinPathError("stat", dir, GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error::WithCause("open " + dir + ": not a plain folder", ErrNotPlainFolder());
  }
  if (before_remove) before_remove(entry);
  Result<HANDLE> opened = OpenInFolder(h, Wide(std::string(name)), entry);
  if (!opened.ok()) return opened.error();
  if (*opened != INVALID_HANDLE_VALUE) {
    OwnedHandle owned(*opened);
    BY_HANDLE_FILE_INFORMATION entry_info{};
    if (!GetFileInformationByHandle(*opened, &entry_info)) {
      return WinPathError("stat", entry, GetLastError());
    }
    const DWORD attrs = entry_info.dwFileAttributes;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return Error::New("remove " + entry + ": is a folder");
    }
    if (Error err = DeleteOpen(*opened, entry, attrs)) return err;
  }
  // Only an empty folder goes; the handle is the folder that was checked.
  if (then == ThenFolder::kRemoveWhenEmpty) (void)DeleteOpen(h, dir, info.dwFileAttributes);
  return {};
}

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

// A final reparse point is opened as such and refused.
Result<HeldFile> HeldFile::OpenWith(const std::string& path, bool others_write) {
  const DWORD share =
      others_write ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ;
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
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

Result<HeldFile> HeldFile::Open(const std::string& path) {
  // Shared for reading only: nobody may write, rename or delete the file
  // while it is held.
  return OpenWith(path, false);
}

Result<HeldFile> HeldFile::OpenShared(const std::string& path) {
  return OpenWith(path, true);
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
