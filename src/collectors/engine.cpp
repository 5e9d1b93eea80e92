#include "collectors/engine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "collectors/cpu_memory.h"
#include "collectors/disks.h"
#include "collectors/event_log.h"
#include "collectors/inventory.h"
#include "collectors/network.h"
#include "collectors/processes.h"
#include "collectors/services.h"
#include "platform/reading_scope.h"

namespace tavrune::collectors {

namespace {

constexpr const char* kWithheldSections[] = {"services", "filesystems", "network_interfaces"};

// The longest interval that still fits the monotonic clock's nanoseconds.
constexpr int64_t kMaxIntervalSeconds =
    std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000;

bool Sha256(const std::string& data, std::array<unsigned char, 32>* out) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out->data(), &len, EVP_sha256(), nullptr) == 1 &&
         len == out->size();
}

// How texts name a collector, by its schedule key.
std::string CollectorName(const std::string& key) {
  static const std::map<std::string, std::string> names = {
      {"cpu", "CPU collector"},
      {"memory", "memory collector"},
      {"filesystem", "file-system collector"},
      {"disk_io", "disk I/O collector"},
      {"network", "network collector"},
      {"process", "processes collector"},
      {"service_state", "services collector"},
      {"event_log", "event-log collector"},
      {"inventory", "inventory collector"},
  };
  auto it = names.find(key);
  return it != names.end() ? it->second : key + " collector";
}

// The state changes of the collector call running on this thread
// (KeepWithOutput); none outside a pass's call.
thread_local std::vector<std::function<void()>>* call_changes = nullptr;

// Collects the state changes of one call while it runs on this thread.
class CallChanges {
 public:
  explicit CallChanges(std::vector<std::function<void()>>* changes)
      : previous_(std::exchange(call_changes, changes)) {}
  ~CallChanges() { call_changes = previous_; }
  CallChanges(const CallChanges&) = delete;
  CallChanges& operator=(const CallChanges&) = delete;

 private:
  std::vector<std::function<void()>>* previous_;
};

// A limit in whole seconds, at least 1s: "20s".
std::string WholeSeconds(std::chrono::nanoseconds d) {
  const auto rounded = std::chrono::round<std::chrono::seconds>(d);
  return std::to_string(std::max<int64_t>(rounded.count(), 1)) + "s";
}

// Whether an error text says no more than that the pass's time ran out.
bool OnlyTimeRanOut(const std::string& text) {
  const std::string& ended = DeadlineExceeded().message();
  return text == ended ||
         (text.size() > ended.size() + 2 &&
          text.compare(text.size() - ended.size() - 2, std::string::npos, ": " + ended) == 0);
}

}  // namespace

void KeepWithOutput(std::function<void()> change) {
  if (call_changes != nullptr) {
    call_changes->push_back(std::move(change));
  } else {
    change();
  }
}

int64_t ProcessCount(const config::Config& cfg) {
  int64_t top_n = cfg.collectors.processes.top_n;
  int64_t max_count = cfg.limits.max_process_count;
  if (max_count > 0 && (top_n <= 0 || max_count < top_n)) return max_count;
  return top_n;
}

Engine::Engine(CollectorSet set, PassClock clock, HostCallWorkers workers)
    : set_(std::move(set)), clock_(std::move(clock)), workers_(std::move(workers)) {
  if (!clock_.wall) clock_.wall = [] { return Now(); };
  if (!clock_.monotonic) clock_.monotonic = [] { return std::chrono::steady_clock::now(); };
}

bool Engine::Due(const std::string& key, int64_t interval_seconds, MonoTime at) {
  if (interval_seconds <= 0) return true;
  std::lock_guard<std::mutex> lock(schedule_mu_);
  auto it = schedule_.find(key);
  if (it != schedule_.end()) {
    // A tick that lies before the last start belongs to a pass that waited
    // behind another one (a pass on demand): the collector has just run.
    if (at < it->second) return false;
    if (interval_seconds > kMaxIntervalSeconds ||
        at - it->second < std::chrono::seconds(interval_seconds)) {
      return false;
    }
  }
  // Never ran, or its period has passed: start it in this pass.
  schedule_[key] = at;
  return true;
}

