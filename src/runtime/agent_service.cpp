#include "runtime/agent_service.h"

#include <chrono>

namespace tavrune::runtime {

using namespace std::chrono_literals;

platform::FailureActions AgentServiceRecoveryActions() {
  using platform::FailureActionType;
  platform::FailureActions f;
  f.reset_period = 86400s;
  f.actions = {{FailureActionType::kRestart, 60s},
               {FailureActionType::kRestart, 60s},
               {FailureActionType::kRestart, 300s}};
  return f;
}

}  // namespace tavrune::runtime
