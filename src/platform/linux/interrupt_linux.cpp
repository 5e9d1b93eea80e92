#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/interrupt.h"

namespace tavrune::platform {

// SIGINT and SIGTERM write one byte into a pipe (all a signal handler may
// safely do); a thread of the watch reads it and runs the callback.
namespace {
int g_pipe_write = -1;

void OnSignal(int) {
  int saved = errno;
  if (g_pipe_write >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_pipe_write, &b, 1);
  }
  errno = saved;
}
}  // namespace

struct InterruptWatch::Impl {
  std::function<void()> callback;
  int fds[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) : impl_(new Impl) {
  impl_->callback = std::move(on_interrupt);
  if (::pipe(impl_->fds) != 0) return;
  for (int fd : impl_->fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(impl_->fds[1], F_SETFL, O_NONBLOCK);
  g_pipe_write = impl_->fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->old_int);
  ::sigaction(SIGTERM, &sa, &impl_->old_term);
  Impl* impl = impl_;
  impl_->thread = std::thread([impl] {
    for (;;) {
      char b = 0;
      ssize_t n = ::read(impl->fds[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // b == 0: the watch is closing
      impl->callback();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (impl_->fds[0] >= 0) {
    ::sigaction(SIGINT, &impl_->old_int, nullptr);
    ::sigaction(SIGTERM, &impl_->old_term, nullptr);
    g_pipe_write = -1;
    char zero = 0;
    [[maybe_unused]] ssize_t n = ::write(impl_->fds[1], &zero, 1);
    impl_->thread.join();
    ::close(impl_->fds[0]);
    ::close(impl_->fds[1]);
  }
  delete impl_;
}

void InterruptWatch::RaiseForTest() {
  ::kill(::getpid(), SIGINT);
}

}  // namespace tavrune::platform

namespace tavrune::platform {

ShutdownGuard::ShutdownGuard() = default;
ShutdownGuard::~ShutdownGuard() = default;

bool ShutdownGuard::SimulateCloseForTest() {
  return false;
}

}  // namespace tavrune::platform
