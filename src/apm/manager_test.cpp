/*
 * Tests the Manager's reconcile gates, its status snapshot, its log-once-per-change failure
 * reporting, Close, the instrumentation request path and bundle detection. Harness builds a
 * Manager over a temporary install and data folder, with a FakeChanger that records change calls,
 * a bundle check that always passes and log lines collected under a mutex. Reconcile is driven
 * with configs from APM() and a client that is either null or an opaque non-null handle, and each
 * pass is judged through Snapshot and the logged lines. The Instrument tests check that validation
 * runs before any change or state-file write, and that failures are recorded in the state file
 * under kind and lower-cased target name.
 */
#include "apm/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "apm/fake_changer_test.h"
#include "apm/manager_test_peer.h"
#include "base/fspath.h"
#include "runtime/paths.h"
#include "support/temp_dir.h"

namespace tavrune::apm {

namespace {

using tavrune::testing::TempDir;

// A non-null client handle; the manager never looks inside it in this build.
std::shared_ptr<client::Client> SomeClient() {
  static auto owner = std::make_shared<int>(0);
  // The aliasing constructor ties the handle's lifetime to a static int, so the pointer stays
  // non-null for the whole run and is never deleted as a Client.
  return std::shared_ptr<client::Client>(owner, reinterpret_cast<client::Client*>(owner.get()));
}

struct Harness {
  TempDir dir;
  std::mutex log_mu;
  std::vector<std::string> lines;
  std::shared_ptr<FakeChanger> changer = std::make_shared<FakeChanger>();
  std::unique_ptr<Manager> manager;

  explicit Harness(bool bundle) {
    // The flag decides the not_installed gate by writing the manifest or not; the install folder
    // is created either way.
    if (bundle) dir.WriteFile("install/apm/bundle-manifest.json", "{}");
    std::filesystem::create_directories(dir.path() / "install");
    ManagerOptions opts;
    opts.install_dir = InstallDir();
    // Change calls go to the recorder instead of the machine, so the tests can inspect each call's
    // kind, request and paths.
    opts.changer = changer;
    // The bundle here is a test folder of this user; its protection has tests of its own.
    opts.bundle_check = [](const std::string&, const std::string&) { return Error(); };
    manager = std::make_unique<Manager>(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(log_mu);
          lines.emplace_back(line);
        },
        runtime::NewPaths(PathToUtf8(dir.path() / "data")), opts);
  }
  std::string InstallDir() const { return PathToUtf8(dir.path() / "install"); }
  std::string StatePath() const { return manager->paths().APMInstrumentationState; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(log_mu);
    return lines;
  }
};

// The config sets no controller URL, so it serves only the gate checks.
config::Config APM(bool enabled, std::string profile, std::string environment = "prod") {
  config::Config cfg;
  cfg.apm.enabled = enabled;
  cfg.apm.profile = std::move(profile);
  cfg.apm.environment = std::move(environment);
  return cfg;
}

TEST(ManagerTest, StartsDisabledWithTheGatewayPorts) {
  Time before = Now();
  Harness h(true);
  model::AgentAPMHeartbeat s = h.manager->Snapshot();
  EXPECT_EQ(s.state, "disabled");
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.profile, "");
  EXPECT_EQ(s.environment, "");
  EXPECT_TRUE(s.gateway.managed);
  EXPECT_FALSE(s.gateway.listening);
  EXPECT_FALSE(s.gateway.healthy);
  // With no opts.ports set, the snapshot reports the default OTLP ports 4317 (gRPC) and 4318
  // (HTTP).
  EXPECT_EQ(s.gateway.grpc_port, 4317);
  EXPECT_EQ(s.gateway.http_port, 4318);
  EXPECT_TRUE(s.bundles.empty());
  EXPECT_EQ(s.last_error, "");
  // checked_at is already set at construction, before any pass.
  ASSERT_TRUE(s.checked_at.has_value());
  EXPECT_GE(*s.checked_at, before);
  EXPECT_TRUE(h.Lines().empty());  // nothing happens before the first pass

