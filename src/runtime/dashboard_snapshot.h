// The machine dashboard snapshot: a sanitised copy of the all-users agent's
// status, identity and settings, published as "snapshot.json" in the machine
// dashboard folder (ProgramData\Tavrune\AgentDashboard) so that the
// dashboard of any signed-in user can show it, and read back only after its
// owner and access list have been checked.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "identity/identity.h"
#include "model/status.h"

namespace tavrune::runtime {

inline constexpr int kDashboardSchemaVersion = 1;

// Identity fields shown on the dashboard (each left out when empty).
struct DashboardIdentity {
  std::string AgentID;    // "agent_id"
  std::string ServerID;   // "server_id"
  std::string Hostname;   // "hostname"
  std::string FQDN;       // "fqdn"
  std::string Platform;   // "platform"
  std::string OSName;     // "os_name"
  std::string OSVersion;  // "os_version"
  bool operator==(const DashboardIdentity&) const = default;
};

// Settings shown on the dashboard.
struct DashboardConfigSnapshot {
  std::string ControllerURL;                     // "controller_url": public form
  std::string PolicyID;                          // "policy_id", left out when empty
  bool VerifyTLS = false;                        // "verify_tls"
  std::string DataDir;                           // "data_dir"
  int64_t HeartbeatIntervalSeconds = 0;          // "heartbeat_interval_seconds"
  int64_t UploadIntervalSeconds = 0;             // "upload_interval_seconds"
  int64_t CollectIntervalSeconds = 0;            // "collect_interval_seconds"
  std::string MonitoringProfile;                 // "monitoring_profile"
  std::map<std::string, bool> CollectorEnabled;  // "collector_enabled": all nine names
  bool operator==(const DashboardConfigSnapshot&) const = default;
};

struct DashboardSnapshot {
  int SchemaVersion = 0;           // "schema_version"
  OptionalTime GeneratedAt;        // "generated_at", RFC 3339 in UTC; empty = zero time
  model::Status Status;            // "status"
  DashboardIdentity Identity;      // "identity"
  DashboardConfigSnapshot Config;  // "config"
};

// Readers of the snapshot's parts (unknown keys are ignored).
Error FromJson(const nlohmann::json& j, DashboardIdentity* out);
Error FromJson(const nlohmann::json& j, DashboardConfigSnapshot* out);

// The snapshot's JSON text (two spaces per level) and its reverse.
std::string EncodeDashboardSnapshot(const DashboardSnapshot& snapshot);
Result<DashboardSnapshot> DecodeDashboardSnapshot(std::string_view text);

// The dashboard's parts of an identity and of a configuration (the
// controller URL in its public form, all nine collector switches).
DashboardIdentity DashboardIdentityFrom(const identity::Identity& id);
DashboardConfigSnapshot DashboardConfigFrom(const config::Config& cfg);

// Takes every error text of a status record through Redact: what the status
// file, the batches' agent_health and the controller are given.
void RedactStatusTexts(model::Status& status);

// Makes a status record fit for a user-readable place: the controller URL
// (given, since the record's own may be stale) in its public form and every
// error text cleaned of credentials and cut.
void CleanStatusTexts(model::Status& status, std::string_view controller_url);

// The snapshot of the given state, generated now: the status with the
// configuration's public controller URL and its error texts cleaned, the
// identity's dashboard fields and the settings summary. Touches no disk and
// leaves the caller's record as it was.
DashboardSnapshot NewDashboardSnapshot(const config::Config& cfg, const identity::Identity& id,
                                       const model::Status& status);

// Publishes the snapshot when the configuration's data directory is the
// machine data root (another data directory: nothing happens, no error):
// a ".snapshot-*.json" temporary file in the protected dashboard folder,
// written, flushed, given the dashboard access list and renamed over
// "snapshot.json". A failure leaves the previous snapshot and no temporary
// file.
Error WriteMachineDashboardSnapshot(const config::Config& cfg, const identity::Identity& id,
                                    const model::Status& status);

// The snapshot, when `config_path` is the installed all-users configuration
// (ProgramData\Tavrune\Agent\config\agent.yaml) and the snapshot passes the
// owner and access-list checks. Another path gives an error of kind kNotExist
// without touching the disk.
Result<DashboardSnapshot> ReadMachineDashboardSnapshot(const std::string& config_path);

// The snapshot path and true when `config_path` is the installed
// configuration; else {"", false}.
std::pair<std::string, bool> MachineDashboardPathForConfig(std::string_view config_path);
// The snapshot path and true when `data_dir` is the machine data root; else
// {"", false}. The setup program uses it to find the snapshot to remove.
std::pair<std::string, bool> MachineDashboardPathForDataDir(std::string_view data_dir);

// Exposed for tests of the package.
namespace dashboard_internal {
// The machine data root in the platform's own path form.
std::string MachineDataRootPath();
// "<parent of data_root>/AgentDashboard/snapshot.json".
std::string MachineDashboardSnapshotPath(std::string_view data_root);
// Scheme, host, port and path of a URL; "" when it does not parse or lacks
// a scheme or host.
std::string PublicControllerURL(std::string_view url);
// An error text through Redact (the one set of rules for every text the
// agent keeps, sends or shows), then cut to 2048 characters followed by
// "...".
std::string SanitizeDashboardError(std::string_view text);
}  // namespace dashboard_internal

}  // namespace tavrune::runtime
