/*
 * Builds the data, secret and dashboard protection policies for a service from SDDL templates
 * filled with a SID derived from the service name, and checks folders and files against them. Each
 * entry point rebuilds the MachineACLSet, opens objects through SecuredObject, checks their kind,
 * reads their descriptor and compares owner and grants; a parent is validated before a child is
 * created, protected or read. Grant comparisons first map generic bits to file rights so that
 * differently written access lists can compare equal. WriteMachineSecretFile puts a secret in
 * place through a randomly named temporary file in the target's folder.
 */
#include "secrets/machine_acl.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/fspath.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/winpath.h"
#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/machine_paths.h"
#include "platform/nativepath.h"
#include "secrets/internal.h"

namespace tavrune::secrets {
namespace internal {
namespace {

using platform::ObjectKind;
using platform::ObjectSecurity;
using platform::SecuredObject;

// Modes of the Linux stand-in for each policy.
constexpr uint32_t kPrivateDirMode = 0700;
constexpr uint32_t kPrivateFileMode = 0600;
constexpr uint32_t kDashboardDirMode = 0755;
constexpr uint32_t kDashboardFileMode = 0644;
// Used only for the folders CreateDirectories makes above the dashboard folder.
constexpr uint32_t kDashboardParentMode = 0755;

// Retries cover name clashes only: ErrFileExists draws a new name, while any other creation error
// returns at once.
constexpr int kTempAttempts = 20;

// Rights that let a holder remove, rename or re-protect what a folder holds.
constexpr uint32_t kDelete = 0x10000;
constexpr uint32_t kWriteDAC = 0x40000;
constexpr uint32_t kWriteOwner = 0x80000;
constexpr uint32_t kDeleteChild = 0x40;
// Compared after MapGenericRights: generic-all becomes 0x1F01FF and carries all four bits, while
// generic write becomes 0x120116 and carries none, so a folder that lets others add entries still
// passes.
constexpr uint32_t kControlRights = kDelete | kWriteDAC | kWriteOwner | kDeleteChild;

// The path is cleaned before its parent is taken; ValidateMachineDashboardSnapshot applies this
// twice to reach the folder above the dashboard folder.
std::string ParentOf(const std::string& path) {
  return PathToUtf8(PathFromUtf8(nativepath::Clean(path)).parent_path());
}

// Opens a dashboard place without following links and checks its kind.
Result<SecuredObject> OpenDashboardPath(const std::string& path, SecuredObject::Access access,
                                        bool directory) {
  // The kind is checked on the opened object, so later reads and changes go through the handle
  // whose kind was confirmed.
  auto obj = SecuredObject::Open(path, access);
  if (!obj.ok()) return Wrap("inspect machine dashboard path " + Quote(path), obj.error());
  if (Error err = ValidateDashboardPathType(*obj, directory)) return err;
  return obj;
}

}  // namespace

// Example: " agent " becomes "AGENT", then the bytes 'A',0,'G',0,'E',0,'N',0,'T',0; their 20-byte
// SHA-1 is cut into five 4-byte words, each printed in decimal after "S-1-5-80". Trimming and
// upper-casing first make names that differ only in case or surrounding space give one SID.
Result<std::string> ServiceSIDString(std::string_view service_name) {
  std::string name = ToUpperAscii(TrimSpace(service_name));
  if (name.empty()) return Error::New("Windows service name is empty");
  std::u16string wide = Utf8ToUtf16(name);
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t c : wide) {
    // Low byte first, giving UTF-16LE.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length check keeps the five 4-byte reads below within the 20 digest bytes.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len != 20) {
    return Error::New("compute service SID: SHA-1 failed");
  }
  std::string sid = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    // Little-endian: digest bytes 01 02 03 04 give 0x04030201, printed as 67305985.
    uint32_t word = static_cast<uint32_t>(digest[4 * i]) |
                    (static_cast<uint32_t>(digest[4 * i + 1]) << 8) |
                    (static_cast<uint32_t>(digest[4 * i + 2]) << 16) |
                    (static_cast<uint32_t>(digest[4 * i + 3]) << 24);
    sid += '-';
    sid += std::to_string(word);
  }
  return sid;
}

// Only the first "%s" is replaced; a format without one comes back unchanged. Each template here
// has exactly one.
std::string FormatSDDL(std::string_view format, std::string_view sid) {
  std::string out(format);
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, sid);
  return out;
}

