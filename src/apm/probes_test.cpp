/*
 * Checks the probes against fixed inputs: log phrases, a metrics text that mixes counted and
 * excluded samples, a temporary folder tree, and a local fake controller serving scripted HTTP
 * replies. The controller is stopped at the end to show that a port with no server yields status
 * 0.
 */
#include "apm/probes.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace tavrune::apm {
namespace {

// The last case shows that a 401 phrase is needed: a 402 status matches neither list.
TEST(ClassifyGatewayLogChunkTest, Phrases) {
  struct Case {
    const char* text;
    bool rejected, failed;
  } cases[] = {
      {"", false, false},
      {"everything fine", false, false},
      {"rpc error: Code = Unauthenticated desc = bad key", true, true},
      {"Permanent error: HTTP Status Code 401, Message=x", true, true},
      {"error: 401 UNAUTHORIZED", true, true},
      {"status_code=401", true, true},
      {"Exporting failed. Will retry", false, true},
      {"failed to export traces", false, true},
      {"Dropping data because sending_queue is full", false, true},
      {"\"dropped_items\": 12", false, true},
      {"status code: 402", false, false},
  };
  for (const Case& c : cases) {
    LogClassification got = ClassifyGatewayLogChunk(c.text);
    EXPECT_EQ(got.credential_rejected, c.rejected) << c.text;
    EXPECT_EQ(got.export_failed, c.failed) << c.text;
  }
}

TEST(ParseGatewayMetricsTest, CountsOnlyTheTraceExporter) {
  const char* text = R"(# HELP otelcol_exporter_sent_spans Number of spans sent.
# TYPE otelcol_exporter_sent_spans counter
otelcol_exporter_sent_spans_total{exporter="otlp_http/tavrune",service_name="gw"} 1000
otelcol_exporter_sent_spans{exporter="otlp_http/tavrune",data_type="traces"} 5
otelcol_exporter_sent_spans{exporter="otlp_http/tavrune",data_type="metrics"} 700
otelcol_exporter_sent_spans{exporter="debug"} 900
otelcol_exporter_sent_spans 800
otelcol_exporter_send_failed_spans{exporter="otlp_http/tavrune",service_instance_id="a b c"} 7.9
otelcol_exporter_enqueue_failed_spans{exporter="otlp_http/tavrune"} NaN
otelcol_exporter_enqueue_failed_spans{exporter="otlp_http/tavrune"} +Inf
otelcol_exporter_enqueue_failed_spans{exporter="otlp_http/tavrune"} -3
otelcol_exporter_enqueue_failed_spans{exporter="otlp_http/tavrune"} 2
otelcol_exporter_queue_size{exporter="otlp_http/tavrune"} 4
otelcol_exporter_queue_size{exporter="otlp_http/tavrune"} 9 1700000000000
otelcol_exporter_queue_capacity{exporter="otlp_http/tavrune"} 5000
)";
  // Sent is 1000 from the `_total` line plus 5 from the traces line; the metrics, debug and
  // unlabelled lines are excluded. Failed is 7.9 truncated to 7. Dropped keeps only the 2 after
  // NaN, +Inf and -3 are refused. The queue size takes the later 9 despite its timestamp, and
  // queue_capacity matches no counted name.
  GatewayMetrics m = ParseGatewayMetrics(text);
  EXPECT_TRUE(m.found);
  EXPECT_TRUE(m.sent_known);
  EXPECT_EQ(m.sent, 1005);
  EXPECT_TRUE(m.failed_known);
  EXPECT_EQ(m.failed, 7);
  EXPECT_TRUE(m.dropped_known);
  EXPECT_EQ(m.dropped, 2);
  EXPECT_TRUE(m.queue_size_known);
  EXPECT_EQ(m.queue_size, 9);
}

TEST(ParseGatewayMetricsTest, NothingFoundAndHugeValues) {
  EXPECT_FALSE(ParseGatewayMetrics("").found);
  // Only the otlp_http/tavrune exporter counts, so this line finds nothing.
  EXPECT_FALSE(ParseGatewayMetrics("otelcol_exporter_sent_spans{exporter=\"x\"} 1\n").found);
  // 1e300 clamps to the int64 maximum, and adding 5 saturates there.
  GatewayMetrics m = ParseGatewayMetrics(
      "otelcol_exporter_sent_spans{exporter=\"otlp_http/tavrune\"} 1e300\n"
      "otelcol_exporter_sent_spans{exporter=\"otlp_http/tavrune\"} 5\n");
  EXPECT_EQ(m.sent, std::numeric_limits<int64_t>::max());
}

TEST(DirectorySizeTest, SumsRegularFiles) {
  testing::TempDir dir;
  EXPECT_EQ(DirectorySize(dir.Join("missing")), 0);
  dir.WriteFile("s/a", "12345");
  dir.WriteFile("s/deep/b", "123");
  // The 5-byte file and the nested 3-byte file sum to 8.
  EXPECT_EQ(DirectorySize(dir.Join("s")), 8);
}

TEST(LoopbackHTTPGetTest, StatusBodyLimitAndNoServer) {
  testing::FakeController fc;
  ASSERT_TRUE(fc.Start().ok());
  fc.Enqueue("GET", "/", testing::ScriptedReply::Text(204, ""));
  fc.Enqueue("GET", "/", testing::ScriptedReply::Text(503, "down"));
  fc.Enqueue("GET", "/metrics", testing::ScriptedReply::Text(200, std::string(5000, 'x')));
  // A limit of 0 still returns the status: the empty 204, and then the 503 whose body is cut to
  // nothing.
  EXPECT_EQ(LoopbackHTTPGet(fc.port(), "/", std::chrono::milliseconds(750), 0).status, 204);
  EXPECT_EQ(LoopbackHTTPGet(fc.port(), "/", std::chrono::milliseconds(750), 0).status, 503);
  // The 5000-byte body is cut at the 100-byte limit yet keeps its 200 status.
  HTTPProbeResult m = LoopbackHTTPGet(fc.port(), "/metrics", std::chrono::milliseconds(750), 100);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body, std::string(100, 'x'));
  const uint16_t port = fc.port();
  fc.Stop();
  // The saved port is reused after Stop, where no server answers.
  EXPECT_EQ(LoopbackHTTPGet(port, "/", std::chrono::milliseconds(750), 0).status, 0);
}

}  // namespace
}  // namespace tavrune::apm
