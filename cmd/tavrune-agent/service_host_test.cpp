/*
 * Tests installing, removing and hosting the agent's service against a fake service manager, plus
 * two runs against the real manager with a built program. Machine gives each test a temporary
 * program folder, a ProgramData folder and a fake manager whose recorded calls, services, reports
 * and event sources the tests inspect. FakeAgent stands in for the agent run: it records its
 * arguments and either ends at once, ends with its context, or ignores the context until released.
 * HostRun dispatches a ServiceHost on its own thread so a test can send controls meanwhile. The
 * real-service tests skip unless a built executable is named in the environment, and always
 * uninstall what they created.
 */
#include "service_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "appstate/service.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "cli.h"
#include "client/endpoints.h"
#include "config/config.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "runtime/agent_service.h"
#include "runtime/paths.h"
#include "support/fake_controller.h"
#include "support/fake_service_manager.h"
#include "support/temp_dir.h"
#include "support/test_child.h"
#include "support/thread_start_fault.h"

namespace tavrune::agentcli {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;
using testing::FakeServiceManager;
using testing::TempDir;

// The mask InstallService registers for error, warning and information events, as the test expects
// the fake to record it.
constexpr uint32_t kAllEventTypes = 7;

// A machine with a fake service manager, a program folder and a ProgramData
// folder, both with blanks in their names.
struct Machine {
  // Declared first so it is built before the members below, whose initializers call dir.Join.
  TempDir dir;
  FakeServiceManager scm;
  // Tests may set this to empty or leave it, to see whether the default configuration's data_dir
  // moves under ProgramData.
  std::optional<std::string> program_data = dir.Join("Program Data");
  std::string exe = dir.Join("Program Files/Tavrune/tavrune-agent.exe");
  std::string config = dir.Join("Program Data/Tavrune/Agent/config/agent.yaml");
  // Filled by the fake sleep instead of waiting, so uninstall's pause is checked without taking
  // two seconds.
  std::vector<std::chrono::nanoseconds> sleeps;

  // The lambdas capture `this`, so the returned deps are only valid while this Machine lives;
  // Install and Uninstall use them at once.
  ServiceInstallDeps Deps() {
    ServiceInstallDeps deps;
    deps.connect = scm.ConnectFunc();
    deps.program_data = [this] { return program_data; };
    deps.sleep = [this](std::chrono::nanoseconds d) { sleeps.push_back(d); };
    return deps;
  }

  // An empty `config_arg` installs with the absolute m.config; a relative one is resolved against
  // the executable's folder by InstallService.
  Error Install(std::string* out_text = nullptr, const std::string& config_arg = "") {
    std::ostringstream out;
    Error e = InstallService(Deps(), exe, config_arg.empty() ? config : config_arg, out);
    if (out_text != nullptr) *out_text = out.str();
    return e;
  }

