/*
 * Exercises ApplyWindowsServiceInstrumentation against a fake service manager and a fake registry.
 * Each test checks the registry `Environment` value, the state file and the service starts after
 * enabling, removal, re-enabling, failed restarts and failed writes. The fixture wires both fakes
 * and a shared clock into `deps_`. Its sleep adds the pause to the clock and returns at once, so
 * 45-second waits finish instantly and can be measured. ServiceRegistry uses the same key path the
 * code builds, and Record reloads the state file for each check.
 */
#include "apm/service_instrumentation.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "apm/iis_instrumentation.h"
#include "apm/instrumentation_env.h"
#include "base/strings.h"
#include "support/fake_registry.h"
#include "support/fake_service_manager.h"
#include "support/temp_dir.h"

namespace tavrune::apm {
namespace {

using tavrune::testing::FakeServiceManager;
using tavrune::testing::TempDir;
using List = std::vector<std::string>;

// Must equal the prefix ServiceKeyPath builds, or the code and the fake would use different keys.
constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

// The service keys in the registry fake.
struct ServiceRegistry {
  testing::FakeRegistry reg;

  static std::string Key(const std::string& name) { return std::string(kServicesKey) + name; }
  void AddService(const std::string& name, std::optional<List> env = std::nullopt) {
    reg.AddKey(platform::RegistryHive::kLocalMachine, Key(name));
    if (env) reg.SetValue(platform::RegistryHive::kLocalMachine, Key(name), "Environment", *env);
  }
  // Returns nothing when the value is absent, and fails the test when the value is not a list or
  // is an empty one.
  std::optional<List> Env(const std::string& name) const {
    auto v = reg.GetValue(platform::RegistryHive::kLocalMachine, Key(name), "Environment");
    if (!v) return std::nullopt;
    const List* list = std::get_if<List>(&*v);
    EXPECT_NE(list, nullptr) << "Environment is a multi-string value";
    if (list == nullptr) return std::nullopt;
    EXPECT_FALSE(list->empty()) << "an empty list is stored by deleting the value";
    return *list;
  }
};

class ServiceInstrumentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_path_ = dir_.Join("state/apm-instrumentation.json");
    deps_.connect = scm_.ConnectFunc();
    deps_.open_key = reg_.reg.OpenMachineFunc();
    // Both lambdas copy the shared pointer, so they and the fixture read and move one clock. sleep
    // advances it by `d` and returns the context's error.
    deps_.now = [clock = clock_] { return *clock; };
    deps_.sleep = [clock = clock_](const Context& ctx, std::chrono::milliseconds d) {
      *clock += d;
      return ctx.Err();
    };
  }

  void AddService(const std::string& name, uint32_t state, std::optional<List> env = {}) {
    scm_.AddService(name, platform::ServiceConfig{}, state);
    reg_.AddService(name, std::move(env));
  }

  Result<InstrumentationResult> Apply(bool enable, const std::string& runtime,
                                      const std::string& name, bool restart) {
    InstrumentationRequest req;
    req.enabled = enable;
    req.runtime = runtime;
    req.target_kind = "windows_service";
    req.target_name = name;
    // The OpenTelemetry service name is "svc-" plus the trimmed name, so " Orders " becomes
    // "svc-Orders".
    req.service_name = "svc-" + std::string(TrimSpace(name));
    req.environment = "prod";
    req.restart = restart;
    return ApplyWindowsServiceInstrumentation(Context::Background(), deps_, state_path_,
                                              Bundle(runtime), req);
  }

  std::string Bundle(const std::string& runtime) const {
    return InstrumentationBundlePath("C:\\Program Files\\Tavrune Agent", runtime);
  }

  // The state is reloaded on each call, and operator[] yields an empty record for an unknown
  // target.
  InstrumentationTarget Record(const std::string& name) {
    InstrumentationState st = LoadInstrumentationState(state_path_);
    return st.targets[InstrumentationTargetKey("windows_service", name)];
  }

  TempDir dir_;
  std::string state_path_;
  FakeServiceManager scm_;
  ServiceRegistry reg_;
  std::shared_ptr<Time> clock_ = std::make_shared<Time>(*ParseRFC3339("2026-12-14T10:00:00Z"));
  WindowsServiceDeps deps_;
};

