// Captures and profile changes asked by a controller on the loopback
// interface, through the whole agent.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "agent/agent.h"
#include "agent/capture.h"
#include "client/endpoints.h"
#include "config/config.h"
#include "model/json_helpers.h"
#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/tcp_estats.h"
#include "support/agent/run_until.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace tavrune::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeController;
using testing::RecordedRequest;
using testing::ScriptedReply;

// The path of capture reports; Reports reads every request the controller recorded on it.
const std::string kCapture(client::kNetworkCapturePath);

struct CommandWorld {
  testing::TempDir dir;
  FakeController controller;
  std::string config;
  // Incremented on the controller's request thread, hence atomic.
  std::atomic<int> beats{0};
  std::shared_ptr<const platform::TcpEstatsFunctions> previous_estats;

  // `polls`: the command lists handed out, one per heartbeat that says
  // commands are waiting (beats 0, 2, 4, ...).
  explicit CommandWorld(std::vector<std::string> polls, std::string apm = "  enabled: false\n") {
    // Keeps the machine key in the temporary directory.
    platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", dir.Join("machine.key"));
    // No statistics calls of the system in tests.
    auto none = std::make_shared<platform::TcpEstatsFunctions>();
    none->missing_reason = "left out in tests";
    // Kept so the destructor can put the host's functions back.
    previous_estats = platform::ReplaceTcpEstatsFunctions(none);
    controller.InstallAgentDefaults();
    // A 1-second heartbeat and upload interval, so commands and reports arrive within seconds.
    controller.Handle("POST", "/api/v1/agents/enroll", [](const RecordedRequest&) {
      return ScriptedReply::Json(
          200, R"({"agent_id":"agt-cap","server_id":"srv-cap","api_key":"cap-key-0123456789",)"
               R"("authorization_state":"authorized","heartbeat_interval_s":1,)"
               R"("config_poll_interval_s":60,"upload_interval_s":1})");
    });
    const size_t waiting = polls.size();
    controller.Handle("POST", "/api/v1/agents/heartbeat", [this, waiting](const RecordedRequest&) {
      const int n = beats++;
      // With two lists, beats 0 and 2 announce commands; beats 1, 3 and 4 onward do not, since 4/2
      // is not below 2.
      const bool has = n % 2 == 0 && static_cast<size_t>(n / 2) < waiting;
      return ScriptedReply::Json(200,
                                 has ? R"({"ok":true,"has_commands":true})" : R"({"ok":true})");
    });
    // Queued in order, so the first poll receives the first list.
    for (const std::string& list : polls) {
      controller.Enqueue(
          "POST", "/api/v1/agents/commands/poll",
          ScriptedReply::Json(200, R"({"has_commands":true,"commands":[)" + list + "]}"));
    }
    EXPECT_TRUE(controller.Start().ok());
    // The apm text follows "apm:", so it must be indented like the default; the agent's log lands
    // under the temporary directory's data folder.
    config = dir.WriteFile("agent.yaml", "controller_url: " + controller.base_url() +
                                             "\ncollect_interval_seconds: 60\ndata_dir: data\n"
                                             "apm:\n" +
                                             apm);
  }
  ~CommandWorld() { platform::ReplaceTcpEstatsFunctions(previous_estats); }

  std::vector<json> Reports() const {
    std::vector<json> out;
    for (const RecordedRequest& r : controller.RequestsTo("POST", kCapture)) {
      // A body that is not JSON fails the test and is left out of the list.
      tavrune::Result<json> j = model::Parse(r.body);
      EXPECT_TRUE(j.ok());
      if (j.ok()) out.push_back(*j);
    }
    return out;
  }
  json CommandResult(const std::string& id) const {
    auto posts = controller.RequestsTo("POST", client::CommandResultPath(id));
    // Each command must be answered exactly once.
    EXPECT_EQ(posts.size(), 1u) << id;
    return posts.empty() ? json() : *model::Parse(posts[0].body);
  }
  std::string Log() const { return testing::ReadFile(dir.path() / "data" / "logs" / "agent.log"); }

