// The CPU and memory collectors and the reader of the system performance
// counters that both use.
//
// "cpu": how busy the processors were since the previous CPU sample, per
// logical processor and in total, with the processor queue length.
// "memory": physical memory, the system cache, the commit charge and swap.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "collectors/engine.h"
#include "platform/cpu_memory.h"
#include "platform/perf_counters.h"

namespace tavrune::collectors {

// The counters that the CPU and memory metrics use, by name and path.
const std::vector<platform::CounterPath>& SystemCounterTable();

using CounterOpener = std::function<Result<std::unique_ptr<platform::CounterQuery>>(
    const std::vector<platform::CounterPath>&)>;

// The performance-counter query, opened once on first use and reused. A
// failure to open it is kept for the life of the object and never retried.
// One lock guards the query, its counters and the open failure, and is held
// across the whole read so that the query is never sampled by two threads.
class SystemCounters {
 public:
  explicit SystemCounters(CounterOpener open = platform::OpenCounterQuery);
  // The values of the counters that were valid in this sample, by name.
  Result<std::map<std::string, double>> Read();

 private:
  std::mutex mu_;
  CounterOpener open_;
  std::unique_ptr<platform::CounterQuery> query_;
  Error open_error_;
};

// Where the CPU and memory collectors read the system; the default reads
// the host through the platform layer.
class HostSource {
 public:
  virtual ~HostSource() = default;
  virtual Result<std::vector<platform::CpuTimes>> PerCpuTimes() = 0;
  virtual Result<std::vector<platform::CpuTimes>> TotalCpuTimes() = 0;
  // Both lists from one reading where the system allows; by default the two
  // calls above (a failure of the second one is "read total CPU times: ...").
  virtual Result<platform::CpuTimesSample> CpuSample();
  virtual Result<platform::VirtualMemory> VirtualMemory() = 0;
  virtual Result<platform::SwapMemory> SwapMemory() = 0;
};
std::shared_ptr<HostSource> NewHostSource();

// The busy share of the time between two samples of one processor, 0 to
// 100; 0 when the total time did not grow (or the figures are not finite).
double BusyPct(const platform::CpuTimes& earlier, const platform::CpuTimes& later);

// Waits `d` or until `ctx` ends, whichever comes first; true when the
// context ended first.
using Waiter = std::function<bool(const Context& ctx, std::chrono::milliseconds d)>;

// How long the first run waits for a fresh interval.
inline constexpr std::chrono::milliseconds kFirstSampleWait{500};

class CpuCollector final : public MetricCollector {
 public:
  // An empty `wait` waits on the context.
  CpuCollector(std::shared_ptr<HostSource> source, std::shared_ptr<SystemCounters> counters,
               Waiter wait = {});
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors) override;

 private:
  struct Sample {
    std::vector<platform::CpuTimes> per_cpu;
    platform::CpuTimes total;
  };
  Result<Sample> ReadCpuTimes();
  void StoreSample(const Sample& s);

  std::shared_ptr<HostSource> source_;
  std::shared_ptr<SystemCounters> counters_;
  Waiter wait_;

  std::mutex times_mu_;  // guards previous_ and has_previous_
  Sample previous_;
  bool has_previous_ = false;
};

class MemoryCollector final : public MetricCollector {
 public:
  MemoryCollector(std::shared_ptr<HostSource> source, std::shared_ptr<SystemCounters> counters);
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors) override;

 private:
  std::shared_ptr<HostSource> source_;
  std::shared_ptr<SystemCounters> counters_;
};

}  // namespace tavrune::collectors
