/*
 * Reports the busiest, largest and watched processes from a snapshot of the process table. Collect
 * computes each process's CPU share against the previous run's CPU seconds, keyed by pid and
 * creation time. It picks the top count by CPU, the top count by resident memory and every watched
 * name, then opens each pick's live process to read its account and arguments. Account names come
 * through AccountNames, a shared cache filled by lookups run in slot_ under one deadline per pass.
 * Command lines are emitted only as shapes with option values hidden, and watched names that are
 * not running get placeholder entries.
 */
#include "collectors/processes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavrune::collectors {

namespace {

// Byte caps for names and shaped command lines, applied by TruncateUtf8Bytes.
constexpr int64_t kNameLimit = 255;
constexpr int64_t kCommandLineLimit = 2048;
// Arguments beyond this count, not counting the first, are dropped from the shape.
constexpr size_t kMaxShapedArguments = 64;
// Used when the requested count is below 1.
constexpr int64_t kDefaultCount = 10;

// Options whose values are always hidden.
constexpr std::string_view kSensitiveOptions[] = {
    "--access-key",
    "--api-key",
    "--apikey",
    "--authorization",
    "--client-secret",
    "--connection-string",
    "--credential",
    "--password",
    "--passwd",
    "--pwd",
    "--secret",
    "--token",
    "-p",
    "-u",
};

// Options shown by name.
constexpr std::string_view kKnownOptions[] = {
    "--bind", "--config", "--debug",   "--environment", "--host",    "--instance", "--listen",
    "--mode", "--port",   "--profile", "--service",     "--verbose", "-c",         "-d",
    "-h",     "-v",
};

// Exact match against a table of option names that are already lower-case.
template <size_t N>
bool In(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

class HostProcessSource final : public ProcessSource {
 public:
  Result<std::vector<platform::ProcessEntry>> Snapshot(const Context& ctx) override {
    return platform::ReadProcessTable(ctx);
  }
  Result<std::unique_ptr<platform::LiveProcess>> Open(int32_t pid) override {
    return platform::OpenLiveProcess(pid);
  }
  Result<std::string> AccountName(const std::string& account_id) override {
    return platform::ResolveAccountName(account_id);
  }
};

// One reported process. process stays null unless Enrich confirms the id still belongs to the
// snapshot's process.
struct Sample {
  std::unique_ptr<platform::LiveProcess> process;
  int32_t pid = 0;
  std::string name;
  std::string lower_name;
  double cpu_pct = 0;
  uint64_t rss = 0;
  int32_t threads = 0;
  int32_t handles = 0;
  std::string user_name;
  int64_t created_ms = 0;
};

double SecondsBetween(Time earlier, Time later) {
  return std::chrono::duration<double>(later - earlier).count();
}

// Attaches the live process and its account when the id still belongs to
// the process of the snapshot.
void Enrich(const Context& ctx, ProcessSource& source, AccountNames& accounts,
            std::chrono::steady_clock::time_point lookups_until, Sample& s) {
  auto live = source.Open(s.pid);
  if (!live.ok() || live.value() == nullptr) return;
  auto created = live.value()->CreatedMs();
  // A creation time that differs from the snapshot's means the pid now belongs to another process,
  // so nothing is attached. An unreadable creation time, or a snapshot without one, does not block
  // attaching.
  if (created.ok() && s.created_ms > 0 && created.value() != s.created_ms) return;
  s.process = std::move(live.value());
  auto account = s.process->AccountId();
  if (account.ok()) {
    std::string user = accounts.Name(ctx, account.value(), lookups_until);
    // The name is trimmed, made valid UTF-8 and capped at kNameLimit bytes. An unreadable account
    // id leaves user_name empty.
    s.user_name = TruncateUtf8Bytes(SanitizeUtf8(TrimSpace(user)), kNameLimit);
  }
}

}  // namespace

AccountNames::AccountNames(std::shared_ptr<ProcessSource> source, std::function<MonoTime()> now)
    : source_(std::move(source)), now_(std::move(now)) {
  // Falls back to the steady clock when no clock is given.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// Reads the cache only. A failed lookup is stored as an entry without a name; within
// kAccountLookupRetry it answers with the raw id, so a failing id is not looked up on every call.
// After that window, or if the clock went back, it reports a miss. A found name is served until it
// is older than kAccountNameMaxAge.
std::optional<std::string> AccountNames::Find(const std::string& account_id) {
  const MonoTime now = now_();
  std::lock_guard<std::mutex> lock(cache_->mu);
  auto it = cache_->names.find(account_id);
  if (it == cache_->names.end()) return std::nullopt;
  const auto age = now - it->second.fetched;
  if (!it->second.name) {
    if (age >= kAccountLookupRetry || age < age.zero()) return std::nullopt;
    return account_id;  // the last lookup failed: the id until the next
  }
  if (age > kAccountNameMaxAge) return std::nullopt;
  return it->second.name;
}

std::string AccountNames::Name(const Context& ctx, const std::string& account_id,
                               std::chrono::steady_clock::time_point until) {
  // A cache hit, including a recently failed id answered with itself, returns without a lookup.
  if (auto name = Find(account_id)) return *name;
  // The worker owns what it uses: a lookup that answers after the wait still
  // fills the cache.
  auto lookup = [source = source_, cache = cache_, now = now_, account_id] {
    Result<std::string> r = source->AccountName(account_id);
    Cached entry{r.ok() ? std::optional<std::string>(r.value()) : std::nullopt, now()};
    std::lock_guard<std::mutex> lock(cache->mu);
    auto& names = cache->names;
    // Only a new id on a full cache triggers eviction. Entries older than kAccountNameMaxAge
    // relative to this result go first, then everything if the cache is still full.
    if (names.size() >= kAccountNamesCached && names.count(account_id) == 0) {
      std::erase_if(names, [&](const auto& item) {
        return entry.fetched - item.second.fetched > kAccountNameMaxAge;
      });
      if (names.size() >= kAccountNamesCached) names.clear();
    }
    names[account_id] = std::move(entry);
  };
  // The cache is read again only when the slot reports that the lookup returned; on any other
  // outcome the raw id is the answer.
  if (slot_.Run(ctx, until, std::chrono::milliseconds(0), std::move(lookup)) ==
      HostCallSlot::Outcome::kReturned) {
    if (auto name = Find(account_id)) return *name;
  }
  return account_id;
}

std::shared_ptr<ProcessSource> NewHostProcessSource() {
  return std::make_shared<HostProcessSource>();
}

// Text within the limit comes back unchanged and untrimmed. Longer text is cut at limit bytes,
// shortened to the longest prefix that DecodeUtf8 accepts code point by code point, then trimmed.
// E.g. limit 3 on "ab" followed by a two-byte character cuts after that character's first byte,
// and if DecodeUtf8 rejects the lone byte the result is "ab".
std::string TruncateUtf8Bytes(std::string_view text, int64_t limit) {
  if (limit <= 0) return "";
  if (text.size() <= static_cast<uint64_t>(limit)) return std::string(text);
  std::string_view cut = text.substr(0, static_cast<size_t>(limit));
  // The longest prefix that is valid UTF-8 as a whole.
  size_t valid = 0;
  while (valid < cut.size()) {
    size_t len = 0;
    if (DecodeUtf8(cut.substr(valid), &len) == kInvalidCodePoint) break;
    valid += len;
  }
  return std::string(TrimSpace(cut.substr(0, valid)));
}

// The key is the part before the first '=' or ':', unless that separator is the first character.
// Sensitive keys always show as "key=[REDACTED]" even without a value, e.g. "-P" gives
// "-p=[REDACTED]". Known keys keep their name, plus "=[VALUE]" if a value followed, e.g.
// "--Port:80" gives "--port=[VALUE]". Anything else starting with '-' or '/' becomes "[OPTION]",
// and the rest "[ARG]".
std::string ProcessArgumentShape(std::string_view arg) {
  std::string_view trimmed = TrimSpace(arg);
  if (trimmed.empty()) return "[ARG]";
  size_t sep = trimmed.find_first_of("=:");
  bool has_separator = sep != std::string_view::npos && sep > 0;
  std::string_view key = has_separator ? trimmed.substr(0, sep) : trimmed;
  std::string lk = ToLowerAscii(key);
  if (In(kSensitiveOptions, lk)) return lk + "=[REDACTED]";
  if (In(kKnownOptions, lk)) return has_separator ? lk + "=[VALUE]" : lk;
  if (trimmed.front() == '-' || trimmed.front() == '/') return "[OPTION]";
  return "[ARG]";
}

// The first argument is skipped and the trimmed, capped process name stands in its place.
// Arguments 1 through kMaxShapedArguments follow as shapes, and the whole line is capped at
// kCommandLineLimit bytes. An empty name gives an empty line, which the caller leaves out.
std::string SafeProcessCommandLine(std::string_view name, const std::vector<std::string>& args) {
  std::string line = TruncateUtf8Bytes(TrimSpace(name), kNameLimit);
  if (line.empty()) return "";
  for (size_t i = 1; i < args.size() && i <= kMaxShapedArguments; ++i) {
    line += ' ';
    line += ProcessArgumentShape(args[i]);
  }
  return TruncateUtf8Bytes(line, kCommandLineLimit);
}

// Milliseconds since the epoch as RFC 3339 text; zero or negative means unknown and gives an empty
// string.
std::string ProcessStartedAt(int64_t ms) {
  if (ms <= 0) return "";
  return FormatRFC3339Nano(Time{} + std::chrono::milliseconds(ms));
}

// Keeps entries that are non-empty after trimming, ASCII-lower-cased. Unlike
// NormalizedProcessWatchlist, it does not cap their length.
std::set<std::string> NormalizedSet(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& entry : list) {
    std::string_view t = TrimSpace(entry);
    if (!t.empty()) out.insert(ToLowerAscii(t));
  }
  return out;
}

// Sorted and free of duplicates, with each entry trimmed, lower-cased and capped at kNameLimit
// bytes.
std::vector<std::string> NormalizedProcessWatchlist(const std::vector<std::string>& watchlist) {
  std::set<std::string> names;
  for (const auto& entry : watchlist) {
    std::string n = TruncateUtf8Bytes(ToLowerAscii(TrimSpace(entry)), kNameLimit);
    if (!n.empty()) names.insert(std::move(n));
  }
  return {names.begin(), names.end()};
}

// Watched names, in sorted order, that match no given name after trimming and lower-casing; an
// empty watchlist gives none.
std::vector<std::string> MissingWatchedProcesses(const std::vector<std::string>& watchlist,
                                                 const std::vector<std::string>& names) {
  std::set<std::string> present;
  for (const auto& n : names) present.insert(ToLowerAscii(TrimSpace(n)));
  std::vector<std::string> missing;
  for (auto& w : NormalizedProcessWatchlist(watchlist)) {
    if (present.count(w) == 0) missing.push_back(std::move(w));
  }
  return missing;
}

// Raises logical_cpus to at least 1 so the share division never divides by zero, and falls back to
// Now() when no wall clock is given.
ProcessesCollector::ProcessesCollector(std::shared_ptr<ProcessSource> source, int logical_cpus,
                                       std::function<Time()> now,
                                       std::chrono::milliseconds lookup_limit,
                                       std::function<MonoTime()> monotonic)
    : source_(std::move(source)),
      accounts_(source_, std::move(monotonic)),
      lookup_limit_(lookup_limit),
      logical_cpus_(std::max(logical_cpus, 1)),
      now_(std::move(now)) {
  if (!now_) now_ = [] { return Now(); };
}

void ProcessesCollector::Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
                                 int64_t count, const std::vector<std::string>& watchlist) {
  auto snapshot = source_->Snapshot(ctx);
  // Returns before KeepWithOutput, so the previous CPU sample stays for the next run.
  if (!snapshot.ok()) {
    errors["process"] = snapshot.error().message();
    return;
  }

  std::vector<Sample> samples;
  samples.reserve(snapshot->size());
  const Time now = now_();
  std::map<ProcCpuKey, double> current;
  {
    const double cpus = static_cast<double>(logical_cpus_);
    std::lock_guard<std::mutex> lock(cpu_mu_);
    // With no previous run, elapsed is 0 and the first-run branch below computes the shares.
    const double elapsed = has_previous_ ? SecondsBetween(previous_time_, now) : 0;
    const double now_ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    for (const auto& e : snapshot.value()) {
      std::string name = TruncateUtf8Bytes(SanitizeUtf8(TrimSpace(e.name)), kNameLimit);
      // Nameless entries are neither reported nor remembered for the next run.
      if (name.empty()) continue;
      // The key includes the creation time, so a reused pid does not inherit the old process's CPU
      // seconds.
      ProcCpuKey key{e.pid, e.created_ms};
      current[key] = e.cpu_seconds;
      double pct = 0;
      auto prev = previous_.find(key);
      if (has_previous_ && prev != previous_.end()) {
        if (elapsed > 0 && e.cpu_seconds >= prev->second) {
          // E.g. 3 s then 4.5 s of CPU over 10 s on 4 CPUs gives 1.5 / 10 / 4 * 100 = 3.75. A
          // process new since the last run, or one whose CPU seconds went down, stays at 0.
          pct = (e.cpu_seconds - prev->second) / elapsed / cpus * 100;
        }
      } else if (!has_previous_ && e.created_ms > 0) {
        // First run after start: the average since the process started.
        double since = (now_ms - static_cast<double>(e.created_ms)) / 1000;
        // E.g. 20 CPU seconds for a process started 100 s ago on 2 CPUs gives 20 / 100 / 2 * 100 =
        // 10.
        if (since > 0) pct = e.cpu_seconds / since / cpus * 100;
      }
      if (!std::isfinite(pct)) pct = 0;
      Sample s;
      s.pid = e.pid;
      s.lower_name = ToLowerAscii(name);
      s.name = std::move(name);
      s.cpu_pct = std::clamp(pct, 0.0, 100.0);
      s.rss = e.rss;
      s.threads = e.threads;
      s.handles = e.handles;
      s.created_ms = e.created_ms;
      samples.push_back(std::move(s));
    }
  }
  // The next shares count from these times once this output is taken.
  KeepWithOutput([this, current = std::move(current), now]() mutable {
    std::lock_guard<std::mutex> keep(cpu_mu_);
    previous_ = std::move(current);
    previous_time_ = now;
    has_previous_ = true;
  });

  const size_t n = static_cast<size_t>(count < 1 ? kDefaultCount : count);
  std::vector<size_t> order(samples.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Keyed by pid, so emplace keeps the first index and a process found by several picks is
  // reported once.
  std::map<int32_t, size_t> selected;  // process id -> sample index

  std::vector<size_t> by_cpu = order;
  // CPU ties fall to larger memory, then lower pid, so the cut at n is deterministic.
  std::sort(by_cpu.begin(), by_cpu.end(), [&](size_t a, size_t b) {
    const Sample& x = samples[a];
    const Sample& y = samples[b];
    if (x.cpu_pct != y.cpu_pct) return x.cpu_pct > y.cpu_pct;
    if (x.rss != y.rss) return x.rss > y.rss;
    return x.pid < y.pid;
  });
  for (size_t i = 0; i < by_cpu.size() && i < n; ++i)
    selected.emplace(samples[by_cpu[i]].pid, by_cpu[i]);

  std::vector<size_t> by_rss = order;
  std::sort(by_rss.begin(), by_rss.end(), [&](size_t a, size_t b) {
    const Sample& x = samples[a];
    const Sample& y = samples[b];
    if (x.rss != y.rss) return x.rss > y.rss;
    return x.pid < y.pid;
  });
  for (size_t i = 0; i < by_rss.size() && i < n; ++i)
    selected.emplace(samples[by_rss[i]].pid, by_rss[i]);

  const std::set<std::string> watched = NormalizedSet(watchlist);
  // Every watched process is added, regardless of n.
  for (size_t i = 0; i < samples.size(); ++i) {
    if (watched.count(samples[i].lower_name) != 0) selected.emplace(samples[i].pid, i);
  }

  std::vector<size_t> report;
  report.reserve(selected.size());
  for (const auto& [pid, index] : selected) report.push_back(index);
  // Report order is CPU, then memory, both descending, then name and pid ascending.
  std::sort(report.begin(), report.end(), [&](size_t a, size_t b) {
    const Sample& x = samples[a];
    const Sample& y = samples[b];
    if (x.cpu_pct != y.cpu_pct) return x.cpu_pct > y.cpu_pct;
    if (x.rss != y.rss) return x.rss > y.rss;
    if (x.lower_name == y.lower_name) return x.pid < y.pid;
    return x.lower_name < y.lower_name;
  });

  // Account lookups of this pass wait this long at most, all together.
  const auto lookups_until = std::chrono::steady_clock::now() + lookup_limit_;
  for (size_t index : report) {
    Sample& s = samples[index];
    Enrich(ctx, *source_, accounts_, lookups_until, s);
    nlohmann::json data = nlohmann::json::object();
    data["process_name"] = s.name;
    data["pid"] = s.pid;
    data["cpu_pct"] = s.cpu_pct;
    data["memory_bytes"] = s.rss;
    data["thread_count"] = s.threads;
    data["handle_count"] = s.handles;
    data["user_name"] = s.user_name;
    // Every reported process comes from the live snapshot, so the state is always running.
    data["state"] = "running";
    data["running"] = true;
    data["watchlisted"] = watched.count(s.lower_name) != 0;
    std::string started = ProcessStartedAt(s.created_ms);
    if (!started.empty()) data["started_at"] = std::move(started);
    // Arguments are read only from a process that Enrich confirmed.
    if (s.process != nullptr) {
      auto args = s.process->Arguments();
      if (args.ok()) {
        std::string line = SafeProcessCommandLine(s.name, args.value());
        if (!line.empty()) data["cmdline"] = std::move(line);
      }
    }
    emit("process", std::move(data));
  }

  std::vector<std::string> names;
  names.reserve(samples.size());
  for (const auto& s : samples) names.push_back(s.name);
  // Checked against all named samples, not only the reported ones. Each missing watched name gets
  // a zeroed not_running entry with pid 0.
  for (const auto& missing : MissingWatchedProcesses(watchlist, names)) {
    nlohmann::json data = nlohmann::json::object();
    data["process_name"] = missing;
    data["pid"] = 0;
    data["cpu_pct"] = 0.0;
    data["memory_bytes"] = 0;
    data["thread_count"] = 0;
    data["handle_count"] = 0;
    data["user_name"] = "";
    data["state"] = "not_running";
    data["running"] = false;
    data["watchlisted"] = true;
    emit("process", std::move(data));
  }
}

}  // namespace tavrune::collectors
