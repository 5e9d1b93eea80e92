// The service program's one-shot operations on an agent's files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "agent/agent.h"
#include "agent/internal.h"
#include "model/json_helpers.h"
#include "platform/data_protection.h"
#include "platform/env.h"
#include "secrets/secrets.h"
#include "spool/spool.h"
#include "support/agent/agent_test_support.h"
#include "support/fake_controller.h"
#include "support/full_disk_vfs.h"
#include "support/temp_dir.h"

namespace tavrune::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::ScriptedReply;
namespace fs = std::filesystem;

struct OneShot {
  testing::TempDir dir;
  FakeController controller;
  std::string config;
  OneShot() {
    platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", dir.Join("machine.key"));
    controller.InstallAgentDefaults();
    EXPECT_TRUE(controller.Start().ok());
    config = dir.WriteFile("agent.yaml", "controller_url: " + controller.base_url() +
                                             "\ndata_dir: data\napm:\n  enabled: false\n");
  }
  int64_t SpoolDepth() {
    auto s = spool::Store::Open(dir.Join("data/state/spool.db"));
    EXPECT_TRUE(s.ok());
    return s.ok() ? (*s)->Stats().depth : -1;
  }
};

TEST(OneShotTest, CollectNowOnAnEnrolledMachineQueuesOneBatchWithoutRequests) {
  OneShot o;
  enroll::Result r;
  ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
  ASSERT_TRUE(r.enrolled);
  o.controller.ClearRequests();
  Time before = Now();
  Error e = CollectNow(Context(), o.config);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(o.controller.RequestCount(), 0u);
  EXPECT_EQ(o.SpoolDepth(), 1);
  Result<model::Status> st = ReadStatus(o.config);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->enrolled);
  EXPECT_TRUE(st->auth_state.empty());
  ASSERT_TRUE(st->started_at.has_value());
  EXPECT_GE(*st->started_at, before - 1s);
  EXPECT_EQ(st->queue_depth, 1);
  EXPECT_EQ(st->agent_id, "agent-demo-1");
}

// The status file the service wrote last keeps what collect-now does not
// know (enrollment, heartbeat, upload, configuration); collect-now writes only
// what its pass found, and only what the pass set when it was not stored.
TEST(OneShotTest, CollectNowKeepsWhatItDoesNotKnowOfTheStatusFile) {
  struct Case {
    const char* name;
    std::string settings;  // added to the configuration
    bool stored;
  };
  const Case cases[] = {
      {"stored", "", true},
      {"too large for limits.max_payload_bytes", "limits:\n  max_payload_bytes: 50\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot o;
    if (!c.settings.empty()) {
      std::ofstream(o.config, std::ios::app) << c.settings;
    }
    enroll::Result r;
    ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
    const Time now = std::chrono::time_point_cast<Time::duration>(
        std::chrono::floor<std::chrono::seconds>(Now()));
    const Time started = now - 48h;
    const Time collected = now - 2h;
    model::Status service;
    service.agent_id = "agent-demo-1";
    service.server_id = "server-demo-1";
    service.agent_version = "1.14.1";
    service.controller_url = "https://controller.example.com";
    service.started_at = started;
    service.enrolled = true;
    service.auth_state = "ok";
    service.last_heartbeat = collected;
    service.last_upload = collected;
    service.last_collection = collected;
    service.last_config_error = "local config reload failed: parse config: bad";
    service.queue_depth = 7;
    service.spool_bytes = 7000;
    service.collector_errors = {{"services", "access denied"}};
    const std::string path = o.dir.Join("data/state/status.json");
    ASSERT_TRUE(WriteStatus(path, service).ok());

    Error e = CollectNow(Context(), o.config);
    EXPECT_EQ(e.ok(), c.stored) << e.message();
    Result<model::Status> st = ReadStatus(o.config);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Kept.
    EXPECT_TRUE(st->enrolled);
    EXPECT_EQ(st->auth_state, "ok");
    EXPECT_EQ(st->started_at, started);
    EXPECT_EQ(st->agent_version, "1.14.1");
    EXPECT_EQ(st->controller_url, "https://controller.example.com");
    EXPECT_EQ(st->last_heartbeat, collected);
    EXPECT_EQ(st->last_upload, collected);
    EXPECT_EQ(st->last_config_error, service.last_config_error);
    EXPECT_EQ(st->agent_id, "agent-demo-1");
    // The pass's own.
    if (c.stored) {
      ASSERT_TRUE(st->last_collection.has_value());
      EXPECT_GT(*st->last_collection, collected);
      EXPECT_EQ(st->queue_depth, 1);
      EXPECT_EQ(st->collector_errors.count("services"), 0u);
    } else {
      EXPECT_EQ(st->last_collection, collected);
      EXPECT_EQ(st->queue_depth, 7);
      EXPECT_NE(st->collector_errors.find("collection"), st->collector_errors.end());
    }
  }
}

// A status file that is no regular file (a link to a device) or too large
// to be one is not read: collect-now writes its own record, as without one.
TEST(OneShotTest, CollectNowReadsTheStatusFileOnlyAsABoundedRegularFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Case> cases = {
      {"larger than the bound",
       [](const fs::path& p) {
         std::ofstream(p) << R"({"enrolled":true,"agent_version":")"
                          << std::string(kMaxStatusFileBytes, 'x') << "\"}";
       }},
  };
#ifndef _WIN32
  cases.push_back(
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot o;
    enroll::Result r;
    ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
    const fs::path path = o.dir.path() / "data" / "state" / "status.json";
    c.make(path);
    Error e = CollectNow(Context(), o.config);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_FALSE(fs::is_symlink(path));
    Result<model::Status> st = ReadStatus(o.config);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_FALSE(st->enrolled);
    EXPECT_EQ(st->queue_depth, 1);
  }
}

