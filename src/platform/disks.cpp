#include "platform/disks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/ip_text.h"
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

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// A host name as one server has it: lower-cased, without the trailing dot
// of a fully qualified name ("FILER.corp." is "filer.corp"), and an IPv6
// address without the brackets that only set it apart from a port, in its
// canonical form ("[FD00:0:0::5]" is "fd00::5", however a source spells it).
std::string HostName(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.find(':') != std::string_view::npos) {
    if (std::optional<std::vector<uint8_t>> addr = ParseIpText(s); addr && addr->size() == 16) {
      return IpText(*addr);
    }
  }
  while (s.size() > 1 && s.back() == '.') s.remove_suffix(1);
  return ToLowerAscii(s);
}

// The host of "host", "host:port", "mon1,mon2" or "[v6]:port".
std::string HostPart(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    return close == std::string_view::npos ? std::string() : HostName(s.substr(0, close + 1));
  }
  return HostName(s.substr(0, s.find_first_of(":,")));
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of a share path's server part: "server", "user@server", or a
// WebDAV share's "host@SSL", "host@8080", "host@SSL@8443", where what follows
// the "@" is the transport and port, not the host. A share path names no
// port: the host is all of it, a bare IPv6 address ("fd00::5") included.
std::string ShareHost(std::string_view s) {
  if (size_t at = s.find('@'); at != std::string_view::npos) {
    std::string_view next = s.substr(at + 1);
    next = next.substr(0, next.find('@'));
    if (EqualFoldAscii(next, "ssl") || AllDigits(next)) return HostName(s.substr(0, at));
    s.remove_prefix(s.rfind('@') + 1);
  }
  return HostName(s);
}

// The server a mount's source names: "server:/export", "user@host:path",
// "[fe80::1]:/export", "user@[fd00::5]:/path", "mon1,mon2:/",
// "//server/share", "\\server\share", "https://host/path"; empty for a local
// device, a drive ("Z:") or a bare name. `lustre`: the source lists the
// servers' network ids, "10.0.0.1@tcp:10.0.0.2@tcp:/fs", whose address comes
// before the "@".
std::string SourceServer(std::string_view s, bool lustre) {
  // The old FUSE form "sshfs#user@host:/path".
  if (size_t hash = s.find('#');
      hash != std::string_view::npos && s.substr(0, hash).find_first_of("/\\") == s.npos) {
    s.remove_prefix(hash + 1);
  }
  if (s.size() > 2 && IsSeparator(s[0]) && IsSeparator(s[1])) {
    s.remove_prefix(2);
    return ShareHost(s.substr(0, std::min(s.find_first_of("/\\"), s.size())));
  }
  if (lustre) {
    const size_t end = s.find_first_of("@:");
    if (end == std::string_view::npos || end == 0 || s.substr(0, end).find('/') != s.npos) {
      return "";
    }
    return ToLowerAscii(s.substr(0, end));
  }
  // A user before the host: "user@host:path", "user@[fd00::5]:path". The
  // host follows the last "@" before the path, which begins at the first
  // ":" (a local path at a "/", a bracketed host at its "["): a user name
  // holds none of these, but a domain account may hold an "@" or a "\" of
  // its own ("jane@corp.example@build1:/home", "CORP\ops@filer3:/vol0").
  if (size_t at = s.substr(0, s.find_first_of(":/[")).rfind('@'); at != std::string_view::npos) {
    s.remove_prefix(at + 1);
  }
  size_t colon;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return "";
    colon = close + 1;
  } else {
    colon = s.find(':');
  }
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string_view host = s.substr(0, colon);
  std::string_view rest = s.substr(colon + 1);
  if (host.find_first_of("/\\") != std::string_view::npos) return "";
  // A drive letter: "Z:", "C:\".
  if (host.size() == 1 && (rest.empty() || IsSeparator(rest.front()))) return "";
  // A URL: the host follows the scheme (and a user).
  if (rest.size() > 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    rest = rest.substr(0, std::min(rest.find('/'), rest.size()));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return HostPart(rest);
  }
  return HostPart(host);
}

// The server of a Windows network drive's device:
// "\\Device\\LanmanRedirector\\;Z:000000000003e7b2\\server\\share" (also below
// "\\Device\\Mup\\;LanmanRedirector\\").
std::string RedirectedServer(std::string_view id) {
  // A drive substituted for a share's folder: "\\??\\UNC\\server\\share\\folder".
  constexpr std::string_view kSubstituted = "\\??\\UNC\\";
  if (id.size() > kSubstituted.size() &&
      EqualFoldAscii(id.substr(0, kSubstituted.size()), kSubstituted)) {
    id.remove_prefix(kSubstituted.size());
    return ShareHost(id.substr(0, std::min(id.find('\\'), id.size())));
  }
  for (size_t semi = id.rfind(';'); semi != std::string_view::npos;
       semi = semi == 0 ? std::string_view::npos : id.rfind(';', semi - 1)) {
    std::string_view rest = id.substr(semi + 1);
    if (rest.size() < 3 || rest[1] != ':') continue;
    size_t slash = rest.find('\\');
    if (slash == std::string_view::npos) continue;
    rest.remove_prefix(slash + 1);
    return ShareHost(rest.substr(0, std::min(rest.find('\\'), rest.size())));
  }
  return "";
}

// The drive whose folder a drive was substituted for, as its device names
// it: "L:" of "\??\L:\dir"; empty for any other device.
std::string_view SubstitutedDrive(std::string_view id) {
  constexpr std::string_view kDosDevices = "\\??\\";
  if (id.size() < kDosDevices.size() + 2 || id.substr(0, kDosDevices.size()) != kDosDevices) {
    return {};
  }
  id.remove_prefix(kDosDevices.size());
  const char letter = id[0];
  const bool is_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  if (!is_letter || id[1] != ':' || (id.size() > 2 && id[2] != '\\')) return {};
  return id.substr(0, 2);
}

}  // namespace

std::string MountServer(const Partition& p) {
  std::string server = SourceServer(p.device, EqualFoldAscii(p.fstype, "lustre"));
  if (server.empty()) server = RedirectedServer(p.id);
  return server;
}

std::string MountServer(const Partition& p, const std::vector<Partition>& table) {
  std::string server = MountServer(p);
  // A drive substituted for a folder of another drive, which may be
  // substituted in turn: followed letter by letter to the drive the chain
  // ends on. A letter reached twice closes a loop, which names no server;
  // so the chain takes at most one step for each of the 26 letters.
  uint32_t reached = 0;
  for (const Partition* at = &p; server.empty();) {
    const std::string_view drive = SubstitutedDrive(at->id);
    if (drive.empty()) break;
    const uint32_t letter = 1u << ((drive[0] | 0x20) - 'a');  // a letter, either case
    if ((reached & letter) != 0) break;
    reached |= letter;
    auto next = std::find_if(table.begin(), table.end(), [&](const Partition& other) {
      return EqualFoldAscii(other.device, drive);
    });
    if (next == table.end()) break;
    at = &*next;
    server = MountServer(*at);
  }
  return server;
}

}  // namespace tavrune::platform
