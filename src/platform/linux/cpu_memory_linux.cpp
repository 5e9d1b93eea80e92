/*
 * Reads CPU times from /proc/stat and memory and swap figures from /proc/meminfo. It also answers
 * performance-counter queries that are named by Windows counter paths, using /proc/loadavg and
 * meminfo values. ReadStat parses /proc/stat once per call, and the three CPU readers reshape that
 * one parse. OpenCounterQuery maps the recognised paths to a source, and ProcCounterQuery reads
 * each source at most once per Read.
 */
#include <unistd.h>

#include "platform/cpu_memory.h"
#include "platform/fs.h"
#include "platform/linux/proc_parse.h"
#include "platform/linux/shared_reading.h"
#include "platform/perf_counters.h"

namespace tavrune::platform {

namespace {

Result<proc::StatTimes> ReadStat() {
  auto text = ReadWholeFile("/proc/stat");
  if (!text.ok()) return text.error();
  // sysconf gives -1 when the tick rate is unknown, so any value that is not positive falls back
  // to 100 ticks per second.
  long ticks = sysconf(_SC_CLK_TCK);
  return proc::ParseStat(*text, ticks > 0 ? static_cast<double>(ticks) : 100.0);
}

// /proc/meminfo is consulted for memory, swap and two counters: one reading
// per ReadingScope serves them all.
Result<std::map<std::string, uint64_t>> ReadMeminfo() {
  auto text = linux_reading::ReadShared("/proc/meminfo");
  if (!text.ok()) return text.error();
  return proc::ParseMeminfo(*text);
}

// The stand-in for the three performance counters that the collectors ask for.
class ProcCounterQuery final : public CounterQuery {
 public:
  enum class Source { kLoad1, kCached, kCommitted };
  struct Counter {
    std::string name;
    Source source;
  };
  explicit ProcCounterQuery(std::vector<Counter> counters) : counters_(std::move(counters)) {}

  std::vector<std::string> Names() const override {
    std::vector<std::string> names;
    for (const auto& c : counters_) names.push_back(c.name);
    return names;
  }

  // The load average and meminfo are each read at most once per call, and only if a counter needs
  // them. A loadavg file that cannot be read or parsed just leaves its counters out, but a meminfo
  // failure fails the whole read. A meminfo field that is missing leaves only that counter out.
  Result<std::map<std::string, double>> Read() override {
    std::map<std::string, double> out;
    std::optional<std::map<std::string, uint64_t>> meminfo;
    std::optional<double> load;
    bool load_read = false;
    for (const auto& c : counters_) {
      if (c.source == Source::kLoad1) {
        if (!load_read) {
          load_read = true;
          auto text = linux_reading::ReadShared("/proc/loadavg");
          if (text.ok()) load = proc::ParseLoadAvg1(*text);
        }
        if (load) out[c.name] = *load;
        continue;
      }
      if (!meminfo) {
        auto m = ReadMeminfo();
        if (!m.ok()) return m.error();
        meminfo = std::move(m.value());
      }
      // Every source other than kLoad1 or kCached is kCommitted, so adding a Source value needs a
      // change here.
      const char* field = c.source == Source::kCached ? "Cached" : "Committed_AS";
      auto it = meminfo->find(field);
      if (it != meminfo->end()) out[c.name] = static_cast<double>(it->second);
    }
    return out;
  }

 private:
  std::vector<Counter> counters_;
};

}  // namespace

Result<std::vector<CpuTimes>> ReadPerCpuTimes() {
  auto stat = ReadStat();
  if (!stat.ok()) return stat.error();
  return std::move(stat->per_cpu);
}

Result<std::vector<CpuTimes>> ReadTotalCpuTimes() {
  auto stat = ReadStat();
  if (!stat.ok()) return stat.error();
  std::vector<CpuTimes> out;
  // When /proc/stat has no aggregate line, the result is an empty vector rather than an error.
  if (stat->total) out.push_back(*stat->total);
  return out;
}

Result<CpuTimesSample> ReadCpuTimes() {
  auto stat = ReadStat();
  if (!stat.ok()) return stat.error();
  CpuTimesSample out;
  out.per_cpu = std::move(stat->per_cpu);
  if (stat->total) out.total.push_back(*stat->total);
  return out;
}

Result<VirtualMemory> ReadVirtualMemory() {
  auto m = ReadMeminfo();
  if (!m.ok()) return m.error();
  // MemoryFromMeminfo is only reached with MemTotal present, so a meminfo text without it fails
  // here instead.
  if (m->count("MemTotal") == 0) return Error::New("/proc/meminfo has no MemTotal");
  return proc::MemoryFromMeminfo(*m);
}

Result<SwapMemory> ReadSwapMemory() {
  auto m = ReadMeminfo();
  if (!m.ok()) return m.error();
  auto s = proc::SwapFromMeminfo(*m);
  if (!s) return Error::New("/proc/meminfo has no swap figures");
  return *s;
}

// Paths that are not recognised are dropped silently, and an error comes only when none match. For
// example, the queue length plus one unknown path gives a query with one counter.
Result<std::unique_ptr<CounterQuery>> OpenCounterQuery(const std::vector<CounterPath>& counters) {
  std::vector<ProcCounterQuery::Counter> added;
  for (const auto& c : counters) {
    if (c.path == "\\System\\Processor Queue Length") {
      added.push_back({c.name, ProcCounterQuery::Source::kLoad1});
    } else if (c.path == "\\Memory\\Cache Bytes") {
      added.push_back({c.name, ProcCounterQuery::Source::kCached});
    } else if (c.path == "\\Memory\\Committed Bytes") {
      added.push_back({c.name, ProcCounterQuery::Source::kCommitted});
    }
  }
  if (added.empty()) {
    return Error::New("no Windows performance counters are available", ErrorKind::kUnavailable);
  }
  // The pointer is converted explicitly to the base type so that the Result holds a CounterQuery.
  return std::unique_ptr<CounterQuery>(std::make_unique<ProcCounterQuery>(std::move(added)));
}

}  // namespace tavrune::platform