  // Without an install folder of its own, the bundle is looked for beside
  // the running executable.
  auto plain = New(nullptr, runtime::NewPaths(""));
  EXPECT_EQ(plain->install_dir(), ExecutableFolder());
}

TEST(ManagerTest, GatesInOrder) {
  const std::string not_installed(kMsgNotInstalled);
  const std::string waiting(kMsgWaitingAuthorization);
  // The cases fix the gate order: switched off first (even with no bundle), then the
  // infrastructure profile, then the bundle, then client and ids. Profile and environment are
  // trimmed, and blanks default to "combined" and "prod".
  struct Case {
    const char* label;
    config::Config cfg;
    bool bundle;
    bool client;
    std::string agent_id, server_id;
    std::string state, last_error, profile, environment;
  } cases[] = {
      {"switched off", APM(false, "apm"), true, true, "a", "s", "disabled", "", "apm", "prod"},
      {"switched off without bundle", APM(false, "combined"), false, false, "", "", "disabled", "",
       "combined", "prod"},
      {"infrastructure profile", APM(true, "infrastructure"), true, true, "a", "s", "disabled", "",
       "infrastructure", "prod"},
      {"padded infrastructure", APM(true, " infrastructure "), true, true, "a", "s", "disabled", "",
       "infrastructure", "prod"},
      {"no bundle", APM(true, "apm"), false, true, "a", "s", "not_installed", not_installed, "apm",
       "prod"},
      {"no bundle, no client", APM(true, "combined"), false, false, "", "", "not_installed",
       not_installed, "combined", "prod"},
      {"no client", APM(true, "apm", " staging "), true, false, "a", "s", "waiting_authorization",
       waiting, "apm", "staging"},
      {"no agent id", APM(true, "combined"), true, true, "", "s", "waiting_authorization", waiting,
       "combined", "prod"},
      {"no server id", APM(true, "combined"), true, true, "a", "", "waiting_authorization", waiting,
       "combined", "prod"},
      {"blank profile and environment", APM(true, "   ", ""), true, false, "a", "s",
       "waiting_authorization", waiting, "combined", "prod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h(c.bundle);
    Time before = Now();
    // A case without a client passes nullptr, which trips the waiting_authorization gate once the
    // earlier gates pass.
    h.manager->Reconcile(Context::Background(), c.cfg, c.agent_id, c.server_id,
                         c.client ? SomeClient() : nullptr);
    model::AgentAPMHeartbeat s = h.manager->Snapshot();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.last_error, c.last_error);
    EXPECT_EQ(s.enabled, c.cfg.apm.enabled);
    EXPECT_EQ(s.profile, c.profile);
    EXPECT_EQ(s.environment, c.environment);
    EXPECT_FALSE(s.gateway.listening);
    EXPECT_FALSE(s.gateway.healthy);
    EXPECT_TRUE(s.gateway.managed);
    ASSERT_TRUE(s.checked_at.has_value());
    EXPECT_GE(*s.checked_at, before);
    std::vector<std::string> want_lines;
    // A failing gate logs exactly one line, its message prefixed "APM: "; the disabled states log
    // nothing.
    if (!c.last_error.empty()) want_lines.push_back("APM: " + c.last_error);
    EXPECT_EQ(h.Lines(), want_lines);
  }
}

