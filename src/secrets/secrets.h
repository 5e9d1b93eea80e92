// Secrets at rest: the agent's API key, the pending registration secret and
// the APM ingest credential are stored only in the machine-scope protected
// form, and described on disk only by a masked form and a digest. Secret
// bytes never reach a log line or an error text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"

namespace tavrune::secrets {

// The protected form of `data` (machine scope: any account of this machine
// can unprotect it, no other machine can).
Result<std::string> Protect(std::string_view data);
// The bytes that Protect was given.
Result<std::string> Unprotect(std::string_view protected_bytes);

// Protects `secret` and writes the protected bytes to `path`. Inside the
// machine data root the file is replaced atomically and carries the
// machine secret access list of its own; elsewhere it is written in place
// with mode 0600 (the folder must exist).
Error ProtectToFile(const std::string& path, std::string_view secret);
// Reads and unprotects `path`. A missing file gives the platform's
// kNotExist error unchanged.
Result<std::string> UnprotectFromFile(const std::string& path);

// What the credential's metadata file ("credential.json") tells about a
// stored secret without revealing it.
struct Metadata {
  std::string masked;  // "masked"
  std::string sha256;  // "sha256": 64 lowercase hexadecimal digits
  Time updated_at{};   // "updated_at", RFC 3339 in UTC

  // "<masked> (sha256 <first 12 digits>)"; `masked` alone when the digest
  // has fewer than 12 characters; "" when `masked` is empty.
  std::string Label() const;
};

// The metadata of `secret` (trimmed of surrounding white space), stamped now.
Metadata NewMetadata(std::string_view secret);
// The metadata file's text: JSON indented by two spaces.
std::string EncodeMetadata(const Metadata& m);
// Writes the metadata of `secret` to `path` in place with mode 0600, creating
// its folder (0700). An empty path writes nothing and succeeds.
Error WriteMetadata(const std::string& path, std::string_view secret);

// The masked form of `secret` trimmed of white space, counting bytes: "" when
// empty; 1 to 4 bytes: that many "*"; 5 to 14 bytes: the first 2 bytes, a
// "*" for each byte but 4, the last 2 bytes; 15 bytes or more: the first 8
// bytes, "******" and the last 6 bytes.
std::string Mask(std::string_view secret);

}  // namespace tavrune::secrets
