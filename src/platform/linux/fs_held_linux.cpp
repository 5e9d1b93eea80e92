// Temporary folder, folder listing, tree removal, renames and held files on
// Linux.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/linux/posix_util.h"

namespace tavrune::platform {

using posix::ErrnoError;
using posix::PathError;

// Uses TMPDIR when it is set and not empty, else /tmp.
Result<std::string> TempDirectory() {
  std::optional<std::string> dir = GetEnv("TMPDIR");
  if (dir && !dir->empty()) return *dir;
  return std::string("/tmp");
}

// Lists a folder with StatNoFollow info for each entry. A stat error ends the listing.
Result<std::vector<DirEntry>> ListDirectory(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return PathError("open", dir, errno);
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Result<FileInfo> info = StatNoFollow(internal::JoinDir(dir, name));
    if (!info.ok()) return info.error();
    // An entry that vanished after it was listed is left out.
    if (!info->exists) continue;
    out.push_back(DirEntry{std::move(name), *info});
  }
  return out;
}

namespace {

// The names in the open folder `fd` (not "." or ".."), read through a
// descriptor of their own so that `fd` keeps its place.
Result<std::vector<std::string>> NamesIn(int fd, const std::string& path) {
  int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return PathError("open", path, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(list_fd), ::closedir);
  // When fdopendir fails it does not own list_fd, so the descriptor is closed here, with errno
  // saved first.
  if (!d) {
    int e = errno;
    ::close(list_fd);
    return PathError("open", path, e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    // errno is reset each round, so a non-zero value after the loop means readdir failed rather
    // than reached the end.
    errno = 0;
  }
  if (errno != 0) return PathError("list", path, errno);
  return names;
}

// Removes the entry `name` of the open folder `dir_fd` (`path` in errors)
// with everything below it. A folder is opened without following a link and
// is listed and emptied through that descriptor; anything else, a link
// swapped in for a folder included, is unlinked itself.
Error RemoveAt(int dir_fd, const std::string& name, const std::string& path,
               const internal::RemoveTreeHook& before_open) {
  // The hook sees each path just before it is opened.
  if (before_open) before_open(path);
  int fd = ::openat(dir_fd, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // ENOENT means already gone, which counts as success. ENOTDIR or ELOOP means a non-folder or a
  // link refused by O_NOFOLLOW, so the entry itself is unlinked.
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return {};
    if (e != ENOTDIR && e != ELOOP) return PathError("open", path, e);
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return PathError("remove", path, errno);
    }
    return {};
  }
  posix::Fd guard(fd);
  Result<std::vector<std::string>> names = NamesIn(fd, path);
  if (!names.ok()) return names.error();
  // Removal goes on past a failing child and returns the first error; the folder itself is removed
  // only when every child went.
  Error first;
  for (const std::string& child : *names) {
    Error err = RemoveAt(fd, child, internal::JoinDir(path, child), before_open);
    if (err && !first) first = err;
  }
  if (first) return first;
  // An entry already gone by now is not an error.
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return PathError("remove", path, errno);
  }
  return {};
}

}  // namespace

Error RemoveTree(const std::string& path) {
  return internal::RemoveTreeWith(path, {});
}

namespace internal {

Error RemoveTreeWith(const std::string& path, const RemoveTreeHook& before_open) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.find_last_of('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return Error::New("remove " + path + ": not a removable name");
  }
  // The folders above the path are the caller's; from the path down nothing
  // is reached through a link.
  const std::string parent = DirOf(trimmed);
  // A missing parent means there is nothing to remove.
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    int e = errno;
    if (e == ENOENT) return {};
    return PathError("open", parent, e);
  }
  posix::Fd guard(parent_fd);
  return RemoveAt(parent_fd, name, path, before_open);
}

}  // namespace internal

