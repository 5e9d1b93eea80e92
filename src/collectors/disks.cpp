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

std::string NotAskedText(const std::vector<std::string>& mounts, size_t earlier,
                         const std::string& server) {
  std::string why = " not asked: " + std::to_string(earlier) + " earlier usage queries ";
  if (!server.empty()) why += "of server " + Quote(Excerpt(server, kHungMountNameBytes)) + " ";
  why += "have not returned; ";
  if (mounts.size() == 1) {
    return "usage query of " + NamedMounts(mounts) + why +
           "the file system is left out until one of them returns";
  }
  return "usage queries of " + std::to_string(mounts.size()) + " file systems" + why +
         NamedMounts(mounts) + " are left out until one of them returns";
}

std::string NoTimeText(const std::vector<std::string>& mounts) {
  const std::string why = " not asked: the pass's time was used; ";
  if (mounts.size() == 1) {
    return "usage query of " + NamedMounts(mounts) + why + "it is asked first at the next pass";
  }
  return "usage queries of " + std::to_string(mounts.size()) + " file systems" + why +
         NamedMounts(mounts) + " are asked first at the next pass";
}

std::string NoThreadText(const std::vector<std::string>& mounts) {
  const std::string why = " not asked: no worker thread could be started";
  if (mounts.size() == 1) return "usage query of " + NamedMounts(mounts) + why;
  return "usage queries of " + std::to_string(mounts.size()) + " file systems" + why + ": " +
         NamedMounts(mounts);
}

std::string FailsText(const std::string& mount, const std::string& reason) {
  std::string why = Excerpt(reason, kHungMountNameBytes * 2);
  if (HasControlChars(why, false)) why = Quote(why);
  return "usage query of " + Quote(Excerpt(mount, kHungMountNameBytes)) + " fails: " + why +
         "; the file system is left out";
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
                                                               const std::string& server,
                                                               Held* held) {
  const MountKey key = SlotKey(p);
  std::lock_guard<std::mutex> lock(slots_mu_);
  auto it = usage_slots_.find(key);
  if (it == usage_slots_.end()) {
    it = usage_slots_.emplace(key, UsageQuery{HostCallSlot(usage_workers_), p.mountpoint}).first;
  }
  it->second.mountpoint = p.mountpoint;
  // A slot whose query still runs makes no new query: its Run says so.
  if (!it->second.slot.Running()) {
    std::erase_if(stuck_, [](const auto& item) { return !item.second.slot.Running(); });
    if (!server.empty()) {
      const size_t of_server =
          static_cast<size_t>(std::count_if(stuck_.begin(), stuck_.end(), [&](const auto& item) {
            return item.second.server == server;
          }));
      if (of_server >= kMaxStuckUsageQueriesPerServer) {
        *held = Held{of_server, server};
        return std::nullopt;
      }
    }
    if (stuck_.size() >= kMaxStuckUsageQueries) {
      *held = Held{stuck_.size(), ""};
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
  std::erase_if(stuck_, [](const auto& item) { return !item.second.slot.Running(); });
}

bool HostFileSystemCollector::QueryOutstanding(const std::string& mountpoint) {
  std::lock_guard<std::mutex> lock(slots_mu_);
  for (const auto& [key, query] : usage_slots_) {
    if (query.mountpoint == mountpoint && query.slot.Running()) return true;
  }
  return false;
}

Result<platform::DiskUsage> HostFileSystemCollector::SlowUsage(
    const Context& ctx, const platform::Partition& p, const std::string& server,
    const std::optional<MonoTime>& budget_end, SlowOutcome* outcome, Held* held) {
  *outcome = SlowOutcome::kReturned;
  const std::string& mountpoint = p.mountpoint;
  auto not_in_time = [&] {
    return Error::New("usage query of " + mountpoint + " did not return in time",
                      ErrorKind::kTimeout);
  };
  auto not_asked = [&](SlowOutcome why) {
    *outcome = why;
    return Error::New("usage query of " + mountpoint + " not asked", ErrorKind::kTimeout);
  };
  // With the pass's time used up, a query would only be handed to a worker
  // and given up on at once: it is not made.
  if (ctx.Done()) {
    *outcome = SlowOutcome::kCut;
    return not_in_time();
  }
  std::optional<HostCallSlot> slot = UsageSlot(p, server, held);
  if (!slot) return not_asked(SlowOutcome::kNotAsked);
  // A new query that might use its whole limit is begun only while that
  // fits in the collector's share of the pass. (One still running is found
  // hung at once, at no cost.)
  if (budget_end && !slot->Running() && source_->now() + slow_limit_ > *budget_end) {
    return not_asked(SlowOutcome::kNoTime);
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
      return not_asked(SlowOutcome::kNoThread);
    case HostCallSlot::Outcome::kHung:
      break;
  }
  {
    // Counted until it returns, whether this pass or an earlier one gave up
    // on it.
    std::lock_guard<std::mutex> lock(slots_mu_);
    if (slot->Running()) stuck_.insert_or_assign(SlotKey(p), StuckQuery{*slot, server});
  }
  *outcome = ctx.Done() ? SlowOutcome::kCut : SlowOutcome::kHung;
  return not_in_time();
}

namespace {

std::vector<std::string> MountNames(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(key.second);
  return out;
}

}  // namespace

std::vector<std::string> HostFileSystemCollector::LeftOutTexts(const PassLeftOut& pass) const {
  std::vector<std::string> texts;
  if (!pass.hung.empty()) texts.push_back(HungMountsText(MountNames(pass.hung), slow_limit_));
  // Not asked: one text for each server (and one for the bound on all), in
  // the order their first mount came.
  struct Group {
    std::string server;
    size_t earlier = 0;  // the most earlier queries that kept one of them out
    std::vector<std::string> mounts;
  };
  std::vector<Group> groups;
  for (const auto& [key, held] : pass.not_asked) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& g) { return g.server == held.server; });
    if (group == groups.end()) group = groups.insert(groups.end(), Group{held.server, 0, {}});
    group->earlier = std::max(group->earlier, held.earlier);
    group->mounts.push_back(key.second);
  }
  for (const Group& g : groups) texts.push_back(NotAskedText(g.mounts, g.earlier, g.server));
  if (!pass.no_thread.empty()) texts.push_back(NoThreadText(MountNames(pass.no_thread)));
  if (!pass.no_time.empty()) texts.push_back(NoTimeText(MountNames(pass.no_time)));
  return texts;
}

