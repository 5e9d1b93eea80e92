/*
 * Converts the instrumentation state between its struct and JSON forms, and moves it to and from
 * disk. Decoding goes through Fields, which reads an object key by key, recursing into each
 * target, and either returns the first error (strict) or skips bad values (lenient). Encoding
 * builds ordered JSON, so keys come out in a fixed order and empty optional fields are left out.
 * The strict, lenient and before-a-change reads differ only in how they treat missing, unparsable
 * or mistyped files; the before-a-change read copies a corrupt file aside and then defers to the
 * lenient one. Writing goes through a synced temporary file that then replaces the old file.
 */
#include "apm/instrumentation_state.h"

#include <filesystem>
#include <utility>

#include "apm/unicode_case.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "model/json_helpers.h"
#include "platform/fs.h"

namespace tavrune::apm {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Decodes the keys of one object. Strict: keeps the first error and stops
// reading. Lenient: skips values that do not decode and reads on.
class Fields {
 public:
  // A null value leaves obj_ null without an error, so every Read does nothing and outputs keep
  // their defaults; any other non-object is an error.
  Fields(const json& j, bool lenient) : lenient_(lenient) {
    if (j.is_object()) {
      obj_ = &j;
    } else if (!j.is_null()) {
      err_ = model::TypeError("an object", j);
    }
  }

  template <typename T>
  void Read(std::string_view key, T* out) {
    // Strict mode stops at the first error; with no object there is nothing to read.
    if ((err_ && !lenient_) || obj_ == nullptr) return;
    auto it = obj_->find(key);
    if (it == obj_->end()) return;
    T value = *out;
    if (Error err = Decode(*it, &value)) {
      // Only the first error is kept, wrapped as field "<key>": <cause>; lenient callers discard
      // it.
      if (!err_) err_ = Wrap("field \"" + std::string(key) + "\"", err);
      return;
    }
    *out = std::move(value);
  }

  bool Has(std::string_view key) const { return obj_ != nullptr && obj_->find(key) != obj_->end(); }
  const Error& error() const { return err_; }

 private:
  Error Decode(const json& v, std::string* out) { return model::DecodeValue(v, out); }
  Error Decode(const json& v, bool* out) { return model::DecodeValue(v, out); }
  Error Decode(const json& v, int64_t* out) { return model::DecodeValue(v, out); }
  Error Decode(const json& v, int32_t* out) { return model::DecodeValue(v, out); }
  Error Decode(const json& v, OptionalTime* out) { return model::DecodeValue(v, out); }
  Error Decode(const json& v, std::map<std::string, std::optional<std::string>>* out) {
    return DecodeMap(v, out);
  }
  Error Decode(const json& v, std::map<std::string, std::string>* out) { return DecodeMap(v, out); }
  // Null clears the history. An element that decodes to no time is dropped. A failing element is
  // skipped in lenient mode, and in strict mode it becomes "element <i>".
  Error Decode(const json& v, std::vector<Time>* out) {
    if (v.is_null()) {
      out->clear();
      return {};
    }
    if (!v.is_array()) return model::TypeError("an array", v);
    std::vector<Time> times;
    for (size_t i = 0; i < v.size(); ++i) {
      OptionalTime t;
      if (Error err = model::DecodeValue(v[i], &t)) {
        if (lenient_) continue;
        return Wrap("element " + std::to_string(i), err);
      }
      if (t) times.push_back(*t);
    }
    *out = std::move(times);
    return {};
  }
  Error Decode(const json& v, std::map<std::string, InstrumentationTarget>* out) {
    return DecodeMap(v, out);
  }
  Error Decode(const json& v, InstrumentationTarget* out);

  template <typename V>
  Error DecodeMap(const json& v, std::map<std::string, V>* out) {
    if (v.is_null()) {
      out->clear();
      return {};
    }
    if (!v.is_object()) return model::TypeError("an object", v);
    std::map<std::string, V> m;
    for (const auto& [k, item] : v.items()) {
      // Each item starts from default values, not from any entry *out already held under that key.
      V value{};
      if (Error err = DecodeItem(item, &value)) {
        // Lenient mode drops an item that does not decode, so a target stored as a plain number
        // disappears from the map, while strict mode wraps the error as key "<k>".
        if (lenient_) continue;
        return Wrap("key " + Quote(k), err);
      }
      m[k] = std::move(value);
    }
    *out = std::move(m);
    return {};
  }
  Error DecodeItem(const json& v, std::optional<std::string>* out) {
    return model::DecodeValue(v, out);
  }
  Error DecodeItem(const json& v, std::string* out) { return model::DecodeValue(v, out); }
  Error DecodeItem(const json& v, InstrumentationTarget* out) { return Decode(v, out); }

