/*
 * Turns service-manager listings into "service_state" metrics and a "services" inventory section.
 * ListServices opens a lister with an answer limit taken from the context's deadline, and
 * ReadServices enumerates services and adds each one's start mode and description from a
 * per-service cache that is refreshed once it is older than kServiceConfigMaxAge. Collect adds
 * "not_found" placeholders for watched names that are missing, builds the inventory, and reports a
 * service when its signature differs from the previous pass's; that previous set is replaced only
 * through KeepWithOutput. A manager timeout starts a quiet period in which listings fail at once
 * with the stored text. Three separate mutexes guard the quiet state, the config cache and the
 * signatures.
 */
#include "collectors/services.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "collectors/processes.h"

namespace tavrune::collectors {

namespace {

// Fields shared by each metric and each inventory entry, which adds only the description. State
// and start mode are normalized here, so "Stop Pending" is reported as "stop_pending".
nlohmann::json ServiceData(const ServiceInfo& s) {
  nlohmann::json data = nlohmann::json::object();
  data["service_name"] = s.service_name;
  data["display_name"] = s.display_name;
  data["state"] = NormalizeServiceState(s.state);
  data["start_mode"] = NormalizeStartMode(s.start_mode);
  data["pid"] = s.pid;
  data["exit_code"] = s.exit_code;
  return data;
}

}  // namespace

std::string ServiceStateWord(uint32_t current_state) {
  switch (current_state) {
    case platform::kServiceStopped:
      return "Stopped";
    case platform::kServiceStartPending:
      return "Start Pending";
    case platform::kServiceStopPending:
      return "Stop Pending";
    case platform::kServiceRunning:
      return "Running";
    case platform::kServiceContinuePending:
      return "Continue Pending";
    case platform::kServicePausePending:
      return "Pause Pending";
    case platform::kServicePaused:
      return "Paused";
    default:
      return "Unknown";
  }
}

std::string ServiceStartModeWord(std::optional<uint32_t> start_type) {
  if (!start_type) return "";
  switch (*start_type) {
    case platform::kServiceBootStart:
      return "Boot";
    case platform::kServiceSystemStart:
      return "System";
    case platform::kServiceAutoStart:
      return "Auto";
    case platform::kServiceDemandStart:
      return "Manual";
    case platform::kServiceDisabled:
      return "Disabled";
    default:
      return "";
  }
}

// Spaces become underscores only for matching. "Start Pending" becomes "start_pending" and
// matches. "Continue Pending" becomes "continue_pending", which matches nothing, so the lowercased
// original "continue pending" is returned with its space.
std::string NormalizeServiceState(std::string_view state) {
  std::string s(state);
  for (char& c : s) {
    if (c == ' ') c = '_';
  }
  s = ToLowerAscii(s);
  if (s == "paused" || s == "running" || s == "stopped" || s == "not_found") return s;
  if (s == "stoppending" || s == "stop_pending") return "stop_pending";
  if (s == "startpending" || s == "start_pending") return "start_pending";
  // An empty state matches none of the words above, so it is checked only here.
  if (state.empty()) return "unknown";
  return ToLowerAscii(state);
}

// Only "automatic" is folded into "auto". Every other mode is just lowercased, so "Manual" gives
// "manual" and "" stays "".
std::string NormalizeStartMode(std::string_view mode) {
  std::string m = ToLowerAscii(mode);
  if (m == "auto" || m == "automatic") return "auto";
  return m;
}

// Display name and description are left out, so a change to either alone never makes a metric.
// Example: Running, Auto, pid 1234 and exit code 0 give "running|auto|1234|0".
std::string ServiceSignature(const ServiceInfo& s) {
  return NormalizeServiceState(s.state) + "|" + NormalizeStartMode(s.start_mode) + "|" +
         std::to_string(s.pid) + "|" + std::to_string(s.exit_code);
}

// Listed names are matched case-insensitively against trimmed watch entries, and a placeholder
// keeps the trimmed spelling. Placeholders are not added to `present`, so "Gone" and " gone " both
// produce one.
std::vector<ServiceInfo> AppendMissingWatchedServices(std::vector<ServiceInfo> list,
                                                      const std::vector<std::string>& watchlist) {
  std::set<std::string> present;
  for (const auto& s : list) {
    // Services with empty names are left out of `present`.
    if (!s.service_name.empty()) present.insert(ToLowerAscii(s.service_name));
  }
  for (const auto& entry : watchlist) {
    std::string name(TrimSpace(entry));
    if (name.empty() || present.count(ToLowerAscii(name)) != 0) continue;
    ServiceInfo placeholder;
    placeholder.service_name = name;
    placeholder.display_name = name;
    placeholder.state = "not_found";
    list.push_back(std::move(placeholder));
  }
  return list;
}

// Services with empty names are skipped. An empty list gives an empty array.
nlohmann::json ServiceInventory(const std::vector<ServiceInfo>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : list) {
    if (s.service_name.empty()) continue;
    nlohmann::json data = ServiceData(s);
    data["description"] = s.description;
    out.push_back(std::move(data));
  }
  return out;
}

