// The agent end to end against a controller on the loopback interface:
// enrollment, heartbeats and every collected batch delivered once, in order.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "agent/internal.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "digest/digest.h"
#include "model/json_helpers.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "selfupdate/apply.h"
#include "selfupdate/manifest.h"
#include "spool/spool.h"
#include "support/agent/run_until.h"
#include "support/fake_controller.h"
#include "support/scoped_env.h"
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

  // Runs the agent until `done` holds or `limit` has passed (RunAgentUntil).
  Error RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) const {
    return testing::RunAgentUntil(config, done, limit);
  }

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

  // Batch ids still in the spool.
  std::set<std::string> SpoolIds() const {
    std::set<std::string> ids;
    auto store = spool::Store::Open(dir.Join("data/state/spool.db"));
    EXPECT_TRUE(store.ok()) << store.error().message();
    if (!store.ok()) return ids;
    auto kept = (*store)->Peek(1 << 20);
    EXPECT_TRUE(kept.ok()) << kept.error().message();
    if (kept.ok()) {
      for (const auto& r : *kept) ids.insert(r.batch_id);
    }
    return ids;
  }
};

TEST(EndToEndTest, EnrollsAndDeliversEveryBatchOnceInOrder) {
  EndToEnd e;
  Error err = e.RunUntil([&] {
    return e.controller.RequestsTo("POST", "/api/v1/agents/heartbeat").size() >= 2 &&
           e.controller.RequestsTo("POST", kResults).size() >= 3;
  });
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
  // Whatever was collected but not yet uploaded is still in the spool; only
  // the post in flight at the stop may be both.
  std::string log = e.Log();
  size_t collected = 0;
  for (size_t pos = 0; (pos = log.find("collected ", pos)) != std::string::npos; ++pos) {
    ++collected;
  }
  std::set<std::string> all(ids.begin(), ids.end());
  size_t both = 0;
  for (const std::string& id : e.SpoolIds()) {
    if (!all.insert(id).second) ++both;
  }
  EXPECT_LE(both, 1u) << log;
  EXPECT_EQ(all.size(), collected) << log;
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
  // Three refusals, then two accepted posts.
  Error err = e.RunUntil([&] { return posts.load() >= 5; });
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
  // Every collected batch was accepted or is still in the spool. Only the
  // post in flight when the agent stopped may be both: the controller took
  // it, the agent had no answer yet (a loaded machine takes longer than the
  // moment RunUntil gives it).
  std::set<std::string> all(ids.begin(), ids.end());
  size_t both = 0;
  for (const std::string& id : e.SpoolIds()) {
    if (!all.insert(id).second) ++both;
  }
  EXPECT_LE(both, 1u) << log;
  EXPECT_EQ(all.size(), collected) << log;
  EXPECT_NE(log.find("upload deferred"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrune::agent

namespace tavrune::agent {
namespace {

// The bound of the waits for an event of the running agent: a guard against
// a fault (an event that never comes), never the test's clock. The first
// collection and the one after a change of the controller's address carry
// every collector's output, and on a loaded machine under a sanitizer such a
// batch takes seconds to encode, store, read back and send. A drain under
// way when the clients are rebuilt sees its cancellation once it has read
// the batch in its hands (before sending it), and the next drain reads that
// batch again: the first upload to the new controller came more than 20 s
// after the rebuild.
constexpr std::chrono::seconds kEventGuard = 120s;

// Polls `done` until it holds; false after `limit`.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = kEventGuard) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool WaitForLog(const EndToEnd& e, const std::string& text,
                std::chrono::seconds limit = kEventGuard) {
  return Eventually([&] { return e.Log().find(text) != std::string::npos; }, limit);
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
  EXPECT_TRUE(Eventually([&] { return !second.RequestsTo("POST", kResults).empty(); })) << e.Log();
  cancel();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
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
  auto end = std::chrono::steady_clock::now() + 60s;
  while (e.controller.RequestsTo("POST", "/api/v1/agents/heartbeat").size() <= heartbeats &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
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
  Error err = e.RunUntil([&] {
    if (e.Log().find("upload interval updated to 2s") == std::string::npos) return false;
    Result<model::Status> st = ReadStatus(e.config);
    return st.ok() && st->last_config_poll.has_value();
  });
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

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size()) {
    ++n;
  }
  return n;
}

std::string ConfigFor(const std::string& url) {
  return "controller_url: " + url + "\ncollect_interval_seconds: 1\ndata_dir: data\n" +
         "apm:\n  enabled: false\n";
}

// A registration the controller defers (404) says so in the status until
// one goes through, and the next attempt comes when next_retry_at says, not
// at the heartbeat tick after it.
TEST(EndToEndTest, DeferredRegistrationIsShownAndRetriedWhenNextRetryAtSays) {
  EndToEnd e;
  auto enrolls = std::make_shared<std::atomic<int>>(0);
  e.controller.Handle("POST", "/api/v1/agents/enroll", [enrolls](const RecordedRequest&) {
    // The start-up attempt is deferred.
    if ((*enrolls)++ < 1) return ScriptedReply::Json(404, R"({"error":"not found"})");
    return ScriptedReply::Json(
        200, R"({"agent_id":"agt-e2e","server_id":"srv-e2e","api_key":"e2e-key-0123456789",)"
             R"("authorization_state":"authorized"})");
  });
  // Heartbeat ticks an hour apart: a retry that waited for one would not
  // come within this test.
  e.config = e.dir.WriteFile(
      "agent.yaml", ConfigFor(e.controller.base_url()) + "heartbeat_interval_seconds: 3600\n");
  auto enroll_requests = [&] { return e.controller.RequestsTo("POST", "/api/v1/agents/enroll"); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return agent::Run(c, e.config, false, 0s, false); });
  Finally stop([&, cancel = cancel] {
    cancel();
    run.wait_for(30s);
  });

  const std::string deferral = "enrollment deferred: POST " + e.controller.base_url() +
                               "/api/v1/agents/enroll returned 404 Not Found";
  auto status_shows = [&](const std::function<bool(const model::Status&)>& want,
                          std::chrono::seconds limit) -> std::optional<model::Status> {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Result<model::Status> st = ReadStatus(e.config);
      if (st.ok() && want(*st)) return *st;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  };
  std::optional<model::Status> waiting = status_shows(
      [&](const model::Status& st) {
        return enroll_requests().size() == 1 && st.last_heartbeat_error == deferral;
      },
      20s);
  ASSERT_TRUE(waiting) << e.Log();
  const Time seen = Now();
  EXPECT_EQ(waiting->auth_state, "pending");
  EXPECT_FALSE(waiting->enrolled);
  ASSERT_TRUE(waiting->next_retry_at.has_value());
  EXPECT_GT(*waiting->next_retry_at, seen + 20s);
  EXPECT_LE(*waiting->next_retry_at, seen + 31s);

  auto end = std::chrono::steady_clock::now() + 45s;
  while (enroll_requests().size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  auto requests = enroll_requests();
  ASSERT_GE(requests.size(), 2u) << e.Log();
  // The retry waits its 30 seconds, and no more: not the first heartbeat
  // tick right after start-up, nor the next one an hour on. The wait starts
  // once start-up has built the agent's workers, a few seconds after the
  // answer on a slow machine.
  const auto gap = requests[1].received - requests[0].received;
  EXPECT_GE(gap, 29s);
  EXPECT_LE(gap, 45s);

  std::optional<model::Status> enrolled = status_shows(
      [](const model::Status& st) { return st.enrolled && st.last_heartbeat_error.empty(); }, 20s);
  ASSERT_TRUE(enrolled) << e.Log();
  EXPECT_NE(e.Log().find("enrollment recovered: agent_id=agt-e2e"), std::string::npos);
}

// A registration that the controller approves while the controller clients
// cannot be built (the CA file went away meanwhile) is a failed attempt: the
// next one waits the authorization back-off, not the next turn of the loop.
TEST(EndToEndTest, ApprovedRegistrationWhoseClientsCannotBeBuiltWaitsItsBackOff) {
  EndToEnd e;
  FakeController issuer(testing::FakeControllerOptions{.tls = true});
  ASSERT_TRUE(issuer.Start().ok());
  const std::string ca = e.dir.WriteFile("controller-ca.pem", issuer.ca_pem());
  auto enrolls = std::make_shared<std::atomic<int>>(0);
  e.controller.Handle("POST", "/api/v1/agents/enroll", [enrolls, ca](const RecordedRequest&) {
    // The start-up attempt fails, so the first heartbeat step tries again.
    if ((*enrolls)++ < 1) return ScriptedReply::Json(503, R"({"error":"maintenance"})");
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(ca), ec);
    return ScriptedReply::Json(
        200, R"({"agent_id":"agt-e2e","server_id":"srv-e2e","api_key":"e2e-key-0123456789",)"
             R"("authorization_state":"authorized","heartbeat_interval_s":1,)"
             R"("config_poll_interval_s":60,"upload_interval_s":1})");
  });
  e.config = e.dir.WriteFile("agent.yaml", ConfigFor(e.controller.base_url()) +
                                               "security:\n  controller_ca_file: " + ca + "\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return agent::Run(c, e.config, false, 0s, false); });
  Finally stop([cancel = cancel] { cancel(); });
  const std::string failed = "runtime client rebuild failed: ";
  ASSERT_TRUE(WaitForLog(e, failed, 60s)) << e.Log();
  const Time seen = Now();
  // The loop goes on turning (a collection a second) while the attempt waits.
  const size_t collected = CountOf(e.Log(), "collected ");
  auto end = std::chrono::steady_clock::now() + 60s;
  while (CountOf(e.Log(), "collected ") < collected + 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  cancel();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  const std::string log = e.Log();
  EXPECT_GE(CountOf(log, "collected "), collected + 3) << log;
  EXPECT_EQ(CountOf(log, failed), 1u) << log.substr(0, 4000);
  EXPECT_EQ(e.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), 2u);
  Result<model::Status> st = ReadStatus(e.config);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_FALSE(st->enrolled);
  EXPECT_EQ(st->last_config_error.rfind(failed, 0), 0u) << st->last_config_error;
  // The next attempt comes after the back-off's 15 to 30 seconds.
  ASSERT_TRUE(st->next_retry_at.has_value());
  EXPECT_GT(*st->next_retry_at, seen + 10s);
}

// A configuration file the running agent refuses stays named in the status
// and in every heartbeat, also after configuration polls that went through,
// until the file is fixed.
TEST(EndToEndTest, RefusedConfigurationFileStaysNamedUntilItIsFixed) {
  EndToEnd e;
  // Every heartbeat reply names a configuration the agent does not run, so
  // every heartbeat is followed by a (conditional) poll, which succeeds.
  e.controller.Handle("POST", "/api/v1/agents/heartbeat", [](const RecordedRequest&) {
    return ScriptedReply::Json(200, R"({"ok":true,"config_etag":"\"elsewhere\""})");
  });
  const std::string good = ConfigFor(e.controller.base_url());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return agent::Run(c, e.config, false, 0s, false); });
  Finally stop([cancel = cancel] { cancel(); });
  ASSERT_TRUE(WaitForLog(e, "collected ")) << e.Log();
  const std::string config_path = "/api/v1/agents/config";
  const std::string heartbeat_path = "/api/v1/agents/heartbeat";
  auto last_apply_error = [&]() -> std::optional<std::string> {
    auto beats = e.controller.RequestsTo("POST", heartbeat_path);
    if (beats.empty()) return std::nullopt;
    Result<nlohmann::json> j = model::Parse(beats.back().body);
    if (!j.ok()) return std::nullopt;
    return j->value("config_apply_error", std::string());
  };

  const std::string refused = "local config reload failed: ";
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string line;  // logged, and the beginning of the error
    const char* says;
  };
  std::vector<Case> cases = {
      {"YAML error", [&] { e.dir.WriteFile("agent.yaml", good + "labels: [unclosed\n"); }, refused,
       "parse config: "},
      {"file over 256 KiB",
       [&] { e.dir.WriteFile("agent.yaml", good + "# " + std::string(256 * 1024, 'x') + "\n"); },
       refused, " allowed"},
      {"another data folder",
       [&] {
         std::string moved = good;
         moved.replace(moved.find("data_dir: data"), 14, "data_dir: elsewhere");
         e.dir.WriteFile("agent.yaml", moved);
       },
       "data_dir changed on disk; ", "restart the agent"},
  };
#ifndef _WIN32
  cases.push_back({"link to a device",
                   [&] {
                     std::filesystem::remove(e.dir.path() / "agent.yaml");
                     std::filesystem::create_symlink("/dev/zero", e.dir.path() / "agent.yaml");
                   },
                   refused, "not a regular file"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lines = CountOf(e.Log(), c.line);
    c.write();
    auto end = std::chrono::steady_clock::now() + 60s;
    while (CountOf(e.Log(), c.line) == lines && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(CountOf(e.Log(), c.line), lines) << e.Log();
    // Two polls went through after the refusal, and a heartbeat after them.
    const size_t polls = e.controller.RequestsTo("GET", config_path).size();
    end = std::chrono::steady_clock::now() + 60s;
    while (e.controller.RequestsTo("GET", config_path).size() < polls + 2 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    const size_t beats = e.controller.RequestsTo("POST", heartbeat_path).size();
    end = std::chrono::steady_clock::now() + 60s;
    while (e.controller.RequestsTo("POST", heartbeat_path).size() < beats + 1 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    std::optional<std::string> sent = last_apply_error();
    ASSERT_TRUE(sent.has_value()) << e.Log();
    EXPECT_EQ(sent->rfind(c.line, 0), 0u) << *sent;
    EXPECT_NE(sent->find(c.says), std::string::npos) << *sent;
    // The status file, found through the good file's data folder.
    Result<std::string> text = platform::ReadWholeFile(e.dir.Join("data/state/status.json"));
    ASSERT_TRUE(text.ok()) << text.error().message();
    Result<model::Status> shown = model::Decode<model::Status>(*text);
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(shown->last_config_error, *sent);
  }

  // Fixed: no longer named, in the status and in the next heartbeats.
  std::filesystem::remove(e.dir.path() / "agent.yaml");
  e.dir.WriteFile("agent.yaml", good);
  auto end = std::chrono::steady_clock::now() + 60s;
  auto cleared = [&] {
    Result<model::Status> st = ReadStatus(e.config);
    std::optional<std::string> sent = last_apply_error();
    return st.ok() && st->last_config_error.empty() && sent && sent->empty();
  };
  while (!cleared() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cleared()) << e.Log();
}

// A proxy password never reaches a text the agent keeps or sends, whatever
// the form of the address that holds it: a proxy_url the client cannot use
// (refused when the file is read again, while the running settings go on),
// or a proxy variable (each request fails and says why; a usable one with a
// raw "@" is read as a configured one is). The status file, every batch and
// heartbeat the controller got and the log are searched for it, after the
// batches collected meanwhile were delivered.
TEST(EndToEndTest, NoProxyPasswordReachesTheStatusBatchesOrLog) {
  const std::string password = "S3cretPW";
  const std::string closed = "127.0.0.1:1";  // nothing listens there
  struct Case {
    std::string proxy_url;   // set in the file while the agent runs
    std::string http_proxy;  // set in the environment for a first run
  };
  // A proxy that quotes an address and a header with credentials in its
  // error replies, which become the heartbeat's error text.
  FakeController echo;
  echo.SetDefaultHandler([&](const RecordedRequest&) {
    return ScriptedReply::Json(502, "upstream refused 'http://ops:pa'" + password +
                                        "@up:3128'; Authorization: Basic " + password +
                                        " password=" + password + " api_key: " + password);
  });
  ASSERT_TRUE(echo.Start().ok());
  const std::string echo_url = "http://127.0.0.1:" + std::to_string(echo.port());
  const Case cases[] = {
      {echo_url, ""},
      {"htp://ops:" + password + "@" + closed, ""},
      {"http://ops:2024/" + password + "@" + closed, ""},
      {"http://ops:" + password + "%0A@" + closed, ""},
      {"", "htp://ops:" + password + "@" + closed},
      {"", "http://ops:pass " + password + "@" + closed},
      {"", "http://a@b:" + password + "@" + closed},
      {"", "http://ops:" + password + "%0D%0A@" + closed},
  };
  const std::string heartbeat_path = "/api/v1/agents/heartbeat";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.proxy_url + tc.http_proxy);
    EndToEnd e;
    testing::ScopedEnv vars[] = {
        {"http_proxy", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
        {"no_proxy", std::nullopt},   {"NO_PROXY", std::nullopt},
    };
    const std::string good = ConfigFor(e.controller.base_url());
    const std::string status_path = e.dir.Join("data/state/status.json");
    auto status_error = [&] {
      Result<model::Status> st = ReadStatusFile(status_path);
      return st.ok() && (!st->last_heartbeat_error.empty() || !st->last_config_error.empty());
    };
    // Batches collected while the error stood, their last_error set.
    auto error_batches = [&] {
      size_t n = 0;
      for (const auto& post : e.controller.RequestsTo("POST", kResults)) {
        n += post.body.find("\"last_error\":\"\"") == std::string::npos ? 1 : 0;
      }
      return n;
    };
    if (!tc.proxy_url.empty()) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      auto run = std::async(std::launch::async,
                            [&, c = ctx] { return agent::Run(c, e.config, false, 0s, false); });
      Finally stop([cancel = cancel] { cancel(); });
      ASSERT_TRUE(WaitForLog(e, "collected ")) << e.Log();
      e.dir.WriteFile("agent.yaml", good + "proxy_url: \"" + tc.proxy_url + "\"\n");
      ASSERT_TRUE(Eventually(status_error)) << e.Log();
      const size_t collected = CountOf(e.Log(), "collected ");
      ASSERT_TRUE(Eventually([&] { return CountOf(e.Log(), "collected ") >= collected + 2; }));
      e.dir.WriteFile("agent.yaml", good);
      EXPECT_TRUE(Eventually([&] { return error_batches() >= 2; })) << e.Log();
      cancel();
      ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(run.get().ok());
    } else {
      {
        testing::ScopedEnv proxy("http_proxy", tc.http_proxy);
        Error err = e.RunUntil([&] {
          Result<model::Status> st = ReadStatusFile(status_path);
          return status_error() && st.ok() && st->queue_depth >= 3;
        });
        ASSERT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(e.controller.RequestCount(), 0u) << "a request went around the proxy";
        const std::string status = testing::ReadFile(PathFromUtf8(status_path));
        EXPECT_EQ(status.find(password), std::string::npos) << status;
      }
      Error err = e.RunUntil([&] { return error_batches() >= 2; });
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_GE(error_batches(), 2u) << e.Log();
    }
    const std::string status = testing::ReadFile(PathFromUtf8(status_path));
    EXPECT_EQ(status.find(password), std::string::npos) << status;
    EXPECT_EQ(e.Log().find(password), std::string::npos) << e.Log();
    for (const std::string& path : {std::string(kResults), heartbeat_path}) {
      for (const auto& post : e.controller.RequestsTo("POST", path)) {
        EXPECT_EQ(post.body.find(password), std::string::npos) << post.body;
      }
    }
  }
}

// A one-shot run, to watch the connections, prints a line for each step it
// made, in order.
TEST(EndToEndTest, OneShotRunSaysWhatEachStepDid) {
  EndToEnd e;
  Error err = agent::Run(Context::Background(), e.config, /*once=*/true, 0s, false);
  ASSERT_TRUE(err.ok()) << err.message();
  const std::string log = e.Log();
  size_t at = 0;
  for (const char* step : {" starting controller=", "enrollment succeeded", "collected ",
                           "heartbeat sent", "uploaded 1 batch(es)", "one-shot run complete"}) {
    const size_t found = log.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << " after offset " << at << ":\n" << log;
    if (found != std::string::npos) at = found;
  }
}

TEST(EndToEndTest, OneShotRunReportsWhatItQuarantined) {
  EndToEnd e;
  e.controller.Handle("POST", kResults, [](const RecordedRequest&) {
    return ScriptedReply::Json(
        200, R"({"ok":true,"accepted":0,"rejected":1,"errors":["metric kind unknown"]})");
  });
  Error err = agent::Run(Context::Background(), e.config, /*once=*/true, 0s, false);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(e.controller.RequestsTo("POST", kResults).size(), 1u) << e.Log();
  Result<model::Status> st = ReadStatus(e.config);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->quarantined_batches, 1);
  EXPECT_GT(st->quarantined_bytes, 0);
  EXPECT_GT(st->quarantined_original_bytes, 0);
  EXPECT_EQ(st->queue_depth, 0);
}

#ifndef _WIN32
// A machine key damaged between two runs (an empty file after a power cut,
// or bytes that are no key) no longer keeps the agent from enrolling: the
// key is kept aside, a new one made and the agent registers again; the
// batches waiting in the spool stay.
TEST(EndToEndTest, DamagedMachineKeyRegistersAgainAndKeepsTheSpool) {
  for (const std::string& damaged : {std::string(), std::string("not a key\n")}) {
    SCOPED_TRACE("key of " + std::to_string(damaged.size()) + " bytes");
    EndToEnd e;
    // The controller keeps refusing results: every batch stays queued.
    e.controller.Handle("POST", kResults, [](const RecordedRequest&) {
      return ScriptedReply::Json(503, R"({"error":"maintenance"})");
    });
    const std::string enroll = "/api/v1/agents/enroll";
    ASSERT_TRUE(agent::Run(Context::Background(), e.config, true, 0s, false).ok());
    ASSERT_EQ(e.controller.RequestsTo("POST", enroll).size(), 1u) << e.Log();
    const std::set<std::string> queued = e.SpoolIds();
    ASSERT_EQ(queued.size(), 1u) << e.Log();

    const std::string key = e.dir.Join("machine.key");
    ASSERT_TRUE(platform::WriteFileInPlace(key, damaged, 0600).ok());
    ASSERT_TRUE(agent::Run(Context::Background(), e.config, true, 0s, false).ok());
    const std::string log = e.Log();
    EXPECT_EQ(e.controller.RequestsTo("POST", enroll).size(), 2u) << log;
    EXPECT_NE(log.find("machine key damaged: machine key has the wrong size"), std::string::npos)
        << log;
    std::set<std::string> kept = e.SpoolIds();
    EXPECT_EQ(kept.size(), 2u);
    for (const std::string& id : queued) EXPECT_EQ(kept.count(id), 1u) << id;
    Result<model::Status> st = ReadStatus(e.config);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(st->enrolled);
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(e.dir.path())) {
      if (entry.path().filename().string().rfind("machine.key.corrupt-", 0) == 0) {
        ++aside;
        EXPECT_EQ(testing::ReadFile(entry.path()), damaged);
      }
    }
    EXPECT_EQ(aside, 1);
  }
}
#endif  // !_WIN32: Windows keeps no machine key file of its own

