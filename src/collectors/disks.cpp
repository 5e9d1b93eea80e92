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
  if (mounts.size() == 1) {
    return "usage query of " + NamedMounts(mounts) + why +
           (one_shot ? "it is left out of this one-shot run"
                     : "it is asked before those of its server this pass had time for");
  }
  return "usage queries of " + std::to_string(mounts.size()) + " file systems" + why +
         NamedMounts(mounts) +
         (one_shot ? " are left out of this one-shot run"
                   : " are asked before those of their servers this pass had time for");
}

std::string CutText(const std::vector<std::string>& mounts, std::chrono::nanoseconds wait,
                    bool one_shot) {
  const std::string after =
      FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  if (mounts.size() == 1) {
    return "usage query of " + NamedMounts(mounts) + " was cut short after " + after +
           ", when the pass's time ended; " +
           (one_shot ? "it is left out of this one-shot run" : "it is asked again at a later pass");
  }
  return "usage queries of " + std::to_string(mounts.size()) +
         " file systems were cut short after " + after +
         " or more, when the pass's time ended: " + NamedMounts(mounts) + "; " +
         (one_shot ? "they are left out of this one-shot run"
                   : "they are asked again at a later pass");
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
      queries_(queries ? std::move(queries) : HostUsageQueries(source_)),
      order_(slow_limit) {}

HostFileSystemCollector::MountKey HostFileSystemCollector::SlotKey(const platform::Partition& p) {
  return MountKey{p.id, p.mountpoint, p.device};
}

HostFileSystemCollector::LeftOutNames HostFileSystemCollector::LastLeftOut() {
  std::lock_guard<std::mutex> lock(marks_mu_);
  return last_left_out_;
}

bool HostFileSystemCollector::QueryOutstanding(const std::string& mountpoint) {
  return order_.QueryOutstanding(mountpoint);
}

namespace {

std::vector<std::string> MountNames(const std::vector<SlowMountOrder::Key>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(key.mountpoint);
  return out;
}

// CutText of the mounts cut short, with the shortest wait.
std::string CutTextOf(
    const std::vector<std::pair<SlowMountOrder::Key, std::chrono::nanoseconds>>& cut,
    bool one_shot) {
  std::vector<std::string> mounts;
  std::chrono::nanoseconds shortest = cut.front().second;
  for (const auto& [key, wait] : cut) {
    mounts.push_back(key.mountpoint);
    shortest = std::min(shortest, wait);
  }
  return CutText(mounts, shortest, one_shot);
}

}  // namespace

std::vector<std::string> HostFileSystemCollector::LeftOutTexts(const PassLeftOut& pass,
                                                               bool one_shot) const {
  std::vector<std::string> texts;
  if (!pass.covered.empty()) {
    std::vector<std::pair<std::string, std::string>> covered;
    for (const auto& [key, by] : pass.covered) covered.emplace_back(key.mountpoint, by);
    texts.push_back(CoveredText(covered));
  }
  // Hung: one text for those that had the whole limit, one for those whose
  // wait was cut to the pass's time at an earlier pass and still run (named
  // with the shortest: none of them returned within it), in the order their
  // first mount came, and one for those that answer too slowly.
  std::vector<std::pair<std::chrono::milliseconds, std::vector<std::string>>> waits;
  std::vector<std::string> too_slow;
  std::chrono::nanoseconds slowest{0};
  for (const auto& [key, hung] : pass.hung) {
    if (hung.too_slow) {
      too_slow.push_back(key.mountpoint);
      slowest = std::max(slowest, *hung.too_slow);
      continue;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(hung.wait);
    const bool cut = wait < slow_limit_;
    auto group = std::find_if(waits.begin(), waits.end(),
                              [&](const auto& w) { return (w.first < slow_limit_) == cut; });
    if (group == waits.end()) group = waits.insert(waits.end(), {wait, {}});
    group->first = std::min(group->first, wait);
    group->second.push_back(key.mountpoint);
  }
  for (const auto& [wait, mounts] : waits) texts.push_back(HungMountsText(mounts, wait));
  if (!pass.cut.empty()) texts.push_back(CutTextOf(pass.cut, one_shot));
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
    group->mounts.push_back(key.mountpoint);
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
  // Those not asked, or cut short, for the pass's time: still as far as is
  // known.
  std::set<MountKey> no_time(pass.no_time.begin(), pass.no_time.end());
  for (const auto& [m, wait] : pass.cut) no_time.insert(m);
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
        again.push_back(m.mountpoint);
      } else if (auto failed = pass.failed.find(m); failed != pass.failed.end()) {
        // Named before, and its query now fails: said once, never as an
        // answer. From now on it is left out silently, as any failure.
        fails.push_back(FailsText(m.mountpoint, failed->second));
      } else if (pass.unreached.count(m) != 0 || no_time.count(m) != 0) {
        now.emplace(m, why);  // not asked in this pass: still as far as is known
      }
      // Otherwise it left the partition list or is ignored now: forgotten.
    }
    time_was_short = time_short_;
    last_left_out_ = LeftOutNames{};
    for (const auto& [m, hung] : pass.hung) {
      last_left_out_.hung.push_back(m.mountpoint);
      if (hung.too_slow) last_left_out_.too_slow.push_back(m.mountpoint);
    }
    for (const auto& [m, held] : pass.not_asked) last_left_out_.not_asked.push_back(m.mountpoint);
    for (const MountKey& m : pass.no_thread) last_left_out_.no_thread.push_back(m.mountpoint);
    for (const MountKey& m : pass.no_time) last_left_out_.no_time.push_back(m.mountpoint);
    for (const auto& [m, wait] : pass.cut) last_left_out_.cut.push_back(m.mountpoint);
  }
  // Mounts not asked for the pass's time change from pass to pass: the log
  // says when that begins, and that it ended only once a pass asks every
  // slow mount (one whose query hangs was asked).
  const bool time_is_short = !pass.no_time.empty() || !pass.cut.empty();
  const bool all_asked =
      !time_is_short && pass.not_asked.empty() && pass.no_thread.empty() && pass.unreached.empty();
  bool time_short = time_was_short;
  std::vector<std::string> time_lines;
  if (time_is_short && !time_was_short) {
    if (!pass.cut.empty()) time_lines.push_back(CutTextOf(pass.cut, one_shot));
    if (!pass.no_time.empty()) time_lines.push_back(NoTimeText(MountNames(pass.no_time), one_shot));
    time_short = true;
  } else if (time_was_short && all_asked) {
    time_lines.push_back("the usage queries of the network file systems fit the pass's time again");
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
  for (const std::string& line : time_lines) log_lines.push_back("filesystem: " + line);
  for (const std::string& text : fails) log_lines.push_back("filesystem: " + text);
  if (!again.empty()) log_lines.push_back("filesystem: " + AnsweringAgainText(again));
  return fails;
}

