// The settings dialog: the controller address and the monitoring profile of
// the agent's configuration file, with the agent's registration state. A
// per-user configuration is saved by the dashboard itself; the all-users one
// lives in the protected machine data tree, so an unelevated dashboard asks
// an elevated copy of its own program (the apply-settings mode) to save it,
// or restarts itself elevated in the settings mode when it cannot even read
// it. Everything the dialog needs of the system comes through SettingsDeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dashui/dialog_host.h"
#include "dashui/form.h"
#include "platform/system_programs.h"
#include "runtime/dashboard_snapshot.h"

namespace tavrune::dashui {

// The dialog's controls.
enum SettingsControl : int {
  kSettingsController = 1,  // text box: the controller address
  kSettingsAuthorization,   // registration text
  kSettingsCredential,      // appliance credential text
  kSettingsCombined,        // radio: "combined"
  kSettingsInfrastructure,  // radio: "infrastructure"
  kSettingsAPM,             // radio: "apm"
  kSettingsMessage,         // the dialog's message line
  kSettingsCancel,
  kSettingsSave,
};

// The class of the window of the settings-only mode: its own, so that a
// second dashboard start, which looks for the dashboard's class, never
// raises it.
inline constexpr const char* kSettingsWindowClass = "TavruneAgentSettingsWindow";

inline constexpr const char* kSettingsSavedText =
    "Settings saved. The running agent will apply them shortly.";
inline constexpr const char* kSettingsOpenedElevatedText =
    "Settings opened with administrator approval.";

// What the settings dialog and the saves use of the system. System() is the
// real machine; tests replace members.
struct SettingsDeps {
  // Whether this process holds administrator rights (its token is elevated).
  std::function<bool()> elevated;
  // This program's executable.
  std::function<Result<std::string>()> executable_path;
  // Whether the APM bundle lies beside this program.
  std::function<bool()> bundle_installed;
  // Whether a configuration path belongs to the all-users installation (it
  // lies in the machine data root).
  std::function<bool(const std::string& config_path)> machine_config;
  // The published machine dashboard snapshot for the configuration path.
  std::function<Result<runtime::DashboardSnapshot>(const std::string& config_path)>
      machine_snapshot;
  // Starts `file` with `parameters` through the elevation prompt without
  // waiting (the settings-only mode).
  std::function<Error(const std::string& file, const std::string& parameters)> open_elevated;
  // Starts `file` with `parameters` through the elevation prompt and waits
  // for its exit code (the apply-settings mode); `failed_step` says where it
  // failed. The wait runs on the GUI thread and keeps its messages flowing.
  std::function<Result<uint32_t>(const std::string& file, const std::string& parameters,
                                 platform::ElevatedRunStep* failed_step)>
      run_elevated_and_wait;

  static SettingsDeps System();
};

// "Authorized", "Pending appliance approval", "Revoked by appliance",
// "Authorization required" or "Starting registration" for an auth_state.
std::string RegistrationStateLabel(std::string_view auth_state);

// " - requires the APM package" without the APM bundle, else "".
std::string ApmPackageNote(bool bundle_installed);

// The arguments quoted by the Windows C run-time rules and joined by single
// blanks; an argument holding a NUL character fails.
Result<std::string> SettingsParameters(const std::vector<std::string>& args);

// Writes the controller address and the monitoring profile into the
// configuration file, keeping every other setting as it is written there.
// The whole work of the apply-settings mode.
Error SaveSettingsFile(const std::string& config_path, const std::string& controller,
                       const std::string& profile, const SettingsDeps& deps);

// Restarts this program elevated in its settings-only mode; does not wait.
Error OpenElevatedSettings(const std::string& config_path, const SettingsDeps& deps);

// Runs this program elevated in its apply-settings mode and waits for it; an
// exit code other than 0 is an error.
Error SaveElevatedSettings(const std::string& config_path, const std::string& controller,
                           const std::string& profile, const SettingsDeps& deps);

// The dialog's window for the given texts and profile radios (no radio is
// ticked here: the dialog ticks one when it opens).
struct SettingsView {
  std::string controller_url;
  std::string registration;
  std::string credential;
  std::string apm_note;
};
form::Spec SettingsDialogSpec(const SettingsView& view);

// Opens the settings dialog over the host's window, on the GUI thread, and
// returns when it closed. Outcomes reach the host's action line.
void ShowSettings(const DialogHost& host, const SettingsDeps& deps);

// The settings-only mode: the dialog alone through `run_modal` (no main
// window, nothing to refresh). An outcome that the dashboard would show in
// red on its action line is shown through `show_error` and returned; others
// (the dialog saved, or handed over to an elevated copy) end quietly.
Error RunSettingsAlone(
    const std::string& config_path, const form::ModalRunner& run_modal,
    const std::function<void(const std::string& caption, const std::string& text)>& show_error,
    const SettingsDeps& deps);

}  // namespace tavrune::dashui
