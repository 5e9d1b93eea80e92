/*
 * Tests the agent-service lifecycle against a fake service manager and a fake clock, plus one run
 * against the real manager when the build names a service program. Machine wires ServiceOps to the
 * fake: connections go to the fake manager, sleeps advance the clock instead of waiting, and
 * run_command plays install-service by creating, configuring and starting the service itself.
 * Table tests walk an upgrade from each starting state through quiesce and put-in-place, then
 * cover rollback, resume failures, the single operations and uninstall. Elapsed fake time checks
 * the timeouts, such as 45 s for a hung stop and 20 s for a hung uninstall stop.
 */
#include "setup/agent_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fspath.h"
#include "base/strings.h"
#include "base/win_cmdline.h"
#include "platform/nativepath.h"
#include "setup/interrupted_run.h"
#include "setup/managed_apps.h"
#include "setup/options.h"
#include "setup/setup_lock.h"
#include "support/fake_service_manager.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace tavrune::setup {
namespace {

using namespace std::chrono_literals;
using testing::FakeServiceManager;
using testing::TempDir;

// Paths and expected command lines are chosen by the path separator, so the same expectations hold
// on Windows and on other hosts.
const bool kWindows = nativepath::kSeparator == '\\';

// A clock that moves only when the code under test sleeps.
struct FakeClock {
  // The clock starts at steady_clock's epoch, so Elapsed is the total time the code under test
  // slept.
  std::chrono::steady_clock::time_point now{};
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        now - std::chrono::steady_clock::time_point{});
  }
};

// The fake manager, the clock and a stand-in for the service program's
// install-service command, which creates, configures and starts the service
// as that command does (or fails with `install_exit` after creating it).
struct Machine {
  FakeServiceManager scm;
  FakeClock clock;
  std::vector<std::string> commands;
  uint32_t install_exit = 0;

  ServiceOps Ops() {
    ServiceOps ops;
    ops.connect = scm.ConnectFunc();
    ops.now = [this] { return clock.now; };
    // Time moves only through this sleep. A loop that polls until a deadline therefore ends after
    // exactly limit divided by poll interval sleeps, with no real waiting.
    ops.sleep = [this](std::chrono::milliseconds d) { clock.now += d; };
    ops.run_command = [this](const std::string& program,
                             const std::vector<std::string>& args) -> Error {
      commands.push_back(wincmd::JoinCommandLine(program, args));
      auto manager = scm.Connect(platform::kManagerConnect | platform::kManagerCreateService);
      if (!manager.ok()) return manager.error();
      platform::ServiceConfig config;
      config.display_name = "Tavrune Agent";
      // args.back() is the config path, the last of the three install-service arguments.
      config.binary_path = wincmd::JoinCommandLine(program, {"service", "--config", args.back()});
      auto service =
          (*manager)->Create("TavruneAgent", config,
                             platform::kServiceAccessChangeConfig | platform::kServiceAccessStart);
      if (!service.ok()) return service.error();
      if (install_exit != 0) {
        // The child-exit error is kept as the cause so that ExitCodeFor can find the code through
        // the wrapping done by later layers.
        return Error::WithCause(
            "tavrune-agent.exe install-service failed: exit status " + std::to_string(install_exit),
            platform::ChildExitError(install_exit));
      }
      (void)(*service)->SetFailureActions(AgentServiceRecoveryActions());
      (void)(*service)->SetFailureActionsOnNonCrash(true);
      return (*service)->Start({});
    };
    return ops;
  }
};

platform::ServiceConfig OldConfig(uint32_t start_type = platform::kServiceAutoStart) {
  // Every field is given a non-default value. A comparison then shows whether a rewrite kept the
  // fields it must not touch: error control, account, dependencies, group, SID type and delayed
  // start.
  platform::ServiceConfig c;
  c.display_name = "Tavrune Agent (old)";
  c.description = "old description";
  c.binary_path = kWindows ? R"("C:\Old Place\tavrune-agent.exe" service)"
                           : "\"/old place/tavrune-agent\" service";
  c.start_type = start_type;
  c.error_control = platform::kServiceErrorIgnore;
  c.account = "LocalSystem";
  c.dependencies = {"Tcpip", "+NetworkProvider"};
  c.load_order_group = "Extended";
  c.sid_type = platform::kServiceSidTypeUnrestricted;
  c.delayed_auto_start = true;
  return c;
}

InstallLayout NewLayout() {
  InstallLayout layout;
  layout.Scope = "machine";
  layout.InstallDir = kWindows ? R"(C:\Program Files\Tavrune Agent)" : "/opt/tavrune agent";
  layout.ConfigPath = kWindows ? R"(C:\ProgramData\Tavrune\Agent\config\agent.yaml)"
                               : "/var/lib/tavrune/config/agent.yaml";
  return layout;
}

std::string NewBinaryPath() {
  // The command line ServiceStateForInstalledPayload should produce for NewLayout: the program
  // path is quoted because of its blank, and the config path stays bare.
  return kWindows ? R"("C:\Program Files\Tavrune Agent\tavrune-agent.exe" service --config )"
                    R"(C:\ProgramData\Tavrune\Agent\config\agent.yaml)"
                  : "\"/opt/tavrune agent/tavrune-agent.exe\" service --config "
                    "/var/lib/tavrune/config/agent.yaml";
}