TEST(EndToEndTest, ControllerAddressChangedAndBackUploadsToTheFirstAgain) {
  EndToEnd e;
  FakeController second;
  second.InstallAgentDefaults();
  ASSERT_TRUE(second.Start().ok());
  const std::string a = e.controller.base_url();
  const std::string b = second.base_url();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return agent::Run(c, e.config, false, 0s, false); });
  ASSERT_TRUE(WaitForLog(e, "collected ")) << e.Log();

  e.dir.WriteFile("agent.yaml", ConfigFor(b));
  ASSERT_TRUE(WaitForLog(e, "runtime client refreshed: controller=" + b)) << e.Log();
  ASSERT_TRUE(Eventually([&] { return !second.RequestsTo("POST", kResults).empty(); })) << e.Log();

  const size_t at_a = e.controller.RequestsTo("POST", kResults).size();
  e.dir.WriteFile("agent.yaml", ConfigFor(a));
  ASSERT_TRUE(WaitForLog(e, "runtime client refreshed: controller=" + a)) << e.Log();
  // The clients were handed over in the turn that logged the refresh: a
  // batch collected after it is never sent to B (a drain that was under way
  // at the switch may still send an older one there).
  const Time switched = Now();
  // Uploads go to the first controller again (a batch a second).
  (void)Eventually([&] { return e.controller.RequestsTo("POST", kResults).size() >= at_a + 2; });
  cancel();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  EXPECT_GT(e.controller.RequestsTo("POST", kResults).size(), at_a)
      << "uploads went back to the first controller\n"
      << e.Log();
  size_t collected_later = 0;
  for (const RecordedRequest& post : second.RequestsTo("POST", kResults)) {
    Result<nlohmann::json> batch = model::Parse(post.body);
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    std::optional<Time> collected = ParseRFC3339((*batch)["collected_at"].get<std::string>());
    ASSERT_TRUE(collected.has_value()) << post.body.substr(0, 200);
    if (*collected >= switched) ++collected_later;
  }
  EXPECT_EQ(collected_later, 0u) << "uploads stayed at B\n" << e.Log();
  Result<model::Status> st = ReadStatus(e.config);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->controller_url, a);
}

