// The file-system and disk I/O collectors, and the ignore-pattern match
// that the network collector shares.
//
// "filesystem": size and use of every mounted file system, one metric each,
// and the inventory section "filesystems". Asking a network or FUSE file
// system for its usage may hang on a dead server, and so may asking a mount
// that lies below one (an image loop-mounted from a share, a tmpfs in a home
// on NFS: reaching its mount point walks through the share). Those queries
// run as host calls (host_call.h), one slot per mount, on workers that live
// across passes, which the pass waits for only a short time; a mount whose
// earlier query still hangs is skipped without making another query. A
// mount is told by its identity (Partition::id), not by its mount point
// alone: a file system mounted where a hung one was (a remount, a failover)
// is asked afresh. A mount that a later mount covers (Partition::covered_by)
// is not read through its path, which reaches the covering file system: it
// is named instead.
//
// The local file systems are read first, then the slow mounts: first those
// that answered quickly at their last query, then those never asked, then
// the others, each time those that the pass before had no time for first.
// The slow mounts share half of the pass's time that was left when the
// collector began (the context's deadline), or half of the period to the
// next pass when that is shorter, so that the collector returns in time with
// what it read and neither the collectors after it nor the next pass lose
// their turn. A query is begun while that share has time left and what the
// mount's last query took fits in it, and it waits no longer than that time;
// a mount not asked for that reason is named for this pass (NoTimeText) and
// asked first at the next.
//
// A query that hangs keeps its worker until it returns, so at most
// kMaxStuckUsageQueriesPerServer of them may be stuck for one server (as the
// mount's source names it, MountServer), or for one source where the source
// names no server; a mount below a share counts for the share's. Beyond
// that, a mount that needs a new query is asked while fewer than
// kMaxStuckUsageQueries are stuck in all, or twice as many when it answered
// in time at its last query: a share that answers keeps being asked while
// others hang, and the threads stay few. A mount that would need a new query beyond these
// bounds is not asked until one of them returns. A mount left out for these
// reasons, or because no worker thread could be started, is named under the
// error key "filesystem" on every pass while it is left out; the log says
// when mounts start to be left out and when they answer again. A usage
// query that fails in time leaves its mount out silently, except once for a
// mount that was named: its failure is said instead of its answering again.
// "disk_io": per-disk throughput, operation rates, utilisation and latency
// from the disks' cumulative counters and those of the previous run.
#pragma once

#include <chrono>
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

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "collectors/engine.h"
#include "platform/disks.h"

