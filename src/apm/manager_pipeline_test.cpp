// The reconcile pipeline past the gates: ingest credential, gateway
// configuration, probes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "apm/credential.h"
#include "apm/manager.h"
#include "apm/manager_test_peer.h"
#include "base/fspath.h"
#include "client/client.h"
#include "runtime/paths.h"
#include "secrets/test_env.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace tavrune::apm {
namespace {

using tavrune::testing::FakeController;
using tavrune::testing::ReadFile;
using tavrune::testing::ScriptedReply;
using tavrune::testing::TempDir;

// Appends the tail to IngestCredentialPrefix(), so the key passes the prefix check. Tests then
// search logs and stored files for the tail alone, for example "first-secret", to show the key is
// not stored or logged as plain text.
std::string Key(std::string_view tail) {
  return std::string(IngestCredentialPrefix()) + std::string(tail);
}

// Builds the enrollment reply by plain concatenation with no escaping, so a caller can put raw
// JSON escapes such as \\r\\n into the key, or pad fields with blanks. traces_path is always
// "/v1/traces".
std::string EnrollReply(std::string_view key, std::string_view key_id, std::string_view env) {
  return "{\"key\":\"" + std::string(key) + "\",\"key_id\":\"" + std::string(key_id) +
         "\",\"environment\":\"" + std::string(env) + "\",\"traces_path\":\"/v1/traces\"}";
}

// Members are built in declaration order, so the machine environment, the temporary folders and
// the started fake controller all exist before the Manager is built at the end. mu guards both the
// fake clock and the collected log lines, because the manager calls the clock and log callbacks.
struct Pipeline {
  secrets::MachineTestEnv machine;
  TempDir dir;
  FakeController fc;
  std::shared_ptr<client::Client> client;
  std::mutex mu;
  std::vector<std::string> lines;
  Time now = Now();
  std::unique_ptr<Manager> manager;

  Pipeline() {
    // The empty manifest gets each pass through the bundle gate. No gateway executable is written,
    // so every pass that reaches the start step fails with the "not installed" text.
    dir.WriteFile("install/apm/bundle-manifest.json", "{}");
    EXPECT_TRUE(fc.Start().ok());
    // "agent-1" and "api-key" match the default agent id of Pass() and the Bearer header that the
    // first credential test checks.
    Result<client::Client> c = client::Client::New(fc.base_url(), "", true, "agent-1", "api-key");
    EXPECT_TRUE(c.ok());
    client = std::make_shared<client::Client>(std::move(c).value());
    ManagerOptions opts;
    opts.install_dir = PathToUtf8(dir.path() / "install");
    // The manager reads time only through this callback, so Advance moves the backoff clock
    // deterministically instead of waiting on wall time.
    opts.clock = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return now;
    };
    // Ports nothing listens on.
    opts.ports = GatewayPorts{1, 1, 1, 1};
    // Log lines are appended under mu; Lines() hands back a copy so assertions never race with
    // later appends.
    manager = std::make_unique<Manager>(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu);
          lines.emplace_back(line);
        },
        runtime::NewPaths(PathToUtf8(dir.path() / "data")), opts);
  }
  ~Pipeline() {
    // The manager is closed while the fake controller is still serving, and only then is the
    // controller stopped.
    manager->Close();
    fc.Stop();
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu);
    now += d;
  }
  config::Config Cfg() const {
    config::Config cfg;
    // The trailing slash is deliberate: the binding uses this exact URL, while the rendered
    // gateway endpoint must come out as base_url() without it.
    cfg.controller_url = fc.base_url() + "/";
    cfg.apm.enabled = true;
    cfg.apm.profile = "combined";
    cfg.apm.environment = "prod";
    return cfg;
  }
  void Pass(const config::Config& cfg, std::string_view agent = "agent-1",
            std::string_view server = "server-1") {
    // With the default ids, the binding matches the one the tests build by hand with
    // NewCredentialBinding, so a credential persisted that way is found.
    manager->Reconcile(Context::Background(), cfg, agent, server, client);
  }
  void Pass() { Pass(Cfg()); }
  // Counts recorded enrollment POSTs; an unchanged count after a pass means the stored credential
  // was reused rather than requested again.
  size_t Requests() { return fc.RequestsTo("POST", kEnrollPath).size(); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  const runtime::Paths& paths() const { return manager->paths(); }
  std::string GatewayPath() const {
    return PathToUtf8(dir.path() / "install" / "apm" / "gateway" / "tavrune-telemetry-gateway.exe");
  }
  // Every file below the data folder, read whole.
  std::string AllData() const {
    std::string all;
    // Concatenating every regular file lets one find() show that a secret is absent from all
    // stored data, not just from a known file.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "data")) {
      if (e.is_regular_file()) all += ReadFile(e.path());
    }
    return all;
  }
};

