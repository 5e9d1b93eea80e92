// The install layout of one scope ("machine": Program Files, ProgramData
// and the Windows service; "user": the user's application data), whether a
// path lies inside another, whether an installation is present, and the
// preflight of an install.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "setup/options.h"
#include "setup/payload.h"

namespace tavrune::setup {

struct InstallLayout {
  std::string Scope;  // "machine" or "user"
  std::string ProgramFiles;
  std::string ProgramData;
  std::string InstallDir;
  std::string DataDir;
  std::string ConfigDir;
  std::string ConfigPath;
  // Shortcut folders; empty when the folder could not be resolved to an
  // absolute path (the shortcut is then skipped).
  std::string StartMenuDir;
  std::string StartupDir;
  std::string UserStartMenuDir;
  std::string UserStartupDir;
  std::string SetupPath;
  // The current user's install folder, for both scopes (an all-users
  // install looks for it); empty when the user's local application data is
  // not an absolute folder.
  std::string UserInstallDir;
};

// What the layout is computed from; the defaults read the running system
// (platform/known_folders.h and the running executable's path).
struct LayoutSources {
  std::function<std::string()> program_files;
  std::function<std::string()> program_data;
  std::function<std::string()> local_app_data;
  std::function<std::string()> roaming_app_data;
  std::function<Result<std::string>()> self_path;
};
LayoutSources SystemLayoutSources();

// Chooses the scope and fills the layout. An install or data folder that is
// not absolute is refused; a relative shortcut folder is left empty.
Result<InstallLayout> NewLayout(bool elevated, const Options& opts, const LayoutSources& src);
Result<InstallLayout> NewLayout(bool elevated, const Options& opts);

// Whether `target` is `base` or lies under it (Windows rules: both cleaned,
// letter case ignored; different volumes, or one relative and one absolute,
// never contain each other).
bool PathWithin(std::string_view base, std::string_view target);

// Whether the running executable lies inside `dir` (false when its path
// cannot be read).
bool SelfInside(std::string_view dir);

// Whether an installation is in `dir`: "tavrune-agent-app.exe" or
// "TavruneAgentSetup.exe" is there.
bool InstallPathPresent(const std::string& dir);
// The current user's and the all-users installation.
bool UserInstallPresent();
bool MachineInstallPresent();

// The install folder of the other scope than the layout's (the current
// user's for "machine", the all-users one for "user") when an installation
// is there (InstallPathPresent); empty otherwise.
std::string OtherScopeInstallation(const InstallLayout& layout);

// Checks the requested settings (controller address, monitoring profile)
// against the default configuration, as an install will apply them. The
// setup window runs it before it starts an install.
Error PreflightSettings(const Options& opts);

// The controller CA file that the switches name, read as the agent will
// read it from the configuration at `config_path` (a relative path lies
// beside that file): a regular file that can be read and holds at least one
// PEM certificate. Nothing when no CA file is named. A refusal names the file
// as "validate controller CA file: <cause>" and carries the bad-value exit
// code (kExitBadCommandLine).
Error PreflightControllerCA(const Options& opts, const std::string& config_path);

// PreflightSettings, then reads and verifies the payload; returns the
// entries for staging.
Result<std::vector<PayloadFile>> PreflightInstall(const Options& opts,
                                                  const std::optional<std::string_view>& archive,
                                                  std::string_view installer_flavor);

}  // namespace tavrune::setup
