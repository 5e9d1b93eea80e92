// The main loop: one thread owns the configuration copy, the enrollment
// result, the status record, the supervisor and the controller clients, and
// reacts to six periodic timers and to the end of the run context.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "agent/apm_worker.h"
#include "agent/internal.h"
#include "agent/supervisor.h"
#include "agent/upload_worker.h"
#include "apm/manager.h"
#include "base/context.h"
#include "configpoller/configpoller.h"
#include "uploader/uploader.h"

namespace tavrune::agent {

// The controller clients of the running agent, built together and never
// changed afterwards.
struct RuntimeClients {
  std::shared_ptr<client::Client> client;
  std::shared_ptr<uploader::Uploader> uploader;
  std::shared_ptr<configpoller::Poller> poller;
};

// One controller configuration poll: records the attempt in the status
// record and, when the controller changed the configuration, replaces it.
void PollConfigWithForce(const Context& ctx, config::Config& cfg, configpoller::Poller& poller,
                         model::Status& status, bool force, const LogFunc& log);

// The results uploader as the upload worker's drainer.
class UploaderDrainer : public BatchDrainer {
 public:
  explicit UploaderDrainer(std::shared_ptr<uploader::Uploader> u) : u_(std::move(u)) {}
  DrainReport Drain(const Context& ctx, int limit) override {
    auto r = u_->Drain(ctx, limit);
    return {r.uploaded, r.err, std::move(r.refused)};
  }
  DrainReport DrainGeneration(const Context& ctx, int limit, uint64_t generation) override {
    auto r = u_->DrainGeneration(ctx, limit, generation);
    return {r.uploaded, r.err, std::move(r.refused)};
  }

 private:
  std::shared_ptr<uploader::Uploader> u_;
};

// SHA-256 fingerprints of the local connection settings, and of the
// connection binding of a set of clients; in memory only.
std::string LocalSettingsFingerprint(const config::Config& cfg);
std::string RuntimeConnectionFingerprint(const config::Config& cfg, const EnrollmentState& result);

// Builds the runtime clients for the configuration and enrollment result.
Result<RuntimeClients> NewRuntimeClients(spool::Store& store, const config::Config& cfg,
                                         const runtime::Paths& paths,
                                         const EnrollmentState& result);

// Applies one outcome of the upload worker to the status record (on the
// loop thread); `generation` is the one the last SetUploader returned.
void ApplyUploadOutcome(const UploadOutcome& outcome, uint64_t generation, model::Status* status,
                        Supervisor* supervisor, const LogFunc& log);

// The one upload drain of a one-shot run.
void TickUploadOnce(const Context& ctx, const LogFunc& log, const RuntimeClients& clients,
                    EnrollmentState* result, Supervisor* supervisor, model::Status* status,
                    spool::Store& store);

// The APM manager as the worker's reconciler.
class ManagerReconciler : public APMReconciler {
 public:
  explicit ManagerReconciler(apm::Manager* manager) : manager_(manager) {}
  void Reconcile(const Context& ctx, const config::Config& cfg, const std::string& agent_id,
                 const std::string& server_id,
                 const std::shared_ptr<client::Client>& client) override {
    manager_->Reconcile(ctx, cfg, agent_id, server_id, client);
  }

 private:
  apm::Manager* manager_;
};

// The run state that the loop works on; owned by Run, borrowed here.
struct LoopState {
  Context ctx;
  std::string config_path;
  config::Config& cfg;
  const runtime::Paths& paths;
  LogFunc log;
  spool::Store& store;
  EnrollmentState& result;
  model::Status& status;
  Supervisor& supervisor;
  RuntimeClients clients;
  apm::Manager* apm_manager;
  APMWorker& apm_worker;
  StatusPublisher& publisher;
  UploadWorker& upload_worker;
};

class MainLoop {
 public:
  explicit MainLoop(LoopState state);
  // Runs until the run context ends; logs "agent stopping: <reason>".
  void Run();

 private:
  enum Source { kCollection, kHeartbeat, kUpload, kConfig, kWatch, kAPM, kSourceCount };
  struct Ticker {
    std::chrono::nanoseconds period{};
    std::chrono::steady_clock::time_point next{};
  };

  std::chrono::nanoseconds PeriodOf(Source s) const;
  // `tick`: the time at which the source's timer was due.
  void Handle(Source s, std::chrono::steady_clock::time_point tick);
  void AfterEvent(bool wake_upload);
  // While the agent waits to enroll (or to recover after its credentials were
  // refused): the heartbeat ticker fires when the attempt is due, and the
  // status's next_retry_at says when that is.
  void ScheduleEnrollmentAttempt();
  void WatchLocalSettings();
  bool RefreshLocalRuntime();
  // Puts the configuration and result from before a failed settings change
  // back and records `text` as the configuration error.
  void KeepRunningSettings(const config::Config& cfg_before, const EnrollmentState& result_before,
                           const std::string& text);
  // The configuration file's refusal (it does not load, or it moves the data
  // folder): named in last_config_error until the file is read again and
  // accepted, also after a configuration poll cleared the field.
  void NameLocalRefusal(const std::string& text);
  void ForgetLocalRefusal();

  LoopState s_;
  std::array<Ticker, kSourceCount> tickers_{};
  int rotation_ = 0;
  std::string watch_stamp_;
  std::string credential_stamp_;
  std::string settings_fingerprint_;
  std::string connection_fingerprint_;
  std::string local_refusal_;
  RuntimeClients previous_clients_;
  std::shared_ptr<uploader::Uploader> handed_uploader_;
  uint64_t generation_ = 0;
  // When the upload worker said it starts its next drain by itself.
  std::optional<MonoTime> upload_retry_due_;
};

}  // namespace tavrune::agent
