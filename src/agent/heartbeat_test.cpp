/*
 * Tests for the agent's heartbeat step. Each fixture test builds the agent's dependencies around a
 * scripted fake controller, queues a reply for the heartbeat path and calls SendHeartbeatNow one
 * or more times. It then checks the posted JSON body, the shared status record, the supervisor's
 * backoff and skew fields, and the collected log lines. Free tests cover the helpers the step
 * relies on: capability lists, the local APM probe, port probing, uptime, monitoring profiles and
 * skew message formatting. FakeTracker replaces the update tracker, so a test can set the reported
 * update status and see every update request the step makes.
 */
#include "agent/heartbeat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/update_tracker.h"
#include "base/fspath.h"
#include "base/version.h"
#include "client/client.h"
#include "client/endpoints.h"
#include "model/json_helpers.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "selfupdate/apply.h"
#include "support/agent/agent_test_support.h"
#include "support/fake_controller.h"
#include "support/secret_texts.h"
#include "support/temp_dir.h"
#include "uploader/uploader.h"

namespace tavrune::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeController;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;

// Held as std::string so the paths can be passed to Enqueue and RequestsTo and compared with
// recorded request paths.
const std::string kHeartbeat(client::kHeartbeatPath);
const std::string kPoll(client::kCommandsPollPath);

// A fixed instant lets tests compare checked_at, last_heartbeat and retry times exactly. Tests
// that need a real uptime replace now_ with Now().
Time FixedNow() {
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 26min + 53s;
}

// Update tracker whose Status() returns whatever the test stored and whose Request only records
// its arguments, so the heartbeat's update decisions can be checked without downloading anything.
class FakeTracker : public UpdateTracker {
 public:
  std::optional<model::UpdateStatus> Status() const override { return status; }
  Error Request(const Context&, const std::shared_ptr<const client::Client>& client,
                std::string_view ring, std::string_view version, bool manual,
                const LogFunc&) override {
    // Runs before the call is recorded, so an ordering test can log the request at the moment it
    // happens.
    if (on_request) on_request();
    // with_client records only whether a client was passed, not which one.
    requests.push_back({std::string(ring), std::string(version), manual, client != nullptr});
    return {};
  }
  struct Call {
    std::string ring;
    std::string version;
    bool manual;
    bool with_client;
  };
  // Returned unchanged by Status(); left empty, the heartbeat reports no update.
  std::optional<model::UpdateStatus> status;
  std::vector<Call> requests;
  std::function<void()> on_request;
};

class HeartbeatTest : public AgentStepTest {
 protected:
  // bundle_ is set here, before SetUp calls BuildDeps, so the dependencies are built with it.
  HeartbeatTest() : AgentStepTest(FixedNow(), false) { bundle_ = true; }

  void SetUp() override {
    // Some notices are logged once only; resetting them first keeps one test's notices from
    // suppressing those of the next.
    ResetHeartbeatNoticesForTesting();
    BuildDeps();
  }

