// The manager's discovery report through the fake controller, with a
// scripted host, and the crash-loop guard inside it.
#include <gtest/gtest.h>

#include <mutex>

#include "apm/crash_guard.h"
#include "apm/discovery.h"
#include "apm/fake_changer_test.h"
#include "apm/manager.h"
#include "apm/manager_test_peer.h"
#include "base/fspath.h"
#include "client/client.h"
#include "runtime/paths.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace tavrune::apm {
namespace {

using namespace std::chrono_literals;
using tavrune::testing::FakeController;
using tavrune::testing::ScriptedReply;
using tavrune::testing::TempDir;

// A host whose processes the test sets; every other fact is empty.
class ScriptedHost final : public DiscoveryHost {
 public:
  // Drives Manager::ReportDiscovery through the test peer against a fake controller. ScriptedHost
  // supplies process ids, names and command lines, and reports every other fact as empty. The
  // Reporter fixture wires a temp directory, the fake controller, a client, the host, a
  // FakeChanger, a log capture and a settable clock into one Manager. The tests check the
  // one-minute throttle, that the body equals what discovery produces, redaction, failure handling
  // that keeps the counters, and the crash-loop guard restoring an IIS pool before the report is
  // sent.
  std::mutex mu;
  std::vector<std::pair<int32_t, std::string>> procs;  // id, name
  std::map<int32_t, std::string> cmdlines;
  std::vector<platform::ServiceStatusEntry> services;

  Result<std::vector<platform::ProcessEntry>> Processes(const Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<platform::ProcessEntry> out;
    for (const auto& [pid, name] : procs) {
      platform::ProcessEntry e;
      e.pid = pid;
      e.name = name;
      out.push_back(e);
    }
    return out;
  }
  std::map<int32_t, WindowsServiceInfo> ServicesByPID() override { return {}; }
  std::string ExecutablePath(int32_t) override { return ""; }
  std::string CommandLine(int32_t pid) override {
    std::lock_guard<std::mutex> lock(mu);
    // operator[] inserts an empty entry for an unknown pid, so this read changes the map and needs
    // the lock like the writers do.
    return cmdlines[pid];
  }
  std::vector<std::string> Arguments(int32_t) override { return {}; }
  int32_t ParentPID(int32_t) override { return 0; }
  std::string WorkingDirectory(int32_t) override { return ""; }
  std::vector<platform::ProcessModule> Modules(int32_t) override { return {}; }
  std::vector<std::string> Environment(int32_t) override { return {}; }

  // Replaces both the process list and the command lines at once, under the lock.
  void Set(std::vector<std::pair<int32_t, std::string>> p, std::map<int32_t, std::string> c) {
    std::lock_guard<std::mutex> lock(mu);
    procs = std::move(p);
    cmdlines = std::move(c);
  }
};

// Builds one Manager whose clock, log sink, changer and discovery host are all controlled by the
// test.
struct Reporter {
  TempDir dir;
  FakeController fc;
  std::shared_ptr<client::Client> client;
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  std::shared_ptr<FakeChanger> changer = std::make_shared<FakeChanger>();
  std::mutex mu;
  std::vector<std::string> lines;
  // A fixed start time; the clock lambda reads it under mu, so Advance can move it between
  // reports.
  Time now = Time{} + std::chrono::seconds(1800000000);
  std::unique_ptr<Manager> manager;

  Reporter() {
    // EXPECT rather than ASSERT, because gtest ASSERT macros need a function that returns void,
    // which a constructor is not.
    EXPECT_TRUE(fc.Start().ok());
    Result<client::Client> c = client::Client::New(fc.base_url(), "", true, "agent-1", "api-key");
    EXPECT_TRUE(c.ok());
    client = std::make_shared<client::Client>(std::move(c).value());
    ManagerOptions opts;
    opts.install_dir = PathToUtf8(dir.path() / "install");
    opts.changer = changer;
    opts.discovery = host;
    // Every time the manager reads is now, so throttle checks and checked_at follow Advance
    // exactly.
    opts.clock = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return now;
    };
    manager = std::make_unique<Manager>(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu);
          lines.emplace_back(line);
        },
        runtime::NewPaths(PathToUtf8(dir.path() / "data")), opts);
  }
  ~Reporter() {
    // The manager is closed before the fake controller stops.
    manager->Close();
    fc.Stop();
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard<std::mutex> lock(mu);
    now += d;
  }
  // Calls the private report method directly, one pass per call, with no background loop involved.
  void Report() { ManagerTestPeer::ReportDiscovery(*manager, *client); }
  std::vector<tavrune::testing::RecordedRequest> Sent() {
    return fc.RequestsTo("POST", kDiscoveryPath);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  // The same state file the manager loads, so tests can seed records before a report and inspect
  // them after.
  const std::string& StatePath() const { return manager->paths().APMInstrumentationState; }
};