namespace tavrune::collectors {

// Whether any pattern, trimmed and lower-cased (blank patterns skipped),
// occurs in any of the lower-cased values.
bool Ignored(const std::vector<std::string>& patterns, const std::vector<std::string>& values);

// Where the file-system collector reads the host; the defaults read it
// through the platform layer.
struct FileSystemSource {
  std::function<Result<std::vector<platform::Partition>>()> partitions = platform::ListPartitions;
  std::function<Result<platform::DiskUsage>(const std::string& mountpoint)> usage =
      platform::ReadDiskUsage;
  // The monotonic clock that the pass's time is measured on.
  std::function<MonoTime()> now = [] { return std::chrono::steady_clock::now(); };
};

// How long a pass waits for the usage of a network or FUSE file system.
inline constexpr std::chrono::milliseconds kSlowUsageLimit{2000};

// The shortest wait a query is begun with: less of the pass's time left is
// no time.
inline constexpr std::chrono::milliseconds kShortestUsageWait{10};

// How many usage queries that did not return may be running at once, for
// one server (or source) and in all. Each keeps a worker thread until its
// server answers, counted against the service's task limit. Four per server
// leave room for a dead server's shares while jobs that mount a dead export
// at ever new paths add no thread beyond them; the shares of other servers
// are still asked. Sixteen in all (thirty-two for a mount that answered in
// time at its last query) keep the threads few when several servers die,
// and the shares that answer asked.
inline constexpr size_t kMaxStuckUsageQueriesPerServer = 4;
inline constexpr size_t kMaxStuckUsageQueries = 16;

// How many hung mounts an error text or log line names; the others are
// counted ("and 7 more"). Each name is cut to kHungMountNameBytes.
inline constexpr size_t kHungMountsNamed = 5;
inline constexpr size_t kHungMountNameBytes = 128;

// The "filesystem" error of mounts whose usage query did not return within
// `wait` (in partition-list order, at least one): 'usage query of "/share"
// did not return within 2s; the file system is left out until it answers',
// or for several 'usage queries of 3 file systems did not return within 2s:
// "/a", "/b", "/c"; they are left out until they answer'. Mount names are
// quoted with Go-style escapes, so the text stays on one line. The wait is
// the limit, or the pass's time that was left (whole milliseconds).
std::string HungMountsText(const std::vector<std::string>& mounts, std::chrono::nanoseconds wait);

// The "filesystem" error of mounts whose last query returned, but after
// more than the limit: 'usage query of "/share" answers too slowly: its last
// answer came after 3.1s, beyond the limit of 2s; the file system is left out
// until it answers in time', or for several 'usage queries of 3 file systems
// answer too slowly: their last answers came after up to 3.4s, beyond the
// limit of 2s; "/a", "/b", "/c" are left out until they answer in time'.
// `took`: the longest of their last answers (tenths of a second).
std::string TooSlowText(const std::vector<std::string>& mounts, std::chrono::nanoseconds took,
                        std::chrono::milliseconds limit);

// The "filesystem" error of mounts not asked because `earlier` usage queries
// had not returned (at least one mount), of the server `group` when it is
// given (of the source `group` when `source`), else in all: 'usage query of
// "/share" not asked: 4 earlier usage queries of server "filer" have not
// returned; the file system is left out until one of them returns', or for
// several 'usage queries of 16 file systems not asked: 16 earlier usage
// queries have not returned; "/a", "/b", ... and 11 more are left out until
// one of them returns'.
std::string NotAskedText(const std::vector<std::string>& mounts, size_t earlier,
                         const std::string& group = {}, bool source = false);

// The "filesystem" error of mounts not asked because the pass's time was
// used: 'usage query of "/share" not asked: the pass's time was used; it is
// asked first at the next pass', or 'usage queries of 3 file systems not
// asked: the pass's time was used; "/a", "/b", "/c" are asked first at the
// next pass'. In a one-shot run there is no next pass: '...; it is left out
// of this one-shot run', '...; "/a", "/b", "/c" are left out of this
// one-shot run'.
std::string NoTimeText(const std::vector<std::string>& mounts, bool one_shot = false);

// The "filesystem" error of mounts not asked because no worker thread could
// be started: 'usage query of "/share" not asked: no worker thread could be
// started', or 'usage queries of 3 file systems not asked: no worker thread
// could be started: "/a", "/b", "/c"'. They are asked again at the next pass.
std::string NoThreadText(const std::vector<std::string>& mounts);

// The "filesystem" error of mounts that later mounts cover, each with the
// mount point of the one that covers it: 'file system "/var/log" is left
// out: the mount at "/var" covers it', or for several '3 file systems are
// left out: later mounts cover them: "/var/log" (by "/var"), ...'.
std::string CoveredText(const std::vector<std::pair<std::string, std::string>>& covered);

// Said once of a mount that was named (hung or not asked) and whose usage
// query then fails: 'usage query of "/share" fails: <reason>; the file
// system is left out'. The reason is cut and, when it holds control
// characters, quoted.
std::string FailsText(const std::string& mount, const std::string& reason);

class HostFileSystemCollector final : public FileSystemCollector {
 public:
  explicit HostFileSystemCollector(FileSystemSource source = {},
                                   std::chrono::milliseconds slow_limit = kSlowUsageLimit);
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
               InventoryMap& inventory, const FileSystemPass& settings,
               LogLines& log_lines) override;

  // Whether a usage query of the mount last listed at `mountpoint` is still
  // running on a worker.
  bool QueryOutstanding(const std::string& mountpoint);

 private:
  // (identity, mount point). A usage query's slot is keyed by the mount's
  // identity alone (the mount point stays empty), or by its mount point when
  // the system gives no identity; the marks of mounts left out by both, so
  // that a mount with a reused identity is not taken for the one before.
  using MountKey = std::pair<std::string, std::string>;
  static MountKey SlotKey(const platform::Partition& p);
  static MountKey MarkKey(const platform::Partition& p);

  // What bounds a mount's stuck queries together: the server its source
  // names, else its source (`source`); none when both are empty.
  struct Group {
    std::string name;
    bool source = false;
    bool operator==(const Group& o) const { return name == o.name && source == o.source; }
  };

  // How a usage query on a worker ended for the pass.
  enum class SlowOutcome {
    kReturned,  // it returned within its wait, with the usage or an error
    kHung,      // it did not return within its wait, or an earlier one is still running
    kNotAsked,  // too many earlier queries are still running: it was not made
    kNoTime,    // the pass's time left no room for it: it was not made
    kNoThread,  // no worker thread could be started: it was not made
    kCut,       // the pass's context ended while it waited
  };
  // What kept a mount from being asked (kNotAsked): `earlier` queries still
  // running, of `group` or (no group) in all.
  struct Held {
    size_t earlier = 0;
    Group group;
  };
  // A hung mount as its text names it: the wait its query was given, and
  // how long its last query that returned late took, beyond the limit.
  struct Hung {
    std::chrono::nanoseconds wait{0};
    std::optional<std::chrono::nanoseconds> too_slow;
  };
  // Where a slow mount stands before this pass asks it.
  struct Standing {
    int rank = 0;  // 0 answered quickly last time, 1 never asked, 2 the others
    std::optional<std::chrono::nanoseconds> cost;  // what its last query took, when known
  };
  // Under slots_mu_.
  Standing StandingOf(const platform::Partition& p);
  // `budget_end`: when the collector's share of the pass's time ends;
  // `cost`: what the mount's last query took, when known.
  Result<platform::DiskUsage> SlowUsage(const Context& ctx, const platform::Partition& p,
                                        const Group& group,
                                        const std::optional<MonoTime>& budget_end,
                                        std::optional<std::chrono::nanoseconds> cost,
                                        SlowOutcome* outcome, Held* held, Hung* hung);
  // The slot of the mount's usage queries; none when the mount needs a new
  // query and the stuck queries of its group, or of its kind in all, are
  // at their bound (`held` says which).
  std::optional<HostCallSlot> UsageSlot(const platform::Partition& p, const Group& group,
                                        Held* held);
  // Drops the slots of mounts that left the partition list and whose query
  // has returned.
  void DropUsageSlots(const std::set<MountKey>& listed);

