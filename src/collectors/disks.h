// The file-system and disk I/O collectors, and the ignore-pattern match
// that the network collector shares.
//
// "filesystem": size and use of every mounted file system, one metric each,
// and the inventory section "filesystems". Asking a network or FUSE file
// system for its usage may hang on a dead server, and so may asking a mount
// that lies below one (an image loop-mounted from a share, a tmpfs in a home
// on NFS: reaching its mount point walks through the share). Those "slow"
// mounts are asked through UsageQueries: up to kUsageLanes queries side by
// side on workers that live across passes, each waited for until its own
// time; a query still running then is given up on and keeps its worker
// until it returns, and its mount is named hung without a new query until
// then. A mount is told by its identity (Partition::id), not by its mount
// point alone: a file system mounted where a hung one was (a remount, a
// failover) is asked afresh. A mount that a later mount covers
// (Partition::covered_by) is not read through its path, which reaches the
// covering file system: it is named instead.
//
// The local file systems are read first, then the slow mounts, in one order
// that carries its own fairness: the mount served longest ago first. A mount
// is served when its query answers in time, or when it was given all the
// time a pass can give (the whole limit, or what is left of the share when
// the slow mounts' turn comes less the lanes' staggered starts,
// (kUsageLanes - 1) * kLaneStagger); a mount first listed counts as served
// just before its first pass. Among mounts served at the same pass, those of servers with no
// stuck query come first, then the servers take turns, then the list's
// order. A mount never asked whose server has stuck queries comes after all
// others (a share never asked is judged by its server). The slow mounts
// share half of the pass's time (FileSystemPass::deadline, else the
// context's deadline), or half of the period to the next pass when that is
// shorter. Up to kUsageLanes queries run side by side, one more once every
// query in flight has run kLaneStagger. Each query is begun while that share
// has kShortestUsageWait left and waits no longer than what is left of it
// (and the limit); one whose
// server has its bound's worth of queries in flight waits for one of them,
// while those after it are asked. A mount not asked for time is named
// (NoTimeText) and is asked no later than those the pass had time for: it
// was served longer ago. So each pass serves the first kUsageLanes mounts
// that can be asked, and a slow mount whose server has no stuck query is
// served within ceil((N - 1) / kUsageLanes) + 1 such passes, N the number of
// slow mounts listed, unless a bound below holds it (and names it): a share
// whose server answers within what a pass can give is reported that often.
//
// A query that hangs keeps its worker until it returns, so at most
// kMaxStuckUsageQueriesPerServer of them may be stuck or waited for at once
// for one server (as the mount's source names it, MountServer), or for one
// source where the source names no server; a mount below a share counts for
// the share's. Beyond that, a mount is asked while fewer than
// kMaxStuckUsageQueries are stuck in all, or twice as many when its server
// has none stuck or it answered in time at its last query. A mount held by
// these bounds (or held back and not reached) is not asked until one of
// those queries returns. A mount left out for these reasons, or because no
// worker thread could be started, is named under the error key "filesystem"
// on every pass while it is left out; the log says when mounts start to be
// left out and when they answer again. A usage query that fails in time
// leaves its mount out silently, except once for a mount that was named: its
// failure is said instead of its answering again.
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
#include <tuple>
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

// How many usage queries of slow mounts a pass makes side by side, and how
// long every query in flight must have run before one more is begun beside
// them: shares that answer at once are asked one after the other on one
// worker, and only slow ones spread to the others.
inline constexpr size_t kUsageLanes = 4;
inline constexpr std::chrono::milliseconds kLaneStagger{10};

// How many usage queries that did not return may be running at once, for
// one server (or source) and in all. Each keeps a worker thread until its
// server answers, counted against the service's task limit. Four per server
// (those waited for in the pass counted) leave room for a dead server's
// shares while jobs that mount a dead export at ever new paths add no thread
// beyond them. In all, sixteen when the mount's server has stuck queries and
// the mount did not answer in time at its last query, else thirty-two: the
// threads stay few when many servers die, a share that answers keeps being
// asked, and a server with none stuck waits behind no other's.
inline constexpr size_t kMaxStuckUsageQueriesPerServer = 4;
inline constexpr size_t kMaxStuckUsageQueries = 16;

// The slow mounts' usage queries: begun on workers, several side by side,
// each waited for until its own time. The default (HostUsageQueries) runs
// them on host-call workers and the source's clock; a test may run them on a
// clock of its own.
class UsageQueries {
 public:
  // One query, shared by the collector and whatever runs it.
  class Query {
   public:
    virtual ~Query() = default;
    // Whether it is still running.
    virtual bool Running() const = 0;
    // How long it ran, once it returned.
    virtual std::optional<std::chrono::nanoseconds> Took() const = 0;
  };
  // A query that returned within its wait (with its answer), or that was
  // given up on (none).
  struct Ended {
    std::shared_ptr<Query> query;
    std::optional<Result<platform::DiskUsage>> answer;
  };

