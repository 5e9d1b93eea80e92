/*
 * Lists the IPv4 and IPv6 TCP and UDP sockets of the host through a netlink sock_diag dump, then
 * finds each socket's owning process by matching inodes found under /proc/[pid]/fd. Dump sends one
 * request and reads the reply buffers until sockdiag::ParseReply sees NLMSG_DONE; SocketOwners
 * builds the inode-to-pid map; ReadSocketTable joins the two. ServicesByProcess and
 * ProcessNameById read other /proc files for the same processes.
 */
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "base/strings.h"
#include "platform/linux/posix_util.h"
#include "platform/linux/sock_diag_parse.h"
#include "platform/socket_table.h"

namespace tavrune::platform {
namespace {

// How long one netlink receive may block before the context is tested again.
constexpr int kReceiveTimeoutMs = 500;

Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return posix::PathError("open", path, errno);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<std::vector<sockdiag::Entry>> Dump(const Context& ctx, int family, int protocol) {
  posix::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return posix::ErrnoError("sock_diag socket", errno);
  // 500 ms gives 0 seconds and 500000 microseconds.
  timeval tv{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.sdiag_family = static_cast<uint8_t>(family);
  req.r.sdiag_protocol = static_cast<uint8_t>(protocol);
  // All bits set asks for sockets in every state, listening ones included.
  req.r.idiag_states = ~0u;  // every state
  // Asks the kernel to attach a tcp_info attribute to each TCP socket; ParseReply reads the byte
  // counters from that attribute.
  if (protocol == IPPROTO_TCP) req.r.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return posix::ErrnoError("sock_diag request", errno);
  }

  std::vector<sockdiag::Entry> out;
  // One 64 KiB buffer is reused for every reply datagram, and each datagram is parsed as one unit.
  std::vector<uint8_t> buf(64 * 1024);
  bool done = false;
  while (!done) {
    // Cancellation is checked before each receive. The 500 ms receive timeout ends with EAGAIN and
    // returns here, so a cancelled context stops the dump within about that long.
    if (Error err = ctx.Err()) return err;
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return posix::ErrnoError("sock_diag receive", errno);
    }
    if (n == 0) return Error::New("sock_diag: the reply ended early");
    if (Error err = sockdiag::ParseReply(buf.data(), static_cast<size_t>(n),
                                         protocol == IPPROTO_TCP, &out, &done)) {
      return err;
    }
  }
  return out;
}

// The owning process of each socket inode: every readable /proc/[pid]/fd.
std::unordered_map<uint64_t, int32_t> SocketOwners(const Context& ctx) {
  std::unordered_map<uint64_t, int32_t> owners;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return owners;
  while (dirent* d = ::readdir(proc)) {
    // A cancelled context stops the scan and returns the owners found so far; the caller then
    // reports the cancellation.
    if (ctx.Done()) break;
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string fd_dir = std::string("/proc/") + d->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // A directory that cannot be opened (another user's process, or one that has ended) gives no
    // owners.
    if (fds == nullptr) continue;  // another user's process: owner unknown
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[64];
      const std::string path = fd_dir + "/" + f->d_name;
      const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
      // A link that fills the whole 64-byte buffer may be cut short, so it is skipped; socket link
      // texts fit well within it.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
      if (auto inode = sockdiag::SocketInode(std::string_view(link, static_cast<size_t>(n)))) {
        // emplace keeps the first pid seen when several processes share one socket inode.
        owners.emplace(*inode, static_cast<int32_t>(pid));
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

}  // namespace

Result<std::vector<SocketRow>> ReadSocketTable(const Context& ctx, SocketKind kind) {
  const bool v6 = kind == SocketKind::kTcp6 || kind == SocketKind::kUdp6;
  const bool tcp = kind == SocketKind::kTcp4 || kind == SocketKind::kTcp6;
  Result<std::vector<sockdiag::Entry>> entries =
      Dump(ctx, v6 ? AF_INET6 : AF_INET, tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (!entries.ok()) return entries.error();
  std::unordered_map<uint64_t, int32_t> owners;
  // The /proc scan is skipped when there are no sockets to match.
  if (!entries->empty()) owners = SocketOwners(ctx);
  if (Error err = ctx.Err()) return err;
  std::vector<SocketRow> rows;
  rows.reserve(entries->size());
  for (sockdiag::Entry& e : *entries) {
    // Inode 0 is never looked up, so a socket without an inode keeps the row's default pid.
    auto it = e.inode != 0 ? owners.find(e.inode) : owners.end();
    if (it != owners.end()) e.row.pid = it->second;
    rows.push_back(std::move(e.row));
  }
  return rows;
}

bool SocketTableHasByteCounters() {
  return true;
}

Result<std::string> ProcessNameById(int32_t pid) {
  Result<std::string> comm = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.ok()) return comm.error();
  // The comm text ends with a newline, which the trim removes.
  return std::string(TrimSpace(*comm));
}

Result<std::map<int32_t, std::vector<std::string>>> ServicesByProcess() {
  std::map<int32_t, std::vector<std::string>> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return posix::PathError("open", "/proc", errno);
  while (dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    Result<std::string> text = ReadSmallFile(std::string("/proc/") + d->d_name + "/cgroup");
    // A process that ended during the scan, or whose cgroup file cannot be read, is left out.
    if (!text.ok()) continue;
    std::string unit = sockdiag::ServiceUnitFromCgroup(*text);
    // Only processes that run inside a systemd service get an entry.
    if (!unit.empty()) out[static_cast<int32_t>(pid)].push_back(std::move(unit));
  }
  ::closedir(proc);
  return out;
}

}  // namespace tavrune::platform