Result<MachineACL> NewMachineACL(const std::string& sddl, uint32_t directory_mode,
                                 uint32_t file_mode) {
  MachineACL acl;
  acl.policy = {sddl, directory_mode, file_mode};
  // One policy yields two descriptors, as a folder (true) and as a file (false), which the
  // validators compare against separately.
  auto dir = platform::ExpectedSecurity(acl.policy, true);
  if (!dir.ok()) return dir.error();
  auto file = platform::ExpectedSecurity(acl.policy, false);
  if (!file.ok()) return file.error();
  acl.directory = std::move(dir).value();
  acl.file = std::move(file).value();
  return acl;
}

// The SID is computed once and fills all three templates; the set is filled only after all three
// build, and the first failure is returned wrapped with its policy's name.
Result<MachineACLSet> NewMachineACLSet(std::string_view service_name) {
  auto sid = ServiceSIDString(service_name);
  if (!sid.ok()) return sid.error();
  MachineACLSet set;
  set.service_sid = *sid;
  auto data = NewMachineACL(FormatSDDL(kDataSDDL, *sid), kPrivateDirMode, kPrivateFileMode);
  if (!data.ok()) return Wrap("build machine data ACL", data.error());
  auto secret = NewMachineACL(FormatSDDL(kSecretSDDL, *sid), kPrivateDirMode, kPrivateFileMode);
  if (!secret.ok()) return Wrap("build machine secret ACL", secret.error());
  auto dashboard =
      NewMachineACL(FormatSDDL(kDashboardSDDL, *sid), kDashboardDirMode, kDashboardFileMode);
  if (!dashboard.ok()) return Wrap("build machine dashboard ACL", dashboard.error());
  set.data = std::move(data).value();
  set.secret = std::move(secret).value();
  set.dashboard = std::move(dashboard).value();
  return set;
}

std::string MachineDataRootPath() {
  return platform::MachineDataRoot();
}

std::string MachineDashboardDirectoryPath() {
  return platform::MachineDashboardDir();
}

bool SameMachinePath(std::string_view a, std::string_view b) {
  return platform::SameMachinePath(a, b);
}

bool IsMachineDataPath(std::string_view path) {
  return platform::IsInsideMachineDataRoot(path);
}

bool IsMachineDashboardDirectory(std::string_view path) {
  return SameMachinePath(path, MachineDashboardDirectoryPath());
}

bool IsMachineDashboardSnapshotPath(std::string_view path) {
  return SameMachinePath(path, nativepath::Join(MachineDashboardDirectoryPath(), "snapshot.json"));
}

// Accepts names inside the dashboard folder such as ".snapshot-1a2b.json", compared lower-case, so
// ".SNAPSHOT-X.JSON" also passes and "snapshot.json" does not.
bool IsMachineDashboardTemporaryPath(std::string_view path) {
  if (path.empty()) return false;
  std::string key = platform::MachinePathKey(path);
  if (!SameMachinePath(winpath::Dir(key), MachineDashboardDirectoryPath())) return false;
  std::string base = ToLowerAscii(winpath::Base(key));
  return StartsWith(base, ".snapshot-") && EndsWith(base, ".json") &&
         base.size() >= std::string_view(".snapshot-.json").size();
}

// Generic bits are cleared and replaced by their file rights, and other bits are kept: 0x80000001
// becomes 0x120089, since 0x120089 already contains bit 0x1.
uint32_t MapGenericRights(uint32_t mask) {
  uint32_t out = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (mask & kGenericRead) out |= kFileGenericRead;
  if (mask & kGenericWrite) out |= kFileGenericWrite;
  if (mask & kGenericExecute) out |= kFileGenericExecute;
  if (mask & kGenericAll) out |= kFileAllAccess;
  return out;
}

// Entries for one SID are ORed, so a grant split across several entries counts as one.
// Inherit-only entries add to the second map only, as they do not apply to the object itself. The
// first non-allow or SID-less entry fails the whole read.
Result<std::pair<Grants, Grants>> MachineACLGrants(const ObjectSecurity& acl) {
  Grants effective;
  Grants all;
  for (size_t i = 0; i < acl.dacl.size(); ++i) {
    const platform::AccessEntry& e = acl.dacl[i];
    if (e.type != platform::kAccessAllowedAceType) {
      return Error::New("dashboard DACL contains a non-allow entry");
    }
    if (e.sid.empty()) {
      return Wrap("read dashboard DACL entry " + std::to_string(i), Error::New("entry has no SID"));
    }
    uint32_t mask = MapGenericRights(e.mask);
    all[e.sid] |= mask;
    if ((e.flags & platform::kInheritOnlyAce) == 0) effective[e.sid] |= mask;
  }
  return std::make_pair(std::move(effective), std::move(all));
}

