#include "collectors/disks.h"

#include <algorithm>
#include <condition_variable>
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
  const std::string later = " asked no later than those this pass had time for";
  if (mounts.size() == 1) {
    return "usage query of " + NamedMounts(mounts) + why +
           (one_shot ? "it is left out of this one-shot run" : "it is" + later);
  }
  return "usage queries of " + std::to_string(mounts.size()) + " file systems" + why +
         NamedMounts(mounts) + (one_shot ? " are left out of this one-shot run" : " are" + later);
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

namespace {

// Where the worker and the collector meet: the queries' state and the wake
// of the collector's wait.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
};

// A query on a host-call worker. Its members are guarded by the mailbox's
// lock; the worker owns a reference, since it may outlive the pass, the
// collector and the runner.
struct WorkerQuery final : UsageQueries::Query {
  explicit WorkerQuery(std::shared_ptr<Mailbox> box, MonoTime until_)
      : mailbox(std::move(box)), until(until_) {}
  bool Running() const override {
    std::lock_guard<std::mutex> lock(mailbox->mu);
    return running;
  }
  std::optional<std::chrono::nanoseconds> Took() const override {
    std::lock_guard<std::mutex> lock(mailbox->mu);
    return took;
  }

  std::shared_ptr<Mailbox> mailbox;
  const MonoTime until;
  bool running = true;
  bool given_up = false;
  std::optional<std::chrono::nanoseconds> took;
  std::optional<Result<platform::DiskUsage>> answer;
};

class WorkerUsageQueries final : public UsageQueries {
 public:
  explicit WorkerUsageQueries(std::shared_ptr<const FileSystemSource> source)
      : source_(std::move(source)) {}

  MonoTime Now() override { return source_->now(); }

  Result<std::shared_ptr<Query>> Begin(const std::string& mountpoint, MonoTime until) override {
    auto query = std::make_shared<WorkerQuery>(mailbox_, until);
    // What the worker heard, handed over under the mailbox's lock once the
    // worker is free again, so that the next query of a pass finds that
    // worker.
    struct Heard {
      std::optional<Result<platform::DiskUsage>> answer;
      std::chrono::nanoseconds took{0};
    };
    auto heard = std::make_shared<Heard>();
    Error started = workers_.Dispatch(
        [heard, source = source_, mountpoint] {
          const MonoTime began = source->now();
          heard->answer = source->usage(mountpoint);
          heard->took = source->now() - began;
        },
        [query, heard] {
          {
            std::lock_guard<std::mutex> lock(query->mailbox->mu);
            query->running = false;
            query->took = heard->took;
            // A query given up on has its answer dropped: it came too late.
            if (!query->given_up) query->answer = std::move(heard->answer);
          }
          // Only the collector's wait listens.
          query->mailbox->cv.notify_one();
        });
    if (!started.ok()) return started;
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    pending_.push_back(query);
    return std::shared_ptr<Query>(query);
  }

  std::vector<Ended> Wait(const Context& ctx, std::optional<MonoTime> wake_by) override {
    DoneRegistration wake = ctx.OnDone([box = mailbox_] {
      { std::lock_guard<std::mutex> lock(box->mu); }
      box->cv.notify_all();
    });
    std::vector<Ended> out;
    std::unique_lock<std::mutex> lock(mailbox_->mu);
    while (!pending_.empty()) {
      const MonoTime now = source_->now();
      MonoTime next = MonoTime::max();
      for (auto it = pending_.begin(); it != pending_.end();) {
        WorkerQuery& q = **it;
        if (!q.running) {
          out.push_back(Ended{*it, std::move(q.answer)});
        } else if (q.until <= now) {
          q.given_up = true;
          out.push_back(Ended{*it, std::nullopt});
        } else {
          next = std::min(next, q.until);
          ++it;
          continue;
        }
        it = pending_.erase(it);
      }
      if (!out.empty() || ctx.Done() || pending_.empty()) break;
      if (wake_by) {
        if (*wake_by <= now) break;
        next = std::min(next, *wake_by);
      }
      mailbox_->cv.wait_for(lock, next - now);
    }
    return out;
  }

