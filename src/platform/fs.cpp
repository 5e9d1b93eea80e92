// The parts of platform/fs.h that are the same on every system, over the
// primitives of fs_internal.h.
#include "platform/fs.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fspath.h"
#include "base/strings.h"
#include "platform/fs_internal.h"
#include "platform/object_security.h"

namespace tavrune::platform {
namespace {

using internal::kNoFile;
using internal::OsFile;

// Closes a file on every way out unless released.
class FileGuard {
 public:
  // Keeps a reference to `path`, not a copy: the string must outlive the guard, which is why
  // WriteFileAtomic declares `tmp` before its guard.
  FileGuard(OsFile file, const std::string& path) : file_(file), path_(path) {}
  ~FileGuard() {
    if (file_ != kNoFile) internal::CloseFile(file_, path_);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  OsFile get() const { return file_; }
  // Hands the file out and leaves kNoFile, so the destructor then closes nothing and a second
  // release returns kNoFile.
  OsFile release() { return std::exchange(file_, kNoFile); }

 private:
  OsFile file_;
  const std::string& path_;
};

// Opens a new file in `dir` exclusively; returns the open file.
Error OpenTemp(const std::string& dir, std::string_view prefix, std::string_view suffix,
               uint32_t mode, std::string* path, OsFile* out) {
  // Each try draws a fresh random name. Only a name clash (taken) moves on to the next try; any
  // other failure, such as a missing folder, is returned at once. After 10000 clashes it gives up.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name(prefix);
    name += RandomHexName();
    name += suffix;
    std::string p = internal::JoinDir(dir, name);
    bool taken = false;
    Result<OsFile> file = internal::CreateNewFile(p, mode, &taken);
    if (!file.ok()) {
      if (taken) continue;
      return file.error();
    }
    *path = std::move(p);
    *out = *file;
    return {};
  }
  return Error::New("create temporary file in " + dir + ": too many attempts");
}

}  // namespace

// The file is created exclusively, then closed at once. If the close fails, the file is removed so
// no empty file is left behind.
Result<std::string> CreateTempFile(const std::string& dir, std::string_view prefix,
                                   std::string_view suffix, uint32_t mode) {
  std::string path;
  OsFile file = kNoFile;
  if (Error err = OpenTemp(dir, prefix, suffix, mode, &path, &file)) return err;
  if (Error err = internal::CloseFile(file, path)) {
    internal::DiscardFile(path);
    return err;
  }
  return path;
}

// The same retry rule as OpenTemp: only a taken name leads to another random name, and any other
// error ends the loop.
Result<std::string> CreateTempDirectory(const std::string& dir, std::string_view prefix,
                                        uint32_t mode) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = internal::JoinDir(dir, std::string(prefix) + RandomHexName());
    bool taken = false;
    Error err = internal::CreateNewDirectory(path, mode, &taken);
    if (!err) return path;
    if (!taken) return err;
  }
  return Error::New("create temporary folder in " + dir + ": too many attempts");
}

