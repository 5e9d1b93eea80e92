#include "collectors/slow_mounts.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <tuple>

namespace tavrune::collectors {

namespace {

// When a mount was served: at place `position` of pass `pass`'s order. A
// mount first listed in a pass counts as served just before it.
uint64_t Stamp(uint64_t pass, uint64_t position) {
  return ((2 * pass) << 32) | position;
}
uint64_t FirstListed(uint64_t pass) {
  return (2 * pass - 1) << 32;
}

// A slow mount that may be asked, as the order weighs it.
struct Place {
  bool held_back;      // never asked, and its server has stuck queries
  size_t round;        // set by TakeTurns
  bool suspect;        // its server has stuck queries
  uint64_t turn;       // when its server's last turn was served
  size_t group_first;  // its server's first listed mount: the server
  uint64_t served;     // when it was last served
  size_t index;        // in the list
  auto Key() const { return std::tie(held_back, round, suspect, turn, group_first, served, index); }
};

// The order of asking (the places' indexes): servers take turns, a server's
// r-th mount (by when it was served) in round r; in a round the servers
// with no stuck query first, then the one whose turn was served longest
// ago, then the list's order; those held back after all others, in rounds
// of their own.
std::vector<size_t> TakeTurns(std::vector<Place> places) {
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return std::tie(a.group_first, a.held_back, a.served, a.index) <
           std::tie(b.group_first, b.held_back, b.served, b.index);
  });
  for (size_t k = 1; k < places.size(); ++k) {
    const Place& before = places[k - 1];
    if (before.group_first == places[k].group_first && before.held_back == places[k].held_back) {
      places[k].round = before.round + 1;
    }
  }
  std::sort(places.begin(), places.end(),
            [](const Place& a, const Place& b) { return a.Key() < b.Key(); });
  std::vector<size_t> order;
  order.reserve(places.size());
  for (const Place& p : places) order.push_back(p.index);
  return order;
}

}  // namespace

bool SlowMountOrder::QueryOutstanding(const std::string& mountpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, mount] : mounts_) {
    if (mount.mountpoint == mountpoint && mount.Stuck()) return true;
  }
  return false;
}

SlowMountOrder::Tables SlowMountOrder::Kept() {
  std::lock_guard<std::mutex> lock(mu_);
  Tables t;
  for (const auto& [key, mount] : mounts_) t.mounts.emplace_back(mount.mountpoint, mount.group);
  for (const auto& [group, turn] : turns_) t.servers.push_back(group);
  return t;
}

void SlowMountOrder::Keep(const Served& served) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, stamp] : served) {
    auto it = mounts_.find(key);
    if (it == mounts_.end()) continue;
    it->second.served = std::max(it->second.served, stamp);
    uint64_t& turn = turns_[it->second.group];
    turn = std::max(turn, stamp);
  }
}