TEST(ManagerCredentialTest, RequestsOnceThenUsesTheStoredCredential) {
  Pipeline p;
  const std::string key = Key("first-secret");
  // The key comes back padded with blanks; stored->key equal to the bare key below shows the reply
  // is trimmed before it is stored.
  p.fc.Enqueue("POST", std::string(kEnrollPath),
               ScriptedReply::Json(200, EnrollReply(" " + key + " ", "kid-1", "prod")));
  p.Pass();
  ASSERT_EQ(p.Requests(), 1u);
  // The request body carries only the configured environment, and the client's API key authorises
  // it.
  EXPECT_EQ(p.fc.RequestsTo("POST", kEnrollPath)[0].body, R"({"environment":"prod"})");
  EXPECT_EQ(p.fc.RequestsTo("POST", kEnrollPath)[0].Header("Authorization"), "Bearer api-key");
  model::AgentAPMHeartbeat s = p.manager->Snapshot();
  // No gateway in this installation: the start step fails with the full path.
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.last_error, "managed telemetry gateway is not installed: " + p.GatewayPath());
  std::optional<BoundCredential> stored = LoadBoundCredential(
      NewCredentialBinding(p.Cfg().controller_url, "agent-1", "server-1", "prod"), p.paths());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->key, key);

  // No further reply is queued. The count stays at 1, so these passes load the stored credential,
  // and their repeated start failure adds no log line.
  p.Pass();
  p.Pass();
  EXPECT_EQ(p.Requests(), 1u);
  // One request line, one failure line.
  EXPECT_EQ(p.Lines(), (std::vector<std::string>{
                           "APM: requesting an appliance-managed ingest credential",
                           "APM: managed telemetry gateway is not installed: " + p.GatewayPath()}));
  // LoadBoundCredential still returns the key, yet no data file contains it as plain text, and the
  // gateway config does not contain even its tail.
  EXPECT_EQ(p.AllData().find(key), std::string::npos);
  EXPECT_EQ(ReadFile(p.paths().APMConfig).find("first-secret"), std::string::npos);
}

