/*
 * Tests the JSON wire form of the control-channel records by checking that Encode writes exact
 * text and Decode reads it back. The golden test pins the encoded bytes of each record, including
 * which keys are written, omitted or written as null. The round-trip test checks that decoding an
 * encoding and encoding it again gives the same text. The decode tests cover optional keys, absent
 * versus empty lists, unknown keys, JSON null, and error messages that name the path to the bad
 * field. The last test covers PolledCommands, which reads each command entry on its own.
 */
#include "model/control.h"

#include <chrono>

#include <gtest/gtest.h>

#include "model/json_helpers.h"

namespace tavrune::model {
namespace {

using namespace std::chrono;
using nlohmann::json;

// kT1 has a millisecond part and encodes as "2026-12-14T09:58:08.123Z", while kT2 falls on a whole
// second and encodes with no fraction, as "10:00:00Z".
const Time kT1 = sys_days(2026y / December / 14) + 9h + 58min + 8s + 123ms;
const Time kT2 = sys_days(2026y / December / 14) + 10h;

// Every field is set so the golden encoding shows the keys an empty heartbeat leaves out, such as
// profile, version, bundles and last_error.
AgentAPMHeartbeat FullAPM() {
  AgentAPMHeartbeat a;
  a.enabled = true;
  a.profile = "combined";
  a.environment = "prod";
  a.state = "active";
  a.gateway = {.listening = true,
               .healthy = true,
               .managed = true,
               .version = "0.98.0",
               .grpc_port = 4317,
               .http_port = 4318};
  a.discovered = 3;
  a.instrumented = 2;
  a.failed = 1;
  a.spans_forwarded_1m = 120;
  a.export_errors_1m = 4;
  a.spool_depth_spans = 10;
  a.spool_bytes = 2048;
  a.dropped_spans_total = 7;
  // The bundles are given out of key order, and the golden text lists "dotnet" before "gateway",
  // so the encoder sorts these keys.
  a.bundles = {{"gateway", "0.98.0"}, {"dotnet", "1.2.0"}};
  a.last_error = "probe failed";
  a.checked_at = kT1;
  return a;
}

// Fills every field of an update status so that each key appears in the golden text and survives
// the round trip.
UpdateStatus FullUpdate() {
  return {.kind = "upgrade",
          .state = "failed",
          .target_version = "1.15.0",
          .target_flavor = "full",
          .target_profile = "combined",
          .from_version = "1.14.2",
          .error = "installer exit code 1603",
          .updated_at = kT2};
}

// Sets last_received_at and message, which the golden text for a default-built APMStatus omits
// entirely.
APMStatus FullAPMStatus() {
  return {.available = true,
          .state = "ok",
          .managed_by = "controller",
          .ingest_path = "/otlp",
          .queue_depth = 5,
          .queue_capacity = 1000,
          .accepted_spans_total = 100,
          .rejected_spans_total = 2,
          .dropped_spans_total = 1,
          .last_received_at = kT1,
          .message = "fine",
          .checked_at = kT2};
}

// One golden case: got is filled by Encode when the table is built, and name labels the case if
// the two texts differ.
struct Golden {
  const char* name;
  std::string got;
  std::string want;
};

TEST(ControlGoldenTest, EncodesEveryRecordExactly) {
  // A default request still encodes six keys with empty strings, while fqdn, primary_ip, the OS
  // fields, install_id and inventory are left out when empty.
  EnrollmentRequest enroll_min;
  // The inventory is given as b then a, and the expected text has "a" first because free-form
  // objects are written with sorted keys.
  EnrollmentRequest enroll_full{.pending_secret = "s3cret",
                                .agent_uid = "uid-1",
                                .hostname = "web01",
                                .platform = "windows",
                                .version = "1.14.2",
                                .fqdn = "web01.corp.example",
                                .primary_ip = "10.0.0.5",
                                .os_name = "Windows Server 2022",
                                .os_version = "10.0.20348",
                                .kernel_or_build = "20348",
                                .architecture = "amd64",
                                .install_id = "i-1",
                                .inventory = {{"b", 2}, {"a", 1}}};
  // Only the version is set, and the minimal heartbeat encodes to that single key, so every other
  // heartbeat field is omitted at its zero or empty value.
  Heartbeat hb_min{.version = "1.14.2"};
  // A default AgentAPMHeartbeat is still written once the optional holds it, with zero counts and
  // the zero time "0001-01-01T00:00:00Z". The partly set update omits its empty keys but keeps
  // updated_at.
  Heartbeat hb_full{.version = "1.14.2",
                    .capabilities = {"network_capture", "apm"},
                    .uptime_seconds = 3600,
                    .queue_depth = 2,
                    .spool_bytes = 4096,
                    .config_hash = "abc",
                    .config_apply_error = "bad config",
                    .apm = AgentAPMHeartbeat{},
                    .update = UpdateStatus{.state = "downloading", .target_version = "1.15.0"},
                    .package_flavor = "full",
                    .monitoring_profile = "combined"};
  // Fills the optional members of the response, so desired_version, backpressure, apm and
  // accepts_gzip appear, where the empty response writes null for the first two and omits the last
  // two.
  HeartbeatResponse hbr_full{.ok = true,
                             .server_time = kT1,
                             .config_etag = "e1",
                             .has_commands = true,
                             .desired_version = "1.15.0",
                             .backpressure = Backpressure{.retry_after_s = 30, .reason = "busy"},
                             .apm = APMStatus{},
                             .accepts_gzip = true};
  // The two watchlists show the rule for optional lists: an empty vector encodes as [] and nullopt
  // encodes as null. The second log filter has empty levels and ids; its golden text keeps
  // "levels":[] but drops "ids".
  AgentConfigResponse cfg_full{
      .config_version = 4,
      .policy_id = "p1",
      .etag = "e4",
      .metric_interval_s = 30,
      .upload_interval_s = 60,
      .process_top_n = 50,
      .service_watchlist = std::vector<std::string>{"W3SVC"},
      .process_watchlist = std::vector<std::string>{},
      .event_log_filters =
          std::vector<EventLogFilter>{{"System", {"error"}, {41, 6008}}, {"Application", {}, {}}},
      .disk_ignore = std::vector<std::string>{"D:"},
      .network_ignore = std::nullopt,
      .cardinality_limits = {{"max_processes", 20}},
      .feature_flags = {{"cpu", false}, {"collect_cpu", true}},
      .update_ring = "beta",
      .signature = "c2ln",
      .signed_at = kT2};
  // With no params or expiry, both keys are still written, as null.
  Command cmd_min{.id = "c1", .command = "status"};
  Command cmd_full{.id = "c2",
                   .command = "network_capture_start",
                   .params = {{"seconds", 60}, {"interface", "eth0"}},
                   .expires_at = kT2};
  // An empty poll writes "commands":[] rather than null.
  CommandPoll poll_empty;
  CommandPoll poll{.has_commands = true, .commands = {cmd_min}};
  // A result with only success set encodes to {"success":true}, with output and error_message
  // omitted.
  CommandResult result_min{.success = true};
  CommandResult result_full{
      .success = false, .output = {{"state", "x"}}, .error_message = "unsupported command: x"};

  // Each expected text is a raw string compared byte for byte, so key order, spacing and time
  // formatting must all match exactly.
  const Golden
      cases[] =
          {
              {"enrollment request, empty", Encode(enroll_min),
               R"({"pending_secret":"","agent_uid":"","hostname":"","platform":"","version":"","architecture":""})"},
              {"enrollment request, full", Encode(enroll_full),
               R"({"pending_secret":"s3cret","agent_uid":"uid-1","hostname":"web01","platform":"windows","version":"1.14.2","fqdn":"web01.corp.example","primary_ip":"10.0.0.5","os_name":"Windows Server 2022","os_version":"10.0.20348","kernel_or_build":"20348","architecture":"amd64","install_id":"i-1","inventory":{"a":1,"b":2}})"},
              {"enrollment response",
               Encode(EnrollmentResponse{.agent_id = "a1", .heartbeat_interval_s = 30}),
               R"({"agent_id":"a1","server_id":"","api_key":"","assigned_agent_uid":"","authorization_state":"","heartbeat_interval_s":30,"config_poll_interval_s":0,"upload_interval_s":0,"policy_id":""})"},
              {"heartbeat, minimal", Encode(hb_min), R"({"version":"1.14.2"})"},
              {"heartbeat, full", Encode(hb_full),
               R"({"version":"1.14.2","capabilities":["network_capture","apm"],"uptime_seconds":3600,"queue_depth":2,"spool_bytes":4096,"config_hash":"abc","config_apply_error":"bad config","apm":{"enabled":false,"gateway":{"listening":false,"healthy":false,"managed":false,"grpc_port":0,"http_port":0},"discovered":0,"instrumented":0,"failed":0,"spans_forwarded_1m":0,"export_errors_1m":0,"spool_depth_spans":0,"spool_bytes":0,"dropped_spans_total":0,"checked_at":"0001-01-01T00:00:00Z"},"update":{"state":"downloading","target_version":"1.15.0","updated_at":"0001-01-01T00:00:00Z"},"package_flavor":"full","monitoring_profile":"combined"})"},
              {"heartbeat response, empty", Encode(HeartbeatResponse{}),
               R"({"ok":false,"server_time":"0001-01-01T00:00:00Z","config_etag":"","has_commands":false,"desired_version":null,"backpressure":null})"},
              {"heartbeat response, full", Encode(hbr_full),
               R"({"ok":true,"server_time":"2026-12-14T09:58:08.123Z","config_etag":"e1","has_commands":true,"desired_version":"1.15.0","backpressure":{"retry_after_s":30,"reason":"busy"},"apm":{"available":false,"state":"","managed_by":"","ingest_path":"","queue_depth":0,"queue_capacity":0,"accepted_spans_total":0,"rejected_spans_total":0,"dropped_spans_total":0,"checked_at":"0001-01-01T00:00:00Z"},"accepts_gzip":true})"},
              {"APM status, full", Encode(FullAPMStatus()), R"({"available":true,"state":"ok","managed_by":"controller","ingest_path":"/otlp","queue_depth":5,"queue_capacity":1000,"accepted_spans_total":100,"rejected_spans_total":2,"dropped_spans_total":1,"last_received_at":"2026-12-14T09:58:08.123Z","message":"fine","checked_at":"2026-12-14T10:00:00Z"})"},
              {"local APM, full", Encode(FullAPM()),
               R"({"enabled":true,"profile":"combined","environment":"prod","state":"active","gateway":{"listening":true,"healthy":true,"managed":true,"version":"0.98.0","grpc_port":4317,"http_port":4318},"discovered":3,"instrumented":2,"failed":1,"spans_forwarded_1m":120,"export_errors_1m":4,"spool_depth_spans":10,"spool_bytes":2048,"dropped_spans_total":7,"bundles":{"dotnet":"1.2.0","gateway":"0.98.0"},"last_error":"probe failed","checked_at":"2026-12-14T09:58:08.123Z"})"},
              {"update status, full", Encode(FullUpdate()),
               R"({"kind":"upgrade","state":"failed","target_version":"1.15.0","target_flavor":"full","target_profile":"combined","from_version":"1.14.2","error":"installer exit code 1603","updated_at":"2026-12-14T10:00:00Z"})"},
              {"config response, empty", Encode(AgentConfigResponse{}),
               R"({"config_version":0,"policy_id":"","etag":"","metric_interval_s":0,"upload_interval_s":0,"process_top_n":0,"service_watchlist":null,"process_watchlist":null,"event_log_filters":null,"disk_ignore":null,"network_ignore":null,"cardinality_limits":{},"feature_flags":{},"update_ring":"","signature":null,"signed_at":"0001-01-01T00:00:00Z"})"},
              {"config response, full", Encode(cfg_full),
               R"({"config_version":4,"policy_id":"p1","etag":"e4","metric_interval_s":30,"upload_interval_s":60,"process_top_n":50,"service_watchlist":["W3SVC"],"process_watchlist":[],"event_log_filters":[{"channel":"System","levels":["error"],"ids":[41,6008]},{"channel":"Application","levels":[]}],"disk_ignore":["D:"],"network_ignore":null,"cardinality_limits":{"max_processes":20},"feature_flags":{"collect_cpu":true,"cpu":false},"update_ring":"beta","signature":"c2ln","signed_at":"2026-12-14T10:00:00Z"})"},
              {"command, minimal", Encode(cmd_min),
               R"({"id":"c1","command":"status","params":null,"expires_at":null})"},
              {"command, full", Encode(cmd_full),
               R"({"id":"c2","command":"network_capture_start","params":{"interface":"eth0","seconds":60},"expires_at":"2026-12-14T10:00:00Z"})"},
              {"command poll, empty", Encode(poll_empty),
               R"({"has_commands":false,"commands":[]})"},
              {"command poll", Encode(poll),
               R"({"has_commands":true,"commands":[{"id":"c1","command":"status","params":null,"expires_at":null}]})"},
              {"command result, success only", Encode(result_min), R"({"success":true})"},
              {"command result, full", Encode(result_full),
               R"({"success":false,"output":{"state":"x"},"error_message":"unsupported command: x"})"},
          };
  // Every case runs even after a failure, because EXPECT_EQ does not stop the loop.
  for (const Golden& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Compares the two encodings instead of the records, so the record types need no equality
// operator. A decode failure stops only this call, not the calling test.
template <typename T>
void ExpectRoundTrip(const T& record, const char* name) {
  std::string first = Encode(record);
  Result<T> back = Decode<T>(first);
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().message();
  EXPECT_EQ(Encode(*back), first) << name;
}

TEST(ControlRoundTripTest, DecodeOfEncodeGivesTheSameRecord) {
  // The nested inventory object must come back as a nested object.
  ExpectRoundTrip(EnrollmentRequest{.pending_secret = "s", .inventory = {{"os", {{"a", 1}}}}},
                  "enrollment request");
  ExpectRoundTrip(EnrollmentResponse{.agent_id = "a", .api_key = "k", .upload_interval_s = 9},
                  "enrollment response");
  ExpectRoundTrip(Heartbeat{.version = "1.14.2",
                            .capabilities = {"x"},
                            .uptime_seconds = 5,
                            .apm = FullAPM(),
                            .update = FullUpdate()},
                  "heartbeat");
  // desired_version is an empty string rather than nullopt, so it must come back present and
  // empty, and encode as "" instead of null.
  ExpectRoundTrip(HeartbeatResponse{.server_time = kT1,
                                    .desired_version = "",
                                    .backpressure = Backpressure{.retry_after_s = 1},
                                    .apm = FullAPMStatus(),
                                    .accepts_gzip = true},
                  "heartbeat response");
  // A mix of an empty list, a filled list and lists left as nullopt, to check that decoding keeps
  // present-but-empty apart from absent.
  ExpectRoundTrip(
      AgentConfigResponse{.etag = "e",
                          .process_watchlist = std::vector<std::string>{},
                          .event_log_filters = std::vector<EventLogFilter>{{"S", {"e"}, {1}}},
                          .feature_flags = {{"cpu", true}},
                          .signature = "sig",
                          .signed_at = kT2},
      "config response");
  // The first command carries an empty params object and the second carries an expiry, so {} and a
  // time must survive where the defaults encode as null.
  ExpectRoundTrip(CommandPoll{.has_commands = true,
                              .commands = {Command{.id = "1", .params = json::object()},
                                           Command{.id = "2", .expires_at = kT1}}},
                  "command poll");
  // 1.5 checks that a non-integer number inside free-form output survives decode and encode
  // unchanged.
  ExpectRoundTrip(CommandResult{.output = {{"n", 1.5}}, .error_message = "e"}, "command result");
}

// When the reply has no authorization_state key, the decoded value is an empty string. The unknown
// "future" key is ignored and does not cause an error.
TEST(ControlDecodeTest, EnrollmentReplyWithoutAuthorizationStateIsAuthorized) {
  Result<EnrollmentResponse> r = Decode<EnrollmentResponse>(
      R"({"agent_id":"a1","server_id":"s1","api_key":"k","heartbeat_interval_s":15,"future":{"x":1}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->agent_id, "a1");
  EXPECT_EQ(r->server_id, "s1");
  EXPECT_EQ(r->api_key, "k");
  EXPECT_EQ(r->authorization_state, "");
  EXPECT_EQ(r->heartbeat_interval_s, 15);
}

TEST(ControlDecodeTest, HeartbeatReplyOptionalKeys) {
  // One reply body and the values expected after decoding it: desired and server_time as
  // optionals, and whether backpressure is present.
  struct Case {
    const char* body;
    std::optional<std::string> desired;
    bool backpressure;
    bool gzip;
    OptionalTime server_time;
  };
  // The third body shows two rules. "desired_version":"" decodes to an empty string, not nullopt.
  // The zero time "0001-01-01T00:00:00Z" decodes to an empty server_time, the inverse of how an
  // empty time is encoded. Explicit nulls read like missing keys.
  const Case cases[] = {
      {R"({"ok":true})", std::nullopt, false, false, std::nullopt},
      {R"({"desired_version":null,"backpressure":null,"accepts_gzip":false})", std::nullopt, false,
       false, std::nullopt},
      {R"({"desired_version":"","server_time":"0001-01-01T00:00:00Z"})", "", false, false,
       std::nullopt},
      {R"({"desired_version":"1.15.0","backpressure":{"retry_after_s":60},"accepts_gzip":true,
          "server_time":"2026-12-14T09:58:08.123Z","unknown":[1,{"a":null}]})",
       "1.15.0", true, true, kT1},
  };
  for (const Case& c : cases) {
    Result<HeartbeatResponse> r = Decode<HeartbeatResponse>(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->desired_version, c.desired) << c.body;
    EXPECT_EQ(r->backpressure.has_value(), c.backpressure) << c.body;
    EXPECT_EQ(r->accepts_gzip, c.gzip) << c.body;
    EXPECT_EQ(r->server_time, c.server_time) << c.body;
    // None of these bodies carries an apm key, so apm must stay unset.
    EXPECT_FALSE(r->apm.has_value()) << c.body;
  }
  // A backpressure object with a reason, and an apm object, both of which must be read into their
  // optionals.
  Result<HeartbeatResponse> bp = Decode<HeartbeatResponse>(
      R"({"backpressure":{"retry_after_s":60,"reason":"slow down"},"apm":{"available":true}})");
  ASSERT_TRUE(bp.ok());
  EXPECT_EQ(bp->backpressure->retry_after_s, 60);
  EXPECT_EQ(bp->backpressure->reason, "slow down");
  ASSERT_TRUE(bp->apm.has_value());
  EXPECT_TRUE(bp->apm->available);
}

// service_watchlist is [] and must be present and empty. process_watchlist is null and disk_ignore
// is missing, and both must stay nullopt.
TEST(ControlDecodeTest, ConfigReplyListsDistinguishAbsentFromEmpty) {
  Result<AgentConfigResponse> r = Decode<AgentConfigResponse>(
      R"({"etag":"e9","service_watchlist":[],"process_watchlist":null,
          "event_log_filters":[{"channel":"System","levels":["error","warning"]}],
          "cardinality_limits":{"max_processes":20},"feature_flags":{"cpu":false,"collect_cpu":true},
          "signature":"abc","extra_key":true})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->etag, "e9");
  // Keys missing from the body keep their default values, so config_version stays 0.
  EXPECT_EQ(r->config_version, 0);
  ASSERT_TRUE(r->service_watchlist.has_value());
  EXPECT_TRUE(r->service_watchlist->empty());
  EXPECT_FALSE(r->process_watchlist.has_value());
  EXPECT_FALSE(r->disk_ignore.has_value());
  ASSERT_TRUE(r->event_log_filters.has_value());
  ASSERT_EQ(r->event_log_filters->size(), 1u);
  EXPECT_EQ((*r->event_log_filters)[0].channel, "System");
  EXPECT_EQ((*r->event_log_filters)[0].levels, (std::vector<std::string>{"error", "warning"}));
  // A filter with no "ids" key decodes with an empty ids list.
  EXPECT_TRUE((*r->event_log_filters)[0].ids.empty());
  EXPECT_EQ(r->cardinality_limits.at("max_processes"), 20);
  EXPECT_TRUE(r->feature_flags.at("collect_cpu"));
  EXPECT_FALSE(r->feature_flags.at("cpu"));
  EXPECT_EQ(r->signature, "abc");
  // signed_at is missing from the body, so it stays unset.
  EXPECT_FALSE(r->signed_at.has_value());
}

TEST(ControlDecodeTest, CommandExpiryAndParams) {
  Result<CommandPoll> poll = Decode<CommandPoll>(
      R"({"has_commands":true,"commands":[
           {"id":"1","command":"status"},
           {"id":"2","command":"collect_now","params":{"force":true},"expires_at":null},
           {"id":"3","command":"upload_diagnostics","params":{},"expires_at":"2026-12-14T10:00:00Z"}]})");
  ASSERT_TRUE(poll.ok()) << poll.error().message();
  ASSERT_EQ(poll->commands.size(), 3u);
  EXPECT_FALSE(poll->commands[0].expires_at.has_value());
  // A missing params stays JSON null, while an explicit {} stays an object. Callers can therefore
  // tell the two apart.
  EXPECT_TRUE(poll->commands[0].params.is_null());
  EXPECT_FALSE(poll->commands[1].expires_at.has_value());
  EXPECT_EQ(poll->commands[1].params["force"], true);
  EXPECT_EQ(poll->commands[2].expires_at, kT2);
  EXPECT_TRUE(poll->commands[2].params.is_object());
}