  Error Uninstall(std::string* out_text = nullptr) {
    std::ostringstream out;
    Error e = UninstallService(Deps(), out);
    if (out_text != nullptr) *out_text = out.str();
    return e;
  }
};

TEST(InstallServiceTest, FreshMachineCreatesConfiguresAndStartsInOrder) {
  Machine m;
  std::string out;
  Error e = m.Install(&out);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(out, "Tavrune Agent installed and started\n");

  // Open comes before create because an existing service is refused first; the event source comes
  // before recovery, and start comes last.
  EXPECT_EQ(m.scm.Calls(),
            (std::vector<std::string>{"connect", "open TavruneAgent", "create TavruneAgent",
                                      "add-source TavruneAgent", "failure-actions", "non-crash",
                                      "start"}));
  auto svc = m.scm.Get("TavruneAgent");
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ(svc->config.display_name, "Tavrune Agent");
  EXPECT_EQ(svc->config.description,
            "Collects Windows host telemetry and uploads it to the Tavrune controller.");
  EXPECT_EQ(svc->config.start_type, platform::kServiceAutoStart);
  EXPECT_FALSE(svc->config.delayed_auto_start);
  EXPECT_EQ(svc->config.error_control, platform::kServiceErrorIgnore);
  EXPECT_EQ(svc->config.account, "");  // LocalSystem
  // Both paths hold blanks, so both are quoted.
  EXPECT_EQ(svc->config.binary_path, "\"" + m.exe + "\" service --config \"" + m.config + "\"");

  ASSERT_TRUE(svc->failure_actions.has_value());
  // 86400 s is one day, the period after which the failure count resets.
  EXPECT_EQ(svc->failure_actions->reset_period, 86400s);
  using platform::FailureActionType;
  EXPECT_EQ(svc->failure_actions->actions,
            (std::vector<platform::FailureAction>{{FailureActionType::kRestart, 60s},
                                                  {FailureActionType::kRestart, 60s},
                                                  {FailureActionType::kRestart, 300s}}));
  EXPECT_TRUE(svc->non_crash_failures);
  // One start with no arguments, from Start({}) in InstallService.
  EXPECT_EQ(svc->starts, (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(svc->status.current_state, platform::kServiceRunning);

  auto sources = m.scm.EventSources();
  ASSERT_EQ(sources.count("TavruneAgent"), 1u);
  EXPECT_EQ(sources["TavruneAgent"].message_file, "%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(sources["TavruneAgent"].event_types, kAllEventTypes);

  // The default configuration, its data under ProgramData.
  Result<config::Config> cfg = config::LoadForEdit(m.config);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The configuration did not exist, so EnsureInstallConfig wrote the default with data_dir moved
  // under ProgramData.
  EXPECT_EQ(PathFromUtf8(cfg->data_dir), PathFromUtf8(*m.program_data) / "Tavrune" / "Agent");
}

TEST(InstallServiceTest, ConfigurationWrittenOnlyWhenMissing) {
  {
    Machine m;
    m.program_data = "";  // empty: the default "data" stays
    ASSERT_FALSE(m.Install());
    Result<config::Config> cfg = config::LoadForEdit(m.config);
    ASSERT_TRUE(cfg.ok());
    // An empty ProgramData is treated like an unknown one, so the default's own data_dir stays.
    EXPECT_EQ(cfg->data_dir, "data");
  }
  {
    Machine m;
    const std::string text = "controller_url: https://ctl.example.test\n# kept as written\n";
    m.dir.WriteFile("Program Data/Tavrune/Agent/config/agent.yaml", text);
    ASSERT_FALSE(m.Install());
    // An existing file is never rewritten: even the YAML comment survives byte for byte.
    EXPECT_EQ(testing::ReadFile(PathFromUtf8(m.config)), text);
  }
}

TEST(InstallServiceTest, AlreadyInstalledTouchesNothing) {
  Machine m;
  platform::ServiceConfig before;
  before.display_name = "Tavrune Agent (setup)";
  before.binary_path = "C:\\old\\tavrune-agent.exe service";
  m.scm.AddService("TavruneAgent", before);
  m.scm.AddEventSourceForTest("TavruneAgent", {"old.dll", 1});
  const std::string text = "controller_url: https://ctl.example.test\n";
  m.dir.WriteFile("Program Data/Tavrune/Agent/config/agent.yaml", text);

  Error e = m.Install();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "Tavrune Agent is already installed");
  // Only connect and open: a successful open ends the install before create, so no setting, source
  // or start is touched.
  EXPECT_EQ(m.scm.Calls(), (std::vector<std::string>{"connect", "open TavruneAgent"}));
  auto svc = m.scm.Get("TavruneAgent");
  EXPECT_EQ(svc->config, before);
  EXPECT_FALSE(svc->failure_actions.has_value());
  EXPECT_FALSE(svc->non_crash_failures);
  EXPECT_TRUE(svc->starts.empty());
  EXPECT_EQ(m.scm.EventSources()["TavruneAgent"].message_file, "old.dll");
  EXPECT_EQ(testing::ReadFile(PathFromUtf8(m.config)), text);
}

// Each case makes one fake call fail with that system error code; the expected message is the
// step's prefix followed by the system's text for the code.
TEST(InstallServiceTest, FailuresNameTheirStepAndKeepWhatWasCreated) {
  struct Case {
    std::string op;
    int64_t win_error;
    std::string message;  // empty: install succeeds
    bool created;
    bool recovery_set;
  } cases[] = {
      {"connect", 5, "connect service manager: Access is denied.", false, false},
      {"create", 5, "create service: Access is denied.", false, false},
      {"add-source", 5, "", true, true},
      {"failure-actions", 1072,
       "configure service recovery actions: The specified service has been marked for deletion.",
       true, false},
      {"non-crash", 5, "configure service non-crash recovery: Access is denied.", true, false},
      {"start", 1058,
       "service installed but failed to start: The service cannot be started, either because it "
       "is disabled or because it has no enabled devices associated with it.",
       true, true},
  };
  for (const auto& c : cases) {
    Machine m;
    // Only the named operation fails; every other fake call succeeds.
    m.scm.FailWith(c.op, c.win_error);
    std::string out;
    Error e = m.Install(&out);
    if (c.message.empty()) {
      EXPECT_FALSE(e) << c.op << ": " << e.message();
      EXPECT_EQ(out, "Tavrune Agent installed and started\n");
    } else {
      ASSERT_TRUE(e) << c.op;
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(out, "");
    }
    auto svc = m.scm.Get("TavruneAgent");
    // Any failure after create leaves the service in place, since InstallService does not roll
    // back what it created.
    EXPECT_EQ(svc.has_value(), c.created) << c.op;
    if (svc) {
      // Recovery counts as set only when the non-crash flag was applied; a start failure therefore
      // leaves full recovery configured.
      EXPECT_EQ(svc->non_crash_failures, c.recovery_set) << c.op;
    }
    // The leftover service makes the next open succeed, so a retry is refused until the service is
    // uninstalled.
    if (c.created && !c.message.empty()) {
      // A second attempt reports the service as installed.
      EXPECT_EQ(m.Install().message(), "Tavrune Agent is already installed") << c.op;
    }
  }
}

// A configuration the service would stop on at once (it does not parse, or
// it parses and fails validation) ends install-service with the load error
// (exit code 1) before the service manager is asked for anything: no
// service, no event-log source, no "installed and started".
TEST(InstallServiceTest, AConfigurationThatDoesNotLoadCreatesNothing) {
  struct Case {
    const char* what;
    std::string text;
    std::string cause;  // the start of the load error
  } cases[] = {
      {"a tab in the indentation",
       "controller_url: https://ctl.example.test\napm:\n\tenabled: true\n", "parse config: "},
      {"a bad indent",
       "controller_url: https://ctl.example.test\n  heartbeat_interval_seconds: 30\n",
       "parse config: "},
      {"plain http to a remote controller",
       "controller_url: http://ctl.example.test\n"
       "security:\n  allow_insecure_transport: false\nverify_tls: false\n",
       "verify_tls cannot be disabled"},
      {"an unexpanded variable", "controller_url: https://%CTRL_URL%\n",
       "invalid controller_url: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.dir.WriteFile("Program Data/Tavrune/Agent/config/agent.yaml", c.text);
    std::string out;
    Error e = m.Install(&out);
    ASSERT_TRUE(e);
    // rfind at position 0 returning 0 is a prefix test: the message starts with the step, the
    // quoted path and the load error's start.
    EXPECT_EQ(e.message().rfind("load configuration " + Quote(m.config) + ": " + c.cause, 0), 0u)
        << e.message();
    EXPECT_EQ(out, "");
    // No call at all: loading and validation happen before InstallService connects to the manager.
    EXPECT_TRUE(m.scm.Calls().empty());
    EXPECT_FALSE(m.scm.Get("TavruneAgent").has_value());
    EXPECT_EQ(m.scm.EventSources().count("TavruneAgent"), 0u);
    // The invalid file existed already, so nothing was written over it.
    EXPECT_EQ(testing::ReadFile(PathFromUtf8(m.config)), c.text);
  }
}

// Follows the Windows argument rules. A blank or tab forces quotes; a quote inside is escaped with
// a backslash; backslashes before a quote are doubled and one more added, so two become five; a
// trailing backslash inside quotes is doubled so it does not escape the closing quote; an unquoted
// trailing backslash stays single; an empty path becomes an empty quoted pair.
TEST(InstallServiceTest, BinaryPathQuoting) {
  const std::string exe = "C:\\Program Files\\Tavrune\\tavrune-agent.exe";
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {"C:\\ProgramData\\Tavrune\\Agent\\config\\agent.yaml",
       "\"C:\\Program Files\\Tavrune\\tavrune-agent.exe\" service --config "
       "C:\\ProgramData\\Tavrune\\Agent\\config\\agent.yaml"},
      {"C:\\Program Data\\agent.yaml",
       "\"" + exe + "\" service --config \"C:\\Program Data\\agent.yaml\""},
      {"C:\\tab\there.yaml", "\"" + exe + "\" service --config \"C:\\tab\there.yaml\""},
      {"C:\\a\"b.yaml", "\"" + exe + "\" service --config \"C:\\a\\\"b.yaml\""},
      {"C:\\a\\\\\"b.yaml", "\"" + exe + "\" service --config \"C:\\a\\\\\\\\\\\"b.yaml\""},
      {"C:\\my dir\\", "\"" + exe + "\" service --config \"C:\\my dir\\\\\""},
      {"C:\\nodir\\", "\"" + exe + "\" service --config C:\\nodir\\"},
      {"", "\"" + exe + "\" service --config \"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceBinaryPath(exe, c.config), c.want) << c.config;
  }
  // With no blank in either path, neither the executable nor the configuration is quoted.
  EXPECT_EQ(ServiceBinaryPath("C:\\Tavrune\\tavrune-agent.exe", "C:\\a.yaml"),
            "C:\\Tavrune\\tavrune-agent.exe service --config C:\\a.yaml");
}

TEST(InstallServiceTest, RelativeConfigurationMeansTheProgramFolder) {
  Machine m;
  std::filesystem::path exe_dir = PathFromUtf8(m.exe).parent_path();
  EXPECT_EQ(PathFromUtf8(ResolveServiceConfigPath("config/agent.yaml", m.exe)),
            (exe_dir / "config" / "agent.yaml").make_preferred());
  // The empty path takes the default, which lands at the same place, so the default is that
  // relative configuration path.
  EXPECT_EQ(PathFromUtf8(ResolveServiceConfigPath("", m.exe)),
            (exe_dir / "config" / "agent.yaml").make_preferred());
  EXPECT_EQ(ResolveServiceConfigPath(m.config, m.exe), m.config);

  // A relative argument writes the default configuration beside the executable and puts the
  // resolved absolute path into the binary path.
  ASSERT_FALSE(m.Install(nullptr, "config/agent.yaml"));
  std::string written = PathToUtf8((exe_dir / "config" / "agent.yaml").make_preferred());
  EXPECT_FALSE(testing::ReadFile(PathFromUtf8(written)).empty());
  EXPECT_EQ(m.scm.Get("TavruneAgent")->config.binary_path,
            "\"" + m.exe + "\" service --config \"" + written + "\"");
}

TEST(UninstallServiceTest, RunningServicePausesAfterTheStop) {
  Machine m;
  ASSERT_FALSE(m.Install());
  std::string out;
  Error e = m.Uninstall(&out);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(out, "Tavrune Agent removed\n");
  // One pause of two seconds, because the running service accepted the stop.
  EXPECT_EQ(m.sleeps, (std::vector<std::chrono::nanoseconds>{2s}));
  EXPECT_FALSE(m.scm.Get("TavruneAgent").has_value());
  EXPECT_EQ(m.scm.EventSources().count("TavruneAgent"), 0u);
  auto calls = m.scm.Calls();
  // Only the last five calls: the earlier ones belong to the install.
  std::vector<std::string> tail(calls.end() - 5, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"connect", "open TavruneAgent", "control 1", "delete",
                                            "remove-source TavruneAgent"}));
}

TEST(UninstallServiceTest, StoppedServiceGoesWithoutPause) {
  Machine m;
  // A service added without a start is stopped, so the stop is refused and no pause follows.
  m.scm.AddService("TavruneAgent", platform::ServiceConfig{});
  std::string out;
  ASSERT_FALSE(m.Uninstall(&out));
  EXPECT_TRUE(m.sleeps.empty());
  EXPECT_FALSE(m.scm.Get("TavruneAgent").has_value());
  // No event-log source to remove: ignored.
  EXPECT_EQ(out, "Tavrune Agent removed\n");
}

TEST(UninstallServiceTest, FailuresNameTheirStep) {
  {
    Machine m;
    std::string out;
    Error e = m.Uninstall(&out);
    ASSERT_TRUE(e);
    // Without a service, the open fails and is reported with its step; nothing is printed.
    EXPECT_EQ(e.message(),
              "open service: The specified service does not exist as an installed service.");
    EXPECT_EQ(out, "");
  }
  {
    Machine m;
    m.scm.FailWith("connect", 5);
    EXPECT_EQ(m.Uninstall().message(), "connect service manager: Access is denied.");
  }
  {
    Machine m;
    m.scm.AddService("TavruneAgent", platform::ServiceConfig{});
    m.scm.FailWith("delete", 5);
    EXPECT_EQ(m.Uninstall().message(), "delete service: Access is denied.");
    // A refused delete leaves the service registered.
    EXPECT_TRUE(m.scm.Get("TavruneAgent").has_value());
  }
}

TEST(ServiceRecoveryTest, RestartActionsNeedTheStartRight) {
  FakeServiceManager scm;
  scm.AddService("TavruneAgent", platform::ServiceConfig{});
  auto mgr = scm.Connect(platform::kManagerConnect);
  ASSERT_TRUE(mgr.ok());
  auto svc = (*mgr)->Open("TavruneAgent", platform::kServiceAccessChangeConfig);
  ASSERT_TRUE(svc.ok());
  // Opened with change-config alone, setting restart actions is refused; that is why
  // InstallService creates with the start right as well.
  EXPECT_EQ(ConfigureServiceRecovery(**svc).message(),
            "configure service recovery actions: Access is denied.");
}

TEST(ServiceRecoveryTest, FailuresRestartAfter60_60_300AndTheCountResetsAfterADay) {
  Machine m;
  ASSERT_FALSE(m.Install());
  auto restart_in = [&] {
    auto svc = m.scm.Get("TavruneAgent");
    // -1s marks that no restart is scheduled at all.
    return svc->restart_at ? *svc->restart_at - m.scm.Now() : -1s;
  };
  // The fourth crash repeats the last action's 300 s, as the fake applies the list.
  for (auto want : {60s, 60s, 300s, 300s}) {
    m.scm.Crash("TavruneAgent");
    EXPECT_EQ(restart_in(), want);
    m.scm.Advance(want);
    EXPECT_EQ(m.scm.Get("TavruneAgent")->status.current_state, platform::kServiceRunning);
  }
  EXPECT_EQ(m.scm.Get("TavruneAgent")->restarts, 4);
  m.scm.Advance(86400s);
  m.scm.Crash("TavruneAgent");
  // After a full day without failure the count starts over, so the next restart comes after 60 s
  // again.
  EXPECT_EQ(restart_in(), 60s);
}

// ---- Hosting ----

// An agent run the test steers: it records its calls, and either ends when
// its context ends or ignores it until released.
struct FakeAgent {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool cancelled = false;
  // True: the run ends when its context ends. False: it ends only on Release, whatever the context
  // says.
  bool honour_cancel = true;
  bool released = false;
  // Makes the run return `result` at once, as an agent that finishes by itself.
  bool ends_at_once = false;
  bool console = true;
  std::string config;
  Error result;

  // Captures the shared_ptr so the fake outlives a worker that ServiceHost leaves running after
  // its stop wait.
  static AgentRunFunc Func(const std::shared_ptr<FakeAgent>& a) {
    return [a](const Context& ctx, const std::string& config, bool console) {
      std::unique_lock<std::mutex> lock(a->mu);
      a->started = true;
      a->config = config;
      a->console = console;
      a->cv.notify_all();
      if (a->ends_at_once) return a->result;
      if (a->honour_cancel) {
        lock.unlock();
        // The lock is dropped while waiting, so Release and WaitStarted can run meanwhile.
        ctx.Wait();
        lock.lock();
        a->cancelled = true;
        return a->result;
      }
      a->cv.wait(lock, [&] { return a->released; });
      // Records whether the stop had cancelled the context by the time the test released the run.
      a->cancelled = ctx.Done();
      return a->result;
    };
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  bool WaitStarted() {
    std::unique_lock<std::mutex> lock(mu);
    // Bounded at ten seconds so a host that never starts the agent fails the test instead of
    // hanging it.
    return cv.wait_for(lock, 10s, [&] { return started; });
  }
};

// Runs the host under the fake manager on a thread of its own.
struct HostRun {
  FakeServiceManager& scm;
  ServiceHost host;
  std::thread thread;
  // `host` is built before `thread` by member order, and the thread starts only in the body, so
  // Dispatch never sees a half-built host.
  HostRun(FakeServiceManager& s, AgentRunFunc run, std::chrono::nanoseconds stop_wait)
      : scm(s),
        host("C:\\ProgramData\\Tavrune\\Agent\\config\\agent.yaml", std::move(run), stop_wait) {
    thread = std::thread([this] { (void)scm.Dispatch("TavruneAgent", host); });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  // Joining here keeps `host` alive until Dispatch has returned.
  ~HostRun() { Join(); }
};

std::vector<uint32_t> States(const std::vector<ServiceStatus>& reports) {
  std::vector<uint32_t> out;
  for (const auto& r : reports) out.push_back(r.current_state);
  return out;
}

// Run for both an agent that honours the stop and one that ignores it: either way the service must
// stop within its 300 ms wait.
TEST(ServiceHostTest, StopWhileTheAgentStartsEndsWithExitCodeZero) {
  for (bool honours : {true, false}) {
    Machine m;
    ASSERT_FALSE(m.Install());
    // As the manager sees it before its own start of the process.
    (void)(*(*m.scm.Connect(platform::kManagerConnect))
                ->Open("TavruneAgent", platform::kServiceAccessStop))
        ->Control(platform::kServiceControlStop);
    auto agent = std::make_shared<FakeAgent>();
    agent->honour_cancel = honours;
    auto begin = std::chrono::steady_clock::now();
    {
      // Install already ran the service in the fake, so it is stopped first, as the manager sees
      // it before it starts the process itself.
      HostRun run(m.scm, FakeAgent::Func(agent), 300ms);
      ASSERT_TRUE(m.scm.WaitForReport("TavruneAgent", platform::kServiceRunning, 10s));
      ASSERT_TRUE(agent->WaitStarted());
      ASSERT_TRUE(m.scm.SendControl("TavruneAgent", platform::kServiceControlStop));
      run.Join();
    }
    auto took = std::chrono::steady_clock::now() - begin;
    // Five seconds leaves ample room over the 300 ms wait even for the agent that never returns.
    EXPECT_LT(took, 5s);  // bounded by the stop wait, whatever the agent does

    auto svc = m.scm.Get("TavruneAgent");
    auto reports = svc->reports;
    EXPECT_EQ(States(reports),
              (std::vector<uint32_t>{platform::kServiceStartPending, platform::kServiceRunning,
                                     platform::kServiceStopPending, platform::kServiceStopped}))
        << honours;
    EXPECT_EQ(reports[0].controls_accepted, 0u);
    EXPECT_EQ(reports[1].controls_accepted,
              platform::kServiceAcceptStop | platform::kServiceAcceptShutdown);
    EXPECT_EQ(reports[2].controls_accepted, 0u);
    EXPECT_EQ(reports[2].checkpoint, 1u);
    // 3000 ms is three times the default one-second report interval.
    EXPECT_EQ(reports[2].wait_hint_ms, 3000u);
    EXPECT_EQ(reports[3].win32_exit_code, 0u);
    EXPECT_EQ(reports[3].service_exit_code, 0u);
    // Exit code 0 on a stop, so the fake schedules no recovery restart.
    EXPECT_FALSE(svc->restart_at.has_value());
    {
      std::lock_guard<std::mutex> lock(agent->mu);
      EXPECT_FALSE(agent->console);
      EXPECT_EQ(agent->config, "C:\\ProgramData\\Tavrune\\Agent\\config\\agent.yaml");
      // Only the honouring agent has returned; the other still waits for Release.
      if (honours) {
        EXPECT_TRUE(agent->cancelled);
      }
    }
    // Lets the worker left behind by the stop wait finish; the shared_ptr keeps the fake valid
    // until then.
    agent->Release();
  }
}

// While the agent takes its time, "stop pending" is reported again with the
// next checkpoint, each time before the wait hint of the last report ran out.
TEST(ServiceHostTest, StopPendingAdvancesItsCheckpointWhileTheAgentFinishes) {
  Machine m;
  m.scm.AddService("TavruneAgent", platform::ServiceConfig{});
  auto agent = std::make_shared<FakeAgent>();
  agent->honour_cancel = false;
  struct HostRunEvery {
    FakeServiceManager& scm;
    ServiceHost host;
    std::thread thread;
    HostRunEvery(FakeServiceManager& s, AgentRunFunc run)
        : scm(s), host("c.yaml", std::move(run), 600ms, 50ms) {
      thread = std::thread([this] { (void)scm.Dispatch("TavruneAgent", host); });
    }
    // Joins before Release, so Dispatch returns only because the stop wait ran out.
    ~HostRunEvery() { thread.join(); }
  };
  {
    HostRunEvery run(m.scm, FakeAgent::Func(agent));
    ASSERT_TRUE(agent->WaitStarted());
    ASSERT_TRUE(m.scm.SendControl("TavruneAgent", platform::kServiceControlStop));
  }
  agent->Release();
  auto reports = m.scm.Get("TavruneAgent")->reports;
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back().current_state, platform::kServiceStopped);
  std::vector<ServiceStatus> pending;
  for (const ServiceStatus& r : reports) {
    if (r.current_state == platform::kServiceStopPending) pending.push_back(r);
  }
  // At least the first report and two repeats; over 600 ms at 50 ms apart there are usually more.
  ASSERT_GE(pending.size(), 3u);
  for (size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(pending[i].checkpoint, i + 1);
    // 150 ms is three times the 50 ms interval, the same on every report.
    EXPECT_EQ(pending[i].wait_hint_ms, 150u);
    EXPECT_EQ(pending[i].controls_accepted, 0u);
  }
}

TEST(ServiceHostTest, ShutdownStopsLikeStop) {
  Machine m;
  m.scm.AddService("TavruneAgent", platform::ServiceConfig{});
  auto agent = std::make_shared<FakeAgent>();
  // A stop ignores the agent's own error: the service still ends with exit code 0.
  agent->result = Error::New("ignored on a stop");
  {
    HostRun run(m.scm, FakeAgent::Func(agent), 10s);
    ASSERT_TRUE(agent->WaitStarted());
    ASSERT_TRUE(m.scm.SendControl("TavruneAgent", platform::kServiceControlShutdown));
  }
  auto reports = m.scm.Get("TavruneAgent")->reports;
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().current_state, platform::kServiceStopped);
  EXPECT_EQ(reports.back().win32_exit_code, 0u);
}

TEST(ServiceHostTest, AgentFailingAtStartUpStopsWithOneAndIsRestartedAfter60s) {
  Machine m;
  ASSERT_FALSE(m.Install());
  (void)(*(*m.scm.Connect(platform::kManagerConnect))
              ->Open("TavruneAgent", platform::kServiceAccessStop))
      ->Control(platform::kServiceControlStop);
  // The real agent over an invalid configuration.
  m.dir.WriteFile("Program Data/Tavrune/Agent/config/agent.yaml",
                  "controller_url: https://ctl.example.test\nheartbeat_interval_seconds: [\n");
  // The real agent run, so an invalid configuration fails it at start-up.
  AgentRunFunc run = [](const Context& ctx, const std::string& config, bool console) {
    return agent::Run(ctx, config, false, std::chrono::nanoseconds(0), console);
  };
  ServiceHost host(m.config, run);
  // Dispatch itself succeeds; the failure shows only in the final report.
  ASSERT_FALSE(m.scm.Dispatch("TavruneAgent", host));

  auto svc = m.scm.Get("TavruneAgent");
  ASSERT_TRUE(svc.has_value());
  const ServiceStatus& last = svc->reports.back();
  EXPECT_EQ(last.current_state, platform::kServiceStopped);
  EXPECT_EQ(last.win32_exit_code, platform::kErrServiceSpecificError);
  // Service-specific exit code 1 is what ServiceHost returns when the agent's result is an error,
  // and the manager treats it as a failure.
  EXPECT_EQ(last.service_exit_code, 1u);
  ASSERT_TRUE(svc->restart_at.has_value());
  // The first recovery action's 60 s delay.
  EXPECT_EQ(*svc->restart_at - m.scm.Now(), 60s);
  m.scm.Advance(60s);
  EXPECT_EQ(m.scm.Get("TavruneAgent")->restarts, 1);
}

// A host out of threads: the service cannot start the agent's thread, says
// so in the data folder's log, and stops as failed, to be started again.
TEST(ServiceHostTest, AnAgentThreadThatCannotStartStopsWithOneAndSaysWhy) {
  Machine m;
  ASSERT_FALSE(m.Install());
  auto agent = std::make_shared<FakeAgent>();
  agent->ends_at_once = true;
  ServiceHost host(m.config, FakeAgent::Func(agent));
  {
    // Makes the start of the thread named "agent" fail; left() at zero shows that the fault was
    // used.
    testing::ThreadStartFault fault("agent");
    ASSERT_FALSE(m.scm.Dispatch("TavruneAgent", host));
    EXPECT_EQ(fault.left(), 0);
  }
  {
    std::lock_guard<std::mutex> lock(agent->mu);
    EXPECT_FALSE(agent->started);
  }
  // The failed start stored its error as the agent's result, so the host does not count the agent
  // as running.
  EXPECT_FALSE(host.AgentStillRunning());
  auto svc = m.scm.Get("TavruneAgent");
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ(States(svc->reports),
            (std::vector<uint32_t>{platform::kServiceStartPending, platform::kServiceStopped}));
  EXPECT_EQ(svc->reports.back().win32_exit_code, platform::kErrServiceSpecificError);
  EXPECT_EQ(svc->reports.back().service_exit_code, 1u);
  EXPECT_TRUE(svc->restart_at.has_value());
  const std::string log =
      testing::ReadFile(m.dir.path() / "Program Data" / "Tavrune" / "Agent" / "logs" / "agent.log");
  // The log lies under the data folder the default configuration put in ProgramData; the expected
  // line carries the system text of the error the fault injects.
  EXPECT_NE(log.find("agent cannot start: no thread could be started: " +
                     std::make_error_code(std::errc::resource_unavailable_try_again).message()),
            std::string::npos)
      << log;
}

TEST(ServiceHostTest, AgentEndingCleanlyStopsWithZero) {
  Machine m;
  ASSERT_FALSE(m.Install());
  (void)(*(*m.scm.Connect(platform::kManagerConnect))
              ->Open("TavruneAgent", platform::kServiceAccessStop))
      ->Control(platform::kServiceControlStop);
  auto agent = std::make_shared<FakeAgent>();
  agent->ends_at_once = true;
  // An agent ending with no error breaks the wait without a request, so the service stops with 0
  // and no restart.
  ServiceHost host("c.yaml", FakeAgent::Func(agent));
  ASSERT_FALSE(m.scm.Dispatch("TavruneAgent", host));
  auto svc = m.scm.Get("TavruneAgent");
  EXPECT_EQ(svc->reports.back().current_state, platform::kServiceStopped);
  EXPECT_EQ(svc->reports.back().win32_exit_code, 0u);
  EXPECT_FALSE(svc->restart_at.has_value());
}

TEST(ServiceHostTest, InterrogateIsAnsweredOtherRequestsAreIgnored) {
  Machine m;
  m.scm.AddService("TavruneAgent", platform::ServiceConfig{});
  auto agent = std::make_shared<FakeAgent>();
  HostRun run(m.scm, FakeAgent::Func(agent), 10s);
  ASSERT_TRUE(m.scm.WaitForReport("TavruneAgent", platform::kServiceRunning, 10s));
  // Controls the service does not take are answered as not implemented.
  for (uint32_t control : {platform::kServiceControlPause, platform::kServiceControlContinue,
                           platform::kServiceControlParamChange, 128u}) {
    // OnRequest answers these before anything reaches the mailbox, so the agent is not disturbed.
    EXPECT_EQ(m.scm.SendControl("TavruneAgent", control),
              static_cast<uint32_t>(platform::kErrCallNotImplemented))
        << control;
  }
  // Interrogate is accepted and answered from Execute's loop, which reports the request's current
  // status again.
  EXPECT_EQ(m.scm.SendControl("TavruneAgent", platform::kServiceControlInterrogate), 0u);
  // The interrogate answer is a second "running" report.
  for (int i = 0; i < 1000; ++i) {
    if (m.scm.Get("TavruneAgent")->reports.size() >= 3) break;
    std::this_thread::sleep_for(5ms);
  }
  auto reports = m.scm.Get("TavruneAgent")->reports;
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], reports[1]);
  {
    std::lock_guard<std::mutex> lock(agent->mu);
    // An interrogation must not cancel the agent's context.
    EXPECT_FALSE(agent->cancelled);
  }
  ASSERT_TRUE(m.scm.SendControl("TavruneAgent", platform::kServiceControlStop));
  run.Join();
  EXPECT_EQ(m.scm.Get("TavruneAgent")->reports.back().current_state, platform::kServiceStopped);
}

