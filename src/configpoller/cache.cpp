// The last-known-good cache: the accepted reply of the controller, bound to
// the controller and to the machine that received it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "base/fspath.h"
#include "base/strings.h"
#include "configpoller/configpoller.h"
#include "model/json_helpers.h"
#include "platform/fs.h"

namespace tavrune::configpoller {
namespace {

using Json = nlohmann::ordered_json;

// Version 2 envelopes are bound to the agent uid and version 1 envelopes to the agent id and
// server id; Restore refuses every other version, including 0 when the key is missing.
constexpr int64_t kCacheVersion = 2;
constexpr int64_t kLegacyCacheVersion = 1;

// Shared by an envelope whose response is missing or null and by an unknown version, so callers
// can only tell these apart by the path that led here.
const char kUnsupportedFormat[] = "cached controller config has an unsupported format";

// A JSON text without the white space between its tokens, bytes of strings
// and numbers kept as they are. The text must be valid JSON.
std::string CompactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Tracking string state keeps white space inside strings: in "a \" b" the escaped quote does not
  // end the string, so both spaces stay.
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    if (in_string) {
      out.push_back(ch);
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    // Only the four JSON white-space characters are dropped outside strings, so "{\n  \"x\": 1\n}"
    // becomes {"x":1} while number bytes are copied unchanged.
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (ch == '"') in_string = true;
    out.push_back(ch);
  }
  return out;
}

// The reply body as embedded JSON: null when empty, else the compacted text.
Result<std::string> EmbeddedResponse(std::string_view body) {
  // Written as null, which ParseEnvelope reads as an empty response, so Restore later refuses it
  // with kUnsupportedFormat.
  if (body.empty()) return std::string("null");
  // Parsing only checks that the body is JSON, so a YAML body fails here before WriteCache touches
  // any file; the stored text is the body's own bytes compacted, not a dump of the parsed tree.
  Result<Json> parsed = model::ParseOrdered(body, model::InvalidUtf8::kRefuse);
  if (!parsed.ok()) return parsed.error();
  return CompactJson(body);
}

std::string Trimmed(std::string_view s) {
  return std::string(TrimSpace(s));
}

// The file's content, in the shape of a cache envelope.
struct CacheEnvelope {
  int64_t version = 0;
  std::string controller_url;
  std::string agent_uid;
  std::string agent_id;
  std::string server_id;
  std::string etag;
  std::string response;  // the embedded reply as JSON text; "" when absent or null
};

// Any object with "response" counts as an envelope. Without it, a data_dir key or a missing
// identity key makes the object a bare reply instead, as with an older agent's whole configuration
// carrying version 1, controller_url and data_dir.
bool IsEnvelope(const Json& j) {
  if (!j.is_object()) return false;
  if (j.contains("response")) return true;
  return j.contains("version") && j.contains("controller_url") && !j.contains("data_dir") &&
         (j.contains("agent_uid") || (j.contains("agent_id") && j.contains("server_id")));
}

Error ReadText(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  // A missing or null key leaves the field at its empty default rather than failing.
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) return Error::New(std::string("field ") + key + " must be a text");
  *out = it->get<std::string>();
  return Error();
}

Error ParseEnvelope(const Json& j, CacheEnvelope* out) {
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error::New("field version must be an integer");
    out->version = it->get<int64_t>();
  }
  for (auto [key, field] :
       {std::pair{"controller_url", &out->controller_url}, std::pair{"agent_uid", &out->agent_uid},
        std::pair{"agent_id", &out->agent_id}, std::pair{"server_id", &out->server_id},
        std::pair{"etag", &out->etag}}) {
    if (Error err = ReadText(j, key, field)) return err;
  }
  if (auto it = j.find("response"); it != j.end() && !it->is_null()) {
    // The embedded reply is re-serialized compactly from the parsed tree, and the ordered JSON
    // type keeps its key order.
    out->response = it->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return Error();
}

}  // namespace

