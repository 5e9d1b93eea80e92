#include "model/status.h"

#include <chrono>

#include <gtest/gtest.h>

#include "model/json_helpers.h"

namespace tavrune::model {
namespace {

using namespace std::chrono;

const Time kStart = sys_days(2026y / December / 14) + 9h;
const Time kT1 = sys_days(2026y / December / 14) + 9h + 58min + 8s + 123ms;

Status FreshStatus() {
  Status s;
  s.agent_version = "1.14.2";
  s.controller_url = "https://controller.example";
  s.started_at = kStart;
  s.local_apm =
      AgentAPMHeartbeat{.state = "disabled",
                        .gateway = {.managed = true, .grpc_port = 4317, .http_port = 4318},
                        .checked_at = kStart};
  return s;
}

TEST(StatusGoldenTest, FreshAgentFileIsIndentedWithoutTrailingNewline) {
  Status s = FreshStatus();
  s.queue_depth = 2;
  s.spool_bytes = 5120;
  s.auth_state = DeriveAuthState("", false, false);
  s.next_retry_at = kT1;
  EXPECT_EQ(EncodeStatusFile(s), R"({
  "agent_id": "",
  "server_id": "",
  "controller_url": "https://controller.example",
  "agent_version": "1.14.2",
  "started_at": "2026-12-14T09:00:00Z",
  "queue_depth": 2,
  "spool_bytes": 5120,
  "quarantined_batches": 0,
  "quarantined_bytes": 0,
  "quarantined_original_bytes": 0,
  "enrolled": false,
  "auth_state": "pending",
  "next_retry_at": "2026-12-14T09:58:08.123Z",
  "local_apm": {
    "enabled": false,
    "state": "disabled",
    "gateway": {
      "listening": false,
      "healthy": false,
      "managed": true,
      "grpc_port": 4317,
      "http_port": 4318
    },
    "discovered": 0,
    "instrumented": 0,
    "failed": 0,
    "spans_forwarded_1m": 0,
    "export_errors_1m": 0,
    "spool_depth_spans": 0,
    "spool_bytes": 0,
    "dropped_spans_total": 0,
    "checked_at": "2026-12-14T09:00:00Z"
  }
})");
}

TEST(StatusGoldenTest, EveryFieldInOrder) {
  Status s;
  s.agent_id = "a1";
  s.server_id = "s1";
  s.controller_url = "https://c";
  s.agent_version = "1.14.2";
  s.started_at = kStart;
  s.last_collection = kT1;
  s.last_heartbeat = kT1;
  s.last_heartbeat_error = "clock skew";
  s.last_upload = kT1;
  s.last_upload_error = "503";
  s.last_config_poll = kT1;
  s.last_config_error = "bad etag";
  s.queue_depth = 1;
  s.spool_bytes = 2;
  s.quarantined_batches = 3;
  s.quarantined_bytes = 4;
  s.quarantined_original_bytes = 5;
  s.next_upload_retry_at = kT1;
  s.collector_errors = {{"memory", "m"}, {"cpu", "c"}};
  s.enrolled = true;
  s.auth_state = "ok";
  s.clock_skew_seconds = -2.5;
  s.next_retry_at = kT1;
  s.upgrade_state = "x";
  s.update = UpdateStatus{.state = "succeeded"};
  s.apm = APMStatus{.available = true};
  s.local_apm = AgentAPMHeartbeat{};
  const char* want =
      R"({"agent_id":"a1","server_id":"s1","controller_url":"https://c","agent_version":"1.14.2",)"
      R"("started_at":"2026-12-14T09:00:00Z","last_collection":"2026-12-14T09:58:08.123Z",)"
      R"("last_heartbeat":"2026-12-14T09:58:08.123Z","last_heartbeat_error":"clock skew",)"
      R"("last_upload":"2026-12-14T09:58:08.123Z","last_upload_error":"503",)"
      R"("last_config_poll":"2026-12-14T09:58:08.123Z","last_config_error":"bad etag",)"
      R"("queue_depth":1,"spool_bytes":2,"quarantined_batches":3,"quarantined_bytes":4,)"
      R"("quarantined_original_bytes":5,"next_upload_retry_at":"2026-12-14T09:58:08.123Z",)"
      R"("collector_errors":{"cpu":"c","memory":"m"},"enrolled":true,"auth_state":"ok",)"
      R"("clock_skew_seconds":-2.5,"next_retry_at":"2026-12-14T09:58:08.123Z","upgrade_state":"x",)"
      R"("update":{"state":"succeeded","target_version":"","updated_at":"0001-01-01T00:00:00Z"},)"
      R"("apm":{"available":true,"state":"","managed_by":"","ingest_path":"","queue_depth":0,)"
      R"("queue_capacity":0,"accepted_spans_total":0,"rejected_spans_total":0,)"
      R"("dropped_spans_total":0,"checked_at":"0001-01-01T00:00:00Z"},)"
      R"("local_apm":{"enabled":false,"gateway":{"listening":false,"healthy":false,)"
      R"("managed":false,"grpc_port":0,"http_port":0},"discovered":0,"instrumented":0,)"
      R"("failed":0,"spans_forwarded_1m":0,"export_errors_1m":0,"spool_depth_spans":0,)"
      R"("spool_bytes":0,"dropped_spans_total":0,"checked_at":"0001-01-01T00:00:00Z"}})";
  EXPECT_EQ(Encode(s), want);

  Result<Status> back = Decode<Status>(EncodeStatusFile(s));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Encode(*back), want);
}

