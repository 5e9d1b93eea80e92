#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/interrupt.h"

namespace tavrune::platform {

namespace {
std::mutex g_mu;
std::function<void()>* g_callback = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      std::lock_guard<std::mutex> lock(g_mu);
      if (g_callback != nullptr) (*g_callback)();
      return TRUE;
    }
    default:
      return FALSE;
  }
}
}  // namespace

// The console control handler already runs on a thread of its own, so the
// callback is called from it directly.
struct InterruptWatch::Impl {
  std::function<void()> callback;
};

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) : impl_(new Impl) {
  impl_->callback = std::move(on_interrupt);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_callback = &impl_->callback;
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptWatch::~InterruptWatch() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_callback = nullptr;
  }
  delete impl_;
}

void InterruptWatch::RaiseForTest() { OnConsoleEvent(CTRL_C_EVENT); }

}  // namespace tavrune::platform
