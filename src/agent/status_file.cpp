#include "agent/agent.h"
#include "agent/internal.h"
#include "base/version.h"
#include "model/json_helpers.h"
#include "platform/fs.h"
#include "runtime/dashboard_snapshot.h"

namespace tavrune::agent {

namespace {
// The status file is written in place with mode 0600.
Error WriteStatusText(const std::string& path, const std::string& text) {
  return platform::WriteFileInPlace(path, text, 0600);
}
}  // namespace

Error WriteStatus(const std::string& path, const model::Status& status) {
  return WriteStatusText(path, model::EncodeStatusFile(status));
}

Result<model::Status> ReadStatus(const std::string& config_path) {
  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg.ok()) return cfg.error();
  runtime::Paths paths = runtime::NewPaths(cfg->data_dir);
  Result<std::string> text = platform::ReadWholeFile(paths.StatusFile);
  if (!text.ok()) return text.error();
  return model::Decode<model::Status>(*text);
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
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  // The snapshot's own time stamp stays out of the comparison, so an
  // unchanged agent rewrites both files once a minute.
  runtime::DashboardSnapshot snapshot = runtime::NewDashboardSnapshot(cfg, id, status);
  snapshot.GeneratedAt.reset();
  std::string status_text = model::EncodeStatusFile(status);
  std::string payload = status_text + "\n" + runtime::EncodeDashboardSnapshot(snapshot);
  if (payload == last_payload_ && last_published_at_ &&
      now - *last_published_at_ < std::chrono::seconds(60)) {
    return;
  }
  (void)WriteStatusText(paths.StatusFile, status_text);
  (void)runtime::WriteMachineDashboardSnapshot(cfg, id, status);
  last_payload_ = std::move(payload);
  last_published_at_ = now;
}

}  // namespace tavrune::agent
