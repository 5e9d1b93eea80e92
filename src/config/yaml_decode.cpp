// Reading a configuration document (YAML, or JSON, which the YAML reader also
// reads) over an existing configuration.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/strings.h"
#include "config/config.h"
#include "config/internal.h"

namespace tavrune::config {
namespace internal {
namespace {

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

bool AllDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + std::min(base, 10)));
    if (!ok) return false;
  }
  return true;
}

bool LooksLikeFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  size_t i = 0;
  size_t int_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

ScalarKind ResolvePlainScalar(std::string_view text, bool* boolean, int64_t* integer,
                              double* number) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return ScalarKind::kNull;
  }
  if (text == "true" || text == "True" || text == "TRUE") {
    *boolean = true;
    return ScalarKind::kBool;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    *boolean = false;
    return ScalarKind::kBool;
  }
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = body;
  if (StartsWith(body, "0x")) {
    base = 16;
    digits = body.substr(2);
  } else if (StartsWith(body, "0o")) {
    base = 8;
    digits = body.substr(2);
  }
  if (AllDigits(digits, base)) {
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      if (!negative && magnitude <= kMax) {
        *integer = static_cast<int64_t>(magnitude);
        return ScalarKind::kInt;
      }
      if (negative && magnitude <= kMax + 1) {
        *integer = magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
        return ScalarKind::kInt;
      }
    }
    if (base != 10) return ScalarKind::kString;
    // A decimal integer beyond 64 bits reads as a floating-point number.
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    *number = negative ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
    return ScalarKind::kFloat;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    *number = std::numeric_limits<double>::quiet_NaN();
    return ScalarKind::kFloat;
  }
  if (LooksLikeFloat(text)) {
    std::string_view t = text[0] == '+' ? text.substr(1) : text;
    double value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (end == t.data() + t.size() && ec == std::errc()) {
      *number = value;
      return ScalarKind::kFloat;
    }
  }
  return ScalarKind::kString;
}

namespace {

// A decoding failure; caught in DecodeYaml and returned as an error value.
struct DecodeFailure {
  std::string message;
};

std::string Location(const YAML::Node& node) {
  YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ": ";
}

class Decoder {
 public:
  explicit Decoder(size_t budget) : budget_(budget) {}

  void DecodeConfig(const YAML::Node& root, Config& c) {
    Fields(root, "configuration", [&](const std::string& key, const YAML::Node& v) {
      if (key == "version")
        Int(v, c.version, key);
      else if (key == "config_version")
        Int(v, c.config_version, key);
      else if (key == "config_etag")
        Text(v, c.config_etag, key);
      else if (key == "agent_id")
        Text(v, c.agent_id, key);
      else if (key == "server_id")
        Text(v, c.server_id, key);
      else if (key == "agent_name")
        Text(v, c.agent_name, key);
      else if (key == "controller_url")
        Text(v, c.controller_url, key);
      else if (key == "policy_id")
        Text(v, c.policy_id, key);
      else if (key == "proxy_url")
        Text(v, c.proxy_url, key);
      else if (key == "verify_tls")
        Bool(v, c.verify_tls, key);
      else if (key == "data_dir")
        Text(v, c.data_dir, key);
      else if (key == "heartbeat_interval_seconds")
        Int(v, c.heartbeat_interval_seconds, key);
      else if (key == "upload_interval_seconds")
        Int(v, c.upload_interval_seconds, key);
      else if (key == "config_interval_seconds")
        Int(v, c.config_interval_seconds, key);
      else if (key == "collect_interval_seconds")
        Int(v, c.collect_interval_seconds, key);
      else if (key == "collector_timeout_seconds")
        Int(v, c.collector_timeout_seconds, key);
      else if (key == "update_ring")
        Text(v, c.update_ring, key);
      else if (key == "disk_ignore")
        TextList(v, c.disk_ignore, key);
      else if (key == "network_ignore")
        TextList(v, c.network_ignore, key);
      else if (key == "compress_uploads")
        Bool(v, c.compress_uploads, key);
      else if (key == "apm")
        APM(v, c.apm);
      else if (key == "collectors")
        Collectors(v, c.collectors);
      else if (key == "spool")
        Spool(v, c.spool);
      else if (key == "security")
        Security(v, c.security);
      else if (key == "limits")
        Limits(v, c.limits);
      else if (key == "labels")
        Labels(v, c.labels);
      else if (key == "extra")
        Extra(v, c.extra);
    });
  }

