#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <mutex>
#include <string>
#include <utility>

#include "platform/socket.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

namespace {

Error SockError(std::string_view what, int err) {
  return Error::Os(what, err, WinErrorText(static_cast<DWORD>(err)));
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

SOCKET Handle(intptr_t h) {
  return static_cast<SOCKET>(h);
}

}  // namespace

Error InitSockets() {
  // call_once keeps concurrent first callers from starting Winsock twice. A failure is kept and
  // returned to every later caller.
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) return SockError("WSAStartup", result);
  return Error();
}

Result<Socket> Socket::ListenLoopback(uint16_t port) {
  if (Error err = InitSockets(); !err.ok()) return err;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return SockError("socket", WSAGetLastError());
  Socket sock(static_cast<intptr_t>(s));
  // Exclusive use stops another socket from binding the same address. The option's result is not
  // checked, so bind goes ahead either way.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof(exclusive));
  sockaddr_in addr = Loopback(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return SockError("bind 127.0.0.1:" + std::to_string(port), WSAGetLastError());
  }
  if (::listen(s, 64) != 0) return SockError("listen", WSAGetLastError());
  return sock;
}

Result<Socket> Socket::ConnectLoopback(uint16_t port) {
  if (Error err = InitSockets(); !err.ok()) return err;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return SockError("socket", WSAGetLastError());
  Socket sock(static_cast<intptr_t>(s));
  sockaddr_in addr = Loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return SockError("connect 127.0.0.1:" + std::to_string(port), WSAGetLastError());
  }
  return sock;
}

Result<uint16_t> Socket::LocalPort() const {
  sockaddr_in addr{};
  int len = sizeof(addr);
  if (::getsockname(Handle(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return SockError("getsockname", WSAGetLastError());
  }
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

Result<Socket> Socket::Accept() const {
  for (;;) {
    SOCKET s = ::accept(Handle(handle_), nullptr, nullptr);
    if (s != INVALID_SOCKET) return Socket(static_cast<intptr_t>(s));
    int err = WSAGetLastError();
    // An interrupted call, or a peer that reset before being accepted, is retried rather than
    // reported.
    if (err == WSAEINTR || err == WSAECONNRESET) continue;
    return SockError("accept", err);
  }
}

Result<size_t> Socket::Read(char* buffer, size_t size) const {
  // recv takes an int length, so each read asks for at most 1 GiB; a result of 0 means the peer
  // closed.
  int chunk = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
  int n = ::recv(Handle(handle_), buffer, chunk, 0);
  if (n == SOCKET_ERROR) return SockError("recv", WSAGetLastError());
  return static_cast<size_t>(n);
}

Error Socket::WriteAll(std::string_view data) const {
  while (!data.empty()) {
    // send may take fewer bytes than offered, so the loop advances by what was sent, in chunks of
    // at most 1 GiB, until nothing is left.
    int chunk = data.size() > (1u << 30) ? (1 << 30) : static_cast<int>(data.size());
    int n = ::send(Handle(handle_), data.data(), chunk, 0);
    if (n == SOCKET_ERROR) return SockError("send", WSAGetLastError());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void Socket::Shutdown() const {
  if (is_open()) ::shutdown(Handle(handle_), SD_BOTH);
}

void Socket::Close() {
  if (is_open()) {
    ::closesocket(Handle(handle_));
    // Marking the handle closed makes a second Close, a Shutdown or a Reset do nothing.
    handle_ = kNoHandle;
  }
}

void Socket::Reset() {
  if (!is_open()) return;
  // Linger on with a zero timeout makes closesocket abort the connection with a reset instead of
  // closing gracefully.
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(Handle(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
               sizeof(l));
  Close();
}

}  // namespace tavrune::platform
