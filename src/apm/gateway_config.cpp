/*
 * Turns the gateway's settings into the text of its YAML configuration. Small helpers build
 * host:port strings, pick the probe host, check identifiers and quote scalars. RenderGatewayConfig
 * joins them into one document whose layout is fixed and where only the quoted values vary.
 * QuoteYAML relies on IsPrintableRune to decide which characters are shown as they are and which
 * are escaped.
 */
#include "apm/gateway_config.h"

#include <algorithm>

#include <re2/re2.h>

#include "apm/unicode_print.h"
#include "base/strings.h"

namespace tavrune::apm {

// Binary search over the printable table, which upper_bound needs sorted by first. It finds the
// first range starting above cp, steps back one range, and accepts cp only if it lies at or below
// that range's last. A cp below every start gives begin and is rejected.
bool IsPrintableRune(uint32_t cp) {
  // Space is accepted before the lookup, so its answer never depends on the table.
  if (cp == ' ') return true;
  const internal::CodePointRange* begin = internal::kPrintableRanges;
  const internal::CodePointRange* end = begin + internal::kPrintableRangeCount;
  const internal::CodePointRange* it = std::upper_bound(
      begin, end, cp, [](uint32_t v, const internal::CodePointRange& r) { return v < r.first; });
  if (it == begin) return false;
  --it;
  return cp <= it->last;
}

std::string QuoteYAML(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    // Each $ is doubled before quoting, so a$b becomes a$$b and the gateway's ${...} expansion
    // sees a literal dollar; the quoting itself leaves $ unchanged.
    if (c == '$') s.push_back('$');
    s.push_back(c);
  }
  return QuoteShowing(s, [](char32_t cp) { return IsPrintableRune(cp); });
}

std::string NetJoin(std::string_view host, int port) {
  std::string h(host);
  // A colon marks an IPv6 literal, which needs brackets to keep its colons apart from the port's:
  // ::1 and 4318 give [::1]:4318.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::string GatewayProbeHost(std::string_view bind_address) {
  std::string host(TrimSpace(bind_address));
  if (host.empty() || host == "::1") host = "127.0.0.1";
  return host;
}

bool ValidGatewayIdentifier(std::string_view id) {
  // Compiled once on first use. It allows 1 to 128 characters, the first a letter or digit and the
  // rest also from . _ : -, so 128 a's pass and 129 fail.
  static const RE2 kPattern("^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$");
  return RE2::FullMatch(id, kPattern);
}

std::string RenderGatewayConfig(const GatewayConfigInputs& in) {
  const std::string& host = in.probe_host;
  // Built first at six spaces of indent, then spliced in under tls:, so with verify_tls true it
  // writes insecure_skip_verify: false.
  std::string tls = "      insecure_skip_verify: ";
  tls += in.verify_tls ? "false\n" : "true\n";
  if (!in.ca_file.empty()) {
    tls += "      ca_file: " + QuoteYAML(in.ca_file) + "\n";
    // The hash goes in only as a YAML comment, so parsers skip it while the file's text still
    // changes whenever the CA's content does.
    tls += "      # tavrune_ca_sha256: " + in.ca_sha256 + "\n";
  }
  std::string y;
  y += "extensions:\n";
  y += "  health_check:\n";
  y += "    endpoint: " + QuoteYAML(NetJoin(host, kGatewayHealthPort)) + "\n";
  y += "  file_storage:\n";
  y += "    directory: " + QuoteYAML(in.storage_folder) + "\n";
  y += "    create_directory: true\n";
  y += "    timeout: 5s\n";
  y += "receivers:\n";
  y += "  otlp:\n";
  y += "    protocols:\n";
  y += "      grpc:\n";
  y += "        endpoint: " + QuoteYAML(NetJoin(host, 4317)) + "\n";
  y += "      http:\n";
  y += "        endpoint: " + QuoteYAML(NetJoin(host, 4318)) + "\n";
  y += "processors:\n";
  y += "  memory_limiter:\n";
  y += "    check_interval: 2s\n";
  y += "    limit_mib: 128\n";
  y += "    spike_limit_mib: 32\n";
  y += "  resource/tavrune:\n";
  y += "    attributes:\n";
  y += "      - key: tavrune.agent_id\n";
  y += "        value: " + QuoteYAML(in.agent_id) + "\n";
  y += "        action: upsert\n";
  y += "      - key: tavrune.server_id\n";
  y += "        value: " + QuoteYAML(in.server_id) + "\n";
  y += "        action: upsert\n";
  y += "  batch:\n";
  y += "    timeout: 2s\n";
  y += "    send_batch_size: 512\n";
  y += "    send_batch_max_size: 2048\n";
  y += "exporters:\n";
  y += "  otlp_http/tavrune:\n";
  y += "    endpoint: " + QuoteYAML(in.exporter_endpoint) + "\n";
  y += "    compression: gzip\n";
  y += "    headers:\n";
  // The credential comes from the gateway's environment; this line is
  // literal and never passes through QuoteYAML.
  y += "      Authorization: \"Bearer ${env:TAVRUNE_APM_KEY}\"\n";
  y += "    tls:\n";
  y += tls;
  y += "    sending_queue:\n";
  y += "      enabled: true\n";
  y += "      num_consumers: 2\n";
  y += "      sizer: items\n";
  y += "      queue_size: 5000\n";
  y += "      storage: file_storage\n";
  y += "    retry_on_failure:\n";
  y += "      enabled: true\n";
  y += "      initial_interval: 1s\n";
  y += "      max_interval: 30s\n";
  y += "      max_elapsed_time: 0s\n";
  y += "service:\n";
  y += "  extensions: [health_check, file_storage]\n";
  y += "  telemetry:\n";
  y += "    logs:\n";
  y += "      level: info\n";
  y += "    metrics:\n";
  y += "      level: basic\n";
  y += "      readers:\n";
  y += "        - pull:\n";
  y += "            exporter:\n";
  y += "              prometheus:\n";
  y += "                host: " + QuoteYAML(host) + "\n";
  y += "                port: " + std::to_string(kGatewayMetricsPort) + "\n";
  y += "  pipelines:\n";
  y += "    traces:\n";
  y += "      receivers: [otlp]\n";
  y += "      processors: [memory_limiter, resource/tavrune, batch]\n";
  y += "      exporters: [otlp_http/tavrune]\n";
  return y;
}

}  // namespace tavrune::apm
