/*
 * Builds, writes and reads the machine-wide dashboard snapshot, a JSON document that holds the
 * status, the identity and a cleaned view of the configuration. NewDashboardSnapshot copies its
 * inputs and strips the controller URL and every status error text down to their public form;
 * EncodeDashboardSnapshot and DecodeDashboardSnapshot map the snapshot to and from JSON.
 * WriteMachineDashboardSnapshot publishes only for the all-users data root: it writes a uniquely
 * named temporary file, syncs it, sets its mode and protection, then replaces the target with it.
 * ReadMachineDashboardSnapshot accepts only the installed configuration's snapshot and rejects
 * another schema or a missing time.
 */
#include "runtime/dashboard_snapshot.h"

#include <curl/curl.h>

#include <memory>
#include <random>
#include <vector>

#include "base/fspath.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/winpath.h"
#include "model/json_helpers.h"
#include "platform/fs.h"
#include "platform/nativepath.h"
#include "platform/object_security.h"
#include "runtime/logger.h"
#include "runtime/paths.h"
#include "secrets/machine_acl.h"

namespace tavrune::runtime {
namespace {

// Counted in UTF-8 characters, not bytes; a longer text is cut and gets "..." appended.
constexpr size_t kMaxDashboardErrorChars = 2048;
// The temporary file starts owner-only and is widened to 0644 only once its content is complete.
constexpr uint32_t kTempFileMode = 0600;
constexpr uint32_t kSnapshotMode = 0644;
// Only name collisions are retried; any other create error ends the write at once.
constexpr int kTempAttempts = 20;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A random decimal number for temporary names.
std::string RandomNumber() {
  std::random_device rd;
  // Two 32-bit draws fill one 64-bit value, so draws of 1 and 2 give 4294967298.
  uint64_t v = (static_cast<uint64_t>(rd()) << 32) | rd();
  return std::to_string(v);
}

// PutOmitEmpty leaves empty fields out, and ordered_json keeps the keys in this order in the
// output.
nlohmann::ordered_json IdentityJson(const DashboardIdentity& id) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  model::PutOmitEmpty(j, "agent_id", id.AgentID);
  model::PutOmitEmpty(j, "server_id", id.ServerID);
  model::PutOmitEmpty(j, "hostname", id.Hostname);
  model::PutOmitEmpty(j, "fqdn", id.FQDN);
  model::PutOmitEmpty(j, "platform", id.Platform);
  model::PutOmitEmpty(j, "os_name", id.OSName);
  model::PutOmitEmpty(j, "os_version", id.OSVersion);
  return j;
}

nlohmann::ordered_json ConfigJson(const DashboardConfigSnapshot& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Unlike the identity, these keys are written even when empty; only policy_id is omitted when
  // empty.
  j["controller_url"] = c.ControllerURL;
  model::PutOmitEmpty(j, "policy_id", c.PolicyID);
  j["verify_tls"] = c.VerifyTLS;
  j["data_dir"] = c.DataDir;
  j["heartbeat_interval_seconds"] = c.HeartbeatIntervalSeconds;
  j["upload_interval_seconds"] = c.UploadIntervalSeconds;
  j["collect_interval_seconds"] = c.CollectIntervalSeconds;
  j["monitoring_profile"] = c.MonitoringProfile;
  j["collector_enabled"] = model::SortedMap(c.CollectorEnabled);
  return j;
}

// The installed all-users configuration file.
std::string InstalledConfigPath() {
  return nativepath::Join(MachineDataRoot(), "config", "agent.yaml");
}

}  // namespace

// Key names mirror IdentityJson, so an encoded identity decodes back into the same fields.
Error FromJson(const nlohmann::json& j, DashboardIdentity* out) {
  model::ObjectReader r(j);
  r.Read("agent_id", &out->AgentID);
  r.Read("server_id", &out->ServerID);
  r.Read("hostname", &out->Hostname);
  r.Read("fqdn", &out->FQDN);
  r.Read("platform", &out->Platform);
  r.Read("os_name", &out->OSName);
  r.Read("os_version", &out->OSVersion);
  return r.error();
}

