// The managed gateway's process supervision and probes against a stand-in
// gateway program (apm_fake_gateway) copied into a temporary installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "apm/credential.h"
#include "apm/manager.h"
#include "base/fspath.h"
#include "client/client.h"
#include "digest/digest.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/loopback_probe.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "runtime/paths.h"
#include "secrets/test_env.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"
#include "support/thread_start_fault.h"

namespace tavrune::apm {
namespace {

using namespace std::chrono_literals;
using tavrune::testing::FakeController;
using tavrune::testing::ReadFile;
using tavrune::testing::ScriptedReply;
using tavrune::testing::TempDir;

#ifdef _WIN32
// The gateway program built beside the test executable; the fixture copies it into each temporary
// installation before any pass runs.
constexpr const char* kFakeGatewayName = "apm_fake_gateway.exe";
#else
constexpr const char* kFakeGatewayName = "apm_fake_gateway";
#endif

// Asks the system for an unused loopback port by listening on port 0 and returns the number it
// chose. Nothing holds the port afterwards, so another process could still take it before the
// gateway binds. A failed listen records a non-fatal failure and yields 0.
uint16_t FreePort() {
  (void)platform::InitSockets();
  auto s = platform::Socket::ListenLoopback(0);
  EXPECT_TRUE(s.ok());
  return s.ok() ? s->LocalPort().value() : 0;
}

// Polls `cond` for up to `limit`: a bound for a fault, never the test's
// clock (a loaded machine under a sanitizer took more than 10 s for the
// gateway child's health to change).
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  // The deadline uses the steady clock, so a change of the wall clock neither stretches nor
  // shortens the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(25ms);
  }
  // One last check after the deadline, so a condition that became true during the final 25 ms
  // sleep still counts.
  return cond();
}

// One temporary installation, data folder, controller and manager per test. Members are built in
// declaration order and the manager is built last, because it needs the ports, the controller's
// URL and the client. The destructor closes the manager before anything else is torn down.
struct Gateway {
  secrets::MachineTestEnv machine;
  TempDir dir;
  // Leaves the control variable unset while the fixture exists; the constructor then points it at
  // this fixture's control file.
  secrets::ScopedEnv control_env{"TAVRUNE_FAKE_GATEWAY_CONTROL", std::nullopt};
  // Inherited names that the gateway's own values must override.
  secrets::ScopedEnv stale_key{"TAVRUNE_APM_KEY", "stale-inherited"};
  // An inherited GOMEMLIMIT of 1GiB; the first test expects the gateway to see 160MiB, so the
  // manager's own value has to replace it.
  secrets::ScopedEnv stale_limit{"GOMEMLIMIT", "1GiB"};
  FakeController fc;
  std::shared_ptr<client::Client> client;
  std::mutex mu;
  std::vector<std::string> lines;
  GatewayPorts ports;
  // Carries the ingest credential prefix; the text "gateway-secret" is what later checks search
  // for in logs and files to show that the key never leaks.
  std::string key = std::string(IngestCredentialPrefix()) + "gateway-secret-123";
  std::unique_ptr<Manager> manager;

