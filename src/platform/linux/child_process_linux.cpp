#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/thread_start.h"
#include "platform/child_process.h"
#include "platform/child_process_internal.h"

extern char** environ;

namespace tavrune::platform {

namespace {

Error Errno(std::string_view what, int e) {
  return Error::Os(what, e, std::strerror(e), e == ENOENT);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void ReadAll(int fd, CaptureMode mode, size_t max_bytes,
             std::function<Error(std::string_view)> callback, std::shared_ptr<OutputSink> out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    out->Take(chunk, mode, max_bytes, callback);
  }
  ::close(fd);
  out->Finish();
}

// Messages from the forked side: the id of a detached grandchild, or the
// errno of a failed step before exec.
struct StartMessage {
  int32_t tag;  // 1: pid, 2: errno
  int32_t value;
};

void Report(int fd, int32_t tag, int32_t value) {
  StartMessage m{tag, value};
  ssize_t r;
  do {
    r = ::write(fd, &m, sizeof m);
  } while (r < 0 && errno == EINTR);
}

// The keeper of a tied child's process group, in the forked copy of this
// process that never execs (only async-signal-safe calls). It joins the
// group, so the group's id stays reserved for as long as the keeper lives,
// and waits on the lifeline pipe whose write end only this process holds.
// When the read returns (this process ended, however, or closed the pipe),
// it kills the whole group, itself included. A grandchild that the tied
// child started stays in that group and ends with it.
[[noreturn]] void RunKeeper(int lifeline, pid_t group) {
  (void)::prctl(PR_SET_NAME, "child-keeper", 0, 0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // Termination requests, hang-ups and terminal stops are not the keeper's
    // to act on: only the lifeline or SIGKILL ends it.
    const bool ignore = sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT ||
                        sig == SIGPIPE || sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGTSTP ||
                        sig == SIGTTIN || sig == SIGTTOU;
    (void)::sigaction(sig, ignore ? &ign : &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of this process's descriptors stays open here but the lifeline:
  // no socket, file or pipe end outlives this process through the keeper.
  if (lifeline != 0) {
    if (::dup2(lifeline, 0) < 0) _exit(127);
  }
  if (::close_range(1, ~0U, 0) != 0) {
    struct rlimit lim {};
    const rlim_t top =
        ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? lim.rlim_cur : 65536;
    for (rlim_t fd = 1; fd < top; ++fd) ::close(static_cast<int>(fd));
  }
  (void)::setpgid(0, group);
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;
    break;
  }
  // Only the tied child's group: the launcher's own group is never signalled.
  if (::getpgrp() == group) ::kill(-group, SIGKILL);
  _exit(0);
}

}  // namespace

struct ChildProcess::Impl {
  std::mutex mu;  // guards pid, reaped, exit_code
  pid_t pid = -1;
  bool group = false;
  bool detached = false;
  bool watched = false;
  bool reaped = false;
  int exit_code = 0;
  // A tied child's keeper (RunKeeper) and this side's end of its lifeline;
  // -1 when there is none.
  pid_t keeper = -1;
  int lifeline = -1;
  bool capturing = false;
  std::shared_ptr<OutputSink> output = std::make_shared<OutputSink>();
  std::thread reader;

  // Collects the child's status if it has ended; true when it has.
  bool Poll(Error* err) {
    std::lock_guard<std::mutex> lock(mu);
    if (reaped) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      *err = Errno("wait for child process", errno);
      return false;
    }
    if (r == 0) return false;
    reaped = true;
    if (WIFEXITED(status)) {
      exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exit_code = 128 + WTERMSIG(status);
    }
    EndGroupLocked();
    return true;
  }

  // The child has been reaped: whatever is left of its group (processes it
  // started) ends now, with the keeper. The keeper, not reaped yet, still
  // holds the group's id, so the id cannot name another group here.
  void EndGroupLocked() {
    if (keeper < 0) return;
    (void)::kill(-pid, SIGKILL);
    if (lifeline >= 0) ::close(lifeline);
    lifeline = -1;
    int status = 0;
    while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
    keeper = -1;
  }

