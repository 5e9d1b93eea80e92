#include "model/status.h"

#include "base/strings.h"
#include "model/json_helpers.h"

namespace tavrune::model {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json ToJson(const Status& v) {
  ordered_json o = ordered_json::object();
  o["agent_id"] = v.agent_id;
  o["server_id"] = v.server_id;
  o["controller_url"] = URLWithoutUserInfo(v.controller_url);
  o["agent_version"] = v.agent_version;
  o["started_at"] = TimeText(v.started_at);
  PutOmitEmpty(o, "last_collection", v.last_collection);
  PutOmitEmpty(o, "last_heartbeat", v.last_heartbeat);
  PutOmitEmpty(o, "last_heartbeat_error", v.last_heartbeat_error);
  PutOmitEmpty(o, "last_upload", v.last_upload);
  PutOmitEmpty(o, "last_upload_error", v.last_upload_error);
  PutOmitEmpty(o, "last_config_poll", v.last_config_poll);
  PutOmitEmpty(o, "last_config_error", v.last_config_error);
  o["queue_depth"] = v.queue_depth;
  o["spool_bytes"] = v.spool_bytes;
  o["quarantined_batches"] = v.quarantined_batches;
  o["quarantined_bytes"] = v.quarantined_bytes;
  o["quarantined_original_bytes"] = v.quarantined_original_bytes;
  PutOmitEmpty(o, "next_upload_retry_at", v.next_upload_retry_at);
  PutOmitEmpty(o, "collector_errors", v.collector_errors);
  o["enrolled"] = v.enrolled;
  PutOmitEmpty(o, "auth_state", v.auth_state);
  PutOmitEmpty(o, "clock_skew_seconds", v.clock_skew_seconds);
  PutOmitEmpty(o, "next_retry_at", v.next_retry_at);
  PutOmitEmpty(o, "upgrade_state", v.upgrade_state);
  if (v.update) o["update"] = ToJson(*v.update);
  if (v.apm) o["apm"] = ToJson(*v.apm);
  if (v.local_apm) o["local_apm"] = ToJson(*v.local_apm);
  return o;
}

Error FromJson(const json& j, Status* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("agent_id", &out->agent_id);
  r.Read("server_id", &out->server_id);
  r.Read("controller_url", &out->controller_url);
  r.Read("agent_version", &out->agent_version);
  r.Read("started_at", &out->started_at);
  r.Read("last_collection", &out->last_collection);
  r.Read("last_heartbeat", &out->last_heartbeat);
  r.Read("last_heartbeat_error", &out->last_heartbeat_error);
  r.Read("last_upload", &out->last_upload);
  r.Read("last_upload_error", &out->last_upload_error);
  r.Read("last_config_poll", &out->last_config_poll);
  r.Read("last_config_error", &out->last_config_error);
  r.Read("queue_depth", &out->queue_depth);
  r.Read("spool_bytes", &out->spool_bytes);
  r.Read("quarantined_batches", &out->quarantined_batches);
  r.Read("quarantined_bytes", &out->quarantined_bytes);
  r.Read("quarantined_original_bytes", &out->quarantined_original_bytes);
  r.Read("next_upload_retry_at", &out->next_upload_retry_at);
  r.Read("collector_errors", &out->collector_errors);
  r.Read("enrolled", &out->enrolled);
  r.Read("auth_state", &out->auth_state);
  r.Read("clock_skew_seconds", &out->clock_skew_seconds);
  r.Read("next_retry_at", &out->next_retry_at);
  r.Read("upgrade_state", &out->upgrade_state);
  r.Read("update", &out->update);
  r.Read("apm", &out->apm);
  r.Read("local_apm", &out->local_apm);
  if (j.is_object()) {
    for (const char* key : {"started_at", "last_collection", "last_heartbeat", "last_upload",
                            "last_config_poll", "next_upload_retry_at", "next_retry_at"}) {
      auto it = j.find(key);
      if (it == j.end() || !it->is_string()) continue;
      int offset = 0;
      if (ParseRFC3339(it->get_ref<const std::string&>(), &offset) && offset != 0) {
        out->time_offsets[key] = offset;
      }
    }
  }
  return r.error();
}

std::string EncodeStatusFile(const Status& v) {
  return Dump(ToJson(v), 2);
}

std::string DeriveAuthState(std::string_view enrollment_auth_state, bool supervisor_unauthorized,
                            bool enrolled) {
  if (enrollment_auth_state == kAuthStateRevoked) return std::string(kAuthStateRevoked);
  if (supervisor_unauthorized) return std::string(kAuthStateUnauthorized);
  if (enrolled) return std::string(kAuthStateOK);
  return std::string(kAuthStatePending);
}

}  // namespace tavrune::model
