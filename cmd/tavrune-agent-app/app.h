// The command line and modes of tavrune-agent-app: the per-user agent
// runner, the elevated settings save, the settings-only window, the smoke
// self-test and the dashboard with its tray icon.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "appstate/snapshot.h"
#include "base/error.h"

namespace tavrune::dashboard {

// Mutexes in the per-session namespace: one dashboard and one runner per
// logon session.
inline constexpr const char* kDashboardMutex = "Local\\TavruneAgentDashboard";
inline constexpr const char* kUserRunnerMutex = "Local\\TavruneAgentUserRunner";

// A held instance lock: releasing it means destroying it.
struct InstanceLock {
  virtual ~InstanceLock() = default;
};

// What the modes call; the real program wires the agent, the named mutexes
// and the windows; tests substitute fakes.
struct Operations {
  // Creates the named mutex. `already_running` is set when it existed; the
  // returned lock is held either way until destroyed.
  std::function<Result<std::unique_ptr<InstanceLock>>(const std::string& name,
                                                      bool* already_running)>
      acquire_instance;
  // Runs the whole agent for the signed-in user until it stops.
  std::function<Error(const std::string& config)> run_agent;
  std::function<appstate::Snapshot(const std::string& config)> load;
  // Saves the controller address and monitoring profile into the file.
  std::function<Error(const std::string& config, const std::string& controller,
                      const std::string& profile)>
      save_settings;
  // Shows the failure of a settings save to the user who approved it.
  std::function<void(const std::string& caption, const std::string& text)> show_error;
  // The settings dialog alone; returns when it is closed.
  std::function<Error(const std::string& config)> settings_window;
  // The dashboard window and tray until Quit.
  std::function<Error(const std::string& config, bool start_hidden)> dashboard_window;
  // Brings the first dashboard's window forward.
  std::function<void()> show_existing_window;
};

Operations DefaultOperations();

// Runs the program with argv (argv[0] is the program path) and returns the
// exit code: 0 success or help, 1 a failed mode (its text on `err`), 2 a
// flag that could not be parsed.
int Main(const std::vector<std::string>& argv, const Operations& ops, std::ostream& err);

// The runner mode: one runner per logon session, then the agent.
Error RunUserAgent(const std::string& config, const Operations& ops);

}  // namespace tavrune::dashboard