TEST(StatusGoldenTest, EmptyRecordKeepsOnlyAlwaysWrittenKeys) {
  // No upload yet: last_upload absent, quarantined_batches present as 0; a
  // clock in step with the controller leaves clock_skew_seconds out.
  EXPECT_EQ(Encode(Status{}),
            R"({"agent_id":"","server_id":"","controller_url":"","agent_version":"",)"
            R"("started_at":"0001-01-01T00:00:00Z","queue_depth":0,"spool_bytes":0,)"
            R"("quarantined_batches":0,"quarantined_bytes":0,"quarantined_original_bytes":0,)"
            R"("enrolled":false})");
}

TEST(StatusDecodeTest, ReadsFileWithUnknownAndMissingKeys) {
  Result<Status> s = Decode<Status>(R"({"agent_id":"a1","enrolled":true,"future_key":{"x":[1]},
      "clock_skew_seconds":3,"local_apm":{"state":"active","bundles":{"gateway":"1"}}})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->agent_id, "a1");
  EXPECT_TRUE(s->enrolled);
  EXPECT_EQ(s->clock_skew_seconds, 3.0);
  EXPECT_FALSE(s->started_at.has_value());
  EXPECT_FALSE(s->update.has_value());
  ASSERT_TRUE(s->local_apm.has_value());
  EXPECT_EQ(s->local_apm->bundles.at("gateway"), "1");

  Result<Status> bad = Decode<Status>(R"({"enrolled":"true"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(field "enrolled": expected a boolean, got string)");
}

TEST(StatusAuthStateTest, FirstMatchWins) {
  struct Case {
    const char* enrollment_state;
    bool unauthorized;
    bool enrolled;
    const char* want;
  };
  const Case cases[] = {
      {"revoked", true, true, "revoked"},
      {"revoked", false, false, "revoked"},
      {"Revoked", false, true, "ok"},  // exact match only
      {"pending_approval", true, true, "unauthorized"},
      {"", true, false, "unauthorized"},
      {"", false, true, "ok"},
      {"pending_approval", false, false, "pending"},
      {"", false, false, "pending"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeriveAuthState(c.enrollment_state, c.unauthorized, c.enrolled), c.want)
        << c.enrollment_state << " " << c.unauthorized << " " << c.enrolled;
  }
}

TEST(StatusTest, ControllerUrlIsWrittenWithoutUserInformation) {
  Status s = FreshStatus();
  s.controller_url = "https://admin:s3cret@controller.example:8443/base";
  const std::string text = EncodeStatusFile(s);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("admin"), std::string::npos) << text;
  EXPECT_NE(text.find("\"controller_url\": \"https://controller.example:8443/base\""),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tavrune::model
