// The product's version, carried in batches, heartbeats, enrollment, status
// and update checks. Its number comes from project(VERSION) in the top-level
// CMakeLists.txt, as do the programs' version resources and manifests.
#pragma once

#include "base/version_number.h"

namespace tavrune {

inline constexpr const char* kAgentVersion = TAVRUNE_VERSION_TEXT;
inline constexpr const char* kProductName = "Tavrune Agent";

}  // namespace tavrune
