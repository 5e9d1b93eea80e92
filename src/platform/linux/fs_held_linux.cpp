// Temporary folder, folder listing, tree removal, renames and held files on
// Linux.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/linux/posix_util.h"

namespace tavrune::platform {

using posix::ErrnoError;
using posix::PathError;

Result<std::string> TempDirectory() {
  std::optional<std::string> dir = GetEnv("TMPDIR");
  if (dir && !dir->empty()) return *dir;
  return std::string("/tmp");
}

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
    if (!info->exists) continue;
    out.push_back(DirEntry{std::move(name), *info});
  }
  return out;
}

Error RemoveTree(const std::string& path) {
  Result<FileInfo> info = StatNoFollow(path);
  if (!info.ok()) return info.error();
  if (!info->exists) return {};
  if (info->is_directory) {
    Result<std::vector<DirEntry>> entries = ListDirectory(path);
    if (!entries.ok()) return entries.error();
    Error first;
    for (const DirEntry& e : *entries) {
      Error err = RemoveTree(internal::JoinDir(path, e.name));
      if (err && !first) first = err;
    }
    if (first) return first;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

namespace internal {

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

}  // namespace internal

Error RenamePath(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the no-replace flag: look first, then rename.
    struct stat st {};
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

Error DeleteAtRestart(const std::string& path) {
  return Error::New("schedule deletion of " + path + " at restart: not available on this system",
                    ErrorKind::kUnavailable);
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

Result<uint64_t> HeldFile::Size() const {
  if (!is_open()) return Wrap("stat " + path_, ErrFileClosed());
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return PathError("stat", path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<size_t> HeldFile::ReadAt(uint64_t offset, char* buffer, size_t size) const {
  if (!is_open()) return Wrap("read " + path_, ErrFileClosed());
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return PathError("read", path_, errno);
  }
}

Error HeldFile::Close() {
  if (!is_open()) return {};
  int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  return posix::CloseFd(fd, path_);
}

}  // namespace tavrune::platform
