#include "agent/loop.h"

#include "agent/recovery.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "collectors/collectors.h"
#include "digest/digest.h"
#include "model/json_helpers.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/nativepath.h"
#include "uploader/uploader.h"

namespace tavrune::agent {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kDataDirChanged =
    "data_dir changed on disk; restart the agent to apply the new data directory";

}  // namespace

std::string FileStamp(const std::string& path) {
  if (TrimSpace(path).empty()) return "";
  Result<platform::FileInfo> info = platform::StatNoFollow(path);
  if (!info.ok()) return "error:" + path + ":" + info.error().message();
  if (!info->exists) return "missing:" + path;
  return path + ":" + std::to_string(info->size) + ":" +
         std::to_string(info->modified.time_since_epoch().count());
}

std::string AuthFileStamp(const runtime::Paths& paths) {
  return FileStamp(paths.CredentialFile) + "|" + FileStamp(paths.CredentialMeta) + "|" +
         FileStamp(paths.PendingSecret);
}

MainLoop::MainLoop(LoopState state) : s_(std::move(state)) {
  auto now = SteadyClock::now();
  for (int i = 0; i < kSourceCount; ++i) {
    tickers_[i].period = PeriodOf(static_cast<Source>(i));
    tickers_[i].next = now + tickers_[i].period;
  }
  // No watch stamp yet: the first watch tick reads the file once, so an edit
  // made while the agent was starting is not missed.
  watch_stamp_.clear();
  credential_stamp_ = AuthFileStamp(s_.paths);
  settings_fingerprint_ = LocalSettingsFingerprint(s_.cfg);
  connection_fingerprint_ = RuntimeConnectionFingerprint(s_.cfg, s_.result);
}

std::chrono::nanoseconds MainLoop::PeriodOf(Source s) const {
  switch (s) {
    case kCollection:
      return config::Duration(s_.cfg.collect_interval_seconds, 60s);
    case kHeartbeat:
      return config::Duration(s_.cfg.heartbeat_interval_seconds, 30s);
    case kUpload:
      return config::Duration(s_.cfg.upload_interval_seconds, 30s);
    case kConfig:
      return config::Duration(s_.cfg.config_interval_seconds, 120s);
    case kWatch:
      return 5s;
    case kAPM:
      return 10s;
    case kSourceCount:
      break;
  }
  return 60s;
}

