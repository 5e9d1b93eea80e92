/*
 * Turns raw netlink sock_diag reply bytes into socket rows and reads the /proc texts that tie a
 * socket to a process and service. ParseReply walks the messages of one receive buffer, hands each
 * SOCK_DIAG_BY_FAMILY message to ParseSocket, and ParseSocket walks its attributes, passing the
 * tcp_info one to ReadTcpInfo. Every length is checked against the bytes that are left before
 * anything is read, and all reads go through Load. SocketInode and ServiceUnitFromCgroup are
 * separate text readers for the descriptor links and cgroup files.
 */
#include "platform/linux/sock_diag_parse.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>

#include <cstring>

#include "base/ip_text.h"
#include "base/strings.h"

namespace tavrune::platform::sockdiag {
namespace {

// Copies a value out of the byte buffer with memcpy, because netlink data has no guaranteed
// alignment for T and a pointer cast would read it unaligned.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string Address(const uint32_t* words, int family) {
  // An IPv4 address uses only the first 4 bytes of the kernel's four-word address array; IPv6 uses
  // all 16. The words are already in network byte order, so the bytes are copied as they lie.
  std::vector<uint8_t> bytes(family == 4 ? 4 : 16);
  std::memcpy(bytes.data(), words, bytes.size());
  return IpText(bytes);
}

// Reads the tcp_info attribute's byte counters when it is long enough.
void ReadTcpInfo(const uint8_t* attr, size_t len, SocketRow* row) {
  constexpr size_t kAckedEnd = offsetof(tcp_info, tcpi_bytes_acked) + sizeof(uint64_t);
  constexpr size_t kReceivedEnd = offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t);
  // A shorter tcp_info (as sent by kernels without these counters) leaves the row without counters
  // and bytes_known false, rather than reading past the attribute.
  if (len < kAckedEnd || len < kReceivedEnd) return;
  // The bytes the peer acknowledged are reported as the bytes sent.
  row->bytes_sent = Load<uint64_t>(attr + offsetof(tcp_info, tcpi_bytes_acked));
  row->bytes_received = Load<uint64_t>(attr + offsetof(tcp_info, tcpi_bytes_received));
  row->bytes_known = true;
}

Error ParseSocket(const uint8_t* payload, size_t len, bool tcp, std::vector<Entry>* out) {
  if (len < sizeof(inet_diag_msg)) return Error::New("sock_diag: short socket message");
  const inet_diag_msg msg = Load<inet_diag_msg>(payload);
  // Any family other than AF_INET or AF_INET6 maps to 0 and makes the whole reply an error.
  const int family = msg.idiag_family == AF_INET ? 4 : msg.idiag_family == AF_INET6 ? 6 : 0;
  if (family == 0) return Error::New("sock_diag: unexpected address family");
  Entry e;
  e.row.family = family;
  e.row.socket_type = tcp ? kSocketStream : kSocketDatagram;
  e.row.local_ip = Address(msg.id.idiag_src, family);
  e.row.remote_ip = Address(msg.id.idiag_dst, family);
  e.row.local_port = ntohs(msg.id.idiag_sport);
  e.row.remote_port = ntohs(msg.id.idiag_dport);
  // Only TCP rows get a state word; UDP rows keep an empty state.
  if (tcp) e.row.state = std::string(TcpStateWord(msg.idiag_state));
  e.inode = msg.idiag_inode;

  // Attributes follow the message, each aligned to 4 bytes.
  size_t off = NLMSG_ALIGN(sizeof(inet_diag_msg));
  while (off + sizeof(rtattr) <= len) {
    const rtattr attr = Load<rtattr>(payload + off);
    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > len - off) {
      return Error::New("sock_diag: malformed attribute");
    }
    if (tcp && attr.rta_type == INET_DIAG_INFO) {
      // RTA_LENGTH(0) is the aligned attribute header size, so the payload starts after it and is
      // rta_len minus that size long.
      ReadTcpInfo(payload + off + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0), &e.row);
    }
    // The padded step may run past len; the loop condition then ends the walk without error.
    off += RTA_ALIGN(attr.rta_len);
  }
  out->push_back(std::move(e));
  return {};
}

}  // namespace