Error FromJson(const nlohmann::json& j, DashboardConfigSnapshot* out) {
  model::ObjectReader r(j);
  r.Read("controller_url", &out->ControllerURL);
  r.Read("policy_id", &out->PolicyID);
  r.Read("verify_tls", &out->VerifyTLS);
  r.Read("data_dir", &out->DataDir);
  r.Read("heartbeat_interval_seconds", &out->HeartbeatIntervalSeconds);
  r.Read("upload_interval_seconds", &out->UploadIntervalSeconds);
  r.Read("collect_interval_seconds", &out->CollectIntervalSeconds);
  r.Read("monitoring_profile", &out->MonitoringProfile);
  r.Read("collector_enabled", &out->CollectorEnabled);
  return r.error();
}

namespace dashboard_internal {

std::string MachineDataRootPath() {
  return MachineDataRoot();
}

std::string MachineDashboardSnapshotPath(std::string_view data_root) {
  // The ".." puts AgentDashboard\snapshot.json in the data root's parent folder, beside the root
  // rather than inside it.
  return nativepath::Join(data_root, "..", "AgentDashboard", "snapshot.json");
}

std::string PublicControllerURL(std::string_view url) {
  std::string text(TrimSpace(url));
  if (text.empty()) return "";
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return "";
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return "";
  }
  // An empty part counts as absent; curl_free accepts null, so value is freed on every path.
  auto has = [&](CURLUPart part) {
    char* value = nullptr;
    bool ok =
        curl_url_get(u.get(), part, &value, 0) == CURLUE_OK && value != nullptr && value[0] != '\0';
    curl_free(value);
    return ok;
  };
  if (!has(CURLUPART_SCHEME) || !has(CURLUPART_HOST)) return "";
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                         CURLUPART_FRAGMENT}) {
    // Setting a part to null clears it from the handle.
    curl_url_set(u.get(), part, nullptr, 0);
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) {
    curl_free(out);
    return "";
  }
  std::string result(out);
  curl_free(out);
  while (!result.empty() && result.back() == '/') result.pop_back();
  return result;
}

std::string SanitizeDashboardError(std::string_view text) {
  // Redacted whole before it is cut, so that no cut leaves the start of a
  // secret that the redaction would no longer recognise.
  std::string out = Redact(text);
  // Cut after 2048 characters, never inside one.
  size_t chars = 0;
  size_t at = 0;
  // Each step advances by the byte length DecodeUtf8 reports, or by one byte when it reports 0, so
  // the walk always moves forward.
  while (at < out.size()) {
    // The check comes before the next character is counted. A 2049-character text keeps its first
    // 2048 plus "...", and a text of exactly 2048 is returned whole.
    if (chars == kMaxDashboardErrorChars) {
      out.resize(at);
      out += "...";
      return out;
    }
    size_t len = 1;
    DecodeUtf8(std::string_view(out).substr(at), &len);
    at += len == 0 ? 1 : len;
    ++chars;
  }
  return out;
}

}  // namespace dashboard_internal

using dashboard_internal::SanitizeDashboardError;

DashboardIdentity DashboardIdentityFrom(const identity::Identity& id) {
  DashboardIdentity out;
  out.AgentID = id.agent_id;
  out.ServerID = id.server_id;
  out.Hostname = id.hostname;
  out.FQDN = id.fqdn;
  out.Platform = id.platform;
  out.OSName = id.os_name;
  out.OSVersion = id.os_version;
  return out;
}

