#include "collectors/disks.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "base/strings.h"

namespace tavrune::collectors {

namespace {

// The answer of one usage query on a worker, shared by the worker and the
// pass that waits for it.
struct UsageSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<platform::DiskUsage> result = Error::New("no answer");
};

// current - previous, or 0 when the counter went back.
uint64_t Delta(uint64_t current, uint64_t previous) {
  return current >= previous ? current - previous : 0;
}

}  // namespace

bool Ignored(const std::vector<std::string>& patterns, const std::vector<std::string>& values) {
  std::vector<std::string> lowered;
  lowered.reserve(values.size());
  for (const std::string& v : values) lowered.push_back(ToLowerAscii(v));
  for (const std::string& raw : patterns) {
    std::string p = ToLowerAscii(TrimSpace(raw));
    if (p.empty()) continue;
    for (const std::string& v : lowered) {
      if (v.find(p) != std::string::npos) return true;
    }
  }
  return false;
}

// ---- File systems ----

HostFileSystemCollector::HostFileSystemCollector(FileSystemSource source,
                                                 std::chrono::milliseconds slow_limit)
    : source_(std::make_shared<const FileSystemSource>(std::move(source))),
      slow_limit_(slow_limit),
      outstanding_(std::make_shared<Outstanding>()) {}

bool HostFileSystemCollector::QueryOutstanding(const std::string& mountpoint) {
  std::lock_guard<std::mutex> lock(outstanding_->mu);
  return outstanding_->mounts.count(mountpoint) != 0;
}

Result<platform::DiskUsage> HostFileSystemCollector::SlowUsage(const Context& ctx,
                                                               const std::string& mountpoint) {
  {
    std::lock_guard<std::mutex> lock(outstanding_->mu);
    if (!outstanding_->mounts.insert(mountpoint).second) {
      return Error::New("an earlier usage query of " + mountpoint + " has not returned");
    }
  }
  auto slot = std::make_shared<UsageSlot>();
  // The worker owns what it uses: it may outlive this pass and this
  // collector.
  auto worker = [slot, source = source_, outstanding = outstanding_, mountpoint] {
    Result<platform::DiskUsage> r = source->usage(mountpoint);
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->result = std::move(r);
      slot->done = true;
    }
    slot->cv.notify_all();
    std::lock_guard<std::mutex> lock(outstanding->mu);
    outstanding->mounts.erase(mountpoint);
  };
  try {
    std::thread(std::move(worker)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(outstanding_->mu);
    outstanding_->mounts.erase(mountpoint);
    return Error::New(std::string("start a usage query: ") + e.what());
  }

  DoneRegistration wake = ctx.OnDone([slot] {
    { std::lock_guard<std::mutex> lock(slot->mu); }
    slot->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(slot->mu);
  slot->cv.wait_for(lock, slow_limit_, [&] { return slot->done || ctx.Done(); });
  if (!slot->done) {
    return Error::New("usage query of " + mountpoint + " did not return in time",
                      ErrorKind::kTimeout);
  }
  return slot->result;
}

void HostFileSystemCollector::Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
                                      InventoryMap& inventory,
                                      const std::vector<std::string>& disk_ignore) {
  Result<std::vector<platform::Partition>> parts = source_->partitions();
  if (!parts.ok()) {
    errors["filesystem"] = parts.error().message();
    return;
  }
  nlohmann::json entries = nlohmann::json::array();
  for (const platform::Partition& p : *parts) {
    if (ctx.Done()) {
      // A list cut short would read as file systems that went away: the
      // section is left out and the pass reports why.
      Error err = ctx.Err();
      errors["filesystem"] = err.ok() ? ContextCanceled().message() : err.message();
      return;
    }
    if (Ignored(disk_ignore, {p.mountpoint, p.device})) continue;
    Result<platform::DiskUsage> usage =
        p.slow ? SlowUsage(ctx, p.mountpoint) : source_->usage(p.mountpoint);
    if (!usage.ok()) continue;  // left out silently
    const std::string& fstype = p.fstype.empty() ? usage->fstype : p.fstype;
    nlohmann::json data = nlohmann::json::object();
    data["mount"] = p.mountpoint;
    data["fs_type"] = fstype;
    data["total_bytes"] = usage->total;
    data["used_bytes"] = usage->used;
    data["free_bytes"] = usage->free;
    data["used_pct"] = usage->used_percent;
    nlohmann::json entry = data;
    entry["device"] = p.device;
    emit("filesystem", std::move(data));
    entries.push_back(std::move(entry));
  }
  if (!entries.empty()) inventory["filesystems"] = std::move(entries);
}

// ---- Disk I/O ----

DiskIoCollector::DiskIoCollector(DiskIoSource source) : source_(std::move(source)) {}

void DiskIoCollector::Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors) {
  (void)ctx;
  Result<std::vector<platform::DiskCounters>> counters = source_.counters();
  if (!counters.ok()) {
    errors["disk_io"] = counters.error().message();
    return;
  }
  const Time now = source_.now();

  std::lock_guard<std::mutex> lock(mu_);
  const double elapsed = std::chrono::duration<double>(now - previous_time_).count();
  for (const platform::DiskCounters& c : *counters) {
    nlohmann::json data = nlohmann::json::object();
    data["device"] = c.name;
    data["queue_length"] = static_cast<double>(c.in_progress);
    auto prev = previous_.find(c.name);
    if (prev != previous_.end() && elapsed > 0) {
      const platform::DiskCounters& p = prev->second;
      uint64_t reads = Delta(c.reads, p.reads);
      uint64_t writes = Delta(c.writes, p.writes);
      data["read_bytes_ps"] = static_cast<double>(Delta(c.read_bytes, p.read_bytes)) / elapsed;
      data["write_bytes_ps"] = static_cast<double>(Delta(c.write_bytes, p.write_bytes)) / elapsed;
      data["read_iops"] = static_cast<double>(reads) / elapsed;
      data["write_iops"] = static_cast<double>(writes) / elapsed;
      double util = static_cast<double>(Delta(c.io_time_ms, p.io_time_ms)) / (10 * elapsed);
      data["util_pct"] = std::clamp(util, 0.0, 100.0);
      if (reads > 0) {
        data["avg_read_ms"] =
            static_cast<double>(Delta(c.read_time_ms, p.read_time_ms)) / static_cast<double>(reads);
      }
      if (writes > 0) {
        data["avg_write_ms"] = static_cast<double>(Delta(c.write_time_ms, p.write_time_ms)) /
                               static_cast<double>(writes);
      }
    } else {
      data["read_bytes_ps"] = 0.0;
      data["write_bytes_ps"] = 0.0;
      data["read_iops"] = 0.0;
      data["write_iops"] = 0.0;
    }
    emit("disk_io", std::move(data));
  }
  previous_.clear();
  for (const platform::DiskCounters& c : *counters) previous_[c.name] = c;
  previous_time_ = now;
}

}  // namespace tavrune::collectors
