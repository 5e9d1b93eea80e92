// TCP sockets on the loopback interface (the test controller and tools that
// listen on 127.0.0.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tavrune::platform {

// Prepares the socket library of the process (Winsock start-up on Windows;
// on Linux a write to a closed peer then fails with EPIPE instead of ending
// the process). Safe to call more than once.
Error InitSockets();

// A TCP socket; move-only, closed on destruction.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A listening socket on 127.0.0.1:port (0 picks a free port).
  static Result<Socket> ListenLoopback(uint16_t port);
  // A connection to 127.0.0.1:port.
  static Result<Socket> ConnectLoopback(uint16_t port);

  bool is_open() const { return handle_ != kNoHandle; }
  // The local port of a bound socket.
  Result<uint16_t> LocalPort() const;
  // Waits for the next connection of a listening socket.
  Result<Socket> Accept() const;
  // Reads up to `size` bytes; 0 means the peer closed its side.
  Result<size_t> Read(char* buffer, size_t size) const;
  // Writes all of `data`.
  Error WriteAll(std::string_view data) const;
  // Ends both directions (wakes a thread blocked in Read); the socket stays open.
  void Shutdown() const;
  void Close();
  // Closes abortively: the peer sees a connection reset, not an orderly end.
  void Reset();
  // The operating system's handle (a file descriptor or a SOCKET), for TLS
  // libraries that take one.
  intptr_t native_handle() const { return handle_; }

 private:
  static constexpr intptr_t kNoHandle = -1;
  explicit Socket(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNoHandle;
};

}  // namespace tavrune::platform
