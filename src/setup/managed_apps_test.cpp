/*
 * Tests the managed-application steps with no real Service Control Manager or IIS.
 * FakeServiceManager with a FakeClock, whose time moves only when the code sleeps, answers the
 * service calls, and FakeAppCmd answers the IIS tool's list, stop and start runs from a map of
 * pool states. OpsFor and FakeAppCmd::Ops each build a ServiceOps; the tests around the folder
 * swap merge the two by copying connect, now and sleep onto the FakeAppCmd ops. Two IIS tool tests
 * run real processes instead: the configured tool path or the system folder's appcmd.exe.
 */
#include "setup/managed_apps.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/nativepath.h"
#include "platform/system_programs.h"
#include "support/fake_service_manager.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace tavrune::setup {
namespace {

using namespace std::chrono_literals;
using testing::FakeServiceManager;
using testing::TempDir;
using Names = std::vector<std::string>;

// ---- Target lists ----

TEST(ManagedTargetsTest, ListsEnabledOrPendingTargetsOfEachKindSortedByByte) {
  TempDir dir;
  // Each entry probes one filter rule: enabled or pending_restart, a blank name, a disabled
  // target, a kind differing only in case, and a name with surrounding spaces.
  const std::string path = dir.WriteFile("state/apm-instrumentation.json", R"({
    "version": 1,
    "targets": {
      "windows_service:orders": {"target_kind": "windows_service", "target_name": "orders",
                                 "enabled": true},
      "windows_service:billing": {"target_kind": "windows_service", "target_name": "Billing",
                                  "enabled": false, "pending_restart": true},
      "windows_service:blank": {"target_kind": "windows_service", "target_name": "   ",
                                "enabled": true},
      "windows_service:old": {"target_kind": "windows_service", "target_name": "old",
                              "enabled": false},
      "windows_service:other": {"target_kind": "Windows_Service", "target_name": "other",
                                "enabled": true},
      "iis_app_pool:shop": {"target_kind": "iis_app_pool", "target_name": " shop ",
                            "enabled": true},
      "iis_app_pool:api": {"target_kind": "iis_app_pool", "target_name": "Api",
                           "enabled": true}
    }
  })");
  // Billing is listed through pending_restart although it is disabled; "   " is dropped as blank;
  // old is disabled; "Windows_Service" does not match the kind, so other is dropped.
  Result<Names> services = ManagedWindowsServiceTargets(path);
  ASSERT_TRUE(services.ok()) << services.error().message();
  EXPECT_EQ(*services, (Names{"Billing", "orders"}));
  Result<Names> pools = ManagedIISTargets(path);
  ASSERT_TRUE(pools.ok()) << pools.error().message();
  // Byte order puts " shop " (space, 0x20) before "Api" ('A', 0x41), and the name keeps its spaces
  // as stored.
  EXPECT_EQ(*pools, (Names{" shop ", "Api"}));
}

