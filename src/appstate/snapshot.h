// What the dashboard shows about the agent, as one read-only record: the
// status record, the identity, the service's state, controller reachability,
// the upload queue, the settings the window shows, the last log lines and
// where each part was read. Load assembles it from the published machine
// snapshot (the all-users installation) or from the agent's own files, and
// never fails: a part that cannot be read stays empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appstate/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "identity/identity.h"
#include "model/status.h"
#include "runtime/dashboard_snapshot.h"

namespace tavrune::appstate {

struct ControllerSnapshot {
  std::string URL;         // controller address as configured (public form)
  bool Reachable = false;  // the agent's heartbeats reach the controller
  bool Known = false;      // the status record shows at least one heartbeat outcome
  std::string Status;      // "connecting", "reporting" or "unreachable"
  std::string Message;     // explanation; empty while reporting
};

struct SpoolSnapshot {
  int64_t Depth = 0;  // batches waiting
  int64_t Bytes = 0;  // bytes held by the spool
  std::string Error;  // spool error text; Load leaves it empty
};

struct ConfigSnapshot {
  std::string ControllerURL;
  std::string PolicyID;
  bool VerifyTLS = false;
  std::string DataDir;
  int64_t HeartbeatIntervalSeconds = 0;
  int64_t UploadIntervalSeconds = 0;
  int64_t CollectIntervalSeconds = 0;
  std::string MonitoringProfile;  // "infrastructure", "apm", "combined" or empty
  // The nine collector switches ("cpu" ... "inventory").
  std::map<std::string, bool> CollectorEnabled;
  std::map<std::string, std::string> Labels;  // agent's own files only
};

struct PathSnapshot {
  std::string Status;
  std::string Spool;
  std::string Log;
  std::string Config;
};

struct Snapshot {
  Time Now{};          // when the record was assembled (UTC)
  Time PublishedAt{};  // the machine snapshot's generation time; zero from own files
  std::shared_ptr<const model::Status> Status;         // absent when unreadable
  std::shared_ptr<const identity::Identity> Identity;  // absent when unreadable
  ServiceSnapshot Service;
  ControllerSnapshot Controller;
  SpoolSnapshot Spool;
  ConfigSnapshot Config;
  std::vector<std::string> Logs;  // last lines of the agent log (own files only)
  PathSnapshot Paths;
};

// The sources Load reads; Default() is the real machine. Tests replace
// members.
struct Sources {
  std::function<Result<runtime::DashboardSnapshot>(const std::string& config_path)>
      machine_snapshot;
  std::function<ServiceSnapshot()> service;
  std::function<Time()> now;
  static Sources Default();
};

// The record for the configuration at `config_path` ("" = DefaultConfigPath()).
// `ctx` carries the caller's time limit; every source is local and Load
// finishes without consulting it.
Snapshot Load(const Context& ctx, const std::string& config_path);
Snapshot Load(const Context& ctx, const std::string& config_path, const Sources& sources);

// Controller reachability from the agent's status record.
ControllerSnapshot ControllerFromStatus(std::string_view url, const model::Status* status,
                                        int64_t heartbeat_interval_seconds, Time now);

// "config/agent.yaml" when that exists in the working directory, else the
// all-users configuration under ProgramData, else "config/agent.yaml".
std::string DefaultConfigPath();

// The settings the window shows, with the controller URL in its public form.
ConfigSnapshot ConfigFrom(const config::Config& cfg);

// The last `count` lines of a text file (count <= 0 means 100), CR LF read as
// LF and white space at both ends of the whole text trimmed; an empty or
// blank file gives one empty line, an unreadable one no lines. Control bytes
// other than tab are left out, and a run of NULs (a power cut's lost writes)
// ends the line it interrupts. Reads the file's end in blocks, not the whole
// file.
std::vector<std::string> TailLines(const std::string& path, int count);

// The identity file's record.
Result<identity::Identity> ReadIdentity(const std::string& path);

}  // namespace tavrune::appstate