TEST(ControlDecodeTest, WrongTypesFailWithTheFieldPath) {
  struct Case {
    const char* body;
    const char* want;
  };
  // Each level of nesting adds a "field \"name\": " prefix. Numbers are described by their text,
  // as in "got number 1", while other values are described by type name. A non-object top level
  // gets no prefix.
  const Case cases[] = {
      {R"({"has_commands":"yes"})", R"(field "has_commands": expected a boolean, got string)"},
      {R"({"backpressure":{"retry_after_s":"60"}})",
       R"(field "backpressure": field "retry_after_s": expected an integer, got string)"},
      {R"({"backpressure":[]})", R"(field "backpressure": expected an object, got array)"},
      {R"({"server_time":"soon"})",
       R"(field "server_time": parsing time "soon": not an RFC 3339 time)"},
      {R"({"desired_version":1})", R"(field "desired_version": expected a string, got number 1)"},
      {R"([1,2])", "expected an object, got array"},
  };
  for (const Case& c : cases) {
    Result<HeartbeatResponse> r = Decode<HeartbeatResponse>(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.want) << c.body;
  }
  // Element indexes count from zero, so the second command is reported as "element 1".
  Result<CommandPoll> bad_params =
      Decode<CommandPoll>(R"({"commands":[{"id":"1"},{"id":"2","params":[1]}]})");
  ASSERT_FALSE(bad_params.ok());
  EXPECT_EQ(bad_params.error().message(),
            R"(field "commands": element 1: field "params": expected an object, got array)");
  Result<AgentConfigResponse> bad_flags =
      Decode<AgentConfigResponse>(R"({"feature_flags":{"cpu":"on"}})");
  ASSERT_FALSE(bad_flags.ok());
  EXPECT_EQ(bad_flags.error().message(),
            R"(field "feature_flags": key "cpu": expected a boolean, got string)");
  // A JSON null is an empty record.
  Result<HeartbeatResponse> null_reply = Decode<HeartbeatResponse>("null");
  ASSERT_TRUE(null_reply.ok());
  EXPECT_FALSE(null_reply->has_commands);
}

