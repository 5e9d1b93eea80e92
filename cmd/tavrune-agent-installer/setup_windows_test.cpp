/*
 * Tests the setup and uninstall windows by running each one against an in-memory form, with a
 * script playing the user and a Machine supplying the Operations the windows act through. Machine
 * keeps real folders in a temporary directory for the layout, the install probes and existing
 * configuration. It records every install, removal, elevated relaunch, temporary relaunch and
 * dashboard launch. Gate lets a test hold the worker thread inside a transaction, inspect the
 * window's working state, then release it and pump posted GUI functions until progress reaches
 * 100. The records are written by the worker under Machine::mu and checked after RunWindow
 * returns.
 */
#include "setup_windows.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/fspath.h"
#include "base/strings.h"
#include "base/version.h"
#include "platform/nativepath.h"
#include "setup/layout.h"
#include "support/dashui/fake_form.h"
#include "support/temp_dir.h"

namespace tavrune::setupcli {
namespace {

using testing::FakeForm;
using namespace setupui;

// A fake step that the worker waits in while the gate is closed.
class Gate {
 public:
  // Called before the window runs, so the worker's next Wait blocks until Open; the gate starts
  // open, so tests that never close it pass straight through.
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  // Notifying while holding the lock, together with the predicate in Wait, means a Wait that
  // begins after Open returns at once instead of missing the wake-up.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // entered_ is set before blocking, so the test thread can see that the worker reached the gated
  // step even while it is still held there; cv_.wait releases mu_ while waiting.
  void Wait() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.wait(lk, [&] { return open_; });
  }
  // Never reset, so once the worker has waited here it reports true for the rest of the Machine's
  // life.
  bool Entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Open by default: the transactions of ungated tests run without waiting.
  bool open_ = true;
  bool entered_ = false;
};

// The machine the windows see: real folders in a temporary directory for
// the layout, the installation probes and an existing configuration; the
// transactions, relaunches and launches recorded. The worker thread writes
// the records; the test reads them after the worker has ended.
struct Machine {
  ::tavrune::testing::TempDir dir;
  // Passed to the windows as `elevated`; false makes an all-users choice go through
  // relaunch_elevated instead of install or uninstall.
  bool elevated = false;
  // "core" hides the profile radios; tests that need them set "apm", or " apm " to check that the
  // flavour is trimmed.
  std::string flavor = "core";
  // Returned for every path, so the uninstall window believes it runs from inside the installation
  // it removes.
  bool self_inside = false;

  // Guards every record below; the worker thread writes them and the test thread reads them only
  // after the window has closed.
  std::mutex mu;
  std::vector<std::vector<std::string>> elevated_runs;
  Error elevated_result;
  std::vector<std::vector<std::string>> temp_starts;
  std::vector<setup::Options> installs, uninstalls;
  std::vector<setup::InstallLayout> layouts;
  Error transaction_result;
  Gate transaction_gate;  // the install, the removal and the elevated copy wait here
  // Counted by launch_dashboard, so tests can tell whether the window or nobody started the
  // dashboard.
  int dashboard_launches = 0;
  // What launch_dashboard returns; a failure here is expected to be logged only, not to become the
  // window's result.
  Error launch_result;
  // What the install (or the elevated copy) does to the files.
  std::function<void()> changes;

  // All layout roots live under the temporary directory, so nothing outside it is touched.
  std::string ProgramFiles() const { return dir.Join("Program Files"); }
  std::string LocalAppData() const { return dir.Join("Local"); }
  // The folder the tests expect an all-users install to use; compared with the InstallDir of the
  // layout the transaction received.
  std::string MachineInstallDir() const {
    return nativepath::Join(ProgramFiles(), "Tavrune", "Agent");
  }
  // The folder the tests expect a current-user install to use, under LocalAppData.
  std::string UserInstallDir() const {
    return nativepath::Join(LocalAppData(), "Programs", "Tavrune", "Agent");
  }
  // One file inside the all-users folder is what these tests use to make machine_install_present
  // report a copy.
  void InstallMachine() { dir.WriteFile("Program Files/Tavrune/Agent/tavrune-agent-app.exe", "x"); }
  // Likewise one file in the current user's folder makes user_install_present report that copy.
  void InstallUser() { dir.WriteFile("Local/Programs/Tavrune/Agent/TavruneAgentSetup.exe", "x"); }

