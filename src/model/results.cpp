/*
 * Converts the result-side wire records (metrics, event summaries, health, batches, results
 * replies, network captures and diagnostics requests) to and from JSON. Each ToJson builds an
 * ordered_json whose insertion order is the key order on the wire. Each FromJson resets the
 * record, then reads keys through an ObjectReader that stops at the first error and names the
 * field. Nested records go through their own overloads: Batch through Metric, EventSummary and
 * Health, and NetworkCaptureUpload through NetworkFlow and NetworkInterfaceTraffic. Encode and
 * Decode reach these overloads by argument type.
 */
#include "model/results.h"

#include "model/json_helpers.h"

namespace tavrune::model {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- Metric / EventSummary / Health ------------------------------------------

ordered_json ToJson(const Metric& v) {
  // ordered_json keeps insertion order, so reordering these assignments changes the text that is
  // written.
  ordered_json o = ordered_json::object();
  o["kind"] = v.kind;
  // Always written: an empty timestamp becomes the zero time text, which DecodeValue reads back as
  // empty.
  o["timestamp"] = TimeText(v.timestamp);
  // FreeForm sorts keys and writes non-finite numbers as 0, so {"z":NaN,"a":1} becomes
  // {"a":1,"z":0.0}.
  o["data"] = FreeForm(v.data);
  return o;
}

// The record is reset first because absent keys and nulls leave fields untouched, so a reused
// record would otherwise keep old values.
Error FromJson(const json& j, Metric* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("kind", &out->kind);
  r.Read("timestamp", &out->timestamp);
  // Only an object or null is accepted here; any other type is an error naming "data".
  r.ReadObject("data", &out->data);
  return r.error();
}

ordered_json ToJson(const EventSummary& v) {
  ordered_json o = ordered_json::object();
  o["channel"] = v.channel;
  o["level"] = v.level;
  o["count"] = v.count;
  // "since" always appears, while labels and last_error are left out when empty.
  o["since"] = TimeText(v.since);
  PutOmitEmpty(o, "labels", v.labels);
  PutOmitEmpty(o, "last_error", v.last_error);
  return o;
}

Error FromJson(const json& j, EventSummary* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("channel", &out->channel);
  r.Read("level", &out->level);
  r.Read("count", &out->count);
  r.Read("since", &out->since);
  r.Read("labels", &out->labels);
  r.Read("last_error", &out->last_error);
  return r.error();
}

ordered_json ToJson(const Health& v) {
  ordered_json o = ordered_json::object();
  o["status"] = v.status;
  // These two time references are left out when empty, unlike "since" or "timestamp", which always
  // appear with the zero time text.
  PutOmitEmpty(o, "last_config_time", v.last_config_time);
  PutOmitEmpty(o, "last_successful_upload", v.last_successful_upload);
  // The counters are written even when zero.
  o["queue_depth"] = v.queue_depth;
  o["spool_bytes"] = v.spool_bytes;
  PutOmitEmpty(o, "collector_errors", v.collector_errors);
  PutOmitEmpty(o, "upload_error", v.upload_error);
  PutOmitEmpty(o, "config_error", v.config_error);
  return o;
}

Error FromJson(const json& j, Health* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("status", &out->status);
  r.Read("last_config_time", &out->last_config_time);
  r.Read("last_successful_upload", &out->last_successful_upload);
  r.Read("queue_depth", &out->queue_depth);
  r.Read("spool_bytes", &out->spool_bytes);
  r.Read("collector_errors", &out->collector_errors);
  r.Read("upload_error", &out->upload_error);
  r.Read("config_error", &out->config_error);
  return r.error();
}

// ---- Batch -------------------------------------------------------------------

ordered_json ToJson(const Batch& v) {
  ordered_json o = ordered_json::object();
  o["agent_id"] = v.agent_id;
  o["server_id"] = v.server_id;
  o["batch_id"] = v.batch_id;
  // Both sequence bounds are always written, zero included.
  o["sequence_start"] = v.sequence_start;
  o["sequence_end"] = v.sequence_end;
  PutOmitEmpty(o, "config_hash", v.config_hash);
  o["agent_version"] = v.agent_version;
  o["collected_at"] = TimeText(v.collected_at);
  o["sent_at"] = TimeText(v.sent_at);
  // "metrics" always appears, as [] when there are none, while inventory and events appear only
  // when non-empty.
  o["metrics"] = ListOf(v.metrics, [](const Metric& m) { return ToJson(m); });
  // IsEmptyValue treats null, {}, [] and "" alike, so an empty inventory is left out and reads
  // back as the reset value.
  if (!IsEmptyValue(v.inventory)) o["inventory"] = FreeForm(v.inventory);
  if (!v.events.empty()) {
    o["events"] = ListOf(v.events, [](const EventSummary& e) { return ToJson(e); });
  }
  o["health"] = ToJson(v.health);
  return o;
}

Error FromJson(const json& j, Batch* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("agent_id", &out->agent_id);
  r.Read("server_id", &out->server_id);
  r.Read("batch_id", &out->batch_id);
  r.Read("sequence_start", &out->sequence_start);
  r.Read("sequence_end", &out->sequence_end);
  r.Read("config_hash", &out->config_hash);
  r.Read("agent_version", &out->agent_version);
  r.Read("collected_at", &out->collected_at);
  r.Read("sent_at", &out->sent_at);
  // Each element is decoded by FromJson(Metric). A failure is wrapped with its element index under
  // "field \"metrics\"", so the message names the list, the index and the inner field.
  r.Read("metrics", &out->metrics);
  r.ReadObject("inventory", &out->inventory);
  r.Read("events", &out->events);
  r.Read("health", &out->health);
  return r.error();
}

// ---- ResultsResponse ---------------------------------------------------------

ordered_json ToJson(const ResultsResponse& v) {
  ordered_json o = ordered_json::object();
  o["ok"] = v.ok;
  o["accepted"] = v.accepted;
  o["rejected"] = v.rejected;
  o["duplicates"] = v.duplicates;
  // An absent backpressure is written as an explicit null, not left out. Reading resets the
  // optional on null, so either form reads back as absent.
  o["backpressure"] = v.backpressure ? ToJson(*v.backpressure) : nullptr;
  // Always an array, [] when there are no errors.
  o["errors"] = StringList(v.errors);
  return o;
}

Error FromJson(const json& j, ResultsResponse* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("ok", &out->ok);
  r.Read("accepted", &out->accepted);
  r.Read("rejected", &out->rejected);
  r.Read("duplicates", &out->duplicates);
  r.Read("backpressure", &out->backpressure);
  r.Read("errors", &out->errors);
  return r.error();
}

// ---- Network capture ---------------------------------------------------------

ordered_json ToJson(const NetworkFlow& v) {
  ordered_json o = ordered_json::object();
  o["protocol"] = v.protocol;
  o["kind"] = v.kind;
  o["direction"] = v.direction;
  o["local_ip"] = v.local_ip;
  o["local_port"] = v.local_port;
  o["remote_ip"] = v.remote_ip;
  o["remote_port"] = v.remote_port;
  o["pid"] = v.pid;
  o["process_name"] = v.process_name;
  // service_name is the only key of a flow that is left out when empty.
  PutOmitEmpty(o, "service_name", v.service_name);
  o["state"] = v.state;
  o["bytes_sent"] = v.bytes_sent;
  o["bytes_received"] = v.bytes_received;
  o["bytes_known"] = v.bytes_known;
  // Both times are always written, as the zero time text when empty.
  o["first_seen"] = TimeText(v.first_seen);
  o["last_seen"] = TimeText(v.last_seen);
  o["samples"] = v.samples;
  return o;
}

Error FromJson(const json& j, NetworkFlow* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("protocol", &out->protocol);
  r.Read("kind", &out->kind);
  r.Read("direction", &out->direction);
  r.Read("local_ip", &out->local_ip);
  r.Read("local_port", &out->local_port);
  r.Read("remote_ip", &out->remote_ip);
  r.Read("remote_port", &out->remote_port);
  r.Read("pid", &out->pid);
  r.Read("process_name", &out->process_name);
  r.Read("service_name", &out->service_name);
  r.Read("state", &out->state);
  r.Read("bytes_sent", &out->bytes_sent);
  r.Read("bytes_received", &out->bytes_received);
  r.Read("bytes_known", &out->bytes_known);
  r.Read("first_seen", &out->first_seen);
  r.Read("last_seen", &out->last_seen);
  r.Read("samples", &out->samples);
  return r.error();
}

ordered_json ToJson(const NetworkInterfaceTraffic& v) {
  ordered_json o = ordered_json::object();
  // The wire key "interface" maps to the field interface_name, and FromJson reads the same key.
  o["interface"] = v.interface_name;
  PutOmitEmpty(o, "interface_index", v.interface_index);
  o["timestamp"] = TimeText(v.timestamp);
  o["rx_bytes"] = v.rx_bytes;
  o["tx_bytes"] = v.tx_bytes;
  // JSON has no form for NaN or infinity, so a NaN rate is written as 0.
  o["rx_bps"] = Finite(v.rx_bps);
  o["tx_bps"] = Finite(v.tx_bps);
  o["peak_rx_bps"] = Finite(v.peak_rx_bps);
  o["peak_tx_bps"] = Finite(v.peak_tx_bps);
  // Each of these is left out when zero, so on reading its absence gives the zero value of the
  // reset record.
  PutOmitEmpty(o, "link_speed_bps", v.link_speed_bps);
  PutOmitEmpty(o, "receive_link_speed_bps", v.receive_link_speed_bps);
  PutOmitEmpty(o, "transmit_link_speed_bps", v.transmit_link_speed_bps);
  PutOmitEmpty(o, "rx_utilization_pct", v.rx_utilization_pct);
  PutOmitEmpty(o, "tx_utilization_pct", v.tx_utilization_pct);
  return o;
}

Error FromJson(const json& j, NetworkInterfaceTraffic* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("interface", &out->interface_name);
  r.Read("interface_index", &out->interface_index);
  r.Read("timestamp", &out->timestamp);
  r.Read("rx_bytes", &out->rx_bytes);
  r.Read("tx_bytes", &out->tx_bytes);
  r.Read("rx_bps", &out->rx_bps);
  r.Read("tx_bps", &out->tx_bps);
  r.Read("peak_rx_bps", &out->peak_rx_bps);
  r.Read("peak_tx_bps", &out->peak_tx_bps);
  r.Read("link_speed_bps", &out->link_speed_bps);
  r.Read("receive_link_speed_bps", &out->receive_link_speed_bps);
  r.Read("transmit_link_speed_bps", &out->transmit_link_speed_bps);
  r.Read("rx_utilization_pct", &out->rx_utilization_pct);
  r.Read("tx_utilization_pct", &out->tx_utilization_pct);
  return r.error();
}

ordered_json ToJson(const NetworkCaptureUpload& v) {
  ordered_json o = ordered_json::object();
  o["capture_id"] = v.capture_id;
  o["agent_id"] = v.agent_id;
  o["server_id"] = v.server_id;
  o["status"] = v.status;
  // Here "interface" is left out when empty, while the per-interface record always writes it.
  PutOmitEmpty(o, "interface", v.interface_name);
  o["started_at"] = TimeText(v.started_at);
  o["ends_at"] = TimeText(v.ends_at);
  o["samples"] = v.samples;
  o["truncated"] = v.truncated;
  o["bytes_available"] = v.bytes_available;
  PutOmitEmpty(o, "note", v.note);
  PutOmitEmpty(o, "error_message", v.error_message);
  // "flows" is always an array, while "interfaces" appears only when non-empty. Null or absent
  // interfaces read back as an empty vector.
  o["flows"] = ListOf(v.flows, [](const NetworkFlow& f) { return ToJson(f); });
  if (!v.interfaces.empty()) {
    o["interfaces"] =
        ListOf(v.interfaces, [](const NetworkInterfaceTraffic& t) { return ToJson(t); });
  }
  return o;
}

Error FromJson(const json& j, NetworkCaptureUpload* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("capture_id", &out->capture_id);
  r.Read("agent_id", &out->agent_id);
  r.Read("server_id", &out->server_id);
  r.Read("status", &out->status);
  r.Read("interface", &out->interface_name);
  r.Read("started_at", &out->started_at);
  r.Read("ends_at", &out->ends_at);
  r.Read("samples", &out->samples);
  r.Read("truncated", &out->truncated);
  r.Read("bytes_available", &out->bytes_available);
  r.Read("note", &out->note);
  r.Read("error_message", &out->error_message);
  r.Read("flows", &out->flows);
  r.Read("interfaces", &out->interfaces);
  return r.error();
}

// ---- DiagnosticsRequest ------------------------------------------------------

ordered_json ToJson(const DiagnosticsRequest& v) {
  ordered_json o = ordered_json::object();
  o["agent_id"] = v.agent_id;
  o["file_name"] = v.file_name;
  // file_size and sha256 are always written, while diagnostic_id and notes are left out when
  // empty.
  o["file_size"] = v.file_size;
  o["sha256"] = v.sha256;
  PutOmitEmpty(o, "diagnostic_id", v.diagnostic_id);
  PutOmitEmpty(o, "notes", v.notes);
  return o;
}

Error FromJson(const json& j, DiagnosticsRequest* out) {
  *out = {};
  ObjectReader r(j);
  r.Read("agent_id", &out->agent_id);
  r.Read("file_name", &out->file_name);
  r.Read("file_size", &out->file_size);
  r.Read("sha256", &out->sha256);
  r.Read("diagnostic_id", &out->diagnostic_id);
  r.Read("notes", &out->notes);
  return r.error();
}

}  // namespace tavrune::model