// Read entry by entry, a poll keeps every command it can read; an entry that
// cannot be decoded keeps its id when that is a string and says why. Only
// the envelope can fail the whole reply.
TEST(ControlDecodeTest, PolledCommandsAreReadOneByOne) {
  Result<PolledCommands> poll = Decode<PolledCommands>(
      R"({"has_commands":true,"commands":[
           {"id":"1","command":"status"},
           {"id":"2","command":"status","params":[1]},
           {"id":"3","command":"status","expires_at":17},
           {"id":4,"command":"status"},
           "text",
           null,
           {"id":"6","command":"collect_now","params":{"a":1}}]})");
  ASSERT_TRUE(poll.ok()) << poll.error().message();
  // A bad entry keeps its id only when the id is a string. Its command stays empty even when the
  // body has one, and decode_error carries the message from the whole-list reader without the
  // "field \"commands\"" prefix. In the table, entry "3" has "expires_at":17, so it keeps id "3",
  // its command is empty and its error mentions a time text.
  const struct {
    const char* id;
    const char* command;
    const char* error;
  } want[] = {
      {"1", "status", ""},
      {"2", "", R"(field "params": expected an object, got array)"},
      {"3", "", R"(field "expires_at": expected a time text, got number 17)"},
      {"", "", R"(field "id": expected a string, got number 4)"},
      {"", "", "expected an object, got string"},
      {"", "", ""},  // null reads as an empty command, as the whole-list reader has it
      {"6", "collect_now", ""},
  };
  // Seven entries go in and seven come out, so no bad entry is dropped from the list.
  ASSERT_EQ(poll->commands.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(poll->commands[i].id, want[i].id);
    EXPECT_EQ(poll->commands[i].command, want[i].command);
    EXPECT_EQ(poll->commands[i].decode_error, want[i].error);
  }
  EXPECT_EQ(poll->commands[6].params["a"], 1);

  // Faults in the envelope itself, such as commands not being an array, has_commands not being a
  // boolean, or the top level not being an object, fail the whole decode.
  const struct {
    const char* body;
    const char* want;
  } envelopes[] = {
      {R"({"commands":{"id":"1"}})", R"(field "commands": expected an array, got object)"},
      {R"({"has_commands":"yes","commands":[]})",
       R"(field "has_commands": expected a boolean, got string)"},
      {R"([])", "expected an object, got array"},
  };
  for (const auto& c : envelopes) {
    Result<PolledCommands> r = Decode<PolledCommands>(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.want) << c.body;
  }
  // A null commands list reads as an empty list, not as an error.
  EXPECT_TRUE(Decode<PolledCommands>(R"({"commands":null})")->commands.empty());
}

}  // namespace
}  // namespace tavrune::model