// A missing file yields an empty list, while parse and read failures keep the reader's own message
// prefixes.
TEST(ManagedTargetsTest, MissingFileHasNoTargetsAndBadFilesFailWithTheReadersError) {
  TempDir dir;
  Result<Names> none = ManagedIISTargets(dir.Join("missing.json"));
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());

  const std::string garbage = dir.WriteFile("garbage.json", "{not json");
  Result<Names> bad = ManagedWindowsServiceTargets(garbage);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(StartsWith(bad.error().message(), "parse instrumentation state: "))
      << bad.error().message();

  // A folder where the file should be cannot be read.
  std::filesystem::create_directories(dir.path() / "folder.json");
  Result<Names> unreadable = ManagedIISTargets(dir.Join("folder.json"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(StartsWith(unreadable.error().message(), "read instrumentation state: "))
      << unreadable.error().message();
}

// ---- Windows services ----

// A clock that moves only when the code under test sleeps.
struct FakeClock {
  // Starts at the zero time point, so clock.now minus a default time_point is the total time
  // slept.
  std::chrono::steady_clock::time_point now{};
  // Every pause the code asks for, in order, so tests can count the polls.
  std::vector<std::chrono::milliseconds> sleeps;
};

// The lambdas capture the clock by reference, so the clock must outlive the returned ops.
ServiceOps OpsFor(FakeServiceManager& scm, FakeClock& clock) {
  ServiceOps ops;
  ops.connect = scm.ConnectFunc();
  ops.now = [&clock] { return clock.now; };
  ops.sleep = [&clock](std::chrono::milliseconds d) {
    clock.sleeps.push_back(d);
    clock.now += d;
  };
  return ops;
}

size_t Starts(const FakeServiceManager& scm, const std::string& name) {
  return scm.Get(name)->starts.size();
}
uint32_t StateOf(const FakeServiceManager& scm, const std::string& name) {
  return scm.Get(name)->status.current_state;
}

// A is stopped and recorded, and B is skipped since it is already stopped. C, pending start (state
// 2), fails, so A's stop is undone with exactly one start and B is never started.
TEST(StopManagedWindowsServicesTest, RunningStoppedStartingStopsTheFirstThenUndoesItOnTheThird) {
  FakeServiceManager scm;
  FakeClock clock;
  scm.AddService("A", {}, platform::kServiceRunning);
  scm.AddService("B", {}, platform::kServiceStopped);
  scm.AddService("C", {}, platform::kServiceStartPending);
  Result<Names> stopped = StopManagedWindowsServices({"A", "B", "C"}, OpsFor(scm, clock));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(),
            "stop managed application service \"C\" for profiler upgrade: service is in state 2");
  EXPECT_EQ(StateOf(scm, "A"), platform::kServiceRunning);  // started again
  EXPECT_EQ(Starts(scm, "A"), 1u);
  EXPECT_EQ(StateOf(scm, "B"), platform::kServiceStopped);  // never started
  EXPECT_EQ(Starts(scm, "B"), 0u);
  EXPECT_EQ(StateOf(scm, "C"), platform::kServiceStartPending);
}

// Only the services that were running come back; none are started, since the call succeeded.
TEST(StopManagedWindowsServicesTest, ReturnsOnlyWhatItStopped) {
  FakeServiceManager scm;
  FakeClock clock;
  scm.AddService("A", {}, platform::kServiceRunning);
  scm.AddService("B", {}, platform::kServiceStopped);
  scm.AddService("D", {}, platform::kServiceRunning);
  Result<Names> stopped = StopManagedWindowsServices({"A", "B", "D"}, OpsFor(scm, clock));
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(*stopped, (Names{"A", "D"}));
  for (const char* name : {"A", "B", "D"}) {
    EXPECT_EQ(StateOf(scm, name), platform::kServiceStopped) << name;
    EXPECT_EQ(Starts(scm, name), 0u) << name;
  }
}

// Each case gets fresh fakes; A is stopped first, the failing name comes second, and D must stay
// untouched.
TEST(StopManagedWindowsServicesTest, FailuresUndoTheCallsOwnStops) {
  struct Case {
    const char* what;
    Names names;
    std::string want;
  };
  // " TavRuneAgent" is refused because the trimmed, case-folded name begins with "tavrune"; the
  // message quotes the name as given, leading space included.
  const std::vector<Case> cases = {
      {"the agent's own service",
       {"A", " TavRuneAgent", "D"},
       "refusing to stop protected service \" TavRuneAgent\" from instrumentation state"},
      {"a missing service",
       {"A", "Missing", "D"},
       "open managed application service \"Missing\": The specified service does not exist as "
       "an installed service."},
      {"a stop that never ends",
       {"A", "Hangs", "D"},
       "stop managed application service \"Hangs\" for profiler upgrade: timed out waiting for "
       "service state 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServiceManager scm;
    FakeClock clock;
    scm.AddService("A", {}, platform::kServiceRunning);
    scm.AddService("D", {}, platform::kServiceRunning);
    // This service is what " TavRuneAgent" would name; the check below shows the refusal happens
    // before any stop.
    scm.AddService("TavruneAgent", {}, platform::kServiceRunning);
    scm.AddService("Hangs", {}, platform::kServiceRunning);
    scm.Update("Hangs", [](FakeServiceManager::Entry& e) { e.stop_hangs = true; });
    Result<Names> stopped = StopManagedWindowsServices(c.names, OpsFor(scm, clock));
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), c.want);
    EXPECT_EQ(StateOf(scm, "A"), platform::kServiceRunning);
    EXPECT_EQ(Starts(scm, "A"), 1u);
    // Nothing after the failing name is touched.
    EXPECT_EQ(StateOf(scm, "D"), platform::kServiceRunning);
    EXPECT_EQ(Starts(scm, "D"), 0u);
    EXPECT_EQ(StateOf(scm, "TavruneAgent"), platform::kServiceRunning);
  }
}