TEST(ManagerCredentialTest, RefusedRepliesAndTheirTexts) {
  const std::string secret = Key("leaky-secret");
  // Each reply must end in state credential_error with the exact text shown. Validation failures
  // share one generic message that never quotes the key; decode failures keep their stage
  // prefixes.
  struct Case {
    const char* label;
    ScriptedReply reply;
    std::string want;
  } cases[] = {
      {"prefix missing", ScriptedReply::Json(200, EnrollReply("nope-secret", "k", "prod")),
       "controller returned an invalid APM credential"},
      {"key id missing", ScriptedReply::Json(200, EnrollReply(secret, " ", "prod")),
       "controller returned an invalid APM credential"},
      {"blank inside the key", ScriptedReply::Json(200, EnrollReply(Key("a b"), "k", "prod")),
       "controller returned an invalid APM credential"},
      {"control byte in the key",
       ScriptedReply::Json(200, EnrollReply(Key("a\\r\\nX-Evil: 1"), "k", "prod")),
       "controller returned an invalid APM credential"},
      {"empty body", ScriptedReply::Json(200, ""), "controller returned an invalid APM credential"},
      {"other environment", ScriptedReply::Json(200, EnrollReply(secret, "k", " dev ")),
       R"(controller returned APM environment "dev", expected "prod")"},
      {"malformed reply", ScriptedReply::Json(200, "{\"key\":\"" + secret + "\",\"key_id\":"),
       "obtain appliance-managed APM credential: decode APM enrollment reply: malformed JSON"},
      {"wrong types", ScriptedReply::Json(200, "{\"key\":\"" + secret + "\",\"key_id\":[1]}"),
       "obtain appliance-managed APM credential: decode APM enrollment reply: unexpected field "
       "types"},
      {"deep nesting",
       ScriptedReply::Json(200, "{\"key\":\"" + secret + "\",\"x\":" + std::string(100, '[') +
                                    std::string(100, ']') + "}"),
       "obtain appliance-managed APM credential: decode APM enrollment reply: JSON nesting is too "
       "deep"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh Pipeline for each case keeps credential files, backoff and log lines from carrying
    // over between cases.
    Pipeline p;
    p.fc.Enqueue("POST", std::string(kEnrollPath), c.reply);
    p.Pass();
    model::AgentAPMHeartbeat s = p.manager->Snapshot();
    EXPECT_EQ(s.state, "credential_error");
    EXPECT_EQ(s.last_error, c.want);
    for (const std::string& line : p.Lines())
      EXPECT_EQ(line.find("leaky-secret"), std::string::npos);
    // A refused reply leaves no credential file behind.
    EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(p.paths().APMCredential)));
  }
}

TEST(ManagerCredentialTest, ControllerErrorIsWrapped) {
  Pipeline p;
  // The controller's error body spans two lines.
  p.fc.Enqueue("POST", std::string(kEnrollPath), ScriptedReply::Text(500, "boom\nsecond line"));
  p.Pass();
  model::AgentAPMHeartbeat s = p.manager->Snapshot();
  EXPECT_EQ(s.state, "credential_error");
  EXPECT_TRUE(s.last_error.starts_with("obtain appliance-managed APM credential: POST "))
      << s.last_error;
  EXPECT_NE(s.last_error.find("returned 500"), std::string::npos);
  // The log entry stays one line.
  const std::vector<std::string> lines = p.Lines();
  ASSERT_FALSE(lines.empty());
  // The newline is written as the two characters backslash and n, so the log entry stays one line
  // yet keeps the whole controller text.
  EXPECT_EQ(lines.back().find('\n'), std::string::npos);
  EXPECT_NE(lines.back().find("boom\\nsecond line"), std::string::npos) << lines.back();
}

TEST(ManagerCredentialTest, RetriesFollowTheBackoffAndABindingChangeLiftsIt) {
  Pipeline p;
  // Handle answers every enrollment request with the same invalid key, so every retry fails the
  // same way.
  p.fc.Handle("POST", std::string(kEnrollPath), [](const testing::RecordedRequest&) {
    return ScriptedReply::Json(200, EnrollReply("bad", "k", "prod"));
  });
  p.Pass();
  EXPECT_EQ(p.Requests(), 1u);
  // First delay: 5 to 10 seconds.
  p.Advance(std::chrono::milliseconds(4900));
  p.Pass();
  EXPECT_EQ(p.Requests(), 1u);
  EXPECT_EQ(p.manager->Snapshot().last_error, "controller returned an invalid APM credential");
  // 4.9 s + 5.2 s = 10.1 s is past the 10 s maximum, so the retry must go out wherever the delay
  // fell between 5 and 10 s.
  p.Advance(std::chrono::milliseconds(5200));
  p.Pass();
  EXPECT_EQ(p.Requests(), 2u);
  // Second delay: 10 to 20 seconds.
  p.Advance(std::chrono::milliseconds(9900));
  p.Pass();
  EXPECT_EQ(p.Requests(), 2u);
  // A new server id asks at once.
  p.Pass(p.Cfg(), "agent-1", "server-2");
  EXPECT_EQ(p.Requests(), 3u);
  p.Pass(p.Cfg(), "agent-1", "server-2");
  EXPECT_EQ(p.Requests(), 3u);
  // The failure is logged once, with one request line per request.
  int failures = 0;
  for (const std::string& line : p.Lines()) {
    if (line == "APM: controller returned an invalid APM credential") ++failures;
  }
  EXPECT_EQ(failures, 1);
}

