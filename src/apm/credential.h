// The APM ingest credential: issued by the controller, bound to one
// controller address, agent, server and APM environment, and kept on disk
// only under machine-scope data protection. Beside it lies a metadata file
// whose HMAC, keyed with the credential itself, proves that the binding
// belongs to that credential. The credential's bytes never reach a log line,
// an error text or a file in the clear.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "runtime/paths.h"

namespace tavrune::apm {

// The controller's fixed prefix of ingest credentials (a build setting).
std::string_view IngestCredentialPrefix();

// True when `key` (already trimmed) can be used: at least four bytes, the
// ingest prefix, and only visible ASCII (it travels in an HTTP header).
bool ValidIngestCredential(std::string_view key);

// What a credential is bound to.
struct CredentialBinding {
  std::string controller_url;
  std::string agent_id;
  std::string server_id;
  std::string environment;

  // The first missing field, in field order.
  Error Validate() const;
  // The printed form of all four fields, for noticing a change.
  std::string Key() const;
};

// Trims all four fields and removes every trailing "/" of the address.
CredentialBinding NewCredentialBinding(std::string_view controller_url, std::string_view agent_id,
                                       std::string_view server_id, std::string_view environment);

// The metadata file, apm-credential.json.
struct CredentialMetadata {
  int64_t version = 1;
  std::string controller_url;
  std::string agent_id;
  std::string server_id;
  std::string environment;
  std::string key_id;
  std::string binding_hmac_sha256;
  OptionalTime updated_at;
};

// Lowercase hexadecimal HMAC-SHA256, keyed with the credential, over the
// compact JSON of version, controller_url, agent_id, server_id, environment
// and key_id (in that order; "<", ">" and "&" escaped as \u003c, \u003e and
// \u0026).
std::string CredentialBindingMAC(const CredentialMetadata& m, std::string_view credential);

// The metadata as JSON indented by two spaces, with a final newline.
std::string EncodeCredentialMetadata(const CredentialMetadata& m);
// Reads and decodes a metadata file; a failure gives empty metadata.
Result<CredentialMetadata> ReadCredentialMetadata(const std::string& path);
Error WriteCredentialMetadataAtomic(const std::string& path, const CredentialMetadata& m);

// Writes a file through a temporary file beside it: the folder is created
// (0700), the temporary "."+base+".tmp-"+random is created and closed, the
// writer fills it, its mode is set, it is flushed to stable storage and moved
// over `path` in one step. No temporary file is left behind on any way out.
using FileWriter = std::function<Error(const std::string& temp_path)>;
Error WriteAtomic(const std::string& path, uint32_t mode, const FileWriter& writer);

struct BoundCredential {
  std::string key;
  std::string key_id;
  std::string mac;  // the binding MAC, also the credential's fingerprint
};

// The stored credential when it is bound to `binding` and untampered.
std::optional<BoundCredential> LoadBoundCredential(const CredentialBinding& binding,
                                                   const runtime::Paths& paths);
// Stores `key` protected and its metadata; returns what was stored.
Result<BoundCredential> PersistBoundCredential(const CredentialBinding& binding,
                                               const runtime::Paths& paths, std::string_view key_id,
                                               std::string_view key);
// Removes the metadata file, then the protected credential.
Error InvalidateBoundCredential(const runtime::Paths& paths);

}  // namespace tavrune::apm
