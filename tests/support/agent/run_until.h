// Runs the whole agent in a test until what the test checks has happened.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"

namespace tavrune::testing {

// Runs the agent with the configuration at `config_path` until `done` holds
// (checked every 50 ms) or `limit` has passed, then stops it the way the
// service does, through its context: a busy machine (a sanitizer build, a
// loaded CI runner) only takes longer. `done` usually counts requests the
// controller received; the stop comes a moment later, once the agent has had
// the reply, so that the request that made `done` hold is not cut off in
// flight.
inline Error RunAgentUntil(const std::string& config_path, const std::function<bool()>& done,
                           std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [path = config_path, c = ctx] {
    return agent::Run(c, path, false, 0s, false);
  });
  auto end = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!(ended = run.wait_for(50ms) == std::future_status::ready) && !done() &&
         std::chrono::steady_clock::now() < end) {
  }
  if (!ended) run.wait_for(300ms);
  cancel();
  return run.get();
}

}  // namespace tavrune::testing