void MainLoop::Run() {
  std::mutex mu;
  std::condition_variable cv;
  bool outcome_ready = false;
  bool update_changed = false;
  DoneRegistration wake = s_.ctx.OnDone([&] {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  });
  s_.upload_worker.SetOutcomeNotifier([&] {
    std::lock_guard<std::mutex> lock(mu);
    outcome_ready = true;
    cv.notify_all();
  });
  // A change of the update's state (from a heartbeat, a command or the
  // change's worker) reaches the status file at once, not at the next
  // heartbeat. The worker outlives the loop: the notifier goes first.
  UpdateTracker* const updates = s_.supervisor.updates.get();
  if (updates) {
    updates->SetChangeNotifier([&] {
      std::lock_guard<std::mutex> lock(mu);
      update_changed = true;
      cv.notify_all();
    });
  }
  Finally forget_updates([updates] {
    if (updates) updates->SetChangeNotifier(nullptr);
  });
  // A change made since the start-up status write (a request of the first
  // heartbeat whose manifest came back meanwhile) told no one: the record is
  // copied once now that every later change is heard.
  s_.status.update = UpdateStatusOf(updates);
  // Hand the first uploader over, as every later one is handed over.
  AfterEvent(/*wake_upload=*/true);
  bool prefer_outcome = false;
  for (;;) {
    // Wait for the earliest ticker, an upload outcome or the end of the run
    // context.
    std::optional<Source> ready;
    {
      std::unique_lock<std::mutex> lock(mu);
      for (;;) {
        if (s_.ctx.Done()) break;
        if (outcome_ready || update_changed) break;
        auto now = SteadyClock::now();
        auto earliest = tickers_[0].next;
        for (const auto& t : tickers_) earliest = std::min(earliest, t.next);
        if (auto hold = s_.publisher.HoldDeadline()) earliest = std::min(earliest, *hold);
        if (earliest <= now) break;
        cv.wait_until(lock, earliest);
      }
    }
    if (s_.ctx.Done()) {
      s_.upload_worker.SetOutcomeNotifier(nullptr);
      s_.log("agent stopping: " + s_.ctx.Err().message());
      // What a held publish was waiting to write.
      s_.publisher.ReleaseHold();
      s_.status.update = UpdateStatusOf(updates);
      s_.publisher.Publish(s_.paths, s_.cfg, s_.result.identity, s_.status);
      return;
    }
    bool update_ready = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      update_ready = std::exchange(update_changed, false);
    }
    if (update_ready) {
      // Only here and at a heartbeat (which asks the tracker anyway) is the
      // record copied: asking it may read a setup's log.
      s_.status.update = UpdateStatusOf(updates);
      AfterEvent(false);
      continue;
    }
    // The upload that held the status files back did not report in time.
    if (auto hold = s_.publisher.HoldDeadline(); hold && *hold <= SteadyClock::now()) {
      s_.publisher.Publish(s_.paths, s_.cfg, s_.result.identity, s_.status);
    }
    // Outcomes and ticks take turns when both are ready, so neither starves.
    bool tick_ready = false;
    for (const auto& t : tickers_) tick_ready |= t.next <= SteadyClock::now();
    if ((prefer_outcome || !tick_ready) && [&] {
          std::lock_guard<std::mutex> lock(mu);
          return outcome_ready;
        }()) {
      prefer_outcome = false;
      std::optional<UploadOutcome> outcome = s_.upload_worker.TryTakeOutcome();
      {
        std::lock_guard<std::mutex> lock(mu);
        outcome_ready = s_.upload_worker.HasOutcome();
      }
      if (outcome) {
        ApplyUploadOutcome(*outcome, generation_, &s_.status, &s_.supervisor, s_.log);
        if (outcome->generation == generation_) {
          // Kept on the monotonic clock, so that its display follows a step
          // of the wall clock.
          upload_retry_due_.reset();
          if (outcome->next_upload_attempt) {
            upload_retry_due_ =
                s_.supervisor.MonoNow() +
                SaturatingSince(*outcome->next_upload_attempt, s_.supervisor.NowUtc());
          }
        }
        s_.publisher.ReleaseHold();
        AfterEvent(false);
      }
      continue;
    }
    prefer_outcome = true;
    // One ready ticker per turn, taken in rotation so none starves.
    auto now = SteadyClock::now();
    for (int i = 0; i < kSourceCount; ++i) {
      int idx = (rotation_ + i) % kSourceCount;
      if (tickers_[idx].next <= now) {
        ready = static_cast<Source>(idx);
        rotation_ = (idx + 1) % kSourceCount;
        break;
      }
    }
    if (!ready) continue;
    Ticker& t = tickers_[*ready];
    const SteadyClock::time_point tick = t.next;
    // A ticker that fell behind fires once and then keeps its rhythm.
    t.next += t.period;
    if (t.next <= now) t.next = now + t.period;
    Handle(*ready, tick);
    AfterEvent(*ready == kCollection || *ready == kHeartbeat || *ready == kUpload);
  }
}

void MainLoop::Handle(Source s, SteadyClock::time_point tick) {
  switch (s) {
    case kCollection:
      (void)RunCollection(s_.ctx, s_.store, &s_.status, s_.log, s_.cfg, s_.paths, s_.result, tick);
      break;
    case kHeartbeat: {
      // An enrollment attempt may hold the loop for its whole time limit:
      // what the status files were held back for (the refusal of the
      // credentials, say) is written before it, not after.
      if ((!s_.result.enrolled || s_.supervisor.unauthorized) && s_.publisher.HoldDeadline()) {
        s_.publisher.ReleaseHold();
        s_.publisher.Publish(s_.paths, s_.cfg, s_.result.identity, s_.status);
      }
      HeartbeatDeps deps =
          MakeHeartbeatDeps(s_.ctx, s_.log, s_.cfg, s_.config_path, s_.paths, s_.result,
                            s_.supervisor, s_.status, s_.clients, s_.apm_manager, s_.store);
      TickHeartbeat(deps);
    } break;
    case kUpload:
      break;
    case kConfig:
      if (s_.supervisor.Gate(s_.result) && s_.clients.poller) {
        PollConfigWithForce(s_.ctx, s_.cfg, *s_.clients.poller, s_.status, false, s_.log);
      }
      break;
    case kWatch:
      WatchLocalSettings();
      break;
    case kAPM:
      s_.apm_worker.Queue(APMReconcileRequest{
          s_.cfg, s_.result.identity.agent_id, s_.result.identity.server_id,
          s_.result.enrolled ? s_.clients.client : std::shared_ptr<client::Client>()});
      s_.status.local_apm = s_.apm_manager->Snapshot();
      break;
    case kSourceCount:
      break;
  }
}