// Every refusal must come before the service manager is contacted or the state file is created.
TEST_F(ServiceInstrumentationTest, RefusesProtectedAndInvalidNamesBeforeTouchingAnything) {
  const std::string protected_text = " is protected from managed instrumentation";
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"TavruneAgent", "Windows service \"TavruneAgent\"" + protected_text},
      {"tavrune-gateway", "Windows service \"tavrune-gateway\"" + protected_text},
      {"EventLog", "Windows service \"EventLog\"" + protected_text},
      {"eVENTlOG", "Windows service \"eVENTlOG\"" + protected_text},
      {"WinMgmt", "Windows service \"WinMgmt\"" + protected_text},
      {std::string(256, 's'), "invalid Windows service name"},
      {"a\\b", "invalid Windows service name"},
  };
  // The 256-byte name is one past the limit and the backslash is a forbidden character. Letter
  // case is ignored for the protected list and the "tavrune" prefix. The error keeps the name as
  // given.
  for (const Case& c : cases) {
    Result<InstrumentationResult> r = Apply(true, "dotnet", c.name, true);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(scm_.Calls().empty());
  EXPECT_TRUE(IsProtectedService(" RpcSs "));
  EXPECT_FALSE(IsProtectedService("Orders"));
  EXPECT_FALSE(std::filesystem::exists(state_path_));
}

TEST_F(ServiceInstrumentationTest, EnableAndRemoveWithRestart) {
  AddService("Orders", platform::kServiceRunning);
  // A file written by another writer keeps its records; version 1 becomes 2.
  dir_.WriteFile("state/apm-instrumentation.json",
                 R"({"version":1,"targets":{"iis_app_pool:web":{"target_kind":"iis_app_pool",)"
                 R"("target_name":"Web","service_name":"Web","environment":"prod","enabled":true,)"
                 R"("applied_at":"2026-01-01T00:00:00Z"}}})");

  // Surrounding blanks are trimmed, and the state key becomes the lower-case
  // "windows_service:orders".
  Result<InstrumentationResult> r = Apply(true, "dotnet", " Orders ", true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, "active");
  EXPECT_TRUE(r->restarted);
  EXPECT_TRUE(r->rollback);
  EXPECT_EQ(r->message, "OpenTelemetry settings applied and the Windows service restarted");
  EXPECT_EQ(r->target_name, "Orders");
  std::optional<List> env = reg_.Env("Orders");
  ASSERT_TRUE(env);
  // The 20 dotnet variables land in a service that had no Environment value, so the list holds
  // exactly them.
  EXPECT_EQ(env->size(), 20u);
  EXPECT_EQ(FindEnvironmentValue(*env, "OTEL_SERVICE_NAME"), "svc-Orders");
  EXPECT_EQ(FindEnvironmentValue(*env, "DOTNET_STARTUP_HOOKS"),
            "C:\\Program Files\\Tavrune Agent\\apm\\instrumentation\\dotnet\\net\\"
            "OpenTelemetry.AutoInstrumentation.StartupHook.dll");
  EXPECT_EQ(scm_.Get("Orders")->starts.size(), 1u);

  InstrumentationState st = LoadInstrumentationState(state_path_);
  EXPECT_EQ(st.version, 2);
  EXPECT_TRUE(st.targets.count("iis_app_pool:web"));
  InstrumentationTarget rec = st.targets["windows_service:orders"];
  EXPECT_TRUE(rec.enabled);
  EXPECT_FALSE(rec.pending_restart);
  EXPECT_EQ(rec.previous.size(), 20u);
  // No managed variable existed before, so each saved original is an empty optional, and removal
  // deletes them.
  for (const auto& [name, value] : rec.previous) EXPECT_FALSE(value) << name;
  EXPECT_EQ(rec.managed.size(), 20u);
  EXPECT_EQ(rec.applied_at, *clock_);
  // Both times come from the one `now` read before the restart.
  EXPECT_EQ(rec.restarted_at, rec.applied_at);

  // A removal with restart of a running service restarts it again (the second start) and clears
  // the record. It also deletes the value, as nothing of the original list is left.
  r = Apply(false, "dotnet", "Orders\t", true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, "none");
  EXPECT_EQ(r->message,
            "OpenTelemetry settings removed and the original service environment restored");
  EXPECT_FALSE(reg_.Env("Orders")) << "the value is deleted when nothing is left";
  rec = Record("Orders");
  EXPECT_FALSE(rec.enabled);
  EXPECT_FALSE(rec.pending_restart);
  EXPECT_TRUE(rec.previous.empty());
  EXPECT_TRUE(rec.managed.empty());
  EXPECT_EQ(rec.target_name, "Orders") << "names are trimmed";
  EXPECT_EQ(scm_.Get("Orders")->starts.size(), 2u);

  // A removal of a service that is no longer managed does nothing.
  const int writes = reg_.reg.Writes();
  // The record now has no managed list and no saved originals, so the call returns before any
  // registry write.
  r = Apply(false, "dotnet", "Orders", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->state, "none");
  EXPECT_EQ(r->message, "Windows service is not managed by Tavrune");
  EXPECT_EQ(reg_.reg.Writes(), writes);
}