  const json* obj_ = nullptr;
  bool lenient_;
  Error err_;
};

// The nested Fields inherits the mode. In lenient mode a mistyped field is skipped and the target
// kept with that field unchanged, so "enabled": "yes" leaves enabled false. Keys not read here are
// ignored.
Error Fields::Decode(const json& v, InstrumentationTarget* out) {
  if (!v.is_object() && !v.is_null()) return model::TypeError("an object", v);
  Fields f(v, lenient_);
  f.Read("target_kind", &out->target_kind);
  f.Read("target_name", &out->target_name);
  f.Read("runtime", &out->runtime);
  f.Read("process_key", &out->process_key);
  f.Read("service_name", &out->service_name);
  f.Read("environment", &out->environment);
  f.Read("enabled", &out->enabled);
  f.Read("pending_restart", &out->pending_restart);
  f.Read("applied_at", &out->applied_at);
  f.Read("restarted_at", &out->restarted_at);
  f.Read("previous", &out->previous);
  f.Read("managed", &out->managed);
  f.Read("last_error", &out->last_error);
  f.Read("last_pid", &out->last_pid);
  f.Read("restart_history", &out->restart_history);
  // Lenient mode reports no error even when the nested reader recorded one.
  return lenient_ ? Error() : f.error();
}

// ordered_json keeps insertion order, so each target's keys appear in the file in exactly this
// sequence.
ordered_json TargetJson(const InstrumentationTarget& t) {
  ordered_json o = ordered_json::object();
  o["target_kind"] = t.target_kind;
  o["target_name"] = t.target_name;
  model::PutOmitEmpty(o, "runtime", t.runtime);
  model::PutOmitEmpty(o, "process_key", t.process_key);
  o["service_name"] = t.service_name;
  o["environment"] = t.environment;
  o["enabled"] = t.enabled;
  model::PutOmitEmpty(o, "pending_restart", t.pending_restart);
  // applied_at is always written; an empty time is written as the zero time
  // "0001-01-01T00:00:00Z".
  o["applied_at"] = model::TimeText(t.applied_at);
  model::PutOmitEmpty(o, "restarted_at", t.restarted_at);
  // A variable that was absent before instrumentation is written as JSON null, so a restore knows
  // to remove it; names come out sorted, as std::map holds them.
  if (!t.previous.empty()) {
    ordered_json prev = ordered_json::object();
    for (const auto& [name, value] : t.previous) {
      if (value) {
        prev[name] = *value;
      } else {
        prev[name] = nullptr;
      }
    }
    o["previous"] = std::move(prev);
  }
  model::PutOmitEmpty(o, "managed", t.managed);
  model::PutOmitEmpty(o, "last_error", t.last_error);
  if (t.last_pid != 0) o["last_pid"] = t.last_pid;
  if (!t.restart_history.empty()) {
    ordered_json hist = ordered_json::array();
    for (const Time& at : t.restart_history) hist.push_back(FormatRFC3339Nano(at));
    o["restart_history"] = std::move(hist);
  }
  return o;
}

}  // namespace

// Both parts are trimmed and lower-cased with Unicode rules: " IIS_App_Pool " and "  Orders\t"
// give "iis_app_pool:orders".
std::string InstrumentationTargetKey(std::string_view kind, std::string_view name) {
  return ToLowerUnicode(TrimSpace(kind)) + ":" + ToLowerUnicode(TrimSpace(name));
}

ordered_json ToJson(const InstrumentationState& state) {
  ordered_json o = ordered_json::object();
  o["version"] = state.version;
  ordered_json targets = ordered_json::object();
  // Targets follow std::map order, so the file lists them sorted by key.
  for (const auto& [key, target] : state.targets) targets[key] = TargetJson(target);
  o["targets"] = std::move(targets);
  return o;
}

