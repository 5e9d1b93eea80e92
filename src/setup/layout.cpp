/*
 * Works out where one scope's installation, data, configuration and shortcuts live, tells whether
 * an installation is present in a folder, and checks an install's settings, CA file and payload
 * before anything is written. NewLayout reads its base folders through LayoutSources, which
 * SystemLayoutSources fills from the running system and which other callers can fill with fixed
 * values. PathWithin decides the uninstaller's scope and backs SelfInside. InstallPathPresent
 * backs the presence checks and OtherScopeInstallation.
 */
#include "setup/layout.h"

#include "base/strings.h"
#include "base/winpath.h"
#include "client/client.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/nativepath.h"
#include "platform/process.h"

namespace tavrune::setup {
namespace {

// The presence of either file marks a folder as an installation (InstallPathPresent), and this one
// also gives SetupPath.
constexpr char kSetupExe[] = "TavruneAgentSetup.exe";
constexpr char kAppExe[] = "tavrune-agent-app.exe";

// An empty result means the shortcut is skipped. A folder the system did not report comes back
// empty this way instead of as a relative path.
std::string ShortcutDir(const std::string& base, std::string_view leaf) {
  if (!nativepath::IsAbs(base)) return "";
  return nativepath::Join(base, "Microsoft", "Windows", "Start Menu", "Programs", leaf);
}

Error RequireAbsolute(std::string_view what, const std::string& path) {
  if (nativepath::IsAbs(path)) return Error();
  return Error::New(std::string(what) + " " + Quote(path) +
                    " is not an absolute path; the system did not report the folder");
}

}  // namespace

LayoutSources SystemLayoutSources() {
  using platform::KnownFolder;
  LayoutSources s;
  // Each lambda reads the system when NewLayout calls it, not when the sources are built.
  s.program_files = [] { return platform::KnownFolderPath(KnownFolder::kProgramFiles); };
  s.program_data = [] { return platform::KnownFolderPath(KnownFolder::kProgramData); };
  s.local_app_data = [] { return platform::KnownFolderPath(KnownFolder::kLocalAppData); };
  s.roaming_app_data = [] { return platform::KnownFolderPath(KnownFolder::kRoamingAppData); };
  s.self_path = [] { return platform::SelfExecutablePath(); };
  return s;
}

Result<InstallLayout> NewLayout(bool elevated, const Options& opts, const LayoutSources& src) {
  InstallLayout l;
  l.ProgramFiles = src.program_files();
  l.ProgramData = src.program_data();
  std::string local = src.local_app_data();
  std::string roaming = src.roaming_app_data();

  std::string machine_install = nativepath::Join(l.ProgramFiles, "Tavrune", "Agent");
  // An explicit machine request wins. Otherwise elevation picks machine unless user was asked. So
  // elevated with user gives user, not elevated with no flags gives user, and machine with user
  // gives machine.
  bool machine = opts.machine || (elevated && !opts.user);
  if (opts.uninstall && !opts.user) {
    // The all-users uninstaller started by a standard user still targets
    // the all-users installation.
    auto self = src.self_path();
    // If the executable's own path cannot be read, the scope chosen above stands.
    if (self.ok() && PathWithin(machine_install, *self)) machine = true;
  }

  // The user's shortcut folders are filled for both scopes, so an all-users run also knows where
  // the current user's shortcuts are.
  l.UserStartMenuDir = ShortcutDir(roaming, "Tavrune Agent");
  l.UserStartupDir = ShortcutDir(roaming, "Startup");
  const std::string user_install = nativepath::Join(local, "Programs", "Tavrune", "Agent");
  l.UserInstallDir = nativepath::IsAbs(user_install) ? user_install : "";
  if (machine) {
    l.Scope = "machine";
    l.InstallDir = machine_install;
    l.DataDir = nativepath::Join(l.ProgramData, "Tavrune", "Agent");
    l.StartMenuDir = ShortcutDir(l.ProgramData, "Tavrune Agent");
    // All-users shortcuts live under ProgramData, not the roaming profile.
    l.StartupDir = ShortcutDir(l.ProgramData, "Startup");
  } else {
    l.Scope = "user";
    l.InstallDir = user_install;
    l.DataDir = nativepath::Join(local, "Tavrune", "Agent");
    l.StartMenuDir = l.UserStartMenuDir;
    l.StartupDir = l.UserStartupDir;
  }
  l.ConfigDir = nativepath::Join(l.DataDir, "config");
  l.ConfigPath = nativepath::Join(l.ConfigDir, "agent.yaml");
  l.SetupPath = nativepath::Join(l.InstallDir, kSetupExe);
  // Only the install and data folders are checked. A relative base folder from a source makes the
  // joined path relative, so the layout is refused here and never used.
  if (Error err = RequireAbsolute("install folder", l.InstallDir); !err.ok()) return err;
  if (Error err = RequireAbsolute("data folder", l.DataDir); !err.ok()) return err;
  return l;
}

Result<InstallLayout> NewLayout(bool elevated, const Options& opts) {
  return NewLayout(elevated, opts, SystemLayoutSources());
}

bool PathWithin(std::string_view base, std::string_view target) {
  // Empty paths contain nothing and are in nothing, which also covers a layout folder left empty.
  if (base.empty() || target.empty()) return false;
  return winpath::IsInside(base, target);
}

bool SelfInside(std::string_view dir) {
  auto self = platform::SelfExecutablePath();
  if (!self.ok()) return false;
  return PathWithin(dir, *self);
}

bool InstallPathPresent(const std::string& dir) {
  // A status error counts as absent, and only the two marker files are looked at, not the folder
  // itself.
  for (const char* name : {kAppExe, kSetupExe}) {
    auto info = platform::StatNoFollow(nativepath::Join(dir, name));
    if (info.ok() && info->exists) return true;
  }
  return false;
}

bool UserInstallPresent() {
  auto local = platform::SystemKnownFolder(platform::KnownFolder::kLocalAppData);
  std::string dir = local && nativepath::IsAbs(*local) ? *local : "";
  if (dir.empty()) {
    // Only the variable itself, without the profile fallback.
    dir = platform::KnownFolderPath(platform::KnownFolder::kLocalAppData);
    if (!nativepath::IsAbs(dir)) return false;
  }
  return InstallPathPresent(nativepath::Join(dir, "Programs", "Tavrune", "Agent"));
}

bool MachineInstallPresent() {
  std::string pf = platform::KnownFolderPath(platform::KnownFolder::kProgramFiles);
  return InstallPathPresent(nativepath::Join(pf, "Tavrune", "Agent"));
}

std::string OtherScopeInstallation(const InstallLayout& layout) {
  std::string dir = layout.Scope == "machine"
                        ? layout.UserInstallDir
                        : nativepath::Join(layout.ProgramFiles, "Tavrune", "Agent");
  // A relative folder (an unreported local application data or Program Files) counts as no
  // installation.
  if (!nativepath::IsAbs(dir) || !InstallPathPresent(dir)) return "";
  return dir;
}

Error PreflightSettings(const Options& opts) {
  // The switches are applied to the default configuration, so a value is validated in the same
  // combination an install writes.
  config::Config cfg = config::Default();
  if (!opts.controllerURL.empty()) {
    auto url = config::NormalizeControllerURL(opts.controllerURL);
    if (!url.ok()) return Wrap("validate controller URL", url.error());
    cfg.controller_url = *url;
  }
  std::string profile = opts.profile;
  // The monitoring mode maps to a profile only when no profile is given: "disabled" gives
  // "infrastructure", and any other value gives "combined".
  if (profile.empty() && !opts.apmMode.empty()) {
    profile = opts.apmMode == "disabled" ? "infrastructure" : "combined";
  }
  if (!profile.empty()) {
    if (Error err = config::ApplyProfile(cfg, profile); !err.ok()) {
      return Wrap("validate monitoring profile", err);
    }
  }
  if (Error err = config::Validate(cfg); !err.ok()) {
    return Wrap("validate installation configuration", err);
  }
  return Error();
}

Error PreflightControllerCA(const Options& opts, const std::string& config_path) {
  if (opts.controllerCA.empty()) return Error();
  // The path as the installed configuration holds it, resolved as the
  // agent resolves it.
  std::string path = nativepath::Clean(TrimSpace(opts.controllerCA));
  // Example: "certs\ca.pem" with config_path "C:\ProgramData\Tavrune\Agent\config\agent.yaml" is
  // read as "C:\ProgramData\Tavrune\Agent\config\certs\ca.pem".
  if (!nativepath::IsAbs(path)) path = nativepath::Join(nativepath::Dir(config_path), path);
  auto certs = client::LoadControllerCAFile(path);
  if (certs.ok()) return Error();
  // The bad-value exit code marks a refused CA file as a fault of the command line.
  return WithExitCode(Wrap("validate controller CA file", certs.error()), kExitBadCommandLine);
}

Result<std::vector<PayloadFile>> PreflightInstall(const Options& opts,
                                                  const std::optional<std::string_view>& archive,
                                                  std::string_view installer_flavor) {
  if (Error err = PreflightSettings(opts); !err.ok()) return err;
  // The payload is read and verified only after the settings pass, so a bad switch fails before
  // any archive work.
  return VerifiedInstallerPayloads(archive, installer_flavor);
}

}  // namespace tavrune::setup