TEST_F(ServiceInstrumentationTest, ForeignEntriesSurviveAndJavaEnablesTwiceCleanly) {
  // The lower-case `java_tool_options` and the later `JAVA_TOOL_OPTIONS=-Xss1m` test how names are
  // matched across letter case and duplicates.
  AddService("Billing", platform::kServiceStopped,
             List{"PLAIN", "java_tool_options=-Xmx1g", "X=1", "JAVA_TOOL_OPTIONS=-Xss1m"});
  // Enabling twice must not append the agent twice: the second run restores "-Xmx1g" before
  // merging.
  ASSERT_TRUE(Apply(true, "java", "Billing", false).ok());
  Result<InstrumentationResult> r = Apply(true, "java", "Billing", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, "pending");
  EXPECT_EQ(r->message,
            "OpenTelemetry settings applied; restart the Windows service to activate tracing");
  List env = *reg_.Env("Billing");
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(env[0], "PLAIN");
  // The first match keeps its position with the upper-case name and the agent appended, and the
  // later duplicate is gone. That leaves the three foreign entries plus 8 added variables.
  EXPECT_EQ(env[1],
            "JAVA_TOOL_OPTIONS=-Xmx1g -javaagent:\"C:\\Program Files\\Tavrune "
            "Agent\\apm\\instrumentation\\java\\opentelemetry-javaagent.jar\"");
  EXPECT_EQ(env[2], "X=1");
  EXPECT_EQ(env.size(), 3u + 8u);
  EXPECT_EQ(Record("Billing").previous["JAVA_TOOL_OPTIONS"], "-Xmx1g");

  // A restart is asked for, but a stopped service is left stopped, so the removal ends in "none"
  // with no start.
  r = Apply(false, "java", "Billing", true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, "none") << "a stopped service is not pending";
  EXPECT_EQ(*reg_.Env("Billing"), (List{"PLAIN", "JAVA_TOOL_OPTIONS=-Xmx1g", "X=1"}));
  EXPECT_FALSE(Record("Billing").pending_restart);
  EXPECT_TRUE(scm_.Get("Billing")->starts.empty()) << "a stopped service stays stopped";
}

// A paused service is refused both by the restart and by the recovery after rollback, giving two
// joined messages. A stop that hangs times out once in the restart and again in recovery, both
// waiting for the stopped state.
TEST_F(ServiceInstrumentationTest, RestartOutcomesOfEnabling) {
  struct Case {
    const char* name;
    uint32_t state;
    bool stop_hangs;
    std::string want_state;  // empty: fails
    std::string error;
  } cases[] = {
      {"stopped", platform::kServiceStopped, false, "pending", ""},
      {"paused", platform::kServicePaused, false, "",
       "Windows-service instrumentation restart failed and changes were rolled back: service is "
       "not in a restartable state (7)\n"
       "restore service operation: service is in state 7 after rollback"},
      {"stop hangs", platform::kServiceRunning, true, "",
       "Windows-service instrumentation restart failed and changes were rolled back: timed out "
       "waiting for service state 1\n"
       "restore service operation: timed out waiting for service state 1"},
  };
  for (const Case& c : cases) {
    // Names come from the state number, so each case has its own service and record.
    const std::string name = std::string("Svc") + std::to_string(c.state);
    AddService(name, c.state, List{"KEEP=1"});
    scm_.Update(name, [&](FakeServiceManager::Entry& e) { e.stop_hangs = c.stop_hangs; });
    const Time before = *clock_;
    Result<InstrumentationResult> r = Apply(true, "node", name, true);
    InstrumentationTarget rec = Record(name);
    if (!c.want_state.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->state, c.want_state) << c.name;
      EXPECT_FALSE(r->restarted) << c.name;
      EXPECT_TRUE(rec.enabled) << c.name;
      EXPECT_FALSE(rec.pending_restart) << c.name;
      // A stopped service starts nothing, so restarted_at stays unset.
      EXPECT_FALSE(rec.restarted_at) << c.name;
      EXPECT_TRUE(scm_.Get(name)->starts.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // A failed enable leaves the original KEEP=1 list in place.
    EXPECT_EQ(*reg_.Env(name), List{"KEEP=1"}) << c.name << ": the variables are rolled back";
    EXPECT_FALSE(rec.enabled) << c.name;
    EXPECT_TRUE(rec.previous.empty()) << c.name;
    EXPECT_TRUE(rec.managed.empty()) << c.name;
    EXPECT_EQ(rec.last_error.rfind("instrumentation activation failed and was rolled back: ", 0),
              0u)
        << c.name;
    // Each wait ends exactly when the clock reaches its 45-second deadline after 90 sleeps. Two
    // waits therefore come to 90 seconds, and one stray extra poll would push the total toward 91.
    if (c.stop_hangs) {
      // Two waits of 45 seconds, polled every half second.
      EXPECT_GE(*clock_ - before, std::chrono::seconds(90)) << c.name;
      EXPECT_LT(*clock_ - before, std::chrono::seconds(91)) << c.name;
    }
  }
}

// A removal without restart from a running service deletes the registry value but keeps the 20
// managed names and the pending flag. The target still counts as managed until RollbackAll
// restarts it.
TEST_F(ServiceInstrumentationTest, RemovalWithoutRestartStaysPendingUntilRollbackAll) {
  AddService("Web", platform::kServiceRunning);
  ASSERT_TRUE(Apply(true, "dotnet", "Web", false).ok());
  Result<InstrumentationResult> r = Apply(false, "dotnet", "Web", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, "pending");
  EXPECT_EQ(r->message,
            "OpenTelemetry settings removed; restart the Windows service to unload the managed "
            "runtime");
  InstrumentationTarget rec = Record("Web");
  EXPECT_TRUE(rec.pending_restart);
  EXPECT_EQ(rec.managed.size(), 20u);
  EXPECT_FALSE(reg_.Env("Web"));
  Result<int> count = ManagedInstrumentationCount(state_path_);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);

  auto changer = NewInstrumentationChanger(IISDeps{}, deps_);
  // ASSERT_FALSE expects no error from the rollback, which restarts the service once and clears
  // the pending record.
  ASSERT_FALSE(RollbackAll(Context::Background(), state_path_, "C:\\T", true, *changer));
  rec = Record("Web");
  EXPECT_FALSE(rec.pending_restart);
  EXPECT_TRUE(rec.managed.empty());
  EXPECT_TRUE(rec.restarted_at);
  EXPECT_EQ(scm_.Get("Web")->starts.size(), 1u);
  EXPECT_EQ(*ManagedInstrumentationCount(state_path_), 0);
}

