#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <thread>
#include <vector>

#include "base/thread_start.h"
#include "platform/interrupt.h"
#include "platform/linux/posix_util.h"

namespace tavrune::platform {

// A watched signal writes one byte into a pipe (all a signal handler may
// safely do); a thread of the watch reads it and runs the callback.
namespace {
// Per signal, the write end of the pipe of the watch that takes it, plus one
// (0: no watch; static storage starts at 0), and how many handlers are
// between reading it and their write. Both are set by other threads than the
// one a signal interrupts, so they are lock-free atomics.
std::atomic<int> g_pipe_write_plus1[NSIG];
std::atomic<int> g_in_handler{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int sig) {
  int saved = errno;
  // Counted before the descriptor is read: the destructor first takes the
  // descriptor away, then waits for the count to drop, and only then closes.
  g_in_handler.fetch_add(1);
  const int fd = sig > 0 && sig < NSIG ? g_pipe_write_plus1[sig].load() - 1 : -1;
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  g_in_handler.fetch_sub(1);
  errno = saved;
}

// While it lives, each of `signals` calls `callback` on a thread of its own
// instead of its earlier handling, which is restored at the end. When its
// thread cannot start, the signals keep their earlier handling and error()
// says why.
class SignalThread {
 public:
  SignalThread(std::string_view what, std::initializer_list<int> signals,
               std::function<void()> callback)
      : signals_(signals), old_(signals_.size()), callback_(std::move(callback)) {
    if (::pipe(fds_) != 0) {
      error_ = posix::ErrnoError("create the signal pipe", errno);
      fds_[0] = fds_[1] = -1;
      return;
    }
    for (int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < signals_.size(); ++i) {
      g_pipe_write_plus1[signals_[i]].store(fds_[1] + 1);
      ::sigaction(signals_[i], &sa, &old_[i]);
    }
    Result<std::thread> started = StartThread(what, [this] {
      for (;;) {
        char b = 0;
        ssize_t n = ::read(fds_[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;  // b == 0: the watch is closing
        callback_();
      }
    });
    if (!started.ok()) {
      error_ = started.error();
      RestoreSignals();
      ClosePipe();
      return;
    }
    thread_ = std::move(started).value();
  }

  ~SignalThread() {
    if (fds_[0] < 0) return;
    RestoreSignals();
    char zero = 0;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &zero, 1);
    thread_.join();
    ClosePipe();
  }

  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  const Error& error() const { return error_; }

 private:
  void RestoreSignals() {
    for (size_t i = 0; i < signals_.size(); ++i) {
      ::sigaction(signals_[i], &old_[i], nullptr);
      g_pipe_write_plus1[signals_[i]].exchange(0);
    }
  }
  void ClosePipe() {
    // A handler that read the descriptor before the exchange finishes its
    // write first; none writes to it once it is closed.
    while (g_in_handler.load() != 0) std::this_thread::yield();
    ::close(fds_[0]);
    ::close(fds_[1]);
    fds_[0] = fds_[1] = -1;
  }

  std::vector<int> signals_;
  std::vector<struct sigaction> old_;
  std::function<void()> callback_;
  int fds_[2] = {-1, -1};
  std::thread thread_;
  Error error_;
};

}  // namespace

struct InterruptWatch::Impl {
  explicit Impl(std::function<void()> cb)
      : signals("interrupt watch", {SIGINT, SIGTERM}, std::move(cb)) {}
  SignalThread signals;
};

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt)
    : impl_(new Impl(std::move(on_interrupt))) {}

InterruptWatch::~InterruptWatch() {
  delete impl_;
}

Error InterruptWatch::start_error() const {
  return impl_->signals.error();
}

void InterruptWatch::RaiseForTest() {
  ::kill(::getpid(), SIGINT);
}

struct HangupWatch::Impl {
  explicit Impl(std::function<void()> cb) : signals("hangup watch", {SIGHUP}, std::move(cb)) {}
  SignalThread signals;
};

HangupWatch::HangupWatch(std::function<void()> on_hangup) {
  // For the rest of the process: a write to a pipe whose reader has gone
  // fails with EPIPE instead. Children get the default back before exec.
  ::signal(SIGPIPE, SIG_IGN);
  impl_ = new Impl(std::move(on_hangup));
}

HangupWatch::~HangupWatch() {
  delete impl_;
}

Error HangupWatch::start_error() const {
  return impl_->signals.error();
}

ShutdownGuard::ShutdownGuard() = default;
ShutdownGuard::~ShutdownGuard() = default;

bool ShutdownGuard::SimulateCloseForTest() {
  return false;
}

}  // namespace tavrune::platform
