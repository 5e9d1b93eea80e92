/*
 * Implements the in-memory service control manager: FakeServiceManager, every FakeManager from
 * Connect and every FakeService share one State behind a single mutex, so test-side inspection and
 * interface calls see the same services, event sources, call log and injected failures. Each
 * interface call logs itself, then checks for an injected failure, the service's existence and the
 * handle's access before it changes the Entry. Dispatch runs a real handler on the calling thread
 * and takes its reports through FakeSink. Control and SendControl deliver requests to that handler
 * with the mutex released. Every stop passes through State::Stopped, which applies the recovery
 * actions on the simulated clock, and Advance later performs any restart that has come due.
 */
#include "fake_service_manager.h"

#include <algorithm>
#include <condition_variable>
#include <set>

namespace tavrune::testing {

namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;

// Maps the platform error numbers the fake produces to message texts; any other code N gives
// "Windows error N.".
std::string WinText(int64_t code) {
  switch (code) {
    case platform::kErrAccessDenied:
      return "Access is denied.";
    case platform::kErrServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case platform::kErrServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case platform::kErrServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case platform::kErrServiceCannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case platform::kErrInvalidServiceControl:
      return "The requested control is not valid for this service.";
    case platform::kErrServiceNotActive:
      return "The service has not been started.";
    case platform::kErrFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case platform::kErrServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case platform::kErrServiceExists:
      return "The specified service already exists.";
    default:
      return "Windows error " + std::to_string(code) + ".";
  }
}

// Every error the fake returns goes through here, so it carries ErrorKind::kOs and the numeric
// code, which callers can compare against the platform constants.
Error WinErr(int64_t code) {
  return Error::New(WinText(code), ErrorKind::kOs, code);
}

// The Win32 exit code that Crash puts on a service it kills.
constexpr uint32_t kProcessAborted = 1067;

// What a running service without a dispatched handler accepts.
constexpr uint32_t kAcceptedWithoutHandler = platform::kServiceAcceptStop |
                                             platform::kServiceAcceptPauseContinue |
                                             platform::kServiceAcceptShutdown;

}  // namespace

// Shared by FakeServiceManager, every manager and service handle and every sink; throughout this
// file its fields are touched with mu held.
struct FakeServiceManager::State {
  mutable std::mutex mu;
  // Notified by FakeSink::Report after each recorded report, which wakes WaitForReport.
  std::condition_variable reported;
  // The simulated clock, moved only by Advance; the recovery timestamps in Entry are on this
  // clock.
  std::chrono::seconds now{0};
  std::map<std::string, Entry> services;
  std::map<std::string, EventSource> sources;
  std::vector<std::string> calls;
  // Maps an operation word to a Windows error number; the entry stays in place, so every later
  // call of that operation fails.
  std::map<std::string, int64_t> failures;
  // Handlers of services currently inside Dispatch; a pointer is added before Execute and erased
  // after it returns, so it is valid while present.
  std::map<std::string, platform::ServiceHandler*> handlers;

  // Under mu: the injected failure of `op`, if any.
  Error Injected(const std::string& op) {
    auto it = failures.find(op);
    if (it == failures.end()) return Error();
    return WinErr(it->second);
  }

  // Under mu: the service stopped; a failure takes the next recovery action.
  void Stopped(const std::string& name, Entry& e, bool failed) {
    // Only a failure with a non-empty list of actions counts toward recovery; a clean stop still
    // reaches the deletion check below.
    if (failed && e.failure_actions && !e.failure_actions->actions.empty()) {
      const auto& fa = *e.failure_actions;
      // A reset period of zero never resets the count. Example: last failure at 10s, reset period
      // 60s, new failure at 80s: 70s >= 60s, so the count restarts and this failure is the first.
      if (e.last_failure_at && fa.reset_period.count() > 0 &&
          now - *e.last_failure_at >= fa.reset_period) {
        e.failure_count = 0;
      }
      ++e.failure_count;
      e.last_failure_at = now;
      // The n-th failure takes action n-1 and the last action repeats: with three actions the
      // fifth failure gives min(5,3)-1 = 2.
      size_t index = std::min<size_t>(static_cast<size_t>(e.failure_count), fa.actions.size()) - 1;
      const platform::FailureAction& action = fa.actions[index];
      if (action.type == platform::FailureActionType::kRestart) {
        // The delay is rounded up to whole seconds of the simulated clock: a 1500ms delay at 20s
        // gives a restart at 22s. Other action types schedule nothing.
        e.restart_at = now + std::chrono::ceil<std::chrono::seconds>(action.delay);
      }
    }
    // A service deleted while running disappears once it stops; the caller's Entry reference
    // dangles after this, and no caller touches it afterwards.
    if (e.marked_for_delete) services.erase(name);
  }
};