  // Builds fresh Operations on each call; every lambda captures `this`, so the Machine must
  // outlive the window run that uses them.
  Operations Ops() {
    Operations ops;
    ops.flavor = flavor;
    ops.layout.program_files = [this] { return ProgramFiles(); };
    ops.layout.program_data = [this] { return dir.Join("ProgramData"); };
    ops.layout.local_app_data = [this] { return LocalAppData(); };
    ops.layout.roaming_app_data = [this] { return dir.Join("Roaming"); };
    // A fixed path for the running setup program; self_inside decides whether the window treats it
    // as inside the installation.
    ops.layout.self_path = [this] { return Result<std::string>(dir.Join("dl/Setup.exe")); };
    ops.user_install_present = [this] { return setup::InstallPathPresent(UserInstallDir()); };
    ops.machine_install_present = [this] { return setup::InstallPathPresent(MachineInstallDir()); };
    ops.self_inside = [this](const std::string&) { return self_inside; };
    // A fixed timestamp makes every log line predictable, e.g. "Setup is ready." becomes
    // "[12:00:00] Setup is ready.".
    ops.timestamped = [](std::string_view text) { return "[12:00:00] " + std::string(text); };
    // Makes the install or removal stub for the given record list; it waits at the gate before
    // taking mu, so the lock is held only while applying changes and recording.
    auto transaction = [this](std::vector<setup::Options>* seen) {
      return [this, seen](const setup::InstallLayout& layout, const setup::Options& o) {
        transaction_gate.Wait();
        std::lock_guard lk(mu);
        // The simulated file changes happen before the call returns, so the window sees them when
        // it compares the machine afterwards.
        if (changes) changes();
        seen->push_back(o);
        layouts.push_back(layout);
        return transaction_result;
      };
    };
    // Both transactions share one gate, one result and the layouts record; only the options list
    // differs.
    ops.install = transaction(&installs);
    ops.uninstall = transaction(&uninstalls);
    // Gated too, so the elevated path also shows its working state; it records the argument list
    // exactly as the window built it.
    ops.relaunch_elevated = [this](const std::vector<std::string>& args) {
      transaction_gate.Wait();
      std::lock_guard lk(mu);
      if (changes) changes();
      elevated_runs.push_back(args);
      return elevated_result;
    };
    // Not gated and always succeeds; the test only checks the arguments the uninstall window hands
    // to its temporary copy.
    ops.relaunch_uninstall_ui_from_temp = [this](const std::vector<std::string>& args) {
      std::lock_guard lk(mu);
      temp_starts.push_back(args);
      return Error();
    };
    // The layout argument is ignored; only the number of launches is recorded.
    ops.launch_dashboard = [this](const setup::InstallLayout&) {
      std::lock_guard lk(mu);
      ++dashboard_launches;
      return launch_result;
    };
    return ops;
  }
};

using Script = std::function<void(FakeForm&)>;

// Runs a window with the in-memory form, `script` playing the user; `log`
// receives the log pane as the script left it.
Error RunWindow(bool uninstall, Machine& m, const setup::Options& opts, const Script& script,
                std::string* log = nullptr) {
  // The script runs on the calling thread inside the runner, as the real form loop would; the
  // runner itself returns no error, so any failure RunWindow reports comes from the window code.
  FormRunner runner = [&](const dashui::form::Spec& spec, const dashui::form::Handlers& h) {
    FakeForm f(spec, h);
    f.Open();
    script(f);
    // The log is copied before the FakeForm is destroyed, so a test can inspect it after the
    // window has gone.
    if (log) *log = f.Text(kLogs);
    return Error();
  };
  // Each call to m.Ops() builds new Operations, but they all refer back to the same Machine
  // records.
  return uninstall ? RunUninstallUI(opts, m.elevated, m.Ops(), runner)
                   : RunSetupUI(opts, m.elevated, m.Ops(), runner);
}

// Progress reaches 100 after both success and failure (AFailedInstallIsTheResult waits for it,
// then checks the failure text), so this marks the worker's end, not success.
bool Finished(FakeForm& f) {
  return f.Progress(kProgress) == 100;
}

// Install starts disabled until the policy is accepted, so kAccept must be pressed first; an
// ASSERT here ends only this helper, not the calling test.
void AcceptAndInstall(FakeForm& f) {
  ASSERT_TRUE(f.Press(kAccept));
  ASSERT_TRUE(f.Press(kAction));
}

// Waits until the worker is inside the gated step, running what it posted.
void PumpUntilEntered(FakeForm& f, Gate& gate) {
  ASSERT_TRUE(f.PumpUntil([&] { return gate.Entered(); }));
  f.Pump();
}

// Log checks use substrings because lines may carry the timestamp prefix or trailing text.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- the setup window -------------------------------------------------------

TEST(SetupWindowTest, PreselectsTheScopeFromWhatIsInstalled) {
  // Each row gives which copies exist, the scope switch, elevation and the scope expected ticked.
  // For example, only a user copy and no switch ticks the current user; both copies tick all
  // users; the /user switch wins even over an all-users copy.
  const struct {
    bool user_present, machine_present;
    const char* switch_;  // "", "user" or "machine"
    bool elevated;
    int ticked;
  } cases[] = {
      {false, false, "", false, kMachineScope}, {true, false, "", false, kUserScope},
      {true, true, "", false, kMachineScope},   {false, true, "", false, kMachineScope},
      {true, true, "user", true, kUserScope},   {true, false, "machine", false, kMachineScope},
  };
  // A fresh Machine per case, so files written for one row never leak into the next.
  for (const auto& c : cases) {
    Machine m;
    m.elevated = c.elevated;
    if (c.user_present) m.InstallUser();
    if (c.machine_present) m.InstallMachine();
    setup::Options o;
    // The switch string maps to at most one of the two scope options; "" sets neither.
    o.user = std::string(c.switch_) == "user";
    o.machine = std::string(c.switch_) == "machine";
    Error err = RunWindow(false, m, o, [&](FakeForm& f) {
      // Exactly one scope radio is ticked: the expected one on, the other off.
      int other = c.ticked == kUserScope ? kMachineScope : kUserScope;
      EXPECT_TRUE(f.Checked(c.ticked)) << c.user_present << c.machine_present << c.switch_;
      EXPECT_FALSE(f.Checked(other));
      // The policy starts cleared, so Install starts disabled.
      EXPECT_FALSE(f.Checked(kAccept));
      EXPECT_FALSE(f.Enabled(kAction));
      EXPECT_TRUE(f.Checked(kStartMenu));
      EXPECT_TRUE(f.Checked(kLaunchAfter));
      // Cancel before any install closes the window and yields no error.
      f.Press(kCancel);
      EXPECT_TRUE(f.closed());
    });
    EXPECT_TRUE(err.ok()) << err.message();
  }
}

// Switch values always win; a readable configuration fills only the fields the switches left
// empty. A damaged file or no file leaves the built-in default address and the infrastructure
// profile. In the second row, both typed switches replace the kept address and the apm profile.
TEST(SetupWindowTest, AnExistingConfigurationFillsOnlyWhatTheCommandLineLeftOpen) {
  const struct {
    std::string config;  // of the current user's installation; "" none
    std::string url_switch, profile_switch;
    std::string address;
    int profile;
  } cases[] = {
      {"controller_url: https://kept.example:8443\napm:\n  profile: apm\n", "", "",
       "https://kept.example:8443", kProfileAPM},
      {"controller_url: https://kept.example:8443\napm:\n  profile: apm\n", "https://typed.example",
       "combined", "https://typed.example", kProfileCombined},
      {"controller_url: [damaged\n", "", "", config::Default().controller_url,
       kProfileInfrastructure},
      {"", "", "", config::Default().controller_url, kProfileInfrastructure},
  };
  for (const auto& c : cases) {
    Machine m;
    // The apm flavour makes the profile radios exist, so the configured profile can be shown
    // ticked.
    m.flavor = "apm";
    m.InstallUser();
    // The current user's configuration file; with a user copy present and no switch, the window
    // reads this one.
    if (!c.config.empty()) m.dir.WriteFile("Local/Tavrune/Agent/config/agent.yaml", c.config);
    setup::Options o;
    o.controllerURL = c.url_switch;
    o.profile = c.profile_switch;
    RunWindow(false, m, o, [&](FakeForm& f) {
      EXPECT_EQ(f.Text(kControllerURL), c.address) << c.config;
      EXPECT_TRUE(f.Checked(c.profile)) << c.config;
      EXPECT_TRUE(f.Checked(kUserScope));
      f.Press(kCancel);
    });
  }
}

// The core package's page: fixed title and sizes, no profile radios, and the initial status, log,
// action label and policy text.
TEST(SetupWindowTest, PageOfTheCorePackage) {
  Machine m;
  RunWindow(false, m, {}, [&](FakeForm& f) {
    const auto& spec = f.spec();
    EXPECT_EQ(spec.title, "Tavrune Agent Setup");
    EXPECT_EQ(spec.min, (dashui::Size{640, 680}));
    EXPECT_EQ(spec.initial, (dashui::Size{670, 730}));
    EXPECT_GT(spec.icon.width, 0);
    for (int id : {kProfileCombined, kProfileInfrastructure, kProfileAPM}) {
      EXPECT_FALSE(f.Exists(id));
    }
    EXPECT_EQ(f.Text(kStatus), "Ready to install");
    EXPECT_EQ(f.Foreground(kStatus), kMutedText);
    EXPECT_EQ(f.Text(kLogs), "[12:00:00] Setup is ready.");
    EXPECT_EQ(f.Text(kAction), "Install");
    EXPECT_EQ(f.Text(kControllerURL), config::Default().controller_url);
    EXPECT_EQ(f.Text(kPolicyText),
              "Tavrune Agent runs in the background to collect configured endpoint inventory, "
              "diagnostics, and activity logs for your organization.\r\n\r\nInstall Tavrune Agent "
              "only on authorized devices. By continuing, you confirm that you are permitted to "
              "install the agent, allow it to start with Windows, and allow it to connect to the "
              "configured controller endpoint.");
    // The header: the band, its title and the package's name.
    const auto& header = spec.root.children.at(0);
    EXPECT_EQ(header.fixed_height, 78);
    EXPECT_EQ(header.background, kHeader);
    EXPECT_EQ(header.children.at(1).children.at(0).text, "Install Tavrune Agent");
    EXPECT_EQ(header.children.at(1).children.at(1).text,
              std::string("Version ") + kAgentVersion + " | Server monitoring");
    // The root's third child has a fixed height of 58.
    EXPECT_EQ(spec.root.children.at(2).fixed_height, 58);
    f.Press(kCancel);
  });
}

// A core-package install while elevated with nothing installed: it goes to all users. The typed
// host is trimmed, stripped of trailing slashes and given https. The requested apm profile becomes
// infrastructure with APM disabled, and the CA path passes through unchanged.
TEST(SetupWindowTest, CorePackageInstallsServerMonitoringWithTheTypedHost) {
  Machine m;
  m.elevated = true;
  setup::Options o;
  o.profile = "apm";  // not available in this package
  o.controllerCA = "C:\\ca.pem";
  // Closed so the worker stays inside the install until the test has checked the working state.
  m.transaction_gate.Close();
  std::string log;
  Error err = RunWindow(
      false, m, o,
      [&](FakeForm& f) {
        f.Type(kControllerURL, "  ctl.example.com//  ");
        AcceptAndInstall(f);
        // A second press before the window turned to working starts nothing.
        EXPECT_TRUE(f.Press(kAction));
        PumpUntilEntered(f, m.transaction_gate);
        // Working: every input that exists is disabled, and closing is refused.
        for (int id : {kUserScope, kMachineScope, kControllerURL, kStartMenu, kLaunchAfter, kAccept,
                       kAction, kCancel}) {
          EXPECT_FALSE(f.Enabled(id)) << id;
        }
        // 45 is the progress shown while the install transaction runs here; the elevated path
        // shows 30 and the elevated removal 35.
        EXPECT_EQ(f.Progress(kProgress), 45);
        f.ClickClose();
        EXPECT_FALSE(f.closed());
        EXPECT_EQ(f.Text(kStatus), "Setup is applying changes and cannot be closed yet.");
        EXPECT_EQ(f.Foreground(kStatus), kWarning);
        // Releasing the gate lets the install finish; the test then pumps the posted updates until
        // progress reaches 100.
        m.transaction_gate.Open();
        ASSERT_TRUE(f.PumpUntil([&] { return Finished(f); }));
        EXPECT_EQ(f.Text(kStatus),
                  "Tavrune Agent is installed. Its authorization request will appear in Vorrel.");
        EXPECT_EQ(f.Foreground(kStatus), kSuccess);
        EXPECT_EQ(f.Text(kAction), "Finish");
        EXPECT_FALSE(f.Visible(kCancel));
        // Once the worker has ended, closing is no longer refused.
        f.ClickClose();  // after completion the window closes
        EXPECT_TRUE(f.closed());
      },
      &log);
  EXPECT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(m.installs.size(), 1u);
  const setup::Options& got = m.installs[0];
  EXPECT_EQ(got.controllerURL, "https://ctl.example.com");
  EXPECT_EQ(got.profile, "infrastructure");
  EXPECT_EQ(got.apmMode, "disabled");
  EXPECT_EQ(got.controllerCA, "C:\\ca.pem");
  EXPECT_TRUE(got.quiet);
  EXPECT_TRUE(got.machine);
  EXPECT_FALSE(got.user);
  EXPECT_FALSE(got.noStartMenu);
  EXPECT_EQ(m.layouts.at(0).InstallDir, m.MachineInstallDir());
  EXPECT_EQ(m.dashboard_launches, 1);
  // "Install location: " is checked without its path or timestamp; the other lines are checked
  // with the fixed timestamp.
  for (const char* line : {"[12:00:00] Preparing installation layout",
                           "Install location: ", "[12:00:00] Installing files and configuration",
                           "[12:00:00] Finalizing shortcuts and startup registration",
                           "[12:00:00] Tavrune Agent dashboard launched.",
                           "[12:00:00] Installation completed successfully."}) {
    EXPECT_TRUE(Contains(log, line)) << line << " in\n" << log;
  }
}

// Each profile radio maps to a profile and an APM mode; only infrastructure disables APM. The
// flavour " apm " checks that surrounding spaces are trimmed before the core test.
TEST(SetupWindowTest, APMPackageProfiles) {
  const struct {
    int pressed;
    std::string profile, apm;
  } cases[] = {
      {kProfileCombined, "combined", "enabled"},
      {kProfileInfrastructure, "infrastructure", "disabled"},
      {kProfileAPM, "apm", "enabled"},
  };
  for (const auto& c : cases) {
    Machine m;
    m.flavor = " apm ";
    m.elevated = true;
    RunWindow(false, m, {}, [&](FakeForm& f) {
      ASSERT_TRUE(f.Press(c.pressed));
      AcceptAndInstall(f);
      ASSERT_TRUE(f.PumpUntil([&] { return Finished(f); }));
      // Pressing Finish closes the window so RunWindow returns.
      f.Press(kAction);
    });
    ASSERT_EQ(m.installs.size(), 1u);
    EXPECT_EQ(m.installs[0].profile, c.profile);
    EXPECT_EQ(m.installs[0].apmMode, c.apm);
  }
}

// An address the window refuses stops before any install: error status, action and field still
// enabled, progress 0. The log records the reason. The last row is accepted by the basic checks
// but refused by the install configuration check, because plain http to a non-loopback host is not
// allowed.
TEST(SetupWindowTest, ARefusedAddressLeavesTheWindowReady) {
  const struct {
    std::string typed;
    std::string log;
  } cases[] = {
      {"   ", "Controller validation failed: controller URL is required"},
      {"ftp://ctl.example", "Controller validation failed: controller_url must use http or https"},
      {"https://", "Controller validation failed: controller_url must include a host"},
      // Plain http to another host: what the install would refuse.
      {"http://ctl.example",
       "Controller validation failed: validate installation configuration: controller_url must "
       "use https for non-loopback connections"},
  };
  for (const auto& c : cases) {
    Machine m;
    m.elevated = true;
    std::string log;
    RunWindow(false, m, {}, [&](FakeForm& f) {
      f.Type(kControllerURL, c.typed);
      AcceptAndInstall(f);
      f.Pump();
      EXPECT_EQ(f.Text(kStatus), "Enter a valid HTTPS controller URL before continuing.");
      EXPECT_EQ(f.Foreground(kStatus), kErrorColor);
      EXPECT_TRUE(f.Enabled(kAction));
      EXPECT_TRUE(f.Enabled(kControllerURL));
      EXPECT_EQ(f.Progress(kProgress), 0);
      // Captured before the correction, so only the refused attempt's messages are checked.
      log = f.Text(kLogs);
      // Corrected, the same window installs.
      f.Type(kControllerURL, "http://127.0.0.1:8080");
      ASSERT_TRUE(f.Press(kAction));
      ASSERT_TRUE(f.PumpUntil([&] { return Finished(f); }));
      f.Press(kAction);
    });
    EXPECT_TRUE(Contains(log, "[12:00:00] " + c.log)) << log;
    // Exactly one install, the corrected one, shows that the refused attempt never reached
    // ops.install.
    ASSERT_EQ(m.installs.size(), 1u) << c.typed;
    EXPECT_EQ(m.installs[0].controllerURL, "http://127.0.0.1:8080");
  }
}

// An all-users install beside the current user's: the log pane names that
// installation, which reports as the same server, and the current user's
// shortcut that the install removed, whether the window installed itself or
// through its elevated copy.
TEST(SetupWindowTest, TheLogNamesTheOtherInstallationAndTheShortcutThatWent) {
  // Runs once elevated, where the window installs itself, and once not elevated, where it goes
  // through the elevated copy; both must log the same lines.
  for (bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "installed by the window" : "installed by the elevated copy");
    Machine m;
    m.elevated = elevated;
    m.InstallUser();
    const std::string startup = nativepath::Join(m.dir.Join("Roaming"), "Microsoft", "Windows",
                                                 "Start Menu", "Programs", "Startup");
    const std::string background = nativepath::Join(startup, "Tavrune Agent Background.lnk");
    m.dir.WriteFile(
        "Roaming/Microsoft/Windows/Start Menu/Programs/Startup/Tavrune Agent "
        "Background.lnk",
        "x");
    m.dir.WriteFile("Roaming/Microsoft/Windows/Start Menu/Programs/Startup/Other.lnk", "x");
    // Simulates the install removing the current user's background shortcut; Other.lnk stays, so
    // the log must name only the file that disappeared.
    m.changes = [&] { std::filesystem::remove(PathFromUtf8(background)); };
    setup::Options o;
    // The machine switch forces the all-users scope beside the existing current-user copy.
    o.machine = true;
    std::string log;
    Error err = RunWindow(
        false, m, o,
        [&](FakeForm& f) {
          AcceptAndInstall(f);
          ASSERT_TRUE(f.PumpUntil([&] { return Finished(f); }));
          f.Press(kAction);
        },
        &log);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(Contains(log,
                         "[12:00:00] Another Tavrune Agent installation is on this computer, "
                         "for the current user, in " +
                             Quote(m.UserInstallDir()) +
                             ": both report to the controller as one server (the same "
                             "agent_uid and host name).\r\n"))
        << log;
    const std::string removed = "[12:00:00] Removed the current user's shortcut " +
                                Quote(background) +
                                ": the current user's agent no longer starts at sign-in.";
    EXPECT_TRUE(Contains(log, removed)) << log;
    EXPECT_FALSE(Contains(log, "Other.lnk")) << log;
  }
}