 private:
  void Count(const YAML::Node& node) {
    if (budget_ == 0) {
      throw DecodeFailure{Location(node) + "document expands to more than " +
                          std::to_string(kMaxDecodedNodes) + " nodes"};
    }
    --budget_;
  }

  static std::string Describe(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Sequence:
        return "!!seq";
      case YAML::NodeType::Map:
        return "!!map";
      case YAML::NodeType::Null:
        return "!!null";
      case YAML::NodeType::Scalar: {
        std::string kind = "!!str";
        if (node.Tag() == "?") {
          bool b;
          int64_t i;
          double f;
          switch (ResolvePlainScalar(node.Scalar(), &b, &i, &f)) {
            case ScalarKind::kNull:
              kind = "!!null";
              break;
            case ScalarKind::kBool:
              kind = "!!bool";
              break;
            case ScalarKind::kInt:
              kind = "!!int";
              break;
            case ScalarKind::kFloat:
              kind = "!!float";
              break;
            case ScalarKind::kString:
              break;
          }
        }
        std::string value(node.Scalar().substr(0, 64));
        return kind + " " + Quote(value);
      }
      default:
        return "undefined";
    }
  }

  [[noreturn]] static void Mismatch(const YAML::Node& node, std::string_view what,
                                    std::string_view type) {
    throw DecodeFailure{Location(node) + "cannot decode " + Describe(node) + " into " +
                        std::string(what) + " (" + std::string(type) + ")"};
  }

  // A scalar read by its plain form: untagged plain scalars and the explicit
  // core tags other than !!str.
  static bool ReadsAsPlain(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    return tag == "?" || (StartsWith(tag, "tag:yaml.org,2002:") && tag != kTagStr);
  }

  void Int(const YAML::Node& node, int64_t& out, std::string_view what) {
    Count(node);
    if (node.IsNull()) return;
    if (node.IsScalar() && ReadsAsPlain(node)) {
      bool b;
      int64_t i;
      double f;
      switch (ResolvePlainScalar(node.Scalar(), &b, &i, &f)) {
        case ScalarKind::kNull:
          return;
        case ScalarKind::kInt:
          out = i;
          return;
        case ScalarKind::kFloat:
          if (std::isfinite(f) && std::trunc(f) == f && f >= -9.2e18 && f <= 9.2e18) {
            out = static_cast<int64_t>(f);
            return;
          }
          break;
        default:
          break;
      }
    }
    Mismatch(node, what, "integer");
  }

