#include "collectors/disks.h"

#include <algorithm>
#include <set>
#include <tuple>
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

std::string HungMountsText(const std::vector<std::string>& mounts, std::chrono::nanoseconds wait) {
  const std::string within =
      " did not return within " +
      FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  if (mounts.size() == 1) {
    return "usage query of " + NamedMounts(mounts) + within +
           "; the file system is left out until it answers";
  }
  return "usage queries of " + std::to_string(mounts.size()) + " file systems" + within + ": " +
         NamedMounts(mounts) + "; they are left out until they answer";
}

std::string TooSlowText(const std::vector<std::string>& mounts, std::chrono::nanoseconds took,
                        std::chrono::milliseconds limit) {
  const std::string after =
      FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(took) / 100 * 100);
  const std::string beyond = ", beyond the limit of " + FormatDuration(limit) + "; ";
  if (mounts.size() == 1) {
    return "usage query of " + NamedMounts(mounts) +
           " answers too slowly: its last answer came after " + after + beyond +
           "the file system is left out until it answers in time";
  }
  return "usage queries of " + std::to_string(mounts.size()) +
         " file systems answer too slowly: their last answers came after up to " + after + beyond +
         NamedMounts(mounts) + " are left out until they answer in time";
}

std::string NotAskedText(const std::vector<std::string>& mounts, size_t earlier,
                         const std::string& group, bool source) {
  std::string why = " not asked: " + std::to_string(earlier) + " earlier usage queries ";
  if (!group.empty()) {
    why += std::string(source ? "of source " : "of server ") +
           Quote(Excerpt(group, kHungMountNameBytes)) + " ";
  }
  why += "have not returned; ";
  if (mounts.size() == 1) {
    return "usage query of " + NamedMounts(mounts) + why +
           "the file system is left out until one of them returns";
  }
  return "usage queries of " + std::to_string(mounts.size()) + " file systems" + why +
         NamedMounts(mounts) + " are left out until one of them returns";
}

std::string NoTimeText(const std::vector<std::string>& mounts, bool one_shot) {
  const std::string why = " not asked: the pass's time was used; ";
  if (mounts.size() == 1) {
    return "usage query of " + NamedMounts(mounts) + why +
           (one_shot ? "it is left out of this one-shot run"
                     : "it is asked first at the next pass");
  }
  return "usage queries of " + std::to_string(mounts.size()) + " file systems" + why +
         NamedMounts(mounts) +
         (one_shot ? " are left out of this one-shot run" : " are asked first at the next pass");
}

std::string NoThreadText(const std::vector<std::string>& mounts) {
  const std::string why = " not asked: no worker thread could be started";
  if (mounts.size() == 1) return "usage query of " + NamedMounts(mounts) + why;
  return "usage queries of " + std::to_string(mounts.size()) + " file systems" + why + ": " +
         NamedMounts(mounts);
}

