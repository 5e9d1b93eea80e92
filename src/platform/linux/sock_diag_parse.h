// Readers of netlink sock_diag replies (no socket here, so they can be
// tested on bytes) and of the /proc texts that name a socket's owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/socket_table.h"

namespace tavrune::platform::sockdiag {

// One socket of a reply: the row without its owner, and the socket's inode.
struct Entry {
  SocketRow row;
  uint64_t inode = 0;
};

// Reads one buffer of netlink messages. Appends the sockets of the family
// (4 or 6) to `out`; sets `done` at NLMSG_DONE. Every message and attribute
// must lie inside the buffer; a truncated or malformed buffer, or an
// NLMSG_ERROR message, is an error.
Error ParseReply(const uint8_t* data, size_t size, bool tcp, std::vector<Entry>* out, bool* done);

// The word of a Linux TCP state number ("ESTABLISHED", "SYN_RECEIVED",
// "FIN_WAIT_1", "CLOSED", ...); empty for an unknown number.
std::string_view TcpStateWord(uint8_t state);

// The inode of a descriptor link text "socket:[12345]".
std::optional<uint64_t> SocketInode(std::string_view link);

// The systemd service of a /proc/[pid]/cgroup text: the last path part
// ending in ".service", without it; empty when there is none.
std::string ServiceUnitFromCgroup(std::string_view text);

}  // namespace tavrune::platform::sockdiag