  void Bool(const YAML::Node& node, bool& out, std::string_view what) {
    Count(node);
    if (node.IsNull()) return;
    if (node.IsScalar() && ReadsAsPlain(node)) {
      static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                                   "Yes",  "YES",  "on",   "On", "ON"};
      static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                                    "No",    "NO",    "off",   "Off", "OFF"};
      const std::string& s = node.Scalar();
      if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return;
      for (auto t : kTrue) {
        if (s == t) {
          out = true;
          return;
        }
      }
      for (auto f : kFalse) {
        if (s == f) {
          out = false;
          return;
        }
      }
    }
    Mismatch(node, what, "flag");
  }

  void Text(const YAML::Node& node, std::string& out, std::string_view what) {
    Count(node);
    if (node.IsNull()) return;
    if (!node.IsScalar()) Mismatch(node, what, "text");
    if (node.Tag() == "?") {
      bool b;
      int64_t i;
      double f;
      if (ResolvePlainScalar(node.Scalar(), &b, &i, &f) == ScalarKind::kNull) return;
    }
    out = node.Scalar();
  }

  // A text inside a list or map: null reads as the empty text.
  std::string ElementText(const YAML::Node& node, std::string_view what) {
    std::string out;
    Text(node, out, what);
    return out;
  }

  void TextList(const YAML::Node& node, std::vector<std::string>& out, std::string_view what) {
    Count(node);
    if (node.IsNull()) {
      out.clear();
      return;
    }
    if (!node.IsSequence()) Mismatch(node, what, "list of text");
    std::vector<std::string> items;
    for (const auto& item : node) items.push_back(ElementText(item, what));
    out = std::move(items);
  }

  void IntList(const YAML::Node& node, std::vector<int64_t>& out, std::string_view what) {
    Count(node);
    if (node.IsNull()) {
      out.clear();
      return;
    }
    if (!node.IsSequence()) Mismatch(node, what, "list of integers");
    std::vector<int64_t> items;
    for (const auto& item : node) {
      int64_t value = 0;
      Int(item, value, what);
      items.push_back(value);
    }
    out = std::move(items);
  }

  std::string KeyText(const YAML::Node& key) {
    Count(key);
    if (key.IsNull()) return "";
    if (!key.IsScalar()) {
      throw DecodeFailure{Location(key) + "mapping keys must be scalars"};
    }
    return key.Scalar();
  }

  // Calls f(key, value) for each entry of a mapping; null leaves the target
  // as it is.
  template <typename F>
  void Fields(const YAML::Node& node, std::string_view what, F&& f) {
    Count(node);
    if (node.IsNull()) return;
    if (!node.IsMap()) Mismatch(node, what, "mapping");
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) {
        Count(entry.first);
        continue;  // no declared key is a collection
      }
      f(KeyText(entry.first), entry.second);
    }
  }

  void APM(const YAML::Node& node, APMConfig& a) {
    Fields(node, "apm", [&](const std::string& key, const YAML::Node& v) {
      if (key == "enabled")
        Bool(v, a.enabled, "apm.enabled");
      else if (key == "profile")
        Text(v, a.profile, "apm.profile");
      else if (key == "environment")
        Text(v, a.environment, "apm.environment");
      else if (key == "bind_address")
        Text(v, a.bind_address, "apm.bind_address");
    });
  }

  void Switch(const YAML::Node& node, CollectorSwitch& s, const std::string& what) {
    Fields(node, what, [&](const std::string& key, const YAML::Node& v) {
      if (key == "enabled")
        Bool(v, s.enabled, what + ".enabled");
      else if (key == "interval_seconds")
        Int(v, s.interval_seconds, what + ".interval_seconds");
    });
  }

  void Filter(const YAML::Node& node, EventLogFilter& f, const std::string& what) {
    Fields(node, what, [&](const std::string& key, const YAML::Node& v) {
      if (key == "channel")
        Text(v, f.channel, what + ".channel");
      else if (key == "levels")
        TextList(v, f.levels, what + ".levels");
      else if (key == "ids")
        IntList(v, f.ids, what + ".ids");
    });
  }

  void Collectors(const YAML::Node& node, CollectorConfig& c) {
    const std::string p = "collectors.";
    Fields(node, "collectors", [&](const std::string& key, const YAML::Node& v) {
      if (key == "cpu")
        Switch(v, c.cpu, p + key);
      else if (key == "memory")
        Switch(v, c.memory, p + key);
      else if (key == "filesystem")
        Switch(v, c.filesystem, p + key);
      else if (key == "disk_io")
        Switch(v, c.disk_io, p + key);
      else if (key == "network")
        Switch(v, c.network, p + key);
      else if (key == "inventory")
        Switch(v, c.inventory, p + key);
      else if (key == "processes") {
        auto& pc = c.processes;
        const std::string w = p + key;
        Fields(v, w, [&](const std::string& k, const YAML::Node& x) {
          if (k == "enabled")
            Bool(x, pc.enabled, w + ".enabled");
          else if (k == "interval_seconds")
            Int(x, pc.interval_seconds, w + "." + k);
          else if (k == "top_n")
            Int(x, pc.top_n, w + ".top_n");
          else if (k == "watchlist")
            TextList(x, pc.watchlist, w + ".watchlist");
        });
      } else if (key == "services") {
        auto& wc = c.services;
        const std::string w = p + key;
        Fields(v, w, [&](const std::string& k, const YAML::Node& x) {
          if (k == "enabled")
            Bool(x, wc.enabled, w + ".enabled");
          else if (k == "interval_seconds")
            Int(x, wc.interval_seconds, w + "." + k);
          else if (k == "watchlist")
            TextList(x, wc.watchlist, w + ".watchlist");
        });
      } else if (key == "event_log") {
        auto& ec = c.event_log;
        const std::string w = p + key;
        Fields(v, w, [&](const std::string& k, const YAML::Node& x) {
          if (k == "enabled")
            Bool(x, ec.enabled, w + ".enabled");
          else if (k == "interval_seconds")
            Int(x, ec.interval_seconds, w + "." + k);
          else if (k == "filters")
            Filters(x, ec.filters, w + ".filters");
          else if (k == "channels")
            TextList(x, ec.channels, w + ".channels");
          else if (k == "levels")
            TextList(x, ec.levels, w + ".levels");
          else if (k == "lookback_minutes")
            Int(x, ec.lookback_minutes, w + "." + k);
        });
      }
    });
  }

  void Filters(const YAML::Node& node, std::optional<std::vector<EventLogFilter>>& out,
               const std::string& what) {
    Count(node);
    if (node.IsNull()) {
      out.reset();
      return;
    }
    if (!node.IsSequence()) Mismatch(node, what, "list of filters");
    std::vector<EventLogFilter> filters;
    for (const auto& item : node) {
      EventLogFilter f;
      Filter(item, f, what);
      filters.push_back(std::move(f));
    }
    out = std::move(filters);
  }

  void Spool(const YAML::Node& node, SpoolConfig& s) {
    Fields(node, "spool", [&](const std::string& key, const YAML::Node& v) {
      if (key == "max_bytes")
        Int(v, s.max_bytes, "spool.max_bytes");
      else if (key == "max_age_hours")
        Int(v, s.max_age_hours, "spool.max_age_hours");
    });
  }

  void Security(const YAML::Node& node, SecurityConfig& s) {
    Fields(node, "security", [&](const std::string& key, const YAML::Node& v) {
      if (key == "require_signed_config")
        Bool(v, s.require_signed_config, "security." + key);
      else if (key == "config_public_key")
        Text(v, s.config_public_key, "security." + key);
      else if (key == "controller_ca_file")
        Text(v, s.controller_ca_file, "security." + key);
      else if (key == "allow_insecure_transport")
        Bool(v, s.allow_insecure_transport, "security." + key);
    });
  }

  void Limits(const YAML::Node& node, LimitsConfig& l) {
    Fields(node, "limits", [&](const std::string& key, const YAML::Node& v) {
      if (key == "max_process_count")
        Int(v, l.max_process_count, "limits.max_process_count");
      else if (key == "max_payload_bytes")
        Int(v, l.max_payload_bytes, "limits." + key);
    });
  }

  void Labels(const YAML::Node& node, std::map<std::string, std::string>& out) {
    Count(node);
    if (node.IsNull()) {
      out.clear();
      return;
    }
    if (!node.IsMap()) Mismatch(node, "labels", "map of text");
    for (const auto& entry : node) {
      std::string key = KeyText(entry.first);
      out[key] = ElementText(entry.second, "labels." + key);
    }
  }

  void Extra(const YAML::Node& node, std::map<std::string, ExtraValue>& out) {
    Count(node);
    if (node.IsNull()) {
      out.clear();
      return;
    }
    if (!node.IsMap()) Mismatch(node, "extra", "mapping");
    for (const auto& entry : node) {
      std::string key = KeyText(entry.first);
      out[key] = Value(entry.second, 1);
    }
  }

  ExtraValue Value(const YAML::Node& node, int depth) {
    Count(node);
    if (depth > kMaxDepth) throw DecodeFailure{Location(node) + "document nests too deeply"};
    ExtraValue v;
    switch (node.Type()) {
      case YAML::NodeType::Scalar: {
        v.kind = ExtraValue::Kind::kString;
        v.text = node.Scalar();
        if (!ReadsAsPlain(node)) break;
        switch (ResolvePlainScalar(node.Scalar(), &v.boolean, &v.integer, &v.number)) {
          case ScalarKind::kNull:
            v.kind = ExtraValue::Kind::kNull;
            v.text.clear();
            break;
          case ScalarKind::kBool:
            v.kind = ExtraValue::Kind::kBool;
            v.text.clear();
            break;
          case ScalarKind::kInt:
            v.kind = ExtraValue::Kind::kInt;
            v.text.clear();
            break;
          case ScalarKind::kFloat:
            v.kind = ExtraValue::Kind::kFloat;  // text keeps the number as written
            break;
          case ScalarKind::kString:
            break;
        }
        break;
      }
      case YAML::NodeType::Sequence:
        v.kind = ExtraValue::Kind::kList;
        for (const auto& item : node) v.list.push_back(Value(item, depth + 1));
        break;
      case YAML::NodeType::Map: {
        v.kind = ExtraValue::Kind::kMap;
        std::map<std::string, ExtraValue> entries;
        for (const auto& entry : node) {
          std::string key = KeyText(entry.first);
          entries[key] = Value(entry.second, depth + 1);
        }
        v.map.reserve(entries.size());
        for (auto& [k, val] : entries) v.map.emplace_back(k, std::move(val));
        break;
      }
      default:
        break;  // null
    }
    return v;
  }

  static constexpr int kMaxDepth = 256;
  size_t budget_;
};