// Press returns false on a disabled control: Install does nothing until the policy is ticked, and
// unticking it disables Install again.
TEST(SetupWindowTest, PolicyGatesInstall) {
  Machine m;
  m.elevated = true;
  RunWindow(false, m, {}, [&](FakeForm& f) {
    EXPECT_FALSE(f.Press(kAction));
    ASSERT_TRUE(f.Press(kAccept));
    EXPECT_TRUE(f.Enabled(kAction));
    ASSERT_TRUE(f.Press(kAccept));
    EXPECT_FALSE(f.Enabled(kAction));
    f.Press(kCancel);
  });
  EXPECT_TRUE(m.installs.empty());
}

// Not elevated, with all users ticked by default, the window runs the elevated copy with these
// exact arguments in this order. /no-start-menu appears only when the shortcut box is cleared, and
// /norestart comes from the switch. The dashboard is launched by this window only after approval
// and only with "launch after" ticked.
TEST(SetupWindowTest, AllUsersWithoutElevationRunsTheElevatedCopy) {
  const struct {
    bool start_menu, launch;
    Error approval;
    std::vector<std::string> args;
  } cases[] = {
      {true,
       true,
       Error(),
       {"/quiet", "/machine", "/norestart", "CONTROLLER_URL=https://ctl.example", "APM_ENABLED=0",
        "INSTALL_PROFILE=infrastructure"}},
      {false,
       false,
       Error(),
       {"/quiet", "/machine", "/no-start-menu", "/norestart", "CONTROLLER_URL=https://ctl.example",
        "APM_ENABLED=0", "INSTALL_PROFILE=infrastructure"}},
      {true,
       true,
       Error::New("administrator approval is required: The operation was canceled by the user."),
       {"/quiet", "/machine", "/norestart", "CONTROLLER_URL=https://ctl.example", "APM_ENABLED=0",
        "INSTALL_PROFILE=infrastructure"}},
  };
  for (const auto& c : cases) {
    Machine m;
    m.elevated_result = c.approval;
    m.transaction_gate.Close();
    setup::Options o;
    // Passed through to the elevated copy as /norestart.
    o.noRestart = true;
    std::string log;
    Error err = RunWindow(
        false, m, o,
        [&](FakeForm& f) {
          EXPECT_TRUE(f.Checked(kMachineScope));
          if (!c.start_menu) f.Press(kStartMenu);
          if (!c.launch) f.Press(kLaunchAfter);
          f.Type(kControllerURL, "ctl.example");
          AcceptAndInstall(f);
          PumpUntilEntered(f, m.transaction_gate);
          EXPECT_EQ(f.Progress(kProgress), 30);
          EXPECT_EQ(f.Text(kStatus), "Opening administrator approval");
          EXPECT_EQ(f.Foreground(kStatus), kAccent);
          m.transaction_gate.Open();
          ASSERT_TRUE(f.PumpUntil([&] { return Finished(f); }));
          if (c.approval.ok()) {
            EXPECT_EQ(f.Text(kStatus), "Tavrune Agent was installed successfully for all users.");
            f.Press(kAction);
          } else {
            // A refused approval is shown as a setup failure: Install and the policy box stay
            // disabled, and Cancel becomes Close.
            EXPECT_EQ(f.Text(kStatus), "Setup failed: " + c.approval.message());
            EXPECT_EQ(f.Foreground(kStatus), kErrorColor);
            EXPECT_FALSE(f.Enabled(kAction));
            EXPECT_FALSE(f.Enabled(kAccept));
            EXPECT_EQ(f.Text(kCancel), "Close");
            f.Press(kCancel);
          }
          EXPECT_TRUE(f.closed());
        },
        &log);
    // The elevated copy's failure is the window's result; after approval the result carries no
    // error.
    EXPECT_EQ(err.message(), c.approval.message());
    ASSERT_EQ(m.elevated_runs.size(), 1u);
    EXPECT_EQ(m.elevated_runs[0], c.args);
    EXPECT_TRUE(m.installs.empty());
    // The elevated copy does the install, so this window never calls ops.install nor logs the
    // install step.
    EXPECT_FALSE(Contains(log, "Installing files and configuration")) << log;
    EXPECT_EQ(m.dashboard_launches, c.approval.ok() && c.launch ? 1 : 0);
    EXPECT_FALSE(Contains(log, "dashboard launched")) << log;
  }
}

