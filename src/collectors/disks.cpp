#include "collectors/disks.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavrune::collectors {

namespace {

// current - previous, or 0 when the counter went back.
uint64_t Delta(uint64_t current, uint64_t previous) {
  return current >= previous ? current - previous : 0;
}

// '"/a", "/b", "/c"', or the first kHungMountsNamed and "and 7 more". Mount
// names are outside text (a mount point may hold a line feed): each is cut
// and quoted, so the text stays on one line and bounded.
std::string NamedMounts(const std::vector<std::string>& mounts) {
  std::string out;
  const size_t named = std::min(mounts.size(), kHungMountsNamed);
  for (size_t i = 0; i < named; ++i) {
    if (i > 0) out += ", ";
    out += Quote(Excerpt(mounts[i], kHungMountNameBytes));
  }
  if (mounts.size() > named) out += " and " + std::to_string(mounts.size() - named) + " more";
  return out;
}

// The log's word that hung mounts answer again.
std::string AnsweringAgainText(const std::vector<std::string>& mounts) {
  if (mounts.size() == 1) {
    return "file system " + NamedMounts(mounts) + " answers its usage query again";
  }
  return std::to_string(mounts.size()) +
         " file systems answer their usage queries again: " + NamedMounts(mounts);
}

}  // namespace

std::string HungMountsText(const std::vector<std::string>& mounts,
                           std::chrono::milliseconds limit) {
  const std::string within = " did not return within " + FormatDuration(limit);
  if (mounts.size() == 1) {
    return "usage query of " + NamedMounts(mounts) + within +
           "; the file system is left out until it answers";
  }
  return "usage queries of " + std::to_string(mounts.size()) + " file systems" + within + ": " +
         NamedMounts(mounts) + "; they are left out until they answer";
}

std::string NotAskedText(const std::vector<std::string>& mounts, size_t earlier) {
  const std::string why =
      " not asked: " + std::to_string(earlier) + " earlier usage queries have not returned; ";
  if (mounts.size() == 1) {
    return "usage query of " + NamedMounts(mounts) + why +
           "the file system is left out until one of them returns";
  }
  return "usage queries of " + std::to_string(mounts.size()) + " file systems" + why +
         NamedMounts(mounts) + " are left out until one of them returns";
}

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
      slow_limit_(slow_limit) {}

HostFileSystemCollector::MountKey HostFileSystemCollector::SlotKey(const platform::Partition& p) {
  return p.id.empty() ? MountKey{"", p.mountpoint} : MountKey{p.id, ""};
}

HostFileSystemCollector::MountKey HostFileSystemCollector::MarkKey(const platform::Partition& p) {
  return {p.id, p.mountpoint};
}

std::optional<HostCallSlot> HostFileSystemCollector::UsageSlot(const platform::Partition& p,
                                                               size_t* earlier) {
  const MountKey key = SlotKey(p);
  std::lock_guard<std::mutex> lock(slots_mu_);
  auto it = usage_slots_.find(key);
  if (it == usage_slots_.end()) {
    it = usage_slots_.emplace(key, UsageQuery{HostCallSlot(usage_workers_), p.mountpoint}).first;
  }
  it->second.mountpoint = p.mountpoint;
  // A slot whose query still runs makes no new query: its Run says so.
  if (!it->second.slot.Running()) {
    std::erase_if(stuck_, [](const auto& item) { return !item.second.Running(); });
    if (stuck_.size() >= kMaxStuckUsageQueries) {
      *earlier = stuck_.size();
      return std::nullopt;
    }
  }
  return it->second.slot;
}

void HostFileSystemCollector::DropUsageSlots(const std::set<MountKey>& listed) {
  std::lock_guard<std::mutex> lock(slots_mu_);
  std::erase_if(usage_slots_, [&](const auto& item) {
    return listed.count(item.first) == 0 && !item.second.slot.Running();
  });
  std::erase_if(stuck_, [](const auto& item) { return !item.second.Running(); });
}

bool HostFileSystemCollector::QueryOutstanding(const std::string& mountpoint) {
  std::lock_guard<std::mutex> lock(slots_mu_);
  for (const auto& [key, query] : usage_slots_) {
    if (query.mountpoint == mountpoint && query.slot.Running()) return true;
  }
  return false;
}

