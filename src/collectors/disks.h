// The file-system and disk I/O collectors, and the ignore-pattern match
// that the network collector shares.
//
// "filesystem": size and use of every mounted file system, one metric each,
// and the inventory section "filesystems". Asking a network or FUSE file
// system for its usage may hang on a dead server, so those queries run as
// host calls (host_call.h), one slot per mount, on workers that live across
// passes, which the pass waits for only a short time; a mount whose earlier
// query still hangs is skipped without making another query. A mount is
// told by its identity (Partition::id), not by its mount point alone: a
// file system mounted where a hung one was (a remount, a failover) is asked
// afresh. A query that hangs keeps its worker until it returns, so at most
// kMaxStuckUsageQueries of them may be stuck at once: beyond that, a mount
// that would need a new query is not asked until one of them returns.
// A mount left out for either reason is named under the error key
// "filesystem" on every pass while it is left out (HungMountsText,
// NotAskedText); the log says when mounts start to be left out and when
// they answer again. A usage query that fails in time leaves its mount out
// silently.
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
};

// How long a pass waits for the usage of a network or FUSE file system.
inline constexpr std::chrono::milliseconds kSlowUsageLimit{2000};

// How many usage queries that did not return may be running at once. Each
// keeps a worker thread until its server answers, counted against the
// service's task limit, and each new one made its pass wait kSlowUsageLimit.
// Four leaves room for the shares of a dead server or two while jobs that
// mount a dead export at ever new paths add no thread beyond them, and new
// hangs cost one pass at most 8 seconds of its default 20. While four are stuck no
// other network mount is asked: each is named instead (NotAskedText).
inline constexpr size_t kMaxStuckUsageQueries = 4;

// How many hung mounts an error text or log line names; the others are
// counted ("and 7 more"). Each name is cut to kHungMountNameBytes.
inline constexpr size_t kHungMountsNamed = 5;
inline constexpr size_t kHungMountNameBytes = 128;

// The "filesystem" error of mounts whose usage query did not return within
// `limit` (in partition-list order, at least one): 'usage query of "/share"
// did not return within 2s; the file system is left out until it answers',
// or for several 'usage queries of 3 file systems did not return within 2s:
// "/a", "/b", "/c"; they are left out until they answer'. Mount names are
// quoted with Go-style escapes, so the text stays on one line.
std::string HungMountsText(const std::vector<std::string>& mounts, std::chrono::milliseconds limit);

// The "filesystem" error of mounts not asked because `earlier` usage queries
// had not returned (at least one mount): 'usage query of "/share" not asked:
// 4 earlier usage queries have not returned; the file system is left out
// until one of them returns', or for several 'usage queries of 16 file
// systems not asked: 4 earlier usage queries have not returned; "/a", "/b",
// ... and 11 more are left out until one of them returns'.
std::string NotAskedText(const std::vector<std::string>& mounts, size_t earlier);

class HostFileSystemCollector final : public FileSystemCollector {
 public:
  explicit HostFileSystemCollector(FileSystemSource source = {},
                                   std::chrono::milliseconds slow_limit = kSlowUsageLimit);
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
               InventoryMap& inventory, const std::vector<std::string>& disk_ignore,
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

  // How a usage query on a worker ended for the pass.
  enum class SlowOutcome {
    kReturned,  // it returned, with the usage or an error
    kHung,      // it did not return within the limit, or an earlier one is still running
    kNotAsked,  // too many earlier queries are still running: it was not made
    kCut,       // the pass's context ended while it waited
  };
  // `earlier`: with kNotAsked, the earlier queries still running.
  Result<platform::DiskUsage> SlowUsage(const Context& ctx, const platform::Partition& p,
                                        SlowOutcome* outcome, size_t* earlier);
  // The slot of the mount's usage queries; none when the mount needs a new
  // query and kMaxStuckUsageQueries are stuck (their number in `earlier`).
  std::optional<HostCallSlot> UsageSlot(const platform::Partition& p, size_t* earlier);
  // Drops the slots of mounts that left the partition list and whose query
  // has returned.
  void DropUsageSlots(const std::set<MountKey>& listed);
  // Compares the mounts left out in this pass (their query hung or was not
  // made) with those of the passes before and adds a log line for mounts
  // that started to be left out and one for mounts that answer again.
  // `unreached`: the mounts of the partition list that this pass did not get
  // to (its context ended); they keep their state.
  void NoteLeftOut(const std::vector<MountKey>& hung, const std::vector<MountKey>& not_asked,
                   size_t earlier, const std::set<MountKey>& answered,
                   const std::set<MountKey>& unreached, LogLines& log_lines);

  std::shared_ptr<const FileSystemSource> source_;
  std::chrono::milliseconds slow_limit_;

  HostCallWorkers usage_workers_{"file-system usage query"};
  struct UsageQuery {
    HostCallSlot slot;
    std::string mountpoint;  // where the mount was listed last
  };
  std::mutex slots_mu_;  // guards usage_slots_ and stuck_
  std::map<MountKey, UsageQuery> usage_slots_;
  // The slots whose query was given up on, until it returns; also those of
  // mounts no longer listed (unmounted while their query hangs).
  std::map<MountKey, HostCallSlot> stuck_;

  enum class LeftOut { kHung, kNotAsked };
  std::mutex marks_mu_;  // guards marks_
  // The mounts left out when last asked, and why.
  std::map<MountKey, LeftOut> marks_;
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
