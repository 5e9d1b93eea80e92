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
#include "runtime/logger.h"
#include "spool/spool.h"

namespace tavrune::agent {

namespace {
// The most bytes of one error text in a batch's health section.
constexpr size_t kHealthTextBytes = 1024;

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

// The status record's collector error of a pass whose batch was dropped
// because it stayed too large or the spool could not store it.
constexpr const char* kDroppedPassKey = "collection";

// What one collector adds to a batch: its metrics and inventory sections,
// reported under its error key. A batch over limits.max_payload_bytes
// leaves out whole groups, largest first.
struct OutputGroup {
  std::string key;                    // the collector's error key
  std::string kind;                   // its metric kind; empty for none
  std::vector<std::string> sections;  // its inventory sections in this batch
  std::string remedy;                 // the setting that makes it smaller
  size_t metrics = 0;                 // its metrics in this batch
  size_t bytes = 0;                   // its share of the encoded batch
};

// The collectors in pass order: error key, metric kind, inventory sections,
// their switch under `collectors` and the remedy for output too large (none:
// no setting narrows it, only switching the collector off does).
struct KnownOutput {
  const char* key;
  const char* kind;
  std::vector<const char*> sections;
  const char* switch_name;
  const char* narrowed_by;
};

const std::vector<KnownOutput>& KnownOutputs() {
  static const std::vector<KnownOutput> known = {
      {"cpu", "cpu", {}, "cpu", nullptr},
      {"memory", "memory", {}, "memory", nullptr},
      {"filesystem",
       "filesystem",
       {"filesystems"},
       "filesystem",
       "add disk_ignore patterns for the mount points or devices that need no watching"},
      {"disk_io", "disk_io", {}, "disk_io", nullptr},
      {"network",
       "network",
       {"network_interfaces"},
       "network",
       "add network_ignore patterns for the interfaces that need no watching"},
      {"process",
       "process",
       {},
       "processes",
       "lower collectors.processes.top_n or limits.max_process_count"},
      {"service_state",
       "service_state",
       {"services"},
       "services",
       "no setting narrows the services list (collectors.services.watchlist only names services "
       "to report on every pass); collectors.services.enabled: false turns the collector off"},
      {"event_log",
       "event_log",
       {},
       "event_log",
       "narrow collectors.event_log.channels, levels or filters"},
      {"software_inventory", "", {"software"}, "inventory", nullptr},
      {"inventory", "", {"os", "hardware"}, "inventory", nullptr},
  };
  return known;
}

std::string Remedy(const KnownOutput& k) {
  if (k.narrowed_by != nullptr) return k.narrowed_by;
  return std::string("no setting makes it smaller; collectors.") + k.switch_name +
         ".enabled: false turns the collector off";
}

// The batch's metrics (the agent's own, the last one, aside) and inventory
// sections gathered by collector, with their encoded sizes, largest first.
std::vector<OutputGroup> GroupsLargestFirst(const model::Batch& batch) {
  std::vector<OutputGroup> groups;
  auto group_for = [&groups](const std::string& key) -> OutputGroup& {
    for (OutputGroup& g : groups) {
      if (g.key == key) return g;
    }
    OutputGroup& g = groups.emplace_back();
    g.key = key;
    for (const KnownOutput& k : KnownOutputs()) {
      if (key == k.key) {
        g.kind = k.kind;
        g.remedy = Remedy(k);
      }
    }
    if (g.remedy.empty()) g.remedy = "no setting makes it smaller";
    return g;
  };
  auto key_of_kind = [](const std::string& kind) {
    for (const KnownOutput& k : KnownOutputs()) {
      if (*k.kind != '\0' && kind == k.kind) return std::string(k.key);
    }
    return kind;
  };
  auto key_of_section = [](const std::string& section) {
    for (const KnownOutput& k : KnownOutputs()) {
      for (const char* s : k.sections) {
        if (section == s) return std::string(k.key);
      }
    }
    return section;
  };
  for (size_t i = 0; i + 1 < batch.metrics.size(); ++i) {
    const model::Metric& m = batch.metrics[i];
    OutputGroup& g = group_for(key_of_kind(m.kind));
    if (g.kind.empty()) g.kind = m.kind;
    ++g.metrics;
    g.bytes += model::Dump(model::ToJson(m)).size() + 1;  // and its comma
  }
  if (batch.inventory.is_object()) {
    for (const auto& item : batch.inventory.items()) {
      OutputGroup& g = group_for(key_of_section(item.key()));
      g.sections.push_back(item.key());
      g.bytes +=
          model::Dump(nlohmann::json(item.key())).size() + 1 + model::Dump(item.value()).size() + 1;
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const OutputGroup& a, const OutputGroup& b) { return a.bytes > b.bytes; });
  return groups;
}

// Takes one group's metrics and sections out of the batch; the agent's own
// metric, the last one, stays.
void LeaveOut(model::Batch* batch, const OutputGroup& group) {
  if (group.metrics > 0) {
    model::Metric own = std::move(batch->metrics.back());
    batch->metrics.pop_back();
    std::erase_if(batch->metrics,
                  [&group](const model::Metric& m) { return m.kind == group.kind; });
    batch->metrics.push_back(std::move(own));
  }
  for (const std::string& section : group.sections) batch->inventory.erase(section);
}

// The most bytes a batch may have to be kept, and the setting that says so:
// limits.max_payload_bytes, or spool.max_bytes when that is smaller, since
// the spool refuses a batch longer than its whole bound (older batches give
// way to one that fits). No bound when neither is set.
struct SizeBound {
  int64_t bytes = 0;
  const char* setting = "";
  bool spool = false;  // spool.max_bytes applies
};

SizeBound BatchBound(const config::Config& cfg) {
  SizeBound bound;
  if (cfg.limits.max_payload_bytes > 0) {
    bound = {cfg.limits.max_payload_bytes, "limits.max_payload_bytes", false};
  }
  if (cfg.spool.max_bytes > 0 && (bound.bytes == 0 || cfg.spool.max_bytes < bound.bytes)) {
    bound = {cfg.spool.max_bytes, "spool.max_bytes", true};
  }
  return bound;
}

// Why spool.max_bytes bounds one batch.
constexpr const char* kWholeSpool = "no batch larger than the whole spool is kept";

// `the "filesystems" inventory section and 5500 "filesystem" metrics (...
// bytes encoded) were left out ...; <remedy>`.
std::string LeftOutText(const OutputGroup& group, const SizeBound& bound) {
  std::string what;
  if (!group.sections.empty()) {
    what = "the ";
    for (size_t i = 0; i < group.sections.size(); ++i) {
      if (i > 0) what += " and ";
      what += "\"" + group.sections[i] + "\"";
    }
    what += group.sections.size() == 1 ? " inventory section" : " inventory sections";
  }
  if (group.metrics > 0) {
    if (!what.empty()) what += " and ";
    what += std::to_string(group.metrics) + " \"" + group.kind + "\"" +
            (group.metrics == 1 ? " metric" : " metrics");
  }
  const bool several = group.sections.size() + group.metrics > 1;
  return what + " (" + std::to_string(group.bytes) + " bytes encoded) " +
         (several ? "were" : "was") + " left out of the batch, which may hold " +
         std::string(bound.setting) + " " + std::to_string(bound.bytes) + " bytes" +
         (bound.spool ? std::string(" (") + kWholeSpool + "); raise spool.max_bytes, or else: "
                      : std::string("; ")) +
         group.remedy;
}

// The batch's health as its metrics and the pass's errors stand now: the
// health record, the agent's own metric (the last one) and the sequence.
void SetHealth(model::Batch* batch, const collectors::ErrorMap& errors,
               const model::Status& status) {
  batch->health.status = errors.empty() ? "ok" : "degraded";
  // The pass's errors were redacted before they were cut (below); what is
  // added to them since is the agent's own text.
  batch->health.collector_errors = errors;
  std::string last_error;
  for (const std::string* candidate :
       {&status.last_upload_error, &status.last_heartbeat_error, &status.last_config_error}) {
    if (!candidate->empty()) {
      last_error = *candidate;
      break;
    }
  }
  if (last_error.empty()) last_error = CollectorErrorSummary(errors);
  last_error = runtime::Redact(last_error);
  if (last_error.size() > kHealthTextBytes) last_error = Excerpt(last_error, kHealthTextBytes);
  batch->metrics.back().data["last_error"] = last_error;
  batch->sequence_end = batch->sequence_start + batch->metrics.size() - 1;
}
}  // namespace

std::string SpoolDropLine(const spool::Dropped& dropped, const config::Config& cfg) {
  std::string line;
  if (dropped.over > 0) {
    line += spool::BatchCount(dropped.over) + " (" + ByteAmount(dropped.over_bytes) +
            ") over spool.max_bytes " + std::to_string(cfg.spool.max_bytes);
  }
  if (dropped.aged > 0) {
    if (!line.empty()) line += " and ";
    line += spool::BatchCount(dropped.aged) + " (" + ByteAmount(dropped.aged_bytes) +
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

Error RunCollection(const Context& ctx, spool::Store& store, model::Status* status,
                    const LogFunc& log, const config::Config& cfg, const runtime::Paths& paths,
                    const EnrollmentState& result,
                    std::optional<std::chrono::steady_clock::time_point> tick) {
  if (!tick)
    return RunCollectionWith(collectors::Collect, ctx, store, status, log, cfg, paths, result);
  auto at_tick = [t = *tick](const Context& c, const config::Config& conf) {
    return collectors::CollectAtTick(c, conf, t);
  };
  return RunCollectionWith(at_tick, ctx, store, status, log, cfg, paths, result);
}

Error RunCollectionWith(const CollectFunc& collect, const Context& ctx, spool::Store& store,
                        model::Status* status, const LogFunc& log, const config::Config& cfg,
                        const runtime::Paths& paths, const EnrollmentState& result) {
  (void)paths;
  using namespace std::chrono_literals;
  // A pass asked for once the run has been stopped (a stop while the first
  // enrollment waited) collects nothing: every collector would only fail
  // "context canceled", and that batch would tell the controller of a host
  // in trouble.
  if (Error err = ctx.Err(); !err.ok()) {
    const std::string text =
        "collection pass skipped: stopped before it began (" + err.message() + ")";
    log(text);
    return Error::New(text);
  }
  auto [pass_ctx, cancel] = WithTimeout(ctx, config::Duration(cfg.collector_timeout_seconds, 20s));
  ScopedCancel release(cancel);

  collectors::CollectionResult collected = collect(pass_ctx, cfg);
  // What the collectors have to say that is no failure (a list cut to its
  // bound, a mount that hangs or answers again): they have no log of their
  // own. Said whatever becomes of the batch.
  for (const std::string& line : collected.log_lines) log(line);

  // Stopped while collecting: what the collectors cut short reported is the
  // stop, not the host, so the pass is not kept. (The pass's own time limit
  // is no stop: a collector that overran it is the host's trouble.)
  if (Error err = ctx.Err(); !err.ok()) {
    if (collected.forget_sent) {
      for (const auto& [section, value] : collected.inventory) collected.forget_sent(section);
    }
    const std::string text =
        "collection pass not stored: stopped while collecting (" + err.message() + ")";
    log(text);
    return Error::New(text);
  }

  const Time collected_at = Now();
  spool::Stats before = store.Stats();

  // Every text of the health section is bounded, so that no error text can
  // make a batch of ordinary telemetry too large to keep. It is redacted
  // before it is cut: a cut inside a URL's user information or a secret's
  // value would leave its start past the redaction's reach.
  for (auto& [name, text] : collected.errors) {
    text = runtime::Redact(text);
    if (text.size() > kHealthTextBytes) text = Excerpt(text, kHealthTextBytes);
  }

  model::Metric agent_health;
  agent_health.kind = "agent_health";
  agent_health.timestamp = collected_at;
  agent_health.data = nlohmann::json::object();
  agent_health.data["queue_depth"] = before.depth;
  agent_health.data["spool_bytes"] = before.bytes;
  agent_health.data["config_apply_ok"] = status->last_config_error.empty();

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
  batch.config_hash = config::Hash(cfg);
  batch.agent_version = kAgentVersion;
  batch.collected_at = collected_at;
  if (!collected.inventory.empty()) {
    batch.inventory = nlohmann::json::object();
    for (auto& [section, value] : collected.inventory) batch.inventory[section] = std::move(value);
  }
  batch.events = std::move(collected.events);
  batch.health.queue_depth = before.depth;
  batch.health.spool_bytes = before.bytes;
  SetHealth(&batch, collected.errors, *status);

  // Sections that do not reach the spool were not sent: the next pass
  // carries them again instead of withholding them as unchanged.
  auto forget_sections = [&collected](const std::vector<std::string>& sections) {
    if (!collected.forget_sent) return;
    for (const std::string& section : sections) collected.forget_sent(section);
  };
  auto forget_all_sections = [&] {
    std::vector<std::string> sections;
    if (batch.inventory.is_object()) {
      for (const auto& item : batch.inventory.items()) sections.push_back(item.key());
    }
    forget_sections(sections);
  };

  std::string encoded = model::Dump(model::ToJson(batch));
  const SizeBound bound = BatchBound(cfg);
  auto too_large = [&] {
    return bound.bytes > 0 && encoded.size() > static_cast<uint64_t>(bound.bytes);
  };
  if (too_large()) {
    // One collector's output (a large inventory section with its metrics)
    // must not cost the whole pass: the largest are left out until the
    // batch fits the payload bound and the spool, each said in the health
    // section and the status record.
    for (const OutputGroup& group : GroupsLargestFirst(batch)) {
      if (!too_large()) break;
      const size_t over = encoded.size();
      LeaveOut(&batch, group);
      forget_sections(group.sections);
      std::string text = LeftOutText(group, bound);
      log("collection payload too large: " + std::to_string(over) + " bytes; " + group.key + ": " +
          text);
      std::string& entry = collected.errors[group.key];
      entry = entry.empty() ? text : text + "; " + entry;
      if (entry.size() > kHealthTextBytes) entry = Excerpt(entry, kHealthTextBytes);
      SetHealth(&batch, collected.errors, *status);
      encoded = model::Dump(model::ToJson(batch));
    }
    if (too_large()) {
      // Nothing is left to leave out: the pass is lost, and says so.
      const std::string text = "collection payload too large: " + std::to_string(encoded.size()) +
                               " bytes with nothing more to leave out (" + bound.setting + " " +
                               std::to_string(bound.bytes) +
                               (bound.spool ? std::string(": ") + kWholeSpool +
                                                  "); the pass was dropped; raise spool.max_bytes"
                                            : std::string("); the pass was dropped"));
      log(text);
      forget_all_sections();
      status->collector_errors = collected.errors;
      status->collector_errors[kDroppedPassKey] = text;
      return Error::New(text);
    }
  }

  const size_t metric_count = batch.metrics.size();
  const size_t event_count = batch.events.size();
  spool::Dropped dropped;
  Result<uint64_t> key = store.Enqueue(batch.batch_id, encoded, cfg.spool.max_bytes, &dropped);
  if (!key.ok()) {
    // The pass is lost: said in the log and in the status record, as a pass
    // dropped for its size is.
    const std::string text = "spool enqueue failed: " +
                             Excerpt(runtime::Redact(key.error().message()), kHealthTextBytes) +
                             "; the pass was dropped";
    log(text);
    forget_all_sections();
    status->collector_errors = collected.errors;
    status->collector_errors[kDroppedPassKey] = text;
    return Error::New(text);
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
  return Error();
}

}  // namespace tavrune::agent
