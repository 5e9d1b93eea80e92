/*
 * Parses the command line into one mode and runs it only through the Operations callbacks, so
 * every outside effect comes from the caller's table. The mode flags are checked in a fixed order
 * (run-agent, apply-settings, settings, smoke) and the first one set wins; with none set, the
 * dashboard runs. The runner and dashboard modes first take a per-session named lock and step
 * aside when another instance already holds it. A failed mode prints its message on `err` and
 * exits with 1.
 */
#include "app.h"

#include "base/flags.h"

namespace tavrune::dashboard {
namespace {

constexpr const char* kSettingsSaveFailed = "Tavrune Settings could not be saved";

// Keeps the cause attached and puts the step's name in front of its text: the prefix "create
// dashboard instance lock: " with the cause "Access is denied" gives "create dashboard instance
// lock: Access is denied".
Error Prefixed(const char* prefix, const Error& cause) {
  return Error::WithCause(std::string(prefix) + cause.message(), cause);
}

Error Smoke(const std::string& config, const Operations& ops) {
  appstate::Snapshot s = ops.load(config);
  // An empty controller address is taken as a failed load.
  if (s.Config.ControllerURL.empty()) return Error::New("agent config is not readable");
  return {};
}

Error ApplySettings(const std::string& config, const std::string& controller,
                    const std::string& profile, const Operations& ops) {
  Error e = ops.save_settings(config, controller, profile);
  // The error is shown in a box and also returned, so it reaches `err` as well and the exit code
  // is 1.
  if (e) ops.show_error(kSettingsSaveFailed, e.message());
  return e;
}

Error Dashboard(const std::string& config, bool start_hidden, const Operations& ops) {
  bool running = false;
  auto lock = ops.acquire_instance(kDashboardMutex, &running);
  if (!lock.ok()) return Prefixed("create dashboard instance lock: ", lock.error());
  if (running) {
    // Releases this copy's lock before returning. A hidden second start raises nothing and just
    // exits with 0.
    lock.value().reset();
    if (!start_hidden) ops.show_existing_window();
    return {};
  }
  return ops.dashboard_window(config, start_hidden);
}

}  // namespace

Error RunUserAgent(const std::string& config, const Operations& ops) {
  bool running = false;
  auto lock = ops.acquire_instance(kUserRunnerMutex, &running);
  if (!lock.ok()) return Prefixed("create user runner instance lock: ", lock.error());
  // Another runner serves this logon session.
  if (running) return {};
  return ops.run_agent(config);
}

int Main(const std::vector<std::string>& argv, const Operations& ops, std::ostream& err) {
  FlagSet fs("tavrune-agent-app");
  std::string config, controller, profile;
  bool start_hidden = false, smoke = false, settings = false, apply = false, run_agent = false;
  fs.String("config", &config, appstate::DefaultConfigPath(), "agent config path");
  fs.Bool("start-hidden", &start_hidden, false, "start minimized to tray");
  fs.Bool("smoke", &smoke, false, "load state and exit");
  fs.Bool("settings", &settings, false, "open only agent settings");
  fs.Bool("apply-settings", &apply, false, "save controller and profile without installation");
  fs.String("controller", &controller, "", "controller address for settings save");
  fs.String("profile", &profile, "", "monitoring profile for settings save");
  fs.Bool("run-agent", &run_agent, false,
          "run the per-user background agent instead of the dashboard");
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      err << fs.Usage();
      return 0;
    case FlagSet::Outcome::kError:
      err << fs.error() << "\n" << fs.Usage();
      return 2;
  }

  Error e;
  if (run_agent) {
    e = RunUserAgent(config, ops);
  } else if (apply) {
    e = ApplySettings(config, controller, profile, ops);
  } else if (settings) {
    e = ops.settings_window(config);
  } else if (smoke) {
    e = Smoke(config, ops);
  } else {
    e = Dashboard(config, start_hidden, ops);
  }
  if (e) {
    err << e.message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tavrune::dashboard
