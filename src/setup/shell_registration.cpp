/*
 * Creates the shell shortcuts of an installation, writes and deletes its uninstall registry entry,
 * clears shortcuts and the legacy runtime folder, and starts the per-user runner or the dashboard.
 * Every path comes from the `InstallLayout`, and "machine" versus any other scope picks the
 * folders and the registry hive. Each system call goes through the matching `ShellOps` member when
 * it is set, else through the platform default, so tests can replace the shortcut writer, the
 * registry and process starts. Removals ignore their failures, while creation, registry writes and
 * launches return the first error.
 */
#include "setup/shell_registration.h"

#include <utility>

#include "base/strings.h"
#include "base/version.h"
#include "platform/child_process.h"
#include "platform/desktop_launch.h"
#include "platform/elevation.h"
#include "platform/fs.h"
#include "platform/nativepath.h"
#include "setup/options.h"

namespace tavrune::setup {
namespace {

constexpr std::string_view kDashboardExe = kDashboardProgramName;
constexpr char kRunnerExe[] = "tavrune-agent-user.exe";
constexpr char kStartMenuShortcut[] = "Tavrune Agent Dashboard.lnk";
constexpr char kStartupShortcut[] = "Tavrune Agent.lnk";
constexpr char kBackgroundShortcut[] = "Tavrune Agent Background.lnk";
// Mode for every shortcut folder that `CreateDirectories` has to make.
constexpr uint32_t kShortcutFolderMode = 0755;

// Names that `RemoveDeprecatedStartMenuShortcuts` deletes from the Start Menu folder when
// shortcuts are created again.
const char* const kDeprecatedStartMenuNames[] = {"Tavrune Agent Status.lnk",
                                                 "Uninstall Tavrune Agent.lnk"};
// Startup names treated as ours, legacy ".vbs" and ".lnk" included; other files in a Startup
// folder are never touched.
const char* const kStartupNames[] = {"Tavrune Agent.lnk", "Tavrune Agent Background.lnk",
                                     "TavruneAgent.vbs", "TavruneAgent.lnk"};

// Any scope other than exactly "machine", the empty one included, is treated as the current
// user's.
bool MachineScope(const InstallLayout& layout) {
  return layout.Scope == "machine";
}

// The configuration path is put in double quotes so that a path with spaces stays one argument.
std::string ConfigArgs(const InstallLayout& layout) {
  return "--config \"" + layout.ConfigPath + "\"";
}

// An empty folder means it is unknown and is skipped; each name is removed on its own, and a
// missing file or a failure is ignored.
void RemoveStartupNames(const std::string& dir) {
  if (dir.empty()) return;
  for (const char* name : kStartupNames) (void)platform::RemoveFile(nativepath::Join(dir, name));
}

// A failed stat counts as absent.
bool Exists(const std::string& path) {
  auto info = platform::StatNoFollow(path);
  return info.ok() && info->exists;
}

void RemoveFolder(const std::string& dir) {
  if (!dir.empty()) (void)platform::RemoveTree(dir);
}

// The other scope's Start Menu folder, then its Startup names.
std::vector<ShellEntry> OppositeScopeShortcuts(const InstallLayout& layout) {
  // For an all-users layout the other scope is the current user's, whose folders the layout
  // already holds; for a user layout the all-users folders are built below ProgramData.
  std::string start_menu = layout.UserStartMenuDir;
  std::string startup = layout.UserStartupDir;
  if (!MachineScope(layout)) {
    // Never a folder relative to the working folder.
    if (!nativepath::IsAbs(layout.ProgramData)) return {};
    const std::string programs =
        nativepath::Join(layout.ProgramData, "Microsoft", "Windows", "Start Menu", "Programs");
    start_menu = nativepath::Join(programs, kProductName);
    startup = nativepath::Join(programs, "Startup");
  }
  std::vector<ShellEntry> entries;
  // The folder comes first, then one entry per Startup name: at most five entries, and callers
  // compare them in this order.
  if (!start_menu.empty()) entries.push_back({start_menu, true});
  if (!startup.empty()) {
    for (const char* name : kStartupNames) entries.push_back({nativepath::Join(startup, name)});
  }
  return entries;
}

// Starts the child hidden and detached without waiting for it; only the start's own failure is
// returned.
Error StartDetached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& working_dir) {
  platform::ChildOptions child;
  child.program = program;
  child.args = args;
  child.working_dir = working_dir;
  child.hidden = true;
  child.detached = true;
  child.windows_creation_flags = kDetachedLaunchFlags;
  auto started = platform::ChildProcess::Start(std::move(child));
  return started.ok() ? Error() : started.error();
}

// Starts a per-user program, as the desktop user when this process is
// elevated.
Error Launch(const std::string& what, const std::string& program,
             const std::vector<std::string>& args, const std::string& working_dir,
             const ShellOps& ops) {
  // Only when not elevated is the program started as this process's own user.
  const bool elevated = ops.elevated ? ops.elevated() : platform::ProcessIsElevated();
  if (!elevated) {
    return ops.start_detached ? ops.start_detached(program, args, working_dir)
                              : StartDetached(program, args, working_dir);
  }
  auto started = ops.start_as_desktop_user
                     ? ops.start_as_desktop_user(program, args, working_dir)
                     : platform::StartAsDesktopUser(program, args, working_dir);
  if (started.ok()) return {};
  // A missing or foreign desktop shell is logged and reported as success, so an elevated setup
  // still finishes; any other failure is returned, and the started process's value is not used.
  if (IsKind(started.error(), ErrorKind::kUnavailable)) {
    if (ops.log) ops.log("Not starting " + what + ": " + started.error().message());
    return {};
  }
  return started.error();
}

}  // namespace

