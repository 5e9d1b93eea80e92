// The product's version, carried in batches, heartbeats, enrollment, status
// and update checks.
#pragma once

namespace tavrune {

inline constexpr const char* kAgentVersion = "1.14.2";
inline constexpr const char* kProductName = "Tavrune Agent";

}  // namespace tavrune