  // Runs the agent until `done` holds or `limit` has passed (RunAgentUntil).
  Error RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = 90s) const {
    return testing::RunAgentUntil(config, done, limit);
  }
  bool Answered(const std::string& id) const {
    // Unlike CommandResult, does not fail the test while no answer exists yet.
    return !controller.RequestsTo("POST", client::CommandResultPath(id)).empty();
  }
};

// A light source, so that samples take the same short time on every host
// (the system's tables are read by the live test of the capture engine).
class OneEndpointSource : public netcapture::Source {
 public:
  void Close() override {}
  // Returns the same bound UDP endpoint on every sample.
  tavrune::Result<std::vector<netcapture::RawConn>> Sample(const Context&) override {
    netcapture::RawConn c;
    c.protocol = "udp";
    c.kind = "endpoint";
    c.direction = "local";
    c.local_ip = "0.0.0.0";
    c.local_port = 5353;
    c.state = "bound";
    return std::vector<netcapture::RawConn>{c};
  }
};

TEST(CaptureEndToEndTest, StartReportsWhileRunningThenCompletes) {
  // The process's manager outlives this test, so the replaced run function is restored by Restore,
  // even when an assertion returns early.
  CaptureManager::Process().set_run(
      [](const Context& ctx, const std::string& id, const netcapture::Options& o,
         const std::shared_ptr<CaptureSender>& sender, const LogFunc& log) {
        netcapture::RunDeps deps;
        deps.new_source = [] {
          return std::pair<std::unique_ptr<netcapture::Source>, std::string>(
              std::make_unique<OneEndpointSource>(), "");
        };
        return RunNetworkCapture(ctx, id, o, sender, log, std::move(deps));
      });
  struct Restore {
    ~Restore() { CaptureManager::Process().set_run(nullptr); }
  } restore;
  // One start command: 3 seconds long, sampling and flushing every second.
  CommandWorld w({R"({"id":"c1","command":"start_network_capture","params":)"
                  R"({"capture_id":"cap-run","duration_s":3,"sample_interval_s":1,)"
                  R"("flush_interval_s":1}})"});
  // The agent runs until the capture's 3 seconds have ended and its last
  // report is in.
  ASSERT_TRUE(w.RunUntil([&] {
                 std::vector<json> reports = w.Reports();
                 return !reports.empty() && reports.back()["status"] == "completed";
               }).ok());
  // The capture thread calls Finish only after its final report is sent, so this wait lets Status
  // below read the final word.
  ASSERT_TRUE(CaptureManager::Process().WaitIdle(40s));

  json result = w.CommandResult("c1");
  EXPECT_EQ(result["success"], true) << result.dump();
  // "running" because Start answers before the capture ends; interface is "" because none was
  // asked for.
  EXPECT_EQ(result["output"], (json{{"capture_id", "cap-run"},
                                    {"duration_s", 3},
                                    {"interface", ""},
                                    {"status", "running"},
                                    {"duplicate", false}}));
  std::vector<json> reports = w.Reports();
  ASSERT_GE(reports.size(), 2u) << w.Log();
  // Every report but the last comes from a flush during the run.
  for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i]["status"], "running");
  const json& last = reports.back();
  EXPECT_EQ(last["status"], "completed") << last.dump();
  EXPECT_EQ(last["capture_id"], "cap-run");
  EXPECT_EQ(last["agent_id"], "agt-cap");
  EXPECT_TRUE(last["flows"].is_array());
  // A 3-second capture sampled each second gives at least 3 samples.
  EXPECT_GE(last["samples"].get<int>(), 3);
  EXPECT_EQ(CaptureManager::Process().Status("cap-run"), "completed");
  EXPECT_NE(w.Log().find("network capture cap-run finished: "), std::string::npos) << w.Log();
}

