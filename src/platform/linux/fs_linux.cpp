/*
 * Filesystem primitives for Linux built directly on POSIX calls, each turning a failing call's
 * errno into an Error that names the operation and path. The internal helpers make up a
 * write-new-file sequence: CreateNewFile opens a fresh file, WriteAll fills it, SyncOpenFile and
 * CloseFile finish it, InstallNewFile links it under its final name, and SyncFolder flushes the
 * folder entry. The public readers share ReadAtMost, which loops over read() with a byte cap.
 * AppendFile opens a descriptor in append mode that the class keeps together with its path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/linux/posix_util.h"

namespace tavrune::platform {

using posix::CloseFd;
using posix::Fd;
using posix::PathError;

namespace internal {

// Adds a separator only when the directory lacks one: ("logs", "a") and ("logs/", "a") both give
// "logs/a". An empty directory yields the bare name.
std::string JoinDir(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p = dir;
  if (p.back() != '/') p += '/';
  p += name;
  return p;
}

// Cuts at the last slash: "a/b/c" gives "a/b", "name" gives ".", "/x" gives "/". A trailing slash
// counts as the cut, so "a/b/" gives "a/b".
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// O_EXCL makes the open fail if anything already sits at the path, so an existing file is never
// reused. The file is created 0600 and only then set to `mode`, because fchmod is not reduced by
// the umask the way open's mode is. On failure `taken` is true only for EEXIST or EINTR.
Result<OsFile> CreateNewFile(const std::string& path, uint32_t mode, bool* taken) {
  *taken = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    *taken = e == EEXIST || e == EINTR;
    return PathError("open", path, e);
  }
  // If the mode cannot be set, the half-made file is closed and unlinked so no file is left behind
  // with the wrong permissions.
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return PathError("chmod", path, e);
  }
  return OsFile{fd};
}

// Loops because write() may accept fewer bytes than asked. EINTR retries the same chunk. On every
// return `written`, when given, holds the bytes accepted so far.
Error WriteAll(OsFile file, std::string_view data, const std::string& path, size_t* written) {
  const int fd = static_cast<int>(file);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (written != nullptr) *written = done;
      return PathError("write", path, e);
    }
    // A zero return would make the loop spin forever, so it ends as a short-write error.
    if (n == 0) {
      if (written != nullptr) *written = done;
      return Error::New("write " + path + ": short write");
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return {};
}

Error SyncOpenFile(OsFile file, const std::string& path) {
  if (::fsync(static_cast<int>(file)) != 0) return PathError("sync", path, errno);
  return {};
}

Error CloseFile(OsFile file, const std::string& path) {
  return CloseFd(static_cast<int>(file), path);
}

void DiscardFile(const std::string& path) {
  ::unlink(path.c_str());
}

// Flushes the folder itself so that a just-created or renamed entry in it survives a crash, not
// only the file data.
Error SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open folder", dir, errno);
  Fd guard(fd);
  // A file system that cannot flush a folder (EINVAL) keeps its entries as
  // it keeps them; nothing more can be done there.
  if (::fsync(fd) != 0 && errno != EINVAL) return PathError("sync folder", dir, errno);
  // The descriptor is taken back from the guard so that an error from close() is reported instead
  // of dropped.
  return CloseFd(guard.release(), dir);
}

// link() fails with EEXIST when `to` exists, so unlike rename this never replaces a file; `taken`
// reports that case. After the link succeeds the temporary name is removed, and a failure of that
// unlink is ignored.
Error InstallNewFile(const std::string& from, const std::string& to, bool* taken) {
  *taken = false;
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    *taken = e == EEXIST;
    return PathError("link", to, e);
  }
  ::unlink(from.c_str());
  return {};
}

}  // namespace internal

namespace {

// Reads from fd's position until end of file or max_bytes.
Result<std::string> ReadAtMost(int fd, const std::string& path, size_t max_bytes) {
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    // Each read asks for at most the buffer size or what is left of `max_bytes`, so the result
    // never exceeds the cap. With a cap of 100 and 70 bytes already read, the next request is 30.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  Fd guard(fd);
  return ReadAtMost(fd, path, std::numeric_limits<size_t>::max());
}

// Stores the file's size from fstat in `size` even when `max_bytes` cuts the read short, so a
// caller can tell whether the data is complete.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, uint64_t* size) {
  // Non-blocking: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PathError("open", path, errno);
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  // The type is checked on the opened descriptor, not on the path, so a FIFO, device or directory
  // is rejected without any read. The descriptor stays non-blocking for the read that follows.
  if (!S_ISREG(st.st_mode)) return Wrap("open " + path, ErrNotRegularFile());
  *size = static_cast<uint64_t>(st.st_size);
  return ReadAtMost(fd, path, max_bytes);
}

// `size` is the whole file's size taken before the seek. An offset past the end is not an error:
// the read then returns an empty string.
Result<std::string> ReadFileRange(const std::string& path, uint64_t offset, size_t max_bytes,
                                  uint64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  *size = static_cast<uint64_t>(st.st_size);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return PathError("seek", path, errno);
  return ReadAtMost(fd, path, max_bytes);
}

// Truncates an existing file and writes over it. `mode` applies only when open() creates the file,
// and it is reduced by the umask. A failed write can leave a partly written file.
Error WriteFileInPlace(const std::string& path, std::string_view data, uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(mode & 07777));
  if (fd < 0) return PathError("open", path, errno);
  Fd guard(fd);
  if (Error err = internal::WriteAll(fd, data, path, nullptr)) return err;
  return CloseFd(guard.release(), path);
}

Error SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  Fd guard(fd);
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  return CloseFd(guard.release(), path);
}

// rename() replaces an existing `to` in a single step.
Error ReplaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return posix::ErrnoError("rename " + from + " " + to, e);
  }
  return {};
}

// Works like `mkdir -p`: it creates missing parents by recursion and succeeds at once when the
// path already is a directory. stat follows links, so a link to a directory counts as one.
Error CreateDirectories(const std::string& path, uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // A link loop cannot be fixed by creating parents, so it is reported here instead of going on to
  // mkdir.
  if (errno == ELOOP) {
    return Error::New("mkdir " + path + ": a symbolic link loop (the path cannot be resolved)");
  }
  // Create the parent first (without trailing separators).
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Trailing slashes were skipped first, so for "/a/b//c/" the cut falls before "c", `pend` then
  // skips the doubled slash, and the parent is "/a/b". For "/a" the slash sits at index 0, so
  // there is no parent to create.
  size_t slash = path.find_last_of('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 0 && path[pend - 1] == '/') --pend;
    if (pend > 0) {
      if (Error err = CreateDirectories(path.substr(0, pend), mode)) return err;
    }
  }
  // When mkdir fails, lstat checks the path again. Another process may have created the directory
  // in the meantime, which counts as success. A dangling link makes stat report ENOENT but mkdir
  // report EEXIST, which is why it is named separately.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    int e = errno;
    struct stat again {};
    if (::lstat(path.c_str(), &again) == 0) {
      if (S_ISDIR(again.st_mode)) return {};
      // A link whose target is missing: "File exists" would not say why.
      if (S_ISLNK(again.st_mode)) {
        return Error::New("mkdir " + path + ": a symbolic link whose target cannot be resolved");
      }
    }
    return PathError("mkdir", path, e);
  }
  return {};
}

Error SetFileMode(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    return PathError("chmod", path, errno);
  }
  return {};
}

// A file that is already missing counts as removed, so calling this twice succeeds.
Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return PathError("remove", path, errno);
  }
  return {};
}

// lstat describes a link itself rather than its target. A missing path is not an error: it returns
// a FileInfo with `exists` left false.
Result<FileInfo> StatNoFollow(const std::string& path) {
  struct stat st {};
  FileInfo info;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return info;
    return PathError("lstat", path, errno);
  }
  info.exists = true;
  info.is_regular = S_ISREG(st.st_mode);
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.modified =
      Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // Only the permission and special bits (07777) are kept; the file-type bits are reported through
  // the is_* flags instead.
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  return info;
}

Result<AppendFile> AppendFile::Open(const std::string& path, uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                  static_cast<mode_t>(mode & 07777));
  if (fd < 0) return PathError("open", path, errno);
  return AppendFile(fd, path);
}

// O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so appends never
// go through a link.
Result<AppendFile> AppendFile::OpenNoFollow(const std::string& path, uint32_t mode) {
  // O_NONBLOCK: a FIFO planted at the path fails at once instead of waiting
  // for a reader; it is cleared again for the regular file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  static_cast<mode_t>(mode & 07777));
  if (fd < 0) {
    const int err = errno;
    // ELOOP comes from a link at the path (O_NOFOLLOW), ENXIO from a FIFO with no reader under
    // O_NONBLOCK, and EISDIR from a directory. All three are reported as "not a regular file".
    if (err == ELOOP || err == ENXIO || err == EISDIR) {
      return Error::New("open " + path + ": not a regular file");
    }
    return PathError("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return PathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("open " + path + ": not a regular file");
  }
  // F_GETFL is read first so that only O_NONBLOCK is cleared and O_APPEND stays set.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return PathError("open", path, err);
  }
  return AppendFile(fd, path);
}

// Asks fstat on the open handle, so the size includes appends made through any descriptor.
Result<uint64_t> AppendFile::Size() const {
  if (!is_open()) return Wrap("stat " + path_, ErrFileClosed());
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return PathError("stat", path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace tavrune::platform
