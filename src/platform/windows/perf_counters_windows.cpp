/*
 * Reads Windows performance counters through pdh.dll, which is loaded at run time. LoadPdh loads
 * the library and binds its functions once per process. OpenCounterQuery opens a live query, adds
 * the requested counter paths that resolve and drops the rest. It returns a PdhCounterQuery that
 * owns the query handle and refers to the shared Pdh. Each Read collects one sample and returns a
 * name-to-value map covering only the counters that produced valid data.
 */
#include <windows.h>
// After windows.h, which they need.
#include <pdh.h>
#include <pdhmsg.h>

#include <cstdio>
#include <mutex>

#include "platform/perf_counters.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

namespace {

using OpenQueryFn = decltype(&PdhOpenQueryW);
using AddEnglishCounterFn = decltype(&PdhAddEnglishCounterW);
using CollectQueryDataFn = decltype(&PdhCollectQueryData);
using GetFormattedCounterValueFn = decltype(&PdhGetFormattedCounterValue);
using CloseQueryFn = decltype(&PdhCloseQuery);

constexpr DWORD kFormat = PDH_FMT_DOUBLE | PDH_FMT_NOCAP100;  // 0x8200

// The cast through void (*)() avoids a direct cast between unrelated function pointer types. The
// result is null when the export is missing.
template <typename F>
F Bind(HMODULE module, const char* name) {
  FARPROC p = GetProcAddress(module, name);
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

// pdh.dll, loaded on first use and kept for the life of the process.
struct Pdh {
  // A non-ok load_error means the struct must not be used. Callers check it before calling any
  // pointer.
  Error load_error;
  OpenQueryFn open_query = nullptr;
  AddEnglishCounterFn add_english_counter = nullptr;
  CollectQueryDataFn collect_query_data = nullptr;
  GetFormattedCounterValueFn get_formatted_counter_value = nullptr;
  CloseQueryFn close_query = nullptr;
};

const Pdh& LoadPdh() {
  // A function-local static is initialised once, even with concurrent first calls, so the load and
  // binding run a single time.
  static const Pdh pdh = [] {
    Pdh p;
    // From the system folder only, never from the program's or the current folder.
    HMODULE module = LoadLibraryExW(L"pdh.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      p.load_error = WinError("load pdh.dll", GetLastError());
      return p;
    }
    p.open_query = Bind<OpenQueryFn>(module, "PdhOpenQueryW");
    if (p.open_query == nullptr) {
      p.load_error = WinError("find PdhOpenQueryW in pdh.dll", GetLastError());
      return p;
    }
    p.add_english_counter = Bind<AddEnglishCounterFn>(module, "PdhAddEnglishCounterW");
    p.collect_query_data = Bind<CollectQueryDataFn>(module, "PdhCollectQueryData");
    p.get_formatted_counter_value =
        Bind<GetFormattedCounterValueFn>(module, "PdhGetFormattedCounterValue");
    p.close_query = Bind<CloseQueryFn>(module, "PdhCloseQuery");
    // close_query is not required; every call to it checks for null first.
    if (p.add_english_counter == nullptr || p.collect_query_data == nullptr ||
        p.get_formatted_counter_value == nullptr) {
      p.load_error = Error::New("pdh.dll lacks the counter functions", ErrorKind::kUnavailable);
    }
    return p;
  }();
  return pdh;
}

// Example: what "PdhOpenQuery" with status 5 gives "PdhOpenQuery: 0x00000005". Longer text is
// truncated to fit 96 bytes.
std::string StatusText(const char* what, PDH_STATUS status) {
  char text[96];
  snprintf(text, sizeof text, "%s: 0x%08lx", what, static_cast<unsigned long>(status));
  return text;
}

class PdhCounterQuery final : public CounterQuery {
 public:
  struct Counter {
    std::string name;
    PDH_HCOUNTER handle;
  };
  PdhCounterQuery(const Pdh& pdh, PDH_HQUERY query, std::vector<Counter> counters)
      : pdh_(pdh), query_(query), counters_(std::move(counters)) {}
  ~PdhCounterQuery() override {
    if (pdh_.close_query != nullptr) pdh_.close_query(query_);
  }

  std::vector<std::string> Names() const override {
    std::vector<std::string> names;
    for (const auto& c : counters_) names.push_back(c.name);
    return names;
  }

  // A counter whose formatting fails, or whose status is not valid or new data, is left out. The
  // map can therefore hold fewer names than Names().
  Result<std::map<std::string, double>> Read() override {
    PDH_STATUS status = pdh_.collect_query_data(query_);
    if (status != ERROR_SUCCESS) {
      return Error::New(StatusText("PdhCollectQueryData", status), ErrorKind::kOs,
                        static_cast<uint32_t>(status));
    }
    std::map<std::string, double> out;
    for (const auto& c : counters_) {
      PDH_FMT_COUNTERVALUE value{};
      status = pdh_.get_formatted_counter_value(c.handle, kFormat, nullptr, &value);
      if (status != ERROR_SUCCESS) continue;
      if (value.CStatus != PDH_CSTATUS_VALID_DATA && value.CStatus != PDH_CSTATUS_NEW_DATA) {
        continue;
      }
      out[c.name] = value.doubleValue;
    }
    return out;
  }

 private:
  // This refers to the static from LoadPdh, which lives for the whole process.
  const Pdh& pdh_;
  PDH_HQUERY query_;
  std::vector<Counter> counters_;
};

}  // namespace

Result<std::unique_ptr<CounterQuery>> OpenCounterQuery(const std::vector<CounterPath>& counters) {
  const Pdh& pdh = LoadPdh();
  if (!pdh.load_error.ok()) return pdh.load_error;
  PDH_HQUERY query = nullptr;
  // A null data source means live data rather than a log file.
  PDH_STATUS status = pdh.open_query(nullptr, 0, &query);
  if (status != ERROR_SUCCESS) {
    return Error::New(StatusText("PdhOpenQuery", status), ErrorKind::kOs,
                      static_cast<uint32_t>(status));
  }
  std::vector<PdhCounterQuery::Counter> added;
  for (const auto& c : counters) {
    PDH_HCOUNTER handle = nullptr;
    std::wstring path = Wide(c.path);
    // English counter paths resolve whatever the system's display language is. Paths that fail are
    // dropped silently, and the query fails only when none were added.
    if (pdh.add_english_counter(query, path.c_str(), 0, &handle) == ERROR_SUCCESS) {
      added.push_back({c.name, handle});
    }
  }
  if (added.empty()) {
    if (pdh.close_query != nullptr) pdh.close_query(query);
    return Error::New("no Windows performance counters are available", ErrorKind::kUnavailable);
  }
  return std::unique_ptr<CounterQuery>(
      std::make_unique<PdhCounterQuery>(pdh, query, std::move(added)));
}

}  // namespace tavrune::platform
