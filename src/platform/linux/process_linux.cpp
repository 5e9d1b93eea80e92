#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/process.h"

namespace tavrune::platform {

Result<std::string> SelfExecutablePath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    int e = errno;
    return Error::Os("resolve executable path", e, std::strerror(e));
  }
  return std::string(buf.data(), static_cast<size_t>(n));
}

int CurrentProcessId() {
  return static_cast<int>(::getpid());
}

Result<std::string> WorkingDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    int e = errno;
    if (e != ERANGE || buf.size() > (1u << 20)) {
      return Error::Os("read the working folder", e, std::strerror(e));
    }
    buf.resize(buf.size() * 2);
  }
}

Error SetWorkingDirectory(const std::string& dir) {
  if (::chdir(dir.c_str()) != 0) {
    int e = errno;
    return Error::Os("change the working folder to " + dir, e, std::strerror(e));
  }
  return {};
}

}  // namespace tavrune::platform

namespace tavrune::platform {

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace tavrune::platform
