#include "model/results.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "model/json_helpers.h"

namespace tavrune::model {
namespace {

using namespace std::chrono;
using nlohmann::json;

const Time kT1 = sys_days(2026y / December / 14) + 9h + 58min + 8s + 123ms;
const Time kT2 = sys_days(2026y / December / 14) + 10h;

Batch SampleBatch() {
  Batch b;
  b.agent_id = "a1";
  b.server_id = "s1";
  b.batch_id = "0b7e8f4a-3c5d-4e6f-8a9b-1c2d3e4f5a6b";
  b.sequence_start = 1797242288123000000ULL;
  b.sequence_end = 1797242288123000000ULL;
  b.config_hash = "h";
  b.agent_version = "1.14.2";
  b.collected_at = kT1;
  b.metrics = {
      Metric{.kind = "cpu", .timestamp = kT1, .data = {{"usage_pct", 12.5}, {"cores", 8}}}};
  b.health = {.status = "degraded",
              .queue_depth = 3,
              .spool_bytes = 900,
              .collector_errors = {{"disk_io", "pdh failed"}}};
  return b;
}

NetworkFlow SampleFlow() {
  return {.protocol = "tcp",
          .kind = "connection",
          .direction = "outbound",
          .local_ip = "10.0.0.5",
          .local_port = 50123,
          .remote_ip = "10.0.0.9",
          .remote_port = 443,
          .pid = 4242,
          .process_name = "w3wp.exe",
          .service_name = "W3SVC",
          .state = "established",
          .bytes_sent = 100,
          .bytes_received = 2000,
          .bytes_known = true,
          .first_seen = kT1,
          .last_seen = kT2,
          .samples = 4};
}

struct Golden {
  const char* name;
  std::string got;
  std::string want;
};

TEST(ResultsGoldenTest, EncodesEveryRecordExactly) {
  Batch plain = SampleBatch();
  plain.config_hash.clear();
  plain.health = {.status = "ok"};
  Batch full = SampleBatch();
  full.sent_at = kT2;
  full.inventory = {{"os", {{"name", "Windows"}}}, {"hardware", json::object()}};
  full.events = {EventSummary{.channel = "System", .level = "error", .count = 2, .since = kT1}};
  full.health.last_config_time = kT1;
  full.health.last_successful_upload = kT2;
  full.health.upload_error = "u";
  full.health.config_error = "c";

  NetworkInterfaceTraffic nic_min{.interface_name = "eth0", .timestamp = kT1};
  NetworkInterfaceTraffic nic_full{.interface_name = "Ethernet",
                                   .interface_index = 7,
                                   .timestamp = kT1,
                                   .rx_bytes = 10,
                                   .tx_bytes = 20,
                                   .rx_bps = 1.5,
                                   .tx_bps = std::numeric_limits<double>::quiet_NaN(),
                                   .peak_rx_bps = 2,
                                   .peak_tx_bps = std::numeric_limits<double>::infinity(),
                                   .link_speed_bps = 1000000000,
                                   .receive_link_speed_bps = 1000000000,
                                   .transmit_link_speed_bps = 100000000,
                                   .rx_utilization_pct = 0.25,
                                   .tx_utilization_pct = std::nan("")};
  NetworkCaptureUpload cap_min{.capture_id = "cap1", .status = "running", .started_at = kT1};
  NetworkCaptureUpload cap_full{.capture_id = "cap1",
                                .agent_id = "a1",
                                .server_id = "s1",
                                .status = "failed",
                                .interface_name = "Ethernet",
                                .started_at = kT1,
                                .ends_at = kT2,
                                .samples = 3,
                                .truncated = true,
                                .bytes_available = true,
                                .note = "estats unavailable",
                                .error_message = "boom",
                                .flows = {SampleFlow()},
                                .interfaces = {nic_min}};
  NetworkFlow flow_min;
  ResultsResponse results{.ok = true, .accepted = 1, .errors = {"bad metric"}};

  const Golden cases[] =
      {
          {"batch without inventory", Encode(plain),
           R"({"agent_id":"a1","server_id":"s1","batch_id":"0b7e8f4a-3c5d-4e6f-8a9b-1c2d3e4f5a6b","sequence_start":1797242288123000000,"sequence_end":1797242288123000000,"agent_version":"1.14.2","collected_at":"2026-12-14T09:58:08.123Z","sent_at":"0001-01-01T00:00:00Z","metrics":[{"kind":"cpu","timestamp":"2026-12-14T09:58:08.123Z","data":{"cores":8,"usage_pct":12.5}}],"health":{"status":"ok","queue_depth":0,"spool_bytes":0}})"},
          {"batch, full", Encode(full),
           R"({"agent_id":"a1","server_id":"s1","batch_id":"0b7e8f4a-3c5d-4e6f-8a9b-1c2d3e4f5a6b","sequence_start":1797242288123000000,"sequence_end":1797242288123000000,"config_hash":"h","agent_version":"1.14.2","collected_at":"2026-12-14T09:58:08.123Z","sent_at":"2026-12-14T10:00:00Z","metrics":[{"kind":"cpu","timestamp":"2026-12-14T09:58:08.123Z","data":{"cores":8,"usage_pct":12.5}}],"inventory":{"hardware":{},"os":{"name":"Windows"}},"events":[{"channel":"System","level":"error","count":2,"since":"2026-12-14T09:58:08.123Z"}],"health":{"status":"degraded","last_config_time":"2026-12-14T09:58:08.123Z","last_successful_upload":"2026-12-14T10:00:00Z","queue_depth":3,"spool_bytes":900,"collector_errors":{"disk_io":"pdh failed"},"upload_error":"u","config_error":"c"}})"},
          {"empty batch", Encode(Batch{}),
           R"({"agent_id":"","server_id":"","batch_id":"","sequence_start":0,"sequence_end":0,"agent_version":"","collected_at":"0001-01-01T00:00:00Z","sent_at":"0001-01-01T00:00:00Z","metrics":[],"health":{"status":"","queue_depth":0,"spool_bytes":0}})"},
          {"metric without data", Encode(Metric{.kind = "cpu"}),
           R"({"kind":"cpu","timestamp":"0001-01-01T00:00:00Z","data":null})"},
          {"event summary, full",
           Encode(EventSummary{.channel = "System",
                               .since = kT2,
                               .labels = {{"b", "2"}, {"a", "1"}},
                               .last_error = "x"}),
           R"({"channel":"System","level":"","count":0,"since":"2026-12-14T10:00:00Z","labels":{"a":"1","b":"2"},"last_error":"x"})"},
          {"results response", Encode(results),
           R"({"ok":true,"accepted":1,"rejected":0,"duplicates":0,"backpressure":null,"errors":["bad metric"]})"},
          {"flow, empty", Encode(flow_min), R"({"protocol":"","kind":"","direction":"","local_ip":"","local_port":0,"remote_ip":"","remote_port":0,"pid":0,"process_name":"","state":"","bytes_sent":0,"bytes_received":0,"bytes_known":false,"first_seen":"0001-01-01T00:00:00Z","last_seen":"0001-01-01T00:00:00Z","samples":0})"},
          {"flow, full", Encode(SampleFlow()),
           R"({"protocol":"tcp","kind":"connection","direction":"outbound","local_ip":"10.0.0.5","local_port":50123,"remote_ip":"10.0.0.9","remote_port":443,"pid":4242,"process_name":"w3wp.exe","service_name":"W3SVC","state":"established","bytes_sent":100,"bytes_received":2000,"bytes_known":true,"first_seen":"2026-12-14T09:58:08.123Z","last_seen":"2026-12-14T10:00:00Z","samples":4})"},
          {"interface traffic, minimal", Encode(nic_min),
           R"({"interface":"eth0","timestamp":"2026-12-14T09:58:08.123Z","rx_bytes":0,"tx_bytes":0,"rx_bps":0.0,"tx_bps":0.0,"peak_rx_bps":0.0,"peak_tx_bps":0.0})"},
          {"interface traffic, full, non-finite rates as 0", Encode(nic_full),
           R"({"interface":"Ethernet","interface_index":7,"timestamp":"2026-12-14T09:58:08.123Z","rx_bytes":10,"tx_bytes":20,"rx_bps":1.5,"tx_bps":0.0,"peak_rx_bps":2.0,"peak_tx_bps":0.0,"link_speed_bps":1000000000,"receive_link_speed_bps":1000000000,"transmit_link_speed_bps":100000000,"rx_utilization_pct":0.25})"},
          {"capture without flows", Encode(cap_min),
           R"({"capture_id":"cap1","agent_id":"","server_id":"","status":"running","started_at":"2026-12-14T09:58:08.123Z","ends_at":"0001-01-01T00:00:00Z","samples":0,"truncated":false,"bytes_available":false,"flows":[]})"},
          {"capture, full", Encode(cap_full),
           R"({"capture_id":"cap1","agent_id":"a1","server_id":"s1","status":"failed","interface":"Ethernet","started_at":"2026-12-14T09:58:08.123Z","ends_at":"2026-12-14T10:00:00Z","samples":3,"truncated":true,"bytes_available":true,"note":"estats unavailable","error_message":"boom","flows":[)" +
               Encode(SampleFlow()) + "],\"interfaces\":[" + Encode(nic_min) + "]}"},
          {"diagnostics, minimal",
           Encode(DiagnosticsRequest{.agent_id = "a1", .file_name = "agent.log"}),
           R"({"agent_id":"a1","file_name":"agent.log","file_size":0,"sha256":""})"},
          {"diagnostics, full",
           Encode(DiagnosticsRequest{.agent_id = "a1",
                                     .file_name = "agent.log",
                                     .file_size = 1234,
                                     .sha256 = "ab12",
                                     .diagnostic_id = "d1",
                                     .notes = "n"}),
           R"({"agent_id":"a1","file_name":"agent.log","file_size":1234,"sha256":"ab12","diagnostic_id":"d1","notes":"n"})"},
      };
  for (const Golden& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ResultsGoldenTest, OutsideTextNeverBreaksTheEncoder) {
  Batch b = SampleBatch();
  b.metrics[0].data["name"] = std::string("svc\xff");
  b.health.collector_errors["services"] = std::string("access \xc3 denied");
  std::string text = Encode(b);
  EXPECT_NE(text.find("\"name\":\"svc\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(text.find("\"services\":\"access \xEF\xBF\xBD denied\""), std::string::npos);
}

template <typename T>
void ExpectRoundTrip(const T& record, const char* name) {
  std::string first = Encode(record);
  Result<T> back = Decode<T>(first);
  ASSERT_TRUE(back.ok()) << name << ": " << back.error().message();
  EXPECT_EQ(Encode(*back), first) << name;
}

TEST(ResultsRoundTripTest, DecodeOfEncodeGivesTheSameRecord) {
  Batch b = SampleBatch();
  b.inventory = {{"software", json::array({{{"name", "x"}, {"version", "1"}}})}};
  b.metrics.push_back(Metric{.kind = "agent_health",
                             .timestamp = kT2,
                             .data = {{"nested", {{"list", {1, 2.5, "x", true, nullptr}}}}}});
  ExpectRoundTrip(b, "batch");
  ExpectRoundTrip(Batch{}, "empty batch");
  ExpectRoundTrip(ResultsResponse{.rejected = 2, .backpressure = Backpressure{.retry_after_s = 5}},
                  "results response");
  ExpectRoundTrip(NetworkCaptureUpload{.capture_id = "c",
                                       .flows = {SampleFlow()},
                                       .interfaces = {NetworkInterfaceTraffic{.interface_name = "e",
                                                                              .rx_bps = 3.25}}},
                  "capture");
  ExpectRoundTrip(DiagnosticsRequest{.file_size = 9, .diagnostic_id = "d"}, "diagnostics");
}

TEST(ResultsDecodeTest, SpooledBatchKeepsEveryValue) {
  Batch b = SampleBatch();
  Result<Batch> back = Decode<Batch>(Encode(b));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->sequence_start, b.sequence_start);
  EXPECT_EQ(back->sequence_end, b.sequence_start);  // one metric
  EXPECT_EQ(back->collected_at, kT1);
  EXPECT_FALSE(back->sent_at.has_value());  // zero time while spooled
  ASSERT_EQ(back->metrics.size(), 1u);
  EXPECT_EQ(back->metrics[0].data["usage_pct"], 12.5);
  EXPECT_EQ(back->health.collector_errors.at("disk_io"), "pdh failed");
  EXPECT_TRUE(back->inventory.is_null());
}

TEST(ResultsDecodeTest, ResultsReplyWithExtraKeysAndWithoutOk) {
  Result<ResultsResponse> r = Decode<ResultsResponse>(
      R"({"accepted":0,"rejected":3,"errors":["metric 0: missing kind","x"],"trace_id":"t","backpressure":{"retry_after_s":9}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->rejected, 3);
  EXPECT_EQ(r->errors, (std::vector<std::string>{"metric 0: missing kind", "x"}));
  ASSERT_TRUE(r->backpressure.has_value());

  Result<ResultsResponse> bad = Decode<ResultsResponse>(R"({"errors":[1]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(field "errors": element 0: expected a string, got number 1)");
  Result<Batch> bad_data = Decode<Batch>(R"({"metrics":[{"kind":"cpu","data":[1]}]})");
  ASSERT_FALSE(bad_data.ok());
  EXPECT_EQ(bad_data.error().message(),
            R"(field "metrics": element 0: field "data": expected an object, got array)");
  Result<NetworkFlow> bad_port = Decode<NetworkFlow>(R"({"local_port":-1})");
  ASSERT_FALSE(bad_port.ok());
  EXPECT_EQ(bad_port.error().message(), R"(field "local_port": number -1 out of range)");
}

}  // namespace
}  // namespace tavrune::model
