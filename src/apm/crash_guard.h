// Crash-loop protection for instrumented targets: when the worker process of
// an instrumented IIS application pool or Windows service is replaced twice
// within 120 seconds, as discovery sees it, the instrumentation is removed
// from that target and the reason kept in its record.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apm/discovery.h"
#include "apm/instrumentation.h"
#include "apm/instrumentation_state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace tavrune::apm {

inline constexpr std::string_view kMsgCrashLoopRolledBack =
    "Tavrune automatically rolled back instrumentation after two worker restarts within 120 "
    "seconds";
inline constexpr std::string_view kMsgCrashLoopRestoreFailedPrefix =
    "Crash-loop protection could not restore the target: ";

// Removes the instrumentation of one target as the removal request says
// (never restarting it) and rewrites the target's record in the state file.
using RestoreTargetFunc = std::function<Error(const Context&, const InstrumentationRequest&)>;

struct CrashGuardOptions {
  std::string state_path;
  RestoreTargetFunc restore;
  std::function<void(std::string_view)> log;
  Time now{};
};

// One look at the discovered workers of every enabled target; rolls back
// the targets in a crash loop. True when at least one was rolled back. The
// caller holds the lock that serialises changes of the state file.
bool GuardInstrumentationCrashLoops(const Context& ctx, const CrashGuardOptions& options,
                                    const std::vector<DiscoveredProcess>& processes);

// The number of targets whose last error is not blank, enabled or not.
int64_t CountInstrumentationFailures(const InstrumentationState& state);

}  // namespace tavrune::apm