TEST(ManagerCredentialTest, EditedMetadataLeadsToOneNewRequest) {
  Pipeline p;
  p.fc.Handle("POST", std::string(kEnrollPath), [](const testing::RecordedRequest&) {
    return ScriptedReply::Json(200, EnrollReply(Key("abc"), "kid", "prod"));
  });
  p.Pass();
  Result<CredentialMetadata> m = ReadCredentialMetadata(p.paths().APMCredentialMeta);
  ASSERT_TRUE(m.ok());
  // Changing the stored server id makes the metadata disagree with the live binding. The next pass
  // requests a new credential, and the pass after it finds matching metadata and does not ask
  // again.
  m->server_id = "server-9";
  ASSERT_TRUE(WriteCredentialMetadataAtomic(p.paths().APMCredentialMeta, *m).ok());
  p.Pass();
  p.Pass();
  EXPECT_EQ(p.Requests(), 2u);
}

TEST(ManagerConfigTest, WritesOnlyOnChangeAndRefusesUnsafeInputs) {
  Pipeline p;
  const config::Config cfg = p.Cfg();
  // A credential persisted under the live binding lets the pass skip enrollment entirely (0
  // requests) and reach config rendering.
  ASSERT_TRUE(PersistBoundCredential(
                  NewCredentialBinding(cfg.controller_url, "agent-1", "server-1", "prod"),
                  p.paths(), "kid", Key("stored"))
                  .ok());
  p.Pass();
  EXPECT_EQ(p.Requests(), 0u);
  const std::string path = p.paths().APMConfig;
  const std::string first = ReadFile(PathFromUtf8(path));
  ASSERT_FALSE(first.empty());
  // The endpoint is the controller base URL without the trailing slash that Cfg() puts on
  // controller_url.
  EXPECT_NE(first.find("endpoint: \"" + p.fc.base_url() + "\"\n"), std::string::npos);
  EXPECT_EQ(first.find("stored"), std::string::npos);
  const auto mtime = std::filesystem::last_write_time(PathFromUtf8(path));
  // The 20 ms sleep gives a rewrite room to show a newer write time; the equal mtime shows the
  // second pass skipped identical content.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  p.Pass();
  EXPECT_EQ(std::filesystem::last_write_time(PathFromUtf8(path)), mtime);
  // After the file is deleted, the next pass writes it again with the same bytes, so the
  // comparison is against the file on disk rather than a remembered copy alone.
  std::filesystem::remove(PathFromUtf8(path));
  p.Pass();
  EXPECT_EQ(ReadFile(PathFromUtf8(path)), first);

  struct Case {
    const char* label;
    std::function<void(config::Config&)> edit;
    std::string agent;
    std::string want;
  } cases[] = {
      {"any address", [](config::Config& c) { c.apm.bind_address = "0.0.0.0"; }, "agent-1",
       R"(refusing non-loopback OTLP bind address "0.0.0.0")"},
      {"localhost", [](config::Config& c) { c.apm.bind_address = " localhost "; }, "agent-1",
       R"(refusing non-loopback OTLP bind address "localhost")"},
      {"bad agent id", [](config::Config&) {}, "-agent",
       "refusing APM gateway config: agent or server identifier has an unexpected format"},
      {"unreadable CA file",
       [&p](config::Config& c) { c.security.controller_ca_file = p.dir.Join("missing.pem"); },
       "agent-1", "read controller CA file for APM gateway: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    config::Config edited = cfg;
    c.edit(edited);
    // The credential is persisted under each case's agent id, so the credential step matches even
    // for "-agent" and the failure comes from the config step.
    ASSERT_TRUE(PersistBoundCredential(
                    NewCredentialBinding(cfg.controller_url, c.agent, "server-1", "prod"),
                    p.paths(), "kid", Key("stored"))
                    .ok());
    p.Pass(edited, c.agent);
    model::AgentAPMHeartbeat s = p.manager->Snapshot();
    EXPECT_EQ(s.state, "configuration_error");
    EXPECT_TRUE(s.last_error.starts_with(c.want)) << s.last_error;
    // A refused config never replaces the last good file.
    EXPECT_EQ(ReadFile(PathFromUtf8(path)), first);  // the previous file stays
  }
  // A bind address of "::1" renders 127.0.0.1.
  config::Config v6 = cfg;
  v6.apm.bind_address = "::1";
  ASSERT_TRUE(PersistBoundCredential(
                  NewCredentialBinding(cfg.controller_url, "agent-1", "server-1", "prod"),
                  p.paths(), "kid", Key("stored"))
                  .ok());
  p.Pass(v6);
  // The file equals the first render, so "::1" produces the same text as the default bind address.
  EXPECT_EQ(ReadFile(PathFromUtf8(path)), first);
}

TEST(ManagerConfigTest, CAFileContentChangesTheFile) {
  Pipeline p;
  config::Config cfg = p.Cfg();
  cfg.security.controller_ca_file = p.dir.WriteFile("ca.pem", "one");
  ASSERT_TRUE(PersistBoundCredential(
                  NewCredentialBinding(cfg.controller_url, "agent-1", "server-1", "prod"),
                  p.paths(), "kid", Key("stored"))
                  .ok());
  p.Pass(cfg);
  const std::string first = ReadFile(PathFromUtf8(p.paths().APMConfig));
  // The config records a SHA-256 of the CA file's content, so a change of content alone, under the
  // same path, yields a different file.
  EXPECT_NE(first.find("# tavrune_ca_sha256: "
                       "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed\n"),
            std::string::npos);
  // Same path, new content: the next pass must rewrite the config.
  p.dir.WriteFile("ca.pem", "two");
  p.Pass(cfg);
  EXPECT_NE(ReadFile(PathFromUtf8(p.paths().APMConfig)), first);
}

TEST(ManagerMetricsTest, PerMinuteFiguresAndRestartedCounters) {
  Pipeline p;
  Time t = Now();
  auto scrape = [](int64_t sent, int64_t failed) {
    GatewayMetrics g;
    g.sent = sent;
    g.sent_known = true;
    g.failed = failed;
    g.failed_known = true;
    g.found = true;
    return g;
  };
  // Arguments are the scrape, its time and the spool size in bytes. A first sample of 1000 sent
  // counts in full toward the one-minute figure, and 42 is reported as spool_bytes.
  ManagerTestPeer::ApplyMetrics(*p.manager, scrape(1000, 0), t, 42);
  model::AgentAPMHeartbeat s = p.manager->Snapshot();
  EXPECT_EQ(s.spans_forwarded_1m, 1000);
  EXPECT_EQ(s.spool_bytes, 42);
  // The counters went down: the gateway restarted them; the new total counts.
  ManagerTestPeer::ApplyMetrics(*p.manager, scrape(10, 3), t + std::chrono::seconds(10), 0);
  s = p.manager->Snapshot();
  // The counter fell from 1000 to 10, which is read as a restart, so all 10 are added: 1000 + 10 =
  // 1010.
  EXPECT_EQ(s.spans_forwarded_1m, 1010);
  EXPECT_EQ(s.export_errors_1m, 3);
  ManagerTestPeer::ApplyMetrics(*p.manager, scrape(15, 3), t + std::chrono::seconds(65), 0);
  s = p.manager->Snapshot();
  // At 65 s the sample taken at t is past the 60 s window. What remains is 10 from the 10 s sample
  // plus 15 - 10 = 5 now, giving 15.
  EXPECT_EQ(s.spans_forwarded_1m, 1010 - 1000 + 5);  // the first sample aged out
  // The 3 errors at 10 s are still inside the window, and 3 to 3 adds nothing.
  EXPECT_EQ(s.export_errors_1m, 3);
  GatewayMetrics queue;
  queue.queue_size = -4;
  queue.queue_size_known = true;
  queue.dropped = 9;
  queue.dropped_known = true;
  queue.found = true;
  ManagerTestPeer::ApplyMetrics(*p.manager, queue, t + std::chrono::seconds(200), 0);
  s = p.manager->Snapshot();
  // A negative queue size is reported as 0. The dropped count is passed through as a running
  // total.
  EXPECT_EQ(s.spool_depth_spans, 0);
  EXPECT_EQ(s.dropped_spans_total, 9);
  // At 200 s every earlier sample has aged out, and this scrape has no known sent count, so
  // nothing is added.
  EXPECT_EQ(s.spans_forwarded_1m, 0);
}

TEST(ManagerProbeTest, LogDeltaReadsNewTextAndFollowsRotation) {
  Pipeline p;
  const std::string log = p.paths().APMLog;
  EXPECT_EQ(ManagerTestPeer::ReadLogDelta(*p.manager), "");  // no log yet
  p.dir.WriteFile("data/logs/telemetry-gateway.log", "old line\n");
  // 9 is the length of "old line\n", so the file holds nothing past the offset.
  ManagerTestPeer::SetLogOffset(*p.manager, 9);
  EXPECT_EQ(ManagerTestPeer::ReadLogDelta(*p.manager), "");
  {
    std::ofstream out(PathFromUtf8(log), std::ios::app | std::ios::binary);
    out << "new line\n";
  }
  EXPECT_EQ(ManagerTestPeer::ReadLogDelta(*p.manager), "new line\n");
  // The offset advances by the 9 bytes just returned: 9 + 9 = 18.
  EXPECT_EQ(ManagerTestPeer::LogOffset(*p.manager), 18);
  // Rotated: the file is shorter than the offset and is read from its start.
  p.dir.WriteFile("data/logs/telemetry-gateway.log", "fresh\n");
  // The new file's 6 bytes are fewer than the offset of 18, which counts as rotation: the file is
  // read from byte 0 and the offset becomes 6.
  EXPECT_EQ(ManagerTestPeer::ReadLogDelta(*p.manager), "fresh\n");
  EXPECT_EQ(ManagerTestPeer::LogOffset(*p.manager), 6);
  // More than 512 KiB new: only the newest 512 KiB.
  const std::string big(3 * 1024 * 1024, 'x');
  {
    std::ofstream out(PathFromUtf8(log), std::ios::app | std::ios::binary);
    out << big << "END";
  }
  // Over 3 MiB were appended, but only the last kGatewayLogChunkBytes come back; the "END" suffix
  // shows the newest bytes are the ones kept.
  const std::string delta = ManagerTestPeer::ReadLogDelta(*p.manager);
  EXPECT_EQ(delta.size(), kGatewayLogChunkBytes);
  EXPECT_TRUE(delta.ends_with("xEND"));
}

TEST(ManagerProbeTest, HealthPassStates) {
  Pipeline p;
  // Nothing listens: "starting", unless the state is "failed".
  p.dir.WriteFile("data/logs/telemetry-gateway.log", "");
  EXPECT_FALSE(ManagerTestPeer::RefreshHealth(*p.manager));
  EXPECT_EQ(p.manager->Snapshot().state, "starting");
  ManagerTestPeer::SetState(*p.manager, "failed");
  EXPECT_FALSE(ManagerTestPeer::RefreshHealth(*p.manager));
  EXPECT_EQ(p.manager->Snapshot().state, "failed");
  // A rejection phrase in any case.
  p.dir.WriteFile("data/logs/telemetry-gateway.log", "rpc error: CODE = UNAUTHENTICATED\n");
  EXPECT_TRUE(ManagerTestPeer::RefreshHealth(*p.manager));
  model::AgentAPMHeartbeat s = p.manager->Snapshot();
  EXPECT_EQ(s.state, "credential_rejected");
  EXPECT_EQ(s.last_error, "The appliance rejected the APM ingest credential");
  // Read once only.
  EXPECT_FALSE(ManagerTestPeer::RefreshHealth(*p.manager));
}

}  // namespace
}  // namespace tavrune::apm
