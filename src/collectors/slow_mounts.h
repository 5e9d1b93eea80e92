// The order in which the file-system collector asks the slow mounts (network
// and FUSE file systems, and the mounts below them) for their usage, pass
// after pass, and what it promises.
//
// Each slow mount counts for a server (as the mount's source names it), or
// for its source where the source names no server. The servers take turns:
// in each pass every server with a mount to ask is given one turn before any
// server is given another, the server whose last turn was served longest
// ago first, and within a server the mount served longest ago goes first.
// Within one round of turns, servers with no stuck query come before those
// with one. A mount never asked whose server has stuck queries comes after
// every other. A mount first listed counts as served just before its first
// pass, and a server first listed as having had its turn then: they wait
// behind those that wait already and go before those this pass serves.
//
// A mount is served when its query answers in time, or when the pass gave it
// all the time it can give: the query is one of the first kUsageLanes begun
// in the pass (those begin within the lanes' staggered starts, whatever the
// host's speed), or it had the whole limit. A server's turn is served with
// its mount. So each pass serves the first kUsageLanes turns it can ask, and
// a served server never comes back ahead of one that waits: a server with no
// stuck query has its turn served within ceil((K - 1) / kUsageLanes) + 1
// passes, K the servers with a slow mount, and its mount of rank r (r - 1 of
// its mounts were served longer ago) within r times that, unless a bound
// below holds it (which names it). A server that answers within what a pass
// can give its first queries (the limit, or the slow mounts' share of the
// pass, less the lanes' staggered starts) is reported that often: a slow
// server costs only its own shares.
//
// Up to kUsageLanes queries run side by side, one more once every query in
// flight has run kLaneStagger; each is begun while the pass's share has
// kShortestUsageWait left and waits no longer than what is left (and the
// limit). A query that does not return in its wait is given up on and keeps
// its worker until it returns: it is stuck, and counts for the server it was
// made of. At most kMaxStuckUsageQueriesPerServer queries of one server may
// be stuck or in flight; a mount whose server is at that bound waits for one
// of them while those after it are asked. In all, kMaxStuckUsageQueries may
// be stuck, or twice as many for a mount whose server has none stuck or that
// answered in time at its last query: a server with no stuck query waits
// behind no other's. A query cut short by the end of the pass's share is named as cut
// (its server is not judged by it in this pass); one that had the whole limit
// as hung.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "collectors/engine.h"
#include "platform/disks.h"

namespace tavrune::collectors {

// How long a pass waits for the usage of a network or FUSE file system.
inline constexpr std::chrono::milliseconds kSlowUsageLimit{2000};

// The shortest wait a query is begun with: less of the pass's time left is
// no time.
inline constexpr std::chrono::milliseconds kShortestUsageWait{10};

// How many usage queries of slow mounts a pass makes side by side, and how
// long every query in flight must have run before one more is begun beside
// them: shares that answer at once are asked one after the other on one
// worker, and only slow ones spread to the others.
inline constexpr size_t kUsageLanes = 4;
inline constexpr std::chrono::milliseconds kLaneStagger{10};

// How many usage queries that did not return may be running at once, for
// one server (or source) and in all. Each keeps a worker thread until its
// server answers, counted against the service's task limit. Four per server
// (those waited for in the pass counted) leave room for a dead server's
// shares while jobs that mount a dead export at ever new paths add no thread
// beyond them. In all, sixteen when the mount's server has stuck queries and
// the mount did not answer in time at its last query, else thirty-two: the
// threads stay few when many servers die, a share that answers keeps being
// asked, and a server with none stuck waits behind no other's.
inline constexpr size_t kMaxStuckUsageQueriesPerServer = 4;
inline constexpr size_t kMaxStuckUsageQueries = 16;

// The slow mounts' usage queries: begun on workers, several side by side,
// each waited for until its own time. The default (HostUsageQueries in
// disks.h) runs them on host-call workers; a test may run them on a clock of
// its own.
class UsageQueries {
 public:
  // One query, shared by the collector and whatever runs it.
  class Query {
   public:
    virtual ~Query() = default;
    // Whether it is still running.
    virtual bool Running() const = 0;
    // How long it ran, once it returned.
    virtual std::optional<std::chrono::nanoseconds> Took() const = 0;
  };
  // A query that returned within its wait (with its answer), or that was
  // given up on (none).
  struct Ended {
    std::shared_ptr<Query> query;
    std::optional<Result<platform::DiskUsage>> answer;
  };

