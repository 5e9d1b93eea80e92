/*
 * Implements the CPU and memory collectors over a HostSource, with an optional shared
 * SystemCounters that opens its performance-counter query on first use. The CPU collector turns
 * two cumulative time samples into busy percentages. On its first run, or when the processor count
 * changed, it waits kFirstSampleWait and reads again. Otherwise it measures against the sample the
 * previous run stored under times_mu_. The memory collector takes one virtual-memory reading and
 * lays whole-byte counter values over it. Each records a failure under its own error key and
 * otherwise emits one metric.
 */
#include "collectors/cpu_memory.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavrune::collectors {

namespace {

constexpr const char* kLoad1 = "load_1";
constexpr const char* kCachedBytes = "cached_bytes";
constexpr const char* kCommittedBytes = "committed_bytes";

class PlatformHostSource final : public HostSource {
 public:
  Result<std::vector<platform::CpuTimes>> PerCpuTimes() override {
    return platform::ReadPerCpuTimes();
  }
  Result<std::vector<platform::CpuTimes>> TotalCpuTimes() override {
    return platform::ReadTotalCpuTimes();
  }
  Result<platform::CpuTimesSample> CpuSample() override { return platform::ReadCpuTimes(); }
  Result<platform::VirtualMemory> VirtualMemory() override { return platform::ReadVirtualMemory(); }
  Result<platform::SwapMemory> SwapMemory() override { return platform::ReadSwapMemory(); }
};

// A counter value as a whole number of bytes (the fraction dropped); none
// when it is not finite or outside the range of the integer.
std::optional<uint64_t> WholeBytes(double v) {
  // 18446744073709551616 is 2^64, the first value a uint64_t cannot hold, so the cast below is
  // only reached for values it can represent. NaN, infinities and negatives give no value.
  if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

}  // namespace

const std::vector<platform::CounterPath>& SystemCounterTable() {
  static const std::vector<platform::CounterPath> table = {
      {kLoad1, "\\System\\Processor Queue Length"},
      {kCachedBytes, "\\Memory\\Cache Bytes"},
      {kCommittedBytes, "\\Memory\\Committed Bytes"},
  };
  return table;
}

// ---- Performance counters ----

SystemCounters::SystemCounters(CounterOpener open) : open_(std::move(open)) {}

Result<std::map<std::string, double>> SystemCounters::Read() {
  std::lock_guard<std::mutex> lock(mu_);
  // Opening is tried only while no query is held and no failure is stored, so after one failed
  // open every later Read returns that same error without calling the opener again.
  if (query_ == nullptr && open_error_.ok()) {
    auto opened =
        open_ ? open_(SystemCounterTable())
              : Result<std::unique_ptr<platform::CounterQuery>>(Error::New(
                    "no Windows performance counters are available", ErrorKind::kUnavailable));
    // An opener that succeeds but yields a null query counts as unavailable. Without this case,
    // query_->Read() below would go through a null pointer.
    if (opened.ok() && opened.value() != nullptr) {
      query_ = std::move(opened.value());
    } else if (opened.ok()) {
      open_error_ =
          Error::New("no Windows performance counters are available", ErrorKind::kUnavailable);
    } else {
      open_error_ = opened.error();
    }
  }
  // The lock stays held through query_->Read(), so two collectors sharing this object never sample
  // the query at the same time.
  if (!open_error_.ok()) return open_error_;
  return query_->Read();
}

// ---- CPU ----

std::shared_ptr<HostSource> NewHostSource() {
  return std::make_shared<PlatformHostSource>();
}

double BusyPct(const platform::CpuTimes& earlier, const platform::CpuTimes& later) {
  double elapsed = later.Total() - earlier.Total();
  // Counters that stayed the same or went back (elapsed <= 0) report 0 rather than dividing by
  // zero or giving a negative share.
  if (!std::isfinite(elapsed) || elapsed <= 0) return 0;
  // iowait counts as idle time. Example: from user 10, idle 90 to user 30, idle 170, elapsed is
  // 100 and idle is 80, so busy is 20.
  double idle = (later.idle + later.iowait) - (earlier.idle + earlier.iowait);
  double pct = (elapsed - idle) / elapsed * 100;
  if (!std::isfinite(pct)) return 0;
  // A rise in idle time larger than the elapsed time gives a negative share, clamped to 0. A drop
  // in idle time gives more than 100, clamped to 100.
  return std::clamp(pct, 0.0, 100.0);
}

CpuCollector::CpuCollector(std::shared_ptr<HostSource> source,
                           std::shared_ptr<SystemCounters> counters, Waiter wait)
    : source_(std::move(source)), counters_(std::move(counters)), wait_(std::move(wait)) {
  if (!wait_) {
    wait_ = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.WaitFor(d); };
  }
}

// Default for sources that cannot read both lists at once. The per-CPU error passes through
// unchanged, and only the total read's error gets the "read total CPU times" prefix.
Result<platform::CpuTimesSample> HostSource::CpuSample() {
  auto per_cpu = PerCpuTimes();
  if (!per_cpu.ok()) return per_cpu.error();
  auto total = TotalCpuTimes();
  if (!total.ok()) return Wrap("read total CPU times", total.error());
  return platform::CpuTimesSample{std::move(per_cpu.value()), std::move(total.value())};
}

Result<CpuCollector::Sample> CpuCollector::ReadCpuTimes() {
  auto times = source_->CpuSample();
  if (!times.ok()) return times.error();
  // The first record of the total list is the system-wide one. An empty list is an error here
  // rather than a zero sample.
  if (times->total.empty()) return Error::New("read total CPU times: no system-wide record");
  return Sample{std::move(times->per_cpu), times->total.front()};
}