Error WriteCache(const std::string& cache_path, std::string_view controller_url,
                 std::string_view agent_uid, std::string_view agent_id, std::string_view server_id,
                 std::string_view etag, std::string_view body) {
  Result<std::string> response = EmbeddedResponse(body);
  if (!response.ok()) return response.error();

  Json head = Json::object();
  head["version"] = kCacheVersion;
  head["controller_url"] = NormalizeControllerBinding(controller_url);
  // The uid is omitted when it is blank after trimming, while agent_id and server_id are always
  // written, even when empty.
  if (std::string uid = Trimmed(agent_uid); !uid.empty()) head["agent_uid"] = uid;
  head["agent_id"] = Trimmed(agent_id);
  head["server_id"] = Trimmed(server_id);
  if (!etag.empty()) head["etag"] = std::string(etag);
  // The head is dumped and its closing brace is swapped for the response member, so the body keeps
  // its compacted bytes and the keys keep their insertion order.
  std::string text = head.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.pop_back();  // the closing brace
  text += ",\"response\":";
  text += *response;
  text += "}";

  const std::filesystem::path path = PathFromUtf8(cache_path);
  const std::string dir = PathToUtf8(path.parent_path());
  if (!dir.empty()) {
    if (Error err = platform::CreateDirectories(dir, 0700)) return err;
  }
  platform::AtomicWriteOptions options;
  // The temporary file sits hidden beside the target so the rename stays inside one folder.
  options.temp_prefix = "." + PathToUtf8(path.filename()) + ".tmp-";
  options.temp_suffix = "";
  options.mode = 0600;
  options.sync = true;
  return platform::WriteFileAtomic(cache_path, text, options);
}

Result<Restored> RestoreResponse(std::string_view body, std::string_view etag,
                                 const config::Config& current) {
  Result<config::Config> decoded = DecodeReply(body, current, "verify cached controller config",
                                               "decode cached controller config");
  if (!decoded.ok()) return decoded.error();
  config::Config cfg = std::move(decoded).value();
  // The reply's own config_etag wins, and the envelope's ETag only fills an empty one.
  if (cfg.config_etag.empty()) cfg.config_etag = std::string(etag);
  if (Error err = config::Validate(cfg)) return Wrap("validate cached controller config", err);
  return Restored{true, std::move(cfg)};
}

Result<Restored> Restore(const std::string& cache_path, std::string_view agent_uid,
                         std::string_view agent_id, std::string_view server_id,
                         const config::Config& current) {
  // A blank path means caching is off, and the current configuration comes back unchanged.
  if (TrimSpace(cache_path).empty()) return Restored{false, current};
  Result<std::string> data = platform::ReadWholeFile(cache_path);
  if (!data.ok()) {
    // A missing file is a normal first start, while any other read error is reported.
    if (IsKind(data.error(), ErrorKind::kNotExist)) return Restored{false, current};
    return Wrap("read cached controller config", data.error());
  }

  Result<Json> parsed = model::ParseOrdered(*data, model::InvalidUtf8::kRefuse);
  // Anything that is not an envelope (YAML, a non-object, a bare reply) is decoded whole, with no
  // ETag and no identity check.
  if (!parsed.ok() || !IsEnvelope(*parsed)) return RestoreResponse(*data, "", current);
  const Json& j = *parsed;

  CacheEnvelope env;
  if (Error err = ParseEnvelope(j, &env)) return Wrap("parse cached controller config", err);
  if (env.response.empty()) return Error::New(kUnsupportedFormat);
  // Both sides are normalized, so a difference in case or a trailing slash still matches.
  if (NormalizeControllerBinding(env.controller_url) !=
      NormalizeControllerBinding(current.controller_url)) {
    return Error::New("cached controller config belongs to a different appliance");
  }
  switch (env.version) {
    case kLegacyCacheVersion:
      // Only the caller's ids are trimmed, so stored ids with spaces never match.
      if (env.agent_id != TrimSpace(agent_id) || env.server_id != TrimSpace(server_id)) {
        return Error::New("cached controller config belongs to a different agent identity");
      }
      break;
    case kCacheVersion: {
      const std::string uid = Trimmed(env.agent_uid);
      // An empty stored uid is refused even when the caller's uid is empty too.
      if (uid.empty() || uid != TrimSpace(agent_uid)) {
        return Error::New("cached controller config belongs to a different machine identity");
      }
      break;
    }
    default:
      return Error::New(kUnsupportedFormat);
  }
  // With the binding checked, the embedded reply goes through the same decoding, signature and
  // validation path as a polled reply.
  return RestoreResponse(env.response, env.etag, current);
}

}  // namespace tavrune::configpoller