  void ReplyHeartbeat(json body) {
    fc_.Enqueue("POST", kHeartbeat, ScriptedReply::Json(200, body.dump()));
  }
  // server_time is now_ minus the offset, so a positive offset means the local clock is ahead. For
  // example, 121s gives a server time 121 s earlier and clock_skew_seconds of 121.0.
  json ServerTimeReply(std::chrono::nanoseconds local_ahead_by) {
    return {{"ok", true}, {"server_time", FormatRFC3339Nano(now_ - local_ahead_by)}};
  }
  // Parses only the most recent heartbeat post. It returns JSON null when none was sent, so
  // callers check is_null before indexing.
  json LastHeartbeatBody() {
    auto reqs = fc_.RequestsTo("POST", kHeartbeat);
    if (reqs.empty()) return nullptr;
    return json::parse(reqs.back().body);
  }
  // Counts log lines that contain the needle; a line counts once even if the needle appears in it
  // twice.
  int LogCount(std::string_view needle) const {
    int n = 0;
    for (const auto& l : log_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(HeartbeatTest, HeartbeatCarriesTheAgentState) {
  now_ = Now();  // uptime counts from this host's real boot time
  // Two queued batches should show up as queue_depth 2.
  ASSERT_TRUE(store_->Enqueue("b1", R"({"batch_id":"b1"})", 0).ok());
  ASSERT_TRUE(store_->Enqueue("b2", R"({"batch_id":"b2"})", 0).ok());
  status_.last_config_error = "config rejected";
  ReplyHeartbeat({{"ok", true}});

  SendHeartbeatNow(*deps_);

  json hb = LastHeartbeatBody();
  ASSERT_FALSE(hb.is_null());
  EXPECT_EQ(hb["version"], kAgentVersion);
  EXPECT_EQ(hb["capabilities"],
            json({"network_capture_v1", "capture_stop_v1", "interface_traffic_v1", "apm_status_v1",
                  "apm_gateway_v1", "apm_runtime_discovery_v1", "apm_runtime_health_v1",
                  "clone_identity_assignment_v1"}));
  EXPECT_GT(hb.value("uptime_seconds", 0), 0) << "this host's boot time is known";
  EXPECT_EQ(hb["queue_depth"], 2);
  EXPECT_EQ(hb["spool_bytes"], store_->Stats().bytes);
  EXPECT_EQ(hb["config_hash"], config::Hash(cfg_));
  EXPECT_EQ(hb["config_apply_error"], "config rejected");
  EXPECT_EQ(hb["package_flavor"], "core");
  EXPECT_EQ(hb["monitoring_profile"], "infrastructure");
  // No tracker is set in deps_, so the body carries no update key at all.
  EXPECT_FALSE(hb.contains("update"));
  const json& apm = hb["apm"];
  EXPECT_EQ(apm["enabled"], false);
  EXPECT_EQ(apm["gateway"]["grpc_port"], 4317);
  EXPECT_EQ(apm["gateway"]["http_port"], 4318);
  EXPECT_EQ(apm["gateway"]["listening"], false);
  // APM is disabled in the default config, so no gateway ports are probed and no bundles are
  // listed.
  EXPECT_FALSE(apm.contains("bundles"));
  // The probe is stamped with the step's clock, which is now_ here.
  EXPECT_EQ(apm["checked_at"], FormatRFC3339Nano(now_));

  EXPECT_EQ(status_.last_heartbeat, now_);
  EXPECT_TRUE(status_.last_heartbeat_error.empty());
  ASSERT_TRUE(status_.local_apm.has_value());
  EXPECT_FALSE(status_.local_apm->enabled);
  EXPECT_EQ(status_.auth_state, "ok");
}

// A one-shot run says that its heartbeat went through; the running agent
// says only what failed.
TEST_F(HeartbeatTest, AHeartbeatThatWentThroughIsLoggedWhenAsked) {
  struct Case {
    const char* name;
    bool log_sent;
    int reply;
    int want;
  };
  // A 503 reply logs no "heartbeat sent" even when logging is asked for; the failure is recorded
  // in last_heartbeat_error instead.
  const Case cases[] = {
      {"one-shot run", true, 200, 1},
      {"one-shot run, refused", true, 503, 0},
      {"running agent", false, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so the log count covers only that case's heartbeat.
    log_.clear();
    deps_->log_sent = c.log_sent;
    fc_.Enqueue("POST", kHeartbeat, ScriptedReply::Json(c.reply, R"({"ok":true})"));
    SendHeartbeatNow(*deps_);
    EXPECT_EQ(LogCount("heartbeat sent"), c.want);
    // The error text must be empty exactly when the reply was 200.
    EXPECT_EQ(status_.last_heartbeat_error.empty(), c.reply == 200) << status_.last_heartbeat_error;
  }
}

TEST_F(HeartbeatTest, HeartbeatUsesTheStoredLocalAPMAndTheTrackerStatus) {
  model::AgentAPMHeartbeat stored;
  stored.enabled = true;
  stored.state = "running";
  // The apm section of the body comes from this stored record; its state "running" must reach the
  // body unchanged.
  status_.local_apm = stored;
  FakeTracker tracker;
  tracker.status =
      model::UpdateStatus{.kind = "upgrade", .state = "downloading", .target_version = "9.9.0"};
  deps_->updates = &tracker;
  ReplyHeartbeat({{"ok", true}});

  SendHeartbeatNow(*deps_);

  json hb = LastHeartbeatBody();
  EXPECT_EQ(hb["apm"]["state"], "running");
  EXPECT_EQ(hb["update"]["target_version"], "9.9.0");
  ASSERT_TRUE(status_.update.has_value());
  EXPECT_EQ(status_.update->state, "downloading");

  // A tracker without status clears the record's update.
  tracker.status.reset();
  ReplyHeartbeat({{"ok", true}});
  SendHeartbeatNow(*deps_);
  EXPECT_FALSE(LastHeartbeatBody().contains("update"));
  EXPECT_FALSE(status_.update.has_value());
}

// The error texts a heartbeat carries are redacted as the log is, with
// every rule: a proxy address quoted by the HTTP library keeps its host, not
// its password, and what a proxy's reply echoes is kept nowhere.
TEST_F(HeartbeatTest, HeartbeatTextsHoldNoCredentials) {
  // Each form pairs a text as the HTTP library would quote it with the redacted text expected in
  // its place.
  for (const auto& form : testing::kSecretForms) {
    const std::string quoted(form.quoted), redacted(form.redacted);
    SCOPED_TRACE(quoted);
    // The same secret-bearing text is put in all three places the body copies error text from:
    // config error, local APM error and update error.
    status_.last_config_error = quoted;
    model::AgentAPMHeartbeat stored;
    stored.last_error = quoted;
    status_.local_apm = stored;
    FakeTracker tracker;
    tracker.status = model::UpdateStatus{.kind = "upgrade", .state = "failed", .error = quoted};
    deps_->updates = &tracker;
    ReplyHeartbeat({{"ok", true}});

    SendHeartbeatNow(*deps_);

    json hb = LastHeartbeatBody();
    EXPECT_EQ(hb["config_apply_error"], redacted);
    EXPECT_EQ(hb["apm"]["last_error"], redacted);
    EXPECT_EQ(hb["update"]["error"], redacted);
    // The marker from the quoted forms must appear nowhere in the serialised body, including
    // fields not checked above.
    EXPECT_EQ(hb.dump().find("S3c"), std::string::npos) << hb.dump();
    // The tracker is local to this iteration, so deps_ must not keep pointing at it once the loop
    // moves on.
    deps_->updates = nullptr;
  }
}

TEST(Capabilities, FollowElevationAPMAndBundle) {
  // Capabilities every agent reports; the cases below add to this list.
  const std::vector<std::string> base = {"network_capture_v1",    "capture_stop_v1",
                                         "interface_traffic_v1",  "apm_status_v1",
                                         "apm_gateway_v1",        "apm_runtime_discovery_v1",
                                         "apm_runtime_health_v1", "clone_identity_assignment_v1"};
  // Builds the expected list. The managed pair goes in at index 6, between
  // apm_runtime_discovery_v1 and apm_runtime_health_v1, and monitoring_profile_v1 goes at the end.
  auto with = [&](bool managed, bool profile) {
    std::vector<std::string> v = base;
    if (managed) {
      v.insert(v.begin() + 6,
               {"apm_iis_instrumentation_v1", "apm_windows_service_instrumentation_v1"});
    }
    if (profile) v.push_back("monitoring_profile_v1");
    return v;
  };
  struct Case {
    const char* name;
    bool elevated;
    bool apm_enabled;
    std::string profile;
    bool bundle;
    std::vector<std::string> want;
    bool bundle_asked;
  };
  // monitoring_profile_v1 follows elevation alone. The managed pair needs elevation, enabled APM,
  // a profile other than exactly "infrastructure", and a bundle. The bundle callback is consulted
  // only once the other three conditions hold, as bundle_asked shows. "Infrastructure" and "
  // infrastructure " do not match the exact string here.
  const std::vector<Case> cases = {
      {"not elevated", false, true, "combined", true, with(false, false), false},
      {"apm disabled", true, false, "combined", true, with(false, true), false},
      {"infrastructure", true, true, "infrastructure", true, with(false, true), false},
      {"no bundle", true, true, "combined", false, with(false, true), true},
      {"all conditions", true, true, "combined", true, with(true, true), true},
      {"capitalised profile", true, true, "Infrastructure", true, with(true, true), true},
      {"profile with blanks", true, true, " infrastructure ", true, with(true, true), true},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::Default();
    cfg.apm.enabled = c.apm_enabled;
    cfg.apm.profile = c.profile;
    bool asked = false;
    auto got = CapabilitiesForConfig(c.elevated, cfg, [&] {
      asked = true;
      return c.bundle;
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(asked, c.bundle_asked) << c.name;
  }
}

TEST(ProbeLocalAPM, ReportsListeningGatewayPortsOnlyWhenEnabled) {
  const Time now = FixedNow();
  config::Config cfg = config::Default();
  std::vector<uint16_t> probed;
  // Records each probed port and reports only the gRPC port as listening.
  auto only_grpc = [&](uint16_t port) {
    probed.push_back(port);
    return port == 4317;
  };

  cfg.apm.enabled = false;
  model::AgentAPMHeartbeat off = ProbeLocalAPM(cfg, now, only_grpc);
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.gateway.listening);
  EXPECT_EQ(off.gateway.grpc_port, 4317);
  EXPECT_EQ(off.gateway.http_port, 4318);
  EXPECT_TRUE(off.bundles.empty());
  EXPECT_EQ(off.checked_at, now);
  // While APM is disabled the default ports 4317 and 4318 are still reported, but the probe
  // callback is never called.
  EXPECT_TRUE(probed.empty()) << "no loopback connection while APM is disabled";

  cfg.apm.enabled = true;
  model::AgentAPMHeartbeat on = ProbeLocalAPM(cfg, now, only_grpc);
  EXPECT_TRUE(on.enabled);
  EXPECT_TRUE(on.gateway.listening);
  // Only listening ports become bundles, so the closed HTTP port adds no entry.
  EXPECT_EQ(on.bundles, (std::map<std::string, std::string>{{"otlp_grpc", "listening"}}));
  // Both ports are probed, gRPC first.
  EXPECT_EQ(probed, (std::vector<uint16_t>{4317, 4318}));

  // With nothing listening, listening is false and bundles stays empty.
  model::AgentAPMHeartbeat none = ProbeLocalAPM(cfg, now, [](uint16_t) { return false; });
  EXPECT_FALSE(none.gateway.listening);
  EXPECT_TRUE(none.bundles.empty());
}

TEST(LocalPortListening, SeesARealListenerAndAClosedPort) {
  ASSERT_TRUE(platform::InitSockets().ok());
  // Port 0 makes the system pick a free loopback port, which LocalPort then reads back.
  auto listener = platform::Socket::ListenLoopback(0);
  ASSERT_TRUE(listener.ok());
  auto port = listener->LocalPort();
  ASSERT_TRUE(port.ok());
  EXPECT_TRUE(LocalPortListening(*port));
  listener->Close();
  // After Close the same port must refuse the connection and read as not listening.
  EXPECT_FALSE(LocalPortListening(*port));
}

TEST(UptimeSeconds, WholeSecondsSinceBoot) {
  const Time now = FixedNow();
  // A missing boot time, the zero time point and a boot time in the future all give 0 rather than
  // a negative value.
  EXPECT_EQ(UptimeSeconds(std::nullopt, now), 0);
  EXPECT_EQ(UptimeSeconds(Time{}, now), 0);
  EXPECT_EQ(UptimeSeconds(now + 1s, now), 0);
  EXPECT_EQ(UptimeSeconds(now, now), 0);
  // Partial seconds are dropped: 90.999 s since boot gives 90.
  EXPECT_EQ(UptimeSeconds(now - 90s - 999ms, now), 90);
}

TEST(Profiles, NormalizeAndEffectiveProfile) {
  // NormalizeProfile trims blanks and lowercases; an unknown value fails with a message quoting
  // it.
  EXPECT_EQ(*NormalizeProfile(" Combined "), "combined");
  EXPECT_EQ(NormalizeProfile("full").error().message(),
            "monitoring profile must be infrastructure, apm or combined, not \"full\"");
  struct Case {
    bool enabled;
    std::string profile;
    std::string want;
  };
  // Disabled APM always means infrastructure. Enabled APM with an empty or invalid profile falls
  // back to combined, and valid values are normalised first, so " APM" gives apm.
  for (const Case& c : std::vector<Case>{{false, "combined", "infrastructure"},
                                         {true, "", "combined"},
                                         {true, "bogus", "combined"},
                                         {false, "bogus", "infrastructure"},
                                         {true, " APM", "apm"},
                                         {true, "infrastructure", "infrastructure"}}) {
    config::Config cfg = config::Default();
    cfg.apm.enabled = c.enabled;
    cfg.apm.profile = c.profile;
    EXPECT_EQ(EffectiveProfile(cfg), c.want) << c.enabled << " " << c.profile;
  }
}

TEST(ClockSkewMessage, RoundsToWholeSecondsInCompactForm) {
  // 130.4 s rounds to 130 s, printed as 2m10s. A negative skew keeps its sign and zero minutes are
  // still written, as in -1h0m5s.
  EXPECT_EQ(ClockSkewMessage(130s + 400ms),
            "clock skew: local clock differs from controller by 2m10s; check this host's "
            "NTP/time sync");
  EXPECT_EQ(ClockSkewMessage(-(1h + 5s)),
            "clock skew: local clock differs from controller by -1h0m5s; check this host's "
            "NTP/time sync");
  // A half second rounds up: 121.5 s gives 2m2s.
  EXPECT_NE(ClockSkewMessage(121s + 500ms).find("by 2m2s;"), std::string::npos);
}

TEST_F(HeartbeatTest, ReplyIsActedOnInItsFixedOrder) {
  // The lock guards events because the request logger is called by the fake controller, which may
  // be handling requests on another thread.
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  };
  // Cleared so the check inside poll_config proves the reply's apm status was stored before the
  // poll.
  status_.apm.reset();
  FakeTracker tracker;
  deps_->updates = &tracker;
  // The config poll runs first; the expectations inside it check which parts of the reply have
  // already been applied at that moment.
  deps_->poll_config = [&](const Context&, bool force) {
    EXPECT_FALSE(force);
    // Backpressure, gzip and the APM status are already in place.
    EXPECT_TRUE(supervisor_.next_attempt_at.has_value());
    EXPECT_TRUE(clients_.uploader->gzip_uploads());
    EXPECT_TRUE(status_.apm.has_value());
    EXPECT_TRUE(tracker.requests.empty());
    note("config");
    cfg_.update_ring = "beta";  // the poll may replace the configuration
  };
  tracker.on_request = [&] { note("update"); };
  fc_.SetRequestLogger([&](const RecordedRequest& r) {
    if (r.path == kPoll) note("commands");
  });
  // Every command poll gets an empty reply, so the step only notes that it polled.
  fc_.Handle("POST", kPoll, [](const RecordedRequest&) {
    return ScriptedReply::Json(200, R"({"has_commands":false,"commands":[]})");
  });
  ReplyHeartbeat({{"ok", true},
                  {"backpressure", {{"retry_after_s", 90}, {"reason", "busy"}}},
                  {"accepts_gzip", true},
                  {"apm", {{"available", true}, {"state", "ingesting"}}},
                  {"config_etag", "etag-2"},
                  {"desired_version", "9.9.0"},
                  {"has_commands", true}});

  SendHeartbeatNow(*deps_);

  // The configuration poll, then the update request, then the command poll.
  EXPECT_EQ(events, (std::vector<std::string>{"config", "update", "commands"}));
  // retry_after_s of 90 sets both the supervisor's next attempt and the reported retry time to
  // now_ plus 90 s.
  EXPECT_EQ(supervisor_.next_attempt_at, now_ + 90s);
  EXPECT_EQ(status_.next_retry_at, now_ + 90s);
  EXPECT_EQ(LogCount("controller requested backpressure: pausing uploads for 90s (busy)"), 1);
  ASSERT_TRUE(status_.apm.has_value());
  EXPECT_EQ(status_.apm->state, "ingesting");
  ASSERT_EQ(tracker.requests.size(), 1u);
  EXPECT_EQ(tracker.requests[0].version, "9.9.0");
  // The ring comes from cfg_ as changed inside poll_config, not as it was when the step started.
  EXPECT_EQ(tracker.requests[0].ring, "beta") << "later steps see the polled configuration";
  EXPECT_FALSE(tracker.requests[0].manual);
  EXPECT_TRUE(tracker.requests[0].with_client);
}

TEST_F(HeartbeatTest, GzipSwitchFollowsEachReply) {
  ReplyHeartbeat({{"ok", true}, {"accepts_gzip", true}});
  SendHeartbeatNow(*deps_);
  EXPECT_TRUE(clients_.uploader->gzip_uploads());

  ReplyHeartbeat({{"ok", true}});
  SendHeartbeatNow(*deps_);
  // gzip is set anew from every reply, not switched on for good.
  EXPECT_FALSE(clients_.uploader->gzip_uploads()) << "a reply without the key switches it off";
}

TEST_F(HeartbeatTest, ReplyWithoutAPMKeepsThePreviousControllerStatus) {
  model::APMStatus previous;
  previous.state = "ingesting";
  status_.apm = previous;
  // With no apm key in the reply, status_.apm keeps the controller status it already had.
  ReplyHeartbeat({{"ok", true}});
  SendHeartbeatNow(*deps_);
  ASSERT_TRUE(status_.apm.has_value());
  EXPECT_EQ(status_.apm->state, "ingesting");
}

TEST_F(HeartbeatTest, ConfigurationETagTriggersAConditionalPollOnlyWhenItDiffers) {
  // The agent already holds etag-1. An empty etag and the same etag trigger nothing; only etag-2
  // causes one unforced poll.
  cfg_.config_etag = "etag-1";
  std::vector<bool> polls;
  deps_->poll_config = [&](const Context&, bool force) { polls.push_back(force); };
  for (const char* etag : {"", "etag-1", "etag-2"}) {
    ReplyHeartbeat({{"ok", true}, {"config_etag", etag}});
    SendHeartbeatNow(*deps_);
  }
  EXPECT_EQ(polls, std::vector<bool>{false});
}

TEST_F(HeartbeatTest, WithoutPollerOrTrackerTheReplyIsNotedOnceAndNothingIsFaked) {
  // Two heartbeats with the same reply, to show that each notice is logged once, not once per
  // reply.
  for (int i = 0; i < 2; ++i) {
    ReplyHeartbeat({{"ok", true}, {"config_etag", "etag-9"}, {"desired_version", "2.0.0"}});
    SendHeartbeatNow(*deps_);
  }
  EXPECT_EQ(LogCount("controller configuration polling is not available in this build"), 1);
  EXPECT_EQ(LogCount("self-update is not available in this build"), 1);
  // With no poller the etag is not stored, so a later poller still sees the configuration as
  // changed.
  EXPECT_TRUE(cfg_.config_etag.empty());
  EXPECT_FALSE(status_.last_config_poll.has_value());
  EXPECT_FALSE(status_.update.has_value());
}

TEST_F(HeartbeatTest, DesiredVersionRequestsAnUpdateOnlyForAnotherVersion) {
  FakeTracker tracker;
  deps_->updates = &tracker;
  const std::string running = kAgentVersion;
  // A version too long to keep and send back is ignored, noted once.
  for (json version :
       {json(nullptr), json(""), json(kAgentVersion), json("v" + running), json(running + ".0"),
        json("9.9.0"), json("9.9.0"), json(std::string(300000, '9')), json("1.0.0"),
        json(std::string(300000, '9'))}) {
    ReplyHeartbeat({{"ok", true}, {"desired_version", version}});
    SendHeartbeatNow(*deps_);
  }
  EXPECT_EQ(LogCount("controller requests an agent version of 300000 bytes, more than the 256 "
                     "allowed; ignored"),
            1);
  ASSERT_EQ(tracker.requests.size(), 3u);
  EXPECT_EQ(tracker.requests[0].version, "9.9.0");
  EXPECT_EQ(tracker.requests[1].version, "9.9.0");
  EXPECT_EQ(tracker.requests[2].version, "1.0.0");
  // With no ring configured, requests use the default ring "stable".
  EXPECT_EQ(tracker.requests[0].ring, "stable");
}

// The running version spelt otherwise by the controller ("v" before it, ".0"
// after it) is no update request: nothing is recorded or reported, and no
// attempt is written.
TEST_F(HeartbeatTest, DesiredVersionSpeltOtherwiseIsTheRunningOne) {
  // A real tracker, so the test can check that it records nothing and writes no attempt file.
  std::shared_ptr<SelfUpdateTracker> tracker =
      SelfUpdateTracker::New(paths_.StateDir, paths_.LogDir, kAgentVersion);
  deps_->updates = tracker.get();
  const std::string running = kAgentVersion;
  // Leading and trailing blanks, extra ".0" parts, a "v" prefix and a "-hotfix" suffix all count
  // as the running version.
  for (const std::string& version : {"v" + running, running + ".0", " " + running + " ",
                                     "v" + running + ".0.0", running + "-hotfix"}) {
    SCOPED_TRACE(version);
    ReplyHeartbeat({{"ok", true}, {"desired_version", version}});
    SendHeartbeatNow(*deps_);
    EXPECT_FALSE(tracker->Status().has_value()) << tracker->Status()->error;
  }
  // The next heartbeat carries no update record.
  SendHeartbeatNow(*deps_);
  EXPECT_FALSE(status_.update.has_value());
  EXPECT_FALSE(LastHeartbeatBody().contains("update")) << LastHeartbeatBody().dump();
  // No attempt file may be left in the state directory after these non-requests.
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(paths_.StateDir) / "update-attempt.json"));

  // An older version is still refused as a downgrade.
  ReplyHeartbeat({{"ok", true}, {"desired_version", "v1.14.1"}});
  SendHeartbeatNow(*deps_);
  ASSERT_TRUE(tracker->Status().has_value());
  EXPECT_EQ(tracker->Status()->error, "refusing to downgrade from " + running + " to v1.14.1");
}

// Where this system runs no setup packages, a desired version asks the
// controller for no manifest and no package: the refusal is recorded and
// reaches the next heartbeat, and the same version is not tried again until
// the controller asks for another one. Where it runs them, the controller
// is asked.
TEST_F(HeartbeatTest, DesiredVersionWithoutSetupPackagesIsRefusedOncePerVersion) {
  // Clears the override when the test ends, even if an assertion returns early.
  struct Restore {
    ~Restore() { selfupdate::SetRunsSetupPackagesForTesting(std::nullopt); }
  } restore;
  const std::string why =
      "self-update is not available on Linux: install the new program by hand (see Running the "
      "agent on Linux: Upgrade and roll back)";
  const std::string manifest_path = "/api/v1/agents/packages/manifest";

  // Makes the tracker behave as on a system that runs no setup packages.
  selfupdate::SetRunsSetupPackagesForTesting(false);
  std::shared_ptr<SelfUpdateTracker> tracker =
      SelfUpdateTracker::New(paths_.StateDir, paths_.LogDir, kAgentVersion);
  deps_->updates = tracker.get();
  ReplyHeartbeat({{"ok", true}, {"desired_version", "9.9.0"}});
  SendHeartbeatNow(*deps_);
  ASSERT_TRUE(tracker->Status().has_value());
  const model::UpdateStatus refused = *tracker->Status();
  EXPECT_EQ(refused.state, "failed");
  EXPECT_EQ(refused.error, why);
  EXPECT_EQ(refused.target_version, "9.9.0");

  // The next heartbeat carries the refusal; its reply asks the same again.
  for (int i = 0; i < 2; ++i) {
    ReplyHeartbeat({{"ok", true}, {"desired_version", "9.9.0"}});
    SendHeartbeatNow(*deps_);
    json body = LastHeartbeatBody();
    ASSERT_TRUE(body.contains("update")) << body.dump();
    EXPECT_EQ(body["update"]["state"], "failed");
    EXPECT_EQ(body["update"]["error"], why);
    EXPECT_EQ(body["update"]["target_version"], "9.9.0");
  }
  EXPECT_EQ(tracker->Status()->updated_at, refused.updated_at) << "not tried again";
  EXPECT_EQ(LogCount("self-update: upgrade failed: " + why), 1);

  // Another version is a new request, refused the same way.
  ReplyHeartbeat({{"ok", true}, {"desired_version", "9.9.1"}});
  SendHeartbeatNow(*deps_);
  EXPECT_EQ(tracker->Status()->target_version, "9.9.1");
  EXPECT_EQ(tracker->Status()->error, why);
  EXPECT_EQ(LogCount("self-update: upgrade failed: " + why), 2);
  // While setup packages are off, no request other than heartbeats reaches the controller: no
  // manifest and no package download.
  for (const auto& r : fc_.Requests()) EXPECT_EQ(r.path, kHeartbeat) << r.target;

  // The same tracker where setup packages run asks the controller.
  selfupdate::SetRunsSetupPackagesForTesting(true);
  ReplyHeartbeat({{"ok", true}, {"desired_version", "9.9.2"}});
  SendHeartbeatNow(*deps_);
  // The update request runs in the background, so the test waits up to 30 s for it to finish
  // before counting manifest requests.
  ASSERT_TRUE(tracker->WaitIdle(30s));
  auto manifests = fc_.RequestsTo("GET", manifest_path);
  ASSERT_EQ(manifests.size(), 1u);
  // The manifest query names the version the controller asked for.
  EXPECT_NE(manifests[0].query.find("version=9.9.2"), std::string::npos) << manifests[0].query;
}

// A settled update stays until a heartbeat has carried it: an agent that is
// started again before (or whose heartbeat failed) still reports it.
TEST_F(HeartbeatTest, ASettledUpdateReachesAHeartbeatBeforeItsRecordGoes) {
  // An attempt whose target is the running version and whose setup was launched reads as an update
  // that finished before this start.
  UpdateAttempt a;
  a.target_version = kAgentVersion;
  a.from_version = "1.0.0";
  a.started_at = now_ - 1h;
  a.setup_launched = true;
  const std::string attempt_path =
      PathToUtf8(PathFromUtf8(paths_.StateDir) / std::string(kUpdateAttemptFile));
  // Both calls return an error value that is empty on success.
  ASSERT_FALSE(platform::CreateDirectories(paths_.StateDir, 0700));
  ASSERT_FALSE(platform::WriteFileInPlace(attempt_path, model::Dump(ToJson(a)), 0600));

  std::shared_ptr<SelfUpdateTracker> tracker =
      SelfUpdateTracker::New(paths_.StateDir, paths_.LogDir, kAgentVersion);
  deps_->updates = tracker.get();
  // A failed heartbeat must leave the attempt file in place, because the result has not reached
  // the controller yet.
  fc_.Enqueue("POST", kHeartbeat, ScriptedReply::Json(503, R"({"error":"busy"})"));
  SendHeartbeatNow(*deps_);
  ASSERT_FALSE(status_.last_heartbeat_error.empty());
  EXPECT_TRUE(std::filesystem::exists(PathFromUtf8(attempt_path)));

  // Started again before a heartbeat got through.
  tracker = SelfUpdateTracker::New(paths_.StateDir, paths_.LogDir, kAgentVersion);
  deps_->updates = tracker.get();
  ReplyHeartbeat({{"ok", true}});
  SendHeartbeatNow(*deps_);
  json body = LastHeartbeatBody();
  ASSERT_TRUE(body.contains("update")) << body.dump();
  EXPECT_EQ(body["update"]["state"], "succeeded");
  EXPECT_EQ(body["update"]["target_version"], kAgentVersion);
  // Once a successful heartbeat has carried the result, the file is removed, so a fresh tracker
  // has no status to report.
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(attempt_path)));
  EXPECT_FALSE(
      SelfUpdateTracker::New(paths_.StateDir, paths_.LogDir, kAgentVersion)->Status().has_value());
}