namespace {
// The connection settings that both fingerprints begin with.
nlohmann::ordered_json ConnectionSettings(const config::Config& cfg) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["controller_url"] = cfg.controller_url;
  j["proxy_url"] = cfg.proxy_url;
  j["verify_tls"] = cfg.verify_tls;
  j["controller_ca_file"] = cfg.security.controller_ca_file;
  j["controller_ca_file_sig"] = FileStamp(cfg.security.controller_ca_file);
  return j;
}
}  // namespace

std::string LocalSettingsFingerprint(const config::Config& cfg) {
  nlohmann::ordered_json j = ConnectionSettings(cfg);
  j["apm_enabled"] = cfg.apm.enabled;
  j["apm_profile"] = cfg.apm.profile;
  return digest::Sha256Hex(model::Dump(j));
}

std::string RuntimeConnectionFingerprint(const config::Config& cfg, const EnrollmentState& result) {
  nlohmann::ordered_json j = ConnectionSettings(cfg);
  j["agent_id"] = result.identity.agent_id;
  j["server_id"] = result.identity.server_id;
  j["api_key"] = result.api_key;
  j["enrolled"] = result.enrolled;
  return digest::Sha256Hex(model::Dump(j));
}

void MainLoop::WatchLocalSettings() {
  std::string stamp = FileStamp(s_.config_path) + "|" + AuthFileStamp(s_.paths);
  if (stamp == watch_stamp_) return;
  watch_stamp_ = stamp;
  if (!RefreshLocalRuntime()) return;
  std::string connection = RuntimeConnectionFingerprint(s_.cfg, s_.result);
  if (connection == connection_fingerprint_) {
    // Same binding: keep the clients in use, so no new replay generation.
    s_.clients = previous_clients_;
    return;
  }
  s_.supervisor.ResetAfterRuntimeClientRefresh(&s_.status, s_.result);
  collectors::ResetSchedule();
}

