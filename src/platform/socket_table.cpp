// The parts of the socket tables that are the same on every system.
#include "platform/socket_table.h"

namespace tavrune::platform {

std::string_view SocketKindName(SocketKind kind) {
  switch (kind) {
    case SocketKind::kTcp4:
      return "tcp4";
    case SocketKind::kTcp6:
      return "tcp6";
    case SocketKind::kUdp4:
      return "udp4";
    case SocketKind::kUdp6:
      return "udp6";
  }
  return "";
}

}  // namespace tavrune::platform
