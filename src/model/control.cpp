/*
 * Converts each control-path record between its struct and JSON, with one ToJson and one FromJson
 * per record. ToJson builds an ordered_json object key by key in wire order. It uses PutOmitEmpty
 * for optional keys, TimeText or TimeOrNull for times, and nested ToJson calls for sub-records.
 * FromJson clears *out and passes each key to an ObjectReader, whose error() gives the single
 * result. PolledCommands is the exception: it walks the command array by hand, so one bad entry
 * does not fail the whole poll.
 */
#include "model/control.h"

#include "model/json_helpers.h"

namespace tavrune::model {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- EnrollmentRequest -------------------------------------------------------

ordered_json ToJson(const EnrollmentRequest& v) {
  // ordered_json keeps insertion order, so the order of the assignments below is the key order on
  // the wire; reordering them changes the output.
  ordered_json o = ordered_json::object();
  o["pending_secret"] = v.pending_secret;
  o["agent_uid"] = v.agent_uid;
  o["hostname"] = v.hostname;
  o["platform"] = v.platform;
  o["version"] = v.version;
  // The fields the header marks as omitted when empty go through PutOmitEmpty; the others are
  // always written, even as an empty string.
  PutOmitEmpty(o, "fqdn", v.fqdn);
  PutOmitEmpty(o, "primary_ip", v.primary_ip);
  PutOmitEmpty(o, "os_name", v.os_name);
  PutOmitEmpty(o, "os_version", v.os_version);
  PutOmitEmpty(o, "kernel_or_build", v.kernel_or_build);
  o["architecture"] = v.architecture;
  PutOmitEmpty(o, "install_id", v.install_id);
  // inventory is left out whenever IsEmptyValue holds for it, so both a null and an empty object
  // produce no key.
  if (!IsEmptyValue(v.inventory)) o["inventory"] = FreeForm(v.inventory);
  return o;
}

Error FromJson(const json& j, EnrollmentRequest* out) {
  *out = {};
  // Every Read below is called whatever the earlier ones did; the one Error returned is what
  // r.error() reports at the end.
  ObjectReader r(j);
  r.Read("pending_secret", &out->pending_secret);
  r.Read("agent_uid", &out->agent_uid);
  r.Read("hostname", &out->hostname);
  r.Read("platform", &out->platform);
  r.Read("version", &out->version);
  r.Read("fqdn", &out->fqdn);
  r.Read("primary_ip", &out->primary_ip);
  r.Read("os_name", &out->os_name);
  r.Read("os_version", &out->os_version);
  r.Read("kernel_or_build", &out->kernel_or_build);
  r.Read("architecture", &out->architecture);
  r.Read("install_id", &out->install_id);
  // The free-form inventory is read with ReadObject rather than Read, matching the object-or-null
  // rule in the header.
  r.ReadObject("inventory", &out->inventory);
  return r.error();
}

// ---- EnrollmentResponse ------------------------------------------------------

ordered_json ToJson(const EnrollmentResponse& v) {
  ordered_json o = ordered_json::object();
  o["agent_id"] = v.agent_id;
  o["server_id"] = v.server_id;
  o["api_key"] = v.api_key;
  o["assigned_agent_uid"] = v.assigned_agent_uid;
  o["authorization_state"] = v.authorization_state;
  // The intervals are written even when 0, so a reply always carries all three keys.
  o["heartbeat_interval_s"] = v.heartbeat_interval_s;
  o["config_poll_interval_s"] = v.config_poll_interval_s;
  o["upload_interval_s"] = v.upload_interval_s;
  o["policy_id"] = v.policy_id;
  return o;
}

Error FromJson(const json& j, EnrollmentResponse* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("agent_id", &out->agent_id);
  r.Read("server_id", &out->server_id);
  r.Read("api_key", &out->api_key);
  r.Read("assigned_agent_uid", &out->assigned_agent_uid);
  r.Read("authorization_state", &out->authorization_state);
  r.Read("heartbeat_interval_s", &out->heartbeat_interval_s);
  r.Read("config_poll_interval_s", &out->config_poll_interval_s);
  r.Read("upload_interval_s", &out->upload_interval_s);
  r.Read("policy_id", &out->policy_id);
  return r.error();
}

// ---- Backpressure ------------------------------------------------------------

ordered_json ToJson(const Backpressure& v) {
  ordered_json o = ordered_json::object();
  o["retry_after_s"] = v.retry_after_s;
  o["reason"] = v.reason;
  return o;
}

Error FromJson(const json& j, Backpressure* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("retry_after_s", &out->retry_after_s);
  r.Read("reason", &out->reason);
  return r.error();
}

// ---- APMStatus ---------------------------------------------------------------

ordered_json ToJson(const APMStatus& v) {
  ordered_json o = ordered_json::object();
  o["available"] = v.available;
  o["state"] = v.state;
  o["managed_by"] = v.managed_by;
  o["ingest_path"] = v.ingest_path;
  o["queue_depth"] = v.queue_depth;
  o["queue_capacity"] = v.queue_capacity;
  o["accepted_spans_total"] = v.accepted_spans_total;
  o["rejected_spans_total"] = v.rejected_spans_total;
  o["dropped_spans_total"] = v.dropped_spans_total;
  PutOmitEmpty(o, "last_received_at", v.last_received_at);
  PutOmitEmpty(o, "message", v.message);
  // checked_at is written through TimeText even when empty, while last_received_at above is
  // dropped when absent.
  o["checked_at"] = TimeText(v.checked_at);
  return o;
}

Error FromJson(const json& j, APMStatus* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("available", &out->available);
  r.Read("state", &out->state);
  r.Read("managed_by", &out->managed_by);
  r.Read("ingest_path", &out->ingest_path);
  r.Read("queue_depth", &out->queue_depth);
  r.Read("queue_capacity", &out->queue_capacity);
  r.Read("accepted_spans_total", &out->accepted_spans_total);
  r.Read("rejected_spans_total", &out->rejected_spans_total);
  r.Read("dropped_spans_total", &out->dropped_spans_total);
  r.Read("last_received_at", &out->last_received_at);
  r.Read("message", &out->message);
  r.Read("checked_at", &out->checked_at);
  return r.error();
}

// ---- APMGatewayStatus / AgentAPMHeartbeat ------------------------------------

ordered_json ToJson(const APMGatewayStatus& v) {
  ordered_json o = ordered_json::object();
  o["listening"] = v.listening;
  o["healthy"] = v.healthy;
  o["managed"] = v.managed;
  PutOmitEmpty(o, "version", v.version);
  o["grpc_port"] = v.grpc_port;
  o["http_port"] = v.http_port;
  return o;
}

Error FromJson(const json& j, APMGatewayStatus* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("listening", &out->listening);
  r.Read("healthy", &out->healthy);
  r.Read("managed", &out->managed);
  r.Read("version", &out->version);
  r.Read("grpc_port", &out->grpc_port);
  r.Read("http_port", &out->http_port);
  return r.error();
}

ordered_json ToJson(const AgentAPMHeartbeat& v) {
  ordered_json o = ordered_json::object();
  o["enabled"] = v.enabled;
  PutOmitEmpty(o, "profile", v.profile);
  PutOmitEmpty(o, "environment", v.environment);
  PutOmitEmpty(o, "state", v.state);
  // The gateway is always nested as an object, even when all its fields hold their defaults.
  o["gateway"] = ToJson(v.gateway);
  o["discovered"] = v.discovered;
  o["instrumented"] = v.instrumented;
  o["failed"] = v.failed;
  o["spans_forwarded_1m"] = v.spans_forwarded_1m;
  o["export_errors_1m"] = v.export_errors_1m;
  o["spool_depth_spans"] = v.spool_depth_spans;
  o["spool_bytes"] = v.spool_bytes;
  o["dropped_spans_total"] = v.dropped_spans_total;
  // PutOmitEmpty also covers the map: an empty bundles map writes no key.
  PutOmitEmpty(o, "bundles", v.bundles);
  PutOmitEmpty(o, "last_error", v.last_error);
  o["checked_at"] = TimeText(v.checked_at);
  return o;
}

Error FromJson(const json& j, AgentAPMHeartbeat* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("enabled", &out->enabled);
  r.Read("profile", &out->profile);
  r.Read("environment", &out->environment);
  r.Read("state", &out->state);
  r.Read("gateway", &out->gateway);
  r.Read("discovered", &out->discovered);
  r.Read("instrumented", &out->instrumented);
  r.Read("failed", &out->failed);
  r.Read("spans_forwarded_1m", &out->spans_forwarded_1m);
  r.Read("export_errors_1m", &out->export_errors_1m);
  r.Read("spool_depth_spans", &out->spool_depth_spans);
  r.Read("spool_bytes", &out->spool_bytes);
  r.Read("dropped_spans_total", &out->dropped_spans_total);
  r.Read("bundles", &out->bundles);
  r.Read("last_error", &out->last_error);
  r.Read("checked_at", &out->checked_at);
  return r.error();
}

// ---- UpdateStatus ------------------------------------------------------------

ordered_json ToJson(const UpdateStatus& v) {
  ordered_json o = ordered_json::object();
  PutOmitEmpty(o, "kind", v.kind);
  o["state"] = v.state;
  o["target_version"] = v.target_version;
  PutOmitEmpty(o, "target_flavor", v.target_flavor);
  PutOmitEmpty(o, "target_profile", v.target_profile);
  PutOmitEmpty(o, "from_version", v.from_version);
  PutOmitEmpty(o, "error", v.error);
  o["updated_at"] = TimeText(v.updated_at);
  return o;
}

Error FromJson(const json& j, UpdateStatus* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("kind", &out->kind);
  r.Read("state", &out->state);
  r.Read("target_version", &out->target_version);
  r.Read("target_flavor", &out->target_flavor);
  r.Read("target_profile", &out->target_profile);
  r.Read("from_version", &out->from_version);
  r.Read("error", &out->error);
  r.Read("updated_at", &out->updated_at);
  return r.error();
}

// ---- Heartbeat / HeartbeatResponse -------------------------------------------

ordered_json ToJson(const Heartbeat& v) {
  ordered_json o = ordered_json::object();
  o["version"] = v.version;
  PutOmitEmpty(o, "capabilities", v.capabilities);
  // PutOmitEmpty is used for integers too; the header says a 0 here writes no key, for example an
  // uptime of 0 seconds.
  PutOmitEmpty(o, "uptime_seconds", v.uptime_seconds);
  PutOmitEmpty(o, "queue_depth", v.queue_depth);
  PutOmitEmpty(o, "spool_bytes", v.spool_bytes);
  PutOmitEmpty(o, "config_hash", v.config_hash);
  PutOmitEmpty(o, "config_apply_error", v.config_apply_error);
  // apm and update add a key only when the optional holds a value; an absent one writes neither a
  // key nor null.
  if (v.apm) o["apm"] = ToJson(*v.apm);
  if (v.update) o["update"] = ToJson(*v.update);
  PutOmitEmpty(o, "package_flavor", v.package_flavor);
  PutOmitEmpty(o, "monitoring_profile", v.monitoring_profile);
  return o;
}

Error FromJson(const json& j, Heartbeat* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("version", &out->version);
  r.Read("capabilities", &out->capabilities);
  r.Read("uptime_seconds", &out->uptime_seconds);
  r.Read("queue_depth", &out->queue_depth);
  r.Read("spool_bytes", &out->spool_bytes);
  r.Read("config_hash", &out->config_hash);
  r.Read("config_apply_error", &out->config_apply_error);
  r.Read("apm", &out->apm);
  r.Read("update", &out->update);
  r.Read("package_flavor", &out->package_flavor);
  r.Read("monitoring_profile", &out->monitoring_profile);
  return r.error();
}

ordered_json ToJson(const HeartbeatResponse& v) {
  ordered_json o = ordered_json::object();
  o["ok"] = v.ok;
  o["server_time"] = TimeText(v.server_time);
  o["config_etag"] = v.config_etag;
  o["has_commands"] = v.has_commands;
  // desired_version and backpressure are written as explicit null when absent, so these keys are
  // always present, unlike apm just below.
  o["desired_version"] = v.desired_version ? ordered_json(*v.desired_version) : nullptr;
  o["backpressure"] = v.backpressure ? ToJson(*v.backpressure) : nullptr;
  if (v.apm) o["apm"] = ToJson(*v.apm);
  // accepts_gzip is written only when true.
  PutOmitEmpty(o, "accepts_gzip", v.accepts_gzip);
  return o;
}

Error FromJson(const json& j, HeartbeatResponse* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("ok", &out->ok);
  r.Read("server_time", &out->server_time);
  r.Read("config_etag", &out->config_etag);
  r.Read("has_commands", &out->has_commands);
  r.Read("desired_version", &out->desired_version);
  r.Read("backpressure", &out->backpressure);
  r.Read("apm", &out->apm);
  r.Read("accepts_gzip", &out->accepts_gzip);
  return r.error();
}

// ---- EventLogFilter / AgentConfigResponse ------------------------------------

ordered_json ToJson(const EventLogFilter& v) {
  ordered_json o = ordered_json::object();
  o["channel"] = v.channel;
  // levels is always an array through StringList; ids gets a key only when it holds at least one
  // id.
  o["levels"] = StringList(v.levels);
  if (!v.ids.empty()) o["ids"] = v.ids;
  return o;
}

Error FromJson(const json& j, EventLogFilter* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("channel", &out->channel);
  r.Read("levels", &out->levels);
  r.Read("ids", &out->ids);
  return r.error();
}

namespace {

// nullopt becomes JSON null and any present list, including an empty one, becomes an array. The
// config reply needs this: an empty list replaces the configured one, while null changes nothing.
ordered_json OptionalStringList(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return StringList(*v);
}

}  // namespace

ordered_json ToJson(const AgentConfigResponse& v) {
  ordered_json o = ordered_json::object();
  o["config_version"] = v.config_version;
  o["policy_id"] = v.policy_id;
  o["etag"] = v.etag;
  o["metric_interval_s"] = v.metric_interval_s;
  o["upload_interval_s"] = v.upload_interval_s;
  o["process_top_n"] = v.process_top_n;
  o["service_watchlist"] = OptionalStringList(v.service_watchlist);
  o["process_watchlist"] = OptionalStringList(v.process_watchlist);
  // Follows the same null-versus-array rule as OptionalStringList, with each filter written by its
  // own ToJson.
  if (v.event_log_filters) {
    o["event_log_filters"] =
        ListOf(*v.event_log_filters, [](const EventLogFilter& f) { return ToJson(f); });
  } else {
    o["event_log_filters"] = nullptr;
  }
  o["disk_ignore"] = OptionalStringList(v.disk_ignore);
  o["network_ignore"] = OptionalStringList(v.network_ignore);
  // The maps go through SortedMap, so their keys come out sorted.
  o["cardinality_limits"] = SortedMap(v.cardinality_limits);
  o["feature_flags"] = SortedMap(v.feature_flags);
  o["update_ring"] = v.update_ring;
  // An absent signature is written as null, not omitted.
  o["signature"] = v.signature ? ordered_json(*v.signature) : nullptr;
  o["signed_at"] = TimeText(v.signed_at);
  return o;
}

Error FromJson(const json& j, AgentConfigResponse* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("config_version", &out->config_version);
  r.Read("policy_id", &out->policy_id);
  r.Read("etag", &out->etag);
  r.Read("metric_interval_s", &out->metric_interval_s);
  r.Read("upload_interval_s", &out->upload_interval_s);
  r.Read("process_top_n", &out->process_top_n);
  r.Read("service_watchlist", &out->service_watchlist);
  r.Read("process_watchlist", &out->process_watchlist);
  r.Read("event_log_filters", &out->event_log_filters);
  r.Read("disk_ignore", &out->disk_ignore);
  r.Read("network_ignore", &out->network_ignore);
  r.Read("cardinality_limits", &out->cardinality_limits);
  r.Read("feature_flags", &out->feature_flags);
  r.Read("update_ring", &out->update_ring);
  r.Read("signature", &out->signature);
  r.Read("signed_at", &out->signed_at);
  return r.error();
}

// ---- Command / CommandPoll / CommandResult -----------------------------------

ordered_json ToJson(const Command& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.id;
  o["command"] = v.command;
  o["params"] = FreeForm(v.params);
  // TimeOrNull writes null for an empty expiry, which the header defines as never expiring.
  o["expires_at"] = TimeOrNull(v.expires_at);
  return o;
}

Error FromJson(const json& j, Command* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("id", &out->id);
  r.Read("command", &out->command);
  r.ReadObject("params", &out->params);
  r.Read("expires_at", &out->expires_at);
  return r.error();
}

ordered_json ToJson(const CommandPoll& v) {
  ordered_json o = ordered_json::object();
  o["has_commands"] = v.has_commands;
  // commands is always an array, [] when there are none.
  o["commands"] = ListOf(v.commands, [](const Command& c) { return ToJson(c); });
  return o;
}

Error FromJson(const json& j, CommandPoll* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("has_commands", &out->has_commands);
  r.Read("commands", &out->commands);
  return r.error();
}

// Decodes the same reply as CommandPoll but tolerates bad entries: only a bad envelope returns an
// error, and each broken command is kept with its reason.
Error FromJson(const json& j, PolledCommands* out) {
  *out = {};
  ObjectReader r(j);
  // has_commands goes through the reader, so a wrong type there fails the whole reply.
  r.Read("has_commands", &out->has_commands);
  if (r.error()) return r.error();
  // A j that is not an object but passed the reader, such as the null that header says stands for
  // an empty record, yields an empty list without error.
  if (!j.is_object()) return {};
  auto list = j.find("commands");
  // A missing or null "commands" key means no commands and is not an error.
  if (list == j.end() || list->is_null()) return {};
  // Any other non-array value fails, with the message wrapped to name the field.
  if (!list->is_array()) return Wrap("field \"commands\"", TypeError("an array", *list));
  out->commands.reserve(list->size());
  for (const json& entry : *list) {
    PolledCommand pc;
    // The entry is decoded as a plain Command through the base-class pointer, so FromJson resets
    // and fills only the Command part of pc.
    if (Error err = FromJson(entry, static_cast<Command*>(&pc))) {
      // A failed entry is cleared of any partly read fields, so it carries only its id and the
      // error. For example, {"id":"c7","command":5} ends with id "c7", an empty command and
      // decode_error set.
      pc = {};
      if (entry.is_object()) {
        auto id = entry.find("id");
        // The id survives only as a string: a numeric id, or an entry that is not an object,
        // leaves it empty.
        if (id != entry.end() && id->is_string()) pc.id = id->get<std::string>();
      }
      pc.decode_error = err.message();
    }
    // Failed entries are still appended, so the output has one element per array entry and the
    // caller can report each failure.
    out->commands.push_back(std::move(pc));
  }
  // Once the envelope has decoded, the call succeeds however many entries failed.
  return {};
}

ordered_json ToJson(const CommandResult& v) {
  ordered_json o = ordered_json::object();
  o["success"] = v.success;
  // output is left out when null or empty, the same rule as inventory in the enrollment request.
  if (!IsEmptyValue(v.output)) o["output"] = FreeForm(v.output);
  PutOmitEmpty(o, "error_message", v.error_message);
  return o;
}

Error FromJson(const json& j, CommandResult* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("success", &out->success);
  // output is read with ReadObject, like the free-form params of a Command.
  r.ReadObject("output", &out->output);
  r.Read("error_message", &out->error_message);
  return r.error();
}

}  // namespace tavrune::model