Result<bool> EqualMachineACL(const ObjectSecurity& actual, const ObjectSecurity& expected) {
  // A missing DACL on either side yields false, not an error.
  if (!actual.dacl_present || !expected.dacl_present) return false;
  auto a = MachineACLGrants(actual);
  if (!a.ok()) return a.error();
  auto e = MachineACLGrants(expected);
  if (!e.ok()) return e.error();
  const Grants& actual_effective = a->first;
  const Grants& actual_all = a->second;
  const Grants& expected_effective = e->first;
  // Both sides must have effective rights for the same number of SIDs.
  if (actual_effective.size() != expected_effective.size()) return false;
  // Every SID in any actual entry, inherit-only ones included, must have effective rights in the
  // expected list and hold nothing beyond them; an inherit-only entry for an extra SID makes the
  // lists unequal.
  for (const auto& [sid, rights] : actual_all) {
    auto it = expected_effective.find(sid);
    if (it == expected_effective.end()) return false;
    if ((rights & ~it->second) != 0) return false;
  }
  // Each expected SID must then have exactly its rights in effect on the actual object, so missing
  // rights fail too.
  for (const auto& [sid, rights] : expected_effective) {
    auto it = actual_effective.find(sid);
    if (it == actual_effective.end() || it->second != rights) return false;
  }
  return true;
}

Error ValidateMachineACL(const ObjectSecurity& actual, const ObjectSecurity& expected) {
  // The first failure is returned, in this order: a complete expectation, the same non-empty
  // owner, no inheritance, a present DACL, then equal grants.
  if (expected.owner.empty() || !expected.dacl_present) {
    return Error::New("expected machine ACL is incomplete");
  }
  if (actual.owner.empty() || actual.owner != expected.owner) {
    return Error::New("owner does not match the protected dashboard policy");
  }
  if (!actual.dacl_protected) return Error::New("DACL inherits from its parent");
  if (!actual.dacl_present) return Error::New("read DACL: the object has no DACL");
  auto equal = EqualMachineACL(actual, expected);
  if (!equal.ok()) return equal.error();
  if (!*equal) return Error::New("DACL does not match the read-only dashboard policy");
  return {};
}

Error ValidateDashboardPathType(const SecuredObject& object, bool directory) {
  const std::string& path = object.path();
  // Reparse points are reported first, so such a path is refused whatever it points to.
  if (object.kind() == ObjectKind::kReparsePoint) {
    return Error::New("machine dashboard path is a reparse point: " + Quote(path));
  }
  if (directory && object.kind() != ObjectKind::kDirectory) {
    return Error::New("machine dashboard path is not a directory: " + Quote(path));
  }
  if (!directory && object.kind() != ObjectKind::kFile) {
    return Error::New("machine dashboard path is not a regular file: " + Quote(path));
  }
  return {};
}

// The parent must be a folder, not a reparse point. Two sets are built: owners (Local System,
// Administrators, the policies' owner, this process's account) and a wider set that may hold
// control rights, which adds TrustedInstaller, Creator Owner and the service SID. Failing to learn
// this process's SID fails the check.
Error ValidateTrustedParent(const SecuredObject& parent, const MachineACLSet& acls) {
  if (Error err = ValidateDashboardPathType(parent, true)) return err;
  auto security = parent.ReadSecurity();
  if (!security.ok()) return Wrap("read security descriptor", security.error());
  std::set<std::string> trusted = {
      std::string(kLocalSystemSID),
      std::string(kAdministratorsSID),
      std::string(kTrustedInstallerSID),
      std::string(kCreatorOwnerSID),
      acls.service_sid,
      acls.data.directory.owner,
  };
  // The agent's own account (Local System for the service) may hold rights.
  auto self = platform::ProcessUserSID();
  if (!self.ok()) return self.error();
  trusted.insert(*self);
  const std::set<std::string> owners = {
      std::string(kLocalSystemSID),
      std::string(kAdministratorsSID),
      acls.data.directory.owner,
      *self,
  };
  // Owner first: an owner outside the set may rewrite the access list whatever it grants now.
  if (Error err = CheckParentOwner(*security, owners, parent.path())) return err;
  return CheckParentGrants(*security, trusted, parent.path());
}

