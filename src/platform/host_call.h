// Host calls that may never return, made on worker threads that their caller
// waits for only so long.
//
// A bus, a user directory, a domain controller or a network share can stop
// answering, and a thread blocked in such a call cannot be taken back. A
// HostCallSlot runs one call of one host service at a time on a worker and
// waits for it until a limit; a call still running then is given up on, and
// every later Run of the slot reports it hung at once, without making
// another call, until it returns. So no pile of threads, connections or
// queries builds up behind a host service that hangs. A call begun only
// after its caller's time ran out had no time to hang in: given up on, its
// answer is dropped all the same, but a later Run waits for it as for a call
// in progress before making its own.
//
// Workers live across calls: slots hand their calls to a HostCallWorkers
// crew, whose worker takes the next call when its last one returned. A new
// worker is started only when no worker is free, that is when the one before
// is still in a call that was given up on (or, with callers on several
// threads, in another caller's call); a worker whose call returns while
// another worker is free ends. So the steady state starts no thread at all,
// and a hang costs one thread start. Workers run on small stacks
// (kHostCallStackBytes), enough for the calls they make.
//
// The worker owns what the call uses: the call is a function object that
// holds its inputs and writes its answer into state it shares with the
// caller, since it may outlive both the caller's wait and the caller.
// Workers are detached and share only reference-counted state with the
// crew: an idle worker ends when its crew is destroyed, one in a call when
// the call returns, and one still running when the process exits ends with
// it without touching anything that static destruction took away.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrune::platform {

// The stack of a host-call worker: the deepest calls (a service manager or
// event log query, a bus round trip) use a small part of it.
inline constexpr size_t kHostCallStackBytes = 256 * 1024;

// Starts a detached thread, named `what` for tests that make its start fail
// (base/thread_start.h), that runs `body` on a stack of `stack_bytes` (a
// reservation where the system commits stack pages as they are touched). An
// error, never an exception, when no thread can be started: "no thread could
// be started: <the system's reason>".
Error StartHostCallThread(std::string_view what, size_t stack_bytes, std::function<void()> body);

struct HostCallTurn;

// A crew of host-call workers; copies share the crew.
class HostCallWorkers {
 public:
  // `start` starts a worker thread running its argument; by default
  // StartHostCallThread with kHostCallStackBytes, naming the thread `what`.
  using Starter = std::function<Error(std::function<void()>)>;
  HostCallWorkers();
  explicit HostCallWorkers(Starter start);
  explicit HostCallWorkers(std::string_view what);
  // A crew that keeps up to `idle_kept` free workers between calls (one by
  // default), for callers that make that many calls side by side.
  HostCallWorkers(std::string_view what, size_t idle_kept);

  // Hands `call` to the free worker, or starts one when none is free; `then`
  // runs on the worker after the call, when the worker counts as free again
  // (a caller woken by it finds the worker free for its next call). Fails
  // only when no thread could be started (the call is not made).
  Error Dispatch(std::function<void()> call, std::function<void()> then = {});

  // Makes the calls of `turns` one after the other on one worker, each in
  // its slot as HostCallSlot::Run makes it, and waits for them all until
  // `until`. Then the call in progress gets the rules of Run (the grace
  // from its beginning; given up on after that) and the calls whose turn
  // has not come are not made (no outcome): the caller makes them as it sees
  // fit. When the context ends first, the wait ends likewise. A turn whose
  // slot still has a call running is not made either: kHung when that call
  // was given up on after it had time, none when another caller waits for
  // it or it was begun after its caller's time ran out (Run waits for such
  // a call). One wake of the worker and one of the caller serve all the
  // turns.
  void RunInTurn(const Context& ctx, std::chrono::steady_clock::time_point until,
                 std::chrono::milliseconds grace, std::vector<HostCallTurn>& turns);

  // Workers that live now, and those of them waiting for a call.
  size_t Workers() const;
  size_t IdleWorkers() const;

 private:
  struct Crew;
  // Ends the crew's idle worker when the last copy goes.
  struct Owner;
  std::shared_ptr<Owner> owner_;
};

class HostCallSlot {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    kReturned,    // the call returned within the wait
    kHung,        // it did not, or an earlier call of the slot still runs
    kNotStarted,  // no worker thread could be started; the call was not made
  };

  // A slot with a crew of its own, or one that shares `workers`.
  HostCallSlot();
  explicit HostCallSlot(HostCallWorkers workers);

  // Makes `call` on a worker and waits until it returns or `until` passes.
  // When the context ends first, the wait ends too, but not before `grace`
  // has passed since the call began: a call made after the caller's time ran
  // out still gets to answer at once (it sees the ended context), while one
  // that hangs holds the caller no longer than the grace. An earlier call
  // that the caller of another Run still waits for is waited for the same
  // way before this one starts, and so is one that was given up on but
  // begun only at or after its caller's `until`; any other that was given up
  // on makes this Run return kHung at once. A Run that itself begins at or
  // after `until` and gives up waiting for an earlier call leaves that call
  // as it found it.
  //
  // `taken` runs on the worker when the call returned in time, before Run
  // returns kReturned and before the slot's next call starts; a call given
  // up on never runs it. It is where a call's effects on state that outlives
  // it are made: a call whose answer nobody took changes nothing.
  //
  // `begun`, when given, is set to when the call began (left as it is when
  // the call was not made).
  Outcome Run(const Context& ctx, Clock::time_point until, std::chrono::milliseconds grace,
              std::function<void()> call, std::function<void()> taken = {},
              Clock::time_point* begun = nullptr);

  // Whether a call of this slot is running on a worker.
  bool Running() const;

  // Why the last Run that returned kNotStarted could not start a worker.
  Error StartError() const;

 private:
  friend class HostCallWorkers;
  struct State;
  std::shared_ptr<State> state_;
  HostCallWorkers workers_;
};

// One call of HostCallWorkers::RunInTurn.
struct HostCallTurn {
  HostCallSlot slot;
  std::function<void()> call;
  std::function<void()> taken;  // as HostCallSlot::Run's
  // What became of it (none: the call was not made), when the worker began
  // it, and how long the caller waited for it.
  std::optional<HostCallSlot::Outcome> outcome;
  HostCallSlot::Clock::time_point begun{};
  std::chrono::nanoseconds waited{0};
};

}  // namespace tavrune::platform
