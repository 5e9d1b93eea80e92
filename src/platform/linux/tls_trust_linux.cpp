#include "platform/tls_trust_internal.h"

namespace tavrune::platform::internal {

bool NativeStoreHoldsRoots() {
  return false;
}

Result<std::vector<std::string>> ReadSystemRootCertificates() {
  return Error::New("the system's roots are the TLS library's files", ErrorKind::kUnavailable);
}

// The TLS library's files hold the roots; nothing fetches one on demand.
bool BuildTrustedChain(const std::vector<std::string>&) {
  return false;
}

}  // namespace tavrune::platform::internal