namespace {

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
  // List: the partitions, and which of them are slow.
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
  std::optional<MonoTime> share_end;
  if (share) share_end = began + *share / 2;

  std::vector<bool> ignored(count);
  for (size_t i = 0; i < count; ++i) {
    ignored[i] = Ignored(settings.disk_ignore, {(*parts)[i].mountpoint, (*parts)[i].device});
  }
  // The slow mounts: network and FUSE file systems, and the mounts reached
  // through one of them (below its mount point), which count for the server
  // (or source) of the nearest one above them.
  std::vector<std::optional<Group>> slow(count);
  std::map<std::string_view, size_t> slow_at;  // normalised mount point: index
  for (size_t i = 0; i < count; ++i) {
    const platform::Partition& p = (*parts)[i];
    if (!p.slow || !p.covered_by.empty()) continue;
    Group group{platform::MountServer(p, *parts), false};
    if (group.name.empty()) group = Group{p.device.empty() ? p.mountpoint : p.device, true};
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
          break;
        }
      }
    }
  }

  // Ask: the local file systems first, each in turn, then the slow mounts
  // in their order.
  PassLeftOut pass;
  std::vector<std::optional<platform::DiskUsage>> read(count);
  std::vector<SlowMountOrder::Listed> listed;
  std::vector<size_t> listed_at;  // each listed mount's place in the list
  bool ended_early = false;
  for (size_t i = 0; i < count; ++i) {
    const platform::Partition& p = (*parts)[i];
    if (ignored[i]) continue;
    if (!p.covered_by.empty()) {
      // Its path reaches the covering file system: reading it would report
      // that one's numbers under this one's name.
      pass.covered.emplace_back(SlotKey(p), p.covered_by);
      continue;
    }
    if (slow[i]) {
      listed.push_back(SlowMountOrder::Listed{SlotKey(p), p.mountpoint, *slow[i]});
      listed_at.push_back(i);
      continue;
    }
    // Once the context ended no local file system is read, but the slow
    // mounts are still listed: what is known of them is kept.
    if (ended_early || ctx.Done()) {
      ended_early = true;
      continue;
    }
    Result<platform::DiskUsage> usage = source_->usage(p.mountpoint);
    if (usage.ok()) read[i] = std::move(*usage);  // a failure: left out silently
  }
  SlowMountOrder::Pass asked;
  if (ended_early) {
    asked.outcomes.resize(listed.size());
    asked.ended_early = true;
  } else {
    asked = order_.Run(ctx, listed, share_end, *queries_);
  }
  for (size_t k = 0; k < listed.size(); ++k) {
    const size_t i = listed_at[k];
    const MountKey& key = listed[k].key;
    const SlowMountOrder::Outcome& o = asked.outcomes[k];
    using Fate = SlowMountOrder::Fate;
    switch (o.fate) {
      case Fate::kAnswered:
        read[i] = *o.usage;
        pass.answered.insert(key);
        break;
      case Fate::kFailed:
        pass.failed.emplace(key, o.error);
        break;
      case Fate::kHung:
        pass.hung.emplace_back(key, Hung{o.wait, o.too_slow});
        break;
      case Fate::kCut:
        pass.cut.emplace_back(key, o.wait);
        break;
      case Fate::kNotAsked:
        pass.not_asked.emplace_back(key, Held{o.earlier, o.held_by});
        break;
      case Fate::kNoThread:
        pass.no_thread.push_back(key);
        break;
      case Fate::kNoTime:
        break;  // below, in the order's
      case Fate::kUnreached:
        pass.unreached.insert(key);
        break;
    }
  }
  // Those not asked for the pass's time are named in the order that asks
  // them next, the others in the list's.
  for (size_t k : asked.order) {
    if (asked.outcomes[k].fate == SlowMountOrder::Fate::kNoTime) {
      pass.no_time.push_back(listed[k].key);
    }
  }

  // Emit: what was read, in the list's order, and the texts.
  // When it was served changes with the output, as the marks do: a pass
  // whose output is left out served nobody.
  if (!asked.served.empty()) {
    KeepWithOutput([this, served = std::move(asked.served)] { order_.Keep(served); });
  }
  std::vector<std::string> fails = NoteLeftOut(pass, settings.one_shot, log_lines);
  std::vector<std::string> texts = LeftOutTexts(pass, settings.one_shot);
  texts.insert(texts.end(), fails.begin(), fails.end());
  std::string text;
  if (asked.ended_early) {
    // A list cut short would read as file systems that went away: the
    // section is left out and the pass reports why.
    Error err = ctx.Err();
    text = err.ok() ? ContextCanceled().message() : err.message();
  }
  for (const std::string& t : texts) text += (text.empty() ? "" : "; ") + t;
  if (!text.empty()) errors["filesystem"] = std::move(text);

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
    if (!asked.ended_early) {
      nlohmann::json entry = data;
      entry["device"] = p.device;
      entries.push_back(std::move(entry));
    }
    emit("filesystem", std::move(data));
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
