// The agent end to end against a controller on the loopback interface:
// enrollment, heartbeats and every collected batch delivered once, in order.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "digest/digest.h"
#include "model/json_helpers.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selfupdate/manifest.h"
#include "spool/spool.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace tavrune::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::RecordedRequest;
using testing::ScriptedReply;

constexpr const char* kResults = "/api/v1/agents/results/host";

struct EndToEnd {
  testing::TempDir dir;
  FakeController controller;
  std::string config;

  EndToEnd() {
    // Secrets of this test are sealed under a key of its own.
    platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", dir.Join("machine.key"));
    controller.InstallAgentDefaults();
    // Short intervals from the controller, so that a few seconds see several
    // collections, heartbeats and uploads.
    controller.Handle("POST", "/api/v1/agents/enroll", [](const RecordedRequest&) {
      return ScriptedReply::Json(
          200, R"({"agent_id":"agt-e2e","server_id":"srv-e2e","api_key":"e2e-key-0123456789",)"
               R"("authorization_state":"authorized","heartbeat_interval_s":1,)"
               R"("config_poll_interval_s":60,"upload_interval_s":1})");
    });
    EXPECT_TRUE(controller.Start().ok());
    config = dir.WriteFile("agent.yaml", "controller_url: " + controller.base_url() +
                                             "\n"
                                             "collect_interval_seconds: 1\n"
                                             "data_dir: data\n"
                                             "apm:\n"
                                             "  enabled: false\n");
  }

  std::string Log() const { return testing::ReadFile(dir.path() / "data" / "logs" / "agent.log"); }

  // Batch ids of the results posts that the controller accepted, in order.
  std::vector<std::string> Accepted(const std::set<size_t>& refused_posts = {}) const {
    std::vector<std::string> ids;
    auto posts = controller.RequestsTo("POST", kResults);
    for (size_t i = 0; i < posts.size(); ++i) {
      if (refused_posts.count(i)) continue;
      Result<nlohmann::json> j = model::Parse(posts[i].body);
      EXPECT_TRUE(j.ok());
      if (j.ok()) ids.push_back((*j)["batch_id"].get<std::string>());
    }
    return ids;
  }

  int64_t SpoolDepth() const {
    auto store = spool::Store::Open(dir.Join("data/state/spool.db"));
    EXPECT_TRUE(store.ok()) << store.error().message();
    return store.ok() ? (*store)->Stats().depth : -1;
  }
};

TEST(EndToEndTest, EnrollsAndDeliversEveryBatchOnceInOrder) {
  EndToEnd e;
  Error err = agent::Run(Context::Background(), e.config, false, 5s, false);
  ASSERT_TRUE(err.ok()) << err.message();

  EXPECT_EQ(e.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), 1u);
  auto heartbeats = e.controller.RequestsTo("POST", "/api/v1/agents/heartbeat");
  ASSERT_GE(heartbeats.size(), 2u) << e.Log();
  EXPECT_EQ(heartbeats[0].Header("X-Agent-Id"), "agt-e2e");

  std::vector<std::string> ids = e.Accepted();
  ASSERT_GE(ids.size(), 3u) << e.Log();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size())
      << "a batch was delivered twice";
  // Sequence numbers grow with the enqueue order.
  uint64_t last = 0;
  for (const auto& req : e.controller.RequestsTo("POST", kResults)) {
    uint64_t seq = (*model::Parse(req.body))["sequence_start"].get<uint64_t>();
    EXPECT_GT(seq, last);
    last = seq;
  }
  // Whatever was collected but not yet uploaded is still in the spool.
  std::string log = e.Log();
  size_t collected = 0;
  for (size_t pos = 0; (pos = log.find("collected ", pos)) != std::string::npos; ++pos) {
    ++collected;
  }
  EXPECT_EQ(ids.size() + static_cast<size_t>(e.SpoolDepth()), collected) << log;
  EXPECT_EQ(log.find("e2e-key-0123456789"), std::string::npos) << "the API key reached the log";
}

