// test-child: a small program that tests start as a child process.
//
//   test-child print OUT ERR   OUT to standard output, ERR to standard error
//   test-child bytes N         N bytes 'x' to standard output
//   test-child env NAME        the variable's value, or "<unset>"
//   test-child env-count NAME  how many variables are named NAME in any case
//   test-child sleep MS        sleeps MS milliseconds
//   test-child exit CODE       exits with CODE
//   test-child cwd FILE        writes its working folder to FILE
//   test-child fail CODE TEXT  TEXT to standard error, exits with CODE
//   test-child grandchild      starts "test-child sleep 60000" in its own
//                              process group, prints "grandchild <pid>", sleeps
//   test-child tied-helper     starts "test-child grandchild" tied to itself,
//                              prints "tied <pid>", sleeps
//   test-child leave-child     starts "test-child sleep 60000", prints
//                              "grandchild <pid>" and exits at once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fspath.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/process.h"

namespace {

using tavrune::platform::ChildOptions;
using tavrune::platform::ChildProcess;

void Sleep(long long ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Starts this program with `args`, prints "<label> <pid>", then sleeps a
// minute, or, when not `stay`, exits and leaves the child running.
int StartChild(bool tie, const char* label, std::vector<std::string> args, bool stay = true) {
  auto self = tavrune::platform::SelfExecutablePath();
  if (!self.ok()) {
    std::fprintf(stderr, "%s\n", self.error().message().c_str());
    return 2;
  }
  ChildOptions options;
  options.program = *self;
  options.args = std::move(args);
  options.tie_to_parent = tie;
  auto child = ChildProcess::Start(std::move(options));
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    return 2;
  }
  std::printf("%s %d\n", label, (*child)->pid());
  std::fflush(stdout);
  if (!stay) std::_Exit(0);  // no destructor: the child stays
  Sleep(60000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: test-child command [args]\n");
    return 2;
  }
  std::string cmd = argv[1];
  std::string arg = argc > 2 ? argv[2] : "";
  if (cmd == "print" && argc > 3) {
    std::fprintf(stdout, "%s\n", argv[2]);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", argv[3]);
    std::fflush(stderr);
    return 0;
  }
  if (cmd == "bytes") {
    std::string block(4096, 'x');
    long long left = std::atoll(arg.c_str());
    while (left > 0) {
      size_t n = left < 4096 ? static_cast<size_t>(left) : block.size();
      if (std::fwrite(block.data(), 1, n, stdout) != n) return 3;
      left -= static_cast<long long>(n);
    }
    std::fflush(stdout);
    return 0;
  }
  if (cmd == "env") {
    auto value = tavrune::platform::GetEnv(arg);
    std::printf("%s\n", value ? value->c_str() : "<unset>");
    return 0;
  }
  if (cmd == "env-count") {
    int count = 0;
    for (const auto& name : tavrune::platform::EnvNames()) {
      if (SameNameIgnoringCase(name, arg)) ++count;
    }
    std::printf("%d\n", count);
    return 0;
  }
  if (cmd == "sleep") {
    Sleep(std::atoll(arg.c_str()));
    return 0;
  }
  if (cmd == "exit") return std::atoi(arg.c_str());
  if (cmd == "cwd") {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    std::ofstream out(tavrune::PathFromUtf8(arg), std::ios::binary);
    out << tavrune::PathToUtf8(cwd);
    return ec || !out ? 3 : 0;
  }
  if (cmd == "fail" && argc > 3) {
    std::fprintf(stderr, "%s\n", argv[3]);
    std::fflush(stderr);
    return std::atoi(arg.c_str());
  }
  if (cmd == "grandchild") return StartChild(false, "grandchild", {"sleep", "60000"});
  if (cmd == "tied-helper") return StartChild(true, "tied", {"grandchild"});
  if (cmd == "leave-child") return StartChild(false, "grandchild", {"sleep", "60000"}, false);
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}