TEST(RunServiceTest, ConsoleRunsTheAgentInTheForeground) {
  auto agent = std::make_shared<FakeAgent>();
  agent->ends_at_once = true;
  agent->result = Error::New("interrupted run's result");
  bool dispatched = false;
  ServiceRunDeps deps;
  // At a console the agent runs in the foreground: console output, the path as given, no
  // dispatcher.
  deps.is_service = [] { return Result<bool>(false); };
  deps.dispatch = [&](std::string_view, platform::ServiceHandler&) {
    dispatched = true;
    return Error();
  };
  deps.self_path = [] { return Result<std::string>(std::string("/opt/t/tavrune-agent")); };
  deps.run = FakeAgent::Func(agent);
  EXPECT_EQ(RunService(deps, "config/agent.yaml").message(), "interrupted run's result");
  EXPECT_FALSE(dispatched);
  EXPECT_TRUE(agent->console);
  EXPECT_EQ(agent->config, "config/agent.yaml");

  // An error from the service check is returned before anything runs.
  deps.is_service = [] { return Result<bool>(Error::New("cannot tell")); };
  EXPECT_EQ(RunService(deps, "x.yaml").message(), "cannot tell");
}

TEST(RunServiceTest, AnAgentOutlivingTheStopEndsTheProcessAtOnce) {
  for (bool honours : {true, false}) {
    FakeServiceManager scm;
    scm.AddService("TavruneAgent", platform::ServiceConfig{});
    auto agent = std::make_shared<FakeAgent>();
    agent->honour_cancel = honours;
    std::optional<int> exit_code;
    ServiceRunDeps deps;
    deps.is_service = [] { return Result<bool>(true); };
    deps.self_path = [] { return Result<std::string>(std::string("/opt/t/tavrune-agent")); };
    deps.run = FakeAgent::Func(agent);
    // 100 ms keeps the wait short; the ignoring agent outlives it.
    deps.stop_wait = 100ms;
    // Records the exit code instead of ending the test process.
    deps.quick_exit = [&](int code) { exit_code = code; };
    deps.dispatch = [&](std::string_view name, platform::ServiceHandler& handler) {
      // The stop is sent from another thread only once the agent has started, because Dispatch
      // blocks until the service stops.
      std::thread stopper([&] {
        (void)agent->WaitStarted();
        scm.SendControl(std::string(name), platform::kServiceControlStop);
      });
      Error e = scm.Dispatch(std::string(name), handler);
      stopper.join();
      return e;
    };
    ASSERT_FALSE(RunService(deps, "c.yaml"));
    if (honours) {
      EXPECT_FALSE(exit_code.has_value());
    } else {
      // Only the agent still running after the stop wait triggers quick_exit, with code 0.
      EXPECT_EQ(exit_code, 0);
    }
    agent->Release();
  }
}