std::string CoveredText(const std::vector<std::pair<std::string, std::string>>& covered) {
  auto name = [](const std::string& m) { return Quote(Excerpt(m, kHungMountNameBytes)); };
  if (covered.size() == 1) {
    return "file system " + name(covered[0].first) + " is left out: the mount at " +
           name(covered[0].second) + " covers it";
  }
  std::string out =
      std::to_string(covered.size()) + " file systems are left out: later mounts cover them: ";
  const size_t named = std::min(covered.size(), kHungMountsNamed);
  for (size_t i = 0; i < named; ++i) {
    if (i > 0) out += ", ";
    out += name(covered[i].first) + " (by " + name(covered[i].second) + ")";
  }
  if (covered.size() > named) out += " and " + std::to_string(covered.size() - named) + " more";
  return out;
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

void HostFileSystemCollector::NoteLateAnswer(UsageQuery& q) const {
  if (q.in_time || !q.timing) return;
  std::lock_guard<std::mutex> lock(q.timing->mu);
  if (!q.timing->ended) return;
  q.cost = *q.timing->ended - q.timing->began;
  if (q.cost > slow_limit_) q.too_slow = q.cost;
}

HostFileSystemCollector::Standing HostFileSystemCollector::StandingOf(
    const platform::Partition& p) {
  auto it = usage_slots_.find(SlotKey(p));
  if (it == usage_slots_.end() || !it->second.timing) return Standing{1, std::nullopt};
  UsageQuery& q = it->second;
  NoteLateAnswer(q);
  // Quick: well within the limit, as a share whose server is well is.
  const bool quick = q.in_time && q.cost <= slow_limit_ / 8;
  return Standing{quick ? 0 : 2, q.cost};
}

std::optional<HostCallSlot> HostFileSystemCollector::UsageSlot(const platform::Partition& p,
                                                               const Group& group, Held* held) {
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
    if (!group.name.empty()) {
      const size_t of_group =
          static_cast<size_t>(std::count_if(stuck_.begin(), stuck_.end(), [&](const auto& item) {
            return item.second.group == group;
          }));
      if (of_group >= kMaxStuckUsageQueriesPerServer) {
        *held = Held{of_group, group};
        return std::nullopt;
      }
    }
    // A mount that answered in time at its last query has room of its own
    // beyond the bound of the others (never asked, or not in time), so that
    // their stuck queries never keep it from being asked.
    const size_t bound = it->second.in_time ? 2 * kMaxStuckUsageQueries : kMaxStuckUsageQueries;
    if (stuck_.size() >= bound) {
      *held = Held{stuck_.size(), Group{}};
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
    const Context& ctx, const platform::Partition& p, const Group& group,
    const std::optional<MonoTime>& budget_end, std::optional<std::chrono::nanoseconds> cost,
    SlowOutcome* outcome, Held* held, Hung* hung) {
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
  std::optional<HostCallSlot> slot = UsageSlot(p, group, held);
  if (!slot) return not_asked(SlowOutcome::kNotAsked);
  const MountKey key = SlotKey(p);
  const bool running = slot->Running();
  // A new query is begun while the collector's share of the pass has time
  // left, and what the mount's last query took fits in it; it waits no
  // longer than that time. (One still running is found hung at once, at no
  // cost.)
  std::chrono::nanoseconds wait = slow_limit_;
  if (budget_end && !running) {
    const std::chrono::nanoseconds left = *budget_end - source_->now();
    if (left < kShortestUsageWait) return not_asked(SlowOutcome::kNoTime);
    if (cost && std::min<std::chrono::nanoseconds>(*cost, slow_limit_) > left) {
      return not_asked(SlowOutcome::kNoTime);
    }
    wait = std::min(wait, left);
  }
  // The worker owns what it uses: it may outlive this pass and this
  // collector.
  auto answer = std::make_shared<Result<platform::DiskUsage>>(Error::New("no answer"));
  auto timing = std::make_shared<QueryTiming>();
  auto query = [answer, timing, source = source_, mountpoint] {
    {
      std::lock_guard<std::mutex> lock(timing->mu);
      timing->began = source->now();
    }
    Result<platform::DiskUsage> got = source->usage(mountpoint);
    {
      std::lock_guard<std::mutex> lock(timing->mu);
      timing->ended = source->now();
    }
    *answer = std::move(got);
  };
  HostCallSlot::Clock::time_point begun{};
  const auto until =
      HostCallSlot::Clock::now() + std::chrono::duration_cast<HostCallSlot::Clock::duration>(wait);
  const HostCallSlot::Outcome ran =
      slot->Run(ctx, until, std::chrono::milliseconds(0), std::move(query), {}, &begun);
  if (ran == HostCallSlot::Outcome::kNotStarted) return not_asked(SlowOutcome::kNoThread);
  const bool made = begun != HostCallSlot::Clock::time_point{};
  std::lock_guard<std::mutex> lock(slots_mu_);
  UsageQuery& q = usage_slots_[key];
  if (made) {
    q.timing = timing;
    q.in_time = false;
    q.cost = wait;
  }
  if (ran == HostCallSlot::Outcome::kReturned) {
    std::chrono::nanoseconds took{0};
    {
      std::lock_guard<std::mutex> timed(timing->mu);
      if (timing->ended) took = *timing->ended - timing->began;
    }
    q.cost = took;
    // It answered, but after its wait on the pass's clock: as late as one
    // given up on, and its answer is left out as that one's would be.
    if (took <= wait) {
      q.in_time = true;
      q.too_slow.reset();
      return *answer;
    }
    if (took > slow_limit_) q.too_slow = took;
  } else if (slot->Running()) {
    // Counted until it returns, whether this pass or an earlier one gave up
    // on it.
    stuck_.insert_or_assign(key, StuckQuery{*slot, group});
  }
  *hung = Hung{running ? std::chrono::nanoseconds(slow_limit_) : wait, q.too_slow};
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

std::vector<std::string> HostFileSystemCollector::LeftOutTexts(const PassLeftOut& pass,
                                                               bool one_shot) const {
  std::vector<std::string> texts;
  if (!pass.covered.empty()) {
    std::vector<std::pair<std::string, std::string>> covered;
    for (const auto& [key, by] : pass.covered) covered.emplace_back(key.second, by);
    texts.push_back(CoveredText(covered));
  }
  // Hung: one text for each wait they were given, in the order their first
  // mount came, and one for those that answer too slowly.
  std::vector<std::pair<std::chrono::milliseconds, std::vector<std::string>>> waits;
  std::vector<std::string> too_slow;
  std::chrono::nanoseconds slowest{0};
  for (const auto& [key, hung] : pass.hung) {
    if (hung.too_slow) {
      too_slow.push_back(key.second);
      slowest = std::max(slowest, *hung.too_slow);
      continue;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(hung.wait);
    auto group =
        std::find_if(waits.begin(), waits.end(), [&](const auto& w) { return w.first == wait; });
    if (group == waits.end()) group = waits.insert(waits.end(), {wait, {}});
    group->second.push_back(key.second);
  }
  for (const auto& [wait, mounts] : waits) texts.push_back(HungMountsText(mounts, wait));
  if (!too_slow.empty()) texts.push_back(TooSlowText(too_slow, slowest, slow_limit_));
  // Not asked: one text for each server or source (and one for the bounds
  // on all), in the order their first mount came.
  struct NotAsked {
    Group group;
    size_t earlier = 0;  // the most earlier queries that kept one of them out
    std::vector<std::string> mounts;
  };
  std::vector<NotAsked> groups;
  for (const auto& [key, held] : pass.not_asked) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const NotAsked& g) { return g.group == held.group; });
    if (group == groups.end()) group = groups.insert(groups.end(), NotAsked{held.group, 0, {}});
    group->earlier = std::max(group->earlier, held.earlier);
    group->mounts.push_back(key.second);
  }
  for (const NotAsked& g : groups) {
    texts.push_back(NotAskedText(g.mounts, g.earlier, g.group.name, g.group.source));
  }
  if (!pass.no_thread.empty()) texts.push_back(NoThreadText(MountNames(pass.no_thread)));
  if (!pass.no_time.empty()) texts.push_back(NoTimeText(MountNames(pass.no_time), one_shot));
  return texts;
}

std::vector<std::string> HostFileSystemCollector::NoteLeftOut(const PassLeftOut& pass,
                                                              bool one_shot, LogLines& log_lines) {
  PassLeftOut started;  // the mounts that started to be left out, and why
  std::vector<std::string> again, fails;
  std::map<MountKey, LeftOut> now;
  for (const auto& [m, hung] : pass.hung) {
    now.emplace(m, hung.too_slow ? LeftOut::kTooSlow : LeftOut::kHung);
  }
  for (const auto& [m, held] : pass.not_asked) now.emplace(m, LeftOut::kNotAsked);
  for (const MountKey& m : pass.no_thread) now.emplace(m, LeftOut::kNoThread);
  for (const auto& [m, by] : pass.covered) now.emplace(m, LeftOut::kCovered);
  std::vector<MountKey> ask_first;
  const std::set<MountKey> no_time(pass.no_time.begin(), pass.no_time.end());
  bool time_was_short = false;
  {
    std::lock_guard<std::mutex> lock(marks_mu_);
    auto newly = [&](const MountKey& m, LeftOut why) {
      auto it = marks_.find(m);
      return it == marks_.end() || it->second != why;
    };
    for (const auto& item : pass.hung) {
      if (newly(item.first, now[item.first])) started.hung.push_back(item);
    }
    for (const auto& item : pass.not_asked) {
      if (newly(item.first, LeftOut::kNotAsked)) started.not_asked.push_back(item);
    }
    for (const MountKey& m : pass.no_thread) {
      if (newly(m, LeftOut::kNoThread)) started.no_thread.push_back(m);
    }
    for (const auto& item : pass.covered) {
      if (newly(item.first, LeftOut::kCovered)) started.covered.push_back(item);
    }
    for (const auto& [m, why] : marks_) {
      if (now.count(m) != 0 || why == LeftOut::kCovered) continue;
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
    // this pass had no time for, and those it cut short come last.
    time_was_short = time_short_;
    for (const MountKey& m : ask_first_) {
      if (pass.unreached.count(m) != 0 && no_time.count(m) == 0) ask_first.push_back(m);
    }
    ask_first.insert(ask_first.end(), pass.no_time.begin(), pass.no_time.end());
    for (const auto& [m, hung] : pass.hung) {
      if (hung.wait < slow_limit_) ask_first.push_back(m);  // cut short to the time left
    }
  }
  // Mounts not asked for the pass's time change from pass to pass: the log
  // says when that begins, and that it ended only once a pass asks every
  // slow mount (one whose query hangs was asked).
  const bool time_is_short = !pass.no_time.empty();
  const bool all_asked = pass.no_time.empty() && pass.not_asked.empty() && pass.no_thread.empty() &&
                         pass.unreached.empty();
  bool time_short = time_was_short;
  std::string time_line;
  if (time_is_short && !time_was_short) {
    time_line = NoTimeText(MountNames(pass.no_time), one_shot);
    time_short = true;
  } else if (time_was_short && all_asked) {
    time_line = "the usage queries of the network file systems fit the pass's time again";
    time_short = false;
  }
  // The log lines travel with this output: the marks change with them.
  KeepWithOutput(
      [this, now = std::move(now), ask_first = std::move(ask_first), time_short]() mutable {
        std::lock_guard<std::mutex> lock(marks_mu_);
        marks_ = std::move(now);
        ask_first_ = std::move(ask_first);
        time_short_ = time_short;
      });
  for (const std::string& text : LeftOutTexts(started, one_shot)) {
    log_lines.push_back("filesystem: " + text);
  }
  if (!time_line.empty()) log_lines.push_back("filesystem: " + time_line);
  for (const std::string& text : fails) log_lines.push_back("filesystem: " + text);
  if (!again.empty()) log_lines.push_back("filesystem: " + AnsweringAgainText(again));
  return fails;
}

namespace {

template <typename T>
const std::pair<std::string, std::string>& Key(
    const std::pair<std::pair<std::string, std::string>, T>& item) {
  return item.first;
}
const std::pair<std::string, std::string>& Key(const std::pair<std::string, std::string>& key) {
  return key;
}

// Whether a mount point is a Windows path ("C:\", "\\server\share"), whose
// folders are cut at "\" as well as "/"; a POSIX one is cut at "/" only.
bool WindowsMountPoint(std::string_view m) {
  return !m.empty() && m.front() != '/';
}

// "/mnt/share/" as "/mnt/share", "Z:\" as "Z:", "/" as it is.
std::string_view NormalMountPoint(std::string_view m) {
  const bool windows = WindowsMountPoint(m);
  while (m.size() > 1 && (m.back() == '/' || (windows && m.back() == '\\'))) m.remove_suffix(1);
  return m;
}

// The folder that holds `m` ("/mnt/share" for "/mnt/share/sub", "/" for
// "/mnt"); none for a root.
std::optional<std::string_view> ParentMountPoint(std::string_view m) {
  const size_t cut = WindowsMountPoint(m) ? m.find_last_of("/\\") : m.rfind('/');
  if (cut == std::string_view::npos || m.size() == 1) return std::nullopt;
  if (cut == 0) return m.substr(0, 1);
  return m.substr(0, cut);
}

}  // namespace

void HostFileSystemCollector::Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
                                      InventoryMap& inventory, const FileSystemPass& settings,
                                      LogLines& log_lines) {
  Result<std::vector<platform::Partition>> parts = source_->partitions();
  if (!parts.ok()) {
    // Nothing was asked: the mounts known to be left out keep their state.
    errors["filesystem"] = parts.error().message();
    return;
  }
  const size_t count = parts->size();
  const MonoTime began = source_->now();
  // The collector's share of the pass: half of the time left, or of the
  // period to the next pass when that is shorter, so that the collectors
  // after it keep the other half and the next pass its turn.
  std::optional<std::chrono::nanoseconds> share;
  if (std::optional<Context::Clock::time_point> deadline = ctx.Deadline())
    share = *deadline - began;
  if (settings.period > std::chrono::nanoseconds(0)) {
    share = share ? std::min(*share, settings.period) : settings.period;
  }
  std::optional<MonoTime> budget_end;
  if (share) budget_end = began + *share / 2;

  // The slow mounts: network and FUSE file systems, and the mounts reached
  // through one of them (below its mount point), which count for the server
  // (or source) of the nearest one above them.
  struct Reach {
    bool slow = false;
    Group group;
    std::optional<std::chrono::nanoseconds> cost;  // of the mount's last query
  };
  std::vector<Reach> reach(count);
  std::map<std::string_view, size_t> slow_at;  // normalised mount point: index
  for (size_t i = 0; i < count; ++i) {
    const platform::Partition& p = (*parts)[i];
    if (!p.slow || !p.covered_by.empty()) continue;
    Group group{platform::MountServer(p), false};
    if (group.name.empty()) group = Group{p.device, true};
    reach[i] = Reach{true, std::move(group)};
    slow_at[NormalMountPoint(p.mountpoint)] = i;
  }
  if (!slow_at.empty()) {
    for (size_t i = 0; i < count; ++i) {
      if (reach[i].slow || !(*parts)[i].covered_by.empty()) continue;
      for (auto up = ParentMountPoint(NormalMountPoint((*parts)[i].mountpoint)); up;
           up = ParentMountPoint(*up)) {
        if (auto above = slow_at.find(*up); above != slow_at.end()) {
          reach[i] = Reach{true, reach[above->second].group};
          break;
        }
      }
    }
  }

  // The order of asking: local file systems first, then the slow mounts:
  // those that answered quickly at their last query, those never asked, then
  // the others; each time those that the last pass had no time for first.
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
    std::map<MountKey, size_t> first_at;
    for (size_t k = 0; k < first.size(); ++k) first_at.emplace(first[k], k);
    // Within a rank the servers (and sources) take turns: a server's second
    // mount comes after every server's first, so that one with many slow
    // shares does not use the time before the others are asked.
    struct Turn {
      int rank;
      size_t first;  // its place among those the last pass had no time for
      size_t round;  // how many mounts of its group and rank come before it
      size_t index;
    };
    std::vector<Turn> turns;
    std::map<std::tuple<int, std::string_view, bool>, size_t> seen;
    std::lock_guard<std::mutex> lock(slots_mu_);
    for (size_t i = 0; i < count; ++i) {
      if (!reach[i].slow) continue;
      const platform::Partition& p = (*parts)[i];
      size_t place = first.size();
      if (!first_at.empty()) {
        if (auto f = first_at.find(MarkKey(p)); f != first_at.end()) place = f->second;
      }
      const Standing standing = StandingOf(p);
      reach[i].cost = standing.cost;
      const size_t round = seen[{standing.rank, reach[i].group.name, reach[i].group.source}]++;
      turns.push_back(Turn{standing.rank, place, round, i});
    }
    std::sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
      return std::tie(a.rank, a.first, a.round, a.index) <
             std::tie(b.rank, b.first, b.round, b.index);
    });
    for (const Turn& t : turns) order.push_back(t.index);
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
  // The texts name the mounts in partition-list order; those not asked for
  // the pass's time in the order the next pass asks them.
  auto in_list_order = [&](PassLeftOut& left) {
    if (left.hung.size() + left.not_asked.size() + left.no_thread.size() < 2) return;
    std::map<MountKey, size_t> at;
    for (size_t i = 0; i < count; ++i) {
      if (reach[i].slow) at.emplace(MarkKey((*parts)[i]), i);
    }
    auto by_index = [&](const auto& a, const auto& b) { return at[Key(a)] < at[Key(b)]; };
    std::stable_sort(left.hung.begin(), left.hung.end(), by_index);
    std::stable_sort(left.not_asked.begin(), left.not_asked.end(), by_index);
    std::stable_sort(left.no_thread.begin(), left.no_thread.end(), by_index);
  };
  // A list cut short would read as file systems that went away: the section
  // is left out and the pass reports why, and the mounts left out so far.
  auto end_early = [&](size_t next) {
    Error err = ctx.Err();
    std::string text = err.ok() ? ContextCanceled().message() : err.message();
    for (size_t j = next; j < order.size(); ++j) {
      if (reach[order[j]].slow) pass.unreached.insert(MarkKey((*parts)[order[j]]));
    }
    in_list_order(pass);
    std::vector<std::string> fails = NoteLeftOut(pass, settings.one_shot, log_lines);
    for (const std::string& t : LeftOutTexts(pass, settings.one_shot)) text += "; " + t;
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
    if (Ignored(settings.disk_ignore, {p.mountpoint, p.device})) continue;
    if (!p.covered_by.empty()) {
      // Its path reaches the covering file system: reading it would report
      // that one's numbers under this one's name.
      pass.covered.emplace_back(MarkKey(p), p.covered_by);
      continue;
    }
    if (!reach[i].slow) {
      Result<platform::DiskUsage> usage = source_->usage(p.mountpoint);
      if (usage.ok()) read[i] = std::move(*usage);  // a failure: left out silently
      continue;
    }
    SlowOutcome outcome = SlowOutcome::kReturned;
    Held held;
    Hung hung;
    Result<platform::DiskUsage> usage =
        SlowUsage(ctx, p, reach[i].group, budget_end, reach[i].cost, &outcome, &held, &hung);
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
        pass.hung.emplace_back(key, hung);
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
  in_list_order(pass);
  std::vector<std::string> texts = LeftOutTexts(pass, settings.one_shot);
  std::vector<std::string> fails = NoteLeftOut(pass, settings.one_shot, log_lines);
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
