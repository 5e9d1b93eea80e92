// The access lists of the machine data tree (ProgramData\Tavrune\Agent and
// everything in it), set by an all-users installation, and the removal of
// the machine dashboard snapshot at uninstallation.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/object_security.h"
#include "runtime/agent_service.h"
#include "secrets/machine_acl.h"

namespace tavrune::setup {

// The agent's Windows service, whose SID the policies grant.
using runtime::kAgentServiceName;

// Sets the owner and the protected access list of `policy` on the file or
// folder `path` itself, through one handle opened without following a link;
// a path that is a reparse point (a link swapped in after the walk) is
// refused with "refusing to apply machine data ACL through reparse point %q".
Error ApplyMachineACL(const std::string& path, const platform::ProtectionPolicy& policy);

using ApplyACLFunc =
    std::function<Error(const std::string& path, const platform::ProtectionPolicy& policy)>;

// Whether the last element of `path`, lower-cased, contains ".dpapi".
bool IsDPAPISecretPath(std::string_view path);

// The number of separators in the cleaned path (its volume name aside).
int PathDepth(std::string_view path);

// Gives every folder and file of the tree at `root` the data policy (files
// whose name marks a protected secret the secret policy), deepest first and
// `root` last, after a walk of the whole tree that refuses any reparse point
// before anything is changed. Refused before anything is read: an incomplete
// policy pair, a blank or relative root, a volume root.
Error HardenMachineDataTreeWith(const std::string& root,
                                const secrets::MachineDataPolicies& policies,
                                const ApplyACLFunc& apply);

// The same with the policies of `service_name` and ApplyMachineACL; then the
// root's parent folder (ProgramData\Tavrune) alone gets the dashboard policy
// (the data policy with read access for local Users, who must read its access
// list to trust the dashboard snapshot), its other entries keeping theirs.
Error HardenMachineDataTree(const std::string& root, std::string_view service_name,
                            const ApplyACLFunc& apply = ApplyMachineACL);

// Before anything is written under the machine data root: creates its parent
// when missing, with the dashboard policy from the start, then requires it to be a
// folder that only administrators control (secrets::ValidateMachineDataParent;
// `extra_accounts` widen the trusted owners for tests). Failures are
// returned; nothing below the parent is touched.
Error PrepareMachineDataParent(const std::string& root, std::string_view service_name,
                               const std::set<std::string>& extra_accounts = {});

// The same check without creating anything: the parent of the machine data
// root must exist and be a folder that only administrators control.
Error CheckMachineDataParent(const std::string& root, std::string_view service_name,
                             const std::set<std::string>& extra_accounts = {});

// Checks the machine data root itself; empty: secrets::ValidateMachineDataRoot
// (tests on a file system that keeps no access lists give their own).
using DataRootValidator = std::function<Error(const std::string& root)>;

// Whether the machine data root is the one an all-users installation made:
// its parent passes CheckMachineDataParent and the root itself
// secrets::ValidateMachineDataRoot (an administrators' folder with the data
// policy's protected list). A parent where other users may add files and
// folders, as ProgramData lets them, is accepted: it gives them no right to
// delete, rename or replace the protected root, and the root's list keeps
// them out of it; what they can make there is a root of their own, which
// fails. A missing root is an error of kind kNotExist. Nothing under a root
// that fails is acted on as SYSTEM: neither the install nor the uninstall
// reads, rolls back or deletes anything in it.
Error CheckMachineDataRoot(const std::string& root, std::string_view service_name,
                           const std::set<std::string>& extra_accounts = {},
                           const DataRootValidator& validate_root = {});

// Before anything is written under the machine data root:
// PrepareMachineDataParent, then the root is made with the data policy from
// the start when it is missing, then the root is checked as
// CheckMachineDataRoot checks it. A root that was there already (or that
// someone made in between) and fails is refused, and nothing in it is
// touched.
Error PrepareMachineDataRoot(const std::string& root, std::string_view service_name,
                             const std::set<std::string>& extra_accounts = {},
                             const DataRootValidator& validate_root = {});

// Deletes the machine dashboard snapshot when `data_dir` is the machine data
// root (another folder has none: success), then its folder when that is
// empty (ignoring failures). A failure to delete the snapshot other than
// "does not exist" is returned. The snapshot is deleted through a handle of
// its folder opened without following a link
// (platform::RemoveFileInFolder): a dashboard folder that is a link (a
// junction, a symbolic link) or not a folder is refused with "machine
// dashboard directory is not a plain folder: %q" and nothing is deleted, and
// one swapped for a link after that still loses only its own snapshot. A
// snapshot that is a link is deleted as the link.
Error RemoveMachineDashboardSnapshot(const std::string& data_dir);

}  // namespace tavrune::setup
