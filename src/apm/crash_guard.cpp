/*
 * Detects crash loops of instrumented IIS pools and Windows services from one discovery snapshot.
 * Live process ids are grouped by target key and compared with each enabled target's last seen id,
 * and each change of id adds a timestamp to a history trimmed to the window. At the threshold the
 * restore callback removes the instrumentation, and the reloaded record takes the rollback
 * message. The state file is written only when something changed.
 */
#include "apm/crash_guard.h"

#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/strings.h"

namespace tavrune::apm {

namespace {

constexpr std::chrono::seconds kWindow{120};
// The number of replacements inside the window that triggers a rollback.
constexpr size_t kThreshold = 2;

// Target key -> the distinct worker ids that belong to it.
std::map<std::string, std::set<int32_t>> WorkersByTarget(
    const std::vector<DiscoveredProcess>& processes) {
  std::map<std::string, std::set<int32_t>> out;
  for (const DiscoveredProcess& p : processes) {
    // Ids of zero or below are dropped. A process with a pool name but not the IIS runtime falls
    // to the service branch, and it is dropped there when it names no service.
    if (p.pid <= 0) continue;
    if (p.runtime == kRuntimeIIS && !p.iis_app_pool.empty()) {
      out[InstrumentationTargetKey(kTargetIISAppPool, p.iis_app_pool)].insert(p.pid);
    } else if (!p.windows_service.empty()) {
      out[InstrumentationTargetKey(kTargetWindowsService, p.windows_service)].insert(p.pid);
    }
  }
  return out;
}

}  // namespace

bool GuardInstrumentationCrashLoops(const Context& ctx, const CrashGuardOptions& options,
                                    const std::vector<DiscoveredProcess>& processes) {
  auto log = [&](const std::string& line) {
    if (options.log) options.log(line);
  };
  InstrumentationState state = LoadInstrumentationState(options.state_path);
  const std::map<std::string, std::set<int32_t>> workers = WorkersByTarget(processes);
  const Time now = options.now;

  // The keys are copied first because the reload below reassigns state, which would invalidate an
  // iterator over its map; each key is then looked up again.
  std::vector<std::string> keys;
  keys.reserve(state.targets.size());
  for (const auto& [key, target] : state.targets) keys.push_back(key);

  bool changed = false;
  bool rolled_back = false;
  for (const std::string& key : keys) {
    auto it = state.targets.find(key);
    if (it == state.targets.end()) continue;
    InstrumentationTarget& target = it->second;
    if (!target.enabled) continue;
    if (target.target_kind != kTargetIISAppPool && target.target_kind != kTargetWindowsService) {
      continue;
    }
    auto w = workers.find(key);
    // Only exactly one distinct worker is judged: no worker, or two at once, gives no basis for
    // calling it a replacement.
    if (w == workers.end() || w->second.size() != 1) continue;
    const int32_t current = *w->second.begin();

    if (target.last_pid == 0) {
      target.last_pid = current;
      changed = true;
      continue;
    }
    if (target.last_pid == current) continue;

    // The worker was replaced.
    target.last_pid = current;
    std::vector<Time> history;
    for (const Time& t : target.restart_history) {
      // Entries at most 120 seconds old are kept. With history {T+60} and now T+190, 130 seconds
      // have passed, so the history becomes {T+190}.
      if (now - t <= kWindow) history.push_back(t);
    }
    history.push_back(now);
    target.restart_history = std::move(history);
    changed = true;
    if (target.restart_history.size() < kThreshold) continue;

    // The restore works from the state file rather than from this copy, which is why the state is
    // written just below before calling it.
    const InstrumentationRequest req = RemovalRequest(target, /*restart=*/false);
    // The new history is on disk whatever the removal does.
    if (Error err = WriteInstrumentationState(options.state_path, state)) {
      log("APM: persist crash-loop state: " + err.message());
    }
    Error err = options.restore ? options.restore(ctx, req)
                                : Error::New("no instrumentation change is available");
    if (err) {
      target.last_error = std::string(kMsgCrashLoopRestoreFailedPrefix) + err.message();
      log("APM crash-loop rollback failed target=" + Quote(req.target_name) + ": " + err.message());
      // After a failure the target stays enabled and keeps its history, so the next replacement
      // within the window tries the removal again.
      continue;
    }
    // The copy is taken before the reload replaces state, which leaves the target reference
    // dangling.
    InstrumentationTarget before = target;
    state = LoadInstrumentationState(options.state_path);
    auto restored = state.targets.find(key);
    if (restored == state.targets.end()) {
      // The removal keeps the record; should it be missing, keep ours, removed.
      before.enabled = false;
      restored = state.targets.emplace(key, std::move(before)).first;
    }
    restored->second.last_error = std::string(kMsgCrashLoopRolledBack);
    restored->second.restart_history.clear();
    restored->second.last_pid = current;
    log("APM crash-loop protection restored target=" + Quote(req.target_name));
    rolled_back = true;
  }

  if (changed || rolled_back) {
    if (Error err = WriteInstrumentationState(options.state_path, state)) {
      log("APM: persist crash-loop state: " + err.message());
    }
  }
  return rolled_back;
}

int64_t CountInstrumentationFailures(const InstrumentationState& state) {
  int64_t n = 0;
  for (const auto& [key, target] : state.targets) {
    if (!TrimSpace(target.last_error).empty()) ++n;
  }
  return n;
}

}  // namespace tavrune::apm