TEST(DiscoveryReportTest, ReportsOnceAMinuteAndCountsWhatItSent) {
  Reporter r;
  // Answers discovery POSTs with a JSON body in which accepted is 2.
  r.fc.Handle("POST", std::string(kDiscoveryPath), [](const tavrune::testing::RecordedRequest&) {
    return ScriptedReply::Json(200, R"({"accepted":2})");
  });
  // bash has no runtime, so two processes are discovered; the java command line carries the agent,
  // so one is instrumented; the password value must not leave the host.
  r.host->Set({{1, "bash"}, {7, "java.exe"}, {8, "node.exe"}},
              {{7, "java.exe -javaagent:otel.jar -jar app.jar --password s3cr3t"}});
  InstrumentationState state;
  InstrumentationTarget t;
  t.target_kind = "windows_service";
  t.target_name = "Gone";
  t.last_error = "restart failed";
  // No process matches this record, but its last_error still makes the failure count 1.
  state.targets["windows_service:gone"] = t;
  // A false Error means the write succeeded.
  ASSERT_FALSE(WriteInstrumentationState(r.StatePath(), state));

  r.Report();
  const std::vector<tavrune::testing::RecordedRequest> sent = r.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = sent[0];
  EXPECT_EQ(req.Header("Authorization"), "Bearer api-key");
  // The body is exactly the list discovery yields for the same host and state, so the report adds
  // and drops nothing.
  EXPECT_EQ(req.body,
            DiscoveryReportJson(DiscoverProcessesWithState(Context::Background(), *r.host, state))
                .dump());
  // The secret appears only as its option name with a redaction marker.
  EXPECT_NE(
      req.body.find(R"("cmdline":"java.exe [OPTION] [OPTION] [ARG] --password=[REDACTED] [ARG]")"),
      std::string::npos)
      << req.body;
  EXPECT_EQ(req.body.find("s3cr3t"), std::string::npos);
  model::AgentAPMHeartbeat s = r.manager->Snapshot();
  EXPECT_EQ(s.discovered, 2);
  EXPECT_EQ(s.instrumented, 1);
  EXPECT_EQ(s.failed, 1);
  // checked_at is the clock time of the successful report.
  EXPECT_EQ(s.checked_at, r.now);

  // 30 seconds later nothing is sent; a minute after the first report it is.
  r.Advance(30s);
  r.Report();
  EXPECT_EQ(r.Sent().size(), 1u);
  // Now 60 s after the first report, no longer under the interval, so a second POST goes out.
  r.Advance(30s);
  r.Report();
  EXPECT_EQ(r.Sent().size(), 2u);

  // A successful instrumentation change makes the next pass report at once.
  r.Advance(1s);
  InstrumentationRequest removal;
  removal.runtime = "java";
  removal.target_kind = "windows_service";
  removal.target_name = "Orders";
  // Only 1 s after the last report; the next assertion expects this change to clear the throttle.
  ASSERT_TRUE(r.manager->Instrument(Context::Background(), removal).ok());
  r.Report();
  EXPECT_EQ(r.Sent().size(), 3u);
}

TEST(DiscoveryReportTest, AnEmptyHostSendsAnEmptyList) {
  Reporter r;
  // A single queued reply with an empty JSON body.
  r.fc.Enqueue("POST", std::string(kDiscoveryPath), ScriptedReply::Json(200, ""));
  r.Report();
  ASSERT_EQ(r.Sent().size(), 1u);
  // With no processes, the body is an empty array, not a missing field.
  EXPECT_EQ(r.Sent()[0].body, R"({"processes":[]})");
  EXPECT_EQ(r.manager->Snapshot().discovered, 0);
  EXPECT_EQ(r.manager->Snapshot().instrumented, 0);
}