TEST(EndToEndTest, BatchesCollectedWhileEnrollmentFailedAreDeliveredOnceItSucceeds) {
  EndToEnd e;
  auto enrolls = std::make_shared<std::atomic<int>>(0);
  e.controller.Handle("POST", "/api/v1/agents/enroll", [enrolls](const RecordedRequest&) {
    // The start-up attempt and the first recovery fail.
    if ((*enrolls)++ < 2) return ScriptedReply::Json(503, R"({"error":"maintenance"})");
    return ScriptedReply::Json(
        200, R"({"agent_id":"agt-e2e","server_id":"srv-e2e","api_key":"e2e-key-0123456789",)"
             R"("authorization_state":"authorized","heartbeat_interval_s":1,)"
             R"("config_poll_interval_s":60,"upload_interval_s":1})");
  });
  e.config = e.dir.WriteFile(
      "agent.yaml", ConfigFor(e.controller.base_url()) + "heartbeat_interval_seconds: 1\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return agent::Run(c, e.config, false, 0s, false); });
  // The authorization backoff waits 15 to 30 seconds after the second failure.
  ASSERT_TRUE(WaitForLog(e, "enrollment recovered: agent_id=agt-e2e", 45s)) << e.Log();
  const size_t before = CountOf(e.Log(), "collected ");
  // Let the worker drain what piled up (ten batches per drain, a drain every
  // one to three seconds while batches are due).
  auto end = std::chrono::steady_clock::now() + 30s;
  while (e.Accepted().size() < before && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  cancel();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());

  std::string log = e.Log();
  EXPECT_GE(before, 3u) << log;
  EXPECT_EQ(log.find("quarantined"), std::string::npos) << log;
  std::vector<std::string> ids = e.Accepted();
  EXPECT_GE(ids.size(), before) << log;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  for (const auto& req : e.controller.RequestsTo("POST", kResults)) {
    nlohmann::json j = *model::Parse(req.body);
    EXPECT_EQ(j["agent_id"], "agt-e2e");
    EXPECT_EQ(j["server_id"], "srv-e2e");
  }
  // Every collected batch was accepted or still waits in the spool (a post
  // that the run's end cut off before its acknowledgement is in both).
  auto store = spool::Store::Open(e.dir.Join("data/state/spool.db"));
  ASSERT_TRUE(store.ok());
  std::set<std::string> delivered_or_waiting(ids.begin(), ids.end());
  auto waiting = (*store)->Peek(10000);
  ASSERT_TRUE(waiting.ok());
  for (const auto& r : *waiting) delivered_or_waiting.insert(r.batch_id);
  EXPECT_EQ(delivered_or_waiting.size(), CountOf(log, "collected ")) << log;
  auto quarantine = (*store)->QuarantineStats();
  ASSERT_TRUE(quarantine.ok());
  EXPECT_EQ(quarantine->depth, 0);
}

}  // namespace
}  // namespace tavrune::agent

