// Steps of the agent whose components are not part of this build yet:
// enrollment and every call to the controller, and host telemetry. Each one
// says so in the log once and otherwise leaves the agent's state alone, so
// the agent runs, keeps its order of start-up and shutdown, and never
// reports a success it did not have.

#include <atomic>

#include "agent/internal.h"
#include "agent/loop.h"

namespace tavrune::agent {

namespace {

void LogOnce(std::atomic<bool>& flag, const LogFunc& log, const std::string& line) {
  if (!flag.exchange(true)) log(line);
}

std::atomic<bool> g_heartbeat_logged{false};

}  // namespace

Error EnsureEnrollment(const Context& ctx, const LogFunc& log, const config::Config& cfg,
                       const runtime::Paths& paths, EnrollmentState* result) {
  (void)ctx;
  (void)log;
  (void)cfg;
  (void)paths;
  *result = EnrollmentState{};
  return Error::New("enrollment with the controller is not available in this build",
                    ErrorKind::kUnavailable);
}

void TickHeartbeat(const Context& ctx, const LogFunc& log, const config::Config& cfg,
                   const runtime::Paths& paths, EnrollmentState* result, Supervisor* supervisor,
                   model::Status* status) {
  (void)ctx;
  (void)cfg;
  (void)paths;
  (void)result;
  (void)supervisor;
  (void)status;
  LogOnce(g_heartbeat_logged, log,
          "heartbeat skipped: controller communication is not available in this build");
}

}  // namespace tavrune::agent
