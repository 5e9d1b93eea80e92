// The operating-system side of platform/tls_trust.h, which tls_trust.cpp
// calls unless a test put a source in its place.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform::internal {

bool NativeStoreHoldsRoots();
Result<std::vector<std::string>> ReadSystemRootCertificates();
bool BuildTrustedChain(const std::vector<std::string>& presented);

}  // namespace tavrune::platform::internal