// The query at time zero needs no pause; 45 000 ms at 500 ms per pause gives 90 pauses before the
// wait gives up.
TEST(StopManagedWindowsServicesTest, TheWaitPollsEveryHalfSecondForFortyFiveSeconds) {
  FakeServiceManager scm;
  FakeClock clock;
  scm.AddService("Hangs", {}, platform::kServiceRunning);
  scm.Update("Hangs", [](FakeServiceManager::Entry& e) { e.stop_hangs = true; });
  ASSERT_FALSE(StopManagedWindowsServices({"Hangs"}, OpsFor(scm, clock)).ok());
  ASSERT_EQ(clock.sleeps.size(), 90u);
  for (auto d : clock.sleeps) EXPECT_EQ(d, 500ms);
}

// Empty lists return before connecting, so the fake records no calls at all.
TEST(StopManagedWindowsServicesTest, EmptyInputDoesNotConnectAndConnectFailuresArePrefixed) {
  FakeServiceManager scm;
  FakeClock clock;
  Result<Names> none = StopManagedWindowsServices({}, OpsFor(scm, clock));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(StartManagedWindowsServices({}, OpsFor(scm, clock)).ok());
  EXPECT_TRUE(scm.Calls().empty());

  // A connect failure is wrapped with a different prefix for stopping and for starting, so the two
  // calls can be told apart.
  scm.FailWith("connect", platform::kErrAccessDenied);
  EXPECT_EQ(StopManagedWindowsServices({"A"}, OpsFor(scm, clock)).error().message(),
            "connect to Windows Service Control Manager for application upgrade: Access is "
            "denied.");
  EXPECT_EQ(StartManagedWindowsServices({"A"}, OpsFor(scm, clock)).message(),
            "connect to Windows Service Control Manager to restore applications: Access is "
            "denied.");
}

// Missing fails at open and Off fails at start, yet A and Z after them still run. Running is
// skipped, and the two failures are joined by a newline in input order.
TEST(StartManagedWindowsServicesTest, TriesEveryNameAndJoinsTheFailures) {
  FakeServiceManager scm;
  FakeClock clock;
  scm.AddService("A", {}, platform::kServiceStopped);
  platform::ServiceConfig disabled;
  disabled.start_type = platform::kServiceDisabled;
  scm.AddService("Off", disabled, platform::kServiceStopped);
  scm.AddService("Running", {}, platform::kServiceRunning);
  scm.AddService("Z", {}, platform::kServiceStopped);
  Error err =
      StartManagedWindowsServices({"Missing", "A", "Off", "Running", "Z"}, OpsFor(scm, clock));
  EXPECT_EQ(err.message(),
            "start managed application service \"Missing\": The specified service does not "
            "exist as an installed service.\n"
            "start managed application service \"Off\": The service cannot be started, either "
            "because it is disabled or because it has no enabled devices associated with it.");
  EXPECT_EQ(StateOf(scm, "A"), platform::kServiceRunning);
  EXPECT_EQ(StateOf(scm, "Z"), platform::kServiceRunning);
  EXPECT_EQ(Starts(scm, "Running"), 0u);  // running already: left alone
}

// start_hangs keeps Slow from ever running; the wait ends at exactly 45 s on the fake clock.
TEST(StartManagedWindowsServicesTest, AServiceThatNeverRunsTimesOut) {
  FakeServiceManager scm;
  FakeClock clock;
  scm.AddService("Slow", {}, platform::kServiceStopped);
  scm.Update("Slow", [](FakeServiceManager::Entry& e) { e.start_hangs = true; });
  EXPECT_EQ(StartManagedWindowsServices({"Slow"}, OpsFor(scm, clock)).message(),
            "start managed application service \"Slow\": timed out waiting for service state 4");
  EXPECT_EQ(clock.now - std::chrono::steady_clock::time_point{}, 45s);
}