TEST(RunServiceTest, UnderTheManagerTheDispatcherRunsTheHost) {
  FakeServiceManager scm;
  scm.AddService("TavruneAgent", platform::ServiceConfig{});
  auto agent = std::make_shared<FakeAgent>();
  agent->ends_at_once = true;
  std::string name;
  ServiceRunDeps deps;
  deps.is_service = [] { return Result<bool>(true); };
  deps.dispatch = [&](std::string_view n, platform::ServiceHandler& handler) {
    name = std::string(n);
    return scm.Dispatch(name, handler);
  };
  deps.self_path = [] { return Result<std::string>(std::string("/opt/t/tavrune-agent")); };
  deps.run = FakeAgent::Func(agent);
  ASSERT_FALSE(RunService(deps, "config/agent.yaml"));
  EXPECT_EQ(name, "TavruneAgent");
  EXPECT_FALSE(agent->console);
  // Under the manager a relative path is taken against the executable's folder.
  EXPECT_EQ(PathFromUtf8(agent->config),
            (std::filesystem::path("/opt/t") / "config" / "agent.yaml").make_preferred());
  EXPECT_EQ(scm.Get("TavruneAgent")->reports.back().current_state, platform::kServiceStopped);
}

// Under the manager the service first removes what an interrupted setup run
// recorded of its state beside the program's folder, before the agent runs;
// a setup run that holds the setup lock now keeps its record.
TEST(RunServiceTest, TheServiceForgetsASetupRunsRecordUnlessASetupRunsNow) {
  for (const bool setup_runs : {false, true}) {
    SCOPED_TRACE(setup_runs ? "a setup runs" : "no setup runs");
    TempDir dir;
    const std::string exe = dir.Join("Program Files/Tavrune/Agent/tavrune-agent.exe");
    // The record sits in the parent of the executable's folder, where RunService's cleanup looks.
    const std::string record = dir.WriteFile(
        "Program Files/Tavrune/" + std::string(runtime::kSetupServiceRecordName), "state=4\n");
    const std::string lock_name =
        "Global\\TavruneServiceHostTest" + std::to_string(platform::CurrentProcessId());
    // A setup run holds its lock on a thread of its own.
    std::promise<void> held, release;
    std::thread setup;
    if (setup_runs) {
      setup = std::thread([&] {
        auto mutex = platform::NamedMutex::Create(lock_name, nullptr);
        // A failed create or acquire still signals `held`, so the test does not hang waiting for
        // it.
        if (mutex.ok() && (*mutex)->Acquire(0ms).ok()) {
          held.set_value();
          release.get_future().wait();
          (*mutex)->Release();
        } else {
          held.set_value();
        }
      });
      held.get_future().wait();
    }
    FakeServiceManager scm;
    scm.AddService("TavruneAgent", platform::ServiceConfig{});
    auto agent = std::make_shared<FakeAgent>();
    agent->ends_at_once = true;
    bool record_at_dispatch = false;
    ServiceRunDeps deps;
    deps.is_service = [] { return Result<bool>(true); };
    deps.dispatch = [&](std::string_view n, platform::ServiceHandler& handler) {
      // Checked at dispatch time to show the record is handled before the host runs.
      record_at_dispatch = std::filesystem::exists(PathFromUtf8(record));
      return scm.Dispatch(std::string(n), handler);
    };
    deps.self_path = [&] { return Result<std::string>(exe); };
    deps.run = FakeAgent::Func(agent);
    deps.setup_lock = lock_name;
    Error err = RunService(deps, "agent.yaml");
    if (setup_runs) {
      // Released only after RunService has returned, so the lock was held throughout.
      release.set_value();
      setup.join();
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(record_at_dispatch, setup_runs);
    // Without a setup run holding the lock the record is gone; with one it stays.
    EXPECT_EQ(std::filesystem::exists(PathFromUtf8(record)), setup_runs);
  }
}

}  // namespace
}  // namespace tavrune::agentcli