bool Engine::HasScheduleEntry(const std::string& key) {
  std::lock_guard<std::mutex> lock(schedule_mu_);
  return schedule_.count(key) != 0;
}

void Engine::SetOneShot(bool one_shot) {
  one_shot_.store(one_shot);
}

void Engine::ResetSchedule() {
  {
    std::lock_guard<std::mutex> lock(schedule_mu_);
    schedule_.clear();
  }
  std::lock_guard<std::mutex> lock(fingerprints_->mu);
  fingerprints_->digests.clear();
  fingerprints_->sent.clear();
}

void Engine::OmitUnchangedInventory(InventoryMap& inventory, MonoTime now) {
  Fingerprints& fp = *fingerprints_;
  std::lock_guard<std::mutex> lock(fp.mu);
  for (const char* name : kWithheldSections) {
    auto it = inventory.find(name);
    if (it == inventory.end()) continue;
    // nlohmann::json keeps object keys sorted, as the batch is encoded.
    std::string encoded;
    try {
      encoded = it->second.dump();
    } catch (const nlohmann::json::exception&) {
      continue;  // sent as it is, without a fingerprint
    }
    std::array<unsigned char, 32> digest{};
    if (!Sha256(encoded, &digest)) continue;
    auto d = fp.digests.find(name);
    auto s = fp.sent.find(name);
    if (d != fp.digests.end() && s != fp.sent.end() && d->second == digest && now >= s->second &&
        now - s->second < kInventoryResend) {
      inventory.erase(it);
      continue;
    }
    fp.digests[name] = digest;
    fp.sent[name] = now;
  }
}

std::string HungCollectorText(const std::string& key, std::chrono::nanoseconds limit) {
  return CollectorName(key) + " did not return within " + WholeSeconds(limit) +
         "; its output is left out until it answers";
}

std::string NotRunText(const std::string& key, const std::vector<std::string>& used_by) {
  std::string text = CollectorName(key) + " not run: the pass's time was used by ";
  if (used_by.empty()) return text + "the caller before the pass began";
  for (size_t i = 0; i < used_by.size(); ++i) {
    if (i > 0) text += i + 1 == used_by.size() ? " and " : ", ";
    text += "the " + CollectorName(used_by[i]);
  }
  return text;
}

struct Engine::Planned {
  std::string key;
  HostCallSlot slot;
  std::shared_ptr<CallOutput> output;
  // The call, made by the worker with the pass's context; `taken` runs only
  // when the pass takes the output.
  std::shared_ptr<std::function<void()>> call;
  std::function<void()> taken;
};

struct Engine::PassRun {
  const Context& ctx;
  MonoTime now;                           // the schedule's time of this pass
  HostCallSlot::Clock::time_point until;  // when the pass's time runs out
  std::chrono::nanoseconds limit;         // the time it had
  CollectionResult& result;
  const MetricSink& emit;
  // What the pass adds, in pass order: log lines of its own, and the planned
  // calls whose outputs follow them.
  struct Step {
    LogLines log_lines;
    std::optional<Planned> planned;
  };
  std::vector<Step> steps;
  // The collectors called in this pass and how long the pass waited for each.
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> waited;

  // The collectors that used the pass's time: those it waited for a tenth of
  // its limit or longer, longest first; the longest alone when none did.
  std::vector<std::string> TimeUsedBy() const {
    auto order = waited;
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> keys;
    for (const auto& [key, took] : order) {
      if (took <= std::chrono::nanoseconds(0)) break;
      if (!keys.empty() && took * 10 < limit) break;
      keys.push_back(key);
    }
    return keys;
  }
};

HostCallSlot Engine::SlotFor(const std::string& key) {
  std::lock_guard<std::mutex> lock(slots_mu_);
  return slots_.try_emplace(key, workers_).first->second;
}

bool Engine::CallOutstanding(const std::string& key) {
  return SlotFor(key).Running();
}