// A collect-now whose time limit has ended stores no pass and says so
// instead of reporting success.
TEST(OneShotTest, CollectNowPastItsLimitStoresNothingAndFails) {
  OneShot o;
  enroll::Result r;
  ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error e = CollectNow(ctx, o.config);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(o.SpoolDepth(), 0);
}

// collect-now succeeds exactly when its batch is in the spool: a pass stored
// as the time limit ends is a success, a pass dropped for its size or
// refused by the spool a failure that says why. The status file tells what
// the pass found either way.
TEST(OneShotTest, CollectNowSucceedsExactlyWhenTheBatchIsStored) {
  struct Case {
    const char* name;
    std::string settings;      // added to the configuration
    bool limit_ends_at_store;  // the time limit ends right after the batch is stored
    bool disk_full;            // the spool's disk fills up during the pass
    std::string want_error;    // a part of the error; "" = success
  };
  const Case cases[] = {
      {"stored", "", false, false, ""},
      {"stored as the time limit ends", "", true, false, ""},
      {"too large for limits.max_payload_bytes", "limits:\n  max_payload_bytes: 50\n", false, false,
       "collection payload too large: "},
      {"refused by the spool", "", false, true, "spool enqueue failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot o;
    if (!c.settings.empty()) {
      std::ofstream(o.config, std::ios::app) << c.settings;
    }
    enroll::Result r;
    ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
    testing::FullDiskVfs disk;
    auto [ctx, cancel] = WithCancel(Context::Background());
    CollectFunc collect = [&](const Context&, const config::Config&) {
      if (c.disk_full) disk.SetFull(true);
      return OneCpuMetricPass();
    };
    LogFunc log = [&, cancel = cancel](std::string_view line) {
      // Said once the batch is in the spool.
      if (c.limit_ends_at_store && line.rfind("collected ", 0) == 0) cancel();
    };
    Error e = CollectNowWith(ctx, o.config, collect, log);
    disk.SetFull(false);
    Result<model::Status> st = ReadStatus(o.config);
    ASSERT_TRUE(st.ok()) << "the status file was not written";
    if (c.want_error.empty()) {
      EXPECT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(o.SpoolDepth(), 1);
      EXPECT_TRUE(st->last_collection.has_value());
      EXPECT_EQ(st->queue_depth, 1);
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_NE(e.message().find(c.want_error), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("the pass was dropped"), std::string::npos) << e.message();
      EXPECT_EQ(o.SpoolDepth(), 0);
      EXPECT_FALSE(st->last_collection.has_value());
      EXPECT_NE(st->collector_errors.find("collection"), st->collector_errors.end());
    }
  }
}

// The agent writes its status file in place; a reader may catch it half
// written and tries again.
Result<model::Status> ReadStatusSettled(const std::string& config) {
  Result<model::Status> st = ReadStatus(config);
  for (int i = 0; i < 50 && !st.ok(); ++i) {
    std::this_thread::sleep_for(20ms);
    st = ReadStatus(config);
  }
  return st;
}

TEST(OneShotTest, CollectNowBesideARunningAgentFailsAndChangesNothing) {
  OneShot o;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto running = std::async(std::launch::async,
                            [&, c = ctx] { return agent::Run(c, o.config, false, 0s, false); });
  fs::path status = o.dir.path() / "data" / "state" / "status.json";
  for (int i = 0; i < 300 && !fs::exists(status); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(status));
  Result<model::Status> before = ReadStatusSettled(o.config);
  ASSERT_TRUE(before.ok());
  Error e = CollectNow(Context(), o.config);
  EXPECT_FALSE(e.ok());
  // The running agent keeps writing its status file; collect-now would have
  // replaced it with a record of its own start.
  Result<model::Status> after = ReadStatusSettled(o.config);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->started_at, before->started_at);
  cancel();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
}

