#include "appstate/snapshot.h"

#include <algorithm>
#include <fstream>

#include "agent/agent.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "runtime/paths.h"

namespace tavrune::appstate {
namespace {

constexpr int kLogLines = 120;
constexpr int kDefaultTailLines = 100;
constexpr std::chrono::seconds kMinHeartbeatFreshness{120};
constexpr std::streamoff kTailBlock = 64 * 1024;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The bytes of a log as the log view shows them. Control bytes other than
// tab and LF are dropped (so CR LF reads as LF): a text control would stop at
// a NUL or garble the rest. A run of NULs, which a power cut leaves where the
// last writes were lost, ends the line it interrupts, so the first line
// written after it stands on its own.
std::string Shown(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) {
      if (!out.empty() && out.back() != '\n') out += '\n';
    } else if (c == '\t' || c == '\n' || (c >= 0x20 && c != 0x7f)) {
      out += ch;
    }
  }
  return out;
}

// Lines of `text` (as Shown gives it): white space at both ends trimmed,
// split at LF; the last `count`.
std::vector<std::string> LastLines(const std::string& text, size_t count) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  std::vector<std::string> lines;
  size_t at = begin;
  while (true) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos || nl >= end) {
      lines.emplace_back(text.substr(at, end - at));
      break;
    }
    lines.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(count));
  return lines;
}

Snapshot FromMachineSnapshot(const std::string& config_path, const runtime::DashboardSnapshot& m,
                             const Sources& sources) {
  Snapshot s;
  auto status = std::make_shared<model::Status>(m.Status);
  auto id = std::make_shared<identity::Identity>();
  id->agent_id = m.Identity.AgentID;
  id->server_id = m.Identity.ServerID;
  id->hostname = m.Identity.Hostname;
  id->fqdn = m.Identity.FQDN;
  id->platform = m.Identity.Platform;
  id->os_name = m.Identity.OSName;
  id->os_version = m.Identity.OSVersion;
  s.Now = sources.now();
  s.Service = sources.service();
  s.Controller = ControllerFromStatus(m.Config.ControllerURL, status.get(),
                                      m.Config.HeartbeatIntervalSeconds, s.Now);
  s.PublishedAt = m.GeneratedAt.value_or(Time{});
  s.Spool.Depth = status->queue_depth;
  s.Spool.Bytes = status->spool_bytes;
  s.Config.ControllerURL = m.Config.ControllerURL;
  s.Config.PolicyID = m.Config.PolicyID;
  s.Config.VerifyTLS = m.Config.VerifyTLS;
  s.Config.DataDir = m.Config.DataDir;
  s.Config.HeartbeatIntervalSeconds = m.Config.HeartbeatIntervalSeconds;
  s.Config.UploadIntervalSeconds = m.Config.UploadIntervalSeconds;
  s.Config.CollectIntervalSeconds = m.Config.CollectIntervalSeconds;
  s.Config.MonitoringProfile = m.Config.MonitoringProfile;
  s.Config.CollectorEnabled = m.Config.CollectorEnabled;
  s.Paths.Config = config_path;
  s.Status = std::move(status);
  s.Identity = std::move(id);
  return s;
}

// The configuration of a file that cannot be read: every field empty or
// zero, every collector off.
config::Config EmptyConfig() {
  config::Config cfg;
  cfg.version = 0;
  cfg.verify_tls = false;
  cfg.data_dir.clear();
  cfg.heartbeat_interval_seconds = 0;
  cfg.upload_interval_seconds = 0;
  cfg.config_interval_seconds = 0;
  cfg.collect_interval_seconds = 0;
  cfg.collector_timeout_seconds = 0;
  cfg.update_ring.clear();
  cfg.apm = config::APMConfig{false, "", "", ""};
  config::CollectorConfig& c = cfg.collectors;
  for (auto* sw : {&c.cpu, &c.memory, &c.filesystem, &c.disk_io, &c.network, &c.inventory}) {
    *sw = config::CollectorSwitch{false, 0};
  }
  c.processes = config::ProcessConfig{false, 0, 0, {}};
  c.services = config::WatchConfig{false, 0, {}};
  c.event_log = config::EventLogConfig{false, 0, std::nullopt, {}, {}, 0};
  cfg.spool = config::SpoolConfig{0, 0};
  cfg.limits = config::LimitsConfig{0, 0};
  return cfg;
}

}  // namespace

Sources Sources::Default() {
  Sources s;
  s.machine_snapshot = [](const std::string& path) {
    return runtime::ReadMachineDashboardSnapshot(path);
  };
  s.service = [] { return ReadServiceSnapshot(); };
  s.now = [] { return tavrune::Now(); };
  return s;
}

Snapshot Load(const Context& ctx, const std::string& config_path) {
  return Load(ctx, config_path, Sources::Default());
}

