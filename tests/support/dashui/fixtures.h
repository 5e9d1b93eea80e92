// Example snapshots of the agent in the states the dashboard distinguishes,
// at a fixed clock: the presenter's tests and the UI gallery show them.
#pragma once

#include <string>
#include <vector>

#include "appstate/snapshot.h"

namespace tavrune::dashui::fixtures {

// 2025-03-05 14:07:09 UTC.
Time Clock();

struct Fixture {
  std::string name;  // "connected", "pending", ...
  appstate::Snapshot snapshot;
  bool apm_bundle = false;  // the APM bundle lies beside the program
  std::string update_tile;  // what the update check wrote (empty: nothing)
};

// connected, pending, stale, failing, apm-off, update-offered,
// update-downloading.
std::vector<Fixture> All();

}  // namespace tavrune::dashui::fixtures
