// The configuration's JSON form, its YAML file form and its identity hash.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/internal.h"
#include "digest/digest.h"

namespace tavrune::config {
namespace {

using Json = nlohmann::ordered_json;

// Unicode's noncharacters: YAML cannot carry them in a quoted scalar (the
// emitter writes U+FFFD instead).
bool IsNoncharacter(char32_t cp) {
  // Matches U+FDD0 to U+FDEF, plus the last two code points of every plane: masking off the low
  // bit maps both xFFFE and xFFFF to xFFFE. For example, 0x1FFFF & 0xFFFE is 0xFFFE (a match),
  // while 0xFFFD & 0xFFFE is 0xFFFC (no match). The decoder's invalid marker is excluded so that
  // it never counts as a noncharacter.
  return cp != kInvalidCodePoint && ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE);
}

}  // namespace

namespace internal {

// Makes text valid UTF-8 and free of noncharacters, so the JSON, the YAML and the hash all see the
// same string. Text without any lead byte that could begin a noncharacter is returned after the
// first step alone.
std::string CleanText(std::string_view s) {
  std::string out = IsValidUtf8(s) ? std::string(s) : SanitizeUtf8(s);
  // Noncharacters are three or four bytes, starting 0xEF or 0xF0 to 0xF4.
  if (out.find_first_of("\xEF\xF0\xF1\xF2\xF3\xF4") == std::string::npos) return out;
  std::string cleaned;
  cleaned.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    size_t len = 1;
    // Decodes one character at byte i; len receives its byte length, which is how far the loop
    // advances.
    char32_t cp = DecodeUtf8(std::string_view(out).substr(i), &len);
    if (IsNoncharacter(cp)) {
      // A noncharacter of four bytes, such as U+10FFFF, becomes the three bytes of U+FFFD, so the
      // output length can differ from the input's.
      AppendUtf8(cleaned, U'\uFFFD');
    } else {
      // Every other character is copied as its original bytes, not re-encoded.
      cleaned.append(out, i, len);
    }
    i += len;
  }
  return cleaned;
}

}  // namespace internal