DashboardConfigSnapshot DashboardConfigFrom(const config::Config& cfg) {
  DashboardConfigSnapshot out;
  // Only the public form of the URL is kept, without user, password, query or fragment.
  out.ControllerURL = dashboard_internal::PublicControllerURL(cfg.controller_url);
  out.PolicyID = cfg.policy_id;
  out.VerifyTLS = cfg.verify_tls;
  out.DataDir = cfg.data_dir;
  out.HeartbeatIntervalSeconds = cfg.heartbeat_interval_seconds;
  out.UploadIntervalSeconds = cfg.upload_interval_seconds;
  out.CollectIntervalSeconds = cfg.collect_interval_seconds;
  out.MonitoringProfile = cfg.apm.profile;
  const config::CollectorConfig& c = cfg.collectors;
  // One entry per collector; a collector added to CollectorConfig appears in the snapshot only
  // once it is listed here.
  out.CollectorEnabled = {
      {"cpu", c.cpu.enabled},
      {"memory", c.memory.enabled},
      {"filesystem", c.filesystem.enabled},
      {"disk_io", c.disk_io.enabled},
      {"network", c.network.enabled},
      {"processes", c.processes.enabled},
      {"services", c.services.enabled},
      {"event_log", c.event_log.enabled},
      {"inventory", c.inventory.enabled},
  };
  return out;
}

namespace {

// Every error text of a status record.
template <typename Fn>
void ForEachStatusText(model::Status& st, Fn&& fn) {
  // Both RedactStatusTexts and CleanStatusTexts walk this list, so a new error text in Status is
  // cleaned only once it is added here.
  fn(st.last_heartbeat_error);
  fn(st.last_upload_error);
  fn(st.last_config_error);
  for (auto& [key, value] : st.collector_errors) fn(value);
  if (st.apm) fn(st.apm->message);
  if (st.local_apm) fn(st.local_apm->last_error);
  if (st.update) fn(st.update->error);
}

}  // namespace

void RedactStatusTexts(model::Status& st) {
  ForEachStatusText(st, [](std::string& text) { text = Redact(text); });
}

void CleanStatusTexts(model::Status& st, std::string_view controller_url) {
  // The status's own controller URL is replaced by its public form as well; each text is redacted
  // and then cut.
  st.controller_url = dashboard_internal::PublicControllerURL(controller_url);
  ForEachStatusText(st, [](std::string& text) { text = SanitizeDashboardError(text); });
}

std::string EncodeDashboardSnapshot(const DashboardSnapshot& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["schema_version"] = s.SchemaVersion;
  j["generated_at"] = model::TimeText(s.GeneratedAt);
  j["status"] = model::ToJson(s.Status);
  j["identity"] = IdentityJson(s.Identity);
  j["config"] = ConfigJson(s.Config);
  return model::Dump(j, 2);
}

Result<DashboardSnapshot> DecodeDashboardSnapshot(std::string_view text) {
  auto j = model::Parse(text);
  if (!j.ok()) return j.error();
  DashboardSnapshot s;
  model::ObjectReader r(*j);
  r.Read("schema_version", &s.SchemaVersion);
  r.Read("generated_at", &s.GeneratedAt);
  r.Read("status", &s.Status);
  r.Read("identity", &s.Identity);
  r.Read("config", &s.Config);
  // Any reader error rejects the whole snapshot.
  if (r.error()) return r.error();
  return s;
}

DashboardSnapshot NewDashboardSnapshot(const config::Config& cfg, const identity::Identity& id,
                                       const model::Status& status) {
  DashboardSnapshot s;
  s.SchemaVersion = kDashboardSchemaVersion;
  // ReadMachineDashboardSnapshot rejects a snapshot whose generation time is unset.
  s.GeneratedAt = Now();
  s.Status = status;
  // Cleaning works on the copy, so the caller's status keeps its full texts.
  CleanStatusTexts(s.Status, cfg.controller_url);
  s.Identity = DashboardIdentityFrom(id);
  s.Config = DashboardConfigFrom(cfg);
  return s;
}

