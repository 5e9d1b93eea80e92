// Helpers shared by the Linux implementations of the platform headers:
// errno values as errors and descriptors closed on every way out.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrune::platform::posix {

// The error of `what` failing with errno value `e`; ENOENT means kNotExist.
inline Error ErrnoError(std::string_view what, int e) {
  return Error::Os(what, e, std::strerror(e), e == ENOENT);
}

// The same for an operation on a path: "<verb> <path>: <cause>".
inline Error PathError(std::string_view verb, const std::string& path, int e) {
  std::string what(verb);
  what += ' ';
  what += path;
  return ErrnoError(what, e);
}

// Closes a descriptor on every way out unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Closes `fd`, reporting a failure (an interrupted close still counts as
// closed on Linux).
inline Error CloseFd(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", path, errno);
  return {};
}

}  // namespace tavrune::platform::posix
