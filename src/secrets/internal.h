// Pieces of the secrets package shared by its files and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/object_security.h"

namespace tavrune::secrets::internal {

// SIDs the policies name.
inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";
inline constexpr std::string_view kUsersSID = "S-1-5-32-545";
inline constexpr std::string_view kTrustedInstallerSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kCreatorOwnerSID = "S-1-3-0";

// File rights that the generic rights stand for.
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kFileGenericRead = 0x120089;
inline constexpr uint32_t kFileGenericWrite = 0x120116;
inline constexpr uint32_t kFileGenericExecute = 0x1200A0;
inline constexpr uint32_t kFileAllAccess = 0x1F01FF;

// The SDDL texts, "%s" standing for the service SID.
inline constexpr std::string_view kDataSDDL =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;%s)";
inline constexpr std::string_view kSecretSDDL =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;%s)";
inline constexpr std::string_view kDashboardSDDL =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;%s)(A;OICI;FRFX;;;BU)";

// One policy in use: what is applied (`policy`) and, for a folder and for a
// file, the descriptor it gives (owner and access list).
struct MachineACL {
  platform::ProtectionPolicy policy;
  platform::ObjectSecurity directory;
  platform::ObjectSecurity file;
};

struct MachineACLSet {
  std::string service_sid;
  MachineACL data;
  MachineACL secret;
  MachineACL dashboard;
};

// "S-1-5-80-a-b-c-d-e" from the SHA-1 of the name trimmed of white space,
// upper-cased and encoded as UTF-16LE, read as five little-endian words.
// An empty name fails with "Windows service name is empty".
Result<std::string> ServiceSIDString(std::string_view service_name);

// `format` with its one "%s" replaced by `sid`.
std::string FormatSDDL(std::string_view format, std::string_view sid);

// The policy of an SDDL text (Linux: with the given modes).
Result<MachineACL> NewMachineACL(const std::string& sddl, uint32_t directory_mode,
                                 uint32_t file_mode);
// The three policies for `service_name`, rebuilt on every call.
Result<MachineACLSet> NewMachineACLSet(std::string_view service_name);

// Places. Paths are the platform's own; comparisons ignore case.
std::string MachineDataRootPath();
std::string MachineDashboardDirectoryPath();
bool SameMachinePath(std::string_view a, std::string_view b);
bool IsMachineDataPath(std::string_view path);
bool IsMachineDashboardDirectory(std::string_view path);
bool IsMachineDashboardSnapshotPath(std::string_view path);
bool IsMachineDashboardTemporaryPath(std::string_view path);

// Rights per SID text.
using Grants = std::map<std::string, uint32_t>;

// A generic-free access mask: each generic bit replaced by its file rights.
uint32_t MapGenericRights(uint32_t mask);

// The effective grants (entries that are not inherit-only) and all grants of
// an access list. A non-allow entry fails with "dashboard DACL contains a
// non-allow entry".
Result<std::pair<Grants, Grants>> MachineACLGrants(const platform::ObjectSecurity& acl);

// Whether the actual access list grants exactly what the expected one does
// (order, splitting and inheritance flags aside).
Result<bool> EqualMachineACL(const platform::ObjectSecurity& actual,
                             const platform::ObjectSecurity& expected);

// Checks a descriptor read from an object against the expected one.
Error ValidateMachineACL(const platform::ObjectSecurity& actual,
                         const platform::ObjectSecurity& expected);

// Checks the kind of an open object: a reparse point fails with "machine
// dashboard path is a reparse point: %q", a wrong kind with "machine
// dashboard path is not a directory: %q" or "... is not a regular file: %q".
Error ValidateDashboardPathType(const platform::SecuredObject& object, bool directory);

// Refuses a parent folder that is a reparse point, not a folder, whose owner
// is not Local System, Administrators, the policies' owner or this process's
// own account (CheckParentOwner), or that grants SIDs other than Local System, Administrators,
// TrustedInstaller, Creator Owner, the agent's service, the policies' owner and this process's own
// account the right to delete, rename or re-protect what it holds.
Error ValidateTrustedParent(const platform::SecuredObject& parent, const MachineACLSet& acls);

// The grant check of ValidateTrustedParent on a descriptor: an allow entry
// that is not inherit-only and gives a SID outside `trusted` delete, delete
// child, write-DAC or write-owner rights fails with "folder is writable by
// non-administrators: %q". Rights to add files or subfolders are allowed, as
// ProgramData grants them to Users.
Error CheckParentGrants(const platform::ObjectSecurity& security,
                        const std::set<std::string>& trusted, const std::string& path);

// The owner check of ValidateTrustedParent on a descriptor: the owner of a
// folder may always rewrite its access list, so an owner outside `trusted`
// (or none) fails with "folder is not owned by an administrator: %q".
Error CheckParentOwner(const platform::ObjectSecurity& security,
                       const std::set<std::string>& trusted, const std::string& path);

// The atomic protected write of a secret file under the machine data root.
Error WriteMachineSecretFile(const std::string& path, std::string_view protected_bytes);

}  // namespace tavrune::secrets::internal