bool MainLoop::RefreshLocalRuntime() {
  const LogFunc& log = s_.log;
  Result<config::Config> loaded = config::Load(s_.config_path);
  if (!loaded.ok()) {
    s_.status.last_config_error = "local config reload failed: " + loaded.error().message();
    log(s_.status.last_config_error);
    NameLocalRefusal(s_.status.last_config_error);
    return false;
  }
  std::string settings = LocalSettingsFingerprint(*loaded);
  std::string credentials = AuthFileStamp(s_.paths);
  bool settings_changed = settings != settings_fingerprint_;
  const bool same_data_dir =
      nativepath::Clean(loaded->data_dir) == nativepath::Clean(s_.paths.DataDir);
  if (same_data_dir) {
    ForgetLocalRefusal();
  } else if (local_refusal_ != kDataDirChanged) {
    // Said once, whatever else the file changes or leaves as it was.
    NameLocalRefusal(kDataDirChanged);
    s_.status.last_config_error = kDataDirChanged;
    log(kDataDirChanged);
  }
  if (!settings_changed && credentials == credential_stamp_) return false;
  // Restored when the new clients cannot be built, so that the configuration
  // never names a controller that the running clients do not talk to.
  const config::Config cfg_before = s_.cfg;
  const EnrollmentState result_before = s_.result;
  if (settings_changed) {
    if (!same_data_dir) {
      // Nothing of the file is applied.
      settings_fingerprint_ = settings;
      return false;
    }
    config::Config& cfg = s_.cfg;
    bool connection_change = cfg.controller_url != loaded->controller_url ||
                             cfg.proxy_url != loaded->proxy_url ||
                             cfg.verify_tls != loaded->verify_tls ||
                             cfg.security.controller_ca_file != loaded->security.controller_ca_file;
    cfg.controller_url = loaded->controller_url;
    cfg.proxy_url = loaded->proxy_url;
    cfg.verify_tls = loaded->verify_tls;
    cfg.security.controller_ca_file = loaded->security.controller_ca_file;
    if (!loaded->apm.profile.empty() && loaded->apm.profile != cfg.apm.profile) {
      if (Error e = config::ApplyProfile(cfg, loaded->apm.profile)) {
        KeepRunningSettings(cfg_before, result_before, e.message());
        return false;
      }
    }
    cfg.apm.enabled = loaded->apm.enabled;
    if (connection_change) {
      cfg.config_etag.clear();
      cfg.config_version = 0;
    }
    settings_fingerprint_ = settings;
    log("local connection settings applied: controller=" + URLWithoutUserInfo(cfg.controller_url));
  }
  EnrollmentState result;
  {
    auto [ctx, cancel] = enroll::ContextWithEnrollmentTimeout(s_.ctx);
    ScopedCancel release(cancel);
    Error e = enroll::Ensure(ctx, log, s_.cfg, s_.paths, &result);
    credential_stamp_ = AuthFileStamp(s_.paths);
    if (e) {
      const std::string text = "local enrollment refresh failed: " + e.message();
      if (settings_changed) {
        // The copied connection settings go back until enrollment with them
        // succeeds, so configuration and clients keep naming one controller.
        KeepRunningSettings(cfg_before, result_before, text);
      } else {
        s_.status.last_config_error = text;
        log(text);
      }
      return false;
    }
  }
  ApplyEnrollmentOverrides(result, &s_.cfg);
  s_.result = std::move(result);
  Result<RuntimeClients> clients = NewRuntimeClients(s_.store, s_.cfg, s_.paths, s_.result);
  if (!clients.ok()) {
    KeepRunningSettings(cfg_before, result_before,
                        "runtime client rebuild failed: " + clients.error().message());
    return false;
  }
  previous_clients_ = s_.clients;
  s_.clients = std::move(clients).value();
  s_.status.last_config_error.clear();
  // A deferral is said until a registration goes through.
  if (!s_.result.deferral.empty()) {
    s_.status.last_heartbeat_error = s_.result.deferral;
  } else if (StartsWith(s_.status.last_heartbeat_error, enroll::kDeferralPrefix)) {
    s_.status.last_heartbeat_error.clear();
  }
  s_.status.controller_url = s_.cfg.controller_url;
  s_.status.agent_id = s_.result.identity.agent_id;
  s_.status.server_id = s_.result.identity.server_id;
  log("runtime client refreshed: controller=" + URLWithoutUserInfo(s_.cfg.controller_url) +
      " agent_id=" + s_.result.identity.agent_id + " server_id=" + s_.result.identity.server_id);
  return true;
}

void MainLoop::KeepRunningSettings(const config::Config& cfg_before,
                                   const EnrollmentState& result_before, const std::string& text) {
  // The old clients keep running with the old settings, and the watch stays
  // stale so that the next tick tries again (logged once per failure text).
  s_.cfg = cfg_before;
  s_.result = result_before;
  settings_fingerprint_.clear();
  watch_stamp_.clear();
  if (text != s_.status.last_config_error) s_.log(text);
  s_.status.last_config_error = text;
}

void MainLoop::NameLocalRefusal(const std::string& text) {
  // A refusal named before gives way to the new one.
  if (!local_refusal_.empty() && s_.status.last_config_error == local_refusal_) {
    s_.status.last_config_error = text;
  }
  local_refusal_ = text;
}

void MainLoop::ForgetLocalRefusal() {
  if (local_refusal_.empty()) return;
  if (s_.status.last_config_error == local_refusal_) s_.status.last_config_error.clear();
  local_refusal_.clear();
}