namespace tavrune::agent {
namespace {

TEST(EndToEndTest, FailedEnrollmentWithChangedSettingsKeepsTheRunningOnesAndRetries) {
  EndToEnd e;
  FakeController second;
  second.InstallAgentDefaults();
  second.Handle("POST", "/api/v1/agents/enroll", [](const RecordedRequest&) {
    return ScriptedReply::Json(503, R"({"error":"maintenance"})");
  });
  ASSERT_TRUE(second.Start().ok());
  const std::string a = e.controller.base_url();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return agent::Run(c, e.config, false, 0s, false); });
  ASSERT_TRUE(WaitForLog(e, "collected ")) << e.Log();
  // Another controller and no stored credential: enrollment must register
  // there, and that controller refuses.
  std::filesystem::remove(e.dir.path() / "data" / "state" / "credential.dpapi");
  std::filesystem::remove(e.dir.path() / "data" / "state" / "credential.json");
  e.dir.WriteFile("agent.yaml", "controller_url: " + second.base_url() +
                                    "\ncollect_interval_seconds: 1\ndata_dir: data\n"
                                    "apm:\n  enabled: false\n");
  ASSERT_TRUE(WaitForLog(e, "local enrollment refresh failed: ")) << e.Log();
  // The watch stays stale: later ticks try the new settings again.
  (void)Eventually([&] { return second.RequestsTo("POST", "/api/v1/agents/enroll").size() >= 2; });
  const size_t uploads_at_a = e.controller.RequestsTo("POST", kResults).size();
  (void)Eventually([&] { return e.controller.RequestsTo("POST", kResults).size() > uploads_at_a; });
  cancel();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  // Read once the agent has ended (the status file is rewritten in place).
  Result<model::Status> st = ReadStatus(e.config);
  EXPECT_GE(second.RequestsTo("POST", "/api/v1/agents/enroll").size(), 2u) << e.Log();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->controller_url, a) << "the status names the controller the clients talk to";
  EXPECT_EQ(st->last_config_error.rfind("local enrollment refresh failed: ", 0), 0u);
  EXPECT_GT(e.controller.RequestsTo("POST", kResults).size(), uploads_at_a)
      << "uploads go on to the running controller";
  std::string log = e.Log();
  size_t first = log.find("local enrollment refresh failed: ");
  EXPECT_EQ(log.find("local enrollment refresh failed: ", first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime client refreshed: controller=" + second.base_url()),
            std::string::npos);
}

}  // namespace
}  // namespace tavrune::agent