TEST(ManagerTest, FailureLoggedOncePerChange) {
  Harness h(false);
  const config::Config on = APM(true, "apm");
  // Three identical not_installed passes produce a single log line.
  for (int i = 0; i < 3; ++i) h.manager->Reconcile(Context::Background(), on, "a", "s", nullptr);
  EXPECT_EQ(h.Lines().size(), 1u);

  // Switching off keeps the last error; switching on again repeats the same
  // failure without a new line.
  h.manager->Reconcile(Context::Background(), APM(false, "apm"), "a", "s", nullptr);
  model::AgentAPMHeartbeat off = h.manager->Snapshot();
  EXPECT_EQ(off.state, "disabled");
  EXPECT_FALSE(off.enabled);
  // While disabled, the snapshot keeps the last error from the failing pass.
  EXPECT_EQ(off.last_error, kMsgNotInstalled);
  h.manager->Reconcile(Context::Background(), on, "a", "s", nullptr);
  EXPECT_EQ(h.Lines().size(), 1u);

  // Another failure in between: the first one is logged again when it returns.
  h.dir.WriteFile("install/apm/bundle-manifest.json", "{}");
  // With the manifest present and no client, the pass fails at waiting_authorization, a different
  // failure that is logged.
  h.manager->Reconcile(Context::Background(), on, "a", "s", nullptr);
  std::filesystem::remove(h.dir.path() / "install" / "apm" / "bundle-manifest.json");
  // With the manifest removed, not_installed differs from the last failure, so it is logged a
  // second time.
  h.manager->Reconcile(Context::Background(), on, "a", "s", nullptr);
  EXPECT_EQ(h.Lines(), (std::vector<std::string>{"APM: " + std::string(kMsgNotInstalled),
                                                 "APM: " + std::string(kMsgWaitingAuthorization),
                                                 "APM: " + std::string(kMsgNotInstalled)}));
}

TEST(ManagerTest, SnapshotIsAnIndependentCopy) {
  Harness h(true);
  model::AgentAPMHeartbeat first = h.manager->Snapshot();
  // Editing the returned copy must leave the manager's own state untouched.
  first.bundles["collector"] = "changed";
  first.state = "active";
  first.gateway.grpc_port = 1;
  model::AgentAPMHeartbeat second = h.manager->Snapshot();
  EXPECT_TRUE(second.bundles.empty());
  EXPECT_EQ(second.state, "disabled");
  EXPECT_EQ(second.gateway.grpc_port, 4317);
}

TEST(ManagerTest, CloseStops) {
  Harness h(true);
  h.manager->Reconcile(Context::Background(), APM(true, "apm"), "a", "s", nullptr);
  h.manager->Close();
  model::AgentAPMHeartbeat s = h.manager->Snapshot();
  EXPECT_EQ(s.state, "stopped");
  // The null client left waiting_authorization as the last error; Close changes only the state.
  EXPECT_EQ(s.last_error, kMsgWaitingAuthorization);  // unchanged by the stop
  EXPECT_FALSE(s.gateway.listening);
}

// service_name, environment, process_key and restart keep their defaults.
InstrumentationRequest Req(bool enabled, std::string runtime, std::string kind, std::string name) {
  InstrumentationRequest r;
  r.enabled = enabled;
  r.runtime = std::move(runtime);
  r.target_kind = std::move(kind);
  r.target_name = std::move(name);
  return r;
}

TEST(ManagerInstrumentTest, RefusesInvalidRequestsBeforeAnyChange) {
  Harness h(true);
  struct Case {
    InstrumentationRequest req;
    std::string error;
  } cases[] = {
      {Req(true, "dotnet", "iis_app_pool", "Orders"), std::string(kErrUnsupportedInstrumentation)},
      {Req(true, "java", "windows_service", "a/b"), std::string(kErrInvalidTargetName)},
      {Req(false, "node", "windows_service", ""), std::string(kErrInvalidTargetName)},
  };
  for (const auto& c : cases) {
    Result<InstrumentationResult> got = h.manager->Instrument(Context::Background(), c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
  InstrumentationRequest bad_service = Req(true, "java", "windows_service", "Svc");
  // A 256-character service name is too long, and a comma in the environment is refused.
  bad_service.service_name = std::string(256, 's');
  EXPECT_EQ(h.manager->Instrument(Context::Background(), bad_service).error().message(),
            kErrInvalidServiceName);
  InstrumentationRequest bad_env = Req(true, "java", "windows_service", "Svc");
  bad_env.environment = "a,b";
  EXPECT_EQ(h.manager->Instrument(Context::Background(), bad_env).error().message(),
            kErrInvalidEnvironment);

  // An enabling request needs the runtime's assets; their absence is not recorded.
  Result<InstrumentationResult> no_assets =
      h.manager->Instrument(Context::Background(), Req(true, "dotnet", "windows_service", "Svc"));
  ASSERT_FALSE(no_assets.ok());
  // An enabling dotnet request checks for the StartupHook DLL under apm/instrumentation/dotnet/net
  // and names the missing path in full.
  EXPECT_EQ(no_assets.error().message(),
            "offline .NET auto-instrumentation bundle is incomplete: " +
                PathToUtf8(PathFromUtf8(h.InstallDir()) / "apm" / "instrumentation" / "dotnet" /
                           "net" / "OpenTelemetry.AutoInstrumentation.StartupHook.dll"));

  // None of the refusals reached the changer or created the state file.
  EXPECT_TRUE(h.changer->calls.empty());
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(h.StatePath())));
}