Error CheckParentOwner(const ObjectSecurity& security, const std::set<std::string>& trusted,
                       const std::string& path) {
  // An empty owner counts as outside the set.
  if (security.owner.empty() || trusted.count(security.owner) == 0) {
    return Error::New("folder is not owned by an administrator: " + Quote(path));
  }
  return {};
}

Error CheckParentGrants(const ObjectSecurity& security, const std::set<std::string>& trusted,
                        const std::string& path) {
  for (const platform::AccessEntry& e : security.dacl) {
    // Only allow entries that apply to the folder itself are weighed; non-allow and inherit-only
    // entries are skipped.
    if (e.type != platform::kAccessAllowedAceType) continue;
    if ((e.flags & platform::kInheritOnlyAce) != 0) continue;
    if (trusted.count(e.sid) != 0) continue;
    // One entry for a SID outside the set with any control right fails the folder; rights such as
    // adding files pass.
    if ((MapGenericRights(e.mask) & kControlRights) != 0) {
      return Error::New("folder is writable by non-administrators: " + Quote(path));
    }
  }
  return {};
}

// Order: validate the target's folder, create a uniquely named temporary file there with the
// secret policy, write, sync, close, then replace the target with it. The temporary file gets its
// policy at creation, before any bytes are written.
Error WriteMachineSecretFile(const std::string& path, std::string_view protected_bytes) {
  auto acls = NewMachineACLSet(kServiceName);
  if (!acls.ok()) return acls.error();
  const std::filesystem::path target = PathFromUtf8(path);
  const std::string dir = PathToUtf8(target.parent_path());
  const std::string base = PathToUtf8(target.filename());
  {
    // A bare file name has an empty parent and is checked as the current folder ".".
    auto folder =
        SecuredObject::Open(dir.empty() ? std::string(".") : dir, SecuredObject::Access::kInspect);
    if (!folder.ok()) return Wrap("validate protected credential folder", folder.error());
    // Validated before the temporary file is made, so nothing is created under a folder that fails
    // the check.
    if (Error err = ValidateTrustedParent(*folder, *acls)) {
      return Wrap("validate protected credential folder", err);
    }
  }
  platform::ExclusiveFile file;
  std::string tmp;
  // Stops at the first successful create or after kTempAttempts clashes.
  for (int attempt = 0; attempt < kTempAttempts && !file.is_open(); ++attempt) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
      return Wrap("generate protected credential filename", Error::New("random source failed"));
    }
    // For "token" this gives ".token.new-" followed by 32 hex digits from 16 random bytes.
    std::string name = "." + base + ".new-" +
                       HexEncode(std::string_view(reinterpret_cast<char*>(random), sizeof random));
    tmp = PathToUtf8(target.parent_path() / PathFromUtf8(name));
    auto created = platform::ExclusiveFile::Create(tmp, acls->secret.policy);
    if (created.ok()) {
      file = std::move(created).value();
    } else if (!Is(created.error(), platform::ErrFileExists())) {
      return Wrap("create protected credential temporary file", created.error());
    }
  }
  // Every attempt hit an existing name.
  if (!file.is_open()) return Error::New("create unique protected credential temporary file");

  // From here on the temporary file goes on every way out.
  auto fail = [&](const char* what, const Error& err) {
    (void)file.Close();
    (void)platform::RemoveFile(tmp);
    return Wrap(what, err);
  };
  // fail closes and deletes the temporary file, discarding the close and remove errors, before
  // wrapping the original error.
  if (Error err = file.Write(protected_bytes)) {
    return fail("write protected credential temporary file", err);
  }
  // Synced before the replace so the new content is on disk before it takes the target's name.
  if (Error err = file.Sync()) return fail("flush protected credential temporary file", err);
  if (Error err = file.Close()) return fail("close protected credential temporary file", err);
  // On failure fail removes the temporary file.
  if (Error err = platform::ReplaceFileDurably(tmp, path)) {
    return fail("replace protected credential file", err);
  }
  return {};
}

}  // namespace internal

using internal::OpenDashboardPath;