TEST(CaptureEndToEndTest, StopCancelsAndShutdownStillReports) {
  // A stop through the controller.
  {
    // The stop names no capture_id, so it stops whichever capture runs; it is handed out two
    // heartbeats after the start.
    CommandWorld w({R"({"id":"s1","command":"start_network_capture","params":)"
                    R"({"capture_id":"cap-stop","duration_s":120}})",
                    R"({"id":"s2","command":"stop_network_capture","params":{}})"});
    ASSERT_TRUE(w.RunUntil([&] { return w.Answered("s2"); }).ok());
    ASSERT_TRUE(CaptureManager::Process().WaitIdle(40s));
    json stop = w.CommandResult("s2");
    // "cancelled" rather than "cancelling", because Stop waits until Finish has recorded the final
    // word.
    EXPECT_EQ(stop["output"],
              (json{{"capture_id", "cap-stop"}, {"status", "cancelled"}, {"duplicate", false}}))
        << stop.dump();
    std::vector<json> reports = w.Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back()["status"], "cancelled");
    EXPECT_TRUE(reports.back()["flows"].is_array());
  }
  // The agent stops while a capture runs: its final report still goes out.
  {
    CommandWorld w({R"({"id":"d1","command":"start_network_capture","params":)"
                    R"({"capture_id":"cap-down","duration_s":120}})"});
    // RunUntil ends the agent once d1 is answered; that ends the capture's context while the
    // 120-second capture still runs.
    ASSERT_TRUE(w.RunUntil([&] { return w.Answered("d1"); }).ok());
    ASSERT_TRUE(CaptureManager::Process().WaitIdle(40s));
    std::vector<json> reports = w.Reports();
    ASSERT_FALSE(reports.empty()) << w.Log();
    EXPECT_EQ(w.CommandResult("d1")["success"], true);
    EXPECT_EQ(reports.back()["status"], "cancelled");
    EXPECT_EQ(reports.back()["capture_id"], "cap-down");
    EXPECT_EQ(CaptureManager::Process().Status("cap-down"), "cancelled");
  }
}

// "infrastructure" on a core installation saves the file, and the running
// agent reports the new profile in its next heartbeats.
TEST(ProfileEndToEndTest, InfrastructureOnCoreIsSavedAndPickedUp) {
  if (!platform::ProcessIsElevated()) GTEST_SKIP() << "needs an elevated process";
  CommandWorld w({R"({"id":"p1","command":"set_monitoring_profile","params":)"
                  R"({"profile":"infrastructure"}})"},
                 "  enabled: true\n  profile: apm\n");
  // Until the command is answered and a heartbeat after it reports the new
  // profile (or the command failed).
  ASSERT_TRUE(w.RunUntil([&] {
                 auto posts = w.controller.RequestsTo("POST", client::CommandResultPath("p1"));
                 if (posts.empty()) return false;
                 if ((*model::Parse(posts[0].body))["success"] != true) return true;
                 auto beats = w.controller.RequestsTo("POST", "/api/v1/agents/heartbeat");
                 // Requires a heartbeat received after the command's answer that already reports
                 // the new profile.
                 return !beats.empty() && beats.back().received > posts[0].received &&
                        (*model::Parse(beats.back().body))["monitoring_profile"] ==
                            "infrastructure";
               }).ok());
  json result = w.CommandResult("p1");
  // This error means the build cannot apply profiles here, so the test is skipped rather than
  // failed.
  if (result["success"] != true &&
      result["error_message"] == "the appliance connection is unavailable") {
    GTEST_SKIP() << "this build runs as the full package";
  }
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["output"]["status"], "profile applied");
  tavrune::Result<config::Config> saved = config::LoadForEdit(w.config);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->apm.profile, "infrastructure");
  auto heartbeats = w.controller.RequestsTo("POST", "/api/v1/agents/heartbeat");
  ASSERT_FALSE(heartbeats.empty());
  // The first heartbeat, before the change, still carries the old profile.
  EXPECT_EQ((*model::Parse(heartbeats.front().body))["monitoring_profile"], "apm");
  EXPECT_EQ((*model::Parse(heartbeats.back().body))["monitoring_profile"], "infrastructure")
      << w.Log();
}

}  // namespace
}  // namespace tavrune::agent