std::vector<std::string> HostFileSystemCollector::NoteLeftOut(const PassLeftOut& pass,
                                                              LogLines& log_lines) {
  PassLeftOut started;  // the mounts that started to be left out, and why
  std::vector<std::string> again, fails;
  std::map<MountKey, LeftOut> now;
  for (const MountKey& m : pass.hung) now.emplace(m, LeftOut::kHung);
  for (const auto& [m, held] : pass.not_asked) now.emplace(m, LeftOut::kNotAsked);
  for (const MountKey& m : pass.no_thread) now.emplace(m, LeftOut::kNoThread);
  std::vector<MountKey> ask_first;
  const std::set<MountKey> no_time(pass.no_time.begin(), pass.no_time.end());
  bool time_was_short = false;
  {
    std::lock_guard<std::mutex> lock(marks_mu_);
    auto newly = [&](const MountKey& m, LeftOut why) {
      auto it = marks_.find(m);
      return it == marks_.end() || it->second != why;
    };
    for (const MountKey& m : pass.hung) {
      if (newly(m, LeftOut::kHung)) started.hung.push_back(m);
    }
    for (const auto& item : pass.not_asked) {
      if (newly(item.first, LeftOut::kNotAsked)) started.not_asked.push_back(item);
    }
    for (const MountKey& m : pass.no_thread) {
      if (newly(m, LeftOut::kNoThread)) started.no_thread.push_back(m);
    }
    for (const auto& [m, why] : marks_) {
      if (now.count(m) != 0) continue;
      if (pass.answered.count(m) != 0) {
        again.push_back(m.second);
      } else if (auto failed = pass.failed.find(m); failed != pass.failed.end()) {
        // Named before, and its query now fails: said once, never as an
        // answer. From now on it is left out silently, as any failure.
        fails.push_back(FailsText(m.second, failed->second));
      } else if (pass.unreached.count(m) != 0 || no_time.count(m) != 0) {
        now.emplace(m, why);  // not asked in this pass: still as far as is known
      }
      // Otherwise it left the partition list or is ignored now: forgotten.
    }
    // Those still waiting for their turn keep their place before those that
    // this pass had no time for.
    time_was_short = !ask_first_.empty();
    for (const MountKey& m : ask_first_) {
      if (pass.unreached.count(m) != 0 && no_time.count(m) == 0) ask_first.push_back(m);
    }
    ask_first.insert(ask_first.end(), pass.no_time.begin(), pass.no_time.end());
  }
  const bool time_is_short = !pass.no_time.empty();
  // The log lines travel with this output: the marks change with them.
  KeepWithOutput([this, now = std::move(now), ask_first = std::move(ask_first)]() mutable {
    std::lock_guard<std::mutex> lock(marks_mu_);
    marks_ = std::move(now);
    ask_first_ = std::move(ask_first);
  });
  for (const std::string& text : LeftOutTexts(started)) log_lines.push_back("filesystem: " + text);
  // Mounts not asked for the pass's time change from pass to pass: the log
  // says when that begins and when it ends.
  if (time_is_short && !time_was_short) {
    log_lines.push_back("filesystem: " + NoTimeText(MountNames(pass.no_time)));
  } else if (!time_is_short && time_was_short && pass.unreached.empty()) {
    log_lines.push_back(
        "filesystem: the usage queries of the network file systems fit the pass's time again");
  }
  for (const std::string& text : fails) log_lines.push_back("filesystem: " + text);
  if (!again.empty()) log_lines.push_back("filesystem: " + AnsweringAgainText(again));
  return fails;
}