void Engine::Prepare(PassRun& pass, const std::string& key, int64_t interval, CallBody body) {
  CollectionResult& result = pass.result;
  // After a stop the pass is not kept: no further call is made.
  if (Error err = pass.ctx.Err(); Is(err, ContextCanceled())) {
    result.errors[key] = err.message();
    return;
  }
  PassRun::Step& step = pass.steps.emplace_back();
  HostCallSlot slot = SlotFor(key);
  const bool outstanding = slot.Running();
  {
    std::lock_guard<std::mutex> lock(slots_mu_);
    if (outstanding && hung_.count(key) != 0) {
      // Still hanging: named on every pass, and not called again.
      result.errors[key] = HungCollectorText(key, pass.limit);
      return;
    }
    if (!outstanding && hung_.erase(key) != 0) {
      step.log_lines.push_back(key + ": " + CollectorName(key) + " answers again");
    }
  }
  if (!Due(key, interval, pass.now)) return;

  auto output = std::make_shared<CallOutput>();
  // The worker owns what it uses: it may outlive this pass.
  auto call =
      std::make_shared<std::function<void()>>([body = std::move(body), output, ctx = pass.ctx] {
        CallChanges changes(&output->changes);
        MetricSink sink = [&output](std::string_view kind, nlohmann::json data) {
          output->metrics.emplace_back(std::string(kind), std::move(data));
        };
        body(ctx, sink, *output);
      });
  auto taken = [output] {
    for (auto& change : output->changes) change();
    output->changes.clear();
  };
  step.planned = Planned{key, slot, output, std::move(call), std::move(taken)};
}

void Engine::RunPlanned(PassRun& pass) {
  std::vector<HostCallTurn> turns;
  for (PassRun::Step& step : pass.steps) {
    if (!step.planned) continue;
    Planned& p = *step.planned;
    turns.push_back(HostCallTurn{p.slot, [call = p.call] { (*call)(); }, p.taken});
  }
  if (!turns.empty()) workers_.RunInTurn(pass.ctx, pass.until, kLateCollectorGrace, turns);
  size_t next = 0;
  for (PassRun::Step& step : pass.steps) {
    for (auto& line : step.log_lines) pass.result.log_lines.push_back(std::move(line));
    if (!step.planned) continue;
    const HostCallTurn& turn = turns[next++];
    if (!turn.outcome) {
      RunAlone(pass, *step.planned);
      continue;
    }
    // A call the worker began after the pass's time ran out had no time.
    const bool no_time_left = *turn.outcome != HostCallSlot::Outcome::kNotStarted &&
                              turn.begun != HostCallSlot::Clock::time_point{} &&
                              turn.begun >= pass.until;
    const std::vector<std::string> used_by =
        no_time_left ? pass.TimeUsedBy() : std::vector<std::string>{};
    pass.waited.emplace_back(step.planned->key, turn.waited);
    Finish(pass, *step.planned, *turn.outcome, no_time_left, used_by);
  }
}

void Engine::RunAlone(PassRun& pass, Planned& planned) {
  // After a stop the pass is not kept: no further call is made.
  if (Error err = pass.ctx.Err(); Is(err, ContextCanceled())) {
    pass.result.errors[planned.key] = err.message();
    std::lock_guard<std::mutex> lock(schedule_mu_);
    schedule_.erase(planned.key);
    return;
  }
  const auto begun = HostCallSlot::Clock::now();
  // Called with no time left (also after waiting for its last call, which
  // was still running): it may still answer at once, but a failure that is
  // only the ended time, or not answering, is the pass's, not its own.
  const bool time_used = begun >= pass.until || pass.ctx.Done();
  HostCallSlot::Clock::time_point call_begun{};
  const auto outcome = planned.slot.Run(
      pass.ctx, pass.until, kLateCollectorGrace, [call = planned.call] { (*call)(); },
      planned.taken, &call_begun);
  const bool no_time_left =
      time_used || (call_begun != HostCallSlot::Clock::time_point{} && call_begun >= pass.until);
  const std::vector<std::string> used_by =
      no_time_left ? pass.TimeUsedBy() : std::vector<std::string>{};
  pass.waited.emplace_back(planned.key, HostCallSlot::Clock::now() - begun);
  Finish(pass, planned, outcome, no_time_left, used_by);
}