namespace tavrune::agent {
namespace {

TEST(EndToEndTest, DeeplyNestedRepliesAreRefusedAndTheAgentRuns) {
  EndToEnd e;
  // Enrollment first meets a reply of a million nested arrays, then a good one.
  std::string deep_enroll(1000000, '[');
  deep_enroll += std::string(1000000, ']');
  e.controller.Enqueue("POST", "/api/v1/agents/enroll", ScriptedReply::Json(200, deep_enroll));
  // One heartbeat announces commands; their poll brings 200,000 nested arrays.
  auto beats = std::make_shared<std::atomic<int>>(0);
  e.controller.Handle("POST", "/api/v1/agents/heartbeat", [beats](const RecordedRequest&) {
    const bool commands = (*beats)++ == 0;
    return ScriptedReply::Json(
        200, std::string(R"({"ok":true,"has_commands":)") + (commands ? "true" : "false") + "}");
  });
  std::string deep_poll = R"({"has_commands":true,"commands":[{"id":"c1","command":"noop",)"
                          R"("params":{"a":)";
  deep_poll += std::string(200000, '[') + std::string(200000, ']') + "}}]}";
  e.controller.Enqueue("POST", "/api/v1/agents/commands/poll", ScriptedReply::Json(200, deep_poll));

  Error err = e.RunUntil([&] {
    std::string log = e.Log();
    return log.find("enrollment succeeded: agent_id=agt-e2e") != std::string::npos &&
           log.find("command poll failed") != std::string::npos &&
           e.controller.RequestsTo("POST", "/api/v1/agents/heartbeat").size() >= 2;
  });
  ASSERT_TRUE(err.ok()) << err.message();
  std::string log = e.Log();
  EXPECT_EQ(CountOf(log,
                    "command poll failed: decode JSON reply: invalid JSON: nesting deeper "
                    "than 64 levels"),
            1u)
      << log;
  EXPECT_EQ(CountOf(log, "enrollment error: invalid enrollment response: "), 1u) << log;
  // The agent went on: it enrolled with the next reply and kept working.
  EXPECT_NE(log.find("enrollment succeeded: agent_id=agt-e2e"), std::string::npos) << log;
  EXPECT_GE(e.controller.RequestsTo("POST", "/api/v1/agents/heartbeat").size(), 2u) << log;
}

TEST(EndToEndTest, ControllerTextsWithLineBreaksStayOnOneLogLine) {
  EndToEnd e;
  auto beats = std::make_shared<std::atomic<int>>(0);
  e.controller.Handle("POST", "/api/v1/agents/heartbeat", [beats](const RecordedRequest&) {
    const int n = (*beats)++;
    if (n == 0) {
      return ScriptedReply::Json(
          200, R"({"ok":true,"has_commands":true,"backpressure":{"retry_after_s":1,)"
               R"("reason":"slow down\n2026/01/01 00:00:00 forged backpressure line"}})");
    }
    return ScriptedReply::Json(500,
                               "maintenance\r\n2026/01/01 00:00:00 forged error body line\x1b[2J");
  });
  e.controller.Enqueue(
      "POST", "/api/v1/agents/commands/poll",
      ScriptedReply::Json(200, R"({"commands":[{"id":"c1\r\n2026/01/01 00:00:00 forged id line",)"
                               R"("command":"noop","params":{}}]})"));
  e.controller.SetDefaultHandler([](const RecordedRequest& r) {
    if (r.path.rfind("/api/v1/agents/commands/", 0) == 0) {
      return ScriptedReply::Json(500, "result refused\r\n2026/01/01 00:00:00 forged result line");
    }
    return ScriptedReply::Json(404, R"({"error":"not found"})");
  });
  Error err = e.RunUntil([&] {
    std::string log = e.Log();
    for (const char* forged : {"forged backpressure line", "forged id line", "forged result line",
                               "forged error body line"}) {
      if (log.find(forged) == std::string::npos) return false;
    }
    return true;
  });
  ASSERT_TRUE(err.ok()) << err.message();
  std::string log = e.Log();
  // No line begins with a forged stamp; every forged text sits escaped
  // inside the line that carried it.
  EXPECT_EQ(log.find("\n2026/01/01 00:00:00 forged"), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_NE(log.find("(slow down\\n2026/01/01 00:00:00 forged backpressure line)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("command_id=c1\\r\\n2026/01/01 00:00:00 forged id line: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("result refused\\r\\n2026/01/01 00:00:00 forged result line"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("maintenance\\r\\n2026/01/01 00:00:00 forged error body line\\x1b[2J"),
            std::string::npos)
      << log;
}

TEST(EndToEndTest, AnETagWithLineBreaksNeverReachesARequestHeader) {
  EndToEnd e;
  const std::string forged =
      "\\\"e1\\\"\\r\\nX-Injected: 1";  // JSON text of "e1"<CR><LF>X-Injected: 1
  auto beats = std::make_shared<std::atomic<int>>(0);
  e.controller.Handle("POST", "/api/v1/agents/heartbeat", [beats, forged](const RecordedRequest&) {
    // Each heartbeat names another configuration, so each one polls.
    const int n = (*beats)++;
    std::string etag = n == 0 ? forged : "e" + std::to_string(n + 1);
    return ScriptedReply::Json(200, R"({"ok":true,"config_etag":")" + etag + "\"}");
  });
  e.controller.Handle("GET", "/api/v1/agents/config", [forged](const RecordedRequest&) {
    ScriptedReply r = ScriptedReply::Json(200, R"({"config_version":3,"etag":")" + forged + "\"}");
    r.headers.push_back({"ETag", "\"e1\"\rX-Injected: 2"});
    return r;
  });
  Error err = e.RunUntil(
      [&] { return e.controller.RequestsTo("GET", "/api/v1/agents/config").size() >= 2; });
  ASSERT_TRUE(err.ok()) << err.message();
  auto polls = e.controller.RequestsTo("GET", "/api/v1/agents/config");
  ASSERT_GE(polls.size(), 2u) << e.Log();
  for (const auto& req : e.controller.Requests()) {
    EXPECT_FALSE(req.HasHeader("X-Injected")) << req.method << " " << req.target;
    for (const auto& [name, value] : req.headers) {
      EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
    }
  }
  for (const auto& req : polls)
    EXPECT_EQ(req.Header("If-None-Match").find("X-Injected"), std::string::npos);
}

}  // namespace
}  // namespace tavrune::agent

namespace tavrune::agent {
namespace {

// The controller's manifest of version 9.9.9 in the installed flavour, whose
// package is `package` at /downloads/TavruneAgentSetup.exe.
ScriptedReply ManifestReply(const std::string& package) {
  nlohmann::json m = {{"latest_version", "9.9.9"},
                      {"flavor", selfupdate::InstalledFlavor()},
                      {"file_name", "TavruneAgentSetup.exe"},
                      {"file_size", package.size()},
                      {"sha256", digest::Sha256Hex(package)},
                      {"download_url", "/downloads/TavruneAgentSetup.exe"}};
  return ScriptedReply::Json(200, m.dump());
}

TEST(EndToEndTest, UpgradeCommandFailsClosedOnAnUntrustedPackage) {
  // The whole update path, also on a system that runs no setup packages.
  selfupdate::SetRunsSetupPackagesForTesting(true);
  struct Restore {
    ~Restore() { selfupdate::SetRunsSetupPackagesForTesting(std::nullopt); }
  } restore;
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
  e.controller.Handle("GET", "/api/v1/agents/packages/manifest",
                      [&](const RecordedRequest&) { return ManifestReply(package); });
  e.controller.Handle("GET", "/downloads/TavruneAgentSetup.exe",
                      [&](const RecordedRequest&) { return ScriptedReply::Text(200, package); });

  // Until a heartbeat reports the failed update.
  Error err = e.RunUntil([&] {
    for (const auto& hb : e.controller.RequestsTo("POST", "/api/v1/agents/heartbeat")) {
      if (hb.body.find("package signature verification failed") != std::string::npos) return true;
    }
    return false;
  });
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

// Holds a controller reply back until the test opens it (or a limit passes,
// so that a failing test still ends).
class ReplyGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The update's state in the status file; "" when the file or the key is
// missing.
std::string StatusFileUpdateState(const EndToEnd& e, std::string* error = nullptr) {
  Result<std::string> text = platform::ReadWholeFile(e.dir.Join("data/state/status.json"));
  if (!text.ok()) return "";
  Result<nlohmann::json> status = model::Parse(*text);
  if (!status.ok() || !status->contains("update") || !(*status)["update"].is_object()) return "";
  const nlohmann::json& update = (*status)["update"];
  if (error != nullptr) *error = update.value("error", "");
  return update.value("state", "");
}

// The controller asks for version 9.9.9 in its heartbeat replies, with one
// heartbeat an hour: only the one at start-up comes within a test, so what
// the status file shows later comes from the change itself.
void AskForVersion999AtStartUpOnly(EndToEnd& e) {
  e.controller.Handle("POST", "/api/v1/agents/enroll", [](const RecordedRequest&) {
    return ScriptedReply::Json(
        200, R"({"agent_id":"agt-e2e","server_id":"srv-e2e","api_key":"e2e-key-0123456789",)"
             R"("authorization_state":"authorized","heartbeat_interval_s":3600,)"
             R"("config_poll_interval_s":3600,"upload_interval_s":1})");
  });
  e.controller.Handle("POST", "/api/v1/agents/heartbeat", [](const RecordedRequest&) {
    return ScriptedReply::Json(200, R"({"ok":true,"desired_version":"9.9.9"})");
  });
}

TEST(EndToEndTest, UpdateStateReachesTheStatusFileWhenItChanges) {
  struct Case {
    const char* name;
    bool runs_setup_packages;
    // The states the status file shows one after the other; the controller
    // holds each reply of the change back until the state before it is
    // shown.
    std::vector<std::string> states;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"refused at once where no package is installed",
       false,
       {"failed"},
       std::string(selfupdate::kErrNoSelfUpdateOnLinux)},
      {"downloaded, verified and refused",
       true,
       {"downloading", "installing", "failed"},
       "package signature verification failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No earlier test's download counts against this one's.
    selfupdate::ResetApplyStateForTesting();
    selfupdate::SetRunsSetupPackagesForTesting(c.runs_setup_packages);
    struct Restore {
      ~Restore() {
        selfupdate::SetRunsSetupPackagesForTesting(std::nullopt);
        selfupdate::ResetApplyStateForTesting();
      }
    } restore;
    ReplyGate manifest_gate;
    ReplyGate download_gate;
    EndToEnd e;
    struct OpenGates {
      ReplyGate& a;
      ReplyGate& b;
      ~OpenGates() {
        a.Open();
        b.Open();
      }
    } open_gates{manifest_gate, download_gate};
    const std::string tmp = e.dir.Join("tmp");
    ASSERT_FALSE(platform::CreateDirectories(tmp, 0700));
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) platform::SetEnv(name, tmp);
    AskForVersion999AtStartUpOnly(e);
    const std::string package = "MZ not really signed";
    e.controller.Handle("GET", "/api/v1/agents/packages/manifest", [&](const RecordedRequest&) {
      if (!manifest_gate.Wait()) return ScriptedReply::Json(503, R"({"error":"held"})");
      return ManifestReply(package);
    });
    e.controller.Handle("GET", "/downloads/TavruneAgentSetup.exe", [&](const RecordedRequest&) {
      if (!download_gate.Wait()) return ScriptedReply::Text(503, "held");
      return ScriptedReply::Text(200, package);
    });

    size_t shown = 0;
    std::string error;
    Error err = e.RunUntil(
        [&] {
          const std::string state = StatusFileUpdateState(e, &error);
          if (shown < c.states.size() && state == c.states[shown]) {
            ++shown;
            if (state == "downloading") manifest_gate.Open();
            if (state == "installing") download_gate.Open();
          }
          return shown == c.states.size();
        },
        30s);
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) platform::SetEnv(name, std::nullopt);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(shown, c.states.size())
        << "status file shows update state " << Quote(StatusFileUpdateState(e)) << "\n"
        << e.Log();
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    EXPECT_EQ(e.controller.RequestsTo("POST", "/api/v1/agents/heartbeat").size(), 1u);
  }
}

// The start-up heartbeat's request comes back between the start-up status
// write and the main loop's start: the change it makes reaches the status
// file then, not at the next heartbeat an hour later.
TEST(EndToEndTest, UpdateChangeBeforeTheLoopListensReachesTheStatusFile) {
  selfupdate::ResetApplyStateForTesting();
  selfupdate::SetRunsSetupPackagesForTesting(true);
  ReplyGate manifest_gate;
  struct Restore {
    ReplyGate& gate;
    ~Restore() {
      gate.Open();
      SetBeforeLoopHookForTesting(nullptr);
      selfupdate::SetRunsSetupPackagesForTesting(std::nullopt);
      selfupdate::ResetApplyStateForTesting();
    }
  } restore{manifest_gate};
  EndToEnd e;
  AskForVersion999AtStartUpOnly(e);
  e.controller.Handle("GET", "/api/v1/agents/packages/manifest", [&](const RecordedRequest&) {
    if (!manifest_gate.Wait()) return ScriptedReply::Json(503, R"({"error":"held"})");
    return ScriptedReply::Json(404, R"({"error":"version not published"})");
  });
  // The manifest's reply is held until the start-up write; the loop starts
  // once the change's worker has recorded the failure (it logs it after).
  std::string at_startup;
  bool recorded = false;
  SetBeforeLoopHookForTesting([&] {
    at_startup = StatusFileUpdateState(e);
    manifest_gate.Open();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!(recorded = e.Log().find("self-update: upgrade failed: ") != std::string::npos) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
  });

  // While the agent runs: its stop writes the record anyway.
  bool shown = false;
  Error err = e.RunUntil([&] { return shown = StatusFileUpdateState(e) == "failed"; }, 30s);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(at_startup, "downloading");
  EXPECT_TRUE(recorded) << e.Log();
  EXPECT_TRUE(shown) << "status file shows update state " << Quote(StatusFileUpdateState(e)) << "\n"
                     << e.Log();
  EXPECT_EQ(e.controller.RequestsTo("POST", "/api/v1/agents/heartbeat").size(), 1u);
}

// register run by hand beside the service, answered with other identifiers:
// its output counts the batches waiting, and says that the service sets
// aside more until it takes up the new identifiers; the service's log names
// the batch's identifiers and its own.
TEST(EndToEndTest, RegisterBesideTheServiceSaysWhatItsNewIdentifiersSetAside) {
  EndToEnd e;
  e.controller.Handle("POST", "/api/v1/agents/enroll", [](const RecordedRequest&) {
    return ScriptedReply::Json(200, R"({"agent_id":"agt-e2e","server_id":"srv-e2e",)"
                                    R"("api_key":"e2e-key-0123456789"})");
  });
  // Batches wait in the spool, untouched, until the results endpoint is there.
  std::atomic<bool> accept{false};
  e.controller.Handle("POST", kResults, [&](const RecordedRequest&) {
    return accept ? ScriptedReply::Json(200, R"({"ok":true})") : ScriptedReply::Text(404, "");
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return agent::Run(c, e.config, false, 0s, false); });
  Finally stop([&] { cancel(); });
  ASSERT_TRUE(Eventually([&] {
    Result<model::Status> st = ReadStatus(e.config);
    return st.ok() && st->queue_depth >= 2;
  })) << e.Log();

  e.controller.Handle("POST", "/api/v1/agents/enroll", [](const RecordedRequest&) {
    return ScriptedReply::Json(200, R"({"agent_id":"agt-new","server_id":"srv-new",)"
                                    R"("api_key":"new-key-0123456789"})");
  });
  enroll::Result registered;
  std::string printed;
  Error reg = RegisterNow(Context::Background(), e.config, &registered, &printed);
  ASSERT_TRUE(reg.ok()) << reg.message();
  const std::string lead =
      "registration_state=authorized agent_id=agt-new server_id=srv-new\n"
      "the new identifiers set aside the batches collected under agent_id=agt-e2e "
      "server_id=srv-e2e: the ";
  ASSERT_EQ(printed.rfind(lead, 0), 0u) << printed;
  const int64_t said = std::stoll(printed.substr(lead.size()));
  EXPECT_NE(printed.find(" batches waiting in the spool (queue_depth of status.json), and "
                         "those a running agent collects until it takes up the new identifiers "
                         "at its next look at the stored files (every 5 seconds); they are not "
                         "sent\n"),
            std::string::npos)
      << printed;

  // The service takes up the new identifiers by itself.
  EXPECT_TRUE(WaitForLog(e, "runtime client refreshed: controller=" + e.controller.base_url() +
                                " agent_id=agt-new server_id=srv-new"))
      << e.Log();
  cancel();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());