YAML::Node ParseDocument(std::string_view text) {
  return YAML::Load(std::string(text));
}

}  // namespace

bool HasTopLevelKey(std::string_view yaml_text, std::string_view key) {
  if (yaml_text.size() > kMaxConfigBytes) return false;  // refused when decoded
  try {
    YAML::Node root = ParseDocument(yaml_text);
    if (!root.IsMap()) return false;
    for (const auto& entry : root) {
      if (entry.first.IsScalar() && entry.first.Scalar() == key) return true;
    }
  } catch (const std::exception&) {
    return false;
  }
  return false;
}

Error ConfigTooLarge(uint64_t size) {
  return Error::New("the configuration is " + std::to_string(size) + " bytes, more than the " +
                    std::to_string(kMaxConfigBytes) + " allowed");
}

}  // namespace internal

namespace {

// Decodes the whole document, or the value of one of its top-level keys.
Error DecodeDocument(std::string_view text, std::optional<std::string_view> member, Config& cfg) {
  // Refused before the parser builds anything: its time grows with every
  // entry, and no configuration comes near this size.
  if (text.size() > internal::kMaxConfigBytes) return internal::ConfigTooLarge(text.size());
  try {
    YAML::Node root = internal::ParseDocument(text);
    if (member) {
      YAML::Node value;
      if (root.IsMap()) {
        for (const auto& entry : root) {
          if (entry.first.IsScalar() && entry.first.Scalar() == *member) value = entry.second;
        }
      }
      root = value;
    }
    if (!root.IsDefined() || root.IsNull()) return Error();
    internal::Decoder decoder(internal::kMaxDecodedNodes);
    decoder.DecodeConfig(root, cfg);
  } catch (const internal::DecodeFailure& failure) {
    return Error::New(failure.message);
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own text for this is "bad file".
    return Error::New("yaml-cpp: error at line " + std::to_string(e.mark.line + 1) + ", column " +
                      std::to_string(e.mark.column + 1) +
                      ": the document nests deeper than the parser allows (" +
                      std::to_string(e.depth()) + " levels)");
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return Error();
}

}  // namespace

Error DecodeYaml(std::string_view text, Config& cfg) {
  return DecodeDocument(text, std::nullopt, cfg);
}

Error DecodeYamlMember(std::string_view text, std::string_view key, Config& cfg) {
  return DecodeDocument(text, key, cfg);
}

bool HasTopLevelKey(std::string_view yaml_text, std::string_view key) {
  return internal::HasTopLevelKey(yaml_text, key);
}

}  // namespace tavrune::config