// Only the canonical dashboard folder is accepted. Its parent is created if needed with mode 0755
// and must pass ValidateTrustedParent before the dashboard folder is created with its policy; the
// folder is then opened for change and the policy applied through that handle once its kind is
// confirmed.
Error PrepareMachineDashboardDirectory(const std::string& dir) {
  if (!internal::IsMachineDashboardDirectory(dir)) {
    return Error::New("machine dashboard directory is not canonical: " + Quote(dir));
  }
  auto acls = internal::NewMachineACLSet(kServiceName);
  if (!acls.ok()) return acls.error();
  const std::string parent = internal::ParentOf(dir);
  if (Error err = platform::CreateDirectories(parent, internal::kDashboardParentMode)) {
    return Wrap("create machine dashboard parent", err);
  }
  {
    auto obj = OpenDashboardPath(parent, platform::SecuredObject::Access::kInspect, true);
    if (!obj.ok()) return Wrap("validate machine dashboard parent", obj.error());
    if (Error err = internal::ValidateTrustedParent(*obj, *acls)) {
      return Wrap("validate machine dashboard parent", err);
    }
  }
  if (Error err = platform::CreateProtectedDirectory(dir, acls->dashboard.policy)) {
    return Wrap("create machine dashboard directory", err);
  }
  auto obj = OpenDashboardPath(dir, platform::SecuredObject::Access::kChange, true);
  if (!obj.ok()) return obj.error();
  if (Error err = obj->Apply(acls->dashboard.policy)) {
    return Wrap("protect machine dashboard directory", err);
  }
  return {};
}

// Returns the data, secret and dashboard policies in that order; the descriptors and service SID
// are dropped.
Result<MachineDataPolicies> NewMachineDataPolicies(std::string_view service_name) {
  auto acls = internal::NewMachineACLSet(service_name);
  if (!acls.ok()) return acls.error();
  return MachineDataPolicies{acls->data.policy, acls->secret.policy, acls->dashboard.policy};
}

namespace {

// The security of the machine folder `path` itself, refused when it is a
// reparse point or not a folder.
Result<platform::ObjectSecurity> MachineFolderSecurity(const std::string& path) {
  auto obj = platform::SecuredObject::Open(path, platform::SecuredObject::Access::kInspect);
  if (!obj.ok()) return obj.error();
  // Refuses a reparse point before the kind check, as ValidateDashboardPathType does, with
  // messages not tied to the dashboard.
  if (obj->kind() == platform::ObjectKind::kReparsePoint) {
    return Error::New("folder is a reparse point: " + Quote(path));
  }
  if (obj->kind() != platform::ObjectKind::kDirectory) {
    return Error::New("not a directory: " + Quote(path));
  }
  auto security = obj->ReadSecurity();
  if (!security.ok()) return Wrap("read security descriptor", security.error());
  return security;
}

// Who may own a machine folder: Local System and Administrators; where this
// process is elevated also the policies' owner; and `extra_accounts`.
std::set<std::string> MachineFolderOwners(const internal::MachineACLSet& acls,
                                          const std::set<std::string>& extra_accounts) {
  std::set<std::string> owners = {std::string(internal::kLocalSystemSID),
                                  std::string(internal::kAdministratorsSID)};
  // The policies' owner may own a machine folder only when this process is elevated.
  if (platform::ProcessIsElevated()) owners.insert(acls.data.directory.owner);
  owners.insert(extra_accounts.begin(), extra_accounts.end());
  return owners;
}

// What both machine folder checks start from: the access lists of the
// policies, the folder's own security and who may own it.
struct MachineFolder {
  internal::MachineACLSet acls;
  platform::ObjectSecurity security;
  std::set<std::string> owners;
};

// The policies are built before the folder is opened, so a bad service name fails without opening
// anything.
Result<MachineFolder> InspectMachineFolder(const std::string& path, std::string_view service_name,
                                           const std::set<std::string>& extra_accounts) {
  auto acls = internal::NewMachineACLSet(service_name);
  if (!acls.ok()) return acls.error();
  auto security = MachineFolderSecurity(path);
  if (!security.ok()) return security.error();
  std::set<std::string> owners = MachineFolderOwners(*acls, extra_accounts);
  return MachineFolder{std::move(acls).value(), std::move(security).value(), std::move(owners)};
}

}  // namespace

// Owners are Local System, Administrators, the policies' owner when elevated, and extra_accounts;
// control rights are also allowed to TrustedInstaller, Creator Owner and the service SID. Unlike
// ValidateTrustedParent, this process's own account counts only when passed in extra_accounts.
// Every failure is wrapped with the path.
Error ValidateMachineDataParent(const std::string& path, std::string_view service_name,
                                const std::set<std::string>& extra_accounts) {
  auto check = [&]() -> Error {
    auto folder = InspectMachineFolder(path, service_name, extra_accounts);
    if (!folder.ok()) return folder.error();
    std::set<std::string> trusted = folder->owners;
    trusted.insert(std::string(internal::kTrustedInstallerSID));
    trusted.insert(std::string(internal::kCreatorOwnerSID));
    trusted.insert(folder->acls.service_sid);
    if (Error err = internal::CheckParentOwner(folder->security, folder->owners, path)) return err;
    return internal::CheckParentGrants(folder->security, trusted, path);
  };
  if (Error err = check()) return Wrap("validate machine data parent " + Quote(path), err);
  return {};
}