// Each message's claimed length is checked against the remaining bytes before its payload is used.
// Message types other than DONE, ERROR and SOCK_DIAG_BY_FAMILY are stepped over.
Error ParseReply(const uint8_t* data, size_t size, bool tcp, std::vector<Entry>* out, bool* done) {
  size_t off = 0;
  while (off < size) {
    if (size - off < sizeof(nlmsghdr)) return Error::New("sock_diag: truncated message header");
    const nlmsghdr h = Load<nlmsghdr>(data + off);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > size - off) {
      return Error::New("sock_diag: message length out of bounds");
    }
    const uint8_t* payload = data + off + NLMSG_HDRLEN;
    const size_t len = h.nlmsg_len - NLMSG_HDRLEN;
    // NLMSG_DONE ends the dump; any bytes after it in the buffer are not read.
    if (h.nlmsg_type == NLMSG_DONE) {
      *done = true;
      return {};
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      int code = 0;
      // The kernel puts a negative errno at the start of an error payload, so it is negated. For
      // example, -EPERM becomes EPERM, which is the code the test expects.
      if (len >= sizeof(int)) code = -Load<int>(payload);
      return Error::New("sock_diag: " + std::string(std::strerror(code)), ErrorKind::kOs, code);
    }
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (Error err = ParseSocket(payload, len, tcp, out)) return err;
    }
    const size_t step = NLMSG_ALIGN(h.nlmsg_len);
    // A final message whose alignment padding does not fit in the buffer ends the walk with
    // success, but done stays unset.
    if (step > size - off) break;
    off += step;
  }
  return {};
}

// The numbers follow the kernel's TCP state numbering; 12 gets the same word as 3.
std::string_view TcpStateWord(uint8_t state) {
  switch (state) {
    case 1:
      return "ESTABLISHED";
    case 2:
      return "SYN_SENT";
    case 3:
      return "SYN_RECEIVED";
    case 4:
      return "FIN_WAIT_1";
    case 5:
      return "FIN_WAIT_2";
    case 6:
      return "TIME_WAIT";
    case 7:
      return "CLOSED";
    case 8:
      return "CLOSE_WAIT";
    case 9:
      return "LAST_ACK";
    case 10:
      return "LISTEN";
    case 11:
      return "CLOSING";
    case 12:
      return "SYN_RECEIVED";  // a request socket before accept
    default:
      return "";
  }
}

// For example, "socket:[12345]" leaves the digits "12345", which gives 12345. A link with another
// prefix, an empty pair of brackets, or any non-digit inside gives none.
std::optional<uint64_t> SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!StartsWith(link, kPrefix) || !EndsWith(link, "]")) return std::nullopt;
  std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string ServiceUnitFromCgroup(std::string_view text) {
  std::string unit;
  for (const std::string& line : Split(text, '\n')) {
    // "hierarchy-ID:controllers:path"; the unified line ("0::/...") wins.
    const size_t second = line.find(':', line.find(':') + 1);
    if (second == std::string::npos) continue;
    std::string found;
    for (const std::string& part : Split(std::string_view(line).substr(second + 1), '/')) {
      if (EndsWith(part, ".service") && part.size() > 8) found = part.substr(0, part.size() - 8);
    }
    // The first line that names a service is kept until a "0::" line names one. For example,
    // "12:pids:/system.slice/old.service" followed by "0::/system.slice/new.service" gives "new".
    if (!found.empty() && (unit.empty() || StartsWith(line, "0::"))) unit = found;
  }
  return unit;
}

}  // namespace tavrune::platform::sockdiag