  Error KillLocked() {
    if (detached) return Error::New("a detached child is not controlled by its launcher");
    // Once reaped, the id may belong to another process (or group) already.
    if (reaped) return {};
    pid_t target = group ? -pid : pid;
    if (::kill(target, SIGKILL) != 0 && errno != ESRCH) return Errno("kill child process", errno);
    return {};
  }
};

OutputSink& SinkOf(ChildProcess::Impl& impl) {
  return *impl.output;
}

Error KillChild(const std::shared_ptr<ChildProcess::Impl>& impl) {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->KillLocked();
}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  if (!impl_->detached) {
    bool reaped;
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      reaped = impl_->reaped;
      if (!reaped) (void)impl_->KillLocked();
    }
    if (!reaped) {
      int status = 0;
      std::lock_guard<std::mutex> lock(impl_->mu);
      while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
      }
      impl_->reaped = true;
      impl_->EndGroupLocked();
    }
  }
  ReleaseReader(impl_->reader, impl_->output);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(ChildOptions options) {
  const std::string& program = options.program;
  if (program.empty() || program[0] != '/') {
    return Error::New("start " + program + ": program must be an absolute path");
  }
  if (Error err = CheckStartOptions(options)) return err;
  bool capture = options.capture != CaptureMode::kNone;

  // Everything the forked side needs is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> all;
  all.push_back(program);
  all.insert(all.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = std::any_of(options.env_overrides.begin(), options.env_overrides.end(),
                                  [&](const auto& kv) { return kv.first == name; });
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env_overrides) {
    if (name.empty() || name.find('=') != std::string::npos) {
      return Error::New("start " + program + ": invalid environment variable name \"" + name +
                        "\"");
    }
    env.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int status_pipe[2] = {-1, -1};
  int lifeline[2] = {-1, -1};
  int null_fd = -1;
  auto cleanup = [&] {
    CloseFd(out_pipe[0]);
    CloseFd(out_pipe[1]);
    CloseFd(status_pipe[0]);
    CloseFd(status_pipe[1]);
    CloseFd(lifeline[0]);
    CloseFd(lifeline[1]);
    CloseFd(null_fd);
  };
  if (capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    Error err = Errno("create output pipe", errno);
    cleanup();
    return err;
  }
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    Error err = Errno("create start pipe", errno);
    cleanup();
    return err;
  }
  if (options.tie_to_parent && ::pipe2(lifeline, O_CLOEXEC) != 0) {
    Error err = Errno("create lifeline pipe", errno);
    cleanup();
    return err;
  }
  bool quiet_stdin = options.hidden || capture || options.detached;
  if (quiet_stdin) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
      Error err = Errno("open /dev/null", errno);
      cleanup();
      return err;
    }
  }
  const char* workdir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  bool tie = options.tie_to_parent;
  bool errors_only = options.capture == CaptureMode::kErrorString;
  bool detached = options.detached;
  bool watched = options.watched;
  pid_t parent = ::getpid();
  int wfd = out_pipe[1];
  int sfd = status_pipe[1];

  // The forked side, up to exec. Returns only on failure, with errno.
  auto exec_child = [&]() -> int {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (tie) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
      if (::getppid() != parent) _exit(127);
      if (::setpgid(0, 0) != 0) return errno;
    }
    if (null_fd >= 0 && ::dup2(null_fd, 0) < 0) return errno;
    if (wfd >= 0 && errors_only) {
      if (::dup2(null_fd, 1) < 0 || ::dup2(wfd, 2) < 0) return errno;
    } else if (wfd >= 0) {
      if (::dup2(wfd, 1) < 0 || ::dup2(wfd, 2) < 0) return errno;
    } else if (detached) {
      if (::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) return errno;
    }
    if (workdir != nullptr && ::chdir(workdir) != 0) return errno;
    ::execve(argv[0], argv.data(), envp.data());
    return errno;
  };

  pid_t pid = ::fork();
  if (pid < 0) {
    Error err = Errno("start " + program, errno);
    cleanup();
    return err;
  }
  if (pid == 0) {
    if (detached) {
      if (::setsid() < 0) {
        Report(sfd, 2, errno);
        _exit(127);
      }
      // A watched child stays this process's own, to be reaped by Wait.
      pid_t grandchild = watched ? 0 : ::fork();
      if (grandchild < 0) {
        Report(sfd, 2, errno);
        _exit(127);
      }
      if (grandchild > 0) {
        Report(sfd, 1, grandchild);
        _exit(0);
      }
    }
    int e = exec_child();
    Report(sfd, 2, e);
    _exit(127);
  }
  if (tie) (void)::setpgid(pid, pid);  // also here, so Kill never races the child's call
  CloseFd(status_pipe[1]);
  CloseFd(out_pipe[1]);
  CloseFd(null_fd);

  // A parent-death signal ends only the tied child itself; its keeper ends
  // the rest of its group when this process ends without reaping it. The
  // child cannot have been reaped yet, so its id still names its group.
  pid_t keeper = -1;
  if (tie) {
    int read_end = lifeline[0];
    int keeper_errno = 0;
    keeper = ::fork();
    if (keeper == 0) RunKeeper(read_end, pid);
    if (keeper < 0) {
      keeper_errno = errno;
    } else if (::setpgid(keeper, pid) != 0) {
      // Outside the group, the keeper could guard nothing.
      keeper_errno = errno;
      (void)::kill(keeper, SIGKILL);
      int status = 0;
      while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
      }
      keeper = -1;
    }
    CloseFd(lifeline[0]);
    if (keeper < 0) {
      Error err = Errno("start the keeper of " + program, keeper_errno);
      // Not reaped yet: the id still names the child and its group.
      (void)::kill(-pid, SIGKILL);
      (void)::kill(pid, SIGKILL);
      CloseFd(lifeline[1]);
      CloseFd(status_pipe[0]);
      CloseFd(out_pipe[0]);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return err;
    }
  }

  // Read until every forked side closed the start pipe (exec or exit).
  pid_t started = pid;
  int start_errno = 0;
  for (;;) {
    StartMessage m{};
    ssize_t n = ::read(status_pipe[0], &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.tag == 1) started = m.value;
    if (m.tag == 2 && start_errno == 0) start_errno = m.value;
  }
  CloseFd(status_pipe[0]);
  if ((detached && !watched) || start_errno != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (start_errno != 0) {
    if (keeper > 0) {
      CloseFd(lifeline[1]);
      int status = 0;
      while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
      }
    }
    CloseFd(out_pipe[0]);
    return Errno("start " + program, start_errno);
  }

  auto impl = std::make_shared<Impl>();
  impl->pid = started;
  impl->group = tie;
  impl->keeper = keeper;
  impl->lifeline = lifeline[1];
  impl->detached = detached;
  impl->watched = watched;
  impl->capturing = capture;
  if (capture) {
    Result<std::thread> reader =
        StartThread(kOutputReaderThread,
                    [fd = out_pipe[0], mode = options.capture, max = options.max_output_bytes,
                     on_output = std::move(options.on_output), sink = impl->output]() mutable {
                      ReadAll(fd, mode, max, std::move(on_output), std::move(sink));
                    });
    if (!reader.ok()) {
      CloseFd(out_pipe[0]);
      // Unread, its output would block the child: it ends here (killed and
      // reaped by the destructor).
      ChildProcess ended(std::move(impl));
      return Wrap("start " + program, reader.error());
    }
    impl->reader = std::move(reader).value();
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

Result<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (impl_->detached && !impl_->watched) {
    return Error::New("a detached child cannot be waited for");
  }
  auto deadline = WaitDeadline(timeout);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    Error err;
    if (impl_->Poll(&err)) break;
    if (!err.ok()) return err;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New("child process still running", ErrorKind::kTimeout);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (impl_->capturing) {
    if (Error err = impl_->output->WaitFinished(deadline)) return err;
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->exit_code;
}

int ChildProcess::pid() const {
  return static_cast<int>(impl_->pid);
}

bool ProcessRunning(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended; its parent just has not collected it yet.
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return true;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

Error KillProcessById(int pid) {
  if (pid <= 0) return Error::New("invalid process id");
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return Errno("kill process", errno);
  return {};
}

}  // namespace tavrune::platform
