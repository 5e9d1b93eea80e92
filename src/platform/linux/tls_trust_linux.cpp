#include "platform/tls_trust.h"

namespace tavrune::platform {

bool SystemRootsInNativeStore() {
  return false;
}

Result<std::vector<std::string>> SystemRootCertificates() {
  return Error::New("the system's roots are the TLS library's files", ErrorKind::kUnavailable);
}

}  // namespace tavrune::platform