TEST_F(HeartbeatTest, CommandsArePolledOnlyWhenTheReplySaysSo) {
  // The poll reply itself says has_commands true; the count of 1 below shows that this does not
  // trigger another poll in the same step.
  fc_.Handle("POST", kPoll, [](const RecordedRequest&) {
    return ScriptedReply::Json(200, R"({"has_commands":true,"commands":[]})");
  });
  ReplyHeartbeat({{"ok", true}, {"has_commands", false}});
  SendHeartbeatNow(*deps_);
  EXPECT_TRUE(fc_.RequestsTo("POST", kPoll).empty());

  ReplyHeartbeat({{"ok", true}, {"has_commands", true}});
  SendHeartbeatNow(*deps_);
  EXPECT_EQ(fc_.RequestsTo("POST", kPoll).size(), 1u);
}

TEST_F(HeartbeatTest, ClockSkewBeyond120SecondsIsReported) {
  // Exactly 120 s is within the limit: the skew is recorded but not reported.
  ReplyHeartbeat(ServerTimeReply(120s));
  SendHeartbeatNow(*deps_);
  EXPECT_DOUBLE_EQ(status_.clock_skew_seconds, 120.0);
  EXPECT_TRUE(status_.last_heartbeat_error.empty());
  EXPECT_EQ(LogCount("clock skew"), 0);

  // At 121 s the message is logged and stored as the heartbeat error.
  ReplyHeartbeat(ServerTimeReply(121s));
  SendHeartbeatNow(*deps_);
  EXPECT_DOUBLE_EQ(status_.clock_skew_seconds, 121.0);
  EXPECT_EQ(status_.last_heartbeat_error,
            "clock skew: local clock differs from controller by 2m1s; check this host's NTP/time "
            "sync");
  EXPECT_EQ(LogCount("clock skew: local clock differs from controller by 2m1s"), 1);
  // The heartbeat still counts as successful.
  EXPECT_EQ(status_.auth_state, "ok");
  // Skew triggers no backoff, unlike a failed request.
  EXPECT_FALSE(supervisor_.next_attempt_at.has_value());

  // The local clock behind the controller.
  ReplyHeartbeat(ServerTimeReply(-(1h + 5s)));
  SendHeartbeatNow(*deps_);
  EXPECT_DOUBLE_EQ(status_.clock_skew_seconds, -3605.0);
  EXPECT_EQ(LogCount("by -1h0m5s;"), 1);
}