// ---- An upgrade, as the service sees it ----

TEST(AgentServiceLifecycleTest, UpgradeLeavesEachServiceAsTheAdministratorLeftIt) {
  // By default after is running and rewritten is true. Stopped rows expect neither a start nor a
  // rewrite, because the resume returns early for a stopped record.
  struct Row {
    const char* what;
    std::optional<uint32_t> before;  // none: no service
    uint32_t start_type = platform::kServiceAutoStart;
    bool stop_hangs = false;
    std::string quiesce_error;
    // After the service is put in place (when quiescing worked).
    uint32_t after = platform::kServiceRunning;
    bool rewritten = true;
  };
  const std::vector<Row> rows = {
      {"running", platform::kServiceRunning},
      {"paused", platform::kServicePaused, platform::kServiceAutoStart, false, "",
       platform::kServicePaused},
      {"disabled and stopped", platform::kServiceStopped, platform::kServiceDisabled, false, "",
       platform::kServiceStopped, false},
      {"manual and stopped", platform::kServiceStopped, platform::kServiceDemandStart, false, "",
       platform::kServiceStopped, false},
      {"stop time-out", platform::kServiceRunning, platform::kServiceAutoStart, true,
       "stop service safely: timed out waiting for service to stop"},
      {"missing", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Machine m;
    if (row.before) {
      m.scm.AddService("TavruneAgent", OldConfig(row.start_type), *row.before);
      // With stop_hangs the stop never completes, so quiescing that row runs to its full 45 s
      // deadline.
      m.scm.Update("TavruneAgent",
                   [&](FakeServiceManager::Entry& e) { e.stop_hangs = row.stop_hangs; });
    }
    AgentServiceJournal journal;
    Error quiesced = QuiesceAgentServiceForInstall(&journal, m.Ops());
    EXPECT_EQ(quiesced.message(), row.quiesce_error);
    // restore follows whether a service existed, even for the stop time-out, where the record is
    // kept beside the error.
    EXPECT_EQ(journal.restore, row.before.has_value());
    if (!row.before) {
      EXPECT_EQ(journal.prior, AgentServiceState{});
    } else {
      EXPECT_TRUE(journal.prior.existed);
      EXPECT_TRUE(journal.prior.has_config);
      EXPECT_EQ(journal.prior.state, *row.before);
      EXPECT_EQ(journal.prior.config, OldConfig(row.start_type));
    }
    // Only the stop time-out row fails here. The fake clock shows the whole 45 s was spent
    // waiting.
    if (quiesced) {
      EXPECT_EQ(m.clock.Elapsed(), 45s);
      continue;
    }
    if (row.before) {
      EXPECT_EQ(m.scm.Get("TavruneAgent")->status.current_state, platform::kServiceStopped);
    }

    Error put = PutAgentServiceInPlace(&journal, NewLayout(), m.Ops());
    ASSERT_TRUE(put.ok()) << put.message();
    EXPECT_TRUE(journal.restore);
    auto after = m.scm.Get("TavruneAgent");
    ASSERT_TRUE(after.has_value());
    // The paused row ends paused, stopped rows stay stopped, and the others end up running.
    EXPECT_EQ(after->status.current_state, row.after);
    EXPECT_EQ(after->failure_actions, AgentServiceRecoveryActions());
    EXPECT_TRUE(after->non_crash_failures);
    if (!row.before) {
      // The missing row needs exactly one install-service call, with the new folder's program and
      // the new config path.
      EXPECT_EQ(m.commands, std::vector<std::string>{wincmd::JoinCommandLine(
                                nativepath::Join(NewLayout().InstallDir, "tavrune-agent.exe"),
                                {"install-service", "--config", NewLayout().ConfigPath})});
      continue;
    }
    // An existing service never goes through install-service.
    EXPECT_TRUE(m.commands.empty());
    platform::ServiceConfig want = OldConfig(row.start_type);
    // Stopped rows keep OldConfig whole, start type included, because their configuration is never
    // applied.
    if (row.rewritten) {
      want.binary_path = NewBinaryPath();
      want.start_type = platform::kServiceAutoStart;
      want.display_name = "Tavrune Agent";
      want.description =
          "Collects Windows host telemetry and uploads it to the Tavrune controller.";
    }
    EXPECT_EQ(after->config, want);
  }
}

TEST(AgentServiceLifecycleTest, RollbackReturnsThePriorConfigurationAndState) {
  for (uint32_t before : {platform::kServiceRunning, platform::kServicePaused}) {
    SCOPED_TRACE(before);
    Machine m;
    m.scm.AddService("TavruneAgent", OldConfig(), before);
    AgentServiceJournal journal;
    ASSERT_TRUE(QuiesceAgentServiceForInstall(&journal, m.Ops()).ok());
    ASSERT_TRUE(PutAgentServiceInPlace(&journal, NewLayout(), m.Ops()).ok());
    ASSERT_EQ(m.scm.Get("TavruneAgent")->config.binary_path, NewBinaryPath());
    // The rollback stops the service once more, then restores the record.
    AgentServiceState ignored;
    // The stop happens here, before the restore, so the restore starts from a stopped service just
    // as a real rollback would.
    ASSERT_TRUE(QuiesceAgentService(&ignored, m.Ops()).ok());
    Error restored = RestoreAgentService(journal, m.Ops());
    ASSERT_TRUE(restored.ok()) << restored.message();
    // Matching OldConfig shows that every recorded field came back, not only the binary path.
    EXPECT_EQ(m.scm.Get("TavruneAgent")->config, OldConfig());
    EXPECT_EQ(m.scm.Get("TavruneAgent")->status.current_state, before);
  }
}

TEST(AgentServiceLifecycleTest, AFailedInstallServiceEndsTheSetupWithItsExitCodeAndIsRemoved) {
  Machine m;
  m.install_exit = 5;
  AgentServiceJournal journal;
  ASSERT_TRUE(QuiesceAgentServiceForInstall(&journal, m.Ops()).ok());
  // There is no prior service, so quiescing leaves restore false.
  EXPECT_FALSE(journal.restore);
  Error put = PutAgentServiceInPlace(&journal, NewLayout(), m.Ops());
  ASSERT_FALSE(put.ok());
  // Code 5 survives the wrapping through the cause chain, so ExitCodeFor recovers it.
  EXPECT_EQ(ExitCodeFor(put), 5);
  EXPECT_TRUE(journal.restore);
  ASSERT_TRUE(m.scm.Get("TavruneAgent").has_value());  // the command created it
  // restore was set before install-service ran, so the rollback removes the service the failed
  // command left behind.
  Error restored = RestoreAgentService(journal, m.Ops());
  ASSERT_TRUE(restored.ok()) << restored.message();
  EXPECT_FALSE(m.scm.Get("TavruneAgent").has_value());
}

TEST(AgentServiceLifecycleTest, NothingToRestoreTouchesNothing) {
  Machine m;
  m.scm.AddService("TavruneAgent", OldConfig(), platform::kServiceRunning);
  EXPECT_TRUE(RestoreAgentService(AgentServiceJournal{}, m.Ops()).ok());
  // No recorded calls shows that a journal with restore unset never even connects to the manager.
  EXPECT_TRUE(m.scm.Calls().empty());
  // A stopped service's record resumes nothing either.
  AgentServiceState stopped{true, platform::kServiceStopped, OldConfig(), true};
  // Stopped and stopping records return before any connection, so the call list stays empty.
  EXPECT_TRUE(ResumeExistingAgentService(stopped, m.Ops()).ok());
  AgentServiceState stopping{true, platform::kServiceStopPending, OldConfig(), true};
  EXPECT_TRUE(ResumeExistingAgentService(stopping, m.Ops()).ok());
  EXPECT_TRUE(m.scm.Calls().empty());
}

TEST(AgentServiceLifecycleTest, RecordsOfPendingStatesResumeToRunning) {
  for (uint32_t recorded : {platform::kServiceStartPending, platform::kServiceContinuePending,
                            platform::kServicePausePending}) {
    SCOPED_TRACE(recorded);
    Machine m;
    m.scm.AddService("TavruneAgent", OldConfig(platform::kServiceDemandStart),
                     platform::kServiceStopped);
    // The pending states are neither stopped nor stopping, so the resume starts the service. The
    // recorded auto-start configuration replaces the demand-start one the fake held.
    AgentServiceState record{true, recorded, OldConfig(), true};
    ASSERT_TRUE(ResumeExistingAgentService(record, m.Ops()).ok());
    EXPECT_EQ(m.scm.Get("TavruneAgent")->status.current_state, platform::kServiceRunning);
    EXPECT_EQ(m.scm.Get("TavruneAgent")->config, OldConfig());
  }
}

TEST(AgentServiceLifecycleTest, ResumeFailuresCarryTheirStep) {
  struct Row {
    const char* what;
    bool present = true;
    std::string fail_op;
    int64_t fail_code = 0;
    uint32_t recorded = platform::kServiceRunning;
    bool no_pause = false;
    bool start_hangs = false;
    std::string want;
  };
  // Each row breaks a different step and expects that step's prefix. The "never running" row hangs
  // the start, so the 45 s wait runs out; the wait names its target state by number.
  const std::vector<Row> rows = {
      {"missing", false, "", 0, platform::kServiceRunning, false, false,
       "open preserved service: The specified service does not exist as an installed service."},
      {"query", true, "query-status", platform::kErrAccessDenied, platform::kServiceRunning, false,
       false, "query preserved service: Access is denied."},
      {"configuration", true, "change-config", platform::kErrAccessDenied,
       platform::kServiceRunning, false, false,
       "restore preserved service configuration: Access is denied."},
      {"start", true, "start", platform::kErrServiceDisabled, platform::kServiceRunning, false,
       false,
       "restart preserved service: The service cannot be started, either because it is "
       "disabled or because it has no enabled devices associated with it."},
      {"never running", true, "", 0, platform::kServiceRunning, false, true,
       "wait for preserved service: timed out waiting for service state 4"},
      {"pause refused", true, "", 0, platform::kServicePaused, true, false,
       "restore paused service state: The requested control is not valid for this service."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Machine m;
    if (row.present) {
      m.scm.AddService("TavruneAgent", OldConfig(), platform::kServiceStopped);
      m.scm.Update("TavruneAgent",
                   [&](FakeServiceManager::Entry& e) { e.start_hangs = row.start_hangs; });
    }
    // The named fake operation is set to fail with the given Windows error.
    if (!row.fail_op.empty()) m.scm.FailWith(row.fail_op, row.fail_code);
    // The service is made to accept only the stop control, so the pause after a skipped start is
    // refused.
    if (row.no_pause) {
      // Running already, and it does not take the pause control.
      m.scm.Update("TavruneAgent", [](FakeServiceManager::Entry& e) {
        e.status.current_state = platform::kServiceRunning;
        e.status.controls_accepted = platform::kServiceAcceptStop;
      });
    }
    // Every row resumes the same record against a service left stopped. Only the injected failure
    // decides which step reports.
    AgentServiceState record{true, row.recorded, OldConfig(), true};
    EXPECT_EQ(ResumeExistingAgentService(record, m.Ops()).message(), row.want);
  }
}

// A paused service reached through a handle without the pause right fails in
// the fake as it does on Windows; the resume asks for that right.
TEST(AgentServiceLifecycleTest, PauseNeedsThePauseRightNotTheStopRight) {
  Machine m;
  m.scm.AddService("TavruneAgent", OldConfig(), platform::kServiceRunning);
  auto manager = m.scm.Connect(platform::kManagerConnect);
  ASSERT_TRUE(manager.ok());
  auto stop_only = (*manager)->Open("TavruneAgent", platform::kServiceAccessStop);
  ASSERT_TRUE(stop_only.ok());
  // A handle with only the stop right is refused a pause.
  EXPECT_EQ((*stop_only)->Control(platform::kServiceControlPause).error().code(),
            platform::kErrAccessDenied);
  auto pause = (*manager)->Open("TavruneAgent", platform::kServiceAccessPauseContinue);
  ASSERT_TRUE(pause.ok());
  auto sent = (*pause)->Control(platform::kServiceControlPause);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  // The pause control's reply shows pause pending, while the fake entry is already paused right
  // after it.
  EXPECT_EQ(sent->current_state, platform::kServicePausePending);
  EXPECT_EQ(m.scm.Get("TavruneAgent")->status.current_state, platform::kServicePaused);
  EXPECT_EQ((*pause)->Control(platform::kServiceControlContinue)->current_state,
            platform::kServiceContinuePending);
  EXPECT_EQ(m.scm.Get("TavruneAgent")->status.current_state, platform::kServiceRunning);

  AgentServiceState paused{true, platform::kServicePaused, OldConfig(), true};
  // The service is running already, so the resume skips Start and only sends the pause, through a
  // handle opened with the pause right.
  ASSERT_TRUE(ResumeExistingAgentService(paused, m.Ops()).ok());
  EXPECT_EQ(m.scm.Get("TavruneAgent")->status.current_state, platform::kServicePaused);
  EXPECT_TRUE(m.scm.Get("TavruneAgent")->starts.empty());  // running already: not started
}

// ---- The single operations ----

// Stops the service behind the manager's back just before the first stop
// control, which then meets a service that has not been started (1062).
class StopsFirst final : public platform::Service {
 public:
  StopsFirst(FakeServiceManager& scm, std::unique_ptr<platform::Service> inner)
      : scm_(scm), inner_(std::move(inner)) {}
  Result<platform::ServiceStatus> QueryStatus() override { return inner_->QueryStatus(); }
  Result<platform::ServiceConfig> QueryConfig() override { return inner_->QueryConfig(); }
  Error ChangeConfig(const platform::ServiceConfig& c) override { return inner_->ChangeConfig(c); }
  Error Start(const std::vector<std::string>& a) override { return inner_->Start(a); }
  // Every control stops the entry first, not only the first one. StopOpenedService sends at most
  // one control, so this makes its single control meet 1062.
  Result<platform::ServiceStatus> Control(uint32_t control) override {
    scm_.Update("TavruneAgent", [](FakeServiceManager::Entry& e) {
      e.status.current_state = platform::kServiceStopped;
    });
    return inner_->Control(control);
  }
  Error Delete() override { return inner_->Delete(); }
  Error SetFailureActions(const platform::FailureActions& a) override {
    return inner_->SetFailureActions(a);
  }
  Error SetFailureActionsOnNonCrash(bool on) override {
    return inner_->SetFailureActionsOnNonCrash(on);
  }

 private:
  FakeServiceManager& scm_;
  std::unique_ptr<platform::Service> inner_;
};

TEST(StopOpenedServiceTest, AServiceThatStoppedMeanwhileIsNoFailureButOtherControlErrorsAre) {
  Machine m;
  m.scm.AddService("TavruneAgent", OldConfig(), platform::kServiceRunning);
  auto manager = m.scm.Connect(platform::kManagerConnect);
  auto opened = (*manager)->Open(
      "TavruneAgent", platform::kServiceAccessQueryStatus | platform::kServiceAccessStop);
  ASSERT_TRUE(opened.ok());
  StopsFirst service(m.scm, std::move(*opened));
  // The first query sees running, the control meets 1062 and is accepted, one sleep follows, and
  // the second query sees stopped.
  EXPECT_TRUE(StopOpenedService(service, 45s, m.Ops()).ok());
  EXPECT_EQ(m.clock.Elapsed(), 250ms);  // one pause, then stopped

  m.scm.AddService("TavruneAgent", OldConfig(), platform::kServiceRunning);
  // Running again, now with every control made to fail. That error comes back unwrapped.
  m.scm.FailWith("control", platform::kErrAccessDenied);
  auto again = (*manager)->Open("TavruneAgent",
                                platform::kServiceAccessQueryStatus | platform::kServiceAccessStop);
  EXPECT_EQ(StopOpenedService(**again, 45s, m.Ops()).message(), "Access is denied.");
}

TEST(StopOpenedServiceTest, SendsOneStopAndWaitsOutPendingStates) {
  Machine m;
  m.scm.AddService("TavruneAgent", OldConfig(), platform::kServiceRunning);
  m.scm.Update("TavruneAgent", [](FakeServiceManager::Entry& e) { e.stop_hangs = true; });
  auto manager = m.scm.Connect(platform::kManagerConnect);
  auto service = (*manager)->Open(
      "TavruneAgent", platform::kServiceAccessQueryStatus | platform::kServiceAccessStop);
  EXPECT_EQ(StopOpenedService(**service, 45s, m.Ops()).message(),
            "timed out waiting for service to stop");
  auto calls = m.scm.Calls();
  // A single stop control across all the polls: once the state is stop pending, the code counts
  // the stop as already asked.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "control 1"), 1);
  // 45 s divided by 250 ms gives 180 queries before the deadline passes.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "query-status"), 180);
}

TEST(QuiesceAgentServiceTest, FailuresBeforeTheStopReturnTheZeroRecord) {
  struct Row {
    std::string fail_op;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"connect", "connect service manager: Access is denied."},
      {"open", "open service: Access is denied."},
      {"query-status", "query service: Access is denied."},
      {"query-config", "read service configuration: Access is denied."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fail_op);
    Machine m;
    m.scm.AddService("TavruneAgent", OldConfig(), platform::kServiceRunning);
    m.scm.FailWith(row.fail_op, platform::kErrAccessDenied);
    // A prefilled non-zero record shows that every early failure resets it to the zero record.
    AgentServiceState recorded{true, 4, OldConfig(), true};
    EXPECT_EQ(QuiesceAgentService(&recorded, m.Ops()).message(), row.want);
    EXPECT_EQ(recorded, AgentServiceState{});
    // The service is still running, so no stop was attempted after the failure.
    EXPECT_EQ(m.scm.Get("TavruneAgent")->status.current_state, platform::kServiceRunning);
  }
}

TEST(ServiceStateForInstalledPayloadTest, QuotesOnlyPathsWithBlanksAndKeepsTheRest) {
  AgentServiceState record{true, platform::kServiceRunning, OldConfig(platform::kServiceDisabled),
                           true};
  InstallLayout plain;
  // Paths without blanks come out unquoted on both hosts.
  plain.InstallDir = kWindows ? R"(C:\Tavrune)" : "/opt/tavrune";
  plain.ConfigPath = kWindows ? R"(C:\Data\agent.yaml)" : "/data/agent.yaml";
  AgentServiceState out = ServiceStateForInstalledPayload(record, plain);
  EXPECT_EQ(out.config.binary_path, kWindows ? R"(C:\Tavrune\tavrune-agent.exe service --config )"
                                               R"(C:\Data\agent.yaml)"
                                             : "/opt/tavrune/tavrune-agent.exe service --config "
                                               "/data/agent.yaml");
  EXPECT_EQ(ServiceStateForInstalledPayload(record, NewLayout()).config.binary_path,
            NewBinaryPath());
  // want starts from the disabled record, so the change of start type to automatic is visible.
  // Error control, account and the other fields must match exactly.
  platform::ServiceConfig want = record.config;
  want.binary_path = out.config.binary_path;
  want.start_type = platform::kServiceAutoStart;
  want.display_name = "Tavrune Agent";
  want.description = "Collects Windows host telemetry and uploads it to the Tavrune controller.";
  EXPECT_EQ(out.config, want);
  EXPECT_EQ(out.state, record.state);

  // With has_config false, the record comes back unchanged even though its config field holds
  // values.
  AgentServiceState unread{true, platform::kServiceRunning, OldConfig(), false};
  EXPECT_EQ(ServiceStateForInstalledPayload(unread, NewLayout()), unread);
  EXPECT_EQ(ServiceStateForInstalledPayload(AgentServiceState{}, NewLayout()), AgentServiceState{});
}

TEST(InstallServiceTest, TheServiceProgramsExitCodeBecomesTheSetupsOwn) {
  TempDir dir;
  // A program that knows no install-service: it prints a line and exits 2.
  std::filesystem::create_directories(dir.path() / "install");
  std::filesystem::copy_file(testing::TestChildPath(),
                             dir.path() / "install" / "tavrune-agent.exe");
  InstallLayout layout;
  layout.InstallDir = dir.Join("install");
  layout.ConfigPath = dir.Join("agent.yaml");
  // The default ServiceOps runs the copied test program for real through RunCommand.
  Error err = InstallService(layout);
  ASSERT_FALSE(err.ok());
  // The message begins with the program name, the arguments and the exit status, then continues
  // with the child's output.
  EXPECT_TRUE(StartsWith(err.message(), "tavrune-agent.exe install-service --config " +
                                            layout.ConfigPath + " failed: exit status 2\n"))
      << err.message();
  EXPECT_NE(err.message().find("unknown command install-service"), std::string::npos);
  EXPECT_EQ(ExitCodeFor(err), 2);
}

TEST(ConfigureInstalledServiceRecoveryTest, SetsTheActionsThroughAHandleWithTheStartRight) {
  Machine m;
  m.scm.AddService("TavruneAgent", OldConfig(), platform::kServiceStopped);
  // The manager refuses restart actions through a handle without the start
  // right.
  {
    auto manager = m.scm.Connect(platform::kManagerConnect);
    // A handle with only the change-config right is refused the restart actions.
    auto change_only = (*manager)->Open("TavruneAgent", platform::kServiceAccessChangeConfig);
    EXPECT_EQ((*change_only)->SetFailureActions(AgentServiceRecoveryActions()).code(),
              platform::kErrAccessDenied);
  }
  ASSERT_TRUE(ConfigureInstalledServiceRecovery(m.Ops()).ok());
  auto entry = m.scm.Get("TavruneAgent");
  EXPECT_EQ(entry->failure_actions, AgentServiceRecoveryActions());
  // The reset period is one day, 86400 s.
  EXPECT_EQ(entry->failure_actions->reset_period, 86400s);
  EXPECT_TRUE(entry->non_crash_failures);
  // Setting recovery actions changes neither the configuration nor the stopped state.
  EXPECT_EQ(entry->config, OldConfig());
  EXPECT_EQ(entry->status.current_state, platform::kServiceStopped);
}

TEST(ConfigureInstalledServiceRecoveryTest, FailuresCarryTheirStep) {
  struct Row {
    std::string fail_op;
    bool present = true;
    std::string want;
  };
  // Unlike QuiesceAgentService and UninstallService, this call treats a missing service as a
  // failure.
  const std::vector<Row> rows = {
      {"connect", true, "connect service manager to configure recovery: Access is denied."},
      {"", false,
       "open upgraded service to configure recovery: The specified service does not exist as an "
       "installed service."},
      {"failure-actions", true, "configure upgraded service recovery actions: Access is denied."},
      {"non-crash", true, "configure upgraded service non-crash recovery: Access is denied."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    Machine m;
    if (row.present) m.scm.AddService("TavruneAgent", OldConfig());
    if (!row.fail_op.empty()) m.scm.FailWith(row.fail_op, platform::kErrAccessDenied);
    EXPECT_EQ(ConfigureInstalledServiceRecovery(m.Ops()).message(), row.want);
  }
}

TEST(UninstallServiceTest, StopsWithinTwentySecondsAndDeletesAMissingServiceCountsAsDeleted) {
  struct Row {
    const char* what;
    std::optional<uint32_t> state;
    bool stop_hangs = false;
    std::string fail_op;
    int64_t fail_code = 0;
    std::string want;
    bool gone = true;
    std::chrono::milliseconds waited{0};
  };
  const std::vector<Row> rows = {
      {"missing", std::nullopt},
      {"stopped", platform::kServiceStopped},
      {"running", platform::kServiceRunning},
      {"paused", platform::kServicePaused},
      // Marked for deletion; it goes once it has stopped.
      {"a stop that never ends", platform::kServiceRunning, true, "", 0, "", false, 20s},
      {"vanished before the deletion", platform::kServiceStopped, false, "delete",
       platform::kErrServiceDoesNotExist, "", false},
      {"a refused deletion", platform::kServiceStopped, false, "delete", platform::kErrAccessDenied,
       "delete service: Access is denied.", false},
      {"a refused opening", platform::kServiceStopped, false, "open", platform::kErrAccessDenied,
       "open service: Access is denied.", false},
      {"no manager", platform::kServiceStopped, false, "connect", platform::kErrAccessDenied,
       "connect service manager: Access is denied.", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Machine m;
    if (row.state) {
      m.scm.AddService("TavruneAgent", OldConfig(), *row.state);
      m.scm.Update("TavruneAgent",
                   [&](FakeServiceManager::Entry& e) { e.stop_hangs = row.stop_hangs; });
    }
    // Failures are injected after the service is added, so the service exists for the open and
    // delete rows.
    if (!row.fail_op.empty()) m.scm.FailWith(row.fail_op, row.fail_code);
    EXPECT_EQ(UninstallService(m.Ops()).message(), row.want);
    auto entry = m.scm.Get("TavruneAgent");
    EXPECT_EQ(!entry.has_value(), row.gone);
    if (row.stop_hangs) {
      // With its stop hanging, the fake keeps the entry but marks it for deletion.
      EXPECT_TRUE(entry->marked_for_delete);
    }
    // Only the hanging stop spends time on the clock, its full 20 s, which is 40 polls at 500 ms.
    // In the other rows the service stops at once or the stop is skipped.
    EXPECT_EQ(m.clock.Elapsed(), row.waited);
  }
}

TEST(ServiceMissingTest, KnowsTheErrorByNumberOrText) {
  EXPECT_TRUE(ServiceMissing(
      Wrap("open", Error::New("x", ErrorKind::kOs, platform::kErrServiceDoesNotExist))));
  EXPECT_TRUE(ServiceMissing(Error::New("OpenService: The specified Service Does Not Exist.")));
  EXPECT_FALSE(ServiceMissing(Error::New("Access is denied.", ErrorKind::kOs, 5)));
  // The kind is kChildExit, so the 1060 does not count, and the text does not contain the phrase
  // either.
  EXPECT_FALSE(ServiceMissing(Error::New("exit status 1060", ErrorKind::kChildExit, 1060)));
  EXPECT_FALSE(ServiceMissing(Error()));
}

}  // namespace
}  // namespace tavrune::setup

namespace tavrune::setup {
namespace {

// The real service manager with the built service program: only where the
// build asks for it (the Windows build's tests under Wine).
TEST(RealAgentServiceTest, CreateMoveRollBackAndRemove) {
  std::optional<std::string> exe = testing::RealServiceExe();
  // The test is skipped unless the build points it at a real service program.
  if (!exe) GTEST_SKIP() << "TAVRUNE_REAL_SERVICE_EXE is not set";
  TempDir dir;
  const std::string data_dir = dir.Join("agent data");
  const std::string config = dir.WriteFile("agent config/agent.yaml",
                                           "controller_url: http://127.0.0.1:9\n"
                                           "data_dir: '" +
                                               data_dir +
                                               "'\n"
                                               "heartbeat_interval_seconds: 5\n"
                                               "upload_interval_seconds: 5\n");
  // Each layout gets its own folder and its own copy of the service program, and both share the
  // one config file.
  auto layout_in = [&](const std::string& folder) {
    InstallLayout layout;
    layout.Scope = "machine";
    layout.InstallDir = dir.Join(folder);
    layout.ConfigPath = config;
    std::filesystem::create_directories(PathFromUtf8(layout.InstallDir));
    std::filesystem::copy_file(
        PathFromUtf8(*exe), PathFromUtf8(nativepath::Join(layout.InstallDir, "tavrune-agent.exe")));
    return layout;
  };
  const InstallLayout old_layout = layout_in("old place");
  const InstallLayout new_layout = layout_in("new place");
  auto binary_path = [&](const InstallLayout& layout) {
    return wincmd::JoinCommandLine(nativepath::Join(layout.InstallDir, "tavrune-agent.exe"),
                                   {"service", "--config", config});
  };
  // Returns nullptr when either the connection or the open fails.
  auto open = [](uint32_t access) -> std::unique_ptr<platform::Service> {
    auto manager = platform::ConnectServiceManager(platform::kManagerConnect);
    if (!manager.ok()) return nullptr;
    auto service = (*manager)->Open("TavruneAgent", access);
    return service.ok() ? std::move(*service) : nullptr;
  };
  // Up to 300 checks 100 ms apart, so about 30 s, for the manager to drop a deleted service.
  auto gone = [&] {
    for (int i = 0; i < 300; ++i) {
      if (open(platform::kServiceAccessQueryStatus) == nullptr) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  const uint32_t query = platform::kServiceAccessQueryStatus | platform::kServiceAccessQueryConfig;

  AgentServiceState none{true, 4, {}, true};
  // On a machine without the service this succeeds and zeroes the prefilled record. A non-zero
  // record means a real TavruneAgent exists, and the test stops before touching it.
  ASSERT_TRUE(QuiesceAgentService(&none).ok());
  ASSERT_EQ(none, AgentServiceState{}) << "a TavruneAgent service exists already";
  struct Cleanup {
    // The destructor removes the service on every exit from the test, including a failed ASSERT.
    ~Cleanup() { (void)UninstallService(); }
  } cleanup;

  // What a setup run cut off with the service stopped left beside the
  // install folder: the service removes it when it starts.
  const std::string record = ServiceRecordPath(old_layout.InstallDir);
  // Both folders share one record path, so the record is found whichever folder the service runs
  // from.
  ASSERT_EQ(record, ServiceRecordPath(new_layout.InstallDir));
  // WriteServiceRecord returns an error, so false means the record was written.
  ASSERT_FALSE(WriteServiceRecord(old_layout.InstallDir, {platform::kServiceRunning, "", "boot"}));
  auto record_there = [&] { return std::filesystem::exists(PathFromUtf8(record)); };

  // A loaded Wine may take longer than its manager's 10 s to bring up a new
  // process: remove what was created and try again.
  Error installed = Error::New("not tried");
  // installed starts as an error so the loop runs at least once. It stops at the first success or
  // after three attempts.
  for (int attempt = 1; attempt <= 3 && installed; ++attempt) {
    installed = InstallService(old_layout);
    if (installed) {
      std::cout << "install attempt " << attempt << ": " << installed.message() << "\n";
      (void)UninstallService();
      ASSERT_TRUE(gone());
    }
  }
  ASSERT_TRUE(installed.ok()) << installed.message();
  {
    auto service = open(query);
    ASSERT_NE(service, nullptr);
    // A real start can take longer than the fake's, so this waits up to 60 s.
    Error running = WaitForInstallerServiceState(*service, platform::kServiceRunning, 60s);
    ASSERT_TRUE(running.ok()) << running.message();
  }
  // Decided before the service reported running.
  EXPECT_FALSE(record_there());

  AgentServiceJournal journal;
  Error quiesced = QuiesceAgentServiceForInstall(&journal);
  ASSERT_TRUE(quiesced.ok()) << quiesced.message();
  EXPECT_TRUE(journal.restore);
  EXPECT_EQ(journal.prior.state, platform::kServiceRunning);
  EXPECT_EQ(journal.prior.config.binary_path, binary_path(old_layout));
  EXPECT_EQ(journal.prior.config.start_type, platform::kServiceAutoStart);
  // QuiesceAgentServiceForInstall left the real service stopped.
  EXPECT_EQ(open(query)->QueryStatus()->current_state, platform::kServiceStopped);

  // The record goes in and comes back out: the load-order group. (Wine's
  // manager reads back no dependencies, and keeps no SID type: it refuses to
  // set one and reads none.)
  {
    // This changes the stopped service directly, so the recorded group and start type differ from
    // what is installed before the put-in-place.
    auto service = open(query | platform::kServiceAccessChangeConfig);
    ASSERT_NE(service, nullptr);
    platform::ServiceConfig changed = journal.prior.config;
    changed.load_order_group = "TavruneTestGroup";
    changed.start_type = platform::kServiceDemandStart;
    Error e = service->ChangeConfig(changed);
    ASSERT_TRUE(e.ok()) << e.message();
    Result<platform::ServiceConfig> back = service->QueryConfig();
    ASSERT_TRUE(back.ok()) << back.error().message();
    // What was written reads back equal, so the real manager round-trips these fields.
    EXPECT_EQ(*back, changed);
  }

  // A setup run starts the service while it holds the setup lock: its own
  // record stays for it to remove.
  auto setup = AcquireSetupLock("machine", 0ms);
  ASSERT_TRUE(setup.ok()) << setup.error().message();
  ASSERT_FALSE(WriteServiceRecord(new_layout.InstallDir, {platform::kServiceRunning, "", "boot"}));
  Error put = PutAgentServiceInPlace(&journal, new_layout);
  ASSERT_TRUE(put.ok()) << put.message();
  // The service started while the lock was held, so its record is still there.
  EXPECT_TRUE(record_there());
  (*setup)->Release();
  // The lock is released first, then the record the service left is removed.
  ASSERT_FALSE(RemoveServiceRecord(new_layout.InstallDir));
  {
    auto service = open(query);
    EXPECT_EQ(service->QueryStatus()->current_state, platform::kServiceRunning);
    Result<platform::ServiceConfig> now = service->QueryConfig();
    ASSERT_TRUE(now.ok()) << now.error().message();
    EXPECT_EQ(now->binary_path, binary_path(new_layout));
    EXPECT_EQ(now->start_type, platform::kServiceAutoStart);
    // The rest as recorded: the test's group is gone.
    EXPECT_EQ(now->load_order_group, journal.prior.config.load_order_group);
  }

  // The rollback: stopped once more, then back to the recorded service.
  AgentServiceState again;
  // The rollback starts by stopping the service, which at this point runs the new folder's binary
  // path.
  Error stopped = QuiesceAgentService(&again);
  ASSERT_TRUE(stopped.ok()) << stopped.message();
  EXPECT_EQ(again.config.binary_path, binary_path(new_layout));
  // The journal's prior record brings back the old folder's binary path and the running state.
  Error restored = RestoreAgentService(journal);
  ASSERT_TRUE(restored.ok()) << restored.message();
  {
    auto service = open(query);
    EXPECT_EQ(service->QueryStatus()->current_state, platform::kServiceRunning);
    EXPECT_EQ(service->QueryConfig()->binary_path, binary_path(old_layout));
  }

  Error removed = UninstallService();
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_TRUE(gone());
  EXPECT_TRUE(UninstallService().ok());  // a missing service counts as removed
}

}  // namespace
}  // namespace tavrune::setup