// Not elevated, with the user switch, the window runs the install itself in the current user's
// layout. Its failure becomes the window's result and is logged. launch_result is set only to show
// that a failed install never launches the dashboard.
TEST(SetupWindowTest, AFailedInstallIsTheResult) {
  Machine m;
  m.elevated = false;
  m.transaction_result = Error::New("stage payload: disk full");
  m.launch_result = Error::New("unused");
  setup::Options o;
  o.user = true;
  std::string log;
  Error err = RunWindow(
      false, m, o,
      [&](FakeForm& f) {
        AcceptAndInstall(f);
        ASSERT_TRUE(f.PumpUntil([&] { return Finished(f); }));
        EXPECT_EQ(f.Text(kStatus), "Setup failed: stage payload: disk full");
        EXPECT_EQ(f.Foreground(kStatus), kErrorColor);
        EXPECT_FALSE(f.Enabled(kAction));
        EXPECT_FALSE(f.Enabled(kControllerURL));
        // After a failure only Cancel stays enabled, and closing is allowed again.
        EXPECT_TRUE(f.Enabled(kCancel));
        f.ClickClose();
        EXPECT_TRUE(f.closed());
      },
      &log);
  EXPECT_EQ(err.message(), "stage payload: disk full");
  EXPECT_TRUE(Contains(log, "[12:00:00] Error: stage payload: disk full")) << log;
  EXPECT_EQ(m.dashboard_launches, 0);
  ASSERT_EQ(m.installs.size(), 1u);
  EXPECT_TRUE(m.installs[0].user);
  EXPECT_EQ(m.layouts.at(0).InstallDir, m.UserInstallDir());
}