  virtual ~UsageQueries() = default;
  // The clock the waits are measured on.
  virtual MonoTime Now() = 0;
  // Begins a usage query of `mountpoint`, waited for until `until`. An
  // error when no worker thread could be started (the query is not made).
  virtual Result<std::shared_ptr<Query>> Begin(const std::string& mountpoint, MonoTime until) = 0;
  // Waits until at least one query begun and not yet ended returns or
  // reaches its time, and gives those that did (a query that reached its
  // time is given up on). Empty when none is waited for, when the context
  // ended first, or when `wake_by` came first.
  virtual std::vector<Ended> Wait(const Context& ctx,
                                  std::optional<MonoTime> wake_by = std::nullopt) = 0;
  // Gives up on every query still waited for (the pass ends early).
  virtual void GiveUp() = 0;
};

// What bounds a mount's stuck queries together and takes turns: the server
// its source names, else its source (`source`), else its mount point.
struct MountGroup {
  std::string name;
  bool source = false;
  bool operator==(const MountGroup& o) const { return name == o.name && source == o.source; }
  bool operator<(const MountGroup& o) const {
    return std::tie(name, source) < std::tie(o.name, o.source);
  }
};

class SlowMountOrder {
 public:
  // A mount, whose state is its own: its identity (empty when the system
  // gives none), its mount point and its source. A mount that the system
  // gives the identity of one unmounted before, or that is mounted at
  // another point or from another source, starts afresh.
  struct Key {
    std::string id;
    std::string mountpoint;
    std::string source;
    auto operator<=>(const Key&) const = default;
  };

  // A slow mount listed in this pass.
  struct Listed {
    Key key;
    std::string mountpoint;
    MountGroup group;
  };

  // What became of a listed mount in one pass.
  enum class Fate {
    kAnswered,   // its query returned in time with the usage
    kFailed,     // its query returned in time with an error
    kHung,       // its query did not return within the whole limit, or
                 // still runs from an earlier pass
    kCut,        // its query did not return before the pass's share ended
    kNotAsked,   // held by the bounds on stuck queries
    kNoThread,   // no worker thread could be started
    kNoTime,     // the pass's share was used before its turn came
    kUnreached,  // the context ended before it was decided
  };
  struct Outcome {
    Fate fate = Fate::kUnreached;
    std::optional<platform::DiskUsage> usage;  // kAnswered
    std::string error;                         // kFailed
    // kHung, kCut: the wait its query was given; kHung: how long its last
    // query given up on took, when that returned beyond the limit.
    std::chrono::nanoseconds wait{0};
    std::optional<std::chrono::nanoseconds> too_slow;
    // kNotAsked: how many earlier queries held it, of `held_by` (or in all
    // when its name is empty).
    size_t earlier = 0;
    MountGroup held_by;
  };
  // The mounts a pass served, each with when.
  using Served = std::vector<std::pair<Key, uint64_t>>;
  // One pass: an outcome for each listed mount, in the order given.
  struct Pass {
    uint64_t number = 0;
    std::vector<Outcome> outcomes;
    // The listed mounts that took a place in the order (all but those whose
    // query still ran), in that order.
    std::vector<size_t> order;
    // The mounts served, with when (kept with the pass's output: Keep).
    Served served;
    // The context ended before every mount was decided.
    bool ended_early = false;
  };

  explicit SlowMountOrder(std::chrono::milliseconds limit = kSlowUsageLimit) : limit_(limit) {}

  // Runs one pass over the slow mounts listed now: orders them, asks them
  // through `queries` while the pass's share lasts (until `share_end`; none:
  // no end but the limit), and decides each one. Mounts no longer listed are
  // forgotten once their queries returned, unless the pass ended early.
  Pass Run(const Context& ctx, const std::vector<Listed>& listed, std::optional<MonoTime> share_end,
           UsageQueries& queries);

  // Makes what a pass served count for the order of later passes: called
  // once its output is taken.
  void Keep(const Served& served);

  // Whether a query of the mount last listed at `mountpoint` still runs.
  bool QueryOutstanding(const std::string& mountpoint);

  // What the order keeps, read only (diagnostics): each mount it holds
  // state for, where it was listed last with its server, and the servers
  // whose turns it keeps. Once a pass ends they are the mounts it listed and
  // those whose query still runs, and their servers.
  struct Tables {
    std::vector<std::pair<std::string, MountGroup>> mounts;
    std::vector<MountGroup> servers;
  };
  Tables Kept();

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  struct Slot {
    std::string mountpoint;  // where it was listed last
    MountGroup group;        // its server when it was listed last
    // The last query made, and the server it was made of (a mount below a
    // share mounted again from another server changes server, but its query
    // waits on the one it reached); none before the first.
    std::shared_ptr<UsageQueries::Query> query;
    MountGroup asked;
    std::chrono::nanoseconds wait{0};  // the wait it was given
    bool in_time = false;              // the last query returned within its wait
    // The last query given up on returned after more than the limit: how
    // long it took. Cleared by an answer in time.
    std::optional<std::chrono::nanoseconds> too_slow;
    uint64_t served = 0;  // when it was last served (Stamp)
    uint64_t listed = 0;  // the last pass that listed it
    bool Stuck() const { return query && query->Running(); }
  };

  const std::chrono::milliseconds limit_;
  std::mutex mu_;  // guards the members below
  // The slow mounts listed, and those no longer listed whose query still
  // runs (unmounted while it hangs).
  std::map<Key, Slot> mounts_;
  // When each server's last turn was served.
  std::map<MountGroup, uint64_t> turns_;
  uint64_t passes_ = 0;  // the passes begun
};

}  // namespace tavrune::collectors