  Gateway() {
    // With the manifest and the Java agent jar in place, DetectBundles reports both "collector"
    // and "java" for this installation.
    dir.WriteFile("install/apm/bundle-manifest.json", "{}");
    dir.WriteFile("install/apm/instrumentation/java/opentelemetry-javaagent.jar", "jar");
    const std::filesystem::path exe = PathFromUtf8(ExecutableFolder()) / kFakeGatewayName;
    const std::filesystem::path target = PathFromUtf8(GatewayPath());
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(exe, target);
    // Gives the owner read, write and execute permission so that the copy can be run on POSIX
    // systems.
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    ports = GatewayPorts{FreePort(), FreePort(), FreePort(), FreePort()};
    platform::SetEnv("TAVRUNE_FAKE_GATEWAY_CONTROL", dir.Join("control.txt"));
    // Writes a control file holding only the record path, so the gateway always finds one even
    // before a test sets its own lines.
    Control("");
    EXPECT_TRUE(fc.Start().ok());
    // A healthy pass ends with the discovery report, which the controller takes.
    fc.Handle("POST", std::string(kDiscoveryPath), [](const tavrune::testing::RecordedRequest&) {
      return ScriptedReply::Json(200, R"({"accepted":0})");
    });
    Result<client::Client> c = client::Client::New(fc.base_url(), "", true, "agent-1", "api");
    client = std::make_shared<client::Client>(std::move(c).value());
    ManagerOptions opts;
    opts.install_dir = PathToUtf8(dir.path() / "install");
    opts.ports = ports;
    manager = std::make_unique<Manager>(
        [this](std::string_view line) {
          // The manager can log from its gateway waiter threads as well as from the test thread,
          // so the lines are collected under `mu`.
          std::lock_guard<std::mutex> lock(mu);
          lines.emplace_back(line);
        },
        runtime::NewPaths(PathToUtf8(dir.path() / "data")), opts);
    // Stores the credential before any pass, for the same binding (controller URL, agent-1,
    // server-1, prod) that `Pass` reconciles with, so a pass finds it instead of enrolling.
    StoreKey(key);
  }
  ~Gateway() {
    // Closing first stops the gateway, so no process started by this test outlives its temporary
    // folders or the controller.
    manager->Close();
    fc.Stop();
  }
  std::string GatewayPath() const {
    // The path the manager launches; the name ends in ".exe" on every platform.
    return PathToUtf8(dir.path() / "install" / "apm" / "gateway" / "tavrune-telemetry-gateway.exe");
  }
  // Writes the control file: the record path, then `extra` lines.
  void Control(const std::string& extra) {
    // Each call replaces the whole file; the record path always comes first and the gateway writes
    // what it saw there.
    dir.WriteFile("control.txt", "record=" + dir.Join("record.txt") + "\n" + extra);
  }
  std::string Serving(const std::string& status = "200") const {
    // A gateway that answers health checks with `status` and listens on the gRPC port;
    // HealthStatusesAndPorts passes "none" for a health port that never answers.
    return "health_port=" + std::to_string(ports.health) + "\nhealth_status=" + status +
           "\ngrpc_port=" + std::to_string(ports.grpc) + "\n";
  }
  config::Config Cfg() const {
    config::Config cfg;
    cfg.controller_url = fc.base_url();
    cfg.apm.enabled = true;
    // The "apm" profile with APM enabled; DisablingStopsTheGateway turns APM off by changing only
    // the profile.
    cfg.apm.profile = "apm";
    cfg.apm.environment = "prod";
    return cfg;
  }
  void StoreKey(const std::string& k) {
    // A fatal assertion in a helper returns only from the helper, so the calling test carries on
    // after a failure here.
    ASSERT_TRUE(PersistBoundCredential(
                    NewCredentialBinding(Cfg().controller_url, "agent-1", "server-1", "prod"),
                    manager->paths(), "kid", k)
                    .ok());
  }
  void Pass(const Context& ctx, const config::Config& cfg) {
    manager->Reconcile(ctx, cfg, "agent-1", "server-1", client);
  }
  void Pass() { Pass(Context::Background(), Cfg()); }
  std::string State() { return manager->Snapshot().state; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  // Includes the version from kGatewayVersion; the exit prefix matches "exited pid=..." lines as
  // well.
  static constexpr const char* kStartPrefix = "APM telemetry gateway 0.158.0-tv2 started pid=";
  static constexpr const char* kExitPrefix = "APM telemetry gateway exited";
  int CountLines(std::string_view prefix) {
    int n = 0;
    // `starts_with` yields a bool, which adds 0 or 1 to the count.
    for (const std::string& l : Lines()) n += l.starts_with(prefix);
    return n;
  }
  int StartLines() { return CountLines(kStartPrefix); }
  int ExitLines() { return CountLines(kExitPrefix); }
  std::string Record() { return ReadFile(dir.path() / "record.txt"); }
  std::string Log() { return ReadFile(PathFromUtf8(manager->paths().APMLog)); }
  // Passes until the state is `want`.
  bool PassUntil(std::string_view want, std::chrono::milliseconds limit = 60s) {
    // Every check runs a whole pass before reading the state, so the health probes run again on
    // each poll, about every 25 ms.
    return Eventually(
        [&] {
          Pass();
          return State() == want;
        },
        limit);
  }
};

TEST(GatewayTest, StartsWithItsEnvironmentAndBecomesActive) {
  Gateway g;
  g.Control(g.Serving());
  // The first pass starts the gateway once; the later passes of `PassUntil` must not start
  // another.
  g.Pass();
  ASSERT_EQ(g.StartLines(), 1) << g.manager->Snapshot().last_error;
  ASSERT_TRUE(g.PassUntil("active"));
  EXPECT_EQ(g.StartLines(), 1);  // unchanged passes start nothing
  model::AgentAPMHeartbeat s = g.manager->Snapshot();
  EXPECT_TRUE(s.gateway.healthy);
  EXPECT_TRUE(s.gateway.listening);
  EXPECT_EQ(s.gateway.version, "0.158.0-tv2");
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(s.bundles,
            (std::map<std::string, std::string>{{"collector", "0.158.0-tv2"}, {"java", "2.31.0"}}));
  const std::string record = g.Record();
  EXPECT_NE(record.find("arg=--config\narg=" + g.manager->paths().APMConfig + "\n"),
            std::string::npos)
      << record;
  // The memory limit from the manager replaced the inherited 1GiB, and the gateway saw only a
  // digest of the key, never the key itself.
  EXPECT_NE(record.find("gomemlimit=160MiB\n"), std::string::npos);
  EXPECT_NE(record.find("key_sha256=" + digest::Sha256Hex(g.key) + "\n"), std::string::npos);
  EXPECT_NE(record.find("config_readable=true\n"), std::string::npos);
  for (const std::string& line : g.Lines())
    EXPECT_EQ(line.find("gateway-secret"), std::string::npos);
}

TEST(GatewayTest, HealthStatusesAndPorts) {
  struct Case {
    const char* label;
    std::string control;
    bool healthy, listening;
  };
  Gateway g;
  const std::string http_only = "health_port=" + std::to_string(g.ports.health) +
                                "\nhealth_status=204\nhttp_port=" + std::to_string(g.ports.http) +
                                "\n";
  // The state is "active" only when the gateway is both healthy and listening: a 503 or a silent
  // health port keeps it "starting", and so does a healthy gateway with no listening port.
  const Case cases[] = {
      {"204 and only the HTTP port", http_only, true, true},
      {"503", g.Serving("503"), false, true},
      {"no answer", g.Serving("none"), false, true},
      {"no ports", "health_port=" + std::to_string(g.ports.health) + "\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Stops the previous case's gateway, so that the next pass starts a new one that reads this
    // case's control lines.
    g.manager->Close();
    g.Control(c.control);
    g.Pass();
    ASSERT_TRUE(Eventually([&] {
      g.Pass();
      model::AgentAPMHeartbeat s = g.manager->Snapshot();
      return s.gateway.healthy == c.healthy && s.gateway.listening == c.listening;
    }));
    EXPECT_EQ(g.State(), c.healthy && c.listening ? "active" : "starting");
  }
}

TEST(GatewayTest, RestartsAfterCredentialOrConfigurationChange) {
  Gateway g;
  g.Control(g.Serving());
  g.Pass();
  ASSERT_EQ(g.StartLines(), 1);
  // A new stored key with an unchanged configuration restarts the gateway once.
  g.StoreKey(std::string(IngestCredentialPrefix()) + "second-secret");
  g.Pass();
  EXPECT_EQ(g.StartLines(), 2);
  config::Config changed = g.Cfg();
  changed.verify_tls = false;
  // The key and `verify_tls` both change, so one restart is logged naming both causes.
  g.StoreKey(std::string(IngestCredentialPrefix()) + "third-secret");
  g.Pass(Context::Background(), changed);
  EXPECT_EQ(g.StartLines(), 3);
  std::vector<std::string> restarts;
  for (const std::string& l : g.Lines()) {
    if (l.starts_with("APM telemetry gateway restart")) restarts.push_back(l);
  }
  EXPECT_EQ(restarts, (std::vector<std::string>{
                          "APM telemetry gateway restart required after credential change",
                          "APM telemetry gateway restart required after credential and "
                          "configuration change"}));
  // A deleted configuration file is written again and restarts the gateway.
  std::filesystem::remove(PathFromUtf8(g.manager->paths().APMConfig));
  g.Pass(Context::Background(), changed);
  EXPECT_EQ(g.StartLines(), 4);
  // The last line is that start line, not a "restart required" message.
  EXPECT_EQ(g.Lines().back().find("restart"), std::string::npos);
}

TEST(GatewayTest, ExitIsRecordedAndTheNextPassStartsAgain) {
  Gateway g;
  // The gateway ends on its own after 100 ms with status 3; the waiter records the failure without
  // another pass.
  g.Control("exit_after_ms=100\nexit_code=3\n");
  g.Pass();
  ASSERT_TRUE(Eventually([&] { return g.State() == "failed"; }));
  model::AgentAPMHeartbeat s = g.manager->Snapshot();
  EXPECT_EQ(s.last_error, "telemetry gateway exited: exit status 3");
  EXPECT_FALSE(s.gateway.healthy);
  g.Control("exit_after_ms=100\nexit_code=0\n");
  // A pass after a failed exit starts the gateway again; an exit status of 0 is reported as
  // "<nil>".
  g.Pass();
  EXPECT_EQ(g.StartLines(), 2);
  ASSERT_TRUE(Eventually(
      [&] { return g.manager->Snapshot().last_error == "telemetry gateway exited: <nil>"; }));
}

// A gateway that ends by itself leaves one log line with its process id and
// exit status after its start line; one the agent stops leaves none.
TEST(GatewayTest, ExitIsLoggedWithItsStatus) {
  Gateway g;
  g.Control("exit_after_ms=100\nexit_code=3\n");
  g.Pass();
  ASSERT_EQ(g.StartLines(), 1) << g.manager->Snapshot().last_error;
  ASSERT_TRUE(Eventually([&] { return g.State() == "failed"; }));
  const std::string prefix = Gateway::kStartPrefix;
  std::vector<std::string> lines = g.Lines();
  std::string pid;
  for (const std::string& l : lines) {
    // The text after the start prefix is the gateway's process id; the last start line wins.
    if (l.starts_with(prefix)) pid = l.substr(prefix.size());
  }
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(Eventually([&] {
    lines = g.Lines();
    return std::find(lines.begin(), lines.end(),
                     "APM telemetry gateway exited pid=" + pid + ": exit status 3") != lines.end();
  })) << ::testing::PrintToString(lines);
  EXPECT_EQ(g.ExitLines(), 1);

  // Control: a gateway stopped by the agent (a restart, then Close) logs no exit.
  g.Control(g.Serving());
  // A restart caused by a new key, then Close: neither stop may add an exit line.
  g.Pass();
  ASSERT_EQ(g.StartLines(), 2);
  g.StoreKey(std::string(IngestCredentialPrefix()) + "second-secret");
  g.Pass();
  ASSERT_EQ(g.StartLines(), 3);
  g.manager->Close();
  EXPECT_EQ(g.State(), "stopped");
  // Gives a waiter thread time to log an exit if it were going to; the absence of a line cannot be
  // polled for.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(g.ExitLines(), 1) << ::testing::PrintToString(g.Lines());
}

// No thread to wait for the gateway: its start fails with the reason and
// the gateway is not left running; the next pass starts it as usual.
TEST(GatewayTest, AGatewayWhoseWaiterCannotStartIsStoppedAndStartedAgainLater) {
  Gateway g;
  g.Control(g.Serving());
  {
    // Makes the start of the thread named "APM gateway waiter" fail during this pass; `left()`
    // reaching 0 shows that the fault was used.
    tavrune::testing::ThreadStartFault fault("APM gateway waiter");
    g.Pass();
    EXPECT_EQ(fault.left(), 0);
  }
  EXPECT_EQ(g.State(), "failed");
  EXPECT_EQ(g.manager->Snapshot().last_error,
            "start managed telemetry gateway: no thread could be started: " +
                std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_EQ(g.StartLines(), 0);
  // No start line was logged and nothing listens, so the process started without a waiter was not
  // left running.
  EXPECT_FALSE(g.manager->Snapshot().gateway.listening);
  ASSERT_TRUE(g.PassUntil("active"));
  EXPECT_EQ(g.StartLines(), 1);
}

TEST(GatewayTest, MissingExecutableFailsWithItsPath) {
  Gateway g;
  std::filesystem::remove(PathFromUtf8(g.GatewayPath()));
  g.Pass();
  // A second pass keeps the same state and message rather than clearing them.
  g.Pass();
  EXPECT_EQ(g.State(), "failed");
  EXPECT_EQ(g.manager->Snapshot().last_error,
            "managed telemetry gateway is not installed: " + g.GatewayPath());
  EXPECT_EQ(g.StartLines(), 0);
}

TEST(GatewayTest, OutputGoesToTheLogWithTheCredentialMasked) {
  Gateway g;
  // The gateway prints one plain line and one that contains its key; the agent's gateway log must
  // hold the second with the key masked.
  g.Control(g.Serving() + "print=hello from the gateway\nprint_key=1\n");
  g.Pass();
  // The output reaches the log asynchronously, so the test waits for the end of the key line.
  ASSERT_TRUE(Eventually([&] { return g.Log().find(" done") != std::string::npos; }));
  const std::string log = g.Log();
  EXPECT_NE(log.find("hello from the gateway"), std::string::npos);
  EXPECT_NE(log.find("exporting with key [redacted] done"), std::string::npos) << log;
  // Closed first, so nothing writes to the data folder while it is scanned.
  g.manager->Close();
  // The credential's bytes are nowhere in the data folder or the logs.
  for (const auto& e : std::filesystem::recursive_directory_iterator(g.dir.path() / "data")) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(ReadFile(e.path()).find("gateway-secret-123"), std::string::npos) << e.path();
  }
  for (const std::string& line : g.Lines())
    EXPECT_EQ(line.find("gateway-secret"), std::string::npos);
}

TEST(GatewayTest, ExportFailureDegradesAndRejectionReplacesTheCredential) {
  Gateway g;
  // An exporter failure line in the gateway's output turns a running gateway "degraded".
  g.Control(g.Serving() + "print=2026 error exporterhelper Exporting failed. Will retry\n");
  ASSERT_TRUE(g.PassUntil("degraded"));
  EXPECT_EQ(g.manager->Snapshot().last_error,
            "The local APM gateway is running, but recent telemetry export attempts failed");

  g.manager->Close();
  g.Control(g.Serving() + "print=Permanent error: HTTP Status Code 401, Message=denied\n");
  // The controller answers the next enrollment with a 500, so the replacement request fails in a
  // way the test can see.
  g.fc.Enqueue("POST", std::string(kEnrollPath), ScriptedReply::Json(500, R"({"error":"later"})"));
  ASSERT_TRUE(g.PassUntil("credential_rejected"));
  model::AgentAPMHeartbeat s = g.manager->Snapshot();
  EXPECT_EQ(s.last_error,
            "The appliance rejected the APM ingest credential; Tavrune will obtain a replacement");
  EXPECT_FALSE(s.gateway.healthy);
  // A rejected credential is removed together with its metadata.
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(g.manager->paths().APMCredential)));
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(g.manager->paths().APMCredentialMeta)));
  // The next pass asks for a new credential.
  g.Pass();
  // Exactly one enrollment request: the passes before this one did not ask for a credential.
  EXPECT_EQ(g.fc.RequestsTo("POST", kEnrollPath).size(), 1u);
  EXPECT_EQ(g.State(), "credential_error");
}