  // The next start's upload sets aside every batch of the old identifiers:
  // the ones counted, and the ones collected since.
  accept = true;
  e.controller.ClearRequests();
  ASSERT_TRUE(agent::Run(Context::Background(), e.config, true, 0s, false).ok());
  Result<model::Status> st = ReadStatus(e.config);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_GE(st->quarantined_batches, said);
  EXPECT_EQ(st->queue_depth, 0);
  for (const auto& post : e.controller.RequestsTo("POST", kResults)) {
    auto batch = model::Parse(post.body);
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->value("agent_id", ""), "agt-new");
  }
  // Each set aside with the reason the log gives, naming both pairs (the
  // service may have set them aside itself as it stopped).
  auto store = spool::Store::Open(e.dir.Join("data/state/spool.db"));
  ASSERT_TRUE(store.ok()) << store.error().message();
  auto aside = (*store)->PeekQuarantined(1000);
  ASSERT_TRUE(aside.ok()) << aside.error().message();
  EXPECT_EQ(static_cast<int64_t>(aside->size()), st->quarantined_batches);
  for (const spool::Record& r : *aside) {
    EXPECT_EQ(r.last_error,
              "persisted batch failed identity validation: it was collected as agent_id=agt-e2e "
              "server_id=srv-e2e, and this agent is agent_id=agt-new server_id=srv-new");
  }
}

}  // namespace
}  // namespace tavrune::agent
