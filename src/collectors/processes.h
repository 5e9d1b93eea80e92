// The processes collector: one "process" metric for each of the busiest
// processes (top n by CPU, top n by working set) and for every process whose
// name is watched, and a "not_running" placeholder for each watched name that
// no process bears.
//
// Command lines never leave the host as written: every argument is reduced
// to its shape ("--password=[REDACTED]", "--config", "[OPTION]", "[ARG]"),
// so no value given on a command line is reported.
//
// Account names come from a directory (a domain controller, LDAP behind the
// name service switch) that may stop answering. They are cached per account
// id for kAccountNameMaxAge, at most kAccountNamesCached of them; one lookup
// runs at a time on a worker, and a pass waits for lookups kAccountLookupLimit
// at most. A process whose account was not looked up in time shows the
// account id ("1001", "S-1-5-21-...") meanwhile; a lookup that answers later
// fills the cache for the passes after. A lookup that fails (a domain
// controller out of reach) caches no name: the id is shown, and the account
// is looked up again kAccountLookupRetry later.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timeutil.h"
#include "collectors/engine.h"
#include "collectors/host_call.h"
#include "platform/process_table.h"

namespace tavrune::collectors {

// Where the collector reads the processes; the default reads the host.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  virtual Result<std::vector<platform::ProcessEntry>> Snapshot(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<platform::LiveProcess>> Open(int32_t pid) = 0;
  // The name of the account with this id; may block for as long as the
  // directory takes.
  virtual Result<std::string> AccountName(const std::string& account_id) = 0;
};
std::shared_ptr<ProcessSource> NewHostProcessSource();

// The identity of one process across passes: a reused id with a new creation
// time is another process.
struct ProcCpuKey {
  int32_t pid = 0;
  int64_t created_ms = 0;
  auto operator<=>(const ProcCpuKey&) const = default;
};

// How long a pass waits for account-name lookups, all of them together.
inline constexpr std::chrono::milliseconds kAccountLookupLimit{2000};
// How long a looked-up account name is reused, and how many are kept.
inline constexpr std::chrono::seconds kAccountNameMaxAge{600};
inline constexpr size_t kAccountNamesCached = 4096;
// How long after a failed lookup the account is looked up again.
inline constexpr std::chrono::seconds kAccountLookupRetry{60};

// Account names by account id, looked up through a process source with a
// bound on the wait (see the top of this file).
class AccountNames {
 public:
  // An empty `now` is the monotonic clock.
  explicit AccountNames(std::shared_ptr<ProcessSource> source, std::function<MonoTime()> now = {});
  // The cached name of `account_id`, or one looked up now when no other
  // lookup still runs and it answers before `until` (or the context ends);
  // else the id itself, as also while the last lookup failed. Empty when the
  // directory gives the account an empty name.
  std::string Name(const Context& ctx, const std::string& account_id,
                   std::chrono::steady_clock::time_point until);

 private:
  struct Cached {
    std::optional<std::string> name;  // none: the lookup failed
    MonoTime fetched;
  };
  struct Cache {
    std::mutex mu;  // guards names
    std::map<std::string, Cached> names;
  };
  std::optional<std::string> Find(const std::string& account_id);

  std::shared_ptr<ProcessSource> source_;
  std::function<MonoTime()> now_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
  HostCallSlot slot_;
};

class ProcessesCollector final : public ProcessCollector {
 public:
  // `logical_cpus` below 1 counts as 1; an empty `now` is the UTC wall clock.
  // `lookup_limit`: how long one pass waits for account names;
  // `monotonic`: the clock of the account-name cache (empty: the real one).
  ProcessesCollector(std::shared_ptr<ProcessSource> source, int logical_cpus,
                     std::function<Time()> now = {},
                     std::chrono::milliseconds lookup_limit = kAccountLookupLimit,
                     std::function<MonoTime()> monotonic = {});
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors, int64_t count,
               const std::vector<std::string>& watchlist) override;

 private:
  std::shared_ptr<ProcessSource> source_;
  AccountNames accounts_;
  std::chrono::milliseconds lookup_limit_;
  int logical_cpus_;
  std::function<Time()> now_;

  std::mutex cpu_mu_;  // guards previous_ and previous_time_
  std::map<ProcCpuKey, double> previous_;
  Time previous_time_{};
  bool has_previous_ = false;
};

// One argument's shape: "[ARG]", "[OPTION]", a known option's lower-cased
// name (with "=[VALUE]" when a value was joined to it) or a sensitive
// option's lower-cased name with "=[REDACTED]".
std::string ProcessArgumentShape(std::string_view arg);

// The reported command line: the name and the shapes of the arguments 2 to
// 65, joined with blanks, cut to 2048 bytes; empty when the name is empty.
std::string SafeProcessCommandLine(std::string_view name, const std::vector<std::string>& args);

// The text cut to at most `limit` bytes at a character boundary (and then
// trimmed of surrounding white space when it was cut); empty for a limit
// below 1.
std::string TruncateUtf8Bytes(std::string_view text, int64_t limit);

// RFC 3339 in UTC with the fraction up to its last non-zero digit; empty for
// 0 or less.
std::string ProcessStartedAt(int64_t ms);

// The entries trimmed and lower-cased, empty ones left out.
std::set<std::string> NormalizedSet(const std::vector<std::string>& list);

// The entries trimmed, lower-cased and cut to 255 bytes, empty ones left
// out, without duplicates, in byte order.
std::vector<std::string> NormalizedProcessWatchlist(const std::vector<std::string>& watchlist);

// The normalized watched names that none of `names` bears, in byte order.
std::vector<std::string> MissingWatchedProcesses(const std::vector<std::string>& watchlist,
                                                 const std::vector<std::string>& names);

}  // namespace tavrune::collectors