Result<platform::DiskUsage> HostFileSystemCollector::SlowUsage(const Context& ctx,
                                                               const platform::Partition& p,
                                                               SlowOutcome* outcome,
                                                               size_t* earlier) {
  *outcome = SlowOutcome::kReturned;
  const std::string& mountpoint = p.mountpoint;
  auto not_in_time = [&] {
    return Error::New("usage query of " + mountpoint + " did not return in time",
                      ErrorKind::kTimeout);
  };
  // With the pass's time used up, a query would only be handed to a worker
  // and given up on at once: it is not made.
  if (ctx.Done()) {
    *outcome = SlowOutcome::kCut;
    return not_in_time();
  }
  std::optional<HostCallSlot> slot = UsageSlot(p, earlier);
  if (!slot) {
    *outcome = SlowOutcome::kNotAsked;
    return Error::New("usage query of " + mountpoint + " not asked", ErrorKind::kTimeout);
  }
  // The worker owns what it uses: it may outlive this pass and this
  // collector.
  auto answer = std::make_shared<Result<platform::DiskUsage>>(Error::New("no answer"));
  auto query = [answer, source = source_, mountpoint] { *answer = source->usage(mountpoint); };
  const auto until = HostCallSlot::Clock::now() + slow_limit_;
  switch (slot->Run(ctx, until, std::chrono::milliseconds(0), std::move(query))) {
    case HostCallSlot::Outcome::kReturned:
      return *answer;
    case HostCallSlot::Outcome::kNotStarted:
      return Wrap("start a usage query", slot->StartError());
    case HostCallSlot::Outcome::kHung:
      break;
  }
  {
    // Counted until it returns, whether this pass or an earlier one gave up
    // on it.
    std::lock_guard<std::mutex> lock(slots_mu_);
    if (slot->Running()) stuck_.insert_or_assign(SlotKey(p), *slot);
  }
  *outcome = ctx.Done() ? SlowOutcome::kCut : SlowOutcome::kHung;
  return not_in_time();
}

void HostFileSystemCollector::NoteLeftOut(const std::vector<MountKey>& hung,
                                          const std::vector<MountKey>& not_asked, size_t earlier,
                                          const std::set<MountKey>& answered,
                                          const std::set<MountKey>& unreached,
                                          LogLines& log_lines) {
  std::vector<std::string> started_hung, started_not_asked, again;
  std::map<MountKey, LeftOut> now;
  for (const MountKey& m : hung) now.emplace(m, LeftOut::kHung);
  for (const MountKey& m : not_asked) now.emplace(m, LeftOut::kNotAsked);
  {
    std::lock_guard<std::mutex> lock(marks_mu_);
    auto newly = [&](const MountKey& m, LeftOut why) {
      auto it = marks_.find(m);
      return it == marks_.end() || it->second != why;
    };
    for (const MountKey& m : hung) {
      if (newly(m, LeftOut::kHung)) started_hung.push_back(m.second);
    }
    for (const MountKey& m : not_asked) {
      if (newly(m, LeftOut::kNotAsked)) started_not_asked.push_back(m.second);
    }
    for (const auto& [m, why] : marks_) {
      if (now.count(m) != 0) continue;
      if (answered.count(m) != 0) {
        again.push_back(m.second);
      } else if (unreached.count(m) != 0) {
        now.emplace(m, why);  // not asked in this pass: still as far as is known
      }
      // Otherwise it left the partition list or is ignored now: forgotten.
    }
  }
  // The log lines travel with this output: the marks change with them.
  KeepWithOutput([this, now = std::move(now)]() mutable {
    std::lock_guard<std::mutex> lock(marks_mu_);
    marks_ = std::move(now);
  });
  if (!started_hung.empty()) {
    log_lines.push_back("filesystem: " + HungMountsText(started_hung, slow_limit_));
  }
  if (!started_not_asked.empty()) {
    log_lines.push_back("filesystem: " + NotAskedText(started_not_asked, earlier));
  }
  if (!again.empty()) log_lines.push_back("filesystem: " + AnsweringAgainText(again));
}