namespace tavrune::agentcli {
namespace {

// The real service manager with the built program: only where the build asks
// for it (the Windows build's tests under Wine), never on a developer's own
// Windows machine.

// The service program run to its end; its exit code, or -1.
int RunProgram(const std::string& exe, const std::vector<std::string>& args) {
  auto child = platform::ChildProcess::Spawn(exe, args);
  if (!child.ok()) {
    ADD_FAILURE() << child.error().message();
    return -1;
  }
  // Waits up to 120 s; a failed spawn or wait adds a test failure and returns -1.
  Result<int> code = (*child)->Wait(120s);
  if (!code.ok()) {
    ADD_FAILURE() << code.error().message();
    return -1;
  }
  return *code;
}

// Removes the real service when the test ends, unless disarmed.
struct RemoveServiceAtEnd {
  bool armed = true;
  ~RemoveServiceAtEnd() {
    // Removes the real service even when an assertion ends the test early, so later runs start
    // clean.
    if (armed) (void)UninstallService(DefaultServiceInstallDeps(), std::cout);
  }
};

// install-service with the real manager; its exit code. A loaded Wine may
// take longer than its manager's 10 s to bring up a new process ("service
// installed but failed to start: Service request timeout"): what was created
// is removed and the install tried again.
int InstallAndStart(const std::string& exe, const std::string& config) {
  int installed = -1;
  // Up to three attempts, stopping at the first exit code 0.
  for (int attempt = 1; attempt <= 3 && installed != 0; ++attempt) {
    installed = RunProgram(exe, {"install-service", "--config", config});
    if (installed != 0 && platform::QueryServiceByName("TavruneAgent").installed) {
      std::cout << "install attempt " << attempt << " failed; removing and retrying\n";
      (void)UninstallService(DefaultServiceInstallDeps(), std::cout);
      // Polls up to 100 times at 100 ms, ten seconds in all, since a service still registered
      // would make the retry report it as installed.
      for (int i = 0; i < 100 && platform::QueryServiceByName("TavruneAgent").installed; ++i) {
        std::this_thread::sleep_for(100ms);
      }
    }
  }
  return installed;
}

TEST(RealServiceTest, InstallRunQueryAndUninstall) {
  std::optional<std::string> exe = testing::RealServiceExe();
  // Skips unless the environment names a built executable.
  if (!exe) GTEST_SKIP() << "TAVRUNE_REAL_SERVICE_EXE is not set";
  TempDir dir;
  // A configuration folder with a blank; a controller address on loopback
  // that nothing answers.
  const std::string data_dir = dir.Join("agent data");
  // Single quotes keep the blank in the data folder path intact in YAML; five-second intervals
  // make the agent write its files soon.
  const std::string yaml =
      "controller_url: http://127.0.0.1:9\n"
      "data_dir: '" +
      data_dir +
      "'\n"
      "heartbeat_interval_seconds: 5\n"
      "upload_interval_seconds: 5\n";
  const std::string config = dir.WriteFile("agent config/agent.yaml", yaml);

  // The prefix is the test's own: whatever the install left is removed.
  ASSERT_FALSE(platform::QueryServiceByName("TavruneAgent").installed);
  RemoveServiceAtEnd cleanup;
  ASSERT_EQ(InstallAndStart(*exe, config), 0);

  // The created service, as the manager keeps it.
  {
    auto mgr = platform::ConnectServiceManager(platform::kManagerConnect);
    ASSERT_TRUE(mgr.ok()) << mgr.error().message();
    auto svc = (*mgr)->Open(
        "TavruneAgent", platform::kServiceAccessQueryConfig | platform::kServiceAccessQueryStatus);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    auto cfg = (*svc)->QueryConfig();
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->display_name, "Tavrune Agent");
    EXPECT_EQ(cfg->description,
              "Collects Windows host telemetry and uploads it to the Tavrune controller.");
    EXPECT_EQ(cfg->start_type, platform::kServiceAutoStart);
    EXPECT_EQ(cfg->error_control, platform::kServiceErrorIgnore);
    // The binary path must match what ServiceBinaryPath builds for the same executable and
    // configuration.
    EXPECT_EQ(cfg->binary_path, ServiceBinaryPath(*exe, config));
    // Up to 60 s, polling every 200 ms.
    auto running = platform::WaitForServiceState(**svc, platform::kServiceRunning, 60s, 200ms);
    ASSERT_TRUE(running.ok()) << running.error().message();
  }

