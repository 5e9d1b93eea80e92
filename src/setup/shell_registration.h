// An installation's registration with the Windows shell: the Start Menu and
// Startup shortcuts, the uninstall entry of Apps and Features, the clean-up
// of older and other-scope shortcuts and of the legacy runtime folder, and
// the detached start of the per-user runner and the dashboard.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/registry.h"
#include "platform/shortcut.h"
#include "setup/layout.h"

namespace tavrune::setup {

inline constexpr std::string_view kUninstallKeyPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavrune Agent";
inline constexpr std::string_view kPublisher = "Tavrune";

// Windows creation flags of a detached launch: DETACHED_PROCESS,
// CREATE_NEW_PROCESS_GROUP and CREATE_NO_WINDOW.
inline constexpr uint32_t kDetachedLaunchFlags = 0x00000008 | 0x00000200 | 0x08000000;

// What the registration uses of the system; every empty member has a
// working default (platform/shortcut.h, platform/registry.h, detached child
// processes, platform/desktop_launch.h).
struct ShellOps {
  std::function<Error(const std::string& path, const platform::ShortcutFields& fields)>
      write_shortcut;
  std::function<Result<std::unique_ptr<platform::EditableRegistryKey>>(platform::RegistryHive,
                                                                       std::string_view)>
      create_key;
  std::function<Error(platform::RegistryHive, std::string_view)> delete_key;
  // Whether this process is elevated.
  std::function<bool()> elevated;
  // A hidden, detached start (kDetachedLaunchFlags) that is not waited for.
  std::function<Error(const std::string& program, const std::vector<std::string>& args,
                      const std::string& working_dir)>
      start_detached;
  // The same as the signed-in desktop user (platform::StartAsDesktopUser).
  std::function<Result<int>(const std::string& program, const std::vector<std::string>& args,
                            const std::string& working_dir)>
      start_as_desktop_user;
  // The setup log's progress line.
  std::function<void(std::string_view line)> log;
};

// The Start Menu shortcut "Tavrune Agent Dashboard.lnk" (the folder made
// first, the deprecated names removed). Skipped when the folder is unknown.
Error CreateShortcuts(const InstallLayout& layout, const ShellOps& ops = {});
// The Startup shortcut "Tavrune Agent.lnk" and, for the current user's scope,
// "Tavrune Agent Background.lnk" with the runner command.
Error CreateStartupShortcut(const InstallLayout& layout, const ShellOps& ops = {});
// One shortcut, replacing one of the same path; its icon is the target's.
Error CreateShortcut(const std::string& path, const std::string& target,
                     const std::string& arguments, const std::string& working_dir,
                     const std::string& description, const ShellOps& ops = {});

// A shortcut or a Start Menu folder of ours.
struct ShellEntry {
  std::string path;
  bool folder = false;
  bool operator==(const ShellEntry&) const = default;
};

// Removals; every failure is ignored.
void RemoveDeprecatedStartMenuShortcuts(const InstallLayout& layout);
void RemoveShortcuts(const InstallLayout& layout);
// The other scope's Start Menu folder and Startup shortcuts (after a
// committed install); returns those that were there and are gone.
std::vector<ShellEntry> RemoveOppositeScopeShortcuts(const InstallLayout& layout);
void RemoveLegacyRuntime(const InstallLayout& layout);

// The other scope's Start Menu folder and Startup shortcuts that are there.
std::vector<ShellEntry> OppositeScopeShortcutsPresent(const InstallLayout& layout);
// Those of `entries` that are there no longer.
std::vector<ShellEntry> ShellEntriesGone(const std::vector<ShellEntry>& entries);

// What an install of `layout`'s scope tells of the other scope, one line
// each: that the installation in `other_install` (empty: none) reports to
// the controller as the same server, and which of the other scope's
// shortcuts it removed.
std::vector<std::string> OtherScopeNotices(const InstallLayout& layout,
                                           const std::string& other_install,
                                           const std::vector<ShellEntry>& removed);

// The uninstall commands: `SetupPath` in double quotes, " /uninstall", with
// `quiet` " /quiet", then " /machine" for the all-users scope, else " /user".
std::string UninstallCommand(const InstallLayout& layout, bool quiet);

// The hive of the uninstall entry: the machine's for the scope "machine",
// else the current user's.
platform::RegistryHive UninstallHive(const InstallLayout& layout);

// Writes the uninstall entry. `UninstallString` carries no "/quiet" (Apps and
// Features opens the uninstall window, which asks for elevation itself);
// `QuietUninstallString` does. `EstimatedSize` only when the size is known.
Error WriteUninstallRegistry(const InstallLayout& layout, const ShellOps& ops = {});
// Deletes the uninstall entry; the caller decides what a failure means.
Error DeleteUninstallRegistry(const InstallLayout& layout, const ShellOps& ops = {});

// The sizes of everything below `folder` that is not a folder, in KiB
// (rounded down); the first failure of the walk is returned.
Result<uint64_t> InstalledSizeKB(const std::string& folder);

// The dashboard program's file name in the install folder.
inline constexpr std::string_view kDashboardProgramName = "tavrune-agent-app.exe";

// The per-user runner: "tavrune-agent-user.exe" of the install folder when
// present (with --config and the configuration path), else the dashboard
// program with --run-agent, --config and the path.
std::pair<std::string, std::vector<std::string>> UserRunnerCommand(const InstallLayout& layout);

// Start the runner or the dashboard (--config and the path) detached. An
// elevated setup program starts them as the signed-in desktop user; when it
// cannot (no desktop shell, or another user's), nothing starts, the log says
// why and the result is success. Otherwise the start's failure. A hidden
// dashboard starts in the notification area, as the Startup shortcut starts
// it (--start-hidden).
Error LaunchUserRunner(const InstallLayout& layout, const ShellOps& ops = {});
Error LaunchDashboard(const InstallLayout& layout, const ShellOps& ops = {}, bool hidden = false);

}  // namespace tavrune::setup