  void GiveUp() override {
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    for (const auto& q : pending_) {
      if (q->running) q->given_up = true;
    }
    pending_.clear();
  }

 private:
  std::shared_ptr<const FileSystemSource> source_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  HostCallWorkers workers_{"file-system usage query", kUsageLanes};
  // The queries begun and not yet ended; under the mailbox's lock.
  std::vector<std::shared_ptr<WorkerQuery>> pending_;
};

}  // namespace

std::shared_ptr<UsageQueries> HostUsageQueries(std::shared_ptr<const FileSystemSource> source) {
  return std::make_shared<WorkerUsageQueries>(std::move(source));
}

HostFileSystemCollector::HostFileSystemCollector(FileSystemSource source,
                                                 std::chrono::milliseconds slow_limit,
                                                 std::shared_ptr<UsageQueries> queries)
    : source_(std::make_shared<const FileSystemSource>(std::move(source))),
      slow_limit_(slow_limit),
      queries_(queries ? std::move(queries) : HostUsageQueries(source_)) {}

HostFileSystemCollector::MountKey HostFileSystemCollector::SlotKey(const platform::Partition& p) {
  return p.id.empty() ? MountKey{"", p.mountpoint} : MountKey{p.id, ""};
}

HostFileSystemCollector::MountKey HostFileSystemCollector::MarkKey(const platform::Partition& p) {
  return {p.id, p.mountpoint};
}

HostFileSystemCollector::LeftOutNames HostFileSystemCollector::LastLeftOut() {
  std::lock_guard<std::mutex> lock(marks_mu_);
  return last_left_out_;
}

