// The configuration poll, the reply forms, the merge of the flat form and the
// refusal of local-only settings.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "client/endpoints.h"
#include "configpoller/configpoller.h"
#include "model/json_helpers.h"
#include "platform/nativepath.h"

namespace tavrune::configpoller {
namespace {

// The flat reply form, when the body reads as one.
bool DecodeFlat(std::string_view body, model::AgentConfigResponse* out) {
  Result<nlohmann::json> j = model::Parse(body, model::InvalidUtf8::kRefuse);
  if (!j.ok()) return false;
  if (FromJson(*j, out)) return false;
  return out->config_version != 0 || !out->policy_id.empty() || !out->etag.empty();
}

bool SameSecurity(const config::SecurityConfig& a, const config::SecurityConfig& b) {
  return a.require_signed_config == b.require_signed_config &&
         a.config_public_key == b.config_public_key &&
         a.controller_ca_file == b.controller_ca_file &&
         a.allow_insecure_transport == b.allow_insecure_transport;
}

bool SameAPM(const config::APMConfig& a, const config::APMConfig& b) {
  return a.enabled == b.enabled && a.profile == b.profile && a.environment == b.environment &&
         a.bind_address == b.bind_address;
}

}  // namespace

std::string NormalizeControllerBinding(std::string_view url) {
  std::string_view s = TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return ToLowerAscii(s);
}

std::string ConfigHash(const config::Config& cfg) {
  if (!cfg.config_etag.empty()) return cfg.config_etag;
  return HashConfig(cfg);
}

Error RejectLocalOverrides(const config::Config& candidate, const config::Config& current) {
  std::vector<std::string> changed;
  if (NormalizeControllerBinding(candidate.controller_url) !=
      NormalizeControllerBinding(current.controller_url)) {
    changed.push_back("controller_url");
  }
  if (nativepath::Clean(candidate.data_dir) != nativepath::Clean(current.data_dir)) {
    changed.push_back("data_dir");
  }
  if (candidate.proxy_url != current.proxy_url) changed.push_back("proxy_url");
  if (candidate.verify_tls != current.verify_tls) changed.push_back("verify_tls");
  if (!SameSecurity(candidate.security, current.security)) changed.push_back("security");
  if (!SameAPM(candidate.apm, current.apm)) changed.push_back("apm");
  if (candidate.spool.max_bytes != current.spool.max_bytes ||
      candidate.spool.max_age_hours != current.spool.max_age_hours) {
    changed.push_back("spool");
  }
  if (candidate.agent_id != current.agent_id || candidate.server_id != current.server_id) {
    changed.push_back("agent identity");
  }
  if (changed.empty()) return Error();
  std::string names;
  for (const auto& name : changed) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return Error::New("controller config attempted to change local-only settings: " + names);
}

Result<config::Config> AcceptFullConfig(config::Config candidate, const config::Config& current) {
  if (Error err = RejectLocalOverrides(candidate, current)) return err;
  if (Error err = config::Validate(candidate)) return err;
  return candidate;
}

Result<config::Config> MergeControllerConfig(const config::Config& current,
                                             const model::AgentConfigResponse& reply) {
  config::Config next = current;
  config::CollectorConfig& c = next.collectors;

  next.config_version = reply.config_version;
  next.config_etag = reply.etag;
  if (!reply.policy_id.empty()) next.policy_id = reply.policy_id;

  if (reply.metric_interval_s > 0) {
    const int64_t s = reply.metric_interval_s;
    next.collect_interval_seconds = s;
    c.cpu.interval_seconds = s;
    c.memory.interval_seconds = s;
    c.filesystem.interval_seconds = s;
    c.disk_io.interval_seconds = s;
    c.network.interval_seconds = s;
    c.processes.interval_seconds = s;
    c.services.interval_seconds = s;
    c.event_log.interval_seconds = s;
  }
  if (reply.upload_interval_s > 0) next.upload_interval_seconds = reply.upload_interval_s;
  if (reply.process_top_n > 0) {
    c.processes.top_n = reply.process_top_n;
    next.limits.max_process_count = reply.process_top_n;
  }

  if (reply.service_watchlist) c.services.watchlist = *reply.service_watchlist;
  if (reply.process_watchlist) c.processes.watchlist = *reply.process_watchlist;
  if (reply.disk_ignore) next.disk_ignore = *reply.disk_ignore;
  if (reply.network_ignore) next.network_ignore = *reply.network_ignore;

  if (reply.event_log_filters) {
    std::vector<config::EventLogFilter> filters;
    filters.reserve(reply.event_log_filters->size());
    for (const auto& f : *reply.event_log_filters) {
      filters.push_back(config::EventLogFilter{f.channel, f.levels, f.ids});
    }
    c.event_log.filters = std::move(filters);
    c.event_log.channels.clear();
    c.event_log.levels.clear();
  }

  if (!reply.update_ring.empty()) next.update_ring = reply.update_ring;

  if (auto it = reply.cardinality_limits.find("max_processes");
      it != reply.cardinality_limits.end() && it->second > 0) {
    next.limits.max_process_count = it->second;
    if (c.processes.top_n > it->second) c.processes.top_n = it->second;
  }

  struct Switch {
    const char* key;
    bool* enabled;
  };
  const Switch switches[] = {
      {"cpu", &c.cpu.enabled},
      {"memory", &c.memory.enabled},
      {"filesystem", &c.filesystem.enabled},
      {"disk_io", &c.disk_io.enabled},
      {"network", &c.network.enabled},
      {"process", &c.processes.enabled},
      {"service_state", &c.services.enabled},
      {"event_log", &c.event_log.enabled},
      {"inventory", &c.inventory.enabled},
  };
  for (const Switch& sw : switches) {
    const std::string plain = sw.key;
    if (auto it = reply.feature_flags.find(plain); it != reply.feature_flags.end()) {
      *sw.enabled = it->second;
    }
    if (auto it = reply.feature_flags.find("collect_" + plain); it != reply.feature_flags.end()) {
      *sw.enabled = it->second;
    }
  }

  if (Error err = config::Validate(next)) return err;
  return next;
}

config::Config ApplyControllerConfig(const config::Config& current,
                                     const model::AgentConfigResponse& reply) {
  Result<config::Config> merged = MergeControllerConfig(current, reply);
  return merged.ok() ? std::move(merged).value() : current;
}

Result<config::Config> DecodeConfig(std::string_view body, const config::Config& current) {
  model::AgentConfigResponse flat;
  // A merge beyond the bounds (an interval that overflows, a watchlist that
  // would make every batch too large, an ETag too long to send back) is
  // refused like any other configuration, not dropped in silence.
  if (DecodeFlat(body, &flat)) return MergeControllerConfig(current, flat);

  config::Config candidate = current;
  if (!config::HasTopLevelKey(body, "config")) {
    if (Error err = config::DecodeYaml(body, candidate)) return err;
  } else {
    if (Error err = config::DecodeYamlMember(body, "config", candidate)) return err;
  }
  return AcceptFullConfig(std::move(candidate), current);
}

Result<config::Config> DecodeReply(std::string_view body, const config::Config& current,
                                   std::string_view verify_context,
                                   std::string_view decode_context) {
  auto wrap = [](std::string_view context, const Error& err) -> Error {
    return context.empty() ? err : Wrap(std::string(context), err);
  };
  // A JSON reply nested deeper than any configuration is refused before a
  // reader walks it level by level.
  if (Result<nlohmann::json> j = model::Parse(body);
      !j.ok() && Is(j.error(), model::ErrJsonTooDeep())) {
    return wrap(decode_context, j.error());
  }
  if (!current.security.require_signed_config) {
    Result<config::Config> decoded = DecodeConfig(body, current);
    if (!decoded.ok()) return wrap(decode_context, decoded.error());
    return decoded;
  }
  if (Error err = VerifySignature(body, current.security.config_public_key)) {
    return wrap(verify_context, err);
  }
  config::Config candidate = current;
  if (Error err = config::DecodeYamlMember(body, "config", candidate)) {
    return wrap(decode_context, err);
  }
  Result<config::Config> accepted = AcceptFullConfig(std::move(candidate), current);
  if (!accepted.ok()) return wrap(decode_context, accepted.error());
  return accepted;
}

Poller::Poller(std::shared_ptr<const client::Client> client, std::string cache_path,
               std::string agent_uid, std::string agent_id, std::string server_id)
    : client_(std::move(client)),
      cache_(std::move(cache_path)),
      agent_uid_(std::move(agent_uid)),
      agent_id_(std::move(agent_id)),
      server_id_(std::move(server_id)) {}

std::shared_ptr<Poller> Poller::New(std::shared_ptr<const client::Client> client,
                                    std::string cache_path, std::string agent_uid,
                                    std::string agent_id, std::string server_id) {
  return std::make_shared<Poller>(std::move(client), std::move(cache_path), std::move(agent_uid),
                                  std::move(agent_id), std::move(server_id));
}

Result<PollResult> Poller::Poll(const Context& ctx, bool force, const config::Config& current) {
  if (etag_.empty()) etag_ = current.config_etag;
  if (!client_) return Error::New("controller client is not configured");

  // An ETag with control characters (from a reply body) cannot go into a
  // header: such a poll asks for the whole configuration instead.
  const std::string sent_etag =
      force || HasControlChars(etag_, /*allow_tab=*/false) ? std::string() : etag_;
  client::Reply reply = client_->GetJSON(ctx, client::kConfigPath, sent_etag);
  if (!reply.ok()) {
    if (client::IsStatus(reply.err, 304)) return PollResult{false, ConfigHash(current), current};
    return reply.err;
  }

  // The reply is decoded over the current settings without their ETag, so
  // that what it carries stands apart: its body's ETag, else its header's.
  config::Config base = current;
  base.config_etag.clear();
  Result<config::Config> decoded = DecodeReply(reply.body, base);
  if (!decoded.ok()) return decoded.error();
  config::Config next = std::move(decoded).value();

  if (next.config_etag.empty()) {
    next.config_etag = reply.header("ETag");
    // The header is held to the bound of the ETag in the body.
    if (Error err = config::Validate(next)) return err;
  }
  // The cache keeps only the ETag this reply carried. After a restart its
  // body alone is laid over the file's settings; an ETag of earlier settings
  // beside it would make the controller answer 304 to settings this agent
  // no longer runs, and the policy would never come back.
  const std::string carried_etag = next.config_etag;
  // In memory the reply lies over the settings that the ETag sent describes.
  if (next.config_etag.empty()) next.config_etag = sent_etag;

  if (!cache_.empty()) {
    Error err = WriteCache(cache_, current.controller_url, agent_uid_, agent_id_, server_id_,
                           carried_etag, reply.body);
    if (err) return Wrap("cache controller config", err);
  }

  etag_ = next.config_etag;
  std::string hash = ConfigHash(next);
  return PollResult{true, std::move(hash), std::move(next)};
}

}  // namespace tavrune::configpoller