TEST(OneShotTest, RegisterWhenTheControllerDefersSucceedsWithoutAState) {
  OneShot o;
  o.controller.Handle("POST", "/api/v1/agents/enroll", [](const testing::RecordedRequest&) {
    return ScriptedReply::Json(404, R"({"error":"not found"})");
  });
  enroll::Result r;
  Error e = RegisterNow(Context(), o.config, &r);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_FALSE(r.enrolled);
  EXPECT_TRUE(r.authorization_state.empty());
}

TEST(OneShotTest, RegisterEnrollsAgainWithAStoredKey) {
  OneShot o;
  enroll::Result r;
  ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
  ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
  EXPECT_TRUE(r.enrolled);
  EXPECT_EQ(o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), 2u);
}

TEST(OneShotTest, RegisterWithAnExpiredLimitKeepsTheStoredKey) {
  OneShot o;
  enroll::Result r;
  ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
  const std::string key_file = o.dir.Join("data/state/credential.dpapi");
  ASSERT_TRUE(fs::exists(key_file));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(RegisterNow(ctx, o.config, &r).ok());
  EXPECT_TRUE(fs::exists(key_file)) << "the credential was deleted before registration failed";
  EXPECT_TRUE(fs::exists(o.dir.Join("data/state/credential.json")));
  EXPECT_EQ(o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), 1u);
}

// register does not throw the stored key away first: a registration that
// fails, waits for approval again or is deferred leaves the key the agent
// works with, and the agent's next start goes on with it without asking the
// controller. A failure says the key was kept.
TEST(OneShotTest, RegisterThatDoesNotGetANewKeyKeepsTheStoredOne) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool fails;
  };
  const Case cases[] = {
      {"controller in maintenance", ScriptedReply::Json(503, R"({"error":"maintenance"})"), true},
      {"registration rejected", ScriptedReply::Json(403, R"({"error":"forbidden"})"), true},
      {"waiting for approval again",
       ScriptedReply::Json(200, R"({"agent_id":"agent-demo-1","server_id":"server-demo-1",)"
                                R"("authorization_state":"pending"})"),
       false},
      {"deferred", ScriptedReply::Json(404, R"({"error":"not found"})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot o;
    enroll::Result r;
    ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
    ASSERT_TRUE(r.enrolled);
    const std::string key = r.api_key;
    const std::string key_file = o.dir.Join("data/state/credential.dpapi");
    const std::string stored = testing::ReadFile(key_file);
    const ScriptedReply reply = c.reply;
    o.controller.Handle("POST", "/api/v1/agents/enroll",
                        [reply](const testing::RecordedRequest&) { return reply; });

    Error e = RegisterNow(Context(), o.config, &r);
    EXPECT_EQ(o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), 2u);
    if (c.fails) {
      ASSERT_FALSE(e.ok());
      EXPECT_NE(e.message().find("; the stored API key was kept and stays in use"),
                std::string::npos)
          << e.message();
    } else {
      EXPECT_TRUE(e.ok()) << e.message();
      EXPECT_FALSE(r.enrolled);
    }
    EXPECT_EQ(testing::ReadFile(key_file), stored);
    EXPECT_TRUE(fs::exists(o.dir.Join("data/state/credential.json")));

    // The next start: the stored key, no registration.
    Error run = agent::Run(Context(), o.config, /*once=*/true, 0s, /*console=*/false);
    EXPECT_TRUE(run.ok()) << run.message();
    EXPECT_EQ(o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), 2u);
    Result<model::Status> st = ReadStatus(o.config);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(st->enrolled);
    EXPECT_EQ(st->auth_state, "ok");
    bool sent_with_the_key = false;
    for (const auto& req : o.controller.RequestsTo("POST", "/api/v1/agents/heartbeat")) {
      sent_with_the_key = sent_with_the_key || req.Header("Authorization") == "Bearer " + key;
    }
    EXPECT_TRUE(sent_with_the_key);
  }
}

