// Files and folders on the local disk, with the modes and the one-step
// replace that state files need. Paths are UTF-8. Errors of kind kNotExist
// mean the file or a parent folder is missing.
//
// Modes are POSIX permission bits (0600, 0700, 0755). On Windows a mode only
// decides the read-only attribute (no owner write bit = read-only); access
// comes from the folder's inherited access list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

// <windows.h> maps ReplaceFile to ReplaceFileW; the name below is ours.
#ifdef ReplaceFile
#undef ReplaceFile
#endif

namespace tavrune::platform {

// The whole file. kNotExist when it is missing.
Result<std::string> ReadWholeFile(const std::string& path);

// At most `max_bytes` of a regular file; *size receives the file's size when
// it was opened (so a caller sees what lay beyond). Anything else (a folder,
// a FIFO or pipe, a device such as /dev/zero or NUL) is refused with
// "open <path>: not a regular file" (its cause ErrNotRegularFile()) without
// waiting for a writer. kNotExist when it is missing.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, uint64_t* size);
// "not a regular file". Compare with Is().
const Error& ErrNotRegularFile();

// A piece of a file that others may be writing, renaming or deleting at the
// same time (read, write and delete sharing on Windows): *size receives the
// file's size when it was opened, then up to `max_bytes` are read from
// `offset` (fewer at the end of the file). kNotExist when it is missing.
Result<std::string> ReadFileRange(const std::string& path, uint64_t offset, size_t max_bytes,
                                  uint64_t* size);

// Creates or truncates `path` with `mode` (an existing file keeps its access
// list) and writes `data`. Not atomic.
Error WriteFileInPlace(const std::string& path, std::string_view data, uint32_t mode);

// Creates a new, empty file in `dir` named prefix + <32 random hexadecimal
// digits> + suffix, exclusive (never an existing file), with `mode`; returns
// its path.
Result<std::string> CreateTempFile(const std::string& dir, std::string_view prefix,
                                   std::string_view suffix, uint32_t mode);

// Flushes a file's contents to stable storage (fsync / FlushFileBuffers).
Error SyncFile(const std::string& path);

// Replaces `to` with `from` in one step (rename / MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
Error ReplaceFile(const std::string& from, const std::string& to);

// ReplaceFile, and the rename made to survive a power cut: on Linux the
// folder of `to` is flushed afterwards, so that a crash leaves the old file
// or the new one, never none (Windows writes the rename through already).
Error ReplaceFileDurably(const std::string& from, const std::string& to);

// Makes a new name in the folder that holds `path` survive a power cut: on
// Linux the folder is flushed; on Windows nothing is needed.
Error SyncFolderOf(const std::string& path);

// Moves a damaged file out of the way and keeps it for inspection:
// "<path>.<tag>-<UTC time as FormatUtcCompact>", with "-2", "-3"... added
// when that name is taken. The folder is flushed afterwards. Returns the new
// name.
Result<std::string> KeepAside(const std::string& path, std::string_view tag);

struct AtomicWriteOptions {
  // Temporary name: "<prefix><random><suffix>" in the target's folder.
  std::string temp_prefix = ".tmp-";
  std::string temp_suffix;
  uint32_t mode = 0600;
  // Flush the temporary file to stable storage before the replace, and the
  // folder after it (ReplaceFileDurably).
  bool sync = true;
  // False: the file is put in place only when `path` does not exist yet; an
  // existing `path` stays as it is and the write fails with an error whose
  // cause is ErrFileExists() (object_security.h).
  bool replace = true;
};

// Writes `data` to a temporary file beside `path`, (optionally) flushes and
// closes it, and replaces `path` with it. The temporary file is removed on
// every failure path; `path` is untouched unless the replace succeeded.
Error WriteFileAtomic(const std::string& path, std::string_view data,
                      const AtomicWriteOptions& options);

// Creates the folder and its parents; new folders get `mode`.
Error CreateDirectories(const std::string& path, uint32_t mode);
Error SetFileMode(const std::string& path, uint32_t mode);
// Removes a file; a missing file is no error.
Error RemoveFile(const std::string& path);

struct FileInfo {
  bool exists = false;
  bool is_regular = false;
  bool is_directory = false;
  bool is_symlink = false;  // symbolic link or, on Windows, any reparse point
  uint64_t size = 0;
  Time modified{};
  uint32_t mode = 0;  // POSIX permission bits (Windows: 0444 or 0666 from the read-only attribute)
};

// Facts about `path` without following a final symbolic link / reparse point.
// A missing path is no error (exists = false).
Result<FileInfo> StatNoFollow(const std::string& path);

// The error of an operation on a closed file: "file already closed".
// Compare with Is().
const Error& ErrFileClosed();

// A file opened for appending: write-only, created with `mode` when missing,
// every write landing at the current end of the file. Other programs may read
// it (and write to it) while it is open. Moving only; closes on destruction.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  static Result<AppendFile> Open(const std::string& path, uint32_t mode);
  // The same without following a link planted at `path`: a symbolic link
  // (on Windows any reparse point: symbolic link, junction, mount point) or
  // anything but a regular file is refused with "open <path>: not a regular
  // file" and nothing is opened through it (O_NOFOLLOW;
  // FILE_FLAG_OPEN_REPARSE_POINT). For logs in folders that others may see.
  static Result<AppendFile> OpenNoFollow(const std::string& path, uint32_t mode);

