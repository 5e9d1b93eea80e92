// The managed telemetry gateway's configuration file, collector.yaml: OTLP
// receivers on the loopback interface only, the agent's and server's
// identifiers stamped on every span, traces exported to the controller with
// the ingest credential taken from the gateway's environment (never written
// into the file), a persistent sending queue, and the health and metrics
// endpoints that the agent probes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrune::apm {

inline constexpr int kGatewayHealthPort = 13133;
inline constexpr int kGatewayMetricsPort = 18888;

// A YAML double-quoted scalar: "$" doubled (the gateway's escape of a
// literal dollar), then quotes, backslashes and non-printable characters
// escaped; bytes that are not valid UTF-8 become \xNN.
std::string QuoteYAML(std::string_view text);

// host:port, with a host holding a colon in square brackets.
std::string NetJoin(std::string_view host, int port);

// The loopback host the gateway binds and is probed on: the trimmed bind
// address, "127.0.0.1" when blank or "::1".
std::string GatewayProbeHost(std::string_view bind_address);

// True when an agent or server id has the expected form.
bool ValidGatewayIdentifier(std::string_view id);

struct GatewayConfigInputs {
  std::string probe_host;         // "127.0.0.1"
  std::string agent_id;           // as passed to the pass
  std::string server_id;          // as passed to the pass
  std::string exporter_endpoint;  // controller address without trailing "/"
  bool verify_tls = true;
  std::string ca_file;         // trimmed; empty: none
  std::string ca_sha256;       // lowercase hex of the CA file's content
  std::string storage_folder;  // the sending queue's folder
};

// The file's text for these inputs.
std::string RenderGatewayConfig(const GatewayConfigInputs& in);

}  // namespace tavrune::apm