bool HostFileSystemCollector::QueryOutstanding(const std::string& mountpoint) {
  std::lock_guard<std::mutex> lock(slots_mu_);
  for (const auto& [key, mount] : mounts_) {
    if (mount.mountpoint == mountpoint && mount.query && mount.query->Running()) return true;
  }
  return false;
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
  // Hung: one text for those that had the whole limit, one for those whose
  // wait was cut to the pass's time (named with the shortest: none of them
  // returned within it), in the order their first mount came, and one for
  // those that answer too slowly.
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
    const bool cut = wait < slow_limit_;
    auto group = std::find_if(waits.begin(), waits.end(),
                              [&](const auto& w) { return (w.first < slow_limit_) == cut; });
    if (group == waits.end()) group = waits.insert(waits.end(), {wait, {}});
    group->first = std::min(group->first, wait);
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
    time_was_short = time_short_;
    last_left_out_ = LeftOutNames{};
    for (const auto& [m, hung] : pass.hung) last_left_out_.hung.push_back(m.second);
    for (const auto& [m, held] : pass.not_asked) last_left_out_.not_asked.push_back(m.second);
    for (const MountKey& m : pass.no_thread) last_left_out_.no_thread.push_back(m.second);
    for (const MountKey& m : pass.no_time) last_left_out_.no_time.push_back(m.second);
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
  KeepWithOutput([this, now = std::move(now), time_short]() mutable {
    std::lock_guard<std::mutex> lock(marks_mu_);
    marks_ = std::move(now);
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
  const MonoTime began = queries_->Now();
  // The collector's share of the pass: half of the time left, or of the
  // period to the next pass when that is shorter, so that the collectors
  // after it keep the other half and the next pass its turn.
  std::optional<std::chrono::nanoseconds> share;
  if (settings.deadline) {
    share = *settings.deadline - began;
  } else if (std::optional<Context::Clock::time_point> deadline = ctx.Deadline()) {
    share = *deadline - began;
  }
  if (settings.period > std::chrono::nanoseconds(0)) {
    share = share ? std::min(*share, settings.period) : settings.period;
  }
  std::optional<MonoTime> budget_end;
  if (share) budget_end = began + *share / 2;

  std::vector<bool> ignored(count);
  for (size_t i = 0; i < count; ++i) {
    ignored[i] = Ignored(settings.disk_ignore, {(*parts)[i].mountpoint, (*parts)[i].device});
  }
  // The slow mounts: network and FUSE file systems, and the mounts reached
  // through one of them (below its mount point), which count for the server
  // (or source) of the nearest one above them.
  std::vector<std::optional<Group>> slow(count);
  // The servers (and sources) by a number of this pass's, and each slow
  // mount's.
  std::map<Group, size_t> group_ids;
  auto id_of = [&](const Group& g) {
    return group_ids.try_emplace(g, group_ids.size()).first->second;
  };
  std::vector<size_t> gid(count, 0);
  std::map<std::string_view, size_t> slow_at;  // normalised mount point: index
  for (size_t i = 0; i < count; ++i) {
    const platform::Partition& p = (*parts)[i];
    if (!p.slow || !p.covered_by.empty()) continue;
    Group group{platform::MountServer(p), false};
    if (group.name.empty()) group = Group{p.device.empty() ? p.mountpoint : p.device, true};
    gid[i] = id_of(group);
    slow[i] = std::move(group);
    slow_at[NormalMountPoint(p.mountpoint)] = i;
  }
  if (!slow_at.empty()) {
    for (size_t i = 0; i < count; ++i) {
      if (slow[i] || !(*parts)[i].covered_by.empty()) continue;
      for (auto up = ParentMountPoint(NormalMountPoint((*parts)[i].mountpoint)); up;
           up = ParentMountPoint(*up)) {
        if (auto above = slow_at.find(*up); above != slow_at.end()) {
          slow[i] = slow[above->second];
          gid[i] = gid[above->second];
          break;
        }
      }
    }
  }

  // The order of asking: local file systems first, then the slow mounts,
  // the one served longest ago first; among those served at the same pass,
  // those of servers with no stuck query first, then the servers take turns
  // (a server's second mount after every server's first), then list order.
  std::vector<size_t> order;
  order.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (!slow[i]) order.push_back(i);
  }
  const size_t first_slow = order.size();
  // For each slow mount in order from first_slow: it comes last, never asked
  // while its server has stuck queries.
  std::vector<bool> held_back;
  // Queries of each server (or source), by its number, that were given up
  // on and still run.
  std::vector<size_t> stuck;
  uint64_t pass_number = 0;
  // Each slow mount's entry in mounts_ (under slots_mu_; none is removed
  // before the pass ends).
  std::vector<SlowMount*> state(count, nullptr);
  {
    struct Turn {
      bool held_back;  // never asked, and its server has stuck queries
      uint64_t served;
      bool suspect;  // its server has stuck queries
      size_t round;
      size_t index;
    };
    std::vector<Turn> turns;
    std::lock_guard<std::mutex> lock(slots_mu_);
    pass_number = ++passes_;
    for (size_t i = 0; i < count; ++i) {
      if (!slow[i] || ignored[i]) continue;
      auto [it, added] = mounts_.try_emplace(SlotKey((*parts)[i]));
      SlowMount& m = it->second;
      state[i] = &m;
      // A mount first listed counts as served just before this pass: it
      // waits behind those that wait already, and before those this pass
      // serves.
      if (added) m.served = 2 * pass_number - 1;
      m.mountpoint = (*parts)[i].mountpoint;
      m.group = *slow[i];
      if (!m.in_time && m.query && !m.query->Running()) {
        // Its query given up on has returned: how long it took says
        // whether it answers too slowly.
        if (std::optional<std::chrono::nanoseconds> took = m.query->Took();
            took && *took > slow_limit_) {
          m.too_slow = *took;
        }
      }
    }
    for (const auto& [key, m] : mounts_) {
      if (!m.Stuck()) continue;
      const size_t g = id_of(m.group);
      if (stuck.size() <= g) stuck.resize(g + 1, 0);
      ++stuck[g];
    }
    stuck.resize(group_ids.size(), 0);
    for (size_t i = 0; i < count; ++i) {
      if (!slow[i]) continue;
      uint64_t served = 0;
      bool asked = true;
      if (!ignored[i]) {
        const SlowMount& m = *state[i];
        served = m.served;
        asked = m.query != nullptr;
      }
      const bool suspect = stuck[gid[i]] != 0;
      turns.push_back(Turn{suspect && !asked, served, suspect, 0, i});
    }
    auto key = [](const Turn& t) {
      return std::tie(t.held_back, t.served, t.suspect, t.round, t.index);
    };
    std::sort(turns.begin(), turns.end(),
              [&](const Turn& a, const Turn& b) { return key(a) < key(b); });
    std::map<std::tuple<bool, uint64_t, bool, size_t>, size_t> seen;
    for (Turn& t : turns) t.round = seen[{t.held_back, t.served, t.suspect, gid[t.index]}]++;
    std::sort(turns.begin(), turns.end(),
              [&](const Turn& a, const Turn& b) { return key(a) < key(b); });
    for (const Turn& t : turns) {
      order.push_back(t.index);
      held_back.push_back(t.held_back);
    }
  }
  size_t stuck_total = 0;
  for (size_t n : stuck) stuck_total += n;

  std::vector<std::optional<platform::DiskUsage>> read(count);
  PassLeftOut pass;
  std::set<MountKey> left_out;
  // The mounts that this pass served.
  std::vector<MountKey> served;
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
  // When it was served changes with the output, as the marks do: a pass
  // whose output is left out served nobody.
  auto keep_served = [&] {
    if (served.empty()) return;
    KeepWithOutput([this, served = std::move(served), pass_number] {
      std::lock_guard<std::mutex> lock(slots_mu_);
      for (const MountKey& key : served) {
        if (auto it = mounts_.find(key); it != mounts_.end()) {
          it->second.served = std::max(it->second.served, 2 * pass_number);
        }
      }
    });
  };
  // The texts name the mounts in partition-list order; those not asked for
  // the pass's time in the order this pass came to them.
  auto in_list_order = [&](PassLeftOut& left) {
    if (left.hung.size() + left.not_asked.size() + left.no_thread.size() < 2) return;
    std::map<MountKey, size_t> at;
    for (size_t i = 0; i < count; ++i) {
      if (slow[i]) at.emplace(MarkKey((*parts)[i]), i);
    }
    auto by_index = [&](const auto& a, const auto& b) { return at[Key(a)] < at[Key(b)]; };
    std::stable_sort(left.hung.begin(), left.hung.end(), by_index);
    std::stable_sort(left.not_asked.begin(), left.not_asked.end(), by_index);
    std::stable_sort(left.no_thread.begin(), left.no_thread.end(), by_index);
  };

  // The queries in flight in this pass.
  struct Flight {
    size_t index;
    MonoTime began;
    std::chrono::nanoseconds wait;
    bool full;  // given all the time a pass can give
  };
  std::map<const UsageQueries::Query*, Flight> flights;
  std::vector<size_t> in_flight(stuck.size(), 0);
  // When one more lane opens, for a query that waits for one.
  std::optional<MonoTime> lane_opens;
  // All the time a pass can give a query: the limit, or what is left of the
  // share when the slow mounts' turn comes.
  std::chrono::nanoseconds full_wait = slow_limit_;
  auto settle = [&](const UsageQueries::Ended& ended) {
    auto f = flights.find(ended.query.get());
    if (f == flights.end()) return;
    const Flight flight = f->second;
    flights.erase(f);
    const platform::Partition& p = (*parts)[flight.index];
    const size_t group = gid[flight.index];
    --in_flight[group];
    const MountKey key = MarkKey(p);
    std::lock_guard<std::mutex> lock(slots_mu_);
    SlowMount& m = *state[flight.index];
    if (ended.answer) {
      m.in_time = true;
      m.too_slow.reset();
      served.push_back(SlotKey(p));
      if (ended.answer->ok()) {
        pass.answered.insert(key);
        read[flight.index] = **ended.answer;
      } else {
        pass.failed.emplace(key, ended.answer->error().message());
      }
      return;
    }
    ++stuck[group];
    ++stuck_total;
    if (flight.full) served.push_back(SlotKey(p));
    if (left_out.insert(key).second) pass.hung.emplace_back(key, Hung{flight.wait, m.too_slow});
  };
  // A list cut short would read as file systems that went away: the section
  // is left out and the pass reports why, and the mounts left out so far.
  auto end_early = [&](size_t next) {
    // Those in flight are given up on (not in time, as since their start);
    // they keep their state.
    queries_->GiveUp();
    for (const auto& [query, flight] : flights) {
      pass.unreached.insert(MarkKey((*parts)[flight.index]));
    }
    Error err = ctx.Err();
    std::string text = err.ok() ? ContextCanceled().message() : err.message();
    for (size_t j = next; j < order.size(); ++j) {
      if (slow[order[j]]) pass.unreached.insert(MarkKey((*parts)[order[j]]));
    }
    in_list_order(pass);
    std::vector<std::string> fails = NoteLeftOut(pass, settings.one_shot, log_lines);
    for (const std::string& t : LeftOutTexts(pass, settings.one_shot)) text += "; " + t;
    for (const std::string& f : fails) text += "; " + f;
    errors["filesystem"] = std::move(text);
    keep_served();
    emit_read(false);
  };
  // Waits for the next queries to end; false when the context ended first.
  auto wait_some = [&] {
    std::vector<UsageQueries::Ended> ended = queries_->Wait(ctx, lane_opens);
    if (ended.empty() && !flights.empty() && ctx.Done()) return false;
    for (const UsageQueries::Ended& e : ended) settle(e);
    return true;
  };

  // Asks the slow mount at `n` of the order, if it can be asked now.
  enum class Ask { kDone, kWaitServer, kWaitLane };
  // The slow mounts (by their place in the order) that waited for their
  // server's queries in flight while those after them were asked.
  std::set<size_t> deferred;
  auto ask = [&](size_t n) {
    const size_t i = order[n];
    const platform::Partition& p = (*parts)[i];
    const MountKey key = MarkKey(p);
    const Group& group = *slow[i];
    // The bounds: its server's queries that did not return, then those in
    // all. A mount whose server has none stuck, or that answered in time,
    // has room of its own beyond the bound of the others, so that their
    // stuck queries never keep it from being asked.
    const size_t of_group = stuck[gid[i]];
    bool in_time = false;
    {
      std::lock_guard<std::mutex> lock(slots_mu_);
      in_time = state[i]->in_time;
    }
    std::optional<Held> held;
    if (of_group >= kMaxStuckUsageQueriesPerServer) {
      held = Held{of_group, group};
    } else if (stuck_total >=
               (of_group == 0 || in_time ? 2 * kMaxStuckUsageQueries : kMaxStuckUsageQueries)) {
      held = Held{stuck_total, Group{}};
    }
    if (held) {
      if (left_out.insert(key).second) pass.not_asked.emplace_back(key, *held);
      return Ask::kDone;
    }
    // Those waited for count too: they may hang.
    if (of_group + in_flight[gid[i]] >= kMaxStuckUsageQueriesPerServer) return Ask::kWaitServer;
    if (flights.size() >= kUsageLanes) return Ask::kWaitLane;
    const MonoTime now = queries_->Now();
    // One more lane opens once every query in flight has run for
    // kLaneStagger: quick answers take turns on one worker.
    if (!flights.empty()) {
      MonoTime youngest = MonoTime::min();
      for (const auto& [query, flight] : flights) youngest = std::max(youngest, flight.began);
      if (now - youngest < kLaneStagger) {
        lane_opens = youngest + kLaneStagger;
        return Ask::kWaitLane;
      }
    }
    // Begun while the collector's share of the pass has time left; it waits
    // no longer than that time.
    std::chrono::nanoseconds wait = slow_limit_;
    if (budget_end) {
      const std::chrono::nanoseconds left = *budget_end - now;
      if (left < kShortestUsageWait) {
        if (!left_out.insert(key).second) return Ask::kDone;
        // One held back for its server's stuck queries, or that waited for
        // its server while others were asked, is left out for those
        // queries, and keeps no place before the others.
        if (held_back[n - first_slow] || (of_group > 0 && deferred.count(n) != 0)) {
          pass.not_asked.emplace_back(key, Held{of_group, group});
        } else {
          pass.no_time.push_back(key);
        }
        return Ask::kDone;
      }
      wait = std::min(wait, left);
    }
    Result<std::shared_ptr<UsageQueries::Query>> query = queries_->Begin(p.mountpoint, now + wait);
    if (!query.ok()) {
      if (left_out.insert(key).second) pass.no_thread.push_back(key);
      return Ask::kDone;
    }
    {
      std::lock_guard<std::mutex> lock(slots_mu_);
      SlowMount& m = *state[i];
      m.query = *query;
      m.wait = wait;
      m.in_time = false;
    }
    flights.emplace(query->get(), Flight{i, now, wait,
                                         wait >= slow_limit_ ||
                                             wait + (kUsageLanes - 1) * kLaneStagger >= full_wait});
    ++in_flight[gid[i]];
    return Ask::kDone;
  };
  // The slow mounts in order that wait for a lane, or for their server's
  // queries in flight; those after one that waits for its server may be
  // asked meanwhile. False when they wait for a lane.
  std::vector<size_t> waiting;
  auto ask_waiting = [&] {
    lane_opens.reset();
    for (auto it = waiting.begin(); it != waiting.end();) {
      const Ask r = ask(*it);
      if (r == Ask::kWaitLane) return false;
      if (r == Ask::kWaitServer) {
        deferred.insert(*it);
        ++it;
        continue;
      }
      it = waiting.erase(it);
    }
    return true;
  };
  auto stop = [&](size_t next) {
    for (size_t n : waiting) pass.unreached.insert(MarkKey((*parts)[order[n]]));
    end_early(next);
  };

  for (size_t n = 0; n < order.size(); ++n) {
    const size_t i = order[n];
    const platform::Partition& p = (*parts)[i];
    if (ctx.Done()) {
      stop(n);
      return;
    }
    if (n == first_slow && budget_end) {
      full_wait = std::min<std::chrono::nanoseconds>(full_wait, *budget_end - queries_->Now());
    }
    if (ignored[i]) continue;
    if (!p.covered_by.empty()) {
      // Its path reaches the covering file system: reading it would report
      // that one's numbers under this one's name.
      pass.covered.emplace_back(MarkKey(p), p.covered_by);
      continue;
    }
    if (n < first_slow) {
      Result<platform::DiskUsage> usage = source_->usage(p.mountpoint);
      if (usage.ok()) read[i] = std::move(*usage);  // a failure: left out silently
      continue;
    }
    {
      // One whose query still runs is hung: found at once, at no cost.
      std::lock_guard<std::mutex> lock(slots_mu_);
      const SlowMount& m = *state[i];
      if (m.query && m.query->Running()) {
        const MountKey key = MarkKey(p);
        if (left_out.insert(key).second) pass.hung.emplace_back(key, Hung{m.wait, m.too_slow});
        continue;
      }
    }
    waiting.push_back(n);
    while (!ask_waiting()) {
      if (!wait_some()) {
        stop(n + 1);
        return;
      }
    }
  }
  while (!flights.empty()) {
    if (!wait_some()) {
      stop(order.size());
      return;
    }
    ask_waiting();
  }
  // With nothing in flight every mount is decided.
  in_list_order(pass);
  std::vector<std::string> texts = LeftOutTexts(pass, settings.one_shot);
  std::vector<std::string> fails = NoteLeftOut(pass, settings.one_shot, log_lines);
  texts.insert(texts.end(), fails.begin(), fails.end());
  std::string text;
  for (const std::string& t : texts) text += (text.empty() ? "" : "; ") + t;
  if (!text.empty()) errors["filesystem"] = std::move(text);
  {
    // Mounts no longer listed are forgotten once their query returned.
    std::set<MountKey> listed;
    for (size_t i = 0; i < count; ++i) {
      if (slow[i] && !ignored[i]) listed.insert(SlotKey((*parts)[i]));
    }
    std::lock_guard<std::mutex> lock(slots_mu_);
    std::erase_if(mounts_, [&](const auto& item) {
      return listed.count(item.first) == 0 && !(item.second.query && item.second.query->Running());
    });
  }
  keep_served();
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