// A dashboard that fails to start is logged, but the install still finishes with Finish and no
// error.
TEST(SetupWindowTest, ADashboardThatFailsToStartIsOnlyLogged) {
  Machine m;
  m.elevated = true;
  m.launch_result = Error::New("start tavrune-agent-app.exe: access denied");
  std::string log;
  Error err = RunWindow(
      false, m, {},
      [&](FakeForm& f) {
        AcceptAndInstall(f);
        ASSERT_TRUE(f.PumpUntil([&] { return Finished(f); }));
        EXPECT_EQ(f.Text(kAction), "Finish");
        f.Press(kAction);
      },
      &log);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(Contains(log, "Dashboard launch failed: start tavrune-agent-app.exe: access denied"));
}

// ---- the uninstall window ---------------------------------------------------

TEST(UninstallWindowTest, PreselectsTheCurrentUserCopy) {
  // The current user's copy is preferred when it exists or when neither copy is found; all users
  // is ticked only when it alone is found, unless a switch picks the scope. The note under the
  // scopes describes what was detected.
  const struct {
    bool user_present, machine_present;
    const char* switch_;
    int ticked;
    std::string note;
  } cases[] = {
      {true, true, "", kUserScope,
       "Choose the installed copy to remove. A current-user install and an all-users install "
       "were detected."},
      {false, false, "", kUserScope,
       "Choose the installed copy to remove. No all-users install was detected in Program "
       "Files."},
      {false, true, "", kMachineScope,
       "Choose the installed copy to remove. All-users removal requires administrator "
       "approval."},
      {true, true, "machine", kMachineScope,
       "Choose the installed copy to remove. A current-user install and an all-users install "
       "were detected."},
      {false, true, "user", kUserScope,
       "Choose the installed copy to remove. All-users removal requires administrator "
       "approval."},
  };
  for (const auto& c : cases) {
    Machine m;
    if (c.user_present) m.InstallUser();
    if (c.machine_present) m.InstallMachine();
    setup::Options o;
    o.uninstall = true;
    o.user = std::string(c.switch_) == "user";
    o.machine = std::string(c.switch_) == "machine";
    RunWindow(true, m, o, [&](FakeForm& f) {
      EXPECT_EQ(f.spec().title, "Tavrune Agent Uninstall");
      EXPECT_TRUE(f.Checked(c.ticked)) << c.note;
      EXPECT_FALSE(f.Checked(c.ticked == kUserScope ? kMachineScope : kUserScope));
      EXPECT_EQ(f.Text(kScopeNote), c.note);
      EXPECT_EQ(f.Text(kStatus), "Ready to uninstall");
      EXPECT_EQ(f.Text(kLogs), "[12:00:00] Uninstall is ready.");
      EXPECT_FALSE(f.Checked(kPurge));
      // Either copy can still be chosen.
      EXPECT_TRUE(f.Press(kMachineScope));
      EXPECT_FALSE(f.Checked(kUserScope));
      f.Press(kCancel);
    });
  }
}

