/*
 * Shared JSON helpers used by the model's record codecs. Text is parsed under a nesting limit with
 * a choice of refusing or repairing invalid UTF-8. Values are then read through DecodeValue
 * overloads and ObjectReader, which leave the output untouched on null and report the first
 * mismatch as "expected X, got Y". Wire times are parsed as RFC 3339 and clamped to the range Time
 * can hold, and an empty time is written as kZeroTimeText. Free-form values are copied into
 * ordered_json with sorted keys, so encodings are stable.
 */
#include "model/json_helpers.h"

#include <chrono>
#include <limits>
#include <new>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavrune::model {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Years that Time (nanoseconds since 1970 in 64 bits) holds with room to
// spare for any offset; texts outside are clamped to these bounds.
constexpr int kFirstSafeYear = 1678;
// A signed 64-bit nanosecond count covers roughly late 1677 to early 2262, so these bounds leave a
// margin on both sides.
constexpr int kLastSafeYear = 2261;

Time EarliestTime() {
  using namespace std::chrono;
  return sys_days(year(kFirstSafeYear) / January / 1);
}

Time LatestTime() {
  using namespace std::chrono;
  // Returns the first instant after kLastSafeYear, which is 2262-01-01 and is still inside the
  // range Time can hold.
  return sys_days(year(kLastSafeYear + 1) / January / 1);
}

// "<type>" or, for numbers, "number <text>" so that 1.5 for an integer reads clearly.
std::string Describe(const json& v) {
  // For example, 1.5 given for an integer is described as "number 1.5", while a string is
  // described only as "string".
  if (v.is_number()) return "number " + Dump(v);
  return v.type_name();
}

Error RangeError(const json& v) {
  return Error::New("number " + Dump(v) + " out of range");
}

// A null leaves *out unchanged. Unsigned and signed JSON integers are checked against Int's limits
// before the cast. For example, 4294967296 decoded into int32_t gives "number 4294967296 out of
// range", and -1 into an unsigned type is also a range error. Floats such as 1.5 fall through to
// "expected an integer".
template <typename Int>
Error DecodeInt(const json& v, Int* out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return RangeError(v);
    *out = static_cast<Int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::numeric_limits<Int>::is_signed) {
      if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
        return RangeError(v);
      }
    } else {
      if (i < 0) return RangeError(v);
    }
    *out = static_cast<Int>(i);
    return {};
  }
  return TypeError("an integer", v);
}

// json stores objects in a std::map, so iterating one visits keys in sorted order. Copying into
// ordered_json keeps that order, which is why params {"seconds","interface"} encodes with
// "interface" first.
ordered_json FreeFormValue(const json& j) {
  switch (j.type()) {
    case json::value_t::object: {
      ordered_json o = ordered_json::object();
      for (const auto& [k, v] : j.items()) o[k] = FreeFormValue(v);  // std::map: sorted
      return o;
    }
    case json::value_t::array: {
      ordered_json a = ordered_json::array();
      for (const auto& v : j) a.push_back(FreeFormValue(v));
      return a;
    }
    case json::value_t::number_float:
      return Finite(j.get<double>());
    case json::value_t::null:
      return nullptr;
    case json::value_t::string:
      return j.get_ref<const std::string&>();
    case json::value_t::boolean:
      return j.get<bool>();
    case json::value_t::number_integer:
      return j.get<int64_t>();
    case json::value_t::number_unsigned:
      return j.get<uint64_t>();
    default:
      return nullptr;  // discarded and binary values have no JSON text
  }
}

// Parses an RFC 3339 text whose year may lie outside what Time holds.
Result<OptionalTime> ParseWireTime(const std::string& s) {
  auto invalid = [&]() {
    return Error::New("parsing time " + Quote(s) + ": not an RFC 3339 time");
  };
  int y = -1;
  if (s.size() >= 4) {
    y = 0;
    for (int i = 0; i < 4; ++i) {
      if (s[i] < '0' || s[i] > '9') return invalid();
      y = y * 10 + (s[i] - '0');
    }
  }
  if (y >= kFirstSafeYear && y <= kLastSafeYear) {
    std::optional<Time> t = ParseRFC3339(s);
    if (!t) return invalid();
    return OptionalTime(*t);
  }
  // y is only negative when the text is shorter than four characters, because four digits always
  // give 0 to 9999.
  if (y < 0) return invalid();
  // Check the form with a harmless year, then decide by the real one.
  std::string probe = "2000" + s.substr(4);
  std::optional<Time> t = ParseRFC3339(probe);
  if (!t) return invalid();
  if (y < kFirstSafeYear) {
    using namespace std::chrono;
    // "0001-01-01T00:00:00Z" probes as 2000-01-01T00:00:00Z, which matches here. It becomes an
    // empty time, the same value TimeText writes as the zero text.
    if (y == 1 && *t == Time(sys_days(year(2000) / January / 1))) return OptionalTime();  // zero
    return OptionalTime(EarliestTime());
  }
  return OptionalTime(LatestTime());
}

}  // namespace

