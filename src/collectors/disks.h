// The file-system and disk I/O collectors, and the ignore-pattern match
// that the network collector shares.
//
// "filesystem": size and use of every mounted file system, one metric each,
// and the inventory section "filesystems". Asking a network or FUSE file
// system for its usage may hang on a dead server, so those queries run as
// host calls (host_call.h), one slot per mount, on workers that live across
// passes, which the pass waits for only a short time; a mount whose earlier
// query still hangs is skipped without making another query.
// Such a mount is left out of the metrics and the section, and named under
// the error key "filesystem" on every pass while its query does not return
// (HungMountsText); the log says when mounts start hanging and when they
// answer again. A usage query that fails in time leaves its mount out
// silently.
// "disk_io": per-disk throughput, operation rates, utilisation and latency
// from the disks' cumulative counters and those of the previous run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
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

class HostFileSystemCollector final : public FileSystemCollector {
 public:
  explicit HostFileSystemCollector(FileSystemSource source = {},
                                   std::chrono::milliseconds slow_limit = kSlowUsageLimit);
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
               InventoryMap& inventory, const std::vector<std::string>& disk_ignore,
               LogLines& log_lines) override;

  // Whether a usage query of `mountpoint` is still running on a worker.
  bool QueryOutstanding(const std::string& mountpoint);

 private:
  // How a usage query on a worker ended for the pass.
  enum class SlowOutcome {
    kReturned,  // it returned, with the usage or an error
    kHung,      // it did not return within the limit, or an earlier one is still running
    kCut,       // the pass's context ended while it waited
  };
  Result<platform::DiskUsage> SlowUsage(const Context& ctx, const std::string& mountpoint,
                                        SlowOutcome* outcome);
  // The slot of the mount's usage queries.
  HostCallSlot UsageSlot(const std::string& mountpoint);
  // Drops the slots of mounts that left the partition list and whose query
  // has returned.
  void DropUsageSlots(const std::set<std::string>& listed);
  // Compares the mounts found hung in this pass with those of the passes
  // before and adds a log line for mounts that started hanging and one for
  // mounts that answer again. `unreached`: the mounts of the partition list
  // that this pass did not get to (its context ended); they keep their state.
  void NoteHungMounts(const std::vector<std::string>& hung, const std::set<std::string>& answered,
                      const std::set<std::string>& unreached, LogLines& log_lines);

  std::shared_ptr<const FileSystemSource> source_;
  std::chrono::milliseconds slow_limit_;

  HostCallWorkers usage_workers_{"file-system usage query"};
  std::mutex slots_mu_;  // guards usage_slots_
  std::map<std::string, HostCallSlot> usage_slots_;

  std::mutex hung_mu_;  // guards hung_
  // The mounts whose usage query did not return when last asked.
  std::set<std::string> hung_;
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