namespace internal {

// Creating with 0700 keeps the folder no wider than that until chmod sets the exact mode. taken
// reports whether mkdir failed with EEXIST.
Error CreateNewDirectory(const std::string& path, uint32_t mode, bool* taken) {
  *taken = false;
  if (::mkdir(path.c_str(), 0700) != 0) {
    int e = errno;
    *taken = e == EEXIST;
    return PathError("mkdir", path, e);
  }
  // The umask may have taken bits away.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    int e = errno;
    ::rmdir(path.c_str());
    return PathError("chmod", path, e);
  }
  return {};
}

Error RemoveFileInFolderWith(const std::string& dir, std::string_view name, ThenFolder then,
                             const RemoveTreeHook& before_remove) {
  const std::string entry = JoinDir(dir, name);
  // Only a single direct entry of the folder may be named, so unlinkat cannot reach past it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return Error::New("remove " + entry + ": not a name in the folder");
  }
  // The folder is opened without following a link; a link or a non-folder in its place gives
  // ErrNotPlainFolder.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return {};
    if (e == ENOTDIR || e == ELOOP) {
      return Error::WithCause("open " + dir + ": not a plain folder", ErrNotPlainFolder());
    }
    return PathError("open", dir, e);
  }
  posix::Fd guard(fd);
  if (before_remove) before_remove(entry);
  // Flags 0 make unlinkat refuse a folder; an entry already missing is success.
  if (::unlinkat(fd, std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return PathError("remove", entry, errno);
  }
  // rmdir refuses a link in the folder's place and a folder with anything in it.
  if (then == ThenFolder::kRemoveWhenEmpty) (void)::rmdir(dir.c_str());
  return {};
}

}  // namespace internal

Error RenamePath(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the no-replace flag: look first, then rename.
    struct stat st {};
    // In the fallback, any existing target, a link included, is reported as EEXIST.
    if (::lstat(to.c_str(), &st) == 0) {
      e = EEXIST;
    } else if (::rename(from.c_str(), to.c_str()) == 0) {
      return {};
    } else {
      e = errno;
    }
  }
  return ErrnoError("rename " + from + " " + to, e);
}

// Always fails with an unavailable error.
Error DeleteAtRestart(const std::string& path) {
  return Error::New("schedule deletion of " + path + " at restart: not available on this system",
                    ErrorKind::kUnavailable);
}

HeldFile::~HeldFile() {
  (void)Close();
}

// The moved-from object is left with kNoHandle, so its destructor closes nothing.
HeldFile::HeldFile(HeldFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  // Self-move is a no-op; otherwise the file held so far is closed before taking the other's.
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<HeldFile> HeldFile::Open(const std::string& path) {
  return OpenWith(path, false);
}

// Linux has no share modes: both forms are the same.
Result<HeldFile> HeldFile::OpenShared(const std::string& path) {
  return OpenWith(path, true);
}

// others_write is ignored. O_NONBLOCK keeps open from waiting on a FIFO, which fstat then rejects
// as not a regular file.
Result<HeldFile> HeldFile::OpenWith(const std::string& path, bool /*others_write*/) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return PathError("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("open " + path + ": not a regular file");
  }
  return HeldFile(fd, path);
}

// Size comes from fstat on the held descriptor, so it follows the opened file even if the path is
// changed.
Result<uint64_t> HeldFile::Size() const {
  if (!is_open()) return Wrap("stat " + path_, ErrFileClosed());
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return PathError("stat", path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<size_t> HeldFile::ReadAt(uint64_t offset, char* buffer, size_t size) const {
  if (!is_open()) return Wrap("read " + path_, ErrFileClosed());
  for (;;) {
    // pread leaves the file position alone and is retried on EINTR. It may return fewer bytes than
    // asked, and 0 at the end of the file.
    ssize_t n = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return PathError("read", path_, errno);
  }
}

Error HeldFile::Close() {
  if (!is_open()) return {};
  // The handle is cleared before closing, so a second Close returns an empty Error.
  int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  return posix::CloseFd(fd, path_);
}

}  // namespace tavrune::platform
