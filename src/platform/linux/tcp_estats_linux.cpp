#include "platform/tcp_estats_internal.h"

namespace tavrune::platform::internal {

TcpEstatsFunctions SystemTcpEstatsFunctions() {
  TcpEstatsFunctions f;
  f.missing_reason = "not offered on this system (the socket table carries the counters)";
  return f;
}

std::string EstatsErrorTextImpl(uint32_t code) {
  return "error " + std::to_string(code);
}

}  // namespace tavrune::platform::internal