namespace {

// A handle to one service by name; it keeps no Entry pointer and looks the service up on every
// call, so a deletion through another handle shows as "does not exist".
class FakeService final : public platform::Service {
 public:
  FakeService(std::shared_ptr<FakeServiceManager::State> state, std::string name, uint32_t access)
      : state_(std::move(state)), name_(std::move(name)), access_(access) {}

  Result<ServiceStatus> QueryStatus() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->calls.push_back("query-status");
    FakeServiceManager::Entry* e = nullptr;
    if (Error err = Check("query-status", platform::kServiceAccessQueryStatus, &e)) return err;
    return e->status;
  }

  Result<platform::ServiceConfig> QueryConfig() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->calls.push_back("query-config");
    FakeServiceManager::Entry* e = nullptr;
    if (Error err = Check("query-config", platform::kServiceAccessQueryConfig, &e)) return err;
    platform::ServiceConfig c = e->config;
    // An empty account is reported as LocalSystem, since configs stored by Create or AddService
    // may leave it blank.
    if (c.account.empty()) c.account = "LocalSystem";
    return c;
  }

  Error ChangeConfig(const platform::ServiceConfig& config) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->calls.push_back("change-config");
    FakeServiceManager::Entry* e = nullptr;
    if (Error err = Check("change-config", platform::kServiceAccessChangeConfig, &e)) return err;
    // An empty account in the new config keeps the old one rather than clearing it.
    std::string account = e->config.account;
    e->config = config;
    if (config.account.empty()) e->config.account = account;
    return Error();
  }

  Error Start(const std::vector<std::string>& args) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->calls.push_back("start");
    FakeServiceManager::Entry* e = nullptr;
    if (Error err = Check("start", platform::kServiceAccessStart, &e)) return err;
    // Refusals come in this order: marked for deletion, then disabled, then not stopped; a paused
    // or pending service counts as running.
    if (e->marked_for_delete) return WinErr(platform::kErrServiceMarkedForDelete);
    if (e->config.start_type == platform::kServiceDisabled) {
      return WinErr(platform::kErrServiceDisabled);
    }
    if (e->status.current_state != platform::kServiceStopped) {
      return WinErr(platform::kErrServiceAlreadyRunning);
    }
    // Each start's arguments are logged for tests, even for a start that then hangs.
    e->starts.push_back(args);
    // Without a dispatched handler, the service comes up at once.
    e->status = ServiceStatus{};
    // The fresh status clears the exit codes of the previous stop; with start_hangs the service
    // stays start pending.
    e->status.current_state =
        e->start_hangs ? platform::kServiceStartPending : platform::kServiceRunning;
    e->status.controls_accepted = kAcceptedWithoutHandler;
    e->status.process_id = 4242;
    // A manual start cancels any restart the recovery actions had scheduled.
    e->restart_at.reset();
    return Error();
  }

  // The checks run under the lock, but a dispatched handler is called only after the lock is
  // released, since the handler may report through FakeSink, which takes the same non-recursive
  // mutex.
  Result<ServiceStatus> Control(uint32_t control) override {
    platform::ServiceHandler* handler = nullptr;
    platform::ServiceChangeRequest request;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->calls.push_back("control " + std::to_string(control));
      const bool pause_or_continue =
          control == platform::kServiceControlPause || control == platform::kServiceControlContinue;
      // The right required: pause or continue needs pause-continue, interrogate needs interrogate,
      // and every other control needs stop.
      uint32_t need = pause_or_continue ? platform::kServiceAccessPauseContinue
                      : control == platform::kServiceControlInterrogate
                          ? platform::kServiceAccessInterrogate
                          : platform::kServiceAccessStop;
      FakeServiceManager::Entry* e = nullptr;
      if (Error err = Check("control", need, &e)) return err;
      const uint32_t st = e->status.current_state;
      // Any control on a stopped service, interrogate included, fails as not active.
      if (st == platform::kServiceStopped) return WinErr(platform::kErrServiceNotActive);
      if (control == platform::kServiceControlStop &&
          (e->status.controls_accepted & platform::kServiceAcceptStop) == 0) {
        return WinErr(platform::kErrServiceCannotAcceptControl);
      }
      if (pause_or_continue) {
        if ((e->status.controls_accepted & platform::kServiceAcceptPauseContinue) == 0) {
          return WinErr(platform::kErrInvalidServiceControl);
        }
        // Pause and continue are refused while start or stop is pending, but allowed while a pause
        // or continue is pending.
        if (st == platform::kServiceStartPending || st == platform::kServiceStopPending) {
          return WinErr(platform::kErrServiceCannotAcceptControl);
        }
      }
      auto h = state_->handlers.find(name_);
      if (h == state_->handlers.end()) {
        if (pause_or_continue) return PauseOrContinue(*e, control);
        // Interrogate and other non-stop controls return the current status unchanged.
        if (control != platform::kServiceControlStop) return e->status;
        // With stop_hangs the service stays stop pending, and a later stop finds it still pending
        // and returns the same status again.
        if (e->stop_hangs) {
          e->status.current_state = platform::kServiceStopPending;
          return e->status;
        }
        // A service without a dispatched handler stops at once, cleanly.
        e->status = ServiceStatus{};
        e->status.current_state = platform::kServiceStopPending;
        // The caller sees stop pending, as from a real manager, while the entry is already
        // stopped; a clean stop never triggers recovery.
        ServiceStatus returned = e->status;
        e->status.current_state = platform::kServiceStopped;
        state_->Stopped(name_, *e, /*failed=*/false);
        return returned;
      }
      // The request carries the status as last known. The handler's return value is discarded, and
      // the caller gets back the status as it was before the control.
      handler = h->second;
      request.control = control;
      request.current_status = e->status;
      request.current_status.process_id = 0;  // as the service reported it
    }
    (void)handler->OnRequest(request);
    return request.current_status;
  }

  // Under mu: a service without a dispatched handler passes through the
  // pending state (which the call returns) to paused or running at once;
  // one that is there already stays.
  static ServiceStatus PauseOrContinue(FakeServiceManager::Entry& e, uint32_t control) {
    const bool pause = control == platform::kServiceControlPause;
    const uint32_t target = pause ? platform::kServicePaused : platform::kServiceRunning;
    if (e.status.current_state == target) return e.status;
    // The returned copy differs from the stored status only in its state.
    ServiceStatus returned = e.status;
    returned.current_state =
        pause ? platform::kServicePausePending : platform::kServiceContinuePending;
    e.status.current_state = target;
    return returned;
  }

  Error Delete() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->calls.push_back("delete");
    FakeServiceManager::Entry* e = nullptr;
    if (Error err = Check("delete", platform::kServiceAccessDelete, &e)) return err;
    // A second delete of a running service is refused; the first delete only marks it, and
    // State::Stopped erases it when it stops.
    if (e->marked_for_delete) return WinErr(platform::kErrServiceMarkedForDelete);
    if (e->status.current_state == platform::kServiceStopped) {
      state_->services.erase(name_);
    } else {
      e->marked_for_delete = true;
    }
    return Error();
  }

  Error SetFailureActions(const platform::FailureActions& actions) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->calls.push_back("failure-actions");
    FakeServiceManager::Entry* e = nullptr;
    if (Error err = Check("failure-actions", platform::kServiceAccessChangeConfig, &e)) return err;
    // Restart actions need the start right on this handle in addition to change-config; other
    // action types do not.
    bool restarts = std::any_of(actions.actions.begin(), actions.actions.end(), [](const auto& a) {
      return a.type == platform::FailureActionType::kRestart;
    });
    if (restarts && (access_ & platform::kServiceAccessStart) == 0) {
      return WinErr(platform::kErrAccessDenied);
    }
    // Stored whole, replacing any earlier actions; the failure count and schedule are kept.
    e->failure_actions = actions;
    return Error();
  }

  Error SetFailureActionsOnNonCrash(bool on) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->calls.push_back("non-crash");
    FakeServiceManager::Entry* e = nullptr;
    if (Error err = Check("non-crash", platform::kServiceAccessChangeConfig, &e)) return err;
    e->non_crash_failures = on;
    return Error();
  }

 private:
  // Under mu: the injected failure, the service's existence and the access.
  Error Check(const std::string& op, uint32_t need, FakeServiceManager::Entry** entry) {
    // The order matters to tests: an injected failure wins over a missing service, and a missing
    // service wins over missing access.
    if (Error err = state_->Injected(op)) return err;
    auto it = state_->services.find(name_);
    if (it == state_->services.end()) return WinErr(platform::kErrServiceDoesNotExist);
    if ((access_ & need) != need) return WinErr(platform::kErrAccessDenied);
    *entry = &it->second;
    return Error();
  }

  std::shared_ptr<FakeServiceManager::State> state_;
  std::string name_;
  uint32_t access_;
};