// ---- IIS application pools ----

// The IIS tool as far as these steps use it: pools with their state texts.
struct FakeAppCmd {
  // Pool name to state text, printed as the tool would print it.
  std::map<std::string, std::string> pools;
  // "verb name" -> exit code and output of a failing run.
  std::map<std::string, std::pair<int, std::string>> failures;
  // Each run as "verb name", in call order.
  std::vector<std::string> runs;  // "verb name"
  // The program path of every run, checked by the system-folder test.
  std::vector<std::string> programs;

  ServiceOps Ops() {
    ServiceOps ops;
    // A configured failure for "verb name" wins over every other answer, so even an existing pool
    // can fail to list, stop or start. An unknown pool exits 1 with an error line. list prints the
    // state text with CRLF, and any verb other than stop sets the pool to "Started". The lambda
    // captures this, so the FakeAppCmd must outlive the ops.
    ops.run = [this](platform::ChildOptions o) -> Result<platform::CaptureResult> {
      programs.push_back(o.program);
      EXPECT_TRUE(o.hidden);
      EXPECT_GE(o.args.size(), 3u);
      EXPECT_EQ(o.args[1], "apppool");
      const std::string& verb = o.args[0];
      const std::string& name = o.args[2];
      runs.push_back(verb + " " + name);
      if (auto f = failures.find(verb + " " + name); f != failures.end()) {
        return platform::CaptureResult{f->second.first, f->second.second, false};
      }
      auto pool = pools.find(name);
      if (pool == pools.end()) {
        return platform::CaptureResult{
            1, "ERROR ( message:Cannot find APPPOOL object with identifier \"" + name + "\". )\r\n",
            false};
      }
      if (verb == "list") {
        EXPECT_EQ(o.args, (Names{"list", "apppool", name, "/text:state"}));
        return platform::CaptureResult{0, pool->second + "\r\n", false};
      }
      pool->second = verb == "stop" ? "Stopped" : "Started";
      return platform::CaptureResult{0, "\"" + name + "\" successfully " + verb + "ed.\r\n", false};
    };
    return ops;
  }
};

// The lowercase "stopped" and "started" are recognised, so the state check ignores case. Every
// pool is listed before it is stopped, and idle is only listed.
TEST(StopManagedIISPoolsTest, StopsStartedPoolsAndLeavesStoppedOnesUnrecorded) {
  FakeAppCmd appcmd;
  appcmd.pools = {{"Api", "Started"}, {"idle", "stopped"}, {"shop", "started"}};
  Result<Names> stopped = StopManagedIISPools({"Api", "idle", "shop"}, appcmd.Ops());
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(*stopped, (Names{"Api", "shop"}));
  EXPECT_EQ(appcmd.runs, (Names{"list Api", "stop Api", "list idle", "list shop", "stop shop"}));
  EXPECT_EQ(appcmd.pools["idle"], "stopped");  // never started
}

// With no failures b is "Stopping"; otherwise b is "Started" and the failure map supplies the
// error.
TEST(StopManagedIISPoolsTest, FailuresStartAgainThePoolsStoppedBefore) {
  struct Case {
    const char* what;
    std::map<std::string, std::pair<int, std::string>> failures;
    std::string want;
  };
  // Output is trimmed before it is appended: " \r\n" trims to nothing, so no ": " suffix follows
  // the exit status, and exit 0 with only CRLF counts as an empty state.
  const std::vector<Case> cases = {
      {"a pool that is stopping",
       {},
       "IIS application pool \"b\" is in state \"Stopping\"; retry after it reaches Started or "
       "Stopped"},
      {"a state read failing with output",
       {{"list b", {5, "  ERROR ( denied )\r\n"}}},
       "read IIS application pool \"b\" state: exit status 5: ERROR ( denied )"},
      {"a state read failing without output",
       {{"list b", {5, " \r\n"}}},
       "read IIS application pool \"b\" state: exit status 5"},
      {"an empty state",
       {{"list b", {0, "\r\n"}}},
       "IIS application pool \"b\" returned an empty state"},
      {"a stop failing",
       {{"stop b", {1, "busy"}}},
       "stop managed IIS application pool \"b\" for profiler upgrade: exit status 1: busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAppCmd appcmd;
    appcmd.pools = {
        {"a", "Started"}, {"b", c.failures.empty() ? "Stopping" : "Started"}, {"c", "Started"}};
    appcmd.failures = c.failures;
    Result<Names> stopped = StopManagedIISPools({"a", "b", "c"}, appcmd.Ops());
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), c.want);
    // In every case a was stopped before b failed, so the last run starts a again, and c is never
    // even listed.
    EXPECT_EQ(appcmd.runs.back(), "start a");
    EXPECT_EQ(appcmd.pools["a"], "Started");
    EXPECT_EQ(appcmd.pools["c"], "Started");
    EXPECT_EQ(std::count(appcmd.runs.begin(), appcmd.runs.end(), "list c"), 0);
  }
}