  // The running agent writes its log and its status file.
  runtime::Paths paths = runtime::NewPaths(data_dir);
  bool written = false;
  // Up to 600 polls at 100 ms, one minute, for both the status file and the log.
  for (int i = 0; i < 600 && !written; ++i) {
    written = std::filesystem::exists(PathFromUtf8(paths.StatusFile)) &&
              std::filesystem::exists(PathFromUtf8(paths.LogFile));
    if (!written) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(written) << paths.StatusFile;
  EXPECT_NE(testing::ReadFile(PathFromUtf8(paths.LogFile)).find("Tavrune Agent "),
            std::string::npos);

  std::ostringstream status;
  PrintServiceStatus(status, appstate::ReadServiceSnapshot());
  EXPECT_EQ(status.str(), "Service:   TavruneAgent\nStatus:    Running\nStart:     Automatic\n");

  ASSERT_EQ(RunProgram(*exe, {"uninstall-service"}), 0);
  // The program removed the service itself, so the destructor must not try again.
  cleanup.armed = false;
  // Gone once stopped; a stop still in progress may keep it marked a moment.
  bool gone = false;
  // Up to 300 polls at 100 ms, thirty seconds, for the registration to disappear.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !platform::QueryServiceByName("TavruneAgent").installed;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}

// The manager's stop while the service's first registration still waits for
// the controller: the agent's context ends, the agent stops in order and
// says so, and the service stops with exit code 0.
TEST(RealServiceTest, StopDuringTheFirstEnrollmentEndsInOrder) {
  std::optional<std::string> exe = testing::RealServiceExe();
  if (!exe) GTEST_SKIP() << "TAVRUNE_REAL_SERVICE_EXE is not set";
  testing::FakeController controller;
  controller.InstallAgentDefaults();
  // The controller never answers enrollment, so the agent is caught in its first registration when
  // the stop arrives.
  controller.Handle("POST", std::string(client::kEnrollPath), [](const testing::RecordedRequest&) {
    return testing::ScriptedReply::Stall();
  });
  ASSERT_TRUE(controller.Start().ok());
  TempDir dir;
  const std::string data_dir = dir.Join("data");
  const std::string config = dir.WriteFile(
      "config/agent.yaml", "controller_url: " + controller.base_url() + "\ndata_dir: '" + data_dir +
                               "'\napm:\n  enabled: false\n");

  ASSERT_FALSE(platform::QueryServiceByName("TavruneAgent").installed);
  RemoveServiceAtEnd cleanup;
  ASSERT_EQ(InstallAndStart(*exe, config), 0);
  const std::string log_file = runtime::NewPaths(data_dir).LogFile;
  bool waiting = false;
  // Up to a minute for the first enrollment request to reach the controller.
  for (int i = 0; i < 600 && !waiting; ++i) {
    waiting = !controller.RequestsTo("POST", std::string(client::kEnrollPath)).empty();
    if (!waiting) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(waiting) << testing::ReadFile(PathFromUtf8(log_file));

  auto mgr = platform::ConnectServiceManager(platform::kManagerConnect);
  ASSERT_TRUE(mgr.ok()) << mgr.error().message();
  auto svc = (*mgr)->Open("TavruneAgent",
                          platform::kServiceAccessStop | platform::kServiceAccessQueryStatus);
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  auto stop = (*svc)->Control(platform::kServiceControlStop);
  ASSERT_TRUE(stop.ok()) << stop.error().message();
  auto stopped = platform::WaitForServiceState(**svc, platform::kServiceStopped, 60s, 200ms);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  // Both exit codes zero: the stop ended the agent in order rather than as a failure.
  EXPECT_EQ(stopped->win32_exit_code, 0u);
  EXPECT_EQ(stopped->service_exit_code, 0u);
  const std::string log = testing::ReadFile(PathFromUtf8(log_file));
  EXPECT_NE(log.find("enrollment error: "), std::string::npos) << log;
  EXPECT_NE(log.find("agent stopping: context canceled"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrune::agentcli