TEST(ManagerInstrumentTest, DispatchesTheNormalisedRequest) {
  Harness h(true);
  // The discovery time is set so the test can see that a successful change clears it.
  ManagerTestPeer::SetLastDiscovery(*h.manager, Now());
  // A removal needs no assets.
  InstrumentationRequest req = Req(false, " DotNet ", " Windows_Service ", "  Billing ");
  req.restart = true;
  Result<InstrumentationResult> got = h.manager->Instrument(Context::Background(), req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->service_name, "Billing");
  EXPECT_EQ(got->target_name, "Billing");
  ASSERT_EQ(h.changer->calls.size(), 1u);
  const auto& call = h.changer->calls[0];
  EXPECT_EQ(call.kind, "service");
  EXPECT_EQ(call.state_path, h.StatePath());
  EXPECT_EQ(call.bundle_path, InstrumentationBundlePath(h.InstallDir(), "dotnet"));
  InstrumentationRequest want{false,     "dotnet",  "",     "windows_service",
                              "Billing", "Billing", "prod", true};
  EXPECT_EQ(call.req, want);
  EXPECT_EQ(h.Lines(), (std::vector<std::string>{
                           "APM instrumentation kind=windows_service runtime=dotnet "
                           "target=\"Billing\" enabled=false restarted=false state=pending"}));
  EXPECT_FALSE(ManagerTestPeer::LastDiscovery(*h.manager).has_value());

  // An IIS pool goes to the pool change.
  h.dir.WriteFile(
      "install/apm/instrumentation/dotnet/net/OpenTelemetry.AutoInstrumentation.StartupHook.dll",
      "x");
  h.dir.WriteFile(
      "install/apm/instrumentation/dotnet/win-x64/OpenTelemetry.AutoInstrumentation.Native.dll",
      "x");
  ASSERT_TRUE(
      h.manager->Instrument(Context::Background(), Req(true, "iis", "iis_app_pool", "Orders"))
          .ok());
  EXPECT_EQ(h.changer->calls.back().kind, "iis");
}