// One third of the time left, floored to whole seconds and clamped. With 10s left: 3.33s floors to
// 3s. With 2s left: 0s, clamped up to 1s. With 30s left: 10s, clamped down to 5s. A deadline
// already passed gives a negative third and therefore 1s.
std::chrono::seconds ServiceAnswerLimit(std::optional<MonoTime> deadline, MonoTime now) {
  if (!deadline) return kServiceAnswerLimitMax;
  const auto third = std::chrono::floor<std::chrono::seconds>((*deadline - now) / 3);
  return std::clamp<std::chrono::seconds>(third, kServiceAnswerLimitMin, kServiceAnswerLimitMax);
}

// memory_ is created once and passed to every listing through the options.
ServicesCollector::ServicesCollector(ServiceListerOpener open, std::function<MonoTime()> now)
    : open_(std::move(open)), now_(std::move(now)), memory_(platform::NewServiceListMemory()) {
  if (!open_) {
    open_ = [](const platform::ServiceListOptions& options) {
      return platform::OpenServiceLister(options);
    };
  }
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// Adapts an opener without options by ignoring the options it is given.
ServicesCollector::ServicesCollector(PlainServiceListerOpener open, std::function<MonoTime()> now)
    : ServicesCollector(
          ServiceListerOpener(
              [open = std::move(open)](const platform::ServiceListOptions&) { return open(); }),
          std::move(now)) {}

Result<std::vector<ServiceInfo>> ServicesCollector::ListServices(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(quiet_mu_);
    // While quiet, the call fails with the stored text as kTimeout and the manager is never
    // opened. Once the time is reached, the mark is cleared and the manager is asked again.
    if (quiet_until_) {
      if (now_() < *quiet_until_) return Error::New(quiet_text_, ErrorKind::kTimeout);
      quiet_until_.reset();
    }
  }
  platform::ServiceListOptions options;
  // The limit uses the steady clock directly, not now_, because the context's deadline is measured
  // on that clock.
  options.answer_limit = ServiceAnswerLimit(ctx.Deadline(), std::chrono::steady_clock::now());
  options.memory = memory_;
  // This default error is what remains when the opener succeeds but returns a null lister.
  Result<std::vector<ServiceInfo>> listed = Error::New("open service control manager: no manager");
  // The lister lives only within this if statement, so it is destroyed right after ReadServices
  // and each pass opens and closes it once.
  if (auto lister = open_(options); !lister.ok()) {
    listed = Wrap("open service control manager", lister.error());
  } else if (lister.value() != nullptr) {
    listed = ReadServices(*lister.value());
  }
  // Only timeouts start a quiet period. Any other error is returned as it is, and the next call
  // tries again.
  if (listed.ok() || !IsKind(listed.error(), ErrorKind::kTimeout)) return listed;
  // It did not answer in time: left alone for a while, and named meanwhile.
  std::lock_guard<std::mutex> lock(quiet_mu_);
  quiet_until_ = now_() + kServiceManagerRetry;
  quiet_text_ = listed.error().message() + "; asked again after " +
                std::to_string(kServiceManagerRetry.count()) + "s";
  return Error::WithCause(quiet_text_, listed.error(), ErrorKind::kTimeout);
}