TEST(GatewayTest, EndOfTheContextEndsTheGatewayWithoutAFailure) {
  Gateway g;
  g.Control(g.Serving());
  auto [ctx, cancel] = WithCancel(Context::Background());
  g.Pass(ctx, g.Cfg());
  // The gateway's first record waits for its process to start, which takes
  // longest under Wine on a busy machine.
  ASSERT_TRUE(Eventually([&] { return !g.Record().empty(); }, 60s));
  // Cancelling the pass's context ends the gateway; its gRPC port closing shows that it has ended,
  // and the state must not become "failed".
  cancel();
  ASSERT_TRUE(Eventually([&] {
    return !platform::LoopbackPortAccepts(g.ports.grpc, std::chrono::milliseconds(100));
  }));
  EXPECT_NE(g.State(), "failed");
  g.manager->Close();
  EXPECT_EQ(g.State(), "stopped");
}

TEST(GatewayTest, DisablingStopsTheGateway) {
  Gateway g;
  g.Control(g.Serving());
  ASSERT_TRUE(g.PassUntil("active"));
  config::Config off = g.Cfg();
  off.apm.profile = "infrastructure";
  // The "infrastructure" profile disables APM: the state becomes "disabled", the port closes and
  // the last known gateway version stays in the status.
  g.Pass(Context::Background(), off);
  model::AgentAPMHeartbeat s = g.manager->Snapshot();
  EXPECT_EQ(s.state, "disabled");
  EXPECT_FALSE(s.gateway.listening);
  EXPECT_EQ(s.gateway.version, "0.158.0-tv2");  // kept
  EXPECT_TRUE(Eventually([&] {
    return !platform::LoopbackPortAccepts(g.ports.grpc, std::chrono::milliseconds(100));
  }));
}

