// JSON plumbing shared by the wire records.
//
// Writing: every record has `nlohmann::ordered_json ToJson(const X&)` that
// inserts its keys in wire order; Dump() turns any JSON value into text and
// never throws on outside text (invalid UTF-8 becomes U+FFFD). Everyone who
// serialises JSON in the agent goes through Dump().
//
// Reading: every record has `Error FromJson(const nlohmann::json&, X*)`.
// Parse() never throws either; unknown keys are ignored, absent keys and null
// values leave the zero value, a value of the wrong type is an error naming
// the key ("field \"queue_depth\": expected an integer, got string").
//
// Times: a time field is an OptionalTime whose empty state is the zero time,
// written as "0001-01-01T00:00:00Z"; a time reference (omitted or null when
// absent) is an OptionalTime as well. Times before 1678 or after 2261 lie
// outside what Time holds: the zero time reads as empty, other early or late
// times are clamped to the earliest or latest Time.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timeutil.h"

namespace tavrune::model {

// ---- Text form ---------------------------------------------------------------

// JSON text of `j`; indent < 0 gives the compact form, otherwise that many
// spaces per level. Invalid UTF-8 in strings or keys is written as U+FFFD.
// Non-ASCII characters are written as they are (not escaped).
std::string Dump(const nlohmann::json& j, int indent = -1);
std::string Dump(const nlohmann::ordered_json& j, int indent = -1);

// The deepest nesting of arrays and objects that a JSON text from outside may
// have: a top-level array holding 63 more nested arrays is the limit.
inline constexpr int kMaxJsonDepth = 64;

// What Parse does with bytes that are not valid UTF-8.
enum class InvalidUtf8 {
  kReplace,  // replaced by U+FFFD first, so a reply with stray bytes still decodes
  kRefuse,   // an error, as for any other malformed text
};

// The cause of Parse's error for a text nested deeper than kMaxJsonDepth
// ("nesting deeper than 64 levels"); compare with Is().
const Error& ErrJsonTooDeep();

// The cause of Parse's error when memory ran out while building the value
// ("out of memory while parsing a JSON text of N bytes"): the text itself
// may be valid. Compare with Is().
const Error& ErrOutOfMemory();

// Parses a JSON text that comes from outside the process (controller
// replies, state files, spool records). Every such text goes through here:
// nesting deeper than kMaxJsonDepth is refused ("invalid JSON: nesting
// deeper than 64 levels") before anything is built from it, so no recursive
// walk over the value (copy, Dump, FreeForm) can run out of stack. Never
// throws.
Result<nlohmann::json> Parse(std::string_view text, InvalidUtf8 utf8 = InvalidUtf8::kReplace);
// The same, keeping the keys of objects in their order.
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text,
                                            InvalidUtf8 utf8 = InvalidUtf8::kReplace);
// Parse() for a text that must never be quoted back (it may hold a
// credential): invalid UTF-8 is refused, and a failure reads only "JSON
// nesting is too deep" or "malformed JSON".
Result<nlohmann::json> ParseUnquoted(std::string_view text);

// Encode / Decode of any record of this package.
template <typename T>
std::string Encode(const T& record, int indent = -1) {
  return Dump(ToJson(record), indent);
}

template <typename T>
Result<T> Decode(std::string_view text) {
  Result<nlohmann::json> j = Parse(text);
  if (!j.ok()) return j.error();
  T out{};
  if (Error err = FromJson(*j, &out)) return err;
  return out;
}

// ---- Writing helpers -----------------------------------------------------------

// RFC 3339 text of a time in UTC with trailing fractional zeros dropped; the
// zero time text for an empty value.
std::string TimeText(const OptionalTime& t);
// The time's text, or JSON null when empty (time references without omitempty).
nlohmann::ordered_json TimeOrNull(const OptionalTime& t);
// A finite number as is; NaN and infinities are written as 0 (JSON has no
// form for them).
inline double Finite(double v) {
  return std::isfinite(v) ? v : 0.0;
}
// A free-form value (metric data, parameters, inventory) for writing: object
// keys in sorted order, non-finite numbers as 0.
nlohmann::ordered_json FreeForm(const nlohmann::json& j);
// True when a free-form value is null or an empty object/array/string.
bool IsEmptyValue(const nlohmann::json& j);

template <typename V>
nlohmann::ordered_json SortedMap(const std::map<std::string, V>& m) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

template <typename T, typename Fn>
nlohmann::ordered_json ListOf(const std::vector<T>& items, Fn&& fn) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const T& item : items) a.push_back(fn(item));
  return a;
}

inline nlohmann::ordered_json StringList(const std::vector<std::string>& items) {
  return ListOf(items, [](const std::string& s) { return nlohmann::ordered_json(s); });
}