// A manager handle; access_ is the right it was connected with and is checked only by Create,
// while each opened service gets its own access.
class FakeManager final : public platform::ServiceManager {
 public:
  FakeManager(std::shared_ptr<FakeServiceManager::State> state, uint32_t access)
      : state_(std::move(state)), access_(access) {}

  Result<std::unique_ptr<platform::Service>> Open(std::string_view name, uint32_t access) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    std::string n(name);
    state_->calls.push_back("open " + n);
    if (Error err = state_->Injected("open")) return err;
    // Open checks only existence; the requested access is checked by each later call on the
    // service.
    if (state_->services.count(n) == 0) return WinErr(platform::kErrServiceDoesNotExist);
    return std::unique_ptr<platform::Service>(new FakeService(state_, n, access));
  }

  Result<std::unique_ptr<platform::Service>> Create(std::string_view name,
                                                    const platform::ServiceConfig& config,
                                                    uint32_t access) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    std::string n(name);
    state_->calls.push_back("create " + n);
    if (Error err = state_->Injected("create")) return err;
    if ((access_ & platform::kManagerCreateService) == 0) {
      return WinErr(platform::kErrAccessDenied);
    }
    auto it = state_->services.find(n);
    if (it != state_->services.end()) {
      // A name marked for deletion still occupies its slot and gives marked-for-delete rather than
      // exists until it stops.
      return WinErr(it->second.marked_for_delete ? platform::kErrServiceMarkedForDelete
                                                 : platform::kErrServiceExists);
    }
    FakeServiceManager::Entry e;
    e.config = config;
    // A new service starts stopped, with no accepted controls, no failure actions and empty logs.
    e.status.current_state = platform::kServiceStopped;
    state_->services[n] = e;
    return std::unique_ptr<platform::Service>(new FakeService(state_, n, access));
  }

  Error AddEventSource(std::string_view name, std::string_view message_file,
                       uint32_t event_types) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    std::string n(name);
    state_->calls.push_back("add-source " + n);
    if (Error err = state_->Injected("add-source")) return err;
    if (state_->sources.count(n) != 0) return WinErr(183);  // already exists
    state_->sources[n] = {std::string(message_file), event_types};
    return Error();
  }

  Error RemoveEventSource(std::string_view name) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    std::string n(name);
    state_->calls.push_back("remove-source " + n);
    if (Error err = state_->Injected("remove-source")) return err;
    if (state_->sources.erase(n) == 0) return WinErr(2);  // file not found
    return Error();
  }

 private:
  std::shared_ptr<FakeServiceManager::State> state_;
  uint32_t access_;
};

