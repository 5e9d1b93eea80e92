#include "secrets/secrets.h"

#include <filesystem>

#include "base/fspath.h"
#include "base/strings.h"
#include "digest/digest.h"
#include "model/json_helpers.h"
#include "platform/data_protection.h"
#include "platform/fs.h"
#include "secrets/internal.h"

namespace tavrune::secrets {
namespace {

constexpr uint32_t kSecretFileMode = 0600;
constexpr uint32_t kMetadataDirMode = 0700;

// Outside the machine data root a secret file takes its folder's access
// list, and is still replaced in one step: a crash half-way through leaves
// the earlier file, not a damaged one that forces a new enrollment. The
// temporary file ".<name>.new-<32 hex digits>" lies in the same folder.
Error ReplaceSecretFile(const std::string& path, std::string_view data) {
  platform::AtomicWriteOptions options;
  options.temp_prefix = "." + PathToUtf8(PathFromUtf8(path).filename()) + ".new-";
  options.temp_suffix = "";
  options.mode = kSecretFileMode;
  options.sync = true;
  return platform::WriteFileAtomic(path, data, options);
}

}  // namespace

Result<std::string> Protect(std::string_view data) {
  return platform::ProtectMachineData(data);
}

Result<std::string> Unprotect(std::string_view protected_bytes) {
  return platform::UnprotectMachineData(protected_bytes);
}

Error ProtectToFile(const std::string& path, std::string_view secret) {
  auto blob = Protect(secret);
  if (!blob.ok()) return blob.error();
  if (internal::IsMachineDataPath(path)) return internal::WriteMachineSecretFile(path, *blob);
  return ReplaceSecretFile(path, *blob);
}

Result<std::string> UnprotectFromFile(const std::string& path) {
  auto data = platform::ReadWholeFile(path);
  if (!data.ok()) return data.error();
  return Unprotect(*data);
}

std::string Metadata::Label() const {
  if (masked.empty()) return "";
  if (sha256.size() < 12) return masked;
  return masked + " (sha256 " + sha256.substr(0, 12) + ")";
}

Metadata NewMetadata(std::string_view secret) {
  std::string_view trimmed = TrimSpace(secret);
  Metadata m;
  m.masked = Mask(trimmed);
  m.sha256 = digest::Sha256Hex(trimmed);
  m.updated_at = Now();
  return m;
}

std::string EncodeMetadata(const Metadata& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["masked"] = m.masked;
  j["sha256"] = m.sha256;
  j["updated_at"] = FormatRFC3339Nano(m.updated_at);
  return model::Dump(j, 2);
}

Error WriteMetadata(const std::string& path, std::string_view secret) {
  if (path.empty()) return {};
  std::string dir = PathToUtf8(PathFromUtf8(path).parent_path());
  if (!dir.empty()) {
    if (Error err = platform::CreateDirectories(dir, kMetadataDirMode)) return err;
  }
  return ReplaceSecretFile(path, EncodeMetadata(NewMetadata(secret)));
}

std::string Mask(std::string_view secret) {
  std::string_view s = TrimSpace(secret);
  const size_t n = s.size();
  if (n == 0) return "";
  if (n <= 4) return std::string(n, '*');
  if (n <= 14) {
    // Four bytes stay readable; 13 and 14 bytes take this form too, since the
    // long form would show every byte of them.
    return std::string(s.substr(0, 2)) + std::string(n - 4, '*') + std::string(s.substr(n - 2));
  }
  return std::string(s.substr(0, 8)) + "******" + std::string(s.substr(n - 6));
}

}  // namespace tavrune::secrets