// config_mu_ is held for the whole enumeration, so the cache check, the query and the pruning
// below happen as one step.
Result<std::vector<ServiceInfo>> ServicesCollector::ReadServices(platform::ServiceLister& lister) {
  auto entries = lister.Enumerate();
  if (!entries.ok()) return entries.error();

  // One timestamp per pass: every entry refreshed now carries the same fetch time.
  const MonoTime fetched = now_();
  std::vector<ServiceInfo> out;
  std::lock_guard<std::mutex> lock(config_mu_);
  std::set<std::string> seen;
  for (const auto& e : entries.value()) {
    if (e.name.empty()) continue;
    std::string key = ToLowerAscii(e.name);
    seen.insert(key);
    auto it = config_cache_.find(key);
    CachedConfig unread;
    const CachedConfig* config = nullptr;
    // A query is made when there is no entry, when the entry is strictly older than the max age
    // (exactly 600s is still fresh), or when the clock has gone backwards.
    if (it == config_cache_.end() || fetched - it->second.fetched > kServiceConfigMaxAge ||
        fetched < it->second.fetched) {
      platform::ServiceConfigInfo info = lister.QueryConfig(e.name);
      // A manager that stopped answering fails the listing: with the rest of
      // the start modes empty every service would read as changed.
      if (IsKind(info.error, ErrorKind::kTimeout)) return info.error;
      CachedConfig c{ServiceStartModeWord(info.start_type), SanitizeUtf8(info.description),
                     fetched};
      // A failed read that is not a timeout still supplies whatever start mode and description it
      // carries for this pass. The old entry is dropped so that the next pass queries again.
      if (info.error.ok()) {
        it = config_cache_.insert_or_assign(key, std::move(c)).first;
        config = &it->second;
      } else {
        // Not read: shown as it is this once and asked again next time.
        if (it != config_cache_.end()) config_cache_.erase(it);
        unread = std::move(c);
        config = &unread;
      }
    } else {
      config = &it->second;
    }
    ServiceInfo s;
    s.service_name = SanitizeUtf8(e.name);
    s.display_name = SanitizeUtf8(e.display_name);
    s.state = ServiceStateWord(e.current_state);
    s.start_mode = config->start_mode;
    s.pid = e.process_id;
    s.exit_code = e.win32_exit_code;
    s.description = config->description;
    out.push_back(std::move(s));
  }
  // Entries for services not seen in this pass are dropped, so a service that disappears and then
  // returns is queried anew.
  for (auto it = config_cache_.begin(); it != config_cache_.end();) {
    it = seen.count(it->first) != 0 ? std::next(it) : config_cache_.erase(it);
  }
  return out;
}

void ServicesCollector::Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
                                InventoryMap& inventory,
                                const std::vector<std::string>& watchlist) {
  auto listed = ListServices(ctx);
  // On failure only the error is recorded: no metrics, no inventory, and the stored signatures
  // stay as they were.
  if (!listed.ok()) {
    errors["service_state"] = listed.error().message();
    return;
  }
  std::vector<ServiceInfo> list =
      AppendMissingWatchedServices(std::move(listed.value()), watchlist);
  if (!list.empty()) inventory["services"] = ServiceInventory(list);

  const std::set<std::string> watched = NormalizedSet(watchlist);
  std::map<std::string, std::string> current;
  for (const auto& s : list) {
    // Keys are lowercased, so two names that differ only in case share one key and the later one
    // wins.
    if (!s.service_name.empty()) current[ToLowerAscii(s.service_name)] = ServiceSignature(s);
  }
  std::map<std::string, std::string> previous;
  {
    std::lock_guard<std::mutex> lock(signatures_mu_);
    // Copied under the lock so that the comparison below does not hold signatures_mu_.
    previous = signatures_;
  }
  // The next pass compares with these signatures only when this pass's
  // output, with the changes it reports, is taken.
  KeepWithOutput([this, current] {
    std::lock_guard<std::mutex> lock(signatures_mu_);
    signatures_ = current;
  });
  for (const auto& s : list) {
    if (s.service_name.empty()) continue;
    std::string key = ToLowerAscii(s.service_name);
    // With no previous signatures (first pass, or a pass after an empty list) every service is
    // reported. Watched services are always reported. Any other service is reported only when it
    // is new or its signature changed.
    if (!previous.empty() && watched.count(key) == 0) {
      auto it = previous.find(key);
      if (it != previous.end() && it->second == current[key]) continue;
    }
    emit("service_state", ServiceData(s));
  }
}

}  // namespace tavrune::collectors