// The icon is the target's first icon; a failed write is wrapped with the quoted shortcut path.
Error CreateShortcut(const std::string& path, const std::string& target,
                     const std::string& arguments, const std::string& working_dir,
                     const std::string& description, const ShellOps& ops) {
  platform::ShortcutFields fields;
  fields.target = target;
  fields.arguments = arguments;
  fields.working_dir = working_dir;
  fields.description = description;
  fields.icon_path = target;
  fields.icon_index = 0;
  Error err =
      ops.write_shortcut ? ops.write_shortcut(path, fields) : platform::WriteShortcut(path, fields);
  if (err) return Wrap("create shortcut " + Quote(path), err);
  return {};
}

Error CreateShortcuts(const InstallLayout& layout, const ShellOps& ops) {
  if (layout.StartMenuDir.empty()) return {};
  // A folder creation failure is returned as it is, without the shortcut path.
  if (Error err = platform::CreateDirectories(layout.StartMenuDir, kShortcutFolderMode)) {
    return err;
  }
  // The deprecated names go only once the folder exists, before the new shortcut is written.
  RemoveDeprecatedStartMenuShortcuts(layout);
  const std::string target = nativepath::Join(layout.InstallDir, kDashboardExe);
  return CreateShortcut(nativepath::Join(layout.StartMenuDir, kStartMenuShortcut), target,
                        ConfigArgs(layout), layout.InstallDir, kProductName, ops);
}

Error CreateStartupShortcut(const InstallLayout& layout, const ShellOps& ops) {
  if (layout.StartupDir.empty()) return {};
  if (Error err = platform::CreateDirectories(layout.StartupDir, kShortcutFolderMode)) {
    return err;
  }
  const std::string target = nativepath::Join(layout.InstallDir, kDashboardExe);
  // The Startup shortcut opens the dashboard with `--start-hidden`; if it fails, the background
  // shortcut is not tried.
  if (Error err = CreateShortcut(nativepath::Join(layout.StartupDir, kStartupShortcut), target,
                                 ConfigArgs(layout) + " --start-hidden", layout.InstallDir,
                                 kProductName, ops)) {
    return err;
  }
  // Only the scope exactly "user" gets the background shortcut; "machine" and an empty scope stop
  // here.
  if (layout.Scope != "user") return {};
  // The runner is chosen by whether its program exists at this moment, so calling again after it
  // appears rewrites the shortcut.
  auto [program, args] = UserRunnerCommand(layout);
  return CreateShortcut(nativepath::Join(layout.StartupDir, kBackgroundShortcut), program,
                        QuoteArgs(args), layout.InstallDir, "Tavrune Agent Background", ops);
}

