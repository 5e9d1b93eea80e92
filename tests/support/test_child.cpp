#include "support/test_child.h"

#include "platform/env.h"
#include "platform/process.h"

namespace tavrune::testing {

bool RunningOnWindows() {
  auto self = platform::SelfExecutablePath();
  return self.ok() && self->size() > 4 && self->substr(self->size() - 4) == ".exe";
}

std::string TestChildPath() {
  std::string dir = platform::GetEnv("TAVRUNE_TEST_BINARY_DIR").value_or("");
  if (!RunningOnWindows()) return dir + "/tests/support/test-child";
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  return dir + "\\tests\\support\\test-child.exe";
}

std::optional<std::string> RealServiceExe() {
  std::optional<std::string> exe = platform::GetEnv("TAVRUNE_REAL_SERVICE_EXE");
  if (!exe || exe->empty()) return std::nullopt;
  if (exe->front() == '/') {
    for (char& c : *exe) {
      if (c == '/') c = '\\';
    }
    exe = "Z:" + *exe;
  }
  return exe;
}

}  // namespace tavrune::testing