// Run as a child by the test below: starts a gateway that starts a process
// of its own, writes both ports and waits to be killed.
TEST(GatewayTest, ChildRunningAManager) {
  const std::optional<std::string> marker = platform::GetEnv("TAVRUNE_TEST_GATEWAY_CHILD");
  // Skipped in a normal run; only KillingTheAgentEndsTheGateway runs it, with the marker path in
  // this variable.
  if (!marker) GTEST_SKIP() << "only as a child of KillingTheAgentEndsTheGateway";
  Gateway g;
  const uint16_t child_port = FreePort();
  // The gateway also starts a process of its own that listens on `child_port`.
  g.Control(g.Serving() + "child_port=" + std::to_string(child_port) + "\n");
  g.Pass();
  for (int port : {static_cast<int>(g.ports.grpc), static_cast<int>(child_port)}) {
    ASSERT_TRUE(Eventually([&] {
      return platform::LoopbackPortAccepts(static_cast<uint16_t>(port),
                                           std::chrono::milliseconds(100));
    }));
  }
  // The gateway records its child's id once the child runs.
  ASSERT_TRUE(Eventually([&] { return g.Record().find("child_pid=") != std::string::npos; }));
  // The parent removes the folders that this killed process cannot.
  std::ofstream(PathFromUtf8(*marker)) << g.ports.grpc << "\n"
                                       << PathToUtf8(g.dir.path()) << "\n"
                                       << PathToUtf8(g.machine.dir().path()) << "\n"
                                       << child_port << "\n";
  // Waits to be killed; the parent reads the marker file and kills this process long before the
  // sleep ends.
  std::this_thread::sleep_for(std::chrono::minutes(2));
}