TEST(EndToEndTest, NothingIsLostWhileTheControllerAnswers503) {
  EndToEnd e;
  std::atomic<int> posts{0};
  std::set<size_t> refused;
  std::mutex mu;
  e.controller.Handle("POST", kResults, [&](const RecordedRequest&) {
    int n = posts++;
    if (n < 3) {
      std::lock_guard<std::mutex> lock(mu);
      refused.insert(static_cast<size_t>(n));
      ScriptedReply r = ScriptedReply::Json(503, R"({"error":"maintenance"})");
      r.headers.push_back({"Retry-After", "1"});
      return r;
    }
    return ScriptedReply::Json(200, R"({"ok":true,"accepted":1,"rejected":0,"errors":[]})");
  });
  Error err = agent::Run(Context::Background(), e.config, false, 7s, false);
  ASSERT_TRUE(err.ok()) << err.message();

  std::set<size_t> refused_copy;
  {
    std::lock_guard<std::mutex> lock(mu);
    refused_copy = refused;
  }
  std::vector<std::string> ids = e.Accepted(refused_copy);
  ASSERT_FALSE(ids.empty()) << e.Log();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  std::string log = e.Log();
  size_t collected = 0;
  for (size_t pos = 0; (pos = log.find("collected ", pos)) != std::string::npos; ++pos) {
    ++collected;
  }
  EXPECT_EQ(ids.size() + static_cast<size_t>(e.SpoolDepth()), collected) << log;
  EXPECT_NE(log.find("upload deferred"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrune::agent

namespace tavrune::agent {
namespace {

bool WaitForLog(const EndToEnd& e, const std::string& text, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (e.Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(EndToEndTest, ChangedControllerAddressIsAppliedWithinSeconds) {
  EndToEnd e;
  FakeController second;
  second.InstallAgentDefaults();
  ASSERT_TRUE(second.Start().ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return agent::Run(c, e.config, false, 0s, false); });
  ASSERT_TRUE(WaitForLog(e, "collected ")) << e.Log();
  e.dir.WriteFile("agent.yaml", "controller_url: " + second.base_url() +
                                    "\ncollect_interval_seconds: 1\ndata_dir: data\n"
                                    "apm:\n  enabled: false\n");
  EXPECT_TRUE(WaitForLog(e, "local connection settings applied: controller=" + second.base_url()))
      << e.Log();
  EXPECT_TRUE(WaitForLog(e, "runtime client refreshed: controller=" + second.base_url() +
                                " agent_id=agt-e2e server_id=srv-e2e"))
      << e.Log();
  // The stored credential is reused: no second registration, and the new
  // controller gets the agent's uploads.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (second.RequestsTo("POST", kResults).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  cancel();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  EXPECT_FALSE(second.RequestsTo("POST", kResults).empty()) << e.Log();
  EXPECT_TRUE(second.RequestsTo("POST", "/api/v1/agents/enroll").empty());
}

TEST(EndToEndTest, FailedClientRebuildKeepsTheRunningSettings) {
  EndToEnd e;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return agent::Run(c, e.config, false, 0s, false); });
  ASSERT_TRUE(WaitForLog(e, "collected ")) << e.Log();
  // A controller CA file that cannot be read makes the new clients fail.
  e.dir.WriteFile("agent.yaml", "controller_url: " + e.controller.base_url() +
                                    "\ncollect_interval_seconds: 1\ndata_dir: data\n"
                                    "security:\n  controller_ca_file: missing-ca.pem\n"
                                    "apm:\n  enabled: false\n");
  EXPECT_TRUE(WaitForLog(e, "runtime client rebuild failed: ")) << e.Log();
  size_t heartbeats = e.controller.RequestsTo("POST", "/api/v1/agents/heartbeat").size();
  // Two more watch ticks: the failure is retried but logged once, and the
  // agent keeps talking to its controller with the running settings.
  std::this_thread::sleep_for(11s);
  cancel();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  std::string log = e.Log();
  size_t first = log.find("runtime client rebuild failed: ");
  EXPECT_EQ(log.find("runtime client rebuild failed: ", first + 1), std::string::npos) << log;
  EXPECT_GT(e.controller.RequestsTo("POST", "/api/v1/agents/heartbeat").size(), heartbeats);
  Result<model::Status> st = ReadStatus(e.config);
  // The status file is read with the file's (broken) settings; its data
  // folder is the same.
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->last_config_error.rfind("runtime client rebuild failed: ", 0), 0u);
}

}  // namespace
}  // namespace tavrune::agent

namespace tavrune::agent {
namespace {

TEST(EndToEndTest, ControllerConfigurationChangesTheUploadInterval) {
  EndToEnd e;
  e.controller.Handle("GET", "/api/v1/agents/config", [](const RecordedRequest& r) {
    if (r.Header("If-None-Match") == "\"policy-7\"") {
      ScriptedReply not_modified;
      not_modified.status = 304;
      return not_modified;
    }
    ScriptedReply reply = ScriptedReply::Json(
        200,
        R"({"config_version":7,"policy_id":"p7","etag":"\"policy-7\"","upload_interval_s":2})");
    return reply;
  });
  // From its second heartbeat on (inside the main loop), the agent hears of
  // a new configuration, which makes it poll.
  auto beats = std::make_shared<std::atomic<int>>(0);
  e.controller.Handle("POST", "/api/v1/agents/heartbeat", [beats](const RecordedRequest&) {
    std::string etag = (*beats)++ == 0 ? "" : R"(,"config_etag":"\"policy-7\"")";
    return ScriptedReply::Json(
        200, R"({"ok":true,"server_time":")" + FormatRFC3339(Now()) + "\"" + etag + "}");
  });
  Error err = agent::Run(Context::Background(), e.config, false, 4s, false);
  ASSERT_TRUE(err.ok()) << err.message();
  std::string log = e.Log();
  EXPECT_NE(log.find("config updated: "), std::string::npos) << log;
  EXPECT_NE(log.find("upload interval updated to 2s"), std::string::npos) << log;
  EXPECT_TRUE(testing::ReadFile(e.dir.path() / "data" / "config" / "last-known-good.yaml")
                  .find("policy-7") != std::string::npos);
  Result<model::Status> st = ReadStatus(e.config);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->last_config_poll.has_value());
  EXPECT_TRUE(st->last_config_error.empty()) << st->last_config_error;
}

}  // namespace
}  // namespace tavrune::agent

