#include "agent/agent.h"
#include "agent/internal.h"
#include "enroll/reset.h"
#include "model/json_helpers.h"

namespace tavrune::agent {

Error PrintConfig(const std::string& config_path, std::ostream& out) {
  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg.ok()) return cfg.error();
  out << model::Dump(config::ToJson(*cfg), 2) << "\n";
  return Error();
}

Error ResetEnrollment(const std::string& config_path) {
  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg.ok()) return cfg.error();
  return enroll::Reset(runtime::NewPaths(cfg->data_dir));
}

}  // namespace tavrune::agent
