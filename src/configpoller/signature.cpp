// The Ed25519 signature of a signed configuration envelope and the JSON bytes
// it covers.
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "configpoller/configpoller.h"
#include "digest/digest.h"

namespace tavrune::configpoller {
namespace {

// Ed25519 public keys are 32 raw bytes. A decoded key of any other length is refused here before
// OpenSSL sees it, so a 31-byte key ends as a verification failure rather than a decode error.
constexpr size_t kEd25519KeyBytes = 32;

// These texts are returned verbatim and the tests compare them in full. kVerificationFailed also
// covers an envelope whose config is not a mapping and a key of the wrong length.
const char kNoPublicKey[] = "signed config required but no public key is configured";
const char kSignatureMissing[] = "signed config required but signature is missing";
const char kVerificationFailed[] = "config signature verification failed";

// Standard base64 (with padding; line breaks ignored).
Result<std::string> DecodeBase64(std::string_view text) {
  // The deleter frees the context on every return path, including the early error returns.
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                      &EVP_ENCODE_CTX_free);
  if (!ctx) return Error::New("base64 decoder unavailable");
  // The length is later cast to int for EVP_DecodeUpdate. This bound keeps that cast and the
  // output size within range.
  if (text.size() > static_cast<size_t>(INT32_MAX / 2)) return Error::New("base64 data too long");
  // The alphabet, padding and line breaks only: OpenSSL's decoder would also
  // skip blanks and tabs anywhere in the text.
  for (char ch : text) {
    const bool alphabet = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                          (ch >= '0' && ch <= '9') || ch == '+' || ch == '/';
    // An '=' passes this scan wherever it stands. Its placement is left to the decoder.
    if (!alphabet && ch != '=' && ch != '\r' && ch != '\n') {
      return Error::New("illegal base64 data");
    }
  }
  // Every 4 characters decode to at most 3 bytes, and 3 more give slack. For example, an
  // 88-character signature gets 69 bytes of room for its 64 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  EVP_DecodeInit(ctx.get());
  int len = 0;
  int total = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Only a negative return marks bad input. The other results are success.
  if (EVP_DecodeUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0) {
    return Error::New("illegal base64 data");
  }
  total += len;
  // Final flushes any bytes the update step held back and returns 1 on success.
  if (EVP_DecodeFinal(ctx.get(), dst + total, &len) != 1) {
    return Error::New("illegal base64 data");
  }
  total += len;
  // The decoder accepts a final group without padding; standard base64 does not.
  size_t significant = 0;
  for (char ch : text) {
    if (ch != '\r' && ch != '\n') ++significant;
  }
  // For example, a 32-byte key written as 44 characters with one '=' passes. The same key without
  // its '=' has 43 significant characters, and 43 % 4 = 3, so it is refused.
  if (significant % 4 != 0) return Error::New("illegal base64 data");
  // The slack in the buffer is trimmed to the byte count the decoder reported.
  out.resize(static_cast<size_t>(total));
  return out;
}

// Every failure returns false rather than an error. A bad key length, an allocation failure and a
// wrong signature therefore reach the caller as the same verification failure.
bool VerifyEd25519(std::string_view key, std::string_view signature, std::string_view message) {
  if (key.size() != kEd25519KeyBytes) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md) return false;
  // Ed25519 takes no separate digest, so the digest is null and the whole message goes to
  // EVP_DigestVerify in one call. A signature of the wrong length also yields false.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The top-level value of a key in a mapping document (undefined when absent).
YAML::Node TopLevel(const YAML::Node& root, std::string_view key) {
  YAML::Node value;
  if (!root.IsMap()) return value;
  // The loop does not stop at the first match. A repeated key yields its last value, and keys that
  // are not scalars are skipped.
  for (const auto& entry : root) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) value = entry.second;
  }
  return value;
}

// An undefined map gives an undefined node. Lookups can therefore chain through absent levels
// without checks.
YAML::Node Member(const YAML::Node& map, std::string_view key) {
  return map.IsDefined() ? TopLevel(map, key) : YAML::Node();
}

// An explicit null counts as not given, the same as an absent key.
bool Given(const YAML::Node& node) {
  return node.IsDefined() && !node.IsNull();
}

// Lists that the JSON form always writes and that a document never gave are
// written as null (a list that was never created), as the signing side does.
void MarkUngivenLists(nlohmann::ordered_json& j, std::string_view document) {
  try {
    // Presence is read from the raw document, not from the decoded record. An empty list given as
    // [] keeps its [], while an absent or null one becomes null.
    YAML::Node root = YAML::Load(std::string(document));
    YAML::Node ev = Member(Member(Member(root, "config"), "collectors"), "event_log");
    nlohmann::ordered_json& out = j["collectors"]["event_log"];
    if (!Given(Member(ev, "channels"))) out["channels"] = nullptr;
    if (!Given(Member(ev, "levels"))) out["levels"] = nullptr;
    // Each JSON filter is paired with the document's filter at the same index. Where the document
    // has no sequence there, or fewer items, that filter's levels becomes null.
    if (out.contains("filters") && out["filters"].is_array()) {
      YAML::Node filters = Member(ev, "filters");
      for (size_t i = 0; i < out["filters"].size(); ++i) {
        YAML::Node item;
        if (filters.IsSequence() && i < filters.size()) item = filters[i];
        if (!Given(Member(item, "levels"))) out["filters"][i]["levels"] = nullptr;
      }
    }
  } catch (const std::exception&) {
    // The document decoded once already; a second reading cannot differ.
  }
}

