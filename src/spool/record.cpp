// The record envelope: encoding, decoding and the small helpers around it.

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/strings.h"
#include "base/utf8.h"
#include "digest/digest.h"
#include "model/json_helpers.h"
#include "spool/spool.h"

namespace tavrune::spool {

namespace {

using Json = nlohmann::ordered_json;

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, kReplace);
}

Error FieldError(std::string_view field, std::string_view want, const Json& got) {
  return Error::New("spool record field " + Quote(field) + ": want " + std::string(want) +
                    ", got " + got.type_name());
}

// Each reader leaves *out unchanged when the key is missing or null.
Error ReadUint(const Json& j, const char* key, uint64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_unsigned()) return FieldError(key, "an unsigned integer", *it);
  *out = it->get<uint64_t>();
  return {};
}

Error ReadInt(const Json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::New("spool record field " + Quote(key) + ": integer out of range");
    }
    *out = static_cast<int64_t>(v);
    return {};
  }
  if (!it->is_number_integer()) return FieldError(key, "an integer", *it);
  *out = it->get<int64_t>();
  return {};
}

Error ReadString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return FieldError(key, "a string", *it);
  *out = it->get<std::string>();
  return {};
}

Error ReadTime(const Json& j, const char* key, OptionalTime* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return FieldError(key, "an RFC 3339 time", *it);
  const auto& text = it->get_ref<const std::string&>();
  auto t = ParseRFC3339(text);
  if (!t) return Error::New("spool record field " + Quote(key) + ": invalid time " + Quote(text));
  *out = *t;
  return {};
}

Result<Json> ParseObject(std::string_view envelope) {
  Result<Json> parsed = model::ParseOrdered(envelope, model::InvalidUtf8::kRefuse);
  if (!parsed.ok()) return parsed.error();
  Json j = std::move(parsed).value();
  if (!j.is_object()) {
    return Error::New(std::string("spool record is a JSON ") + j.type_name() + ", not an object");
  }
  return j;
}

}  // namespace

const Error& ErrRecordNotFound() {
  static const Error err = Error::New("spool record not found");
  return err;
}

const Error& ErrStaleReplayGeneration() {
  static const Error err = Error::New("stale spool replay generation");
  return err;
}

const Error& ErrAckPending() {
  static const Error err = Error::New("delivered batch kept until its spool delete commits");
  return err;
}

std::string Itob(uint64_t v) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return b;
}

uint64_t Btoi(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

std::string TruncateError(std::string_view text) {
  return std::string(TruncateUtf8(text, kMaxErrorBytes));
}

Result<std::string> EncodeRecord(const Record& r) {
  Json j = Json::object();
  j["key"] = r.key;
  j["batch_id"] = r.batch_id;
  j["created_at"] = FormatRFC3339Nano(r.created_at);
  j["size"] = r.size;
  if (!r.payload.empty()) {
    Result<Json> payload = model::ParseOrdered(r.payload, model::InvalidUtf8::kRefuse);
    if (!payload.ok()) {
      if (Is(payload.error(), model::ErrOutOfMemory())) return payload.error();
      return Wrap("spool payload is not valid JSON", payload.error());
    }
    j["payload"] = std::move(payload).value();
  }
  if (r.original_size != 0) j["original_size"] = r.original_size;
  if (!r.payload_sha256.empty()) j["payload_sha256"] = r.payload_sha256;
  if (r.attempts != 0) j["attempts"] = r.attempts;
  if (r.next_attempt_at) j["next_attempt_at"] = FormatRFC3339Nano(*r.next_attempt_at);
  if (!r.last_error.empty()) j["last_error"] = r.last_error;
  if (r.quarantined_at) j["quarantined_at"] = FormatRFC3339Nano(*r.quarantined_at);
  if (!r.boot_id.empty()) j["boot_id"] = r.boot_id;
  if (r.created_offset_ns) j["created_at_offset_ns"] = *r.created_offset_ns;
  if (r.next_offset_ns) j["next_attempt_at_offset_ns"] = *r.next_offset_ns;
  return Dump(j);
}

Result<Record> DecodeRecord(std::string_view envelope) {
  auto parsed = ParseObject(envelope);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  Record r;
  OptionalTime created;
  Error err;
  if ((err = ReadUint(j, "key", &r.key))) return err;
  if ((err = ReadString(j, "batch_id", &r.batch_id))) return err;
  if ((err = ReadTime(j, "created_at", &created))) return err;
  if ((err = ReadInt(j, "size", &r.size))) return err;
  if (auto it = j.find("payload"); it != j.end() && !it->is_null()) r.payload = Dump(*it);
  if ((err = ReadInt(j, "original_size", &r.original_size))) return err;
  if ((err = ReadString(j, "payload_sha256", &r.payload_sha256))) return err;
  if ((err = ReadInt(j, "attempts", &r.attempts))) return err;
  if ((err = ReadTime(j, "next_attempt_at", &r.next_attempt_at))) return err;
  if ((err = ReadString(j, "last_error", &r.last_error))) return err;
  if ((err = ReadTime(j, "quarantined_at", &r.quarantined_at))) return err;
  if (created) r.created_at = *created;
  // Clock stamps only refine how ages are judged: a bad one is dropped, it
  // never makes the batch unreadable.
  (void)ReadString(j, "boot_id", &r.boot_id);
  int64_t offset = 0;
  if (auto it = j.find("created_at_offset_ns");
      it != j.end() && it->is_number_integer() && !ReadInt(j, "created_at_offset_ns", &offset)) {
    r.created_offset_ns = offset;
  }
  if (auto it = j.find("next_attempt_at_offset_ns");
      it != j.end() && it->is_number_integer() &&
      !ReadInt(j, "next_attempt_at_offset_ns", &offset)) {
    r.next_offset_ns = offset;
  }
  return r;
}

void to_json(nlohmann::json& j, const Stats& s) {
  j = nlohmann::json{{"depth", s.depth}, {"bytes", s.bytes}};
  if (s.original_bytes != 0) j["original_bytes"] = s.original_bytes;
}

void to_json(nlohmann::ordered_json& j, const Stats& s) {
  j = nlohmann::ordered_json{{"depth", s.depth}, {"bytes", s.bytes}};
  if (s.original_bytes != 0) j["original_bytes"] = s.original_bytes;
}

void from_json(const nlohmann::json& j, Stats& s) {
  s = Stats{};
  if (auto it = j.find("depth"); it != j.end() && it->is_number_integer()) {
    s.depth = it->get<int64_t>();
  }
  if (auto it = j.find("bytes"); it != j.end() && it->is_number_integer()) {
    s.bytes = it->get<int64_t>();
  }
  if (auto it = j.find("original_bytes"); it != j.end() && it->is_number_integer()) {
    s.original_bytes = it->get<int64_t>();
  }
}

}  // namespace tavrune::spool
