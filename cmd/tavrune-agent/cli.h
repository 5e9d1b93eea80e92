// The command line of tavrune-agent: command words, their flags, exit codes
// and the console commands that only read state and print it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "appstate/service.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "model/status.h"

namespace tavrune::agentcli {

// What the commands call; the real program wires the agent, the service host
// and the one-shot operations; tests substitute fakes.
struct Operations {
  std::function<Error(const std::string& config, bool once, std::chrono::nanoseconds duration)> run;
  std::function<Error(const std::string& config)> run_service;
  // Both print their own result line on success.
  std::function<Error(const std::string& config, std::ostream& out)> install_service;
  std::function<Error(std::ostream& out)> uninstall_service;
  // Prints its own result line on success ("registration_state=...").
  std::function<Error(const std::string& config, std::chrono::nanoseconds timeout,
                      std::ostream& out)>
      register_now;
  std::function<Error(const std::string& config, std::chrono::nanoseconds timeout)> collect_now;
  std::function<Result<model::Status>(const std::string& config)> read_status;
  std::function<Error(const std::string& config, std::ostream& out)> print_config;
  std::function<appstate::ServiceSnapshot()> read_service_snapshot;
  std::function<Error(const std::string& config)> reset_enrollment;
  // The value of the ProgramData variable (nullopt when unset).
  std::function<std::optional<std::string>()> program_data;
};

// The operations of the real program.
Operations DefaultOperations();

// Runs the program with argv (argv[0] is the program path as given) and
// returns the process exit code: 0 success or help, 1 a failed command (its
// text printed on `err`), 2 a flag that could not be parsed.
int Main(const std::vector<std::string>& argv, const Operations& ops, std::ostream& out,
         std::ostream& err);

// The installed configuration path: "config/agent.yaml" when ProgramData is
// empty, else ProgramData\Tavrune\Agent\config\agent.yaml in the platform's
// path form.
std::string InstalledConfigPath(const std::optional<std::string>& program_data);

void PrintStatus(std::ostream& out, const model::Status& status);
// `offset_minutes`: the offset from UTC the time is shown at (0: Z).
void PrintTime(std::ostream& out, const std::string& label, const OptionalTime& t,
               int offset_minutes = 0);
void PrintServiceStatus(std::ostream& out, const appstate::ServiceSnapshot& s);

}  // namespace tavrune::agentcli
