// A service control manager in memory that keeps Windows' rules, for tests of
// code written against platform/service_manager.h.
//
// Rules kept: access rights per handle (a restart action needs the start
// right, pause and continue the pause right), the Windows error numbers
// (missing, exists, marked for deletion, not active, already running,
// disabled, a control not accepted), deletion of a running service only once
// it has stopped, pause and continue of a service without a dispatched
// handler (through the pending state, which the control returns, to paused or
// running at once), and the recovery actions: a service that stops
// with a non-zero Win32 exit code (with the non-crash flag) or dies without
// reporting "stopped" has failed; the n-th failure takes the n-th action
// (the last repeating), and the count starts again after the reset period
// without failure. Time is a simulated clock that the test advances; a due
// restart is recorded when the clock passes it.
//
//   FakeServiceManager scm;
//   deps.connect = scm.ConnectFunc();
//   ... scm.Dispatch("TavruneAgent", host) on a thread, scm.SendControl(...) ...
//   EXPECT_EQ(scm.Get("TavruneAgent")->restart_at, 60s);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/service_manager.h"

namespace tavrune::testing {

class FakeServiceManager {
 public:
  // What the fake knows of one service.
  struct Entry {
    platform::ServiceConfig config;
    platform::ServiceStatus status;  // current_state starts as stopped
    std::optional<platform::FailureActions> failure_actions;
    bool non_crash_failures = false;
    bool marked_for_delete = false;
    // Start calls with their arguments (restarts by the recovery actions too).
    std::vector<std::vector<std::string>> starts;
    // Every status the running service reported, in order (Dispatch).
    std::vector<platform::ServiceStatus> reports;
    // Recovery bookkeeping on the simulated clock.
    int failure_count = 0;
    std::optional<std::chrono::seconds> last_failure_at;
    std::optional<std::chrono::seconds> restart_at;  // a restart is scheduled for then
    int restarts = 0;                                // restarts done by the recovery actions
    // A service without a dispatched handler that never finishes stopping
    // (stays "stop pending") or starting (stays "start pending").
    bool stop_hangs = false;
    bool start_hangs = false;
  };

  struct EventSource {
    std::string message_file;
    uint32_t event_types = 0;
  };

  FakeServiceManager();

  // Connects as platform::ConnectServiceManager would.
  Result<std::unique_ptr<platform::ServiceManager>> Connect(uint32_t access);
  std::function<Result<std::unique_ptr<platform::ServiceManager>>(uint32_t)> ConnectFunc();

  // Test set-up and inspection (copies; thread-safe).
  void AddService(const std::string& name, const platform::ServiceConfig& config,
                  uint32_t current_state = platform::kServiceStopped);
  std::optional<Entry> Get(const std::string& name) const;
  // Changes a service's entry in place (state, hang flags); false when missing.
  bool Update(const std::string& name, const std::function<void(Entry&)>& change);
  std::map<std::string, EventSource> EventSources() const;
  void AddEventSourceForTest(const std::string& name, const EventSource& source);
  // Every call through the interface, in order: "connect", "open NAME",
  // "create NAME", "add-source NAME", "remove-source NAME", "query-status",
  // "query-config", "change-config", "failure-actions", "non-crash",
  // "start", "control N", "delete".
  std::vector<std::string> Calls() const;

  // Makes the next calls of `op` (a word of Calls() without the name, or
  // "connect") fail with this Windows error number.
  void FailWith(const std::string& op, int64_t win_error);

  // Runs `handler` as the running service `name`, on this thread, as the
  // dispatcher would: its reports are recorded and become the status; after
  // Execute, "stopped" with its exit code, and the recovery rules apply.
  Error Dispatch(const std::string& name, platform::ServiceHandler& handler);
  // Delivers a control to the dispatched service (as the manager's control
  // thread would) and returns the handler's answer; nothing when no handler
  // runs for `name`.
  std::optional<uint32_t> SendControl(const std::string& name, uint32_t control);
  // Waits (real time, bounded) until the dispatched service reports `state`.
  bool WaitForReport(const std::string& name, uint32_t state, std::chrono::milliseconds timeout);
  // The service's process dies without reporting "stopped".
  void Crash(const std::string& name);
  // Advances the simulated clock; due restarts happen.
  void Advance(std::chrono::seconds d);
  std::chrono::seconds Now() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrune::testing