  virtual ~UsageQueries() = default;
  // The clock the waits are measured on.
  virtual MonoTime Now() = 0;
  // Begins a usage query of `mountpoint`, waited for until `until`. An
  // error when no worker thread could be started (the query is not made).
  virtual Result<std::shared_ptr<Query>> Begin(const std::string& mountpoint, MonoTime until) = 0;
  // Waits until at least one query begun and not yet ended returns or
  // reaches its time, and gives those that did (a query that reached its
  // time is given up on). Empty when none is waited for, when the context
  // ended first, or when `wake_by` came first.
  virtual std::vector<Ended> Wait(const Context& ctx,
                                  std::optional<MonoTime> wake_by = std::nullopt) = 0;
  // Gives up on every query still waited for (the pass ends early).
  virtual void GiveUp() = 0;
};

// UsageQueries on host-call workers (kUsageLanes of them kept), timed on
// the source's clock.
std::shared_ptr<UsageQueries> HostUsageQueries(std::shared_ptr<const FileSystemSource> source);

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
// asked at a later pass before those this pass had time for', or 'usage
// queries of 3 file systems not asked: the pass's time was used; "/a", "/b",
// "/c" are asked at a later pass before those this pass had time for'. In a
// one-shot run there is no next pass: '...; it is left out of this one-shot
// run', '...; "/a", "/b", "/c" are left out of this one-shot run'.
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
  // `queries`: how the slow mounts are asked; by default HostUsageQueries
  // of `source`.
  explicit HostFileSystemCollector(FileSystemSource source = {},
                                   std::chrono::milliseconds slow_limit = kSlowUsageLimit,
                                   std::shared_ptr<UsageQueries> queries = nullptr);
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
               InventoryMap& inventory, const FileSystemPass& settings,
               LogLines& log_lines) override;

  // Whether a usage query of the mount last listed at `mountpoint` is still
  // running on a worker.
  bool QueryOutstanding(const std::string& mountpoint);

  // The mount points that the last pass left out, by reason (diagnostics).
  struct LeftOutNames {
    std::vector<std::string> hung, not_asked, no_thread, no_time;
  };
  LeftOutNames LastLeftOut();

 private:
  // (identity, mount point). A slow mount's state is keyed by its identity
  // alone (the mount point stays empty), or by its mount point when the
  // system gives no identity; the marks of mounts left out by both, so that
  // a mount with a reused identity is not taken for the one before.
  using MountKey = std::pair<std::string, std::string>;
  static MountKey SlotKey(const platform::Partition& p);
  static MountKey MarkKey(const platform::Partition& p);

  // What bounds a mount's stuck queries together: the server its source
  // names, else its source (`source`), else its mount point.
  struct Group {
    std::string name;
    bool source = false;
    bool operator==(const Group& o) const { return name == o.name && source == o.source; }
    bool operator<(const Group& o) const {
      return std::tie(name, source) < std::tie(o.name, o.source);
    }
  };

  // What kept a mount from being asked: `earlier` queries still running, of
  // `group` or (no group) in all.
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
  std::shared_ptr<UsageQueries> queries_;

  // A slow mount as the passes know it. Its queries are facts of the host,
  // not of what a pass reported: they change as they happen, whether the
  // pass's output is taken or not; when it was served changes with the
  // output.
  struct SlowMount {
    std::string mountpoint;  // where the mount was listed last
    Group group;
    // The last query made; none before the first.
    std::shared_ptr<UsageQueries::Query> query;
    std::chrono::nanoseconds wait{0};  // the wait it was given
    bool in_time = false;              // the last query returned within its wait
    // The last query given up on returned after more than the limit: how
    // long it took. Cleared by an answer in time.
    std::optional<std::chrono::nanoseconds> too_slow;
    // When it was last served: twice the number of that pass (one less
    // for a mount first listed in that pass, which had not been served).
    uint64_t served = 0;
    // Whether its last query still runs. Between passes (every query of a
    // pass returned in time or was given up on) that is one given up on.
    bool Stuck() const { return query && query->Running(); }
  };
  std::mutex slots_mu_;  // guards mounts_ and passes_
  // The slow mounts listed, and those no longer listed whose query still
  // runs (unmounted while it hangs).
  std::map<MountKey, SlowMount> mounts_;
  uint64_t passes_ = 0;  // the passes begun

  enum class LeftOut { kHung, kTooSlow, kNotAsked, kNoThread, kCovered };
  std::mutex marks_mu_;  // guards marks_, time_short_ and last_left_out_
  // The mounts left out when last asked, and why.
  std::map<MountKey, LeftOut> marks_;
  // The log said that mounts were not asked for the pass's time, and has not
  // yet said that every mount is asked again.
  bool time_short_ = false;
  LeftOutNames last_left_out_;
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