// The status sink handed to a dispatched handler; reports for a service that has since been
// deleted are dropped.
class FakeSink final : public platform::ServiceStatusSink {
 public:
  FakeSink(std::shared_ptr<FakeServiceManager::State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}
  void Report(const ServiceStatus& status) override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto it = state_->services.find(name_);
      if (it == state_->services.end()) return;
      it->second.reports.push_back(status);
      // The reported status replaces the stored one, but the stored status keeps the process id
      // Dispatch assigned, whatever the handler reports.
      uint32_t pid = it->second.status.process_id;
      it->second.status = status;
      it->second.status.process_id = pid;
    }
    // Notified after the lock is released, so woken waiters can take mu at once.
    state_->reported.notify_all();
  }

 private:
  std::shared_ptr<FakeServiceManager::State> state_;
  std::string name_;
};

}  // namespace

FakeServiceManager::FakeServiceManager() : state_(std::make_shared<State>()) {}

// The access given here limits Create on the returned manager.
Result<std::unique_ptr<platform::ServiceManager>> FakeServiceManager::Connect(uint32_t access) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->calls.push_back("connect");
  if (Error err = state_->Injected("connect")) return err;
  return std::unique_ptr<platform::ServiceManager>(new FakeManager(state_, access));
}

std::function<Result<std::unique_ptr<platform::ServiceManager>>(uint32_t)>
FakeServiceManager::ConnectFunc() {
  // Captures this, so the returned function must not outlive this object.
  return [this](uint32_t access) { return Connect(access); };
}

