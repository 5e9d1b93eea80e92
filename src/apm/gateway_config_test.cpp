/*
 * Tests the gateway configuration's quoting, address, identifier and rendering helpers, both
 * against fixed expectations and by parsing the output back with yaml-cpp. The quoting cases cover
 * dollars, escapes, control bytes, invalid and overlong UTF-8, and characters outside the
 * printable table. The rendering tests compare against one golden document and derive the CA-file
 * variant from it by replacing a single line.
 */
#include "apm/gateway_config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "apm/unicode_print.h"

namespace tavrune::apm {
namespace {

TEST(QuoteYAMLTest, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a$b", R"("a$$b")"},
      {"${env:X}", R"("$${env:X}")"},
      {R"(C:\data\apm\storage)", R"("C:\\data\\apm\\storage")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff\xfe end", R"("bad \xff\xfe end")"},
      {"cut \xe2\x82", R"("cut \xe2\x82")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
      {"nbsp\xc2\xa0shy\xc2\xad", R"("nbsp\u00a0shy\u00ad")"},
      {"c1 \xc2\x85", R"("c1 \u0085")"},
      {"bom \xef\xbb\xbf", R"("bom \ufeff")"},
      {"ls \xe2\x80\xa8", R"("ls \u2028")"},
      {"tag \xf3\xa0\x80\x81", R"("tag \U000e0001")"},
      {"private \xf3\xb0\x80\x80", R"("private \U000f0000")"},
  };
  for (const Case& c : cases) {
    // On failure the input is streamed into the message, so the failing case is named.
    EXPECT_EQ(QuoteYAML(c.in), c.want) << c.in;
  }
}

// Probes the edges of the printable table: 0x7F and 0xA0 are rejected beside an accepted 0xA1,
// then a point inside a range, private use, unassigned, and one past the last code point.
TEST(QuoteYAMLTest, PrintableTable) {
  EXPECT_TRUE(IsPrintableRune(' '));
  EXPECT_TRUE(IsPrintableRune('~'));
  EXPECT_FALSE(IsPrintableRune(0x7F));
  EXPECT_FALSE(IsPrintableRune(0xA0));
  EXPECT_TRUE(IsPrintableRune(0xA1));
  EXPECT_TRUE(IsPrintableRune(0x4E00));  // CJK ideograph, inside a First/Last range
  EXPECT_TRUE(IsPrintableRune(0x9FA5));
  EXPECT_FALSE(IsPrintableRune(0xE000));  // private use
  EXPECT_FALSE(IsPrintableRune(0x0378));  // unassigned
  EXPECT_FALSE(IsPrintableRune(0x110000));
}

TEST(QuoteYAMLTest, RoundTripsThroughAYAMLParser) {
  for (std::string text : {"a$b", "C:\\x\\y", "tab\there", "quote\"d", "caf\xc3\xa9"}) {
    // The quoted text is placed as a mapping value, so the parser itself must accept every escape
    // it produces.
    YAML::Node n = YAML::Load("v: " + QuoteYAML(text));
    std::string want;
    for (char c : text) {
      want.push_back(c);
      // The expected value keeps each doubled $, since YAML parsing leaves $$ as it is.
      if (c == '$') want.push_back('$');  // the gateway turns "$$" back into "$"
    }
    EXPECT_EQ(n["v"].as<std::string>(), want);
  }
}

TEST(NetJoinTest, BracketsHostsWithColons) {
  EXPECT_EQ(NetJoin("127.0.0.1", 4317), "127.0.0.1:4317");
  EXPECT_EQ(NetJoin("::1", 4318), "[::1]:4318");
  EXPECT_EQ(GatewayProbeHost(""), "127.0.0.1");
  EXPECT_EQ(GatewayProbeHost(" ::1 "), "127.0.0.1");
  EXPECT_EQ(GatewayProbeHost(" 0.0.0.0 "), "0.0.0.0");
}

// Covers both ends of the 1 to 128 length range, a leading punctuation character, and whitespace,
// a newline or a quote anywhere in the id.
TEST(GatewayIdentifierTest, Pattern) {
  EXPECT_TRUE(ValidGatewayIdentifier("a"));
  EXPECT_TRUE(ValidGatewayIdentifier("agent-1.x_y:z"));
  EXPECT_TRUE(ValidGatewayIdentifier(std::string(128, 'a')));
  EXPECT_FALSE(ValidGatewayIdentifier(std::string(129, 'a')));
  EXPECT_FALSE(ValidGatewayIdentifier(""));
  EXPECT_FALSE(ValidGatewayIdentifier("-a"));
  EXPECT_FALSE(ValidGatewayIdentifier(".a"));
  EXPECT_FALSE(ValidGatewayIdentifier("a b"));
  EXPECT_FALSE(ValidGatewayIdentifier("a\n"));
  EXPECT_FALSE(ValidGatewayIdentifier("a\"b"));
}

// The expected output for Inputs(): a$b in the endpoint appears doubled, the storage folder's
// backslashes are escaped, and verify_tls false gives insecure_skip_verify: true with no ca_file
// line.
const char kGoldenWithoutCA[] = R"(extensions:
  health_check:
    endpoint: "127.0.0.1:13133"
  file_storage:
    directory: "C:\\ProgramData\\Tavrune\\Agent\\apm\\storage"
    create_directory: true
    timeout: 5s
receivers:
  otlp:
    protocols:
      grpc:
        endpoint: "127.0.0.1:4317"
      http:
        endpoint: "127.0.0.1:4318"
processors:
  memory_limiter:
    check_interval: 2s
    limit_mib: 128
    spike_limit_mib: 32
  resource/tavrune:
    attributes:
      - key: tavrune.agent_id
        value: "agent-1"
        action: upsert
      - key: tavrune.server_id
        value: "server:2"
        action: upsert
  batch:
    timeout: 2s
    send_batch_size: 512
    send_batch_max_size: 2048
exporters:
  otlp_http/tavrune:
    endpoint: "https://controller.example:8443/a$$b"
    compression: gzip
    headers:
      Authorization: "Bearer ${env:TAVRUNE_APM_KEY}"
    tls:
      insecure_skip_verify: true
    sending_queue:
      enabled: true
      num_consumers: 2
      sizer: items
      queue_size: 5000
      storage: file_storage
    retry_on_failure:
      enabled: true
      initial_interval: 1s
      max_interval: 30s
      max_elapsed_time: 0s
service:
  extensions: [health_check, file_storage]
  telemetry:
    logs:
      level: info
    metrics:
      level: basic
      readers:
        - pull:
            exporter:
              prometheus:
                host: "127.0.0.1"
                port: 18888
  pipelines:
    traces:
      receivers: [otlp]
      processors: [memory_limiter, resource/tavrune, batch]
      exporters: [otlp_http/tavrune]
)";

// The values exercise the quoting: a colon in the server id, a dollar in the endpoint and
// backslashes in the folder. ca_file stays empty, so the tls block has a single line.
GatewayConfigInputs Inputs() {
  GatewayConfigInputs in;
  in.probe_host = "127.0.0.1";
  in.agent_id = "agent-1";
  in.server_id = "server:2";
  in.exporter_endpoint = "https://controller.example:8443/a$b";
  in.verify_tls = false;
  in.storage_folder = R"(C:\ProgramData\Tavrune\Agent\apm\storage)";
  return in;
}

TEST(RenderGatewayConfigTest, GoldenWithoutCAFile) {
  EXPECT_EQ(RenderGatewayConfig(Inputs()), kGoldenWithoutCA);
}

TEST(RenderGatewayConfigTest, GoldenWithCAFile) {
  GatewayConfigInputs in = Inputs();
  in.verify_tls = true;
  in.ca_file = R"(C:\certs\ca.pem)";
  in.ca_sha256 = std::string(64, 'f');
  std::string want = kGoldenWithoutCA;
  const std::string from = "      insecure_skip_verify: true\n";
  // The single insecure_skip_verify line becomes three, with the CA path's backslashes doubled as
  // the quoting produces them.
  want.replace(want.find(from), from.size(),
               "      insecure_skip_verify: false\n"
               "      ca_file: \"C:\\\\certs\\\\ca.pem\"\n"
               "      # tavrune_ca_sha256: " +
                   std::string(64, 'f') + "\n");
  const std::string text = RenderGatewayConfig(in);
  EXPECT_EQ(text, want);
  // Nine values pass through the quoting.
  size_t quoted = 0;
  // Each find resumes one byte after the previous match. The matches counted are the health
  // endpoint, storage folder, both OTLP endpoints, both attribute values, the exporter endpoint,
  // ca_file and the prometheus host.
  for (size_t pos = 0; (pos = text.find(": \"", pos)) != std::string::npos; ++pos) ++quoted;
  EXPECT_EQ(quoted, 10u);  // the nine and the literal Authorization line

  // Parsing the text back proves it is valid YAML and that escaped values, such as the Windows
  // paths, decode to the inputs.
  YAML::Node y = YAML::Load(text);
  EXPECT_EQ(y["extensions"]["health_check"]["endpoint"].as<std::string>(), "127.0.0.1:13133");
  EXPECT_EQ(y["extensions"]["file_storage"]["directory"].as<std::string>(),
            R"(C:\ProgramData\Tavrune\Agent\apm\storage)");
  EXPECT_EQ(y["receivers"]["otlp"]["protocols"]["grpc"]["endpoint"].as<std::string>(),
            "127.0.0.1:4317");
  const YAML::Node attrs = y["processors"]["resource/tavrune"]["attributes"];
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0]["key"].as<std::string>(), "tavrune.agent_id");
  EXPECT_EQ(attrs[1]["value"].as<std::string>(), "server:2");
  EXPECT_EQ(attrs[1]["action"].as<std::string>(), "upsert");
  const YAML::Node exporter = y["exporters"]["otlp_http/tavrune"];
  EXPECT_EQ(exporter["headers"]["Authorization"].as<std::string>(),
            "Bearer ${env:TAVRUNE_APM_KEY}");
  EXPECT_EQ(exporter["tls"]["ca_file"].as<std::string>(), R"(C:\certs\ca.pem)");
  // verify_tls true must render as a boolean false, not as a string.
  EXPECT_FALSE(exporter["tls"]["insecure_skip_verify"].as<bool>());
  EXPECT_EQ(exporter["sending_queue"]["queue_size"].as<int>(), 5000);
  const YAML::Node reader = y["service"]["telemetry"]["metrics"]["readers"][0];
  EXPECT_EQ(reader["pull"]["exporter"]["prometheus"]["port"].as<int>(), 18888);
  // Index 1 checks that the resource processor sits between memory_limiter and batch.
  EXPECT_EQ(y["service"]["pipelines"]["traces"]["processors"][1].as<std::string>(),
            "resource/tavrune");
  EXPECT_EQ(y["service"]["extensions"].size(), 2u);
}

}  // namespace
}  // namespace tavrune::apm