// Both failing starts are reported and b between them is still started; the joined error keeps the
// kChildExit kind.
TEST(StartManagedIISPoolsTest, TriesEveryPoolAndJoinsTheFailures) {
  FakeAppCmd appcmd;
  appcmd.pools = {{"a", "Stopped"}, {"b", "Stopped"}, {"c", "Stopped"}};
  appcmd.failures = {{"start a", {1, "ERROR ( a )"}}, {"start c", {2, ""}}};
  Error err = StartManagedIISPools({"a", "b", "c"}, appcmd.Ops());
  EXPECT_EQ(err.message(),
            "start IIS application pool \"a\": exit status 1: ERROR ( a )\n"
            "start IIS application pool \"c\": exit status 2");
  EXPECT_EQ(appcmd.pools["b"], "Started");
  EXPECT_EQ(IsKind(err, ErrorKind::kChildExit), true);
  EXPECT_TRUE(StartManagedIISPools({}, appcmd.Ops()).ok());
}

// WINDIR is restored right after the call, before any ASSERT can return early, so a failure never
// leaves the environment changed.
TEST(IISToolTest, TheToolComesFromTheSystemFolderWhateverWindirSays) {
  std::optional<std::string> saved = platform::GetEnv("WINDIR");
  platform::SetEnv("WINDIR", std::string("/nowhere"));
  FakeAppCmd appcmd;
  appcmd.pools = {{"a", "Started"}};
  Result<std::string> state = ManagedIISPoolState("a", appcmd.Ops());
  platform::SetEnv("WINDIR", saved);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(*state, "Started");
  // The tool path must match the system folder's inetsrv, whatever WINDIR says.
  Result<std::string> inetsrv = platform::SystemProgramPath("inetsrv");
  ASSERT_TRUE(inetsrv.ok());
  ASSERT_EQ(appcmd.programs.size(), 1u);
  EXPECT_EQ(appcmd.programs[0], nativepath::Join(*inetsrv, "appcmd.exe"));
  EXPECT_EQ(appcmd.programs[0].find("nowhere"), std::string::npos);
}

// The test child program acts as the tool, so these runs use real process start and output
// capture.
TEST(IISToolTest, RealRunsKeepTheOutputOnSuccessAndAddItTrimmedToFailures) {
  ServiceOps ops;
  ops.iis_tool = testing::TestChildPath();

  IISToolRun ok = RunIISAppCmdOutput({"print", "Started", "more"}, ops);
  ASSERT_TRUE(ok.error.ok()) << ok.error.message();
  EXPECT_NE(ok.output.find("Started"), std::string::npos);
  EXPECT_NE(ok.output.find("more"), std::string::npos);
  // Success output keeps its trailing newline, while failure output below is trimmed.
  EXPECT_EQ(ok.output.back(), '\n');  // unchanged

  IISToolRun with_output = RunIISAppCmdOutput({"fail", "3", "  no such pool  "}, ops);
  EXPECT_EQ(with_output.error.message(), "exit status 3: no such pool");
  EXPECT_EQ(with_output.output, "no such pool");
  // The exit code stays reachable through the kChildExit error inside the run's error.
  EXPECT_EQ(Find(with_output.error, ErrorKind::kChildExit).code(), 3);

  IISToolRun without_output = RunIISAppCmdOutput({"exit", "4"}, ops);
  EXPECT_EQ(without_output.error.message(), "exit status 4");
  EXPECT_EQ(without_output.output, "");

  // A tool that cannot be started fails with empty output.
  ops.iis_tool = nativepath::Join(nativepath::Dir(testing::TestChildPath()), "no-such-tool.exe");
  IISToolRun missing = RunIISAppCmdOutput({"list", "apppool", "a", "/text:state"}, ops);
  EXPECT_FALSE(missing.error.ok());
  EXPECT_EQ(missing.output, "");
}