void FakeServiceManager::AddService(const std::string& name, const platform::ServiceConfig& config,
                                    uint32_t current_state) {
  std::lock_guard<std::mutex> lock(state_->mu);
  Entry e;
  e.config = config;
  e.status.current_state = current_state;
  // A service added as running, paused or pending accepts stop, pause-continue and shutdown, like
  // one started without a handler; a stopped one accepts nothing.
  if (current_state != platform::kServiceStopped) {
    e.status.controls_accepted = kAcceptedWithoutHandler;
  }
  // Replaces any existing entry of that name, logs and recovery state included.
  state_->services[name] = e;
}

std::optional<FakeServiceManager::Entry> FakeServiceManager::Get(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->services.find(name);
  if (it == state_->services.end()) return std::nullopt;
  return it->second;
}

bool FakeServiceManager::Update(const std::string& name,
                                const std::function<void(Entry&)>& change) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->services.find(name);
  if (it == state_->services.end()) return false;
  // change runs with mu held, so it must not call back into this fake.
  change(it->second);
  return true;
}

std::map<std::string, FakeServiceManager::EventSource> FakeServiceManager::EventSources() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->sources;
}

void FakeServiceManager::AddEventSourceForTest(const std::string& name, const EventSource& source) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->sources[name] = source;
}

std::vector<std::string> FakeServiceManager::Calls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->calls;
}

// Keyed by the operation word; a later FailWith for the same word replaces the number, and nothing
// in this file removes the entry.
void FakeServiceManager::FailWith(const std::string& op, int64_t win_error) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->failures[op] = win_error;
}