void Engine::Finish(PassRun& pass, Planned& planned, HostCallSlot::Outcome outcome,
                    bool no_time_left, const std::vector<std::string>& used_by) {
  CollectionResult& result = pass.result;
  const std::string& key = planned.key;
  CallOutput& output = *planned.output;
  switch (outcome) {
    case HostCallSlot::Outcome::kReturned: {
      bool not_run = false;
      for (auto& [name, text] : output.errors) {
        if (no_time_left && OnlyTimeRanOut(text)) {
          text = NotRunText(key, used_by);
          not_run = true;
        }
      }
      for (auto& [kind, data] : output.metrics) pass.emit(kind, std::move(data));
      for (auto& [name, text] : output.errors) result.errors[name] = std::move(text);
      for (auto& [name, section] : output.inventory) result.inventory[name] = std::move(section);
      for (auto& line : output.log_lines) result.log_lines.push_back(std::move(line));
      if (!not_run) return;
      break;
    }
    case HostCallSlot::Outcome::kNotStarted:
      result.errors[key] = CollectorName(key) + " not run: no worker thread could be started";
      break;
    case HostCallSlot::Outcome::kHung: {
      // Only a call that had the pass's time is known to hang. One made
      // after it ran out had the grace alone: it is not called again while
      // it runs, and the next pass waits for it within its own time.
      if (no_time_left) {
        result.errors[key] = NotRunText(key, used_by);
        break;
      }
      std::string text = HungCollectorText(key, pass.limit);
      std::lock_guard<std::mutex> lock(slots_mu_);
      if (hung_.insert(key).second) result.log_lines.push_back(key + ": " + text);
      result.errors[key] = std::move(text);
      break;
    }
  }
  // Its output never came, or it found no time: it runs again on the first
  // pass that can call it.
  std::lock_guard<std::mutex> lock(schedule_mu_);
  schedule_.erase(key);
}

CollectionResult Engine::Collect(const Context& ctx, const config::Config& cfg,
                                 std::optional<MonoTime> tick) {
  const Time pass_time = clock_.wall();
  // The schedule counts in ticks: a pass that starts a little after its tick
  // (or a little before, by its clock) still runs what is due at that tick.
  const MonoTime now = tick ? *tick : clock_.monotonic();
  // Collectors that consult the same system table share one reading of it.
  platform::ReadingScope readings;

  CollectionResult result;
  MetricSink emit = [&result, pass_time](std::string_view kind, nlohmann::json data) {
    model::Metric m;
    m.kind = std::string(kind);
    m.timestamp = pass_time;
    m.data = std::move(data);
    result.metrics.push_back(std::move(m));
  };
  // The pass's time limit: collector_timeout_seconds, or the context's
  // deadline when that comes first.
  using namespace std::chrono_literals;
  const auto started = HostCallSlot::Clock::now();
  const MonoTime mono_started = clock_.monotonic();
  std::chrono::nanoseconds limit = config::Duration(cfg.collector_timeout_seconds, 20s);
  if (auto deadline = ctx.Deadline(); deadline && *deadline - started < limit) {
    limit = std::max<std::chrono::nanoseconds>(*deadline - started, 0ns);
  }
  PassRun pass{
      ctx,   now,    started + std::chrono::duration_cast<HostCallSlot::Clock::duration>(limit),
      limit, result, emit};
  const config::CollectorConfig& c = cfg.collectors;

  // A collector missing from this build is not asked about its schedule; one
  // switched off is not asked either.
  auto run = [&](const auto& collector, bool enabled, const char* key, int64_t interval,
                 auto body) {
    if (collector == nullptr || !enabled) return;
    Prepare(pass, key, interval,
            [collector, body](const Context& call_ctx, const MetricSink& sink, CallOutput& out) {
              body(*collector, call_ctx, sink, out);
            });
  };

  auto metrics_only = [](MetricCollector& m, const Context& cx, const MetricSink& sink,
                         CallOutput& out) { m.Collect(cx, sink, out.errors); };
  run(set_.cpu, c.cpu.enabled, "cpu", c.cpu.interval_seconds, metrics_only);
  run(set_.memory, c.memory.enabled, "memory", c.memory.interval_seconds, metrics_only);
  FileSystemPass fs_pass;
  fs_pass.disk_ignore = cfg.disk_ignore;
  fs_pass.period = config::Duration(cfg.collect_interval_seconds, 60s);
  fs_pass.deadline = mono_started + limit;
  fs_pass.one_shot = one_shot_.load();
  if (fs_pass.one_shot) fs_pass.period = 0s;
  run(set_.filesystem, c.filesystem.enabled, "filesystem", c.filesystem.interval_seconds,
      [fs_pass = std::move(fs_pass)](FileSystemCollector& m, const Context& cx,
                                     const MetricSink& sink, CallOutput& out) {
        m.Collect(cx, sink, out.errors, out.inventory, fs_pass, out.log_lines);
      });
  run(set_.disk_io, c.disk_io.enabled, "disk_io", c.disk_io.interval_seconds, metrics_only);
  run(set_.network, c.network.enabled, "network", c.network.interval_seconds,
      [ignore = cfg.network_ignore](NetworkCollector& m, const Context& cx, const MetricSink& sink,
                                    CallOutput& out) {
        m.Collect(cx, sink, out.errors, out.inventory, ignore);
      });
  run(set_.processes, c.processes.enabled, "process", c.processes.interval_seconds,
      [count = ProcessCount(cfg), watchlist = c.processes.watchlist](
          ProcessCollector& m, const Context& cx, const MetricSink& sink, CallOutput& out) {
        m.Collect(cx, sink, out.errors, count, watchlist);
      });
  run(set_.services, c.services.enabled, "service_state", c.services.interval_seconds,
      [watchlist = c.services.watchlist](ServiceCollector& m, const Context& cx,
                                         const MetricSink& sink, CallOutput& out) {
        m.Collect(cx, sink, out.errors, out.inventory, watchlist);
      });
  run(set_.event_log, c.event_log.enabled, "event_log", c.event_log.interval_seconds,
      [settings = c.event_log](EventLogCollector& m, const Context& cx, const MetricSink& sink,
                               CallOutput& out) { m.Collect(cx, sink, out.errors, settings); });
  run(set_.inventory, c.inventory.enabled, "inventory", c.inventory.interval_seconds,
      [](InventoryCollector& m, const Context& cx, const MetricSink&, CallOutput& out) {
        m.Collect(cx, out.errors, out.inventory, out.log_lines);
      });

  RunPlanned(pass);

  OmitUnchangedInventory(result.inventory, now);
  // A section that this pass let through and its batch then left out was
  // never sent: forgetting it lets the next pass carry it again. Only what
  // this pass recorded is forgotten, not a later pass's record.
  result.forget_sent = [weak = std::weak_ptr<Fingerprints>(fingerprints_),
                        now](const std::string& section) {
    std::shared_ptr<Fingerprints> fp = weak.lock();
    if (!fp) return;
    std::lock_guard<std::mutex> lock(fp->mu);
    auto s = fp->sent.find(section);
    if (s == fp->sent.end() || s->second != now) return;
    fp->sent.erase(s);
    fp->digests.erase(section);
  };
  return result;
}

