// A host call that may never return, made on a worker thread that its caller
// waits for only so long.
//
// A bus, a user directory, a domain controller or a network share can stop
// answering, and a thread blocked in such a call cannot be taken back. A
// HostCallSlot runs one call of one host service at a time on a worker thread
// and waits for it until a limit; a call still running then is given up on
// and keeps its worker, and every later Run of the slot reports it hung at
// once, without starting another worker, until it returns. So no pile of
// threads, connections or queries builds up behind a host service that hangs.
//
// The worker owns what the call uses: the call is a function object that
// holds its inputs and writes its answer into state it shares with the
// caller, since it may outlive both the caller's wait and the caller. Workers
// are detached; one that still runs when the process exits ends with it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"

namespace tavrune::collectors {

class HostCallSlot {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    kReturned,    // the call returned within the wait
    kHung,        // it did not, or an earlier call of the slot still runs
    kNotStarted,  // no worker thread could be started; the call was not made
  };

  HostCallSlot();

  // Makes `call` on a worker thread and waits until it returns or `until`
  // passes. When the context ends first, the wait ends too, but not before
  // `grace` has passed since the call began: a call made after the caller's
  // time ran out still gets to answer at once (it sees the ended context),
  // while one that hangs holds the caller no longer than the grace. An
  // earlier call that the caller of another Run still waits for is waited
  // for the same way before this one starts; one that was given up on makes
  // this Run return kHung at once.
  Outcome Run(const Context& ctx, Clock::time_point until, std::chrono::milliseconds grace,
              std::function<void()> call);

  // Whether a call of this slot is running on a worker.
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrune::collectors