namespace {

// Short name for the cleaning used throughout this encoder.
std::string Clean(std::string_view s) {
  return internal::CleanText(s);
}

// A map's entries in the order of their cleaned keys (the first entry wins
// when two keys clean to one): the order in which a saved file reads back,
// so that a configuration and its saved copy have the same hash.
// `Entries` is a range of (key, value) pairs: a std::map or the entries of
// a mapping below `extra`.
template <typename Entries>
auto ByCleanKey(const Entries& m) {
  using V = std::remove_cvref_t<decltype(m.begin()->second)>;
  // The pointers refer into m, so the result is valid only while m lives and stays unchanged. The
  // std::map also sorts the entries by their cleaned keys.
  std::map<std::string, const V*> out;
  // emplace keeps an existing entry, so when two keys clean to the same text, the one met first in
  // m's iteration order wins.
  for (const auto& [k, v] : m) out.emplace(Clean(k), &v);
  return out;
}

// Keeps the order and any duplicates of the items; an empty vector gives an empty JSON array, not
// null.
Json TextList(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(Clean(s));
  return out;
}

// Recursive: lists keep their order, while map keys are cleaned, deduplicated and sorted by
// ByCleanKey, as in the YAML form.
Json ExtraJson(const ExtraValue& v) {
  switch (v.kind) {
    case ExtraValue::Kind::kNull:
      return nullptr;
    case ExtraValue::Kind::kBool:
      return v.boolean;
    case ExtraValue::Kind::kInt:
      return v.integer;
    case ExtraValue::Kind::kFloat:
      return v.number;  // not finite: written as null
    case ExtraValue::Kind::kString:
      return Clean(v.text);
    case ExtraValue::Kind::kList: {
      Json out = Json::array();
      for (const auto& item : v.list) out.push_back(ExtraJson(item));
      return out;
    }
    case ExtraValue::Kind::kMap: {
      Json out = Json::object();
      for (const auto& [key, item] : ByCleanKey(v.map)) out[key] = ExtraJson(*item);
      return out;
    }
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return nullptr;
}

// An interval of 0 is always left out here, even where the YAML form writes it, so only the YAML
// file depends on the built-in defaults.
void SwitchJson(Json& out, bool enabled, int64_t interval) {
  out["enabled"] = enabled;
  if (interval != 0) out["interval_seconds"] = interval;
}

// ---- YAML ----

// Emits a text so that it reads back as the same text: plain when the plain
// form would be read as a text, double-quoted otherwise.
void EmitText(YAML::Emitter& e, std::string_view raw) {
  // The text is cleaned before the quoting test, so the test checks exactly the bytes that get
  // written.
  std::string s = Clean(raw);
  bool b;
  int64_t i;
  double f;
  // A control character may be left raw in a plain scalar although YAML
  // reads it differently there (a carriage return at the end reads as a line
  // break): such texts are double-quoted, escaped.
  if (HasControlChars(s, /*allow_tab=*/false) ||
      internal::ResolvePlainScalar(s, &b, &i, &f) != internal::ScalarKind::kString || s == "y" ||
      s == "Y" || s == "n" || s == "N" || EqualFoldAscii(s, "yes") || EqualFoldAscii(s, "no") ||
      EqualFoldAscii(s, "on") || EqualFoldAscii(s, "off")) {
    // Quoted when ResolvePlainScalar would read the plain form as something other than a text, or
    // when it is one of the YAML 1.1 boolean words y, n, yes, no, on or off, in any letter case.
    // For example, "123" and "Off" are quoted, while "abc" stays plain.
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
}

// A mapping key from the file itself (a label or an undeclared setting),
// then the value's place. YAML allows an implicit key of at most 1024
// characters, and an escaped key can be four times its bytes: longer keys
// are written in the explicit "? key" form, which has no limit.
constexpr size_t kLongKeyBytes = 200;

void EmitKeyText(YAML::Emitter& e, std::string_view key) {
  // The size is checked on the raw key, before cleaning. A 200-byte key escapes to at most 800
  // characters, which is within the limit of 1024; a 201-byte key takes the explicit form.
  if (key.size() > kLongKeyBytes) e << YAML::LongKey;
  e << YAML::Key;
  EmitText(e, key);
  e << YAML::Value;
}

// An empty list is written in flow style as [], because a block sequence cannot be empty. This
// keeps an empty list distinct from a missing key.
void EmitTextList(YAML::Emitter& e, const std::vector<std::string>& items) {
  if (items.empty()) {
    e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  e << YAML::BeginSeq;
  for (const auto& s : items) EmitText(e, s);
  e << YAML::EndSeq;
}

// Uses YAML's spellings for NaN and the infinities. Seventeen significant digits are enough for a
// double to read back exactly: 0.1 prints as 0.10000000000000001.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

void EmitExtra(YAML::Emitter& e, const ExtraValue& v) {
  switch (v.kind) {
    case ExtraValue::Kind::kNull:
      e << YAML::Null;
      break;
    case ExtraValue::Kind::kBool:
      e << (v.boolean ? "true" : "false");
      break;
    case ExtraValue::Kind::kInt:
      e << v.integer;
      break;
    case ExtraValue::Kind::kFloat:
      // The float's stored text is written when it has one, and a formatted number otherwise.
      e << (v.text.empty() ? FormatFloat(v.number) : v.text);
      break;
    case ExtraValue::Kind::kString:
      EmitText(e, v.text);
      break;
    case ExtraValue::Kind::kList:
      // Empty lists and maps take the flow forms [] and {}, for the same reason as in
      // EmitTextList.
      if (v.list.empty()) {
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      e << YAML::BeginSeq;
      for (const auto& item : v.list) EmitExtra(e, item);
      e << YAML::EndSeq;
      break;
    case ExtraValue::Kind::kMap:
      if (v.map.empty()) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        break;
      }
      e << YAML::BeginMap;
      // Keys go in the same cleaned and sorted order as in ExtraJson, and EmitKeyText chooses the
      // long-key form where needed.
      for (const auto& [key, item] : ByCleanKey(v.map)) {
        EmitKeyText(e, key);
        EmitExtra(e, *item);
      }
      e << YAML::EndMap;
      break;
  }
}

// Only for the fixed key names in this file; keys taken from the configuration itself go through
// EmitKeyText.
void Key(YAML::Emitter& e, const char* key) {
  e << YAML::Key << key << YAML::Value;
}

// `interval_seconds` is left out when 0, unless leaving it out would read
// back as the built-in default, which is not 0.
void EmitSwitch(YAML::Emitter& e, bool enabled, int64_t interval, int64_t default_interval) {
  Key(e, "enabled");
  e << enabled;
  // For example, if the built-in interval were 60, an interval of 0 would be written as 0; with a
  // built-in interval of 0, it is omitted.
  if (interval != 0 || default_interval != 0) {
    Key(e, "interval_seconds");
    e << interval;
  }
}

}  // namespace

nlohmann::ordered_json ToJson(const EventLogFilter& filter) {
  Json out = Json::object();
  out["channel"] = Clean(filter.channel);
  out["levels"] = TextList(filter.levels);
  // ids is written only when it is non-empty, whereas channel and levels are always written, even
  // when empty.
  if (!filter.ids.empty()) out["ids"] = filter.ids;
  return out;
}

// ordered_json keeps the order of insertion, and this key order is part of HashInput, so moving or
// renaming any key changes every hash.
nlohmann::ordered_json ToJson(const Config& c) {
  Json j = Json::object();
  j["version"] = c.version;
  // Zero and empty optional values are left out, so an absent value and an empty one encode the
  // same.
  if (c.config_version != 0) j["config_version"] = c.config_version;
  if (!c.config_etag.empty()) j["config_etag"] = Clean(c.config_etag);
  if (!c.agent_id.empty()) j["agent_id"] = Clean(c.agent_id);
  if (!c.server_id.empty()) j["server_id"] = Clean(c.server_id);
  if (!c.agent_name.empty()) j["agent_name"] = Clean(c.agent_name);
  j["controller_url"] = Clean(c.controller_url);
  if (!c.policy_id.empty()) j["policy_id"] = Clean(c.policy_id);
  if (!c.proxy_url.empty()) j["proxy_url"] = Clean(c.proxy_url);
  j["verify_tls"] = c.verify_tls;
  j["data_dir"] = Clean(c.data_dir);
  j["heartbeat_interval_seconds"] = c.heartbeat_interval_seconds;
  j["upload_interval_seconds"] = c.upload_interval_seconds;
  j["config_interval_seconds"] = c.config_interval_seconds;
  j["collect_interval_seconds"] = c.collect_interval_seconds;
  j["collector_timeout_seconds"] = c.collector_timeout_seconds;
  if (!c.update_ring.empty()) j["update_ring"] = Clean(c.update_ring);
  if (!c.disk_ignore.empty()) j["disk_ignore"] = TextList(c.disk_ignore);
  if (!c.network_ignore.empty()) j["network_ignore"] = TextList(c.network_ignore);
  // Written only when true; false and missing give the same JSON.
  if (c.compress_uploads) j["compress_uploads"] = true;

  Json apm = Json::object();
  apm["enabled"] = c.apm.enabled;
  if (!c.apm.profile.empty()) apm["profile"] = Clean(c.apm.profile);
  if (!c.apm.environment.empty()) apm["environment"] = Clean(c.apm.environment);
  if (!c.apm.bind_address.empty()) apm["bind_address"] = Clean(c.apm.bind_address);
  j["apm"] = std::move(apm);

  const CollectorConfig& cc = c.collectors;
  Json col = Json::object();
  auto sw = [](const CollectorSwitch& s) {
    Json o = Json::object();
    SwitchJson(o, s.enabled, s.interval_seconds);
    return o;
  };
  col["cpu"] = sw(cc.cpu);
  col["memory"] = sw(cc.memory);
  col["filesystem"] = sw(cc.filesystem);
  col["disk_io"] = sw(cc.disk_io);
  col["network"] = sw(cc.network);
  Json proc = Json::object();
  SwitchJson(proc, cc.processes.enabled, cc.processes.interval_seconds);
  proc["top_n"] = cc.processes.top_n;
  if (!cc.processes.watchlist.empty()) proc["watchlist"] = TextList(cc.processes.watchlist);
  col["processes"] = std::move(proc);
  Json svc = Json::object();
  SwitchJson(svc, cc.services.enabled, cc.services.interval_seconds);
  if (!cc.services.watchlist.empty()) svc["watchlist"] = TextList(cc.services.watchlist);
  col["services"] = std::move(svc);
  Json ev = Json::object();
  SwitchJson(ev, cc.event_log.enabled, cc.event_log.interval_seconds);
  // filters is optional: when it is unset, the key is left out, and when it is set but empty, it
  // is written as [], so the two cases hash differently.
  if (cc.event_log.filters) {
    Json filters = Json::array();
    for (const auto& f : *cc.event_log.filters) filters.push_back(ToJson(f));
    ev["filters"] = std::move(filters);
  }
  // channels, levels and lookback_minutes are always written, even when empty or zero.
  ev["channels"] = TextList(cc.event_log.channels);
  ev["levels"] = TextList(cc.event_log.levels);
  ev["lookback_minutes"] = cc.event_log.lookback_minutes;
  col["event_log"] = std::move(ev);
  col["inventory"] = sw(cc.inventory);
  j["collectors"] = std::move(col);

  // Each inner pair becomes one member of an object, in the order shown.
  j["spool"] = Json{{"max_bytes", c.spool.max_bytes}, {"max_age_hours", c.spool.max_age_hours}};

  Json sec = Json::object();
  sec["require_signed_config"] = c.security.require_signed_config;
  if (!c.security.config_public_key.empty()) {
    sec["config_public_key"] = Clean(c.security.config_public_key);
  }
  if (!c.security.controller_ca_file.empty()) {
    sec["controller_ca_file"] = Clean(c.security.controller_ca_file);
  }
  if (c.security.allow_insecure_transport) sec["allow_insecure_transport"] = true;
  j["security"] = std::move(sec);

  j["limits"] = Json{{"max_process_count", c.limits.max_process_count},
                     {"max_payload_bytes", c.limits.max_payload_bytes}};

  if (!c.labels.empty()) {
    Json labels = Json::object();
    // Label keys and values are both cleaned; the keys are sorted and deduplicated by ByCleanKey.
    for (const auto& [k, v] : ByCleanKey(c.labels)) labels[k] = Clean(*v);
    j["labels"] = std::move(labels);
  }
  if (!c.extra.empty()) {
    Json extra = Json::object();
    for (const auto& [k, v] : ByCleanKey(c.extra)) extra[k] = ExtraJson(*v);
    j["extra"] = std::move(extra);
  }
  return j;
}

// Writes the YAML file form in the same key order as ToJson. It writes empty values where reading
// them back would otherwise give a non-empty default, so that the saved copy reads back equal to
// c.
std::string ToYaml(const Config& c) {
  YAML::Emitter e;
  e.SetIndent(2);
  // Booleans are written as true and false.
  e.SetBoolFormat(YAML::TrueFalseBool);
  e << YAML::BeginMap;
  Key(e, "version");
  e << c.version;
  // Optional keys are left out when empty, except where the built-in default
  // is not empty: a missing key reads back as that default, so an empty
  // value is written out.
  const Config defaults;
  // Without a def, a key is skipped whenever its value is empty; with a non-empty def, even an
  // empty value is written.
  auto text_opt = [&](const char* key, const std::string& v, const std::string& def = {}) {
    if (v.empty() && def.empty()) return;
    Key(e, key);
    EmitText(e, v);
  };
  auto list_opt = [&](const char* key, const std::vector<std::string>& v,
                      const std::vector<std::string>& def) {
    if (v.empty() && def.empty()) return;
    Key(e, key);
    EmitTextList(e, v);
  };
  auto text = [&](const char* key, const std::string& v) {
    Key(e, key);
    EmitText(e, v);
  };
  auto integer = [&](const char* key, int64_t v) {
    Key(e, key);
    e << v;
  };
  auto flag = [&](const char* key, bool v) {
    Key(e, key);
    e << v;
  };
  // Written only when non-zero, as in ToJson.
  if (c.config_version != 0) integer("config_version", c.config_version);
  text_opt("config_etag", c.config_etag);
  text_opt("agent_id", c.agent_id);
  text_opt("server_id", c.server_id);
  text_opt("agent_name", c.agent_name);
  // controller_url and data_dir are always written, even when empty.
  text("controller_url", c.controller_url);
  text_opt("policy_id", c.policy_id);
  text_opt("proxy_url", c.proxy_url);
  flag("verify_tls", c.verify_tls);
  text("data_dir", c.data_dir);
  integer("heartbeat_interval_seconds", c.heartbeat_interval_seconds);
  integer("upload_interval_seconds", c.upload_interval_seconds);
  integer("config_interval_seconds", c.config_interval_seconds);
  integer("collect_interval_seconds", c.collect_interval_seconds);
  integer("collector_timeout_seconds", c.collector_timeout_seconds);
  text_opt("update_ring", c.update_ring, defaults.update_ring);
  list_opt("disk_ignore", c.disk_ignore, defaults.disk_ignore);
  list_opt("network_ignore", c.network_ignore, defaults.network_ignore);
  if (c.compress_uploads) flag("compress_uploads", true);

  Key(e, "apm");
  e << YAML::BeginMap;
  flag("enabled", c.apm.enabled);
  text_opt("profile", c.apm.profile, defaults.apm.profile);
  text_opt("environment", c.apm.environment, defaults.apm.environment);
  text_opt("bind_address", c.apm.bind_address, defaults.apm.bind_address);
  e << YAML::EndMap;

  const CollectorConfig& cc = c.collectors;
  const CollectorConfig& dc = defaults.collectors;
  Key(e, "collectors");
  e << YAML::BeginMap;
  auto sw = [&](const char* key, const CollectorSwitch& s, const CollectorSwitch& d) {
    Key(e, key);
    e << YAML::BeginMap;
    EmitSwitch(e, s.enabled, s.interval_seconds, d.interval_seconds);
    e << YAML::EndMap;
  };
  sw("cpu", cc.cpu, dc.cpu);
  sw("memory", cc.memory, dc.memory);
  sw("filesystem", cc.filesystem, dc.filesystem);
  sw("disk_io", cc.disk_io, dc.disk_io);
  sw("network", cc.network, dc.network);
  Key(e, "processes");
  e << YAML::BeginMap;
  EmitSwitch(e, cc.processes.enabled, cc.processes.interval_seconds, dc.processes.interval_seconds);
  integer("top_n", cc.processes.top_n);
  list_opt("watchlist", cc.processes.watchlist, dc.processes.watchlist);
  e << YAML::EndMap;
  Key(e, "services");
  e << YAML::BeginMap;
  EmitSwitch(e, cc.services.enabled, cc.services.interval_seconds, dc.services.interval_seconds);
  list_opt("watchlist", cc.services.watchlist, dc.services.watchlist);
  e << YAML::EndMap;
  Key(e, "event_log");
  e << YAML::BeginMap;
  EmitSwitch(e, cc.event_log.enabled, cc.event_log.interval_seconds, dc.event_log.interval_seconds);
  // As in ToJson: when filters is unset, the key is left out, and when it is set but empty, it is
  // written as [].
  if (cc.event_log.filters) {
    Key(e, "filters");
    if (cc.event_log.filters->empty()) {
      e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    } else {
      e << YAML::BeginSeq;
      for (const auto& f : *cc.event_log.filters) {
        e << YAML::BeginMap;
        text("channel", f.channel);
        Key(e, "levels");
        EmitTextList(e, f.levels);
        if (!f.ids.empty()) {
          Key(e, "ids");
          // Ids are written as a flow list of integers, for example [4624, 4625].
          e << YAML::Flow << YAML::BeginSeq;
          for (int64_t id : f.ids) e << id;
          e << YAML::EndSeq;
        }
        e << YAML::EndMap;
      }
      e << YAML::EndSeq;
    }
  }
  Key(e, "channels");
  EmitTextList(e, cc.event_log.channels);
  Key(e, "levels");
  EmitTextList(e, cc.event_log.levels);
  integer("lookback_minutes", cc.event_log.lookback_minutes);
  e << YAML::EndMap;
  // inventory is written last, after event_log, which matches its place in ToJson.
  sw("inventory", cc.inventory, dc.inventory);
  e << YAML::EndMap;

  Key(e, "spool");
  e << YAML::BeginMap;
  integer("max_bytes", c.spool.max_bytes);
  integer("max_age_hours", c.spool.max_age_hours);
  e << YAML::EndMap;

  Key(e, "security");
  e << YAML::BeginMap;
  flag("require_signed_config", c.security.require_signed_config);
  text_opt("config_public_key", c.security.config_public_key);
  text_opt("controller_ca_file", c.security.controller_ca_file);
  if (c.security.allow_insecure_transport) flag("allow_insecure_transport", true);
  e << YAML::EndMap;

  Key(e, "limits");
  e << YAML::BeginMap;
  integer("max_process_count", c.limits.max_process_count);
  integer("max_payload_bytes", c.limits.max_payload_bytes);
  e << YAML::EndMap;

  if (!c.labels.empty()) {
    Key(e, "labels");
    e << YAML::BeginMap;
    for (const auto& [k, v] : ByCleanKey(c.labels)) {
      EmitKeyText(e, k);
      EmitText(e, *v);
    }
    e << YAML::EndMap;
  }
  if (!c.extra.empty()) {
    Key(e, "extra");
    e << YAML::BeginMap;
    // Extra keys are cleaned and sorted the same way as in ExtraJson, so the file reads back with
    // the hash unchanged.
    for (const auto& [k, v] : ByCleanKey(c.extra)) {
      EmitKeyText(e, k);
      EmitExtra(e, *v);
    }
    e << YAML::EndMap;
  }
  e << YAML::EndMap;
  // The emitter's text is copied, and a final newline is appended.
  std::string out = e.c_str();
  out.push_back('\n');
  return out;
}

namespace internal {

// dump(-1) gives compact JSON with no whitespace. With ensure_ascii false, non-ASCII stays as
// UTF-8, and the replace handler substitutes U+FFFD for invalid bytes instead of throwing.
std::string HashInput(const Config& cfg) {
  std::string compact =
      ToJson(cfg).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(compact.size() + 16);
  for (char ch : compact) {
    switch (ch) {
      case '<':
        escaped += "\\u003c";
        break;
      case '>':
        escaped += "\\u003e";
        break;
      case '&':
        escaped += "\\u0026";
        break;
      default:
        escaped.push_back(ch);
    }
  }
  return escaped;
}

}  // namespace internal

std::string Hash(const Config& cfg) {
  // A non-empty etag is returned verbatim, without cleaning or digesting.
  if (!cfg.config_etag.empty()) return cfg.config_etag;
  // Every batch and heartbeat names the hash of a configuration that rarely
  // changes: the last one is kept, with the configuration it belongs to, and
  // comparing the two is far cheaper than encoding and digesting again.
  struct LastHash {
    std::mutex mu;
    std::optional<Config> cfg;  // guarded by mu
    std::string hash;           // guarded by mu
  };
  // A heap object that is never deleted, so it stays usable at process exit. The initialization of
  // a function-local static runs once, even when several threads call at the same time.
  static LastHash* last = new LastHash();
  {
    std::lock_guard<std::mutex> lock(last->mu);
    // The whole Config is compared under the lock; only one configuration and its hash are
    // remembered.
    if (last->cfg && *last->cfg == cfg) return last->hash;
  }
  // The digest is computed outside the lock, so callers holding other configurations do not wait.
  // Two threads may both compute a hash, and the one that stores last wins.
  std::string hash = digest::Sha256Hex(internal::HashInput(cfg));
  std::lock_guard<std::mutex> lock(last->mu);
  // cfg is copied into the cache together with its hash, under the same lock.
  last->cfg = cfg;
  last->hash = hash;
  return hash;
}

}  // namespace tavrune::config