TEST(ManagerInstrumentTest, RecordsAndClearsFailures) {
  Harness h(true);
  // A multi-line error whose text must be recorded unchanged.
  const Error boom = Error::New("set environment failed\nrollback: restore failed");
  h.changer->fail["Billing"] = boom;
  InstrumentationRequest req = Req(false, "java", "windows_service", "Billing");
  req.process_key = "pk";
  Result<InstrumentationResult> got = h.manager->Instrument(Context::Background(), req);
  ASSERT_FALSE(got.ok());
  // The changer's error is returned as is, and a failed change writes no log line.
  EXPECT_TRUE(Is(got.error(), boom));
  EXPECT_TRUE(h.Lines().empty());

  Result<InstrumentationState> state = ReadInstrumentationState(h.StatePath());
  ASSERT_TRUE(state.ok()) << state.error().message();
  ASSERT_EQ(state->targets.size(), 1u);
  // The record key is the kind, a colon and the lower-cased target name, while the record keeps
  // the name as given.
  const InstrumentationTarget& rec = state->targets.at("windows_service:billing");
  EXPECT_EQ(rec.target_kind, "windows_service");
  EXPECT_EQ(rec.target_name, "Billing");
  EXPECT_EQ(rec.runtime, "java");
  EXPECT_EQ(rec.process_key, "pk");
  EXPECT_EQ(rec.service_name, "Billing");
  EXPECT_EQ(rec.environment, "prod");
  EXPECT_FALSE(rec.enabled);
  // A failed change sets no applied_at time.
  EXPECT_FALSE(rec.applied_at.has_value());
  EXPECT_EQ(rec.last_error, boom.message());

  // The same target, in other letter case, succeeds: the inactive record goes.
  h.changer->fail.clear();
  // " BILLING " trims and lower-cases to the same key, and the successful removal deletes the
  // inactive record.
  ASSERT_TRUE(
      h.manager
          ->Instrument(Context::Background(), Req(false, "java", "windows_service", " BILLING "))
          .ok());
  state = ReadInstrumentationState(h.StatePath());
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->targets.empty());

  // A record that still carries managed values keeps them; only the error goes.
  InstrumentationState kept;
  InstrumentationTarget pending;
  pending.target_kind = "windows_service";
  pending.target_name = "Billing";
  pending.pending_restart = true;
  pending.managed = {{"OTEL_SERVICE_NAME", "Billing"}};
  pending.last_error = "restart failed";
  kept.targets["windows_service:billing"] = pending;
  // An empty Error, which tests false, means the write succeeded.
  ASSERT_FALSE(WriteInstrumentationState(h.StatePath(), kept));
  ASSERT_TRUE(
      h.manager->Instrument(Context::Background(), Req(false, "java", "windows_service", "Billing"))
          .ok());
  state = ReadInstrumentationState(h.StatePath());
  ASSERT_TRUE(state.ok());
  pending.last_error.clear();
  // The record survives with pending_restart and its managed values; only last_error is cleared.
  EXPECT_EQ(state->targets.at("windows_service:billing"), pending);
}

TEST(ManagerInstrumentTest, TheDefaultChangesAnswerRemovals) {
  TempDir dir;
  ManagerOptions opts;
  opts.install_dir = PathToUtf8(dir.path());
  // Leaving opts.changer unset selects the built-in changes.
  Manager m(nullptr, runtime::NewPaths(PathToUtf8(dir.path() / "data")), opts);
  // A pool the agent never changed needs no PowerShell at all.
  Result<InstrumentationResult> got =
      m.Instrument(Context::Background(), Req(false, "iis", "iis_app_pool", "Web"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Removing an unmanaged pool succeeds with state "none" and changes nothing.
  EXPECT_EQ(got->state, "none");
  EXPECT_EQ(got->message, "IIS application pool is not managed by Tavrune");
  // A service that is not there (or no service manager at all) fails and
  // leaves a failure record.
  got = m.Instrument(Context::Background(),
                     Req(false, "node", "windows_service", "NoSuchServiceForTavruneTests"));
  ASSERT_FALSE(got.ok());
  InstrumentationState st = LoadInstrumentationState(m.paths().APMInstrumentationState);
  // The failure record's key lower-cases the service name.
  EXPECT_EQ(st.targets["windows_service:nosuchservicefortavrunetests"].last_error,
            got.error().message());
}

TEST(BundleTest, ManifestBesideTheInstallation) {
  TempDir dir;
  const std::string root = PathToUtf8(dir.path());
  EXPECT_FALSE(BundleInstalled(root));
  std::filesystem::create_directories(dir.path() / "apm");
  EXPECT_FALSE(BundleInstalled(root));
  dir.WriteFile("apm/bundle-manifest.json", "{}");
  // The manifest makes the bundle present; an apm folder alone does not.
  EXPECT_TRUE(BundleInstalled(root));
  // Any entry of that name counts.
  TempDir other;
  // A directory named bundle-manifest.json counts as well, since only the entry's existence is
  // checked.
  std::filesystem::create_directories(other.path() / "apm" / "bundle-manifest.json");
  EXPECT_TRUE(BundleInstalled(PathToUtf8(other.path())));

  // The test program's own folder holds no bundle.
  EXPECT_EQ(BundleInstalledWithAgent(), BundleInstalled(ExecutableFolder()));
  EXPECT_FALSE(BundleInstalledWithAgent());
}

}  // namespace
}  // namespace tavrune::apm