namespace tavrune::agent {
namespace {

TEST(EndToEndTest, UpgradeCommandFailsClosedOnAnUntrustedPackage) {
  EndToEnd e;
  const std::string tmp = e.dir.Join("tmp");
  ASSERT_FALSE(platform::CreateDirectories(tmp, 0700));
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) platform::SetEnv(name, tmp);
  const std::string package = "MZ not really signed";
  std::atomic<int> beats{0};
  e.controller.Handle("POST", "/api/v1/agents/heartbeat", [&](const RecordedRequest&) {
    return ScriptedReply::Json(
        200, beats++ == 0 ? R"({"ok":true,"has_commands":true})" : R"({"ok":true})");
  });
  e.controller.Enqueue(
      "POST", "/api/v1/agents/commands/poll",
      ScriptedReply::Json(200, R"({"has_commands":true,"commands":[{"id":"c1",)"
                               R"("command":"upgrade_agent","params":{"version":"9.9.9"}}]})"));
  e.controller.Handle("GET", "/api/v1/agents/packages/manifest", [&](const RecordedRequest&) {
    nlohmann::json m = {{"latest_version", "9.9.9"},
                        {"flavor", selfupdate::InstalledFlavor()},
                        {"file_name", "TavruneAgentSetup.exe"},
                        {"file_size", package.size()},
                        {"sha256", digest::Sha256Hex(package)},
                        {"download_url", "/downloads/TavruneAgentSetup.exe"}};
    return ScriptedReply::Json(200, m.dump());
  });
  e.controller.Handle("GET", "/downloads/TavruneAgentSetup.exe",
                      [&](const RecordedRequest&) { return ScriptedReply::Text(200, package); });

  Error err = agent::Run(Context::Background(), e.config, false, 4s, false);
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) platform::SetEnv(name, std::nullopt);
  ASSERT_TRUE(err.ok()) << err.message();

  auto manifests = e.controller.RequestsTo("GET", "/api/v1/agents/packages/manifest");
  ASSERT_EQ(manifests.size(), 1u) << e.Log();
  EXPECT_EQ(manifests[0].query, "platform=windows&channel=stable&arch=amd64&flavor=" +
                                    selfupdate::InstalledFlavor() + "&version=9.9.9");
  EXPECT_EQ(e.controller.RequestsTo("GET", "/downloads/TavruneAgentSetup.exe").size(), 1u);

  // The command was answered at once.
  auto results = e.controller.RequestsTo("POST", "/api/v1/agents/commands/c1/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ((*model::Parse(results[0].body))["output"]["status"], "upgrade requested");

  // The failure reached the heartbeat and the status file.
  auto heartbeats = e.controller.RequestsTo("POST", "/api/v1/agents/heartbeat");
  ASSERT_FALSE(heartbeats.empty());
  nlohmann::json last = *model::Parse(heartbeats.back().body);
  ASSERT_TRUE(last.contains("update")) << heartbeats.back().body;
  EXPECT_EQ(last["update"]["state"], "failed");
  const std::string prefix = "package signature verification failed: ";
  EXPECT_EQ(last["update"]["error"].get<std::string>().rfind(prefix, 0), 0u)
      << last["update"].dump();
  nlohmann::json status =
      *model::Parse(testing::ReadFile(e.dir.path() / "data" / "state" / "status.json"));
  EXPECT_EQ(status["update"]["state"], "failed");
  EXPECT_EQ(status["update"]["target_version"], "9.9.9");
  EXPECT_EQ(status["update"]["error"].get<std::string>().rfind(prefix, 0), 0u);
  nlohmann::json attempt =
      *model::Parse(testing::ReadFile(e.dir.path() / "data" / "state" / "update-attempt.json"));
  const std::string log_path = attempt["log_path"].get<std::string>();
  EXPECT_TRUE(log_path.size() > 16 && log_path.substr(log_path.size() - 16) == "update-9.9.9.log")
      << log_path;
  EXPECT_EQ(attempt.value("setup_launched", false), false);

  // Nothing of the package is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    EXPECT_NE(entry.path().filename().string().rfind("tavrune-agent-update-", 0), 0u)
        << entry.path();
  }
  EXPECT_NE(e.Log().find("self-update: upgrade failed: " + prefix), std::string::npos) << e.Log();
}

}  // namespace
}  // namespace tavrune::agent