// Steps in order: create the temporary file in the target's own folder, write, optionally flush,
// close, then install or replace. A failure at any step before the final rename leaves `path` as
// it was.
Error WriteFileAtomic(const std::string& path, std::string_view data,
                      const AtomicWriteOptions& options) {
  std::string tmp;
  OsFile file = kNoFile;
  if (Error err = OpenTemp(internal::DirOf(path), options.temp_prefix, options.temp_suffix,
                           options.mode, &tmp, &file)) {
    return err;
  }
  FileGuard guard(file, tmp);
  // Closes the file if the guard still holds it, removes the temporary file and passes the error
  // on. After the close below, the guard is empty, so `fail` only discards.
  auto fail = [&](Error err) {
    OsFile open_file = guard.release();
    if (open_file != kNoFile) internal::CloseFile(open_file, tmp);
    internal::DiscardFile(tmp);
    return err;
  };
  if (Error err = internal::WriteAll(file, data, tmp, nullptr)) return fail(err);
  if (options.sync) {
    if (Error err = internal::SyncOpenFile(file, tmp)) return fail(err);
  }
  // The file is closed before the rename, so a failed close, which may mean data did not reach the
  // file, stops the write before `path` is touched.
  if (Error err = internal::CloseFile(guard.release(), tmp)) return fail(err);
  // InstallNewFile leaves `from` in place on failure, so the temporary file is discarded here on
  // every error. A taken name is rewritten as "create <path>: file exists" with cause
  // ErrFileExists().
  if (!options.replace) {
    bool taken = false;
    if (Error err = internal::InstallNewFile(tmp, path, &taken)) {
      internal::DiscardFile(tmp);
      if (taken) return Error::WithCause("create " + path + ": file exists", ErrFileExists());
      return err;
    }
    return options.sync ? internal::SyncFolder(internal::DirOf(path)) : Error();
  }
  if (Error err = options.sync ? ReplaceFileDurably(tmp, path) : ReplaceFile(tmp, path)) {
    // A failed flush of the folder comes after the rename: nothing is left
    // to discard then, and the new file is in place.
    return fail(err);
  }
  return {};
}

// The folder is flushed only after a successful rename; a failed rename returns before any flush.
Error ReplaceFileDurably(const std::string& from, const std::string& to) {
  if (Error err = ReplaceFile(from, to)) return err;
  return internal::SyncFolder(internal::DirOf(to));
}

Error SyncFolderOf(const std::string& path) {
  return internal::SyncFolder(internal::DirOf(path));
}

// Example: path "state.json", tag "damaged" gives "state.json.damaged-<time>", then "…-2", "…-3"
// until StatNoFollow reports a free name. A stat error stops the search and nothing is moved.
Result<std::string> KeepAside(const std::string& path, std::string_view tag) {
  const std::string base = path + "." + std::string(tag) + "-" + FormatUtcCompact(Now());
  std::string name = base;
  for (int i = 2;; ++i) {
    Result<FileInfo> info = StatNoFollow(name);
    if (!info.ok()) return info.error();
    if (!info->exists) break;
    name = base + "-" + std::to_string(i);
  }
  if (Error err = ReplaceFileDurably(path, name)) return err;
  return name;
}

// lexically_normal folds "." and "..". A trailing separator leaves an empty filename, so
// parent_path drops it: "/a/b/" becomes "/a/b". A bare root such as "/" has no relative path and
// keeps its separator.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(PathFromUtf8(path), ec);
  if (ec) return path;
  abs = abs.lexically_normal();
  if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();
  return PathToUtf8(abs);
}

// A function-local static, built once, so every call returns the same Error object for callers to
// compare with Is().
const Error& ErrNotRegularFile() {
  static const Error err = Error::New("not a regular file");
  return err;
}

const Error& ErrFileClosed() {
  static const Error err = Error::New("file already closed");
  return err;
}

const Error& ErrNotPlainFolder() {
  static const Error err = Error::New("not a plain folder");
  return err;
}

// The public call is the internal one with an empty hook, so no test callback runs.
Error RemoveFileInFolder(const std::string& dir, std::string_view name, ThenFolder then) {
  return internal::RemoveFileInFolderWith(dir, name, then, {});
}

AppendFile::~AppendFile() {
  Close();
}

// The source is left with kNoHandle, so its destructor closes nothing and is_open() is false on
// it.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

// The self-move check matters: without it, Close would shut the handle about to be kept.
AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

// *written is zeroed first, so a write on a closed file reports 0 bytes.
Error AppendFile::Write(std::string_view data, size_t* written) {
  if (written != nullptr) *written = 0;
  if (!is_open()) return Wrap("write " + path_, ErrFileClosed());
  return internal::WriteAll(handle_, data, path_, written);
}

Error AppendFile::Close() {
  if (!is_open()) return {};
  // The handle is marked closed before CloseFile runs, so even when the close fails, a later Close
  // or the destructor does nothing.
  return internal::CloseFile(std::exchange(handle_, kNoHandle), path_);
}

}  // namespace tavrune::platform
