/*
 * Sets and checks the access lists of the machine data tree and removes the machine dashboard
 * snapshot. Hardening walks the whole tree without following links before changing anything, so a
 * reparse point anywhere aborts with no list modified; it then applies the data or secret policy
 * deepest first and gives the root's parent the dashboard policy. Preparation creates a missing
 * parent and root with their policies from the start, then validates both through the secrets
 * module, so a root that already existed and fails validation is refused. The snapshot is removed
 * through a folder handle that refuses links.
 */
#include "setup/data_tree.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/nativepath.h"
#include "runtime/dashboard_snapshot.h"

namespace tavrune::setup {
namespace {

Error ReparseRefusal(const std::string& path) {
  return Error::New("refusing to apply machine data ACL through reparse point " + Quote(path));
}

// A policy is usable only with an SDDL string and nonzero directory and file modes;
// HardenMachineDataTreeWith refuses the pair if either half lacks one.
bool Complete(const platform::ProtectionPolicy& p) {
  return !p.sddl.empty() && p.directory_mode != 0 && p.file_mode != 0;
}

// A path whose folder is itself: the root of a volume ("C:\", "/").
bool IsVolumeRoot(const std::string& cleaned) {
  return nativepath::Dir(cleaned) == cleaned;
}

// The root, then each folder's entries in lexical order, depth first; links
// are not followed and refuse the walk.
Error Walk(const std::string& path, std::vector<std::string>* out) {
  // StatNoFollow can succeed for a missing path, so that case becomes a kNotExist error and aborts
  // the walk like any other failure.
  auto info = platform::StatNoFollow(path);
  if (info.ok() && !info->exists) {
    info = Error::New("The system cannot find the file specified.", ErrorKind::kNotExist);
  }
  if (!info.ok()) return Wrap("inspect " + Quote(path) + " before ACL migration", info.error());
  // A link is refused before it is recorded, and the first refusal stops the whole walk.
  if (info->is_symlink) return ReparseRefusal(path);
  // Each folder is recorded before its entries, and the depth sort later reverses that order.
  out->push_back(path);
  if (!info->is_directory) return {};
  auto entries = platform::ListDirectory(path);
  if (!entries.ok()) {
    return Wrap("inspect " + Quote(path) + " before ACL migration", entries.error());
  }
  std::vector<std::string> names;
  for (const platform::DirEntry& e : *entries) names.push_back(e.name);
  // Sorting makes the order independent of ListDirectory; the later stable sort keeps this lexical
  // order among paths of equal depth.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (Error err = Walk(nativepath::Join(path, name), out)) return err;
  }
  return {};
}

// The folder above an absolute machine data root.
Result<std::string> DataParent(const std::string& root) {
  if (TrimSpace(root).empty() || !nativepath::IsAbs(root)) {
    return Error::New("machine data path must be absolute: " + Quote(root));
  }
  // For example, "C:\ProgramData\Tavrune\Agent" gives "C:\ProgramData\Tavrune".
  return nativepath::Dir(nativepath::Clean(root));
}

Error ValidateRoot(const std::string& root, std::string_view service_name,
                   const std::set<std::string>& extra_accounts,
                   const DataRootValidator& validate_root) {
  // A caller's validator replaces the default entirely; the secrets check is not also run.
  if (validate_root) return validate_root(root);
  return secrets::ValidateMachineDataRoot(root, service_name, extra_accounts);
}

}  // namespace

Error ApplyMachineACL(const std::string& path, const platform::ProtectionPolicy& policy) {
  auto obj = platform::SecuredObject::Open(path, platform::SecuredObject::Access::kChange);
  if (!obj.ok()) return obj.error();
  // The kind is checked on the handle already opened, so a link swapped in after the walk is
  // caught on the object that would be changed.
  if (obj->kind() == platform::ObjectKind::kReparsePoint) return ReparseRefusal(path);
  return obj->Apply(policy);
}

bool IsDPAPISecretPath(std::string_view path) {
  // The marker may sit anywhere in the name: "Key.DPAPI.bak" matches, and so does a folder with
  // that name.
  return ToLowerAscii(nativepath::Base(path)).find(".dpapi") != std::string::npos;
}

int PathDepth(std::string_view path) {
  const std::string cleaned = nativepath::Clean(path);
  // Clean first, so a trailing or doubled separator cannot change the count.
  return static_cast<int>(std::count(cleaned.begin(), cleaned.end(), nativepath::kSeparator));
}