// Decodes into a fresh state, so a missing version stays 1. In strict mode an error leaves *out
// untouched; in lenient mode whatever decoded is always assigned.
Error FromJson(const json& j, InstrumentationState* out, bool lenient) {
  InstrumentationState state;
  Fields f(j, lenient);
  f.Read("version", &state.version);
  f.Read("targets", &state.targets);
  if (f.error() && !lenient) return f.error();
  *out = std::move(state);
  return {};
}

Result<InstrumentationState> ReadInstrumentationState(const std::string& path) {
  Result<std::string> data = platform::ReadWholeFile(path);
  if (!data.ok()) {
    // A missing file yields version 1 with no targets rather than an error.
    if (IsKind(data.error(), ErrorKind::kNotExist)) return InstrumentationState{};
    return Wrap("read instrumentation state", data.error());
  }
  Result<json> j = model::Parse(*data);
  // JSON syntax errors and decoding errors share this prefix; a top-level array, for instance,
  // fails in the Fields constructor.
  if (!j.ok()) return Wrap("parse instrumentation state", j.error());
  InstrumentationState state;
  if (Error err = FromJson(*j, &state)) return Wrap("parse instrumentation state", err);
  return state;
}

InstrumentationState LoadInstrumentationState(const std::string& path) {
  Result<std::string> data = platform::ReadWholeFile(path);
  if (!data.ok()) return InstrumentationState{};
  Result<json> j = model::Parse(*data);
  if (!j.ok() || !j->is_object()) return InstrumentationState{};
  auto targets = j->find("targets");
  // Without a targets object the whole file is replaced by defaults, so {"version":7} loads as
  // version 1.
  if (targets == j->end() || targets->is_null()) return InstrumentationState{};
  InstrumentationState state;
  // The lenient FromJson returns no error, so its result needs no check.
  FromJson(*j, &state, /*lenient=*/true);
  return state;
}

InstrumentationState LoadInstrumentationStateForChange(
    const std::string& path, const std::function<void(std::string_view)>& log,
    std::optional<Time> now) {
  // Only a file that reads but is not a JSON object is copied; a missing or unreadable file goes
  // straight to the lenient load, with no copy and no log line.
  Result<std::string> data = platform::ReadWholeFile(path);
  if (data.ok()) {
    Result<json> j = model::Parse(*data);
    if (!j.ok() || !j->is_object()) {
      // now, when given, fixes the stamp so the copy's name is predictable; the compact UTC form
      // keeps any fractional second, as in a ".5Z" suffix.
      const std::string stamp = FormatUtcCompact(now.value_or(Now()));
      const std::string copy = path + ".corrupt-" + stamp;
      Error err = platform::WriteFileInPlace(copy, *data, 0600);
      // The copy is synced, so the old restore values survive even if the change's own write is
      // interrupted.
      if (!err) err = platform::SyncFile(copy);
      if (log) {
        log(err ? "APM instrumentation state " + Quote(path) +
                      " does not parse and could not be copied aside: " + Quote(err.message())
                : "APM instrumentation state " + Quote(path) + " does not parse; kept as " +
                      Quote(copy));
      }
    }
  }
  // The file is read again here, so the state returned always comes from the lenient load, corrupt
  // or not.
  return LoadInstrumentationState(path);
}

Error WriteInstrumentationState(const std::string& path, const InstrumentationState& state) {
  // A path with no folder part gives an empty parent, and no folder is created.
  std::string dir = PathToUtf8(PathFromUtf8(path).parent_path());
  if (!dir.empty()) {
    if (Error err = platform::CreateDirectories(dir, 0700)) return err;
  }
  std::string tmp = path + ".new";
  if (Error err = platform::WriteFileInPlace(tmp, model::Dump(ToJson(state), 2), 0600)) {
    return err;
  }
  // The file is what lets any later process undo instrumentation: make the
  // new content durable before it replaces the old.
  if (Error err = platform::SyncFile(tmp)) return err;
  // Every earlier failure returns before this point, and none of those steps touches `path`, so
  // the old file stays as it was until the replace.
  return platform::ReplaceFile(tmp, path);
}

}  // namespace tavrune::apm