// Run from inside the installation, the uninstaller hands off to a temporary copy instead of
// removing. It passes the chosen scope, the ticked purge box, /from-temp and /auto-uninstall, then
// closes by itself without calling ops.uninstall.
TEST(UninstallWindowTest, FromInsideTheInstallationHandsOffToATemporaryCopy) {
  Machine m;
  m.InstallUser();
  m.self_inside = true;
  setup::Options o;
  o.uninstall = true;
  std::string log;
  Error err = RunWindow(
      true, m, o,
      [&](FakeForm& f) {
        ASSERT_TRUE(f.Press(kPurge));
        ASSERT_TRUE(f.Press(kAction));
        // The window closes by itself after starting the temporary copy, so the test waits for the
        // close rather than for progress.
        ASSERT_TRUE(f.PumpUntil([&] { return f.closed(); }));
        log = f.Text(kLogs);
      },
      nullptr);
  EXPECT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(m.temp_starts.size(), 1u);
  EXPECT_EQ(m.temp_starts[0], (std::vector<std::string>{"/uninstall", "/user", "/purge",
                                                        "/from-temp", "/auto-uninstall"}));
  EXPECT_TRUE(m.uninstalls.empty());
  EXPECT_TRUE(Contains(log, "[12:00:00] Moving uninstaller to a temporary location")) << log;
}