void CpuCollector::StoreSample(const Sample& s) {
  std::lock_guard<std::mutex> lock(times_mu_);
  previous_ = s;
  has_previous_ = true;
}

void CpuCollector::Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors) {
  // A failed first read returns before any keep, so the previous run's sample stays stored and the
  // next run measures against it.
  auto first = ReadCpuTimes();
  if (!first.ok()) {
    errors["cpu"] = first.error().message();
    return;
  }

  Sample earlier;
  bool had_previous = false;
  {
    std::lock_guard<std::mutex> lock(times_mu_);
    earlier = previous_;
    had_previous = has_previous_;
  }
  // The next run measures from the last reading of this one, once its
  // output is taken.
  auto keep = [this](Sample s) { KeepWithOutput([this, s] { StoreSample(s); }); };

  Sample later;
  // A changed processor count means the stored per-CPU list cannot be paired index by index, so
  // the run measures a fresh interval instead of using it.
  if (!had_previous || earlier.per_cpu.size() != first->per_cpu.size()) {
    // No interval to measure yet: take a fresh one.
    if (wait_(ctx, kFirstSampleWait)) {
      keep(first.value());
      Error err = ctx.Err();
      // A wait that reports an ended context while ctx.Err() is still ok is reported as a
      // cancellation.
      errors["cpu"] = err.ok() ? ContextCanceled().message() : err.message();
      return;
    }
    auto second = ReadCpuTimes();
    if (!second.ok()) {
      // A failed second read keeps the first reading as the previous sample, so the next run
      // measures from it without waiting.
      keep(first.value());
      errors["cpu"] = second.error().message();
      return;
    }
    keep(second.value());
    earlier = std::move(first.value());
    later = std::move(second.value());
  } else {
    // The reading just taken becomes both this run's later sample and the next run's earlier one.
    keep(first.value());
    later = std::move(first.value());
  }

  // Only processors that both samples list are paired.
  size_t n = std::min(earlier.per_cpu.size(), later.per_cpu.size());
  nlohmann::json per_core = nlohmann::json::array();
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    double busy = BusyPct(earlier.per_cpu[i], later.per_cpu[i]);
    sum += busy;
    per_core.push_back(busy);
  }
  // The total is the mean of the per-core shares. With no paired processors it is 0 and per_core
  // is left out.
  double total_pct = n > 0 ? sum / static_cast<double>(n) : 0;

  nlohmann::json data = nlohmann::json::object();
  data["cpu_total_pct"] = total_pct;
  data["cpu_idle_pct"] = 100 - total_pct;
  if (n > 0) data["per_core"] = std::move(per_core);
  // User and system shares come from the system-wide record and are not clamped. They are omitted
  // when that record did not advance. Example: totals from 0 to user 10, idle 30, system 10 give
  // elapsed 50 and 20 percent each.
  double elapsed = later.total.Total() - earlier.total.Total();
  if (std::isfinite(elapsed) && elapsed > 0) {
    double user = (later.total.user - earlier.total.user) / elapsed * 100;
    double system = (later.total.system - earlier.total.system) / elapsed * 100;
    if (std::isfinite(user)) data["cpu_user_pct"] = user;
    if (std::isfinite(system)) data["cpu_system_pct"] = system;
  }
  data["cpu_iowait_pct"] = 0.0;
  // The queue length is added only when the counters read succeeds and the value is finite. A
  // counter failure never becomes a cpu error.
  if (counters_ != nullptr) {
    auto values = counters_->Read();
    if (values.ok()) {
      auto it = values->find(kLoad1);
      if (it != values->end() && std::isfinite(it->second)) data[kLoad1] = it->second;
    }
  }
  emit("cpu", std::move(data));
}

// ---- Memory ----

MemoryCollector::MemoryCollector(std::shared_ptr<HostSource> source,
                                 std::shared_ptr<SystemCounters> counters)
    : source_(std::move(source)), counters_(std::move(counters)) {}

void MemoryCollector::Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors) {
  (void)ctx;
  auto vm = source_->VirtualMemory();
  if (!vm.ok()) {
    errors["memory"] = vm.error().message();
    return;
  }
  uint64_t used = vm->used;
  // A reported used of 0 is derived from total minus available: 16 GiB total with 6 GiB available
  // gives 10 GiB. It stays 0 when available is not below total, so the subtraction cannot wrap.
  if (used == 0 && vm->available < vm->total) used = vm->total - vm->available;

  nlohmann::json data = nlohmann::json::object();
  data["total_bytes"] = vm->total;
  data["used_bytes"] = used;
  data["available_bytes"] = vm->available;
  data[kCachedBytes] = vm->cached;
  // A non-finite used percentage is sent as 0 so the JSON value is always a number.
  data["used_pct"] = std::isfinite(vm->used_percent) ? vm->used_percent : 0.0;

  if (counters_ != nullptr) {
    auto values = counters_->Read();
    if (values.ok()) {
      // Counter values replace the platform's cached figure and add committed bytes only when
      // WholeBytes accepts them. Otherwise the platform figure stays and committed_bytes is
      // absent.
      for (const char* key : {kCachedBytes, kCommittedBytes}) {
        auto it = values->find(key);
        if (it == values->end()) continue;
        if (auto bytes = WholeBytes(it->second)) data[key] = *bytes;
      }
    }
  }

  // A swap failure only leaves the swap keys out. It is not recorded as an error.
  auto swap = source_->SwapMemory();
  if (swap.ok()) {
    data["swap_total_bytes"] = swap->total;
    data["swap_used_bytes"] = swap->used;
  }
  emit("memory", std::move(data));
}

}  // namespace tavrune::collectors