namespace {

// "/mnt/share/" as "/mnt/share", "Z:\" as "Z:", "/" as it is.
std::string_view NormalMountPoint(std::string_view m) {
  while (m.size() > 1 && (m.back() == '/' || m.back() == '\\')) m.remove_suffix(1);
  return m;
}

// The folder that holds `m` ("/mnt/share" for "/mnt/share/sub", "/" for
// "/mnt"); none for a root.
std::optional<std::string_view> ParentMountPoint(std::string_view m) {
  const size_t cut = m.find_last_of("/\\");
  if (cut == std::string_view::npos || m.size() == 1) return std::nullopt;
  if (cut == 0) return m.substr(0, 1);
  return m.substr(0, cut);
}

}  // namespace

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
  const size_t count = parts->size();
  const MonoTime began = source_->now();
  // The collector's share of the pass: half of the time left, so that the
  // collectors after it keep the other half.
  std::optional<MonoTime> budget_end;
  if (std::optional<Context::Clock::time_point> deadline = ctx.Deadline()) {
    budget_end = began + (*deadline - began) / 2;
  }

  // The slow mounts: network and FUSE file systems, and the mounts reached
  // through one of them (below its mount point), which count for the server
  // of the nearest one above them.
  struct Reach {
    bool slow = false;
    std::string server;
  };
  std::vector<Reach> reach(count);
  std::map<std::string_view, size_t> slow_at;  // normalised mount point: index
  for (size_t i = 0; i < count; ++i) {
    const platform::Partition& p = (*parts)[i];
    if (!p.slow) continue;
    reach[i] = Reach{true, platform::MountServer(p)};
    slow_at[NormalMountPoint(p.mountpoint)] = i;
  }
  if (!slow_at.empty()) {
    for (size_t i = 0; i < count; ++i) {
      if (reach[i].slow) continue;
      for (auto up = ParentMountPoint(NormalMountPoint((*parts)[i].mountpoint)); up;
           up = ParentMountPoint(*up)) {
        if (auto above = slow_at.find(*up); above != slow_at.end()) {
          reach[i] = Reach{true, reach[above->second].server};
          break;
        }
      }
    }
  }

  // The order of asking: local file systems first, then the slow mounts,
  // those that the last pass had no time for first.
  std::vector<size_t> order;
  order.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (!reach[i].slow) order.push_back(i);
  }
  if (order.size() < count) {
    std::vector<MountKey> first;
    {
      std::lock_guard<std::mutex> lock(marks_mu_);
      first = ask_first_;
    }
    std::vector<bool> placed(count, false);
    if (!first.empty()) {
      std::map<MountKey, size_t> slow_index;
      for (size_t i = 0; i < count; ++i) {
        if (reach[i].slow) slow_index.emplace(MarkKey((*parts)[i]), i);
      }
      for (const MountKey& m : first) {
        auto it = slow_index.find(m);
        if (it == slow_index.end() || placed[it->second]) continue;
        placed[it->second] = true;
        order.push_back(it->second);
      }
    }
    for (size_t i = 0; i < count; ++i) {
      if (reach[i].slow && !placed[i]) order.push_back(i);
    }
  }

  std::vector<std::optional<platform::DiskUsage>> read(count);
  PassLeftOut pass;
  std::set<MountKey> left_out;
  // Emits what was read, in partition-list order.
  auto emit_read = [&](bool with_section) {
    nlohmann::json entries = nlohmann::json::array();
    for (size_t i = 0; i < count; ++i) {
      if (!read[i]) continue;
      const platform::Partition& p = (*parts)[i];
      const platform::DiskUsage& usage = *read[i];
      const std::string& fstype = p.fstype.empty() ? usage.fstype : p.fstype;
      nlohmann::json data = nlohmann::json::object();
      data["mount"] = p.mountpoint;
      data["fs_type"] = fstype;
      data["total_bytes"] = usage.total;
      data["used_bytes"] = usage.used;
      data["free_bytes"] = usage.free;
      data["used_pct"] = usage.used_percent;
      if (with_section) {
        nlohmann::json entry = data;
        entry["device"] = p.device;
        entries.push_back(std::move(entry));
      }
      emit("filesystem", std::move(data));
    }
    if (!entries.empty()) inventory["filesystems"] = std::move(entries);
  };
  // A list cut short would read as file systems that went away: the section
  // is left out and the pass reports why, and the mounts left out so far.
  auto end_early = [&](size_t next) {
    Error err = ctx.Err();
    std::string text = err.ok() ? ContextCanceled().message() : err.message();
    for (size_t j = next; j < order.size(); ++j) {
      if (reach[order[j]].slow) pass.unreached.insert(MarkKey((*parts)[order[j]]));
    }
    std::vector<std::string> fails = NoteLeftOut(pass, log_lines);
    for (const std::string& t : LeftOutTexts(pass)) text += "; " + t;
    for (const std::string& f : fails) text += "; " + f;
    errors["filesystem"] = std::move(text);
    emit_read(false);
  };
  for (size_t n = 0; n < order.size(); ++n) {
    const size_t i = order[n];
    const platform::Partition& p = (*parts)[i];
    if (ctx.Done()) {
      end_early(n);
      return;
    }
    if (Ignored(disk_ignore, {p.mountpoint, p.device})) continue;
    if (!reach[i].slow) {
      Result<platform::DiskUsage> usage = source_->usage(p.mountpoint);
      if (usage.ok()) read[i] = std::move(*usage);  // a failure: left out silently
      continue;
    }
    SlowOutcome outcome = SlowOutcome::kReturned;
    Held held;
    Result<platform::DiskUsage> usage =
        SlowUsage(ctx, p, reach[i].server, budget_end, &outcome, &held);
    const MountKey key = MarkKey(p);
    switch (outcome) {
      case SlowOutcome::kCut:
        end_early(n);
        return;
      case SlowOutcome::kReturned:
        if (usage.ok()) {
          pass.answered.insert(key);
          read[i] = std::move(*usage);
        } else {
          pass.failed.emplace(key, usage.error().message());
        }
        continue;
      default:
        break;
    }
    // Left out of the metrics and the section as before, but named: a
    // mount that hangs is not one that was unmounted.
    if (!left_out.insert(key).second) continue;
    switch (outcome) {
      case SlowOutcome::kHung:
        pass.hung.push_back(key);
        break;
      case SlowOutcome::kNotAsked:
        pass.not_asked.emplace_back(key, held);
        break;
      case SlowOutcome::kNoThread:
        pass.no_thread.push_back(key);
        break;
      default:
        pass.no_time.push_back(key);
        break;
    }
  }
  std::vector<std::string> texts = LeftOutTexts(pass);
  std::vector<std::string> fails = NoteLeftOut(pass, log_lines);
  texts.insert(texts.end(), fails.begin(), fails.end());
  std::string text;
  for (const std::string& t : texts) text += (text.empty() ? "" : "; ") + t;
  if (!text.empty()) errors["filesystem"] = std::move(text);
  std::set<MountKey> listed;
  for (size_t i = 0; i < count; ++i) {
    if (reach[i].slow) listed.insert(SlotKey((*parts)[i]));
  }
  DropUsageSlots(listed);
  emit_read(true);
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