void RemoveDeprecatedStartMenuShortcuts(const InstallLayout& layout) {
  if (layout.StartMenuDir.empty()) return;
  for (const char* name : kDeprecatedStartMenuNames) {
    (void)platform::RemoveFile(nativepath::Join(layout.StartMenuDir, name));
  }
}

void RemoveShortcuts(const InstallLayout& layout) {
  // The user's Startup names are removed as well, so an all-users uninstall also stops the current
  // user's legacy and background entries; for a user layout the same folder is simply cleared
  // twice.
  RemoveFolder(layout.StartMenuDir);
  RemoveStartupNames(layout.StartupDir);
  RemoveStartupNames(layout.UserStartupDir);
}

std::vector<ShellEntry> OppositeScopeShortcutsPresent(const InstallLayout& layout) {
  std::vector<ShellEntry> present;
  for (ShellEntry& e : OppositeScopeShortcuts(layout)) {
    if (Exists(e.path)) present.push_back(std::move(e));
  }
  return present;
}

// Only entries whose stat succeeds and reports absence count as gone; a failed stat keeps the
// entry out.
std::vector<ShellEntry> ShellEntriesGone(const std::vector<ShellEntry>& entries) {
  std::vector<ShellEntry> gone;
  for (const ShellEntry& e : entries) {
    auto info = platform::StatNoFollow(e.path);
    if (info.ok() && !info->exists) gone.push_back(e);
  }
  return gone;
}

std::vector<ShellEntry> RemoveOppositeScopeShortcuts(const InstallLayout& layout) {
  // Taken before removing, so that the result can tell what was there and went; a second call,
  // with nothing present, returns empty.
  const std::vector<ShellEntry> present = OppositeScopeShortcutsPresent(layout);
  // Every entry is attempted, present or not, and each failure is ignored.
  for (const ShellEntry& e : OppositeScopeShortcuts(layout)) {
    if (e.folder) {
      RemoveFolder(e.path);
    } else {
      (void)platform::RemoveFile(e.path);
    }
  }
  return ShellEntriesGone(present);
}

std::vector<std::string> OtherScopeNotices(const InstallLayout& layout,
                                           const std::string& other_install,
                                           const std::vector<ShellEntry>& removed) {
  const bool machine = MachineScope(layout);
  std::vector<std::string> lines;
  if (!other_install.empty()) {
    lines.push_back(std::string("Another ") + kProductName + " installation is on this computer, " +
                    (machine ? "for the current user" : "for all users") + ", in " +
                    Quote(other_install) +
                    ": both report to the controller as one server (the same agent_uid and host "
                    "name).");
  }
  const std::string owner = machine ? "the current user's" : "the all-users";
  for (const ShellEntry& e : removed) {
    std::string line =
        "Removed " + owner + (e.folder ? " Start Menu folder " : " shortcut ") + Quote(e.path);
    // The background shortcut lives only in the user's Startup folder, so the extra notice applies
    // only when an all-users install removed it.
    if (machine && !e.folder && nativepath::Base(e.path) == kBackgroundShortcut) {
      line += ": the current user's agent no longer starts at sign-in";
    }
    lines.push_back(line + ".");
  }
  return lines;
}

void RemoveLegacyRuntime(const InstallLayout& layout) {
  // Only the "bin" tree below the data folder goes; the data folder and the rest of it stay.
  if (layout.DataDir.empty()) return;
  (void)platform::RemoveTree(nativepath::Join(layout.DataDir, "bin"));
}

std::string UninstallCommand(const InstallLayout& layout, bool quiet) {
  return "\"" + layout.SetupPath + "\" /uninstall" + (quiet ? " /quiet" : "") +
         (MachineScope(layout) ? " /machine" : " /user");
}

platform::RegistryHive UninstallHive(const InstallLayout& layout) {
  return MachineScope(layout) ? platform::RegistryHive::kLocalMachine
                              : platform::RegistryHive::kCurrentUser;
}

