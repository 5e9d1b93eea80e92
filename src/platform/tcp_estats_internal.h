// The operating system's side of tcp_estats.h.
#pragma once

#include <string>

#include "platform/tcp_estats.h"

namespace tavrune::platform::internal {

// The system's functions, bound once.
TcpEstatsFunctions SystemTcpEstatsFunctions();
std::string EstatsErrorTextImpl(uint32_t code);

}  // namespace tavrune::platform::internal
