// One collection pass turned into one batch in the spool.

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "agent/internal.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/version.h"
#include "collectors/collectors.h"
#include "model/json_helpers.h"
#include "model/results.h"
#include "spool/spool.h"

namespace tavrune::agent {

namespace {
// The most bytes of one error text in a batch's health section.
constexpr size_t kHealthTextBytes = 1024;

// "1 batch", "3 batches".
std::string Batches(int64_t n) {
  return std::to_string(n) + (n == 1 ? " batch" : " batches");
}

// "512 B", "861 KB", "1.2 MB" (units of 1024).
std::string ByteAmount(int64_t n) {
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else if (n < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%lld KB", static_cast<long long>((n + 512) / 1024));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / (1024.0 * 1024.0));
  }
  return buf;
}
}  // namespace

std::string SpoolDropLine(const spool::Dropped& dropped, const config::Config& cfg) {
  std::string line;
  if (dropped.over > 0) {
    line += Batches(dropped.over) + " (" + ByteAmount(dropped.over_bytes) +
            ") over spool.max_bytes " + std::to_string(cfg.spool.max_bytes);
  }
  if (dropped.aged > 0) {
    if (!line.empty()) line += " and ";
    line += Batches(dropped.aged) + " (" + ByteAmount(dropped.aged_bytes) +
            ") older than spool.max_age_hours " + std::to_string(cfg.spool.max_age_hours);
  }
  return "spool dropped " + line;
}

std::string RandomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    return std::to_string(Now().time_since_epoch().count());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string CollectorErrorSummary(const std::map<std::string, std::string>& errors) {
  std::string out;
  for (const auto& [name, text] : errors) {  // std::map: ascending byte order
    if (!out.empty()) out += "; ";
    std::string_view trimmed = TrimSpace(text);
    out +=
        name + ": " + (trimmed.empty() ? std::string("collection failed") : std::string(trimmed));
  }
  return out;
}

void RunCollection(const Context& ctx, spool::Store& store, model::Status* status,
                   const LogFunc& log, const config::Config& cfg, const runtime::Paths& paths,
                   const EnrollmentState& result,
                   std::optional<std::chrono::steady_clock::time_point> tick) {
  if (!tick) {
    RunCollectionWith(collectors::Collect, ctx, store, status, log, cfg, paths, result);
    return;
  }
  auto at_tick = [t = *tick](const Context& c, const config::Config& conf) {
    return collectors::CollectAtTick(c, conf, t);
  };
  RunCollectionWith(at_tick, ctx, store, status, log, cfg, paths, result);
}

void RunCollectionWith(const CollectFunc& collect, const Context& ctx, spool::Store& store,
                       model::Status* status, const LogFunc& log, const config::Config& cfg,
                       const runtime::Paths& paths, const EnrollmentState& result) {
  (void)paths;
  using namespace std::chrono_literals;
  auto [pass_ctx, cancel] = WithTimeout(ctx, config::Duration(cfg.collector_timeout_seconds, 20s));
  ScopedCancel release(cancel);

  collectors::CollectionResult collected = collect(pass_ctx, cfg);

  const Time collected_at = Now();
  spool::Stats before = store.Stats();

  model::Health health;
  health.status = collected.errors.empty() ? "ok" : "degraded";
  health.queue_depth = before.depth;
  health.spool_bytes = before.bytes;
  // Every text of the health section is bounded, so that no error text can
  // make a batch of ordinary telemetry too large to keep.
  for (auto& [name, text] : collected.errors) {
    if (text.size() > kHealthTextBytes) text = Excerpt(text, kHealthTextBytes);
  }
  health.collector_errors = collected.errors;

  std::string last_error;
  for (const std::string* candidate :
       {&status->last_upload_error, &status->last_heartbeat_error, &status->last_config_error}) {
    if (!candidate->empty()) {
      last_error = *candidate;
      break;
    }
  }
  if (last_error.empty()) last_error = CollectorErrorSummary(collected.errors);
  if (last_error.size() > kHealthTextBytes) last_error = Excerpt(last_error, kHealthTextBytes);

  model::Metric agent_health;
  agent_health.kind = "agent_health";
  agent_health.timestamp = collected_at;
  agent_health.data = nlohmann::json::object();
  agent_health.data["queue_depth"] = before.depth;
  agent_health.data["spool_bytes"] = before.bytes;
  agent_health.data["config_apply_ok"] = status->last_config_error.empty();
  agent_health.data["last_error"] = last_error;

  model::Batch batch;
  batch.metrics = std::move(collected.metrics);
  batch.metrics.push_back(std::move(agent_health));
  const Time seq_time = Now();
  // Before enrollment has succeeded the machine has only local placeholder
  // ids, which the controller does not know: the batch then carries none,
  // and the uploader gives it the enrolled identity when it is sent.
  if (result.enrolled) {
    batch.agent_id = result.identity.agent_id;
    batch.server_id = result.identity.server_id;
  }
  batch.batch_id = RandomUUID();
  batch.sequence_start = static_cast<uint64_t>(seq_time.time_since_epoch().count());
  batch.sequence_end = batch.sequence_start + batch.metrics.size() - 1;
  batch.config_hash = config::Hash(cfg);
  batch.agent_version = kAgentVersion;
  batch.collected_at = collected_at;
  if (!collected.inventory.empty()) {
    batch.inventory = nlohmann::json::object();
    for (auto& [section, value] : collected.inventory) batch.inventory[section] = std::move(value);
  }
  batch.events = std::move(collected.events);
  batch.health = std::move(health);

  const size_t metric_count = batch.metrics.size();
  const size_t event_count = batch.events.size();
  std::string encoded = model::Dump(model::ToJson(batch));
  if (cfg.limits.max_payload_bytes > 0 &&
      encoded.size() > static_cast<uint64_t>(cfg.limits.max_payload_bytes)) {
    log("collection payload too large: " + std::to_string(encoded.size()) + " bytes");
    return;
  }
  spool::Dropped dropped;
  Result<uint64_t> key = store.Enqueue(batch.batch_id, encoded, cfg.spool.max_bytes, &dropped);
  if (!key.ok()) {
    log("spool enqueue failed: " + key.error().message());
    return;
  }
  status->last_collection = collected_at;
  status->collector_errors = batch.health.collector_errors;
  (void)store.Prune(SaturatingHours(cfg.spool.max_age_hours), cfg.spool.max_bytes, &dropped);
  // Monitoring data thrown away by policy is never silent.
  if (dropped.any()) log(SpoolDropLine(dropped, cfg));
  spool::Stats after = store.Stats();
  status->queue_depth = after.depth;
  status->spool_bytes = after.bytes;
  log("collected " + std::to_string(metric_count) + " metrics, " + std::to_string(event_count) +
      " event summaries; queue_depth=" + std::to_string(after.depth) +
      " spool_bytes=" + std::to_string(after.bytes));
}

}  // namespace tavrune::agent
