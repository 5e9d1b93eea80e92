// Update application: one at a time per process, a one-hour cooldown per
// target, no downgrades, download and verification (package.h), then a
// hidden, detached start of the setup program (or Windows Installer) that is
// never waited for. OpenInstaller is the dashboard's interactive path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "client/client.h"
#include "selfupdate/manifest.h"
#include "selfupdate/package.h"

namespace tavrune::selfupdate {

// Creation flags of the silent start: CREATE_NO_WINDOW |
// CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS; of the interactive
// current-user start: CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS.
inline constexpr uint32_t kSilentCreationFlags = 0x8000208;
inline constexpr uint32_t kInteractiveCreationFlags = 0x208;
inline constexpr std::chrono::hours kApplyCooldown{1};

inline constexpr std::string_view kErrApplyInProgress = "an upgrade is already in progress";
inline constexpr std::string_view kErrNoSelfUpdateOnLinux =
    "self-update is not available on Linux: install the new program by hand (see Running the agent "
    "on Linux: Upgrade and roll back)";
inline constexpr std::string_view kErrMsiNeedsElevation =
    "a Windows Installer package can only be installed by the all-users service; the per-user "
    "agent does not install it";

// One program start: a full program path, its arguments (the platform quotes
// them), the creation flags, whether its window is hidden, and its working
// folder, which lies outside the installation (the package's folder), so
// that the installer never holds the folder it replaces. With
// `elevation_prompt` the program opens through the system's elevation prompt
// instead. The started process inherits no handles.
struct LaunchSpec {
  std::string program;
  std::vector<std::string> args;
  uint32_t creation_flags = 0;
  bool hidden = false;
  std::string working_dir;
  bool elevation_prompt = false;
};
// Waits for a started installer to end and gives its exit code. Empty when
// the start cannot be watched (the elevation prompt).
using InstallerWait = std::function<Result<int>()>;
using InstallerLauncher = std::function<Result<InstallerWait>(const LaunchSpec& spec)>;

// The real start: a detached child process (platform/child_process.h) with
// the installer's creation flags, no inherited handles and a full program
// path, whose end can be waited for; or the elevation prompt. A spec without
// a working folder starts in the program's own folder.
Result<InstallerWait> DefaultLauncher(const LaunchSpec& spec);

using LogFunc = std::function<void(std::string_view line)>;

struct ApplyOptions {
  Manifest manifest;               // narrowed to one flavour and checked
  std::string installer_log_path;  // empty: none
  std::string install_profile;     // empty: keep the configured one
  bool allow_same_version = false;
  bool skip_cooldown = false;
  // Whether the running agent belongs to the all-users installation (the
  // setup gets "/machine") or to the current user's ("/user"): decided by
  // the installation, never by the process's elevation.
  bool machine_install = false;
  // Runs once the package is downloaded and verified, just before the
  // installer starts (also when that start then fails); not at all when the
  // application ends earlier.
  std::function<void()> before_launch;
  // Gets the wait of the started installer, when it can be watched.
  std::function<void(InstallerWait wait)> launched;
};

// What an application uses of the host; null members are the real ones.
struct ApplyHooks {
  PackageVerifier verifier;
  PackageVersionReader version_reader;
  InstallerLauncher launcher;
  std::function<bool()> elevated;  // platform::ProcessIsElevated
  std::string temp_root;           // the package folders' parent
  std::function<Time()> now;       // the wall clock
};

Error ApplyWithOptions(const Context& ctx, const client::Client& client,
                       std::string_view running_version, const LogFunc& log,
                       const ApplyOptions& options, const ApplyHooks& hooks = {});

// The silent installer start for a package path: ".msi" (any case) through
// msiexec.exe of the system folder, ".exe" the package itself with
// "/machine" for the all-users installation or "/user" for the current
// user's, and "/agent-update" (only over the installation that is there). An ".msi" only for an
// elevated all-users agent; any other ending is "unsupported package type: <path>". The working
// folder is the package's.
Result<LaunchSpec> InstallerCommand(const std::string& package_path, const std::string& log_path,
                                    const std::string& profile, bool machine_install,
                                    bool elevated);
Result<InstallerWait> LaunchInstaller(const std::string& package_path, const std::string& log_path,
                                      const std::string& profile, bool machine_install,
                                      bool elevated, const InstallerLauncher& launcher = {});

// Opens the setup program with its window, in the package's folder: for all
// users through the elevation prompt ("/machine /norestart"), for the
// current user started directly with "/user" "/norestart". Only ".exe"
// packages.
Error OpenInstaller(const std::string& package_path, bool machine,
                    const InstallerLauncher& launcher = {});

// Whether an agent with this configuration path belongs to the all-users
// installation: the path lies in the machine data root (the dashboard's
// test). Without a path, whether the program itself lies in the all-users
// program folder.
bool MachineInstallation(const std::string& config_path);

// Why this agent installs no package at all, or nothing when it can: a
// system that runs no setup packages (platform::RunsSetupPackages) gives
// kErrNoSelfUpdateOnLinux. Asked before any manifest or package request.
Error SelfUpdateUnsupported();
// Replaces the system's answer for this process (tests); none restores it.
void SetRunsSetupPackagesForTesting(std::optional<bool> runs);

// Forgets the in-flight flag and the cooldown records. For tests.
void ResetApplyStateForTesting();

}  // namespace tavrune::selfupdate