SlowMountOrder::Pass SlowMountOrder::Run(const Context& ctx, const std::vector<Listed>& listed,
                                         std::optional<MonoTime> share_end, UsageQueries& queries) {
  const size_t count = listed.size();
  Pass pass;
  pass.outcomes.resize(count);

  // The servers (and sources) of this pass, by a number of the pass's.
  std::map<MountGroup, size_t> group_ids;
  std::vector<size_t> gid(count);
  std::vector<size_t> group_first;  // the first listed mount of each
  for (size_t i = 0; i < count; ++i) {
    auto [it, added] = group_ids.try_emplace(listed[i].group, group_ids.size());
    if (added) group_first.push_back(i);
    gid[i] = it->second;
  }
  const size_t groups = group_ids.size();
  // Queries of each server that did not return: those stuck (given up on,
  // still running) bound the threads; those judged (stuck as the pass
  // began, or given the whole limit in it) say that the server hangs.
  std::vector<size_t> stuck(groups, 0), judged(groups, 0), in_flight(groups, 0);
  size_t stuck_total = 0;
  std::vector<Slot*> slot(count, nullptr);
  std::vector<bool> held_back(count, false);
  std::vector<size_t> order;  // the listed mounts to ask, in order
  {
    std::lock_guard<std::mutex> lock(mu_);
    pass.number = ++passes_;
    for (size_t i = 0; i < count; ++i) {
      auto [it, added] = mounts_.try_emplace(listed[i].key);
      Slot& m = it->second;
      slot[i] = &m;
      if (added) m.served = FirstListed(pass.number);
      m.listed = pass.number;
      m.mountpoint = listed[i].mountpoint;
      m.group = listed[i].group;
      if (!m.in_time && m.query && !m.query->Running()) {
        // Its query given up on has returned: how long it took says
        // whether it answers too slowly.
        if (std::optional<std::chrono::nanoseconds> took = m.query->Took();
            took && *took > limit_) {
          m.too_slow = *took;
        }
      }
    }
    for (const auto& [key, m] : mounts_) {
      if (!m.Stuck()) continue;
      ++stuck_total;
      if (auto g = group_ids.find(m.asked); g != group_ids.end()) ++stuck[g->second];
    }
    judged = stuck;

    // A mount whose query still runs is hung: found at once, at no cost.
    // The others take their places (TakeTurns).
    std::vector<Place> places;
    places.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const Slot& m = *slot[i];
      if (m.Stuck()) {
        Outcome& o = pass.outcomes[i];
        o.fate = Fate::kHung;
        o.wait = m.wait;
        o.too_slow = m.too_slow;
        continue;
      }
      const size_t g = gid[i];
      held_back[i] = stuck[g] != 0 && !m.query;
      // A server first listed (also one a mount changed to, under its key)
      // had its turn just before this pass.
      const uint64_t turn = turns_.try_emplace(m.group, FirstListed(pass.number)).first->second;
      places.push_back(Place{held_back[i], 0, stuck[g] != 0, turn, group_first[g], m.served, i});
    }
    order = TakeTurns(std::move(places));
    pass.order = order;
  }

  auto decide = [&](size_t i, Fate fate) -> Outcome& {
    Outcome& o = pass.outcomes[i];
    o.fate = fate;
    return o;
  };
  auto hold = [&](size_t i, size_t earlier, const MountGroup& by) {
    Outcome& o = decide(i, Fate::kNotAsked);
    o.earlier = earlier;
    o.held_by = by;
  };

  // The queries in flight.
  struct Flight {
    size_t index;
    size_t position;
    MonoTime began;
    std::chrono::nanoseconds wait;
    bool full;  // given all the time the pass can give
  };
  std::map<const UsageQueries::Query*, Flight> flights;
  size_t begun = 0;
  std::optional<MonoTime> lane_opens;  // when one more lane opens

  // The mounts (by their place in the order) that wait for their server's
  // queries in flight while those after them are asked, by server; the
  // first of a server is ready once its server has room again.
  std::vector<std::deque<size_t>> deferred(groups);
  std::vector<bool> was_deferred(order.size(), false);
  std::set<size_t> ready;
  std::vector<std::optional<size_t>> ready_head(groups);
  auto room = [&](size_t g) { return stuck[g] + in_flight[g] < kMaxStuckUsageQueriesPerServer; };
  auto refresh = [&](size_t g) {
    if (ready_head[g]) ready.erase(*ready_head[g]);
    ready_head[g].reset();
    if (judged[g] >= kMaxStuckUsageQueriesPerServer) {
      // Held by its server's hanging queries for the rest of the pass. (Those
      // that queries cut by the share's end hold wait for it: no time.)
      for (size_t n : deferred[g]) hold(order[n], stuck[g], listed[order[n]].group);
      deferred[g].clear();
    }
    if (!deferred[g].empty() && room(g)) {
      ready_head[g] = deferred[g].front();
      ready.insert(deferred[g].front());
    }
  };

  auto settle = [&](const UsageQueries::Ended& ended) {
    auto f = flights.find(ended.query.get());
    if (f == flights.end()) return;
    const Flight flight = f->second;
    flights.erase(f);
    const size_t i = flight.index;
    const size_t g = gid[i];
    --in_flight[g];
    {
      std::lock_guard<std::mutex> lock(mu_);
      Slot& m = *slot[i];
      if (ended.answer) {
        m.in_time = true;
        m.too_slow.reset();
        pass.served.emplace_back(listed[i].key, Stamp(pass.number, flight.position));
        if (ended.answer->ok()) {
          decide(i, Fate::kAnswered).usage = **ended.answer;
        } else {
          decide(i, Fate::kFailed).error = ended.answer->error().message();
        }
      } else {
        ++stuck[g];
        ++stuck_total;
        if (flight.full) {
          pass.served.emplace_back(listed[i].key, Stamp(pass.number, flight.position));
        }
        const bool whole = flight.wait >= limit_;
        if (whole) ++judged[g];
        Outcome& o = decide(i, whole || m.too_slow ? Fate::kHung : Fate::kCut);
        o.wait = flight.wait;
        o.too_slow = m.too_slow;
      }
    }
    refresh(g);
  };
  // Waits for the next queries to end; false when the context ended first.
  auto wait_some = [&] {
    std::vector<UsageQueries::Ended> ended = queries.Wait(ctx, lane_opens);
    lane_opens.reset();
    if (ended.empty() && !flights.empty() && ctx.Done()) return false;
    for (const UsageQueries::Ended& e : ended) settle(e);
    return true;
  };
  // The context ended: those in flight are given up on (not in time, as
  // since their start) and keep their state, as do those not decided.
  auto end_early = [&] {
    queries.GiveUp();
    for (const auto& [query, flight] : flights) decide(flight.index, Fate::kUnreached);
    pass.ended_early = true;
    return pass;
  };

  // Asks the mount at `n` of the order, if it can be asked now.
  enum class Ask { kDone, kDeferred, kWaitLane, kNoTime };
  auto ask = [&](size_t n) {
    const size_t i = order[n];
    const size_t g = gid[i];
    bool in_time = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_time = slot[i]->in_time;
    }
    // The bounds: its server's queries that did not return, then those in
    // all. A mount whose server has none stuck, or that answered in time,
    // has room of its own beyond the bound of the others.
    if (stuck[g] >= kMaxStuckUsageQueriesPerServer) {
      hold(i, stuck[g], listed[i].group);
      return Ask::kDone;
    }
    if (stuck_total >=
        (stuck[g] == 0 || in_time ? 2 * kMaxStuckUsageQueries : kMaxStuckUsageQueries)) {
      hold(i, stuck_total, MountGroup{});
      return Ask::kDone;
    }
    // Those waited for count too: they may hang.
    if (!room(g)) return Ask::kDeferred;
    if (flights.size() >= kUsageLanes) return Ask::kWaitLane;
    const MonoTime now = queries.Now();
    // One more lane opens once every query in flight has run kLaneStagger:
    // quick answers take turns on one worker.
    if (!flights.empty()) {
      MonoTime youngest = MonoTime::min();
      for (const auto& [query, flight] : flights) youngest = std::max(youngest, flight.began);
      if (now - youngest < kLaneStagger) {
        lane_opens = youngest + kLaneStagger;
        return Ask::kWaitLane;
      }
    }
    // Begun while the share has time left; it waits no longer than that.
    std::chrono::nanoseconds wait = limit_;
    if (share_end) {
      const std::chrono::nanoseconds left = *share_end - now;
      if (left < kShortestUsageWait) return Ask::kNoTime;
      wait = std::min(wait, left);
    }
    Result<std::shared_ptr<UsageQueries::Query>> query =
        queries.Begin(listed[i].mountpoint, now + wait);
    if (!query.ok()) {
      decide(i, Fate::kNoThread);
      return Ask::kDone;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      Slot& m = *slot[i];
      m.query = *query;
      m.asked = m.group;
      m.wait = wait;
      m.in_time = false;
    }
    // The first queries of the pass begin within the lanes' staggered
    // starts: they had all the time the pass can give, however long the
    // host took to start them.
    flights.emplace(query->get(), Flight{i, n, now, wait, begun < kUsageLanes || wait >= limit_});
    ++begun;
    ++in_flight[g];
    refresh(g);
    return Ask::kDone;
  };

  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  size_t next = 0;
  bool out_of_time = false;
  std::vector<size_t> left;  // not asked for the share's end, by place
  while (!out_of_time) {
    if (ctx.Done()) return end_early();
    // The first in order of the next mount and those ready again.
    size_t n = next < order.size() ? next : kNone;
    const bool from_ready = !ready.empty() && *ready.begin() < n;
    if (from_ready) n = *ready.begin();
    if (n == kNone) {
      if (flights.empty()) break;
      if (!wait_some()) return end_early();
      continue;
    }
    const size_t g = gid[order[n]];
    switch (ask(n)) {
      case Ask::kDone:
        if (from_ready) {
          deferred[g].pop_front();
          refresh(g);
        } else {
          ++next;
        }
        break;
      case Ask::kDeferred:
        // Only the next mount can find its server without room: a ready one
        // has room.
        deferred[g].push_back(n);
        was_deferred[n] = true;
        ++next;
        refresh(g);
        break;
      case Ask::kWaitLane:
        if (!wait_some()) return end_early();
        break;
      case Ask::kNoTime:
        out_of_time = true;
        // The rest, and those waiting for their servers (below).
        for (size_t k = next; k < order.size(); ++k) left.push_back(k);
        break;
    }
  }
  while (!flights.empty()) {
    if (!wait_some()) return end_early();
  }
  // Those still waiting for their servers found no time either.
  for (auto& waiting : deferred) {
    left.insert(left.end(), waiting.begin(), waiting.end());
    waiting.clear();
  }
  // Those the share had no time for; one held back for its server's stuck
  // queries, or that waited for its server whose queries hang, is left out
  // for those queries.
  std::sort(left.begin(), left.end());
  for (size_t n : left) {
    const size_t i = order[n];
    const size_t g = gid[i];
    if (pass.outcomes[i].fate != Fate::kUnreached) continue;
    if (held_back[i] || (was_deferred[n] && judged[g] > 0)) {
      hold(i, stuck[g], listed[i].group);
    } else {
      decide(i, Fate::kNoTime);
    }
  }
  {
    // Mounts no longer listed are forgotten once their query returned, and
    // servers with none.
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(mounts_, [&](const auto& item) {
      return item.second.listed != pass.number && !item.second.Stuck();
    });
    std::set<MountGroup> with_mounts;
    for (const auto& [key, m] : mounts_) with_mounts.insert(m.group);
    std::erase_if(turns_, [&](const auto& item) { return with_mounts.count(item.first) == 0; });
  }
  return pass;
}

}  // namespace tavrune::collectors