// Compact JSON with <, >, &, U+2028 and U+2029 escaped.
std::string EscapedCompact(const nlohmann::ordered_json& j) {
  // dump(-1) writes no whitespace. With ensure_ascii false, non-ASCII text stays raw UTF-8 so the
  // scan below can find U+2028 and U+2029. Invalid UTF-8 is replaced rather than thrown.
  std::string compact = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(compact.size() + 16);
  for (size_t i = 0; i < compact.size(); ++i) {
    const char ch = compact[i];
    switch (ch) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    // In UTF-8, U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The i + 2 bound guards the lookahead,
    // and i += 2 skips the two continuation bytes already consumed.
    if (static_cast<unsigned char>(ch) == 0xE2 && i + 2 < compact.size() &&
        static_cast<unsigned char>(compact[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(compact[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(compact[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(compact[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(ch);
  }
  return out;
}

}  // namespace

// Every field is set explicitly, so a decode over this record fills only what the envelope gives.
// Everything else serialises as zero, false or empty, as the signed message expects.
config::Config ZeroConfig() {
  config::Config c;
  c.version = 0;
  c.verify_tls = false;
  c.data_dir.clear();
  c.heartbeat_interval_seconds = 0;
  c.upload_interval_seconds = 0;
  c.config_interval_seconds = 0;
  c.collect_interval_seconds = 0;
  c.collector_timeout_seconds = 0;
  c.update_ring.clear();
  c.apm = config::APMConfig{false, "", "", ""};
  c.collectors.cpu = {false, 0};
  c.collectors.memory = {false, 0};
  c.collectors.filesystem = {false, 0};
  c.collectors.disk_io = {false, 0};
  c.collectors.network = {false, 0};
  c.collectors.processes = config::ProcessConfig{false, 0, 0, {}};
  c.collectors.services = config::WatchConfig{false, 0, {}};
  c.collectors.event_log = config::EventLogConfig{false, 0, std::nullopt, {}, {}, 0};
  c.collectors.inventory = {false, 0};
  c.spool = config::SpoolConfig{0, 0};
  c.security = config::SecurityConfig{};
  c.limits = config::LimitsConfig{0, 0};
  return c;
}

std::string SignedConfigMessage(const config::Config& cfg, std::string_view document) {
  nlohmann::ordered_json j = config::ToJson(cfg);
  // With an empty document nothing is marked null, and the message is the escaped ToJson form
  // alone.
  if (!document.empty()) MarkUngivenLists(j, document);
  return EscapedCompact(j);
}

std::string HashConfig(const config::Config& cfg) {
  // The hash covers the same escaped form but without the null marking, so it depends on the
  // record alone. The result is 7 prefix characters plus 64 hex digits.
  return "sha256:" + digest::Sha256Hex(EscapedCompact(config::ToJson(cfg)));
}

Error VerifySignature(std::string_view body, std::string_view public_key_b64) {
  // The key text is checked first, so a missing key is reported even for a well-formed envelope.
  if (public_key_b64.empty()) return Error::New(kNoPublicKey);

  config::Config signed_cfg = ZeroConfig();
  // A decode error in the config member is returned unchanged.
  if (Error err = config::DecodeYamlMember(body, "config", signed_cfg)) return err;

  std::string signature;
  bool has_config_object = false;
  try {
    YAML::Node root = YAML::Load(std::string(body));
    YAML::Node sig = TopLevel(root, "signature");
    if (Given(sig)) {
      // A list or map signature is refused. A null or absent one leaves signature empty.
      if (!sig.IsScalar()) return Error::New("envelope signature must be a text");
      signature = sig.Scalar();
    }
    // A "config" of null, or a reply with no config member at all, gives false here.
    has_config_object = TopLevel(root, "config").IsMap();
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }

  // This check comes before the config-object check. A flat reply therefore reports a missing
  // signature, while "config":null with a signature reports a verification failure.
  if (signature.empty()) return Error::New(kSignatureMissing);
  if (!has_config_object) return Error::New(kVerificationFailed);

  // Both base64 texts are decoded only after the envelope checks pass. Their errors are wrapped,
  // so the message starts with the step that failed.
  Result<std::string> key = DecodeBase64(public_key_b64);
  if (!key.ok()) return Wrap("decode config public key", key.error());
  Result<std::string> sig = DecodeBase64(signature);
  if (!sig.ok()) return Wrap("decode config signature", sig.error());

  // The message is rebuilt from the decoded record, not taken from the body's bytes. Reformatting
  // the body's whitespace leaves it unchanged.
  const std::string message = SignedConfigMessage(signed_cfg, body);
  if (!VerifyEd25519(*key, *sig, message)) return Error::New(kVerificationFailed);
  // An empty Error means the signature verified.
  return Error();
}

}  // namespace tavrune::configpoller
