#include "platform/tls_trust_internal.h"

namespace tavrune::platform::internal {

bool NativeStoreHoldsRoots() {
  return false;
}

Result<std::vector<std::string>> ReadSystemRootCertificates() {
  return Error::New("the system's roots are the TLS library's files", ErrorKind::kUnavailable);
}

}  // namespace tavrune::platform::internal
