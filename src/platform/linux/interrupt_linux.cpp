#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/interrupt.h"

namespace tavrune::platform {

// SIGINT and SIGTERM write one byte into a pipe (all a signal handler may
// safely do); a thread of the watch reads it and runs the callback.
namespace {
// The pipe's write end while a watch lives (-1 otherwise), and how many
// handlers are between reading it and their write. Both are set by other
// threads than the one a signal interrupts, so they are lock-free atomics.
std::atomic<int> g_pipe_write{-1};
std::atomic<int> g_in_handler{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int) {
  int saved = errno;
  // Counted before the descriptor is read: the destructor first takes the
  // descriptor away, then waits for the count to drop, and only then closes.
  g_in_handler.fetch_add(1);
  const int fd = g_pipe_write.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  g_in_handler.fetch_sub(1);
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
  g_pipe_write.store(impl_->fds[1]);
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
    g_pipe_write.exchange(-1);
    char zero = 0;
    [[maybe_unused]] ssize_t n = ::write(impl_->fds[1], &zero, 1);
    impl_->thread.join();
    // A handler that read the descriptor before the exchange finishes its
    // write first; none writes to it once it is closed.
    while (g_in_handler.load() != 0) std::this_thread::yield();
    ::close(impl_->fds[0]);
    ::close(impl_->fds[1]);
  }
  delete impl_;
}

void InterruptWatch::RaiseForTest() {
  ::kill(::getpid(), SIGINT);
}

ShutdownGuard::ShutdownGuard() = default;
ShutdownGuard::~ShutdownGuard() = default;

bool ShutdownGuard::SimulateCloseForTest() {
  return false;
}

}  // namespace tavrune::platform
