#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace tavrune::platform {

namespace {

Error SockError(std::string_view what, int err) {
  return Error::Os(what, err, std::strerror(err));
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Error InitSockets() {
  ::signal(SIGPIPE, SIG_IGN);
  return Error();
}

Result<Socket> Socket::ListenLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SockError("socket", errno);
  Socket s(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return SockError("bind 127.0.0.1:" + std::to_string(port), errno);
  }
  // Up to 64 pending connections may wait for Accept.
  if (::listen(fd, 64) != 0) return SockError("listen", errno);
  return s;
}

Result<Socket> Socket::ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SockError("socket", errno);
  Socket s(fd);
  sockaddr_in addr = Loopback(port);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SockError("connect 127.0.0.1:" + std::to_string(port), errno);
  return s;
}

// With port 0 passed to ListenLoopback, the kernel picks a free port, and this reads back which
// one it chose.
Result<uint16_t> Socket::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return SockError("getsockname", errno);
  }
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

Result<Socket> Socket::Accept() const {
  for (;;) {
    int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    // ECONNABORTED means a client went away before it was accepted, so the loop waits for the next
    // one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return SockError("accept", errno);
  }
}

Result<size_t> Socket::Read(char* buffer, size_t size) const {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(handle_), buffer, size, 0);
    // A result of 0 means the peer has closed its side.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return SockError("recv", errno);
  }
}

Error Socket::WriteAll(std::string_view data) const {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE, even without InitSockets. A
    // partial send removes the bytes that went out and loops for the rest.
    ssize_t n = ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SockError("send", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void Socket::Shutdown() const {
  if (is_open()) ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

// Clearing the handle makes a second Close, or a later Shutdown or Reset, do nothing.
void Socket::Close() {
  if (is_open()) {
    ::close(static_cast<int>(handle_));
    handle_ = kNoHandle;
  }
}

void Socket::Reset() {
  if (!is_open()) return;
  // A zero linger time makes close discard unsent data and send a reset instead of the normal
  // orderly close.
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  Close();
}

}  // namespace tavrune::platform