// Blocks the calling thread for the whole of Execute; a missing service fails with the
// controller-connect error before the handler runs.
Error FakeServiceManager::Dispatch(const std::string& name, platform::ServiceHandler& handler) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->services.find(name);
    if (it == state_->services.end()) return WinErr(platform::kErrFailedServiceControllerConnect);
    state_->handlers[name] = &handler;
    // The status is reset to start pending with a process id, and it stays so until the handler
    // reports.
    it->second.status = ServiceStatus{};
    it->second.status.current_state = platform::kServiceStartPending;
    it->second.status.process_id = 4242;
  }
  FakeSink sink(state_, name);
  // The only argument is the service name.
  platform::ServiceExitCode exit = handler.Execute({name}, sink);
  ServiceStatus stopped;
  stopped.current_state = platform::kServiceStopped;
  // Service-specific code 5 gives the service-specific-error Win32 code with service_exit_code 5;
  // service-specific code 0 leaves both at zero; otherwise the code becomes win32_exit_code.
  if (exit.service_specific && exit.code != 0) {
    stopped.win32_exit_code = static_cast<uint32_t>(platform::kErrServiceSpecificError);
    stopped.service_exit_code = exit.code;
  } else if (!exit.service_specific) {
    stopped.win32_exit_code = exit.code;
  }
  // Reported through the sink so it lands in reports and wakes WaitForReport like any other
  // report.
  sink.Report(stopped);
  std::lock_guard<std::mutex> lock(state_->mu);
  // The handler is erased before recovery runs, so later controls find no handler for this name.
  state_->handlers.erase(name);
  auto it = state_->services.find(name);
  if (it != state_->services.end()) {
    it->second.status.process_id = 0;
    // A non-zero Win32 exit counts as a failure only with the non-crash flag; a non-zero
    // service-specific code counts too, because it sets win32_exit_code.
    bool failed = it->second.non_crash_failures && stopped.win32_exit_code != 0;
    state_->Stopped(name, it->second, failed);
  }
  return Error();
}

// Unlike Control, no access or state checks are made: the request goes straight to the handler, on
// the caller's thread, after the lock is released.
std::optional<uint32_t> FakeServiceManager::SendControl(const std::string& name, uint32_t control) {
  platform::ServiceHandler* handler = nullptr;
  platform::ServiceChangeRequest request;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto h = state_->handlers.find(name);
    if (h == state_->handlers.end()) return std::nullopt;
    handler = h->second;
    request.control = control;
    auto it = state_->services.find(name);
    // A missing entry leaves the request's status default-constructed.
    if (it != state_->services.end()) {
      request.current_status = it->second.status;
      request.current_status.process_id = 0;  // as the service reported it
    }
  }
  return handler->OnRequest(request);
}

bool FakeServiceManager::WaitForReport(const std::string& name, uint32_t state,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mu);
  // The predicate scans the whole report history, so a report made before the wait began satisfies
  // it; the result is false on timeout or when the service is missing.
  return state_->reported.wait_for(lock, timeout, [&] {
    auto it = state_->services.find(name);
    if (it == state_->services.end()) return false;
    for (const auto& r : it->second.reports) {
      if (r.current_state == state) return true;
    }
    return false;
  });
}

// Does nothing for a missing or stopped service; otherwise the failure counts toward recovery
// whether or not the non-crash flag is set.
void FakeServiceManager::Crash(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->services.find(name);
  if (it == state_->services.end() ||
      it->second.status.current_state == platform::kServiceStopped) {
    return;
  }
  // The status reset leaves only the abort exit code and no process id.
  it->second.status = ServiceStatus{};
  it->second.status.current_state = platform::kServiceStopped;
  it->second.status.win32_exit_code = kProcessAborted;
  state_->Stopped(name, it->second, /*failed=*/true);
}

// A restart is due when restart_at is at or before the new time: one scheduled at 60s happens on
// Advance(60s) from 0.
void FakeServiceManager::Advance(std::chrono::seconds d) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->now += d;
  for (auto& [name, e] : state_->services) {
    // A service marked for deletion keeps its scheduled restart, but the restart never happens.
    if (!e.restart_at || *e.restart_at > state_->now || e.marked_for_delete) continue;
    // A service that is not stopped when its restart comes due loses the schedule without a
    // restart.
    if (e.status.current_state != platform::kServiceStopped) {
      e.restart_at.reset();
      continue;
    }
    e.restart_at.reset();
    ++e.restarts;
    // Recorded as a start with no arguments, and counted in restarts.
    e.starts.push_back({});
    e.status = ServiceStatus{};
    e.status.current_state = platform::kServiceRunning;
    e.status.controls_accepted = kAcceptedWithoutHandler;
    e.status.process_id = 4242;
  }
}

std::chrono::seconds FakeServiceManager::Now() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->now;
}

}  // namespace tavrune::testing
