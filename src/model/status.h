// The agent status record: the running agent's account of itself for local
// readers (the status file "status.json", the machine dashboard snapshot, the
// `status` commands). Only the agent's loop thread reads or writes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timeutil.h"
#include "model/control.h"

namespace tavrune::model {

// Authorization states shown in Status::auth_state.
inline constexpr std::string_view kAuthStateRevoked = "revoked";
inline constexpr std::string_view kAuthStateUnauthorized = "unauthorized";
inline constexpr std::string_view kAuthStateOK = "ok";
inline constexpr std::string_view kAuthStatePending = "pending";

// Members in wire order, named as their JSON keys. "Omitted when empty"
// fields leave their key out when the text is empty, the number is 0, the
// map is empty or the optional value is absent.
struct Status {
  std::string agent_id;
  std::string server_id;
  std::string controller_url;
  std::string agent_version;
  OptionalTime started_at;           // always written
  OptionalTime last_collection;      // omitted when absent
  OptionalTime last_heartbeat;       // omitted when absent
  std::string last_heartbeat_error;  // omitted when empty
  OptionalTime last_upload;          // omitted when absent
  std::string last_upload_error;     // omitted when empty
  OptionalTime last_config_poll;     // omitted when absent
  std::string last_config_error;     // omitted when empty
  int64_t queue_depth = 0;
  int64_t spool_bytes = 0;
  int64_t quarantined_batches = 0;
  int64_t quarantined_bytes = 0;
  int64_t quarantined_original_bytes = 0;
  OptionalTime next_upload_retry_at;                    // omitted when absent
  std::map<std::string, std::string> collector_errors;  // omitted when empty
  bool enrolled = false;
  std::string auth_state;                      // omitted when empty
  double clock_skew_seconds = 0;               // omitted when 0
  OptionalTime next_retry_at;                  // omitted when absent
  std::string upgrade_state;                   // omitted when empty; never filled
  std::optional<UpdateStatus> update;          // omitted when absent
  std::optional<APMStatus> apm;                // omitted when absent
  std::optional<AgentAPMHeartbeat> local_apm;  // omitted when absent

  // Not written: the offset from UTC in minutes that each time of a decoded
  // record was written with, by its key, when it was not Z.
  std::map<std::string, int> time_offsets;
};

nlohmann::ordered_json ToJson(const Status& v);
Error FromJson(const nlohmann::json& j, Status* out);

// The status file's text: two spaces per level, no trailing newline.
std::string EncodeStatusFile(const Status& v);

// The authorization state, first match wins: "revoked" when the enrollment's
// authorization state is exactly "revoked"; "unauthorized" while the
// supervisor holds a rejection; "ok" when enrolled; "pending" otherwise.
std::string DeriveAuthState(std::string_view enrollment_auth_state, bool supervisor_unauthorized,
                            bool enrolled);

}  // namespace tavrune::model