// Writes the strings, then the two DWORD flags, then the size. The first failed write returns with
// the value's name; values written before it stay in the key.
Error WriteUninstallRegistry(const InstallLayout& layout, const ShellOps& ops) {
  const platform::RegistryHive hive = UninstallHive(layout);
  auto key = ops.create_key ? ops.create_key(hive, kUninstallKeyPath)
                            : platform::CreateRegistryKey(hive, kUninstallKeyPath);
  if (!key.ok()) return Wrap("create uninstall registry key", key.error());
  const std::pair<const char*, std::string> strings[] = {
      {"DisplayName", kProductName},
      {"DisplayVersion", kAgentVersion},
      {"Publisher", std::string(kPublisher)},
      {"InstallLocation", layout.InstallDir},
      {"DisplayIcon", nativepath::Join(layout.InstallDir, kDashboardExe)},
      {"UninstallString", UninstallCommand(layout, /*quiet=*/false)},
      {"QuietUninstallString", UninstallCommand(layout, /*quiet=*/true)},
      {"InstallScope", layout.Scope},
  };
  for (const auto& [name, value] : strings) {
    if (Error err = (*key)->WriteString(name, value)) {
      return Wrap(std::string("write uninstall registry value ") + name, err);
    }
  }
  for (const char* name : {"NoModify", "NoRepair"}) {
    if (Error err = (*key)->WriteDword(name, 1)) {
      return Wrap(std::string("write uninstall registry value ") + name, err);
    }
  }
  // A folder that cannot be measured, or a failed size write, leaves `EstimatedSize` out without
  // failing the whole write.
  auto size = InstalledSizeKB(layout.InstallDir);
  if (size.ok()) {
    // The KiB count is capped at the largest DWORD, so a size that does not fit reads as
    // 4294967295 rather than wrapping.
    const uint32_t kib = *size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(*size);
    (void)(*key)->WriteDword("EstimatedSize", kib);
  }
  return {};
}

Error DeleteUninstallRegistry(const InstallLayout& layout, const ShellOps& ops) {
  const platform::RegistryHive hive = UninstallHive(layout);
  return ops.delete_key ? ops.delete_key(hive, kUninstallKeyPath)
                        : platform::DeleteRegistryKey(hive, kUninstallKeyPath);
}

// Walks the tree with an explicit stack of folders. A symlinked folder is counted with its own
// size, not followed, so a link loop cannot repeat. Any folder that cannot be listed fails the
// whole walk. Example: 6000000 and 4000000 bytes in two folders give 10000000 / 1024 = 9765.
Result<uint64_t> InstalledSizeKB(const std::string& folder) {
  uint64_t bytes = 0;
  std::vector<std::string> pending = {folder};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    auto entries = platform::ListDirectory(dir);
    if (!entries.ok()) return entries.error();
    for (const platform::DirEntry& e : *entries) {
      if (e.info.is_directory && !e.info.is_symlink) {
        pending.push_back(nativepath::Join(dir, e.name));
      } else {
        bytes += e.info.size;
      }
    }
  }
  return bytes / 1024;
}

std::pair<std::string, std::vector<std::string>> UserRunnerCommand(const InstallLayout& layout) {
  const std::string runner = nativepath::Join(layout.InstallDir, kRunnerExe);
  auto info = platform::StatNoFollow(runner);
  // The separate runner program takes only `--config`; the fallback dashboard needs `--run-agent`
  // first.
  if (info.ok() && info->exists) return {runner, {"--config", layout.ConfigPath}};
  return {nativepath::Join(layout.InstallDir, kDashboardExe),
          {"--run-agent", "--config", layout.ConfigPath}};
}

Error LaunchUserRunner(const InstallLayout& layout, const ShellOps& ops) {
  auto [program, args] = UserRunnerCommand(layout);
  return Launch("the per-user agent", program, args, layout.InstallDir, ops);
}

Error LaunchDashboard(const InstallLayout& layout, const ShellOps& ops, bool hidden) {
  std::vector<std::string> args = {"--config", layout.ConfigPath};
  // `--start-hidden` matches the Startup shortcut's arguments, so the dashboard starts in the
  // notification area.
  if (hidden) args.push_back("--start-hidden");
  return Launch("the dashboard", nativepath::Join(layout.InstallDir, kDashboardExe), args,
                layout.InstallDir, ops);
}

}  // namespace tavrune::setup