Snapshot Load(const Context&, const std::string& config_path_in, const Sources& sources) {
  std::string config_path = config_path_in.empty() ? DefaultConfigPath() : config_path_in;
  if (auto published = sources.machine_snapshot(config_path); published.ok()) {
    return FromMachineSnapshot(config_path, published.value(), sources);
  }

  Snapshot s;
  config::Config cfg = EmptyConfig();
  Error config_error;
  if (auto loaded = config::Load(config_path); loaded.ok()) {
    cfg = std::move(loaded).value();
  } else {
    config_error = loaded.error();
  }
  runtime::Paths paths = runtime::NewPaths(cfg.data_dir);
  s.Now = sources.now();
  s.Service = sources.service();
  s.Config = ConfigFrom(cfg);
  s.Logs = TailLines(paths.LogFile, kLogLines);
  s.Paths.Status = paths.StatusFile;
  s.Paths.Spool = paths.SpoolDB;
  s.Paths.Log = paths.LogFile;
  s.Paths.Config = config_path;
  if (auto status = agent::ReadStatus(config_path); status.ok()) {
    auto st = std::make_shared<model::Status>(std::move(status).value());
    // The same cleaning as the published snapshot: a per-user dashboard
    // never shows credentials from the URL or an error text.
    runtime::CleanStatusTexts(*st, cfg.controller_url);
    s.Spool.Depth = st->queue_depth;
    s.Spool.Bytes = st->spool_bytes;
    s.Status = std::move(st);
  }
  s.Controller = ControllerFromStatus(s.Config.ControllerURL, s.Status.get(),
                                      cfg.heartbeat_interval_seconds, s.Now);
  if (config_error) {
    s.Controller.Message =
        runtime::dashboard_internal::SanitizeDashboardError(config_error.message());
  }
  if (auto id = ReadIdentity(paths.IdentityFile); id.ok()) {
    s.Identity = std::make_shared<identity::Identity>(std::move(id).value());
  }
  return s;
}

ControllerSnapshot ControllerFromStatus(std::string_view url, const model::Status* status,
                                        int64_t heartbeat_interval_seconds, Time now) {
  ControllerSnapshot c;
  c.URL = std::string(url);
  if (status == nullptr || (!status->last_heartbeat && status->last_heartbeat_error.empty())) {
    c.Status = "connecting";
    c.Message = "Waiting for the agent's first heartbeat";
    return c;
  }
  c.Known = true;
  // Three intervals, never less than two minutes; overflow-safe for any
  // configured interval.
  std::chrono::seconds freshness = kMinHeartbeatFreshness;
  if (heartbeat_interval_seconds > 0) {
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 4'000'000'000LL;
    int64_t secs = std::min(heartbeat_interval_seconds, kMaxSeconds) * 3;
    freshness = std::max(freshness, std::chrono::seconds(secs));
  }
  bool stale = !status->last_heartbeat || now - *status->last_heartbeat > freshness;
  if (stale || !status->last_heartbeat_error.empty()) {
    c.Status = "unreachable";
    c.Message = status->last_heartbeat_error.empty() ? "No heartbeat has succeeded recently"
                                                     : status->last_heartbeat_error;
    return c;
  }
  c.Reachable = true;
  c.Status = "reporting";
  return c;
}

std::string DefaultConfigPath() {
  const std::string local = "config/agent.yaml";
  std::error_code ec;
  if (std::filesystem::exists(PathFromUtf8(local), ec)) return local;
  std::string program_data = platform::ProgramDataIfKnown().value_or("");
  if (!program_data.empty()) {
    return winpath::Join(program_data, "Tavrune", "Agent", "config", "agent.yaml");
  }
  return local;
}

ConfigSnapshot ConfigFrom(const config::Config& cfg) {
  runtime::DashboardConfigSnapshot d = runtime::DashboardConfigFrom(cfg);
  ConfigSnapshot c;
  c.ControllerURL = std::move(d.ControllerURL);
  c.PolicyID = std::move(d.PolicyID);
  c.VerifyTLS = d.VerifyTLS;
  c.DataDir = std::move(d.DataDir);
  c.HeartbeatIntervalSeconds = d.HeartbeatIntervalSeconds;
  c.UploadIntervalSeconds = d.UploadIntervalSeconds;
  c.CollectIntervalSeconds = d.CollectIntervalSeconds;
  c.MonitoringProfile = std::move(d.MonitoringProfile);
  c.CollectorEnabled = std::move(d.CollectorEnabled);
  c.Labels = cfg.labels;
  return c;
}

std::vector<std::string> TailLines(const std::string& path, int count_in) {
  size_t count = count_in <= 0 ? kDefaultTailLines : static_cast<size_t>(count_in);
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) return {};
  // Read a growing tail until it holds `count` whole lines past the trailing
  // white space, or the whole file.
  std::streamoff want = std::min(size, kTailBlock);
  std::string tail;
  while (true) {
    tail.assign(static_cast<size_t>(want), '\0');
    in.clear();
    in.seekg(size - want, std::ios::beg);
    if (!in.read(tail.data(), want)) return {};
    const std::string shown = Shown(tail);
    if (want == size) return LastLines(shown, count);
    size_t end = shown.size();
    while (end > 0 && IsBlank(shown[end - 1])) --end;
    size_t newlines = static_cast<size_t>(std::count(shown.begin(), shown.begin() + end, '\n'));
    // The first line of the tail may be cut: it lies before the lines kept.
    if (newlines >= count) return LastLines(shown, count);
    want = std::min(size, want * 2);
  }
}

Result<identity::Identity> ReadIdentity(const std::string& path) {
  auto text = platform::ReadWholeFile(path);
  if (!text.ok()) return text.error();
  return identity::Decode(text.value());
}

}  // namespace tavrune::appstate
