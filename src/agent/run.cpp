// Start-up, the one-shot pass and shutdown of the agent.
//
// Everything Run creates is a local declared in creation order, so that the
// destructors release it in reverse on every way out: tickers, upload worker,
// APM worker, duration timer, APM manager, spool, interrupt handling, hangup
// handling, log.

#include <mutex>
#include <optional>

#include "agent/agent.h"
#include "agent/apm_worker.h"
#include "agent/heartbeat.h"
#include "agent/internal.h"
#include "agent/loop.h"
#include "agent/recovery.h"
#include "agent/supervisor.h"
#include "agent/update_tracker.h"
#include "agent/upload_worker.h"
#include "apm/manager.h"
#include "base/strings.h"
#include "base/version.h"
#include "collectors/collectors.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "platform/nativepath.h"
#include "runtime/dashboard_snapshot.h"
#include "runtime/logger.h"
#include "spool/spool.h"

namespace tavrune::agent {

namespace {

using namespace std::chrono_literals;

std::mutex g_before_loop_mu;
std::function<void()> g_before_loop;  // guarded by g_before_loop_mu

void ApplyMemoryCap() {
  std::optional<std::string> value = platform::GetEnv(kMemoryLimitVariable);
  uint64_t limit = kDefaultMemoryLimit;
  if (value && !TrimSpace(*value).empty()) {
    // An explicit setting wins; an unreadable one leaves the default cap.
    if (!ParseMemoryLimit(*value, &limit)) limit = kDefaultMemoryLimit;
  }
  if (limit > 0) platform::SetSoftHeapLimit(limit);
}

}  // namespace

void SetBeforeLoopHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_before_loop_mu);
  g_before_loop = std::move(hook);
}

// A start that fails before the data folder's log is open (a configuration
// that does not load, a data folder that cannot be made, a log that cannot be
// opened) has no log of its own to say why in. A configuration in the
// installations' layout (<data root>/config/agent.yaml) lies in a data root:
// the reason goes to that root's log, as the later start failures go to the
// agent's, since a service has no console.
void LogStartFailure(const std::string& config_path, const Error& err, bool console) {
  const std::string config_dir = nativepath::Dir(config_path);
  if (!EqualFoldAscii(nativepath::Base(config_dir), "config")) return;
  const runtime::Paths paths = runtime::NewPaths(nativepath::Dir(config_dir));
  Result<std::shared_ptr<runtime::Logger>> logger = runtime::NewLogger(paths.LogFile, console);
  if (!logger.ok()) return;
  (*logger)->Print("agent cannot start: " + err.message());
  (void)(*logger)->Close();
}