std::string Dump(const json& j, int indent) {
  // The replace handler writes invalid UTF-8 in strings as replacement characters instead of
  // throwing. ensure_ascii is false, so valid non-ASCII text is written as it is.
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string Dump(const ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

// Thrown by the parser callback to stop at the first container too deep.
struct TooDeep {};

// With kReplace, invalid UTF-8 is sanitized into a local copy first, and clean must outlive the
// parse because text then points into it. Every exception is turned into an Error, so callers
// never see a throw.
template <typename J>
Result<J> ParseLimited(std::string_view text, InvalidUtf8 utf8) {
  std::string clean;
  if (utf8 == InvalidUtf8::kReplace && !IsValidUtf8(text)) {
    clean = SanitizeUtf8(text);
    text = clean;
  }
  // The callback sees the number of enclosing containers: a container that
  // starts at depth kMaxJsonDepth would be level kMaxJsonDepth + 1.
  typename J::parser_callback_t limit = [](int depth, typename J::parse_event_t event, J&) {
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return Error::WithCause("invalid JSON: " + ErrJsonTooDeep().message(), ErrJsonTooDeep());
  } catch (const typename J::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg[0] == '[') {
      size_t end = msg.find("] ");
      if (end != std::string::npos) msg = msg.substr(end + 2);
    }
    // The parser quotes the token it stopped at, which may be a whole reply.
    return Error::New("invalid JSON: " + Excerpt(msg));
  } catch (const std::bad_alloc&) {
    // The text may be fine: the process ran out of memory building it.
    return Error::WithCause(
        "out of memory while parsing a JSON text of " + std::to_string(text.size()) + " bytes",
        ErrOutOfMemory());
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + Excerpt(e.what()));
  }
}

}  // namespace

// The static is built once, so every call returns the same Error object, and callers can compare
// causes against it, as ParseUnquoted does.
const Error& ErrOutOfMemory() {
  static const Error err = Error::New("out of memory");
  return err;
}

const Error& ErrJsonTooDeep() {
  static const Error err =
      Error::New("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  return err;
}

Result<json> Parse(std::string_view text, InvalidUtf8 utf8) {
  return ParseLimited<json>(text, utf8);
}

Result<ordered_json> ParseOrdered(std::string_view text, InvalidUtf8 utf8) {
  return ParseLimited<ordered_json>(text, utf8);
}

// Invalid UTF-8 is refused rather than repaired. Every failure is reduced to one of two fixed
// messages, so no part of the input text reaches the error.
Result<json> ParseUnquoted(std::string_view text) {
  Result<json> j = Parse(text, InvalidUtf8::kRefuse);
  if (j.ok()) return j;
  if (Is(j.error(), ErrJsonTooDeep())) return Error::New("JSON nesting is too deep");
  return Error::New("malformed JSON");
}

// An empty time is written as kZeroTimeText rather than null, and ParseWireTime reads that zero
// text back as empty.
std::string TimeText(const OptionalTime& t) {
  if (!t) return std::string(kZeroTimeText);
  return FormatRFC3339Nano(*t);
}

ordered_json TimeOrNull(const OptionalTime& t) {
  if (!t) return nullptr;
  return TimeText(t);
}

ordered_json FreeForm(const json& j) {
  return FreeFormValue(j);
}

// Numbers and booleans never count as empty, even when they are 0 or false.
bool IsEmptyValue(const json& j) {
  if (j.is_null()) return true;
  if (j.is_object() || j.is_array()) return j.empty();
  if (j.is_string()) return j.get_ref<const std::string&>().empty();
  return false;
}

Error TypeError(std::string_view what, const json& v) {
  return Error::New("expected " + std::string(what) + ", got " + Describe(v));
}

Error DecodeValue(const json& v, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError("a string", v);
  *out = v.get_ref<const std::string&>();
  return {};
}

Error DecodeValue(const json& v, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError("a boolean", v);
  *out = v.get<bool>();
  return {};
}

Error DecodeValue(const json& v, int64_t* out) {
  return DecodeInt(v, out);
}
Error DecodeValue(const json& v, int32_t* out) {
  return DecodeInt(v, out);
}
Error DecodeValue(const json& v, uint64_t* out) {
  return DecodeInt(v, out);
}
Error DecodeValue(const json& v, uint32_t* out) {
  return DecodeInt(v, out);
}

Error DecodeValue(const json& v, double* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError("a number", v);
  *out = v.get<double>();
  return {};
}

// Only strings are accepted, and the parsed time is written only when parsing succeeds. A failure
// returns ParseWireTime's message, such as the one for "soon".
Error DecodeValue(const json& v, OptionalTime* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError("a time text", v);
  Result<OptionalTime> t = ParseWireTime(v.get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  *out = *t;
  return {};
}

// Copies the value as it is, null included, so an explicit null stays null.
Error DecodeValue(const json& v, json* out) {
  *out = v;
  return {};
}

// A null gives a reader with neither an object nor an error, so every read is skipped and fields
// keep their defaults; that is how "null" decodes to an empty record. A value that is neither null
// nor an object records an error at once.
ObjectReader::ObjectReader(const json& j) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    err_ = TypeError("an object", j);
    return;
  }
  obj_ = &j;
}

// Once err_ is set, or when there is no object, reads do nothing. A missing key leaves *out alone,
// and a null is copied as null. Any other non-object gets an error prefixed with the field name.
void ObjectReader::ReadObject(std::string_view key, json* out) {
  if (err_ || obj_ == nullptr) return;
  auto it = obj_->find(key);
  if (it == obj_->end()) return;
  if (!it->is_null() && !it->is_object()) {
    err_ = Wrap("field \"" + std::string(key) + "\"", TypeError("an object", *it));
    return;
  }
  *out = *it;
}

// Reports a key as present even when its value is null, and returns false when the reader holds no
// object.
bool ObjectReader::Has(std::string_view key) const {
  return obj_ != nullptr && obj_->find(key) != obj_->end();
}

}  // namespace tavrune::model
