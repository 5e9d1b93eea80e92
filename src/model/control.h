// Control-path records between the agent and the controller: enrollment, the
// heartbeat and its reply, the flat controller-managed configuration, command
// polling and results, the update state and the APM states.
//
// Field names are the JSON keys. Members are declared in wire order; ToJson
// writes them in that order, leaving out keys marked "omitted when empty".
// Lists that a record always carries are std::vector and are written as an
// array ([] when empty); lists whose absence means something are
// std::optional<std::vector> (absent or null reads as nullopt, written as
// null). Maps are written with sorted keys. For time conventions see
// json_helpers.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timeutil.h"

namespace tavrune::model {

// Body of POST "/api/v1/agents/enroll".
struct EnrollmentRequest {
  std::string pending_secret;
  std::string agent_uid;
  std::string hostname;
  std::string platform;
  std::string version;
  std::string fqdn;             // omitted when empty
  std::string primary_ip;       // omitted when empty
  std::string os_name;          // omitted when empty
  std::string os_version;       // omitted when empty
  std::string kernel_or_build;  // omitted when empty
  std::string architecture;
  std::string install_id;    // omitted when empty
  nlohmann::json inventory;  // object or null; omitted when null or empty
};

// Reply of the enrollment. An empty authorization_state means authorized.
struct EnrollmentResponse {
  std::string agent_id;
  std::string server_id;
  std::string api_key;  // a credential: never logged
  std::string assigned_agent_uid;
  std::string authorization_state;
  int64_t heartbeat_interval_s = 0;
  int64_t config_poll_interval_s = 0;
  int64_t upload_interval_s = 0;
  std::string policy_id;
};

// A request from the controller to slow down.
struct Backpressure {
  int64_t retry_after_s = 0;
  std::string reason;
};

// The controller's view of APM ingestion (heartbeat reply, status record).
struct APMStatus {
  bool available = false;
  std::string state;
  std::string managed_by;
  std::string ingest_path;
  int64_t queue_depth = 0;
  int64_t queue_capacity = 0;
  int64_t accepted_spans_total = 0;
  int64_t rejected_spans_total = 0;
  int64_t dropped_spans_total = 0;
  OptionalTime last_received_at;  // reference: omitted when absent
  std::string message;            // omitted when empty
  OptionalTime checked_at;        // always written
};

// The managed telemetry gateway, as part of AgentAPMHeartbeat.
struct APMGatewayStatus {
  bool listening = false;
  bool healthy = false;
  bool managed = false;
  std::string version;  // omitted when empty
  int64_t grpc_port = 0;
  int64_t http_port = 0;
};

// The agent's local APM state.
struct AgentAPMHeartbeat {
  bool enabled = false;
  std::string profile;      // omitted when empty
  std::string environment;  // omitted when empty
  std::string state;        // omitted when empty
  APMGatewayStatus gateway;
  int64_t discovered = 0;
  int64_t instrumented = 0;
  int64_t failed = 0;
  int64_t spans_forwarded_1m = 0;
  int64_t export_errors_1m = 0;
  int64_t spool_depth_spans = 0;
  int64_t spool_bytes = 0;
  int64_t dropped_spans_total = 0;
  std::map<std::string, std::string> bundles;  // component -> version; omitted when empty
  std::string last_error;                      // omitted when empty
  OptionalTime checked_at;                     // always written
};

// The latest upgrade or monitoring-profile change.
struct UpdateStatus {
  std::string kind;  // "upgrade" or "profile"; omitted when empty
  std::string state;
  std::string target_version;
  std::string target_flavor;   // omitted when empty
  std::string target_profile;  // omitted when empty
  std::string from_version;    // omitted when empty
  std::string error;           // omitted when empty
  OptionalTime updated_at;     // always written
};

// Body of POST "/api/v1/agents/heartbeat".
struct Heartbeat {
  std::string version;                    // always written
  std::vector<std::string> capabilities;  // omitted when empty
  int64_t uptime_seconds = 0;             // omitted when 0
  int64_t queue_depth = 0;                // omitted when 0
  int64_t spool_bytes = 0;                // omitted when 0
  std::string config_hash;                // omitted when empty
  std::string config_apply_error;         // omitted when empty
  std::optional<AgentAPMHeartbeat> apm;   // omitted when absent
  std::optional<UpdateStatus> update;     // omitted when absent
  std::string package_flavor;             // omitted when empty
  std::string monitoring_profile;         // omitted when empty
};

// Reply of the heartbeat.
struct HeartbeatResponse {
  bool ok = false;
  OptionalTime server_time;  // empty when absent or zero
  std::string config_etag;
  bool has_commands = false;
  std::optional<std::string> desired_version;  // null when absent
  std::optional<Backpressure> backpressure;    // null when absent
  std::optional<APMStatus> apm;                // omitted when absent
  bool accepts_gzip = false;                   // omitted when false
};

// One event-log filter of the controller-managed configuration.
struct EventLogFilter {
  std::string channel;
  std::vector<std::string> levels;
  std::vector<int64_t> ids;  // omitted when empty
};

// The flat form of the controller-managed configuration (GET
// "/api/v1/agents/config"). Lists are optional: a list present in the reply
// (an empty one included) replaces the configured one, an absent or null
// list changes nothing.
struct AgentConfigResponse {
  int64_t config_version = 0;
  std::string policy_id;
  std::string etag;
  int64_t metric_interval_s = 0;
  int64_t upload_interval_s = 0;
  int64_t process_top_n = 0;
  std::optional<std::vector<std::string>> service_watchlist;
  std::optional<std::vector<std::string>> process_watchlist;
  std::optional<std::vector<EventLogFilter>> event_log_filters;
  std::optional<std::vector<std::string>> disk_ignore;
  std::optional<std::vector<std::string>> network_ignore;
  std::map<std::string, int64_t> cardinality_limits;
  std::map<std::string, bool> feature_flags;
  std::string update_ring;
  std::optional<std::string> signature;  // null when absent
  OptionalTime signed_at;                // always written
};

// One queued command.
struct Command {
  std::string id;
  std::string command;
  nlohmann::json params;    // object, or null when the command had none
  OptionalTime expires_at;  // null/absent: never expires
};

// Reply of POST "/api/v1/agents/commands/poll".
struct CommandPoll {
  bool has_commands = false;
  std::vector<Command> commands;
};

// One command of a poll's list, read on its own: an entry that cannot be
// decoded keeps its id when that could be read and says why.
struct PolledCommand : Command {
  std::string decode_error;  // empty: the entry was read whole
};

// The same reply read entry by entry: only an envelope that cannot be decoded
// (not an object, "has_commands" or "commands" of the wrong type) fails.
struct PolledCommands {
  bool has_commands = false;
  std::vector<PolledCommand> commands;
};

// Body of POST "/api/v1/agents/commands/<id>/result".
struct CommandResult {
  bool success = false;
  nlohmann::json output;      // object; omitted when null or empty
  std::string error_message;  // omitted when empty
};

nlohmann::ordered_json ToJson(const EnrollmentRequest& v);
nlohmann::ordered_json ToJson(const EnrollmentResponse& v);
nlohmann::ordered_json ToJson(const Backpressure& v);
nlohmann::ordered_json ToJson(const APMStatus& v);
nlohmann::ordered_json ToJson(const APMGatewayStatus& v);
nlohmann::ordered_json ToJson(const AgentAPMHeartbeat& v);
nlohmann::ordered_json ToJson(const UpdateStatus& v);
nlohmann::ordered_json ToJson(const Heartbeat& v);
nlohmann::ordered_json ToJson(const HeartbeatResponse& v);
nlohmann::ordered_json ToJson(const EventLogFilter& v);
nlohmann::ordered_json ToJson(const AgentConfigResponse& v);
nlohmann::ordered_json ToJson(const Command& v);
nlohmann::ordered_json ToJson(const CommandPoll& v);
nlohmann::ordered_json ToJson(const CommandResult& v);

// Each FromJson resets *out and fills it from `j` (an object, or null for an
// empty record). Unknown keys are ignored; a value of the wrong type fails.
Error FromJson(const nlohmann::json& j, EnrollmentRequest* out);
Error FromJson(const nlohmann::json& j, EnrollmentResponse* out);
Error FromJson(const nlohmann::json& j, Backpressure* out);
Error FromJson(const nlohmann::json& j, APMStatus* out);
Error FromJson(const nlohmann::json& j, APMGatewayStatus* out);
Error FromJson(const nlohmann::json& j, AgentAPMHeartbeat* out);
Error FromJson(const nlohmann::json& j, UpdateStatus* out);
Error FromJson(const nlohmann::json& j, Heartbeat* out);
Error FromJson(const nlohmann::json& j, HeartbeatResponse* out);
Error FromJson(const nlohmann::json& j, EventLogFilter* out);
Error FromJson(const nlohmann::json& j, AgentConfigResponse* out);
Error FromJson(const nlohmann::json& j, Command* out);
Error FromJson(const nlohmann::json& j, CommandPoll* out);
Error FromJson(const nlohmann::json& j, PolledCommands* out);
Error FromJson(const nlohmann::json& j, CommandResult* out);

}  // namespace tavrune::model
