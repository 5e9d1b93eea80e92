#include "agent/agent.h"
#include "agent/internal.h"
#include "base/version.h"
#include "model/json_helpers.h"
#include "platform/fs.h"
#include "runtime/dashboard_snapshot.h"

namespace tavrune::agent {

Error WriteStatus(const std::string& path, const model::Status& status) {
  return platform::WriteFileInPlace(path, model::EncodeStatusFile(status), 0600);
}

Result<model::Status> ReadStatus(const std::string& config_path) {
  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg.ok()) return cfg.error();
  runtime::Paths paths = runtime::NewPaths(cfg->data_dir);
  Result<std::string> text = platform::ReadWholeFile(paths.StatusFile);
  if (!text.ok()) return text.error();
  Result<nlohmann::json> j = model::Parse(*text);
  if (!j.ok()) return j.error();
  model::Status status;
  if (Error e = model::FromJson(*j, &status)) return e;
  return status;
}

model::Status NewStatus(const config::Config& cfg, Time started_at, const EnrollmentState* result) {
  model::Status s;
  s.agent_version = kAgentVersion;
  s.controller_url = cfg.controller_url;
  s.started_at = started_at;
  if (result != nullptr) {
    s.agent_id = result->identity.agent_id;
    s.server_id = result->identity.server_id;
  }
  return s;
}

void StatusPublisher::Publish(const runtime::Paths& paths, const config::Config& cfg,
                              const identity::Identity& id, const model::Status& status) {
  Time now = clock_ ? clock_() : Now();
  // The snapshot's own time stamp stays out of the comparison, so an
  // unchanged agent rewrites both files once a minute.
  runtime::DashboardSnapshot snapshot = runtime::NewDashboardSnapshot(cfg, id, status);
  snapshot.GeneratedAt.reset();
  nlohmann::ordered_json both = nlohmann::ordered_json::object();
  both["status"] = model::ToJson(status);
  both["snapshot"] = nlohmann::ordered_json::parse(runtime::EncodeDashboardSnapshot(snapshot),
                                                   nullptr, /*allow_exceptions=*/false);
  std::string payload = model::Dump(both);
  if (payload == last_payload_ && last_published_at_ &&
      now - *last_published_at_ < std::chrono::seconds(60)) {
    return;
  }
  (void)WriteStatus(paths.StatusFile, status);
  (void)runtime::WriteMachineDashboardSnapshot(cfg, id, status);
  last_payload_ = std::move(payload);
  last_published_at_ = now;
}

}  // namespace tavrune::agent