Error HardenMachineDataTreeWith(const std::string& root,
                                const secrets::MachineDataPolicies& policies,
                                const ApplyACLFunc& apply) {
  // These checks run before any file system access.
  if (!Complete(policies.data) || !Complete(policies.secret) || !apply) {
    return Error::New("machine data ACL set is incomplete");
  }
  if (TrimSpace(root).empty() || !nativepath::IsAbs(root)) {
    return Error::New("machine data path must be absolute: " + Quote(root));
  }
  const std::string cleaned = nativepath::Clean(root);
  if (IsVolumeRoot(cleaned)) return Error::New("refusing to harden volume root " + Quote(cleaned));

  std::vector<std::string> paths;
  if (Error err = Walk(cleaned, &paths)) {
    return Wrap("enumerate machine data tree " + Quote(cleaned), err);
  }
  // Descending depth puts entries before their folders and the root last. For example, C:\D (1),
  // C:\D\a (2), C:\D\a\f (3) are applied as f, a, D.
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return PathDepth(a) > PathDepth(b);
  });
  for (const std::string& path : paths) {
    const platform::ProtectionPolicy& policy =
        IsDPAPISecretPath(path) ? policies.secret : policies.data;
    // The first failure stops the loop, and paths already processed keep their new lists.
    if (Error err = apply(path, policy)) {
      return Wrap("protect machine data path " + Quote(path), err);
    }
  }
  return {};
}

Error HardenMachineDataTree(const std::string& root, std::string_view service_name,
                            const ApplyACLFunc& apply) {
  auto policies = secrets::NewMachineDataPolicies(service_name);
  if (!policies.ok()) return policies.error();
  if (Error err = HardenMachineDataTreeWith(root, *policies, apply)) return err;
  // A root directly under a volume root, such as "C:\Agent", leaves the volume root untouched.
  const std::string parent = nativepath::Dir(nativepath::Clean(root));
  if (IsVolumeRoot(parent)) return {};
  // Users keep reading it: the dashboard checks the access list of every
  // folder above its snapshot.
  if (Error err = apply(parent, policies->dashboard)) {
    return Wrap("protect machine data path " + Quote(parent), err);
  }
  return {};
}

Error PrepareMachineDataParent(const std::string& root, std::string_view service_name,
                               const std::set<std::string>& extra_accounts) {
  auto parent_of = DataParent(root);
  if (!parent_of.ok()) return parent_of.error();
  const std::string& parent = *parent_of;
  auto policies = secrets::NewMachineDataPolicies(service_name);
  if (!policies.ok()) return policies.error();
  auto info = platform::StatNoFollow(parent);
  if (!info.ok()) return Wrap("inspect machine data parent " + Quote(parent), info.error());
  if (!info->exists) {
    if (Error err = platform::CreateProtectedDirectory(parent, policies->dashboard)) {
      return Wrap("create machine data parent " + Quote(parent), err);
    }
  }
  return secrets::ValidateMachineDataParent(parent, service_name, extra_accounts);
}

Error CheckMachineDataParent(const std::string& root, std::string_view service_name,
                             const std::set<std::string>& extra_accounts) {
  auto parent = DataParent(root);
  if (!parent.ok()) return parent.error();
  return secrets::ValidateMachineDataParent(*parent, service_name, extra_accounts);
}

Error CheckMachineDataRoot(const std::string& root, std::string_view service_name,
                           const std::set<std::string>& extra_accounts,
                           const DataRootValidator& validate_root) {
  // The parent is checked first, so a root under an unacceptable parent is never examined.
  if (Error err = CheckMachineDataParent(root, service_name, extra_accounts)) return err;
  return ValidateRoot(nativepath::Clean(root), service_name, extra_accounts, validate_root);
}

Error PrepareMachineDataRoot(const std::string& root, std::string_view service_name,
                             const std::set<std::string>& extra_accounts,
                             const DataRootValidator& validate_root) {
  if (Error err = PrepareMachineDataParent(root, service_name, extra_accounts)) return err;
  auto policies = secrets::NewMachineDataPolicies(service_name);
  if (!policies.ok()) return policies.error();
  const std::string cleaned = nativepath::Clean(root);
  if (Error err = platform::CreateNewProtectedDirectory(cleaned, policies->data)) {
    if (!Is(err, platform::ErrFileExists())) {
      return Wrap("create machine data root " + Quote(cleaned), err);
    }
  }
  return ValidateRoot(cleaned, service_name, extra_accounts, validate_root);
}

Error RemoveMachineDashboardSnapshot(const std::string& data_dir) {
  auto [snapshot, found] = runtime::MachineDashboardPathForDataDir(data_dir);
  // A data_dir that is not the machine data root has no snapshot, and that counts as success.
  if (!found) return {};
  const std::string folder = nativepath::Dir(snapshot);
  Error err = platform::RemoveFileInFolder(folder, nativepath::Base(snapshot),
                                           platform::ThenFolder::kRemoveWhenEmpty);
  // Only the not-plain-folder case gets a specific message; every other result, success included,
  // is returned unchanged.
  if (Is(err, platform::ErrNotPlainFolder())) {
    return Error::New("machine dashboard directory is not a plain folder: " + Quote(folder));
  }
  return err;
}

}  // namespace tavrune::setup