// "omitempty": sets o[key] only when the value is not empty.
inline void PutOmitEmpty(nlohmann::ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
inline void PutOmitEmpty(nlohmann::ordered_json& o, const char* key, bool v) {
  if (v) o[key] = true;
}
inline void PutOmitEmpty(nlohmann::ordered_json& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
inline void PutOmitEmpty(nlohmann::ordered_json& o, const char* key, uint64_t v) {
  if (v != 0) o[key] = v;
}
inline void PutOmitEmpty(nlohmann::ordered_json& o, const char* key, uint32_t v) {
  if (v != 0) o[key] = v;
}
inline void PutOmitEmpty(nlohmann::ordered_json& o, const char* key, double v) {
  v = Finite(v);
  if (v != 0) o[key] = v;
}
// A time reference with omitempty: left out when absent.
inline void PutOmitEmpty(nlohmann::ordered_json& o, const char* key, const OptionalTime& v) {
  if (v) o[key] = TimeText(v);
}
inline void PutOmitEmpty(nlohmann::ordered_json& o, const char* key,
                         const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = StringList(v);
}
template <typename V>
void PutOmitEmpty(nlohmann::ordered_json& o, const char* key, const std::map<std::string, V>& m) {
  if (!m.empty()) o[key] = SortedMap(m);
}

// ---- Reading helpers -----------------------------------------------------------

// Decoders of single values. A JSON null leaves *out unchanged (the zero
// value in a fresh record), as absent keys do.
Error DecodeValue(const nlohmann::json& v, std::string* out);
Error DecodeValue(const nlohmann::json& v, bool* out);
Error DecodeValue(const nlohmann::json& v, int64_t* out);
Error DecodeValue(const nlohmann::json& v, int32_t* out);
Error DecodeValue(const nlohmann::json& v, uint64_t* out);
Error DecodeValue(const nlohmann::json& v, uint32_t* out);
Error DecodeValue(const nlohmann::json& v, double* out);
// A time text; null or the zero time leaves it empty.
Error DecodeValue(const nlohmann::json& v, OptionalTime* out);
// Any JSON value, copied as it is (null stays null).
Error DecodeValue(const nlohmann::json& v, nlohmann::json* out);

template <typename T>
Error DecodeValue(const nlohmann::json& v, std::vector<T>* out);
template <typename T>
Error DecodeValue(const nlohmann::json& v, std::optional<T>* out);
template <typename V>
Error DecodeValue(const nlohmann::json& v, std::map<std::string, V>* out);
// Records: through their FromJson.
template <typename T>
Error DecodeValue(const nlohmann::json& v, T* out);

// "expected <what>, got <type of v>".
Error TypeError(std::string_view what, const nlohmann::json& v);

template <typename T>
Error DecodeValue(const nlohmann::json& v, std::vector<T>* out) {
  if (v.is_null()) {
    out->clear();
    return {};
  }
  if (!v.is_array()) return TypeError("an array", v);
  out->clear();
  out->reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (Error err = DecodeValue(v[i], &item)) {
      return Wrap("element " + std::to_string(i), err);
    }
    out->push_back(std::move(item));
  }
  return {};
}

template <typename T>
Error DecodeValue(const nlohmann::json& v, std::optional<T>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  T value{};
  if (Error err = DecodeValue(v, &value)) return err;
  *out = std::move(value);
  return {};
}

template <typename V>
Error DecodeValue(const nlohmann::json& v, std::map<std::string, V>* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError("an object", v);
  out->clear();
  for (const auto& [k, item] : v.items()) {
    V value{};
    if (Error err = DecodeValue(item, &value)) return Wrap("key \"" + k + "\"", err);
    (*out)[k] = std::move(value);
  }
  return {};
}

template <typename T>
Error DecodeValue(const nlohmann::json& v, T* out) {
  return FromJson(v, out);
}

// Reads the keys of one JSON object into a record; keeps the first error.
//   ObjectReader r(j);
//   r.Read("agent_id", &out->agent_id);
//   return r.error();
class ObjectReader {
 public:
  // A JSON null reads as an object without keys; other non-objects are an error.
  explicit ObjectReader(const nlohmann::json& j);

  template <typename T>
  void Read(std::string_view key, T* out) {
    if (err_ || obj_ == nullptr) return;
    auto it = obj_->find(key);
    if (it == obj_->end()) return;
    if (Error err = DecodeValue(*it, out)) {
      err_ = Wrap("field \"" + std::string(key) + "\"", err);
    }
  }

  // A free-form map ("map from text to any JSON value"): an object, or null.
  void ReadObject(std::string_view key, nlohmann::json* out);

  // True when the key is present (null included).
  bool Has(std::string_view key) const;
  const Error& error() const { return err_; }

 private:
  const nlohmann::json* obj_ = nullptr;
  Error err_;
};

}  // namespace tavrune::model
