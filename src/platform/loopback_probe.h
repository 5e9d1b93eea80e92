// A quick check whether something accepts TCP connections on a loopback port.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavrune::platform {

// True when a TCP connection to 127.0.0.1:port opens within `timeout`; the
// connection is closed at once. Any failure counts as false.
bool LoopbackPortAccepts(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tavrune::platform