TEST_F(HeartbeatTest, UptimeCountsFromTheCurrentBootNotTheStoredOne) {
  now_ = Now();
  const OptionalTime current_boot = identity::CurrentBootTime();
  ASSERT_TRUE(current_boot.has_value()) << "this host's boot time is known";
  // The identity was created years before the last reboot.
  result_.identity.boot_time = *current_boot - 24h * 365 * 3;
  ReplyHeartbeat({{"ok", true}});
  SendHeartbeatNow(*deps_);
  json hb = LastHeartbeatBody();
  ASSERT_FALSE(hb.is_null());
  const int64_t want = UptimeSeconds(current_boot, now_);
  const int64_t stale = UptimeSeconds(result_.identity.boot_time, now_);
  EXPECT_EQ(hb.value("uptime_seconds", int64_t{0}), want);
  EXPECT_LT(hb.value("uptime_seconds", int64_t{0}), stale);
}

TEST_F(HeartbeatTest, ControllerTimesBeyondTheClockRangeKeepTheSkewSign) {
  // Server times at the far ends of the range, where the difference from the local clock is very
  // large, must still give the right sign to both the skew value and the message.
  const struct {
    const char* server_time;
    bool local_ahead;
  } cases[] = {
      {"0001-01-02T00:00:00Z", true},
      {"1000-06-01T00:00:00Z", true},
      {"9999-12-31T23:59:59Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_time);
    ReplyHeartbeat({{"ok", true}, {"server_time", c.server_time}});
    SendHeartbeatNow(*deps_);
    if (c.local_ahead) {
      EXPECT_GT(status_.clock_skew_seconds, 0);
    } else {
      EXPECT_LT(status_.clock_skew_seconds, 0);
    }
    const std::string& text = status_.last_heartbeat_error;
    EXPECT_EQ(text.rfind("clock skew: local clock differs from controller by ", 0), 0u) << text;
    // "by -" appears only when the local clock is behind the controller.
    EXPECT_EQ(text.find("by -") == std::string::npos, c.local_ahead) << text;
  }
}

TEST_F(HeartbeatTest, SkewIsLoggedAgainOnlyWhenItMovedByMoreThan30Seconds) {
  // 200 s is logged. 220 s moved only 20 s from 200 s, so it is not. 240 s moved 40 s and is
  // logged. 270 s moved exactly 30 s, which is not more than 30, so it is not.
  for (auto skew : {200s, 220s, 240s, 270s}) {
    ReplyHeartbeat(ServerTimeReply(skew));
    SendHeartbeatNow(*deps_);
    EXPECT_NE(status_.last_heartbeat_error.find("clock skew"), std::string::npos)
        << "the error carries the message every time";
  }
  EXPECT_EQ(LogCount("clock skew"), 2);
  EXPECT_EQ(LogCount("by 3m20s;"), 1);
  EXPECT_EQ(LogCount("by 4m0s;"), 1);
  EXPECT_EQ(supervisor_.last_logged_skew, 240s);

  // Back within the limit: forgotten, so the next large skew is logged again.
  ReplyHeartbeat(ServerTimeReply(5s));
  SendHeartbeatNow(*deps_);
  EXPECT_EQ(supervisor_.last_logged_skew, 0s);
  EXPECT_TRUE(status_.last_heartbeat_error.empty());
  ReplyHeartbeat(ServerTimeReply(240s));
  SendHeartbeatNow(*deps_);
  EXPECT_EQ(LogCount("by 4m0s;"), 2);

  // A reply without server_time leaves the skew as it was.
  ReplyHeartbeat({{"ok", true}});
  SendHeartbeatNow(*deps_);
  EXPECT_DOUBLE_EQ(status_.clock_skew_seconds, 240.0);
  EXPECT_EQ(supervisor_.last_logged_skew, 240s);
}

TEST_F(HeartbeatTest, UnauthorizedReplyHandsTheAgentToRecovery) {
  // A 401 reply marks the supervisor unauthorized, which hands the agent to recovery.
  fc_.Enqueue("POST", kHeartbeat, ScriptedReply::Json(401, R"({"error":"bad key"})"));
  SendHeartbeatNow(*deps_);
  EXPECT_TRUE(supervisor_.unauthorized);
  EXPECT_EQ(status_.auth_state, "unauthorized");
  // The heartbeat time is still recorded, but no backoff is scheduled, because recovery takes over
  // from here.
  EXPECT_EQ(status_.last_heartbeat, now_);
  EXPECT_FALSE(status_.last_heartbeat_error.empty());
  EXPECT_EQ(LogCount("controller rejected credentials: "), 1);
  EXPECT_FALSE(supervisor_.next_attempt_at.has_value());
}

TEST_F(HeartbeatTest, MissingEndpointAndFailuresBackOffThenSuccessResets) {
  // No handler: the fake controller answers 404.
  SendHeartbeatNow(*deps_);
  EXPECT_EQ(status_.last_heartbeat_error,
            "agent heartbeat endpoint is not available on this controller yet");
  ASSERT_TRUE(supervisor_.next_attempt_at.has_value());
  EXPECT_GT(*supervisor_.next_attempt_at, now_);
  EXPECT_EQ(status_.next_retry_at, supervisor_.next_attempt_at);
  // Each failure adds one backoff attempt and pushes next_attempt_at past now_;
  // status_.next_retry_at mirrors it.
  EXPECT_EQ(supervisor_.error_backoff.Attempts(), 1);
  EXPECT_FALSE(supervisor_.unauthorized);

  fc_.Enqueue("POST", kHeartbeat, ScriptedReply::Json(500, R"({"error":"down"})"));
  SendHeartbeatNow(*deps_);
  EXPECT_EQ(supervisor_.error_backoff.Attempts(), 2);
  EXPECT_NE(status_.last_heartbeat_error.find("500"), std::string::npos)
      << status_.last_heartbeat_error;

  // A successful reply clears the error, both retry times and the backoff count.
  ReplyHeartbeat({{"ok", true}});
  SendHeartbeatNow(*deps_);
  EXPECT_TRUE(status_.last_heartbeat_error.empty());
  EXPECT_FALSE(supervisor_.next_attempt_at.has_value());
  EXPECT_FALSE(status_.next_retry_at.has_value());
  EXPECT_EQ(supervisor_.error_backoff.Attempts(), 0);
  EXPECT_EQ(status_.auth_state, "ok");
}

}  // namespace
}  // namespace tavrune::agent
