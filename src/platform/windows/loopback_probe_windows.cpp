/*
 * Checks whether anything on this machine accepts a TCP connection on the given loopback port,
 * waiting no longer than the timeout. The socket is made non-blocking, so connect either succeeds
 * at once or reports WSAEWOULDBLOCK. select then waits for the socket to become writable or
 * failed, and SO_ERROR confirms the outcome. SocketHandle closes the socket on every return path.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "platform/loopback_probe.h"
#include "platform/socket.h"

namespace tavrune::platform {

namespace {

class SocketHandle {
 public:
  explicit SocketHandle(SOCKET s) : s_(s) {}
  ~SocketHandle() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

}  // namespace

bool LoopbackPortAccepts(uint16_t port, std::chrono::milliseconds timeout) {
  if (InitSockets()) return false;
  SocketHandle s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (s.get() == INVALID_SOCKET) return false;
  // Without non-blocking mode, connect could block well past the timeout.
  u_long nonblocking = 1;
  if (ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s.get(), &writable);
  FD_SET(s.get(), &failed);
  timeval tv{};
  // The timeout is split into whole seconds and leftover microseconds; for example, 2500 ms gives
  // tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  // Winsock ignores the first argument. On Windows a failed connect is signalled through the
  // exception set, and a return of 0 means the timeout passed.
  int rc = ::select(0, nullptr, &writable, &failed, &tv);
  if (rc <= 0 || FD_ISSET(s.get(), &failed)) return false;
  int err = 0;
  int len = sizeof(err);
  // Writability alone is not proof of success, so the pending error is read back; a nonzero err
  // means the connection was refused or reset.
  if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return false;
  }
  return err == 0;
}

}  // namespace tavrune::platform