// /from-temp stops a second hand-off even though self_inside still reports true. /auto-uninstall
// starts the removal without a press, so the test only pumps until progress reaches 100. The scope
// and purge switches preset the controls and reach the removal unchanged.
TEST(UninstallWindowTest, TheTemporaryCopyStartsByItselfAndNeverHandsOffAgain) {
  Machine m;
  m.InstallUser();
  m.self_inside = true;  // even from inside the installation
  setup::Options o;
  o.uninstall = true;
  o.user = true;
  o.purge = true;
  o.fromTemp = true;
  o.autoUninstall = true;
  std::string log;
  Error err = RunWindow(
      true, m, o,
      [&](FakeForm& f) {
        EXPECT_TRUE(f.Checked(kPurge));
        EXPECT_TRUE(f.Checked(kUserScope));
        // No press: the removal starts by itself.
        ASSERT_TRUE(f.PumpUntil([&] { return Finished(f); }));
        EXPECT_EQ(f.Text(kStatus), "Tavrune Agent was uninstalled successfully.");
        EXPECT_EQ(f.Foreground(kStatus), kSuccess);
        EXPECT_EQ(f.Text(kAction), "Finish");
        // After the removal the purge box stays disabled; only Finish remains.
        EXPECT_FALSE(f.Enabled(kPurge));
        ASSERT_TRUE(f.Press(kAction));
        EXPECT_TRUE(f.closed());
      },
      &log);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(m.temp_starts.empty());
  ASSERT_EQ(m.uninstalls.size(), 1u);
  EXPECT_TRUE(m.uninstalls[0].purge);
  EXPECT_TRUE(m.uninstalls[0].quiet);
  EXPECT_TRUE(m.uninstalls[0].user);
  EXPECT_EQ(m.layouts.at(0).InstallDir, m.UserInstallDir());
  EXPECT_FALSE(Contains(log, "Moving uninstaller")) << log;
  EXPECT_TRUE(Contains(log, "[12:00:00] Stopping background components and removing files"));
  EXPECT_TRUE(Contains(log, "[12:00:00] Uninstall completed successfully.")) << log;
}