// A stored key file that does not open serves no start: a registration that
// fails beside it does not say a key was kept.
TEST(OneShotTest, RegisterThatFailsBesideADamagedKeyFileDoesNotSayAKeyWasKept) {
  OneShot o;
  enroll::Result r;
  ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
  o.dir.WriteFile("data/state/credential.dpapi", "damaged");
  o.controller.Handle("POST", "/api/v1/agents/enroll", [](const testing::RecordedRequest&) {
    return ScriptedReply::Json(503, R"({"error":"maintenance"})");
  });
  Error e = RegisterNow(Context(), o.config, &r);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().find("stored API key was kept"), std::string::npos) << e.message();
  EXPECT_EQ(o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), 2u);
}

// The hand commands as the tables below run them, against `config`.
Error RegisterByHand(const std::string& config) {
  enroll::Result r;
  return RegisterNow(Context(), config, &r);
}
Error CollectByHand(const std::string& config) {
  CollectFunc collect = [](const Context&, const config::Config&) { return OneCpuMetricPass(); };
  return CollectNowWith(Context(), config, collect, [](std::string_view) {});
}

// Every file of the state folder with its bytes.
std::map<std::string, std::string> StateFiles(const OneShot& o) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(o.dir.path() / "data" / "state")) {
    files[entry.path().filename().string()] = testing::ReadFile(entry.path());
  }
  return files;
}

// The identifiers in use, as the identity file holds them.
std::pair<std::string, std::string> StoredIds(const OneShot& o) {
  auto j = model::Parse(testing::ReadFile(o.dir.path() / "data" / "state" / "identity.json"));
  if (!j.ok()) return {};
  return {j->value("agent_id", ""), j->value("server_id", "")};
}