// Stricter than the parent check: besides the owner, the folder must not inherit and its grants
// must equal the data folder policy as EqualMachineACL compares them.
Error ValidateMachineDataRoot(const std::string& path, std::string_view service_name,
                              const std::set<std::string>& extra_accounts) {
  auto check = [&]() -> Error {
    auto folder = InspectMachineFolder(path, service_name, extra_accounts);
    if (!folder.ok()) return folder.error();
    if (Error err = internal::CheckParentOwner(folder->security, folder->owners, path)) return err;
    if (!folder->security.dacl_protected) {
      return Error::New("access list inherits from its parent: " + Quote(path));
    }
    auto equal = internal::EqualMachineACL(folder->security, folder->acls.data.directory);
    if (!equal.ok()) return equal.error();
    if (!*equal) return Error::New("access list is not the machine data policy: " + Quote(path));
    return {};
  };
  if (Error err = check()) return Wrap("validate machine data root " + Quote(path), err);
  return {};
}

// Only a canonical temporary dashboard name is accepted; the file is opened for change without
// following links, must be a regular file, and gets the dashboard policy through that handle.
Error ProtectMachineDashboardFile(const std::string& path) {
  if (!internal::IsMachineDashboardTemporaryPath(path)) {
    return Error::New("machine dashboard temporary file is not canonical: " + Quote(path));
  }
  auto obj = OpenDashboardPath(path, platform::SecuredObject::Access::kChange, false);
  if (!obj.ok()) return obj.error();
  auto acls = internal::NewMachineACLSet(kServiceName);
  if (!acls.ok()) return acls.error();
  if (Error err = obj->Apply(acls->dashboard.policy)) {
    return Wrap("protect machine dashboard file", err);
  }
  return {};
}

// Checks top down: the folder above the dashboard folder as a parent, then the dashboard folder's
// descriptor, then the snapshot's, each against the dashboard descriptor for its kind. Contents
// are read through the handle that passed the check and stored only on full success; a null
// contents skips the read.
Error ValidateMachineDashboardSnapshot(const std::string& path, std::string* contents) {
  if (!internal::IsMachineDashboardSnapshotPath(path)) {
    return Error::New("machine dashboard snapshot is not canonical: " + Quote(path));
  }
  auto acls = internal::NewMachineACLSet(kServiceName);
  if (!acls.ok()) return acls.error();
  const std::string dir = internal::ParentOf(path);
  const std::string parent = internal::ParentOf(dir);
  {
    auto obj = OpenDashboardPath(parent, platform::SecuredObject::Access::kInspect, true);
    if (!obj.ok()) return Wrap("validate machine dashboard parent", obj.error());
    if (Error err = internal::ValidateTrustedParent(*obj, *acls)) {
      return Wrap("validate machine dashboard parent", err);
    }
  }
  auto check = [&](const platform::SecuredObject& obj,
                   const platform::ObjectSecurity& expected) -> Error {
    auto actual = obj.ReadSecurity();
    // A descriptor that cannot be read fails the same way as a wrong one, under "untrusted machine
    // dashboard path".
    Error err = actual.ok() ? internal::ValidateMachineACL(*actual, expected)
                            : Wrap("read security descriptor", actual.error());
    if (err) return Wrap("untrusted machine dashboard path " + Quote(obj.path()), err);
    return {};
  };
  auto folder = OpenDashboardPath(dir, platform::SecuredObject::Access::kInspect, true);
  if (!folder.ok()) return folder.error();
  if (Error err = check(*folder, acls->dashboard.directory)) return err;
  auto file = OpenDashboardPath(path, platform::SecuredObject::Access::kRead, false);
  if (!file.ok()) return file.error();
  if (Error err = check(*file, acls->dashboard.file)) return err;
  if (contents != nullptr) {
    auto data = file->ReadAll();
    if (!data.ok()) return data.error();
    *contents = std::move(data).value();
  }
  return {};
}

}  // namespace tavrune::secrets
