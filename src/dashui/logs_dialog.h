// The logs dialog: the last lines of a per-user agent's log, which it can
// empty, or for the all-users service (whose log lies in the protected
// machine data tree) a notice and a way to open the log in Notepad after
// the administrator approval prompt. Runs on the dashboard's GUI thread.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "dashui/dialog_host.h"
#include "runtime/dashboard_snapshot.h"

namespace tavrune::dashui {

// Lines of the per-user log the dialog shows.
inline constexpr int kLogDialogLines = 220;

inline constexpr const char* kMachineLogNotice =
    "Machine-service logs are protected from unelevated local users. Use the appliance "
    "diagnostics workflow or open the log as an administrator.";
inline constexpr const char* kNoLogLines = "No local log lines yet.";

// Control ids of the dialog.
enum LogsControl : int {
  kLogsText = 1,
  kLogsOpenAsAdmin = 2,
  kLogsClear = 3,
  kLogsClose = 4,
};

// What the dialog uses of the program and the host; null members are the
// real ones.
struct LogsDeps {
  // Whether a configuration path belongs to the all-users installation (the
  // program's own test; null: never).
  std::function<bool(const std::string& config_path)> is_machine_config;
  // runtime::ReadMachineDashboardSnapshot
  std::function<Result<runtime::DashboardSnapshot>(const std::string& config_path)>
      read_machine_snapshot;
  // platform::OpenWithElevationPrompt
  std::function<Error(const std::string& file, const std::string& parameters)> open_elevated;
};

// Shows the dialog modally over the main window.
void ShowLogs(const DialogHost& host, const LogsDeps& deps = {});

// Opens the all-users agent's log (found through the published machine
// snapshot) in the system's Notepad through the elevation prompt; does not
// wait for it.
Error OpenMachineLogElevated(const std::string& config_path, const LogsDeps& deps = {});

// Empties the per-user agent's log, creating it and its folder when missing.
Error ClearLogFile(const std::string& config_path);

}  // namespace tavrune::dashui
