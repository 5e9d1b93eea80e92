#include "agent/agent.h"
#include "agent/internal.h"
#include "base/strings.h"
#include "base/version.h"
#include "model/json_helpers.h"
#include "platform/fs.h"
#include "runtime/dashboard_snapshot.h"

namespace tavrune::agent {

namespace {
// The status file (mode 0600) is written to a temporary file beside it, which
// then replaces it: a reader sees the old text or the new one, never an
// empty or half-written file. It is not flushed to the disk first: it is
// rewritten at every change of the status (several times a minute on a busy
// agent), and what a crash could cost is the last of those rewrites, which
// the next one replaces.
// The status file's text: the record with its error texts redacted, as no
// credential that an error quotes (a proxy's address, say) may be kept.
std::string StoredStatusText(const model::Status& status) {
  model::Status redacted = status;
  runtime::RedactStatusTexts(redacted);
  return model::EncodeStatusFile(redacted);
}

Error WriteStatusText(const std::string& path, const std::string& text, bool sync = false) {
  platform::AtomicWriteOptions options;
  options.temp_prefix = ".status-";
  options.temp_suffix = ".tmp";
  options.mode = 0600;
  options.sync = sync;
  return platform::WriteFileAtomic(path, text, options);
}
}  // namespace

Error WriteStatus(const std::string& path, const model::Status& status) {
  return WriteStatusText(path, StoredStatusText(status));
}

Error WriteStatusDurably(const std::string& path, const model::Status& status) {
  return WriteStatusText(path, StoredStatusText(status), /*sync=*/true);
}

Result<model::Status> ReadStatusFile(const std::string& path) {
  uint64_t size = 0;
  Result<std::string> text = platform::ReadRegularFile(path, kMaxStatusFileBytes + 1, &size);
  if (!text.ok()) return text.error();
  if (size > kMaxStatusFileBytes || text->size() > kMaxStatusFileBytes) {
    return Error::New("status file " + Quote(path) + " is larger than " +
                      std::to_string(kMaxStatusFileBytes) + " bytes");
  }
  return model::Decode<model::Status>(*text);
}

Result<model::Status> ReadStatus(const std::string& config_path) {
  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg.ok()) return cfg.error();
  return ReadStatusFile(runtime::NewPaths(cfg->data_dir).StatusFile);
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

std::chrono::steady_clock::time_point StatusPublisher::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void StatusPublisher::HoldForUpload() {
  if (!hold_until_) hold_until_ = Now() + kUploadHold;
}

void StatusPublisher::ReleaseHold() {
  hold_until_.reset();
}

void StatusPublisher::Publish(const runtime::Paths& paths, const config::Config& cfg,
                              const identity::Identity& id, const model::Status& status) {
  const auto now = Now();
  if (hold_until_) {
    if (now < *hold_until_) return;
    hold_until_.reset();
  }
  // The snapshot is made of the status record (its texts cleaned with the
  // controller address), the identity's and the configuration's dashboard
  // parts and its own time stamp. Comparing those parts, not the snapshot's
  // text, finds the same changes with one encoding of the record per turn;
  // the time stamp stays out, so an unchanged agent rewrites both files once
  // a minute.
  std::string status_text = StoredStatusText(status);
  runtime::DashboardIdentity dash_id = runtime::DashboardIdentityFrom(id);
  runtime::DashboardConfigSnapshot dash_cfg = runtime::DashboardConfigFrom(cfg);
  if (last_published_at_ && status_text == last_status_text_ &&
      cfg.controller_url == last_controller_url_ && dash_id == last_identity_ &&
      dash_cfg == last_config_ && now - *last_published_at_ < std::chrono::seconds(60)) {
    return;
  }
  Error written = WriteStatusText(paths.StatusFile, status_text);
  (void)runtime::WriteMachineDashboardSnapshot(cfg, id, status);
  if (written) {
    // Said once; the next event tries again, as nothing counts as written.
    if (!write_failing_ && log_) log_("status file cannot be written: " + written.message());
    write_failing_ = true;
    return;
  }
  if (write_failing_ && log_) log_("status file written again: " + paths.StatusFile);
  write_failing_ = false;
  last_status_text_ = std::move(status_text);
  last_controller_url_ = cfg.controller_url;
  last_identity_ = std::move(dash_id);
  last_config_ = std::move(dash_cfg);
  last_published_at_ = now;
}

}  // namespace tavrune::agent