void HostFileSystemCollector::Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
                                      InventoryMap& inventory,
                                      const std::vector<std::string>& disk_ignore,
                                      LogLines& log_lines) {
  Result<std::vector<platform::Partition>> parts = source_->partitions();
  if (!parts.ok()) {
    // Nothing was asked: the mounts known to be left out keep their state.
    errors["filesystem"] = parts.error().message();
    return;
  }
  nlohmann::json entries = nlohmann::json::array();
  // Mounts whose usage query did not return within the limit (or whose
  // earlier query is still running), and those not asked because too many
  // earlier queries are still running, in list order, each once; and those
  // whose query returned in this pass, with an answer or a failure.
  std::vector<MountKey> hung, not_asked;
  std::set<MountKey> left_out, answered;
  size_t earlier = 0;  // the most earlier queries that kept a mount from being asked
  auto left_out_text = [&] {
    auto names = [](const std::vector<MountKey>& mounts) {
      std::vector<std::string> out;
      out.reserve(mounts.size());
      for (const MountKey& m : mounts) out.push_back(m.second);
      return out;
    };
    std::string text;
    if (!hung.empty()) text = HungMountsText(names(hung), slow_limit_);
    if (!not_asked.empty()) {
      if (!text.empty()) text += "; ";
      text += NotAskedText(names(not_asked), earlier);
    }
    return text;
  };
  // A list cut short would read as file systems that went away: the section
  // is left out and the pass reports why, and the mounts left out so far.
  auto end_early = [&](size_t next) {
    Error err = ctx.Err();
    std::string text = err.ok() ? ContextCanceled().message() : err.message();
    std::string left = left_out_text();
    if (!left.empty()) text += "; " + left;
    errors["filesystem"] = std::move(text);
    std::set<MountKey> unreached;
    for (size_t j = next; j < parts->size(); ++j) {
      if ((*parts)[j].slow) unreached.insert(MarkKey((*parts)[j]));
    }
    NoteLeftOut(hung, not_asked, earlier, answered, unreached, log_lines);
  };
  for (size_t i = 0; i < parts->size(); ++i) {
    const platform::Partition& p = (*parts)[i];
    if (ctx.Done()) {
      end_early(i);
      return;
    }
    if (Ignored(disk_ignore, {p.mountpoint, p.device})) continue;
    SlowOutcome outcome = SlowOutcome::kReturned;
    size_t held_by = 0;
    Result<platform::DiskUsage> usage =
        p.slow ? SlowUsage(ctx, p, &outcome, &held_by) : source_->usage(p.mountpoint);
    if (outcome == SlowOutcome::kCut) {
      end_early(i);
      return;
    }
    if (outcome == SlowOutcome::kHung || outcome == SlowOutcome::kNotAsked) {
      // Left out of the metrics and the section as before, but named: a
      // mount that hangs is not one that was unmounted.
      const MountKey key = MarkKey(p);
      if (left_out.insert(key).second) {
        (outcome == SlowOutcome::kHung ? hung : not_asked).push_back(key);
      }
      earlier = std::max(earlier, held_by);
      continue;
    }
    if (p.slow) answered.insert(MarkKey(p));  // only these are ever left out
    if (!usage.ok()) continue;                // a failure in time: left out silently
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
  std::string left = left_out_text();
  if (!left.empty()) errors["filesystem"] = std::move(left);
  NoteLeftOut(hung, not_asked, earlier, answered, {}, log_lines);
  std::set<MountKey> listed;
  for (const platform::Partition& p : *parts) {
    if (p.slow) listed.insert(SlotKey(p));
  }
  DropUsageSlots(listed);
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

  std::unique_lock<std::mutex> lock(mu_);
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
  lock.unlock();
  // The next rates count from these counters once this output is taken.
  std::map<std::string, platform::DiskCounters> sample;
  for (const platform::DiskCounters& c : *counters) sample[c.name] = c;
  KeepWithOutput([this, sample = std::move(sample), now] {
    std::lock_guard<std::mutex> keep(mu_);
    previous_ = sample;
    previous_time_ = now;
  });
}

}  // namespace tavrune::collectors
