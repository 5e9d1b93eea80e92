// Authorization recovery and the heartbeat step of the main loop.
#pragma once

#include "agent/heartbeat.h"

namespace tavrune::agent {

// The heartbeat dependencies of the running agent, with the real host
// operations and no configuration poller or update tracker.
HeartbeatDeps MakeHeartbeatDeps(const Context& ctx, const LogFunc& log, config::Config& cfg,
                                const std::string& config_path, const runtime::Paths& paths,
                                EnrollmentState& result, Supervisor& supervisor,
                                model::Status& status, RuntimeClients& clients,
                                apm::Manager* apm_manager, spool::Store& store);

// One enrollment (or, after a 401 or 403, recovery) attempt when due; may
// replace the intervals, the result and the runtime clients.
void TryRecoverAuth(HeartbeatDeps& d);

// A heartbeat when enrolled, authorized and past the next-attempt time;
// else a recovery attempt when due.
void TickHeartbeat(HeartbeatDeps& d);

}  // namespace tavrune::agent