TEST(DiscoveryReportTest, AFailedReportKeepsTheCountersAndRecordsTheFailure) {
  Reporter r;
  // The first report succeeds with one process, so the counters hold 1 before any failure.
  r.host->Set({{7, "java.exe"}}, {});
  r.fc.Enqueue("POST", std::string(kDiscoveryPath), ScriptedReply::Json(200, R"({"accepted":1})"));
  r.Report();
  ASSERT_EQ(r.manager->Snapshot().discovered, 1);

  struct Case {
    const char* label;
    ScriptedReply reply;
    // Each case gives a reply and the prefix the recorded error must start with; a non-2xx status
    // adds "POST " after the prefix.
    std::string want_prefix;
  } cases[] = {
      {"status outside 2xx", ScriptedReply::Text(503, "busy\nnow"),
       "runtime discovery report failed: POST "},
      {"undecodable reply", ScriptedReply::Json(200, R"({"accepted":"many"})"),
       "runtime discovery report failed: "},
      {"malformed reply", ScriptedReply::Json(200, "{"), "runtime discovery report failed: "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Two processes now, so a kept count of 1 shows the failed report did not update the counters.
    r.host->Set({{7, "java.exe"}, {8, "node.exe"}}, {});
    r.fc.Enqueue("POST", std::string(kDiscoveryPath), c.reply);
    // Each case moves 60 s on so the throttle lets the next report through.
    r.Advance(60s);
    r.Report();
    model::AgentAPMHeartbeat s = r.manager->Snapshot();
    EXPECT_EQ(s.discovered, 1);
    // The failure is recorded with kStateActive, so the state stays active.
    EXPECT_EQ(s.state, "active");
    EXPECT_TRUE(s.last_error.starts_with(c.want_prefix)) << s.last_error;
    ASSERT_FALSE(r.Lines().empty());
    // The expected log line is "APM: " plus the error, with its first newline written as a
    // backslash and an n, so a multi-line error stays on one log line.
    EXPECT_EQ(r.Lines().back(),
              "APM: " + s.last_error.substr(0, s.last_error.find('\n')) +
                  (s.last_error.find('\n') == std::string::npos
                       ? ""
                       : "\\n" + s.last_error.substr(s.last_error.find('\n') + 1)));
  }
  // The failed attempt is not repeated sooner than a minute later.
  const size_t sent = r.Sent().size();
  // 59 s after the last failed attempt; the slot was taken before that POST, so nothing is sent.
  r.Advance(59s);
  r.Report();
  EXPECT_EQ(r.Sent().size(), sent);
}

TEST(DiscoveryReportTest, TheGuardRollsBackAndTheReportShowsIt) {
  Reporter r;
  r.fc.Handle("POST", std::string(kDiscoveryPath), [](const tavrune::testing::RecordedRequest&) {
    return ScriptedReply::Json(200, R"({"accepted":1})");
  });
  InstrumentationState state;
  // An enabled pool record; with no instrumentation detected, its workers report pending.
  InstrumentationTarget pool;
  pool.target_kind = "iis_app_pool";
  pool.target_name = "Orders";
  pool.service_name = "Orders";
  pool.environment = "prod";
  pool.enabled = true;
  state.targets["iis_app_pool:orders"] = pool;
  ASSERT_FALSE(WriteInstrumentationState(r.StatePath(), state));
  // The removal as the pool change makes it: the record is disabled.
  r.changer->on_call = [&r](const InstrumentationRequest& req) {
    InstrumentationState s = LoadInstrumentationState(r.StatePath());
    s.targets[InstrumentationTargetKey(req.target_kind, req.target_name)].enabled = false;
    (void)WriteInstrumentationState(r.StatePath(), s);
  };

  // Two reports with new worker pids, 60 s apart, each sent and each still pending.
  for (int32_t pid : {100, 101}) {
    r.host->Set({{pid, "w3wp.exe"}}, {{pid, "w3wp.exe -ap Orders"}});
    r.Report();
    EXPECT_NE(r.Sent().back().body.find(R"("instrumentation_state":"pending")"), std::string::npos);
    r.Advance(60s);
  }
  // After two worker pids the guard has not called the changer.
  EXPECT_TRUE(r.changer->calls.empty());
  // A third worker pid for the same pool makes the guard restore the target within this report.
  r.host->Set({{102, "w3wp.exe"}}, {{102, "w3wp.exe -ap Orders"}});
  r.Report();
  ASSERT_EQ(r.changer->calls.size(), 1u);
  // The restore lambda picked the IIS path and the IIS bundle for a pool target.
  EXPECT_EQ(r.changer->calls[0].kind, "iis");
  EXPECT_EQ(r.changer->calls[0].bundle_path,
            InstrumentationBundlePath(r.manager->install_dir(), "iis"));
  // The restoring request turns instrumentation off and asks for no restart.
  EXPECT_FALSE(r.changer->calls[0].req.enabled);
  EXPECT_FALSE(r.changer->calls[0].req.restart);
  // The report was made after the rollback.
  EXPECT_NE(r.Sent().back().body.find(R"("instrumentation_state":"failed")"), std::string::npos)
      << r.Sent().back().body;
  // The count is taken from the reloaded state, so the rolled-back target counts as failed.
  EXPECT_EQ(r.manager->Snapshot().failed, 1);
  // The guard leaves its own message as the target's last_error.
  EXPECT_EQ(LoadInstrumentationState(r.StatePath()).targets.at("iis_app_pool:orders").last_error,
            kMsgCrashLoopRolledBack);
  const std::vector<std::string> lines = r.Lines();
  // The guard logs through the manager's log sink, naming the target it restored.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "APM crash-loop protection restored target=\"Orders\""),
      lines.end());
}

}  // namespace
}  // namespace tavrune::apm
