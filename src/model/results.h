// Host results batches, metrics, network-capture reports and diagnostics
// metadata, and the controller's reply to a results upload.
//
// Conventions as in control.h: members in wire order and named as their JSON
// keys, "omitted when empty" as marked, maps and free-form objects written
// with sorted keys, NaN and infinities written as 0. The Batch JSON is also
// what the spool stores.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timeutil.h"
#include "model/control.h"

namespace tavrune::model {

// One measurement. `data` holds the named values of the kind (numbers,
// texts, booleans, nested objects and arrays); null means no data map.
struct Metric {
  std::string kind;
  OptionalTime timestamp;  // always written
  nlohmann::json data;
};

// Declared for Batch::events; the agent produces none.
struct EventSummary {
  std::string channel;
  std::string level;
  int64_t count = 0;
  OptionalTime since;                         // always written
  std::map<std::string, std::string> labels;  // omitted when empty
  std::string last_error;                     // omitted when empty
};

// The agent's state when a batch was built.
struct Health {
  std::string status;                   // "ok" or "degraded"
  OptionalTime last_config_time;        // reference: omitted when absent
  OptionalTime last_successful_upload;  // reference: omitted when absent
  int64_t queue_depth = 0;
  int64_t spool_bytes = 0;
  std::map<std::string, std::string> collector_errors;  // omitted when empty
  std::string upload_error;                             // omitted when empty
  std::string config_error;                             // omitted when empty
};

// One collection pass (POST "/api/v1/agents/results/host"; the spool payload).
struct Batch {
  std::string agent_id;
  std::string server_id;
  std::string batch_id;
  uint64_t sequence_start = 0;
  uint64_t sequence_end = 0;
  std::string config_hash;  // omitted when empty
  std::string agent_version;
  OptionalTime collected_at;  // always written
  OptionalTime sent_at;       // always written (zero time while spooled)
  std::vector<Metric> metrics;
  nlohmann::json inventory;          // object; omitted when null or empty
  std::vector<EventSummary> events;  // omitted when empty
  Health health;
};

// The controller's reply to a results upload.
struct ResultsResponse {
  bool ok = false;
  int64_t accepted = 0;
  int64_t rejected = 0;
  int64_t duplicates = 0;
  std::optional<Backpressure> backpressure;  // null when absent
  std::vector<std::string> errors;
};

// One connection seen during a network capture.
struct NetworkFlow {
  std::string protocol;
  std::string kind;
  std::string direction;
  std::string local_ip;
  uint32_t local_port = 0;
  std::string remote_ip;
  uint32_t remote_port = 0;
  int32_t pid = 0;
  std::string process_name;
  std::string service_name;  // omitted when empty
  std::string state;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  bool bytes_known = false;
  OptionalTime first_seen;  // always written
  OptionalTime last_seen;   // always written
  int64_t samples = 0;
};

// One interface's traffic during a network capture.
struct NetworkInterfaceTraffic {
  // Key "interface" (the member avoids the name that Windows headers define
  // as a macro).
  std::string interface_name;
  uint32_t interface_index = 0;  // omitted when 0
  OptionalTime timestamp;        // always written
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  double rx_bps = 0;
  double tx_bps = 0;
  double peak_rx_bps = 0;
  double peak_tx_bps = 0;
  uint64_t link_speed_bps = 0;           // omitted when 0
  uint64_t receive_link_speed_bps = 0;   // omitted when 0
  uint64_t transmit_link_speed_bps = 0;  // omitted when 0
  double rx_utilization_pct = 0;         // omitted when 0
  double tx_utilization_pct = 0;         // omitted when 0
};

// One report of an on-demand network capture (POST "/api/v1/agents/network-capture").
struct NetworkCaptureUpload {
  std::string capture_id;
  std::string agent_id;
  std::string server_id;
  std::string status;          // "running", "completed", "cancelled" or "failed"
  std::string interface_name;  // key "interface"; omitted when empty (all interfaces)
  OptionalTime started_at;     // always written
  OptionalTime ends_at;        // always written
  int64_t samples = 0;
  bool truncated = false;
  bool bytes_available = false;
  std::string note;                                 // omitted when empty
  std::string error_message;                        // omitted when empty
  std::vector<NetworkFlow> flows;                   // always an array, [] when none
  std::vector<NetworkInterfaceTraffic> interfaces;  // omitted when empty
};

// Metadata of the agent log for "upload_diagnostics" (POST "/api/v1/agents/diagnostics").
struct DiagnosticsRequest {
  std::string agent_id;
  std::string file_name;
  int64_t file_size = 0;
  std::string sha256;
  std::string diagnostic_id;  // omitted when empty
  std::string notes;          // omitted when empty
};

nlohmann::ordered_json ToJson(const Metric& v);
nlohmann::ordered_json ToJson(const EventSummary& v);
nlohmann::ordered_json ToJson(const Health& v);
nlohmann::ordered_json ToJson(const Batch& v);
nlohmann::ordered_json ToJson(const ResultsResponse& v);
nlohmann::ordered_json ToJson(const NetworkFlow& v);
nlohmann::ordered_json ToJson(const NetworkInterfaceTraffic& v);
nlohmann::ordered_json ToJson(const NetworkCaptureUpload& v);
nlohmann::ordered_json ToJson(const DiagnosticsRequest& v);

Error FromJson(const nlohmann::json& j, Metric* out);
Error FromJson(const nlohmann::json& j, EventSummary* out);
Error FromJson(const nlohmann::json& j, Health* out);
Error FromJson(const nlohmann::json& j, Batch* out);
Error FromJson(const nlohmann::json& j, ResultsResponse* out);
Error FromJson(const nlohmann::json& j, NetworkFlow* out);
Error FromJson(const nlohmann::json& j, NetworkInterfaceTraffic* out);
Error FromJson(const nlohmann::json& j, NetworkCaptureUpload* out);
Error FromJson(const nlohmann::json& j, DiagnosticsRequest* out);

}  // namespace tavrune::model