CollectorSet HostCollectors() {
  auto source = NewHostSource();
  auto counters = std::make_shared<SystemCounters>();
  CollectorSet set;
  set.cpu = std::make_shared<CpuCollector>(source, counters);
  set.memory = std::make_shared<MemoryCollector>(source, counters);
  set.filesystem = std::make_shared<HostFileSystemCollector>();
  set.disk_io = std::make_shared<DiskIoCollector>();
  set.network = std::make_shared<HostNetworkCollector>();
  set.inventory =
      std::make_shared<HostInventoryCollector>(HostInventorySource(HostProcessRunner()));
  set.processes = std::make_shared<ProcessesCollector>(
      NewHostProcessSource(), static_cast<int>(std::thread::hardware_concurrency()));
  set.services = std::make_shared<ServicesCollector>();
  set.event_log = std::make_shared<EventLogCollectorImpl>();
  return set;
}

Engine& DefaultEngine() {
  static Engine* engine = new Engine(HostCollectors());
  return *engine;
}

CollectionResult Collect(const Context& ctx, const config::Config& cfg) {
  return DefaultEngine().Collect(ctx, cfg);
}

CollectionResult CollectAtTick(const Context& ctx, const config::Config& cfg,
                               std::chrono::steady_clock::time_point tick) {
  return DefaultEngine().Collect(ctx, cfg, tick);
}

void ResetSchedule() {
  DefaultEngine().ResetSchedule();
}

void SetOneShot() {
  DefaultEngine().SetOneShot(true);
}

}  // namespace tavrune::collectors
