#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/interrupt.h"
#include "platform/windows/service_process.h"

namespace tavrune::platform {

namespace {

std::mutex g_mu;
std::condition_variable g_guards_gone;
std::function<void()> g_callback;  // the live watch's, or empty
int g_guards = 0;
bool g_installed = false;

BOOL WINAPI OnConsoleEvent(DWORD type);

// The handler stays installed once set; with no watch and no guard it
// passes every event on, which is the default handling.
void InstallLocked() {
  if (g_installed) return;
  g_installed = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      std::function<void()> callback;
      {
        std::lock_guard<std::mutex> lock(g_mu);
        callback = g_callback;
      }
      if (!callback) return FALSE;
      callback();
      return TRUE;
    }
    case CTRL_LOGOFF_EVENT:
      // A service process sees every user's logoff; it is no reason to stop.
      if (RunningServiceDispatcher()) return TRUE;
      [[fallthrough]];
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The process ends when this returns: start the shutdown, then hold
      // the event until it has finished (bounded).
      std::function<void()> callback;
      bool guarded = false;
      {
        std::lock_guard<std::mutex> lock(g_mu);
        callback = g_callback;
        guarded = g_guards > 0;
      }
      if (!callback && !guarded) return FALSE;
      if (callback) callback();
      std::unique_lock<std::mutex> lock(g_mu);
      g_guards_gone.wait_for(lock, kShutdownWait, [] { return g_guards == 0; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

// The console control handler already runs on a thread of its own, so the
// callback is called from it directly.
struct InterruptWatch::Impl {};

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) : impl_(new Impl) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_callback = std::move(on_interrupt);
  InstallLocked();
}

InterruptWatch::~InterruptWatch() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_callback = nullptr;
  }
  delete impl_;
}

Error InterruptWatch::start_error() const {
  return Error();
}

void InterruptWatch::RaiseForTest() {
  OnConsoleEvent(CTRL_C_EVENT);
}

// No SIGHUP and no SIGPIPE on Windows.
HangupWatch::HangupWatch(std::function<void()> on_hangup) {
  (void)on_hangup;
}

HangupWatch::~HangupWatch() = default;

Error HangupWatch::start_error() const {
  return Error();
}

ShutdownGuard::ShutdownGuard() {
  std::lock_guard<std::mutex> lock(g_mu);
  ++g_guards;
  InstallLocked();
}

ShutdownGuard::~ShutdownGuard() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    --g_guards;
  }
  g_guards_gone.notify_all();
}

bool ShutdownGuard::SimulateCloseForTest() {
  return OnConsoleEvent(CTRL_CLOSE_EVENT) != FALSE;
}

}  // namespace tavrune::platform
