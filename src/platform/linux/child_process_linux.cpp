#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/child_process.h"

extern char** environ;

namespace tavrune::platform {

struct ChildProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int exit_code = 0;

  // Collects the child's status if it has ended; true when it has.
  bool Poll(Error* err) {
    if (reaped) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      int e = errno;
      *err = Error::Os("wait for child process", e, std::strerror(e));
      return false;
    }
    if (r == 0) return false;
    reaped = true;
    if (WIFEXITED(status)) {
      exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exit_code = 128 + WTERMSIG(status);
    }
    return true;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (!impl_ || impl_->reaped) return;
  (void)Kill();
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& program,
                                                          const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error::Os("start " + program, rc, std::strerror(rc), rc == ENOENT);
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

Result<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Error err;
    if (impl_->Poll(&err)) return impl_->exit_code;
    if (err) return err;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New("child process still running", ErrorKind::kTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Error ChildProcess::Kill() {
  if (impl_->reaped) return {};
  if (::kill(impl_->pid, SIGKILL) != 0 && errno != ESRCH) {
    int e = errno;
    return Error::Os("kill child process", e, std::strerror(e));
  }
  return {};
}

int ChildProcess::pid() const {
  return static_cast<int>(impl_->pid);
}

}  // namespace tavrune::platform