  // What one pass left out, and what it heard from the slow mounts.
  struct PassLeftOut {
    std::vector<std::pair<MountKey, Hung>> hung;
    std::vector<std::pair<MountKey, Held>> not_asked;
    std::vector<MountKey> no_thread;
    std::vector<MountKey> no_time;
    std::vector<std::pair<MountKey, std::string>> covered;  // by the mount at
    std::set<MountKey> answered;                            // returned with the usage
    std::map<MountKey, std::string> failed;                 // returned with an error: its text
    // The slow mounts that this pass did not get to (its context ended);
    // they keep their state.
    std::set<MountKey> unreached;
  };
  // The texts that name the mounts left out in this pass, one for each
  // reason (and server).
  std::vector<std::string> LeftOutTexts(const PassLeftOut& pass, bool one_shot) const;
  // Compares the mounts left out in this pass with those of the passes
  // before; adds a log line for mounts that started to be left out and one
  // for mounts that answer again, and returns the texts of named mounts
  // whose query now fails (FailsText), said in the log and the pass's error.
  std::vector<std::string> NoteLeftOut(const PassLeftOut& pass, bool one_shot, LogLines& log_lines);

  std::shared_ptr<const FileSystemSource> source_;
  std::chrono::milliseconds slow_limit_;

  HostCallWorkers usage_workers_{"file-system usage query"};
  // When a query on a worker began and ended, on the source's clock; the
  // worker writes it, and it outlives the pass that gave up on the query.
  struct QueryTiming {
    std::mutex mu;
    MonoTime began{};
    std::optional<MonoTime> ended;
  };
  struct UsageQuery {
    HostCallSlot slot;
    std::string mountpoint;  // where the mount was listed last
    // The last query made; none before the first.
    std::shared_ptr<QueryTiming> timing;
    bool in_time = false;  // the last query returned within its wait
    // What the last query that returned took (for one given up on, once it
    // returned; until then the wait it was given).
    std::chrono::nanoseconds cost{0};
    // The last query that returned took more than the limit: how long.
    std::optional<std::chrono::nanoseconds> too_slow;
  };
  struct StuckQuery {
    HostCallSlot slot;
    Group group;
  };
  // What a query's timing says once it ended, for a query given up on.
  void NoteLateAnswer(UsageQuery& q) const;
  std::mutex slots_mu_;  // guards usage_slots_ and stuck_
  // The queries are facts of the host, not of what a pass reported: they
  // change as they happen, whether the pass's output is taken or not.
  std::map<MountKey, UsageQuery> usage_slots_;
  // The slots whose query was given up on, until it returns; also those of
  // mounts no longer listed (unmounted while their query hangs).
  std::map<MountKey, StuckQuery> stuck_;

  enum class LeftOut { kHung, kTooSlow, kNotAsked, kNoThread, kCovered };
  std::mutex marks_mu_;  // guards marks_, ask_first_ and time_short_
  // The mounts left out when last asked, and why.
  std::map<MountKey, LeftOut> marks_;
  // The mounts that the last pass had no time for, in the order it came to
  // them: asked first, in that order.
  std::vector<MountKey> ask_first_;
  // The log said that mounts were not asked for the pass's time, and has not
  // yet said that every mount is asked again.
  bool time_short_ = false;
};

// Where the disk I/O collector reads the counters and the clock.
struct DiskIoSource {
  std::function<Result<std::vector<platform::DiskCounters>>()> counters =
      platform::ReadDiskCounters;
  std::function<Time()> now = [] { return Now(); };
};

class DiskIoCollector final : public MetricCollector {
 public:
  explicit DiskIoCollector(DiskIoSource source = {});
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors) override;

 private:
  DiskIoSource source_;
  std::mutex mu_;  // guards previous_ and previous_time_
  std::map<std::string, platform::DiskCounters> previous_;
  Time previous_time_{};
};

}  // namespace tavrune::collectors