void MainLoop::ScheduleEnrollmentAttempt() {
  if (s_.result.enrolled && !s_.supervisor.unauthorized) return;
  Ticker& heartbeat = tickers_[kHeartbeat];
  const SteadyClock::time_point now = SteadyClock::now();
  if (s_.supervisor.auth_retry_due) {
    // The attempt is made when its wait ends, not at the heartbeat tick after
    // that; the heartbeat rhythm then counts from there.
    const std::chrono::nanoseconds wait = std::max<std::chrono::nanoseconds>(
        *s_.supervisor.auth_retry_due - s_.supervisor.MonoNow(), std::chrono::nanoseconds(0));
    heartbeat.next = std::min(heartbeat.next, now + wait);
    return;
  }
  // No wait of its own (credentials just refused): the attempt comes at the
  // next heartbeat tick, which is what the status shows.
  const Time at = SaturatingAdd(s_.supervisor.NowUtc(),
                                std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::max(heartbeat.next - now, SteadyClock::duration(0))));
  if (!s_.status.next_retry_at ||
      SaturatingAbs(SaturatingSince(at, *s_.status.next_retry_at)) >= 1s) {
    s_.status.next_retry_at = at;
  }
}

void MainLoop::AfterEvent(bool wake_upload) {
  // The upload worker follows the supervisor.
  const bool active = s_.result.enrolled && !s_.supervisor.unauthorized;
  if (!active) s_.upload_worker.SetEnabled(false);
  bool handed = false;
  if (s_.clients.uploader && s_.clients.uploader != handed_uploader_) {
    handed_uploader_ = s_.clients.uploader;
    generation_ = s_.upload_worker.SetUploader(std::make_shared<UploaderDrainer>(handed_uploader_));
    handed = true;
    // The binding of the clients now in use (a rebuild by the watch or by
    // authorization recovery), which the next settings change compares with.
    connection_fingerprint_ = RuntimeConnectionFingerprint(s_.cfg, s_.result);
  }
  s_.upload_worker.SetNotBefore(s_.supervisor.next_attempt_due);
  if (active) {
    s_.upload_worker.SetEnabled(true);
    if (wake_upload || handed) {
      s_.upload_worker.Wake();
      s_.publisher.HoldForUpload();
    }
  }
  // Ticker periods follow the configuration (enrollment, recovery and the
  // controller configuration may change them).
  static constexpr const char* kNames[] = {"collection", "heartbeat", "upload", "config"};
  for (int i = kCollection; i <= kConfig; ++i) {
    auto period = PeriodOf(static_cast<Source>(i));
    if (period != tickers_[i].period) {
      tickers_[i].period = period;
      tickers_[i].next = SteadyClock::now() + period;
      s_.log(std::string(kNames[i]) + " interval updated to " + FormatDuration(period));
    }
  }
  // The shown retry times are where the waits really end: after a step of
  // the wall clock too, and an upload never before the supervisor's next
  // attempt.
  s_.supervisor.RefreshShownTimes(&s_.status);
  ScheduleEnrollmentAttempt();
  if (upload_retry_due_) {
    MonoTime due = *upload_retry_due_;
    if (s_.supervisor.next_attempt_due && *s_.supervisor.next_attempt_due > due) {
      due = *s_.supervisor.next_attempt_due;
    }
    const Time shown = ShownTime(due, s_.supervisor.MonoNow(), s_.supervisor.NowUtc());
    if (!s_.status.next_upload_retry_at ||
        SaturatingAbs(SaturatingSince(shown, *s_.status.next_upload_retry_at)) >= 1s) {
      s_.status.next_upload_retry_at = shown;
    }
  }
  // A configuration poll that went through says nothing of the local file:
  // its refusal is named again while no other error is.
  if (s_.status.last_config_error.empty()) s_.status.last_config_error = local_refusal_;
  s_.status.controller_url = s_.cfg.controller_url;
  s_.status.agent_id = s_.result.identity.agent_id;
  s_.status.server_id = s_.result.identity.server_id;
  s_.status.enrolled = s_.result.enrolled;
  s_.status.auth_state = model::DeriveAuthState(s_.result.authorization_state,
                                                s_.supervisor.unauthorized, s_.result.enrolled);
  s_.publisher.Publish(s_.paths, s_.cfg, s_.result.identity, s_.status);
  platform::TrimHeapIfOverLimit();
}

}  // namespace tavrune::agent