bool ParseMemoryLimit(std::string_view text, uint64_t* bytes) {
  std::string t = ToLowerAscii(TrimSpace(text));
  if (t == "off") {
    *bytes = 0;
    return true;
  }
  size_t i = 0;
  uint64_t n = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    if (n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<uint64_t>(t[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  std::string unit = std::string(TrimSpace(std::string_view(t).substr(i)));
  uint64_t mult = 1;
  if (unit.empty() || unit == "b") {
    mult = 1;
  } else if (unit == "kib" || unit == "k") {
    mult = 1ull << 10;
  } else if (unit == "mib" || unit == "m") {
    mult = 1ull << 20;
  } else if (unit == "gib" || unit == "g") {
    mult = 1ull << 30;
  } else if (unit == "kb") {
    mult = 1000;
  } else if (unit == "mb") {
    mult = 1000ull * 1000;
  } else if (unit == "gb") {
    mult = 1000ull * 1000 * 1000;
  } else {
    return false;
  }
  if (n > UINT64_MAX / mult) return false;
  *bytes = n * mult;
  return true;
}

void ApplyEnrollmentOverrides(const EnrollmentState& result, config::Config* cfg) {
  // The controller's values within the bounds every configuration keeps; one
  // beyond them leaves the configured value.
  auto in_range = [](int64_t s) { return s > 0 && s <= config::kMaxIntervalSeconds; };
  if (in_range(result.heartbeat_interval_seconds)) {
    cfg->heartbeat_interval_seconds = result.heartbeat_interval_seconds;
  }
  if (in_range(result.config_poll_interval_seconds)) {
    cfg->config_interval_seconds = result.config_poll_interval_seconds;
  }
  if (in_range(result.upload_interval_seconds)) {
    cfg->upload_interval_seconds = result.upload_interval_seconds;
  }
  if (!result.policy_id.empty() && result.policy_id.size() <= config::kMaxControllerTextBytes) {
    cfg->policy_id = result.policy_id;
  }
}

Error Run(const Context& ctx, const std::string& config_path, bool once,
          std::chrono::nanoseconds duration, bool console) {
  // Declared first, released last: a console close or system shutdown waits
  // (bounded) until everything below has been closed.
  platform::ShutdownGuard shutdown_guard;

  // 1. Memory cap.
  ApplyMemoryCap();

  // 2. Configuration; its failure reaches the log of the data folder that
  // holds the file, when it lies in one.
  Result<config::Config> loaded = config::Load(config_path);
  if (!loaded.ok()) {
    LogStartFailure(config_path, loaded.error(), console);
    return loaded.error();
  }
  config::Config cfg = std::move(loaded).value();

  // 3. Paths (the data folder may lie on a drive that is gone). A one-shot
  // run by hand leaves nothing the service could not read: it runs as the
  // account that owns the data folder or not at all.
  runtime::Paths paths = runtime::NewPaths(cfg.data_dir);
  if (once) {
    if (Error e = CheckDataFolderAccount(cfg.data_dir)) return e;
  }
  if (Error e = paths.Ensure()) {
    LogStartFailure(config_path, e, console);
    return e;
  }

  // 4. Log. A one-shot run is often started beside the running agent, whose
  // data folder it then shares: its lines reach the log file only once the
  // spool below is its own, so that a run refused there leaves that agent's
  // log as it was (the console has them at once).
  std::shared_ptr<runtime::Logger> logger;
  if (once) {
    collectors::SetOneShot();
    logger = runtime::NewDeferredLogger(console);
  } else {
    Result<std::shared_ptr<runtime::Logger>> opened = runtime::NewLogger(paths.LogFile, console);
    if (!opened.ok()) {
      LogStartFailure(config_path, opened.error(), console);
      return opened.error();
    }
    logger = *opened;
  }
  Finally close_log([&] { logger->Close(); });
  LogFunc log = [logger](std::string_view line) { logger->Print(line); };
  // SIGHUP reopens the log file, as rotation tools expect once they have
  // moved it; a standard output whose reader has gone no longer ends the
  // agent (Linux).
  platform::HangupWatch hangup_watch([logger] {
    Error err = logger->Reopen();
    logger->Print(err ? "SIGHUP: log file not reopened, still writing the one open: " +
                            err.message()
                      : "SIGHUP: log file reopened");
  });

  // Interrupt: from the start-up line on, Ctrl+C / SIGINT / SIGTERM ends the
  // run context, also while the first enrollment waits for the controller,
  // so that every stop ends in order with "agent stopping".
  auto [interruptible, cancel_run] = WithCancel(ctx);
  ScopedCancel release_run(cancel_run);
  platform::InterruptWatch interrupt_watch([cancel = cancel_run] { cancel(); });

  // 5. Start-up line.
  log(std::string("Tavrune Agent ") + kAgentVersion + " starting controller=" +
      URLWithoutUserInfo(cfg.controller_url) + " data_dir=" + cfg.data_dir);

  // A thread the agent needs and cannot start (a host out of threads) ends
  // the start, said in the log as well as to the caller (a one-shot run says
  // it to its caller only, as below).
  auto cannot_start = [&log, once](std::string_view what, const Error& e) {
    Error err = Wrap(what, e);
    if (!once) log("agent cannot start: " + err.message());
    return err;
  };
  if (Error e = hangup_watch.start_error()) return cannot_start("hangup watch", e);
  if (Error e = interrupt_watch.start_error()) return cannot_start("interrupt watch", e);
  // Every limit below (enrollment, controller calls, host calls) needs it.
  if (Error e = StartDeadlineTimer()) return cannot_start("deadline timer", e);

  // 6. Spool; a second agent on the same data directory fails here.
  spool::Options spool_options;
  spool_options.log = log;
  Result<std::unique_ptr<spool::Store>> store_opened =
      spool::Store::Open(paths.SpoolDB, spool_options);
  if (!store_opened.ok()) {
    // Said in the log as well as to the caller: a service has no console. A
    // one-shot run (beside a running service, whose spool it is) says it to
    // its caller only, so that the service's log does not read as a service
    // that cannot start.
    if (!once) log("agent cannot start: " + store_opened.error().message());
    return store_opened.error();
  }
  std::unique_ptr<spool::Store> store = std::move(store_opened).value();
  Finally close_store([&] { (void)store->Close(); });
  if (once) {
    if (Error e = logger->OpenFile(paths.LogFile)) {
      LogStartFailure(config_path, e, console);
      return e;
    }
  }

  // 7. First status, published before enrollment (which may take 45 s).
  const Time started_at = Now();
  model::Status status = NewStatus(cfg, started_at, nullptr);
  status.local_apm = ProbeLocalAPM(cfg, Now());
  (void)runtime::WriteMachineDashboardSnapshot(cfg, identity::Identity{}, status);
  StatusPublisher publisher(nullptr, log);

  // 8. Enrollment, under its own limit derived from the interruptible context.
  EnrollmentState result;
  {
    auto [enroll_ctx, cancel] = enroll::ContextWithEnrollmentTimeout(interruptible);
    ScopedCancel release(cancel);
    if (Error e = enroll::Ensure(enroll_ctx, log, cfg, paths, &result)) {
      log("enrollment error: " + e.message());
    }
  }
  ApplyEnrollmentOverrides(result, &cfg);

  // 9. The last configuration the controller gave this agent.
  {
    Result<configpoller::Restored> restored =
        configpoller::Restore(paths.ConfigCache, result.identity.agent_uid,
                              result.identity.agent_id, result.identity.server_id, cfg);
    if (!restored.ok()) {
      log("cached controller config ignored: " + restored.error().message());
    } else if (restored->restored) {
      cfg = std::move(restored->config);
      log("restored last-known-good controller config: " + config::Hash(cfg));
    }
  }

  // 10. Runtime clients (fatal when unusable).
  Result<RuntimeClients> clients = NewRuntimeClients(*store, cfg, paths, result);
  if (!clients.ok()) {
    if (!once) log("agent cannot start: " + clients.error().message());
    return clients.error();
  }

  // 11. The status record of this run.
  status = NewStatus(cfg, started_at, &result);
  status.last_heartbeat_error = result.deferral;
  status.local_apm = ProbeLocalAPM(cfg, Now());

  // 12. APM manager; closed on every way out (the gateway is stopped then).
  std::unique_ptr<apm::Manager> apm_manager = apm::New(log, paths);
  Finally close_apm([&] { apm_manager->Close(); });

  // 14. Duration, over the interruptible context.
  Context run_ctx = interruptible;
  CancelFunc cancel_duration;
  if (duration.count() > 0) {
    auto [timed, cancel] = WithTimeout(interruptible, duration);
    run_ctx = timed;
    cancel_duration = cancel;
  }
  ScopedCancel release_duration(cancel_duration);

  // 15. APM worker.
  ManagerReconciler reconciler(apm_manager.get());
  APMWorker apm_worker(run_ctx, &reconciler);
  if (Error e = apm_worker.start_error()) return cannot_start("APM worker", e);

  // 16. First reconcile when enrolled.
  if (result.enrolled) {
    apm_worker.Queue(APMReconcileRequest{cfg, result.identity.agent_id, result.identity.server_id,
                                         clients->client});
  }

  // 17-18. Supervisor; a pending, revoked or deferred registration retries
  // in 30 s.
  Supervisor supervisor;
  {
    std::shared_ptr<SelfUpdateTracker> tracker =
        SelfUpdateTracker::New(paths.StateDir, paths.LogDir, kAgentVersion);
    tracker->set_config_path(config_path);
    supervisor.updates = std::move(tracker);
  }
  if (!result.enrolled && (!result.authorization_state.empty() || !result.deferral.empty())) {
    supervisor.SetAuthRetry(30s, &status);
  }

  // 19. First collection; 20. first heartbeat.
  (void)RunCollection(run_ctx, *store, &status, log, cfg, paths, result);
  {
    HeartbeatDeps deps = MakeHeartbeatDeps(run_ctx, log, cfg, config_path, paths, result,
                                           supervisor, status, *clients, apm_manager.get(), *store);
    deps.log_sent = once;
    TickHeartbeat(deps);
  }

  // 21. One upload drain in a one-shot run.
  if (once) TickUploadOnce(run_ctx, log, *clients, &result, &supervisor, &status, *store);

  // 22. Status, with what the first heartbeat's reply made of the update.
  status.enrolled = result.enrolled;
  status.update = UpdateStatusOf(supervisor.updates.get());
  status.auth_state =
      model::DeriveAuthState(result.authorization_state, supervisor.unauthorized, result.enrolled);
  (void)WriteStatus(paths.StatusFile, status);
  (void)runtime::WriteMachineDashboardSnapshot(cfg, result.identity, status);

  // 23. One-shot run.
  if (once) {
    log("one-shot run complete");
    return Error();
  }

  {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(g_before_loop_mu);
      hook = g_before_loop;
    }
    if (hook) hook();
  }

  // 24. The upload worker and the main loop, until the run context ends.
  UploadWorker upload_worker(run_ctx, *store);
  if (Error e = upload_worker.start_error()) return cannot_start("upload worker", e);
  MainLoop loop(LoopState{run_ctx, config_path, cfg, paths, log, *store, result, status, supervisor,
                          std::move(clients).value(), apm_manager.get(), apm_worker, publisher,
                          upload_worker});
  loop.Run();
  return Error();
}

}  // namespace tavrune::agent
