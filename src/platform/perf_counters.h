// System performance counters read by their English paths (Windows: a PDH
// query on pdh.dll, loaded by name on first use).
//
// Linux has no performance counters; its stand-in knows three paths and
// reads them from /proc: "\System\Processor Queue Length" (the one-minute
// load average of /proc/loadavg), "\Memory\Cache Bytes" (Cached of
// /proc/meminfo) and "\Memory\Committed Bytes" (Committed_AS of
// /proc/meminfo). Every other path cannot be added there.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

struct CounterPath {
  std::string name;  // the caller's name for the counter
  std::string path;  // English counter path, e.g. "\Memory\Cache Bytes"
};

// An open query with the counters that could be added to it.
class CounterQuery {
 public:
  virtual ~CounterQuery() = default;
  // Names of the counters that were added, in the order asked for.
  virtual std::vector<std::string> Names() const = 0;
  // Samples the query and returns the value of every counter whose value is
  // valid (new or valid data), by name. A failed sample fails the read
  // ("PdhCollectQueryData: 0x%08x" on Windows).
  virtual Result<std::map<std::string, double>> Read() = 0;
};

// Opens a query and adds each counter by its English path; counters that
// cannot be added are left out. Fails when pdh.dll or PdhOpenQueryW cannot
// be found, when the query cannot be opened ("PdhOpenQuery: 0x%08x") or when
// no counter could be added ("no Windows performance counters are
// available").
Result<std::unique_ptr<CounterQuery>> OpenCounterQuery(const std::vector<CounterPath>& counters);

}  // namespace tavrune::platform