// The service registered and delivering, batches waiting in the spool: a
// register that stores no key leaves the identifiers in use with the key,
// however the reply names the server, and the next start delivers every
// waiting batch under them with that key; none is set aside.
TEST(OneShotTest, RegisterThatStoresNoKeyLeavesTheIdentifiersInUse) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool fails;
    std::string printed;  // exit 0: what it prints
  };
  const Case cases[] = {
      {"authorized under other identifiers without a key",
       ScriptedReply::Json(200, R"({"agent_id":"agent-other-2","server_id":"server-other-2"})"),
       true, ""},
      {"pending under a new record",
       ScriptedReply::Json(200, R"({"agent_id":"agent-other-2","server_id":"server-other-2",)"
                                R"("authorization_state":"pending"})"),
       false,
       "registration_state=pending agent_id=agent-other-2 server_id=server-other-2\n"
       "the stored API key stays in use with agent_id=agent-demo-1 server_id=server-demo-1 until "
       "a registration stores the key of agent_id=agent-other-2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot o;
    enroll::Result r;
    ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
    ASSERT_TRUE(r.enrolled);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(CollectByHand(o.config).ok());
    ASSERT_EQ(o.SpoolDepth(), 3);
    const ScriptedReply reply = c.reply;
    o.controller.Handle("POST", "/api/v1/agents/enroll",
                        [reply](const testing::RecordedRequest&) { return reply; });

    std::string printed;
    Error e = RegisterNow(Context(), o.config, &r, &printed);
    if (c.fails) {
      ASSERT_FALSE(e.ok());
      EXPECT_NE(e.message().find("; the stored API key was kept and stays in use"),
                std::string::npos)
          << e.message();
    } else {
      ASSERT_TRUE(e.ok()) << e.message();
      EXPECT_EQ(printed, c.printed);
    }
    EXPECT_EQ(StoredIds(o),
              std::make_pair(std::string("agent-demo-1"), std::string("server-demo-1")));

    // The next start delivers the waiting batches with the pair in use.
    o.controller.ClearRequests();
    Error run = agent::Run(Context(), o.config, /*once=*/true, 0s, /*console=*/false);
    ASSERT_TRUE(run.ok()) << run.message();
    EXPECT_TRUE(o.controller.RequestsTo("POST", "/api/v1/agents/enroll").empty());
    const auto posts = o.controller.RequestsTo("POST", "/api/v1/agents/results/host");
    EXPECT_EQ(posts.size(), 4u);  // the three waiting, the start's own
    for (const auto& post : posts) {
      EXPECT_EQ(post.Header("Authorization"), "Bearer demo-api-key");
      auto batch = model::Parse(post.body);
      ASSERT_TRUE(batch.ok());
      EXPECT_EQ(batch->value("agent_id", ""), "agent-demo-1");
      EXPECT_EQ(batch->value("server_id", ""), "server-demo-1");
    }
    Result<model::Status> st = ReadStatus(o.config);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->quarantined_batches, 0);
    EXPECT_EQ(st->queue_depth, 0);
    EXPECT_EQ(st->agent_id, "agent-demo-1");
  }
}

// An authorized register under other identifiers replaces the pair, and says
// how many waiting batches the new identifiers set aside; they are set aside.
TEST(OneShotTest, RegisterUnderOtherIdentifiersSaysWhatItSetsAside) {
  OneShot o;
  enroll::Result r;
  ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(CollectByHand(o.config).ok());
  o.controller.Handle("POST", "/api/v1/agents/enroll", [](const testing::RecordedRequest&) {
    return ScriptedReply::Json(
        200, R"({"agent_id":"agent-other-2","server_id":"server-other-2","api_key":"key-2"})");
  });
  std::string printed;
  Error e = RegisterNow(Context(), o.config, &r, &printed);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(printed,
            "registration_state=authorized agent_id=agent-other-2 server_id=server-other-2\n"
            "the new identifiers set aside the batches collected under agent_id=agent-demo-1 "
            "server_id=server-demo-1: the 2 batches waiting in the spool (queue_depth of "
            "status.json), and those a running agent collects until it takes up the new "
            "identifiers at its next look at the stored files (every 5 seconds); they are not "
            "sent\n");
  EXPECT_EQ(StoredIds(o),
            std::make_pair(std::string("agent-other-2"), std::string("server-other-2")));

  // Registering again under the same identifiers sets nothing aside.
  ASSERT_TRUE(RegisterNow(Context(), o.config, &r, &printed).ok());
  EXPECT_EQ(printed,
            "registration_state=authorized agent_id=agent-other-2 server_id=server-other-2\n");

  Error run = agent::Run(Context(), o.config, /*once=*/true, 0s, /*console=*/false);
  ASSERT_TRUE(run.ok()) << run.message();
  Result<model::Status> st = ReadStatus(o.config);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->quarantined_batches, 2);
  for (const auto& post : o.controller.RequestsTo("POST", "/api/v1/agents/results/host")) {
    EXPECT_EQ(post.Header("Authorization"), "Bearer key-2");
  }
}