// ---- Around the folder swap ----

TEST(StopManagedApplicationsTest, APoolFailureKeepsTheServicesRecordedForTheRollback) {
  // One ops value carries the SCM fake's connect and clock together with the IIS fake's run, so
  // both halves of StopManagedApplications see fakes.
  FakeServiceManager scm;
  FakeClock clock;
  scm.AddService("A", {}, platform::kServiceRunning);
  FakeAppCmd appcmd;
  appcmd.pools = {{"p", "Started"}, {"q", "Starting"}};
  ServiceOps ops = appcmd.Ops();
  ServiceOps service_ops = OpsFor(scm, clock);
  ops.connect = service_ops.connect;
  ops.now = service_ops.now;
  ops.sleep = service_ops.sleep;

  StoppedApplications stopped;
  Error err = StopManagedApplications({"A"}, {"p", "q"}, &stopped, ops);
  EXPECT_EQ(err.message(),
            "IIS application pool \"q\" is in state \"Starting\"; retry after it reaches Started "
            "or Stopped");
  // The failed pool call undid its own stop of p and recorded nothing, but A stays stopped and
  // recorded for the caller's rollback.
  EXPECT_EQ(stopped.services, (Names{"A"}));
  EXPECT_TRUE(stopped.pools.empty());
  EXPECT_EQ(StateOf(scm, "A"), platform::kServiceStopped);  // the caller's rollback starts it
  EXPECT_EQ(appcmd.pools["p"], "Started");                  // the call undid its own stop

  // A failed service call leaves every pool alone.
  scm.AddService("B", {}, platform::kServiceStartPending);
  // B is pending start, so the service call fails first and the pool tool is never run.
  StoppedApplications none;
  appcmd.runs.clear();
  EXPECT_FALSE(StopManagedApplications({"B"}, {"p"}, &none, ops).ok());
  EXPECT_TRUE(appcmd.runs.empty());
  EXPECT_TRUE(none.services.empty());
}

// Missing fails to open yet B is still stopped; q is "Starting" and fails yet r is still stopped.
// The failures come back service errors first, then pool errors.
TEST(QuiesceManagedTargetsForRollbackTest, StopsOneAtATimeAndGoesOnPastFailures) {
  FakeServiceManager scm;
  FakeClock clock;
  scm.AddService("A", {}, platform::kServiceRunning);
  scm.AddService("B", {}, platform::kServiceRunning);
  FakeAppCmd appcmd;
  appcmd.pools = {{"p", "Started"}, {"q", "Starting"}, {"r", "Started"}};
  ServiceOps ops = appcmd.Ops();
  ServiceOps service_ops = OpsFor(scm, clock);
  ops.connect = service_ops.connect;
  ops.now = service_ops.now;
  ops.sleep = service_ops.sleep;

  Error err = QuiesceManagedTargetsForRollback({"A", "Missing", "B"}, {"p", "q", "r"}, ops);
  EXPECT_EQ(err.message(),
            "open managed application service \"Missing\": The specified service does not exist "
            "as an installed service.\n"
            "IIS application pool \"q\" is in state \"Starting\"; retry after it reaches Started "
            "or Stopped");
  EXPECT_EQ(StateOf(scm, "A"), platform::kServiceStopped);
  EXPECT_EQ(StateOf(scm, "B"), platform::kServiceStopped);
  EXPECT_EQ(appcmd.pools["p"], "Stopped");
  EXPECT_EQ(appcmd.pools["r"], "Stopped");
}

}  // namespace
}  // namespace tavrune::setup
