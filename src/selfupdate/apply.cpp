/*
 * Starts the setup package that replaces this agent. ApplyWithOptions checks the version order and
 * whether an MSI can run, then claims a single process-wide in-flight slot and a per-target
 * cooldown entry under one mutex. It prepares the package through PreparePackage, builds the
 * installer command with InstallerCommand, and starts it through the injected launcher or
 * DefaultLauncher. OpenInstaller instead starts the EXE setup with its own interface. Test hooks
 * replace the platform check for setup packages and clear the shared apply state.
 */
#include "selfupdate/apply.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "base/win_cmdline.h"
#include "platform/child_process.h"
#include "platform/elevation.h"
#include "platform/known_folders.h"
#include "platform/machine_paths.h"
#include "platform/nativepath.h"
#include "platform/process.h"
#include "platform/setup_packages.h"
#include "platform/system_programs.h"

namespace tavrune::selfupdate {

namespace {

// Shared by every apply in the process; mu guards both fields. in_flight allows one apply at a
// time, and attempts holds the start time of each target key for the cooldown check.
struct ApplyState {
  std::mutex mu;
  bool in_flight = false;
  std::map<std::string, Time> attempts;  // target key -> last start
};

ApplyState& State() {
  static ApplyState* state = new ApplyState();  // never destroyed: workers may outlive main
  return *state;
}

// Override of platform::RunsSetupPackages for tests; when empty, the platform decides.
std::mutex g_runs_mu;
std::optional<bool> g_runs_for_testing;

// Lowercased text from the last dot, or "" when there is none or it lies in a folder name:
// "C:\a.b\setup" gives "", "Setup.EXE" gives ".exe".
std::string Extension(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  return ToLowerAscii(path.substr(dot));
}

// The folder part of a package path, in either separator; "" for none.
std::string FolderOf(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? "" : path.substr(0, sep);
}

// Compares case-insensitively, so "AGENT.MSI" counts as an MSI.
bool IsMsi(const std::string& file_name) {
  return EndsWith(ToLowerAscii(file_name), ".msi");
}

}  // namespace

Result<InstallerWait> DefaultLauncher(const LaunchSpec& spec) {
  // An empty working folder falls back to the program's own folder.
  const std::string dir = spec.working_dir.empty() ? FolderOf(spec.program) : spec.working_dir;
  if (spec.elevation_prompt) {
    // The elevation prompt takes one parameter string, so each argument is quoted and joined with
    // spaces. No process handle comes back, so the returned wait is empty.
    std::string parameters;
    for (const std::string& a : spec.args) {
      if (!parameters.empty()) parameters += ' ';
      parameters += wincmd::QuoteArg(a);
    }
    if (Error err = platform::OpenWithElevationPrompt(spec.program, parameters, dir)) return err;
    return InstallerWait();
  }
  platform::ChildOptions o;
  o.program = spec.program;
  o.args = spec.args;
  o.working_dir = dir;
  o.hidden = spec.hidden;
  o.detached = true;
  o.watched = true;
  o.windows_creation_flags = spec.creation_flags;
  // Not tied to this process: the installer replaces this agent. Its end is
  // watched only while this agent still runs.
  Result<std::unique_ptr<platform::ChildProcess>> child =
      platform::ChildProcess::Start(std::move(o));
  if (!child.ok()) return child.error();
  std::shared_ptr<platform::ChildProcess> started = std::move(child).value();
  // The shared pointer keeps the child alive for as long as the wait function exists. The wait
  // runs in one-hour slices and loops on timeout, so it returns only an exit code or a non-timeout
  // error.
  return InstallerWait([started]() -> Result<int> {
    for (;;) {
      Result<int> code = started->Wait(std::chrono::hours(1));
      if (code.ok() || !IsKind(code.error(), ErrorKind::kTimeout)) return code;
    }
  });
}

Result<LaunchSpec> InstallerCommand(const std::string& package_path, const std::string& log_path,
                                    const std::string& profile, bool machine_install,
                                    bool elevated) {
  const std::string lower = ToLowerAscii(package_path);
  LaunchSpec spec;
  spec.creation_flags = kSilentCreationFlags;
  spec.hidden = true;
  spec.working_dir = FolderOf(package_path);
  if (EndsWith(lower, ".msi")) {
    // An MSI runs only for a machine installation from an elevated process; any other combination
    // is refused before msiexec is looked up.
    if (!machine_install || !elevated) return Error::New(std::string(kErrMsiNeedsElevation));
    Result<std::string> msiexec = platform::SystemProgramPath("msiexec.exe");
    if (!msiexec.ok()) return msiexec.error();
    spec.program = *msiexec;
    // Silent install with no restart; the verbose log and the profile property are added only when
    // they are given.
    spec.args = {"/i", package_path, "/qn", "/norestart"};
    if (!log_path.empty()) {
      spec.args.push_back("/L*v");
      spec.args.push_back(log_path);
    }
    if (!profile.empty()) spec.args.push_back("INSTALL_PROFILE=" + profile);
    return spec;
  }
  if (EndsWith(lower, ".exe")) {
    spec.program = package_path;
    // The installation this agent belongs to, whatever its token: an
    // elevated per-user runner (UAC off, the built-in Administrator) still
    // updates the current user's installation. "/agent-update": the setup
    // installs only over that installation, so that one removed while the
    // setup waited for another run stays removed.
    spec.args = {machine_install ? "/machine" : "/user", "/quiet", "/norestart", "/agent-update"};
    if (!log_path.empty()) {
      spec.args.push_back("/log");
      spec.args.push_back(log_path);
    }
    if (!profile.empty()) {
      spec.args.push_back("/profile");
      spec.args.push_back(profile);
    }
    return spec;
  }
  // Any package that is neither .msi nor .exe is rejected.
  return Error::New("unsupported package type: " + package_path);
}

Result<InstallerWait> LaunchInstaller(const std::string& package_path, const std::string& log_path,
                                      const std::string& profile, bool machine_install,
                                      bool elevated, const InstallerLauncher& launcher) {
  Result<LaunchSpec> spec =
      InstallerCommand(package_path, log_path, profile, machine_install, elevated);
  if (!spec.ok()) return spec.error();
  // An empty launcher means the real DefaultLauncher.
  return launcher ? launcher(*spec) : DefaultLauncher(*spec);
}

Error OpenInstaller(const std::string& package_path, bool machine,
                    const InstallerLauncher& launcher) {
  // Only the EXE can show its own interface. The extension check ignores case, so "Setup.EXE"
  // passes.
  if (Extension(package_path) != ".exe") {
    return Error::New("interactive updates require the EXE installer");
  }
  LaunchSpec spec;
  spec.program = package_path;
  spec.working_dir = FolderOf(package_path);
  if (machine) {
    // No quiet flag here, so the setup shows its interface. A machine setup goes through the
    // elevation prompt, while a per-user one starts with interactive creation flags.
    spec.args = {"/machine", "/norestart"};
    spec.elevation_prompt = true;
  } else {
    spec.args = {"/user", "/norestart"};
    spec.creation_flags = kInteractiveCreationFlags;
  }
  spec.hidden = false;
  Result<InstallerWait> started = launcher ? launcher(spec) : DefaultLauncher(spec);
  // The wait function is dropped, so only a failure to start is reported.
  return started.ok() ? Error() : started.error();
}

bool MachineInstallation(const std::string& config_path) {
  // A given config path alone decides. Without one, the running executable must lie under Program
  // Files\Tavrune\Agent; any lookup failure counts as a per-user installation.
  if (!config_path.empty()) return platform::IsInsideMachineDataRoot(config_path);
  Result<std::string> self = platform::SelfExecutablePath();
  if (!self.ok()) return false;
  const std::string program_files = platform::KnownFolderPath(platform::KnownFolder::kProgramFiles);
  return !program_files.empty() &&
         platform::IsInsideMachinePath(nativepath::Join(program_files, "Tavrune", "Agent"), *self);
}

Error ApplyWithOptions(const Context& ctx, const client::Client& client,
                       std::string_view running_version, const LogFunc& log,
                       const ApplyOptions& options, const ApplyHooks& hooks) {
  const Manifest& m = options.manifest;
  const std::string& target = m.latest_version;
  const bool same = SameVersion(target, running_version);
  // The same version is a success that does nothing unless allow_same_version is set; any version
  // that is not newer is refused as a downgrade.
  if (same && !options.allow_same_version) return {};
  if (!same && !IsNewer(target, running_version)) {
    return Error::New("refusing to downgrade agent from " + std::string(running_version) + " to " +
                      target);
  }
  const bool elevated = hooks.elevated ? hooks.elevated() : platform::ProcessIsElevated();
  // Checked before the slot and the cooldown are taken, so a refused MSI does not start a
  // cooldown.
  if ((!options.machine_install || !elevated) && IsMsi(m.file_name)) {
    return Error::New(std::string(kErrMsiNeedsElevation));
  }

  auto now = [&hooks] { return hooks.now ? hooks.now() : Now(); };
  // The key joins VersionKey(target), the flavor and the install profile with "|", so each
  // combination has its own cooldown.
  const std::string key = VersionKey(target) + "|" + m.flavor + "|" + options.install_profile;
  ApplyState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mu);
    // A second apply while one runs fails at once. The cooldown applies only to a key that was
    // tried before, and skip_cooldown bypasses it.
    if (state.in_flight) return Error::New(std::string(kErrApplyInProgress));
    auto it = state.attempts.find(key);
    const Time t = now();
    if (it != state.attempts.end() && !options.skip_cooldown && t - it->second < kApplyCooldown) {
      return Error::New("installing " + target + " was already attempted at " +
                        FormatRFC3339(it->second) + "; retry after cooldown");
    }
    state.in_flight = true;
    // Recorded before the download: a failed download also starts the hour.
    state.attempts[key] = t;
  }
  // Clears in_flight on every return from here on, errors included; the attempt time stays
  // recorded.
  struct ClearInFlight {
    ApplyState& s;
    ~ClearInFlight() {
      std::lock_guard<std::mutex> lock(s.mu);
      s.in_flight = false;
    }
  } clear{state};

  if (log) log("self-update: downloading " + m.file_name + " (" + target + ")");
  PrepareOptions prepare;
  prepare.verifier = hooks.verifier;
  prepare.version_reader = hooks.version_reader;
  prepare.temp_root = hooks.temp_root;
  prepare.now = hooks.now;
  Result<PreparedPackage> pkg = PreparePackage(ctx, client, m, prepare);
  if (!pkg.ok()) return pkg.error();
  if (log) {
    log("self-update: checksum and signature verified; launching installer for " + target);
  }
  // Runs only after the package passed preparation and just before the installer starts.
  if (options.before_launch) options.before_launch();
  // The package stays held until the installer process has started.
  Result<InstallerWait> started =
      LaunchInstaller(pkg->path(), options.installer_log_path, options.install_profile,
                      options.machine_install, elevated, hooks.launcher);
  if (!started.ok()) {
    // On a failed start the package is discarded. Once the installer has started it is released
    // instead.
    pkg->Discard();
    return Wrap("launch installer", started.error());
  }
  pkg->Release();
  // An empty wait, as an elevation-prompt launch returns, never reaches the launched callback.
  if (options.launched && *started) options.launched(std::move(started).value());
  return {};
}

Error SelfUpdateUnsupported() {
  std::optional<bool> runs;
  {
    std::lock_guard<std::mutex> lock(g_runs_mu);
    runs = g_runs_for_testing;
  }
  // The test override wins; otherwise the platform decides, and a platform without setup packages
  // gets a kUnavailable error.
  if (runs.value_or(platform::RunsSetupPackages())) return {};
  return Error::New(std::string(kErrNoSelfUpdateOnLinux), ErrorKind::kUnavailable);
}

void SetRunsSetupPackagesForTesting(std::optional<bool> runs) {
  std::lock_guard<std::mutex> lock(g_runs_mu);
  g_runs_for_testing = runs;
}

// Clears the slot and every recorded attempt, so the next test starts without a cooldown.
void ResetApplyStateForTesting() {
  ApplyState& state = State();
  std::lock_guard<std::mutex> lock(state.mu);
  state.in_flight = false;
  state.attempts.clear();
}

}  // namespace tavrune::selfupdate