// What register says it sets aside: the batches waiting by status.json, the
// ones a running agent adds until it takes up the new identifiers, and what
// the spool's bound on set-aside batches deletes.
TEST(OneShotTest, RegisterReportSaysWhatTheNewIdentifiersSetAside) {
  struct Case {
    const char* name;
    int64_t queue_depth, quarantined;  // < 0: no status file
    std::string waiting;
  };
  const Case cases[] = {
      {"a few waiting", 2, 0, "the 2 batches waiting in the spool (queue_depth of status.json)"},
      {"up to the bound", 100, 28,
       "the 100 batches waiting in the spool (queue_depth of status.json)"},
      {"beyond the bound", 100, 40,
       "the 100 batches waiting in the spool (queue_depth of status.json)"},
      {"no status file", -1, 0, "every batch waiting in the spool (status.json unreadable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string status_file = dir.Join("status.json");
    if (c.queue_depth >= 0) {
      model::Status st;
      st.queue_depth = c.queue_depth;
      st.quarantined_batches = c.quarantined;
      ASSERT_TRUE(WriteStatusDurably(status_file, st).ok());
    }
    enroll::Result r;
    r.enrolled = true;
    r.authorization_state = "authorized";
    r.identity.agent_id = "agent-2";
    r.identity.server_id = "server-2";
    r.replaced_identity = identity::Identity{};
    r.replaced_identity->agent_id = "agent-1";
    r.replaced_identity->server_id = "server-1";
    const std::string text = RegisterReport(r, status_file);
    const std::string start =
        "registration_state=authorized agent_id=agent-2 server_id=server-2\n"
        "the new identifiers set aside the batches collected under agent_id=agent-1 "
        "server_id=server-1: " +
        c.waiting;
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    EXPECT_NE(text.find(", and those a running agent collects until it takes up the new "
                        "identifiers at its next look at the stored files (every 5 seconds); "
                        "they are not sent"),
              std::string::npos)
        << text;
    const std::string bound =
        "; the spool keeps at most 128 batches set aside and deletes the oldest beyond that, "
        "12 batches or more\n";
    EXPECT_EQ(text.find(bound) != std::string::npos, c.quarantined == 40) << text;
  }
}

// A command run by hand without the service's machine key would store a
// credential or pending secret that the service cannot open: it changes
// nothing and says which key it used and which one to use.
TEST(OneShotTest, CommandsRunWithAnotherMachineKeyChangeNothingAndSayWhy) {
  struct Case {
    const char* name;
    const char* authorization_state;  // of the controller's first reply
    bool damage_credential;           // under the service's key
    std::function<Error(const std::string& config)> command;
    bool refused;
  };
  const Case cases[] = {
      {"register on an approved server", "authorized", false, RegisterByHand, true},
      {"collect-now on an approved server", "authorized", false, CollectByHand, true},
      {"register while waiting for approval", "pending", false, RegisterByHand, true},
      {"collect-now while waiting for approval", "pending", false, CollectByHand, true},
      // The key opens the pending secret, so it is the service's: the
      // damaged credential is replaced by a new registration as usual.
      {"register with the service's key and a damaged credential", "authorized", true,
       RegisterByHand, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot o;
    const std::string state = c.authorization_state;
    o.controller.Handle("POST", "/api/v1/agents/enroll", [state](const testing::RecordedRequest&) {
      return ScriptedReply::Json(200, R"({"agent_id":"agent-demo-1","server_id":"server-demo-1",)"
                                      R"("api_key":"demo-api-key","authorization_state":")" +
                                          state + R"("})");
    });
    enroll::Result r;
    ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
    ASSERT_EQ(fs::exists(o.dir.path() / "data/state/credential.dpapi"), state == "authorized");
    ASSERT_TRUE(fs::exists(o.dir.path() / "data/state/pending-secret.dpapi"));
    if (c.damage_credential) o.dir.WriteFile("data/state/credential.dpapi", "damaged");
    const std::string other_key = o.dir.Join("shell/machine.key");
    if (c.refused) platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", other_key);
    const auto before = StateFiles(o);
    const size_t enrollments = o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size();

    Error e = c.command(o.config);
    // Where the system keeps the machine key (Windows) every process has the
    // service's.
    if (!c.refused || platform::MachineKeyFile().empty()) {
      EXPECT_TRUE(e.ok()) << e.message();
      if (c.damage_credential) {
        EXPECT_EQ(o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), enrollments + 1);
      }
      continue;
    }
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find("the machine key " + other_key + " does not open " +
                               o.dir.Join("data/state/")),
              std::string::npos)
        << e.message();
    EXPECT_NE(e.message().find("protected with another machine key"), std::string::npos)
        << e.message();
    EXPECT_NE(e.message().find("service's TAVRUNE_MACHINE_KEY_FILE set"), std::string::npos)
        << e.message();
    EXPECT_EQ(StateFiles(o), before);
    EXPECT_FALSE(fs::exists(other_key)) << "the command made a key of its own";
    EXPECT_EQ(o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), enrollments);

    // Under the service's key the same command goes through.
    platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", o.dir.Join("machine.key"));
    e = c.command(o.config);
    EXPECT_TRUE(e.ok()) << e.message();
  }
}