  bool is_open() const { return handle_ != kNoHandle; }
  const std::string& path() const { return path_; }
  // Writes all of `data` unless an error stops it; *written receives the
  // bytes written either way. A closed file gives ErrFileClosed().
  Error Write(std::string_view data, size_t* written);
  // The size from the open file's metadata.
  Result<uint64_t> Size() const;
  // Closes the file; closing a closed file does nothing and succeeds.
  Error Close();

 private:
  static constexpr intptr_t kNoHandle = -1;
  AppendFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = kNoHandle;  // file descriptor or HANDLE
  std::string path_;
};

// `path` made absolute against the working folder and cleaned, without a
// trailing separator except a root's; `path` itself when the working folder
// cannot be read.
std::string AbsolutePath(const std::string& path);

// The folder for temporary files: Linux $TMPDIR (else "/tmp"); Windows
// GetTempPathW (the service's is the system's temporary folder).
Result<std::string> TempDirectory();

// One entry of a folder listing (not "." or "..").
struct DirEntry {
  std::string name;
  FileInfo info;  // as StatNoFollow gives it
};
// The entries of a folder, in no fixed order.
Result<std::vector<DirEntry>> ListDirectory(const std::string& dir);

// Removes a folder with everything it holds, or a single file. A symbolic
// link or reparse point (also one inside the folder) is removed itself and
// never followed. An entry that cannot be removed does not stop the others:
// as much as possible goes, and the first failure is returned. A missing
// path is no error.
Error RemoveTree(const std::string& path);

// What RemoveFileInFolder does with the folder once the entry is gone.
enum class ThenFolder { kKeep, kRemoveWhenEmpty };

// The error that RemoveFileInFolder wraps when the folder is a link (on
// Windows any reparse point) or not a folder. Compare with Is().
const Error& ErrNotPlainFolder();

// Removes the entry `name` (a file, or a link itself, never what it points
// to) from the folder `dir`, relative to a handle of the folder opened
// without following a link, so that a folder swapped for a link after the
// check still loses only its own entry (Linux: unlinkat on the folder's
// descriptor; Windows: the entry is opened relative to the folder's handle,
// which is held without delete sharing). A folder that is a link or not a
// folder wraps ErrNotPlainFolder() and nothing is removed; a missing folder
// or entry is no error. With kRemoveWhenEmpty the folder itself then goes
// when nothing is left in it (its failures are ignored).
Error RemoveFileInFolder(const std::string& dir, std::string_view name, ThenFolder then);

// Creates a new folder in `dir` named prefix + <32 random hexadecimal
// digits>, exclusively (never an existing folder), with `mode`; returns its
// path.
Result<std::string> CreateTempDirectory(const std::string& dir, std::string_view prefix,
                                        uint32_t mode);

// Gives a file or folder a new name on the same volume. An entry that exists
// at `to` is never replaced (an error); a link is renamed itself.
Error RenamePath(const std::string& from, const std::string& to);

// Registers `path` (a file, or a folder that will be empty by then) for
// deletion when the machine next starts: MoveFileExW with no destination and
// MOVEFILE_DELAY_UNTIL_REBOOT, which needs administrative rights. Linux has
// no such list: an error of kind kUnavailable.
Error DeleteAtRestart(const std::string& path);

// A file held open for reading so that it cannot change under its reader:
// Windows shares it for reading only, so no other opener may write, rename
// or delete it while it is held. Linux has no such sharing rule; there the
// file is opened without following a final link, and its folder's mode
// keeps other users out. Moving only; closes on destruction.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile();
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Opens an existing regular file. A missing file gives kNotExist. Windows:
  // shared for reading only, so nobody may write, rename or delete the file
  // while it is held.
  static Result<HeldFile> Open(const std::string& path);
  // The same for reading a file that another program may be writing (a log
  // still open): others keep writing, renaming and deleting it.
  static Result<HeldFile> OpenShared(const std::string& path);

  bool is_open() const { return handle_ != kNoHandle; }
  const std::string& path() const { return path_; }
  // The size of the open file.
  Result<uint64_t> Size() const;
  // Reads up to `size` bytes at `offset`; 0 at the end of the file.
  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) const;
  // The file descriptor or HANDLE, for the platform's own calls.
  intptr_t native_handle() const { return handle_; }
  Error Close();

 private:
  static constexpr intptr_t kNoHandle = -1;
  static Result<HeldFile> OpenWith(const std::string& path, bool others_write);
  HeldFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = kNoHandle;
  std::string path_;
};

}  // namespace tavrune::platform