// Runs ChildRunningAManager in a child process, kills that child without any clean-up, then
// expects both the gateway and the process the gateway started to end with it: the gateway's port
// within 2 s and the process within 5 s.
TEST(GatewayTest, KillingTheAgentEndsTheGateway) {
  TempDir dir;
  const std::string marker = dir.Join("port.txt");
  platform::ChildOptions opts;
  Result<std::string> self = platform::SelfExecutablePath();
  ASSERT_TRUE(self.ok());
  opts.program = *self;
  opts.args = {"--gtest_filter=GatewayTest.ChildRunningAManager"};
  opts.env_overrides = {{"TAVRUNE_TEST_GATEWAY_CHILD", marker}};
  opts.capture = platform::CaptureMode::kString;
  Result<std::unique_ptr<platform::ChildProcess>> child =
      platform::ChildProcess::Start(std::move(opts));
  ASSERT_TRUE(child.ok()) << child.error().message();
  // The child writes its marker once both ports accept; its captured output explains a timeout.
  ASSERT_TRUE(Eventually([&] { return !ReadFile(PathFromUtf8(marker)).empty(); }, 30s))
      << (*child)->Output();
  std::istringstream facts(ReadFile(PathFromUtf8(marker)));
  std::string port_text, child_dir, child_machine_dir, tree_port_text;
  std::getline(facts, port_text);
  std::getline(facts, child_dir);
  std::getline(facts, child_machine_dir);
  std::getline(facts, tree_port_text);
  // Written in text mode: Windows ends the lines with CR LF.
  for (std::string* line : {&port_text, &child_dir, &child_machine_dir, &tree_port_text}) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
  }
  const int port = std::stoi(port_text);
  // The process that the gateway started, with the credential in its
  // environment as well.
  const int tree_port = std::stoi(tree_port_text);
  ASSERT_TRUE(platform::LoopbackPortAccepts(static_cast<uint16_t>(port), 250ms));
  ASSERT_TRUE(platform::LoopbackPortAccepts(static_cast<uint16_t>(tree_port), 250ms));
  const std::string record = ReadFile(PathFromUtf8(child_dir) / "record.txt");
  const size_t at = record.find("child_pid=");
  ASSERT_NE(at, std::string::npos) << record;
  // "child_pid=" is 10 characters long, so the number starts at `at + 10`; `stoi` stops at the
  // newline after it.
  const int tree_pid = std::stoi(record.substr(at + 10));
  ASSERT_TRUE(platform::ProcessRunning(tree_pid));
  // SIGKILL on Linux, TerminateProcess on Windows: no clean-up code runs.
  ASSERT_TRUE((*child)->Kill().ok());
  (void)(*child)->Wait(5s);
  EXPECT_TRUE(Eventually(
      [&] { return !platform::LoopbackPortAccepts(static_cast<uint16_t>(port), 100ms); }, 2s));
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(tree_pid); }, 5s));
  EXPECT_FALSE(platform::LoopbackPortAccepts(static_cast<uint16_t>(tree_port), 100ms));
  // Ends a process left running after a failed expectation, and removes the folders that the
  // killed child could not remove itself.
  if (platform::ProcessRunning(tree_pid)) (void)platform::KillProcessById(tree_pid);
  std::error_code ec;
  if (!child_dir.empty()) std::filesystem::remove_all(PathFromUtf8(child_dir), ec);
  if (!child_machine_dir.empty()) std::filesystem::remove_all(PathFromUtf8(child_machine_dir), ec);
}

}  // namespace
}  // namespace tavrune::apm