Error WriteMachineDashboardSnapshot(const config::Config& cfg, const identity::Identity& id,
                                    const model::Status& status) {
  // Only the all-users data root publishes a snapshot; any other data directory returns success
  // without writing.
  if (!IsMachineDataRoot(cfg.data_dir)) return {};
  const std::string text = EncodeDashboardSnapshot(NewDashboardSnapshot(cfg, id, status));
  const std::string target =
      dashboard_internal::MachineDashboardSnapshotPath(dashboard_internal::MachineDataRootPath());
  const std::string dir = PathToUtf8(PathFromUtf8(target).parent_path());
  if (Error err = secrets::PrepareMachineDashboardDirectory(dir)) {
    return Wrap("prepare dashboard status directory", err);
  }

  platform::ExclusiveFile file;
  std::string tmp;
  const platform::ProtectionPolicy inherit{"", 0, kTempFileMode};
  // The loop ends once a file is open. A collision on the last attempt is returned as an error,
  // like any other create failure.
  for (int attempt = 0; attempt < kTempAttempts && !file.is_open(); ++attempt) {
    tmp = nativepath::Join(dir, ".snapshot-" + RandomNumber() + ".json");
    auto created = platform::ExclusiveFile::Create(tmp, inherit);
    if (created.ok()) {
      file = std::move(created).value();
    } else if (!Is(created.error(), platform::ErrFileExists()) || attempt + 1 == kTempAttempts) {
      return Wrap("create dashboard status file", created.error());
    }
  }

  // From here on the temporary file goes on every way out.
  auto fail = [&](const char* what, const Error& err) {
    (void)file.Close();
    (void)platform::RemoveFile(tmp);
    // Close and remove errors are ignored here, so the caller sees the step that failed.
    return Wrap(what, err);
  };
  if (Error err = file.Write(text)) return fail("write dashboard status", err);
  // The content is synced before the close and before the file goes into place, so the replace
  // step works on data already on disk.
  if (Error err = file.Sync()) return fail("flush dashboard status", err);
  if (Error err = file.Close()) return fail("close dashboard status", err);
  if (Error err = platform::SetFileMode(tmp, kSnapshotMode)) {
    return fail("set dashboard status mode", err);
  }
  if (Error err = secrets::ProtectMachineDashboardFile(tmp)) {
    return fail("protect dashboard status file", err);
  }
  // The target is touched only by this last step, after the content, mode and protection are all
  // in place.
  if (Error err = platform::ReplaceFile(tmp, target)) return fail("publish dashboard status", err);
  return {};
}

Result<DashboardSnapshot> ReadMachineDashboardSnapshot(const std::string& config_path) {
  // Only the installed configuration path maps to a snapshot; any other configuration is reported
  // as kNotExist.
  auto [path, ok] = MachineDashboardPathForConfig(config_path);
  if (!ok) return Error::New("file does not exist", ErrorKind::kNotExist);
  std::string text;
  // The text is filled in by the validation, and it is parsed only once the validation succeeds.
  if (Error err = secrets::ValidateMachineDashboardSnapshot(path, &text)) {
    return Wrap("validate dashboard status file", err);
  }
  auto snapshot = DecodeDashboardSnapshot(text);
  if (!snapshot.ok()) return snapshot.error();
  // A snapshot from another schema version is refused rather than partly read.
  if (snapshot->SchemaVersion != kDashboardSchemaVersion) {
    return Error::New("unsupported dashboard status schema " +
                      std::to_string(snapshot->SchemaVersion));
  }
  if (!snapshot->GeneratedAt) return Error::New("dashboard status has no generation time");
  return snapshot;
}

std::pair<std::string, bool> MachineDashboardPathForConfig(std::string_view config_path) {
  // SameMachinePath decides the match, so any spelling it treats as equal counts as the installed
  // path.
  if (!SameMachinePath(config_path, InstalledConfigPath())) return {"", false};
  return {
      dashboard_internal::MachineDashboardSnapshotPath(dashboard_internal::MachineDataRootPath()),
      true};
}

// Both lookups return the same snapshot path and differ only in what they check first.
std::pair<std::string, bool> MachineDashboardPathForDataDir(std::string_view data_dir) {
  if (!IsMachineDataRoot(data_dir)) return {"", false};
  return {
      dashboard_internal::MachineDashboardSnapshotPath(dashboard_internal::MachineDataRootPath()),
      true};
}

}  // namespace tavrune::runtime
