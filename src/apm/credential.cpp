/*
 * Keeps the APM ingest credential on disk with metadata that binds it to one controller, agent,
 * server and environment. Persisting writes the protected key and then the metadata, each through
 * WriteAtomic. Loading decrypts and checks the key, then accepts the metadata only when its fields
 * equal the binding and an HMAC recomputed with the key equals the stored one. Every load failure
 * gives nothing rather than an error.
 */
#include "apm/credential.h"

#include <filesystem>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fspath.h"
#include "base/strings.h"
#include "digest/digest.h"
#include "model/json_helpers.h"
#include "platform/fs.h"
#include "secrets/secrets.h"

#ifndef TAVRUNE_APM_CREDENTIAL_PREFIX
// This is the default prefix when the build defines none.
#define TAVRUNE_APM_CREDENTIAL_PREFIX "tvi_"
#endif

namespace tavrune::apm {

std::string_view IngestCredentialPrefix() {
  static constexpr std::string_view kPrefix = TAVRUNE_APM_CREDENTIAL_PREFIX;
  return kPrefix;
}

bool ValidIngestCredential(std::string_view key) {
  if (key.size() < 4 || !StartsWith(key, IngestCredentialPrefix())) return false;
  // Each byte must lie in 0x21..0x7E. That range excludes space, control characters and every byte
  // of a multibyte UTF-8 sequence.
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

namespace {

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Decodes lowercase or uppercase hexadecimal; nothing on a bad digit or an
// odd length.
std::optional<std::string> HexDecode(std::string_view hex) {
  // Each byte takes two digits, so an odd length cannot decode; "4F" and "4f" both give the byte
  // 0x4F.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Compares every byte, whatever the first difference.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Differences are ORed into one byte, so the loop always runs the full length whatever it
    // finds.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool Matches(const CredentialMetadata& m, const CredentialBinding& b, std::string_view key) {
  // Metadata fields must equal the binding byte for byte, with no trimming or case folding here.
  if (m.version != 1 || m.controller_url != b.controller_url || m.agent_id != b.agent_id ||
      m.server_id != b.server_id || m.environment != b.environment) {
    return false;
  }
  if (TrimSpace(m.key_id).empty() || TrimSpace(m.binding_hmac_sha256).empty()) return false;
  // Both sides are decoded to bytes, so hex letter case does not matter, and a stored MAC that is
  // not hex is rejected.
  std::optional<std::string> want = HexDecode(CredentialBindingMAC(m, key));
  std::optional<std::string> got = HexDecode(TrimSpace(m.binding_hmac_sha256));
  if (!want || !got) return false;
  return ConstantTimeEqual(*want, *got);
}

}  // namespace

Error CredentialBinding::Validate() const {
  if (controller_url.empty())
    return Error::New("APM credential binding is missing the controller URL");
  if (agent_id.empty()) return Error::New("APM credential binding is missing the agent ID");
  if (server_id.empty()) return Error::New("APM credential binding is missing the server ID");
  if (environment.empty()) return Error::New("APM credential binding is missing the environment");
  return {};
}

std::string CredentialBinding::Key() const {
  // Quoting each field keeps the boundaries visible, so moving text from one field to the next
  // changes the key.
  return "{" + Quote(controller_url) + " " + Quote(agent_id) + " " + Quote(server_id) + " " +
         Quote(environment) + "}";
}

CredentialBinding NewCredentialBinding(std::string_view controller_url, std::string_view agent_id,
                                       std::string_view server_id, std::string_view environment) {
  CredentialBinding b;
  b.controller_url = TrimTrailingSlashes(TrimSpace(controller_url));
  b.agent_id = std::string(TrimSpace(agent_id));
  b.server_id = std::string(TrimSpace(server_id));
  b.environment = std::string(TrimSpace(environment));
  return b;
}

std::string CredentialBindingMAC(const CredentialMetadata& m, std::string_view credential) {
  // ordered_json keeps insertion order, so the same fields give the same text to hash. The MAC
  // itself and updated_at are left out, so the timestamp can change without breaking the binding.
  nlohmann::ordered_json payload;
  payload["version"] = m.version;
  payload["controller_url"] = m.controller_url;
  payload["agent_id"] = m.agent_id;
  payload["server_id"] = m.server_id;
  payload["environment"] = m.environment;
  payload["key_id"] = m.key_id;
  // These characters can only occur inside the texts.
  std::string text;
  // The escapes change only the bytes that are hashed, not the values the JSON stands for, so a
  // verifier must escape the same way.
  for (char c : model::Dump(payload)) {
    switch (c) {
      case '<':
        text += "\\u003c";
        break;
      case '>':
        text += "\\u003e";
        break;
      case '&':
        text += "\\u0026";
        break;
      default:
        text.push_back(c);
    }
  }
  // The HMAC is keyed with the credential, so metadata altered without knowing the key cannot
  // carry a matching MAC.
  return HexEncode(digest::HmacSha256(credential, text));
}

std::string EncodeCredentialMetadata(const CredentialMetadata& m) {
  nlohmann::ordered_json j;
  j["version"] = m.version;
  j["controller_url"] = m.controller_url;
  j["agent_id"] = m.agent_id;
  j["server_id"] = m.server_id;
  j["environment"] = m.environment;
  j["key_id"] = m.key_id;
  j["binding_hmac_sha256"] = m.binding_hmac_sha256;
  j["updated_at"] = model::TimeText(m.updated_at);
  return model::Dump(j, 2) + "\n";
}

Result<CredentialMetadata> ReadCredentialMetadata(const std::string& path) {
  Result<std::string> text = platform::ReadWholeFile(path);
  if (!text.ok()) return text.error();
  Result<nlohmann::json> j = model::ParseUnquoted(*text);
  if (!j.ok()) return Wrap("decode APM credential metadata", j.error());
  CredentialMetadata m;
  model::ObjectReader r(*j);
  r.Read("version", &m.version);
  r.Read("controller_url", &m.controller_url);
  r.Read("agent_id", &m.agent_id);
  r.Read("server_id", &m.server_id);
  r.Read("environment", &m.environment);
  r.Read("key_id", &m.key_id);
  r.Read("binding_hmac_sha256", &m.binding_hmac_sha256);
  r.Read("updated_at", &m.updated_at);
  if (r.error()) return Wrap("decode APM credential metadata", r.error());
  return m;
}

Error WriteCredentialMetadataAtomic(const std::string& path, const CredentialMetadata& m) {
  const std::string text = EncodeCredentialMetadata(m);
  return WriteAtomic(path, 0600, [&text](const std::string& temp) {
    return platform::WriteFileInPlace(temp, text, 0600);
  });
}

Error WriteAtomic(const std::string& path, uint32_t mode, const FileWriter& writer) {
  // A blank path is refused before any folder or file is made.
  if (TrimSpace(path).empty()) return Error::New("atomic write path is empty");
  const std::filesystem::path target = PathFromUtf8(path);
  std::string dir = PathToUtf8(target.parent_path());
  // A bare file name has no parent, and "." puts the temporary file in the current folder.
  if (dir.empty()) dir = ".";
  if (Error err = platform::CreateDirectories(dir, 0700)) return err;
  Result<std::string> temp =
      platform::CreateTempFile(dir, "." + PathToUtf8(target.filename()) + ".tmp-", "", mode);
  if (!temp.ok()) return temp.error();
  Error err = writer(*temp);
  if (!err) err = platform::SetFileMode(*temp, mode);
  if (!err) err = platform::SyncFile(*temp);
  if (!err) err = platform::ReplaceFile(*temp, path);
  // The removal's own error is dropped so that the caller sees the first failure.
  if (err) (void)platform::RemoveFile(*temp);
  return err;
}

std::optional<BoundCredential> LoadBoundCredential(const CredentialBinding& binding,
                                                   const runtime::Paths& paths) {
  Result<std::string> raw = secrets::UnprotectFromFile(paths.APMCredential);
  if (!raw.ok() || raw->empty()) return std::nullopt;
  // The key is trimmed after decryption, so whitespace around the stored text does not matter.
  const std::string key(TrimSpace(*raw));
  if (!ValidIngestCredential(key)) return std::nullopt;
  Result<CredentialMetadata> meta = ReadCredentialMetadata(paths.APMCredentialMeta);
  // The MAC is checked with the decrypted key, so metadata from another credential fails even when
  // its binding fields match.
  if (!meta.ok() || !Matches(*meta, binding, key)) return std::nullopt;
  return BoundCredential{key, meta->key_id, meta->binding_hmac_sha256};
}

Result<BoundCredential> PersistBoundCredential(const CredentialBinding& binding,
                                               const runtime::Paths& paths, std::string_view key_id,
                                               std::string_view key) {
  CredentialMetadata m;
  m.controller_url = binding.controller_url;
  m.agent_id = binding.agent_id;
  m.server_id = binding.server_id;
  m.environment = binding.environment;
  m.key_id = std::string(TrimSpace(key_id));
  m.updated_at = Now();
  // key_id is trimmed before the MAC so that the MAC covers the stored text. version keeps its
  // default of 1, the only value Matches accepts.
  m.binding_hmac_sha256 = CredentialBindingMAC(m, key);
  if (m.key_id.empty()) return Error::New("APM credential key ID is empty");
  // The protected key is written before the metadata; if the metadata write fails, the old
  // metadata is left beside the new key.
  if (Error err = WriteAtomic(paths.APMCredential, 0600, [key](const std::string& temp) {
        return secrets::ProtectToFile(temp, key);
      })) {
    return Wrap("protect APM credential", err);
  }
  if (Error err = WriteCredentialMetadataAtomic(paths.APMCredentialMeta, m)) {
    return Wrap("persist APM credential metadata", err);
  }
  return BoundCredential{std::string(key), m.key_id, m.binding_hmac_sha256};
}

Error InvalidateBoundCredential(const runtime::Paths& paths) {
  std::vector<Error> errs;
  // The metadata goes first, so a failure to delete the key still leaves nothing that
  // LoadBoundCredential accepts. Both removals are tried, and their errors are joined.
  for (const std::string* path : {&paths.APMCredentialMeta, &paths.APMCredential}) {
    if (Error err = platform::RemoveFile(*path)) {
      errs.push_back(Wrap("remove " + PathToUtf8(PathFromUtf8(*path).filename()), err));
    }
  }
  return Join(errs);
}

}  // namespace tavrune::apm
