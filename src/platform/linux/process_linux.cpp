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

}  // namespace tavrune::platform

namespace tavrune::platform {

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace tavrune::platform