// The service's registration waits for approval under its own key, beside
// an API key that a hand command once stored under another. A hand command
// with that other key opens the old API key but not the service's pending
// secret, which its registration would replace: it changes nothing, and
// under the service's key it goes through.
TEST(OneShotTest, HandCommandsLeaveTheServicesPendingSecretAlone) {
  if (platform::MachineKeyFile().empty()) {
    GTEST_SKIP() << "the system keeps the machine key: every process has the service's";
  }
  struct Case {
    const char* name;
    std::function<Error(const std::string& config)> command;
  };
  const Case cases[] = {
      {"register", RegisterByHand},
      {"collect-now", CollectByHand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot o;
    const std::string service_key = o.dir.Join("machine.key");
    const std::string hand_key = o.dir.Join("shell/machine.key");
    // A hand registration on a host with nothing stored yet, under the
    // shell's key.
    platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", hand_key);
    enroll::Result r;
    ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
    ASSERT_TRUE(r.enrolled);
    // The service starts under its own key, cannot open that API key and
    // registers; the controller keeps it waiting.
    o.controller.Handle("POST", "/api/v1/agents/enroll", [](const testing::RecordedRequest&) {
      return ScriptedReply::Json(200, R"({"agent_id":"agent-demo-1","server_id":"server-demo-1",)"
                                      R"("authorization_state":"pending"})");
    });
    platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", service_key);
    Result<config::Config> cfg = config::Load(o.config);
    ASSERT_TRUE(cfg.ok());
    const runtime::Paths paths = runtime::NewPaths(cfg->data_dir);
    ASSERT_TRUE(enroll::Ensure(
                    Context(), [](std::string_view) {}, *cfg, paths, &r)
                    .ok());
    ASSERT_EQ(r.authorization_state, "pending");
    ASSERT_TRUE(secrets::UnprotectFromFile(paths.PendingSecret).ok());
    const std::string service_secret = testing::ReadFile(paths.PendingSecret);

    // The hand command, under the shell's key again.
    platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", hand_key);
    const auto before = StateFiles(o);
    const size_t enrollments = o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size();
    Error e = c.command(o.config);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(
        e.message().find("the machine key " + hand_key + " does not open " + paths.PendingSecret),
        std::string::npos)
        << e.message();
    EXPECT_NE(e.message().find("a registration would replace it"), std::string::npos)
        << e.message();
    EXPECT_EQ(StateFiles(o), before);
    EXPECT_EQ(testing::ReadFile(paths.PendingSecret), service_secret);
    EXPECT_EQ(o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), enrollments);

    // Under the service's key the command goes through and the service's
    // registration goes on with its own secret.
    platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", service_key);
    e = c.command(o.config);
    EXPECT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(testing::ReadFile(paths.PendingSecret), service_secret);
  }
}

