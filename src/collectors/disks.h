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
// The local file systems are read first, then the slow mounts, in the order
// of SlowMountOrder (slow_mounts.h): servers take turns, each query waits no
// longer than what is left of the slow mounts' share of the pass, half of
// the pass's time (FileSystemPass::deadline, else the context's deadline),
// or half of the period to the next pass when that is shorter.
//
// A mount held by the bounds on stuck queries (slow_mounts.h), left for
// another pass for the pass's time, cut short by it, or for which no worker
// thread could be started, is named under the error key "filesystem" on
// every pass while it is left out; the log says when mounts start to be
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
#include "collectors/slow_mounts.h"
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
// asked before those of its server this pass had time for', or 'usage
// queries of 3 file systems not asked: the pass's time was used; "/a", "/b",
// "/c" are asked before those of their servers this pass had time for'. In a
// one-shot run there is no next pass: '...; it is left out of this one-shot
// run', '...; "/a", "/b", "/c" are left out of this one-shot run'.
std::string NoTimeText(const std::vector<std::string>& mounts, bool one_shot = false);

// The "filesystem" error of mounts whose query was cut short by the end of
// the pass's time, named with the shortest wait: 'usage query of "/share"
// was cut short after 467ms, when the pass's time ended; it is asked again
// at a later pass', or 'usage queries of 3 file systems were cut short after
// 467ms or more, when the pass's time ended: "/a", "/b", "/c"; they are asked
// again at a later pass'. In a one-shot run: '...; it is left out of this
// one-shot run', '...; they are left out of this one-shot run'.
std::string CutText(const std::vector<std::string>& mounts, std::chrono::nanoseconds wait,
                    bool one_shot = false);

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
    std::vector<std::string> hung, cut, not_asked, no_thread, no_time;
    std::vector<std::string> too_slow;  // those of `hung` said to answer too slowly
  };
  LeftOutNames LastLeftOut();

  // What the slow mounts' order keeps (diagnostics).
  SlowMountOrder::Tables OrderTables() { return order_.Kept(); }

 private:
  // (identity, mount point, source): a slow mount's state in the order, and
  // the marks of mounts left out, so that a mount with a reused identity,
  // or mounted again from another source, is not taken for the one before.
  using MountKey = SlowMountOrder::Key;
  static MountKey SlotKey(const platform::Partition& p);

  using Group = MountGroup;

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
    // Cut short by the end of the pass's share: the wait each had.
    std::vector<std::pair<MountKey, std::chrono::nanoseconds>> cut;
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

  SlowMountOrder order_;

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
