// Package preparation: download into a folder of its own, proof that the
// file is the one the manifest describes (size, SHA-256), and proof that it
// carries an Authenticode signature Windows trusts, made by the expected
// publisher. Each call has its own folder and trust state; every function is
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "client/client.h"
#include "platform/fs.h"
#include "selfupdate/manifest.h"

namespace tavrune::selfupdate {

// Accepted package sizes, both ends included.
inline constexpr int64_t kMinPackageSize = 1;
inline constexpr int64_t kMaxPackageSize = 536870912;
// Name prefix of the package folders in the temporary folder.
inline constexpr std::string_view kUpdateFolderPrefix = "tavrune-agent-update-";
// Package folders older than this are removed before each download.
inline constexpr std::chrono::hours kStaleUpdateFolderAge{24};

// The expected publisher of update packages.
struct SignerSubject {
  std::string common_name;
  std::string organization;
  std::string locality;
  std::string province;
  std::string country;
};
struct SignerPolicy {
  SignerSubject subject;
  std::vector<std::string> identity_oids;     // dotted form
  std::vector<std::string> root_thumbprints;  // SHA-1, 40 hexadecimal digits
};

// The policy from the build settings (empty values: nothing is trusted).
SignerPolicy DefaultSignerPolicy();

// Checks a signer chain (DER, signer first, root last) against the policy.
Error CheckSignerChain(const std::vector<std::string>& chain, const SignerPolicy& policy);

// Windows trust of the held file, then CheckSignerChain of its signer chain.
Error VerifyPackageSignatureWithPolicy(const platform::HeldFile& file, const SignerPolicy& policy);
Error VerifyPackageSignature(const platform::HeldFile& file);

// SHA-256 as 64 lower-case hexadecimal digits, streamed.
Result<std::string> Sha256File(const std::string& path);
Result<std::string> Sha256Held(const platform::HeldFile& file);

// A verified package: its folder, its path and the file held open since
// before its checks, so that nothing can replace it until the installer
// has started. Destroying it closes the file and leaves the folder in place
// (the installer uses it); Discard removes the folder.
class PreparedPackage {
 public:
  PreparedPackage() = default;
  PreparedPackage(std::string folder, std::string path, platform::HeldFile file)
      : folder_(std::move(folder)), path_(std::move(path)), file_(std::move(file)) {}
  PreparedPackage(PreparedPackage&&) noexcept = default;
  PreparedPackage& operator=(PreparedPackage&&) noexcept = default;

  const std::string& folder() const { return folder_; }
  const std::string& path() const { return path_; }
  const platform::HeldFile& file() const { return file_; }
  // Lets go of the file (the installer has started).
  void Release() { (void)file_.Close(); }
  // Closes the file and removes the folder with all it holds.
  void Discard();

 private:
  std::string folder_;
  std::string path_;
  platform::HeldFile file_;
};

// Verifies a held package; the default is VerifyPackageSignature.
using PackageVerifier = std::function<Error(const platform::HeldFile& file)>;

// The version a held package carries inside itself; the default is
// ReadPackageVersion.
using PackageVersionReader = std::function<Result<std::string>(const platform::HeldFile& file)>;

// The package's own version (platform/program_version.h): what it installs,
// whatever its manifest says.
Result<std::string> ReadPackageVersion(const platform::HeldFile& file);

struct PrepareOptions {
  PackageVerifier verifier;             // null: VerifyPackageSignature
  PackageVersionReader version_reader;  // null: ReadPackageVersion
  std::string temp_root;                // empty: the system's temporary folder
  std::function<Time()> now;            // null: the wall clock
  // Called with each package folder name just before the folder is made
  // (tests: another account taking the name first).
  std::function<void(const std::string& folder)> before_folder_creation;
};

// Downloads and verifies the manifest's package: its size, its checksum, its
// signature, then its own version, which must be the manifest's
// latest_version. On success the folder and the file belong to the caller;
// on every failure the folder is gone.
Result<PreparedPackage> PreparePackage(const Context& ctx, const client::Client& client,
                                       const Manifest& manifest,
                                       const PrepareOptions& options = {});

// Removes this account's package folders in `temp_root` (empty: the system's
// temporary folder) whose last change lies more than a day before `now`.
// Folders of other accounts and links are left alone.
void RemoveStaleUpdateFolders(const std::string& temp_root, Time now);

}  // namespace tavrune::selfupdate