// With the service's key and no pending secret, an API key file too short
// to be sealed by any key is damaged: register replaces it. One that could
// be a sealed form and does not open is named with both possible causes.
TEST(OneShotTest, RegisterWithADamagedAPIKeyFileAndNoPendingSecret) {
  struct Case {
    const char* name;
    std::string content;
    bool refused;
  };
  const Case cases[] = {
      {"too short to be sealed", "damaged", false},
      {"a sealed form the key does not open", std::string(64, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot o;
    enroll::Result r;
    ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
    ASSERT_TRUE(fs::remove(o.dir.path() / "data/state/pending-secret.dpapi"));
    o.dir.WriteFile("data/state/credential.dpapi", c.content);
    const size_t enrollments = o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size();
    Error e = RegisterNow(Context(), o.config, &r);
    if (!c.refused || platform::MachineKeyFile().empty()) {
      ASSERT_TRUE(e.ok()) << e.message();
      EXPECT_TRUE(r.enrolled);
      EXPECT_EQ(o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), enrollments + 1);
      continue;
    }
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find("or the file is damaged (no pending registration secret is "
                               "stored to tell which)"),
              std::string::npos)
        << e.message();
    EXPECT_EQ(o.controller.RequestsTo("POST", "/api/v1/agents/enroll").size(), enrollments);
    EXPECT_EQ(testing::ReadFile(o.dir.path() / "data/state/credential.dpapi"), c.content);
  }
}

#ifndef _WIN32
Error RunOnceByHand(const std::string& config) {
  return agent::Run(Context(), config, /*once=*/true, 0s, /*console=*/false);
}

// A hand command run by root on the folders of the service's account would
// leave files the service cannot read or replace: it refuses before it
// changes anything and names the account to run it as.
TEST(OneShotTest, HandCommandsRefuseFoldersOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    bool key_folder;  // the machine key's folder belongs to the other account, else the data folder
    std::function<Error(const std::string& config)> command;
    std::string want;
  };
  const Case cases[] = {
      {"register, data folder", false, RegisterByHand, "belongs to the account "},
      {"collect-now, data folder", false, CollectByHand, "belongs to the account "},
      {"run --once, data folder", false, RunOnceByHand, "belongs to the account "},
      {"register, key folder", true, RegisterByHand, "this command cannot use the machine key "},
      {"collect-now, key folder", true, CollectByHand, "this command cannot use the machine key "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot o;
    const fs::path data = o.dir.path() / "data";
    fs::create_directories(data);
    const fs::path owned = c.key_folder ? o.dir.path() / "keys" : data;
    fs::create_directories(owned);
    ASSERT_EQ(::chown(owned.c_str(), kOther, kOther), 0);
    if (c.key_folder) {
      platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", (owned / "machine.key").string());
    }

    Error e = c.command(o.config);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find(c.want), std::string::npos) << e.message();
    if (c.key_folder) {
      EXPECT_NE(e.message().find("machine key folder has another owner"), std::string::npos)
          << e.message();
    } else {
      EXPECT_EQ(
          e.message().rfind("the data folder " + data.string() + " belongs to the account ", 0), 0u)
          << e.message();
      EXPECT_NE(e.message().find(", and this command runs as root"), std::string::npos)
          << e.message();
    }
    EXPECT_NE(e.message().find("nothing was changed"), std::string::npos) << e.message();
    EXPECT_TRUE(fs::is_empty(data)) << "the command wrote into the data folder";
    EXPECT_TRUE(fs::is_empty(owned));
    EXPECT_EQ(o.controller.RequestCount(), 0u);
  }
}
#endif

TEST(OneShotTest, ResetEnrollmentRemovesTheFourFilesAndToleratesMissingOnes) {
  OneShot o;
  enroll::Result r;
  ASSERT_TRUE(RegisterNow(Context(), o.config, &r).ok());
  fs::path state = o.dir.path() / "data" / "state";
  EXPECT_TRUE(fs::exists(state / "credential.dpapi"));
  ASSERT_TRUE(ResetEnrollment(o.config).ok());
  for (const char* f :
       {"credential.dpapi", "credential.json", "identity.json", "pending-secret.dpapi"}) {
    EXPECT_FALSE(fs::exists(state / f)) << f;
  }
  EXPECT_TRUE(ResetEnrollment(o.config).ok());
}

TEST(OneShotTest, PrintConfigShowsTheLoadedConfiguration) {
  testing::TempDir dir;
  std::ostringstream out;
  ASSERT_TRUE(PrintConfig(dir.Join("missing/agent.yaml"), out).ok());
  EXPECT_NE(out.str().find("\"data_dir\": \""), std::string::npos);
  EXPECT_NE(out.str().find("missing"), std::string::npos);
  EXPECT_EQ(out.str().substr(0, 4), "{\n  ");
}

}  // namespace
}  // namespace tavrune::agent
