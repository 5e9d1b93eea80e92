#include "platform/disks.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace tavrune::platform {
namespace {

// Kernel file systems without storage of their own: process and device
// tables, control groups, tracing and security interfaces, automount
// triggers, namespaces and the like. Memory-backed file systems that hold
// data (tmpfs, ramfs) are listed.
constexpr std::array<std::string_view, 22> kPseudoFileSystems = {
    "autofs",     "binfmt_misc", "bpf",      "cgroup",   "cgroup2", "configfs",
    "debugfs",    "devpts",      "devtmpfs", "efivarfs", "fusectl", "hugetlbfs",
    "mqueue",     "nfsd",        "nsfs",     "proc",     "pstore",  "rpc_pipefs",
    "securityfs", "selinuxfs",   "sysfs",    "tracefs",
};

// File systems served over the network.
constexpr std::array<std::string_view, 14> kNetworkFileSystems = {
    "nfs", "nfs4", "cifs",      "smb3",   "smbfs", "ncpfs", "afs",
    "9p",  "ceph", "glusterfs", "lustre", "davfs", "coda",  "ocfs2",
};

}  // namespace

bool IsPseudoFileSystem(std::string_view fstype) {
  std::string t = ToLowerAscii(fstype);
  return std::find(kPseudoFileSystems.begin(), kPseudoFileSystems.end(), t) !=
         kPseudoFileSystems.end();
}

bool IsSlowFileSystem(std::string_view fstype) {
  std::string t = ToLowerAscii(fstype);
  if (t == "fuse" || t == "fuseblk" || StartsWith(t, "fuse.")) return true;
  return std::find(kNetworkFileSystems.begin(), kNetworkFileSystems.end(), t) !=
         kNetworkFileSystems.end();
}

}  // namespace tavrune::platform