// Not elevated, removing the all-users copy runs the elevated copy with /uninstall /quiet /machine
// /purge. While it runs, progress shows 35 and closing is refused with a warning.
TEST(UninstallWindowTest, AllUsersWithoutElevationRunsTheElevatedCopy) {
  Machine m;
  m.InstallMachine();
  m.transaction_gate.Close();
  setup::Options o;
  o.uninstall = true;
  Error err = RunWindow(true, m, o, [&](FakeForm& f) {
    ASSERT_TRUE(f.Checked(kMachineScope));
    ASSERT_TRUE(f.Press(kPurge));
    ASSERT_TRUE(f.Press(kAction));
    PumpUntilEntered(f, m.transaction_gate);
    EXPECT_EQ(f.Progress(kProgress), 35);
    f.ClickClose();
    EXPECT_EQ(f.Text(kStatus), "Uninstall is applying changes and cannot be closed yet.");
    EXPECT_EQ(f.Foreground(kStatus), kWarning);
    EXPECT_FALSE(f.closed());
    m.transaction_gate.Open();
    ASSERT_TRUE(f.PumpUntil([&] { return Finished(f); }));
    f.Press(kAction);
  });
  EXPECT_TRUE(err.ok());
  ASSERT_EQ(m.elevated_runs.size(), 1u);
  EXPECT_EQ(m.elevated_runs[0],
            (std::vector<std::string>{"/uninstall", "/quiet", "/machine", "/purge"}));
  EXPECT_TRUE(m.uninstalls.empty());
}

// A failed removal is the window's result: the status shows it in the error colour, inputs stay
// disabled, Cancel becomes Close, and closing is then allowed.
TEST(UninstallWindowTest, AFailedRemovalIsTheResult) {
  Machine m;
  m.InstallUser();
  m.transaction_result = Error::New("remove install folder: access denied");
  setup::Options o;
  o.uninstall = true;
  Error err = RunWindow(true, m, o, [&](FakeForm& f) {
    ASSERT_TRUE(f.Press(kAction));
    ASSERT_TRUE(f.PumpUntil([&] { return Finished(f); }));
    EXPECT_EQ(f.Text(kStatus), "Uninstall failed: remove install folder: access denied");
    EXPECT_EQ(f.Foreground(kStatus), kErrorColor);
    EXPECT_FALSE(f.Enabled(kAction));
    EXPECT_FALSE(f.Enabled(kUserScope));
    EXPECT_EQ(f.Text(kCancel), "Close");
    f.Press(kCancel);
    EXPECT_TRUE(f.closed());
  });
  EXPECT_EQ(err.message(), "remove install folder: access denied");
}

// When the form cannot be created, both windows return the runner's error unchanged, before any
// install or removal.
TEST(SetupWindowsTest, AWindowThatCannotBeCreatedIsTheResult) {
  Machine m;
  FormRunner fails = [](const dashui::form::Spec&, const dashui::form::Handlers&) {
    return Error::New("create window: no desktop");
  };
  EXPECT_EQ(RunSetupUI({}, false, m.Ops(), fails).message(), "create window: no desktop");
  EXPECT_EQ(RunUninstallUI({}, false, m.Ops(), fails).message(), "create window: no desktop");
}

}  // namespace
}  // namespace tavrune::setupcli
