// The ownership of a Socket, the same on every system; the operating-system
// calls are in linux/ and windows/.
#include "platform/socket.h"

#include <utility>

namespace tavrune::platform {

Socket::~Socket() {
  Close();
}

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

}  // namespace tavrune::platform