// Each injected failure must leave the registry value as it was and create no state file.
TEST_F(ServiceInstrumentationTest, RegistryAndStateFailures) {
  AddService("Api", platform::kServiceRunning, List{"A=1"});
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string error;
  } cases[] = {
      {"open", [&] { reg_.reg.Fail("open", Error::New("Access is denied.", ErrorKind::kOs, 5)); },
       "open Windows service registry key \"Api\": Access is denied."},
      {"read", [&] { reg_.reg.Fail("read", Error::New("broken")); },
       "read Windows service \"Api\" environment: broken"},
      {"type",
       [&] {
         reg_.reg.SetValue(platform::RegistryHive::kLocalMachine, ServiceRegistry::Key("Api"),
                           "Environment", std::string("A=1"));
       },
       "read Windows service \"Api\" environment: the value is not a multi-string value"},
      {"write", [&] { reg_.reg.Fail("write", Error::New("disk full")); },
       "write Windows service \"Api\" environment: disk full"},
      {"service", [&] { scm_.FailWith("open", platform::kErrServiceDoesNotExist); }, ""},
  };
  for (const Case& c : cases) {
    // Replacing the fake means open_key has to be rebound to the new instance.
    reg_ = ServiceRegistry{};
    deps_.open_key = reg_.reg.OpenMachineFunc();
    reg_.AddService("Api", List{"A=1"});
    c.inject();
    Result<InstrumentationResult> r = Apply(true, "node", "Api", true);
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      // The service case fails while opening the service, so only the message prefix is fixed.
      EXPECT_EQ(r.error().message().rfind("open Windows service \"Api\": ", 0), 0u) << c.name;
    }
    auto stored = reg_.reg.GetValue(platform::RegistryHive::kLocalMachine,
                                    ServiceRegistry::Key("Api"), "Environment");
    ASSERT_TRUE(stored) << c.name;
    // The type case stored a plain string, and it must still be a plain string.
    if (std::string(c.name) == "type") {
      EXPECT_EQ(*stored, testing::FakeRegistry::Value(std::string("A=1"))) << c.name;
    } else {
      EXPECT_EQ(*stored, testing::FakeRegistry::Value(List{"A=1"})) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(state_path_)) << c.name;
  }
}

TEST_F(ServiceInstrumentationTest, UnwritableStatePutsTheRegistryBack) {
  AddService("Api", platform::kServiceRunning, List{"A=1"});
  // The state folder is a file: the state cannot be written.
  dir_.WriteFile("state", "not a folder");
  // Enabling fails at the state write. The single-line error shows that the registry restore
  // reported no error, and no restart was tried.
  Result<InstrumentationResult> r = Apply(true, "node", "Api", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("persist Windows-service instrumentation state: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << "the restore worked";
  EXPECT_EQ(*reg_.Env("Api"), List{"A=1"});
  EXPECT_TRUE(scm_.Get("Api")->starts.empty()) << "nothing was restarted";
}

}  // namespace
}  // namespace tavrune::apm