namespace tavrune::agent {

void ApplyUploadOutcome(const UploadOutcome& outcome, uint64_t generation, model::Status* status,
                        Supervisor* supervisor, const LogFunc& log) {
  status->queue_depth = outcome.queue.depth;
  status->spool_bytes = outcome.queue.bytes;
  status->quarantined_batches = outcome.quarantine.depth;
  status->quarantined_bytes = outcome.quarantine.bytes;
  status->quarantined_original_bytes = outcome.quarantine.original_bytes;
  // The batch that holds the queue is named after the outcome's own line,
  // whatever the generation: the controller did answer it.
  auto name_held_batch = [&] {
    if (outcome.refused) log(uploader::RefusedBatchLine(*outcome.refused));
  };
  if (outcome.generation != generation) {
    if (outcome.err) {
      log("ignored stale upload outcome after runtime client refresh: " + outcome.err.message());
    }
    name_held_batch();
    return;
  }
  // An upload waits for the supervisor's next attempt as well: the time
  // shown and said is the later of the two.
  status->next_upload_retry_at = outcome.next_upload_attempt;
  if (outcome.next_upload_attempt && supervisor->next_attempt_at &&
      *supervisor->next_attempt_at > *outcome.next_upload_attempt) {
    status->next_upload_retry_at = supervisor->next_attempt_at;
  }
  if (outcome.uploaded > 0) status->last_upload = supervisor->NowUtc();
  const bool spool_pause = Is(outcome.err, spool::ErrAckPending());
  if (supervisor->upload_paused_by_spool && !spool_pause) {
    supervisor->upload_paused_by_spool = false;
    log("spool deleted the delivered batch(es); uploads resumed");
  }
  if (outcome.err) {
    status->last_upload_error = outcome.err.message();
    supervisor->upload_error_names_quarantine = uploader::IsQuarantined(outcome.err);
    const std::string depth = std::to_string(outcome.queue.depth);
    if (spool_pause) {
      // Once, not at every retry of the delete.
      if (!supervisor->upload_paused_by_spool) {
        log("upload paused: " + outcome.err.message() +
            "; the controller has them, so they are not sent again; retrying the delete");
      }
      supervisor->upload_paused_by_spool = true;
    } else if (client::IsUnauthorized(outcome.err)) {
      supervisor->OnError(outcome.err, status, log);
    } else if (uploader::IsQuarantined(outcome.err)) {
      log("upload isolated terminal batch(es); queue_depth=" + depth + " quarantined=" +
          std::to_string(outcome.quarantine.depth) + ": " + outcome.err.message());
    } else if (auto delay = uploader::RetryAfterOf(outcome.err)) {
      std::chrono::nanoseconds wait = *delay;
      if (supervisor->next_attempt_due) {
        wait = std::max<std::chrono::nanoseconds>(
            wait, *supervisor->next_attempt_due - supervisor->MonoNow());
      }
      log("upload deferred; queue_depth=" + depth + " next_retry=" + RoundedDuration(wait) + ": " +
          uploader::RetryableCauseOf(outcome.err).message());
    } else {
      log("upload paused until the next scheduled attempt; queue_depth=" + depth + ": " +
          outcome.err.message());
    }
  } else {
    // Batches set aside stay named until one is delivered: a drain that
    // found nothing to send says nothing about them.
    if (outcome.uploaded > 0 || !supervisor->upload_error_names_quarantine) {
      status->last_upload_error.clear();
      supervisor->upload_error_names_quarantine = false;
    }
    if (outcome.uploaded > 0) {
      log("uploaded " + std::to_string(outcome.uploaded) +
          " batch(es); queue_depth=" + std::to_string(outcome.queue.depth) +
          " spool_bytes=" + std::to_string(outcome.queue.bytes));
    }
  }
  name_held_batch();
}

}  // namespace tavrune::agent
