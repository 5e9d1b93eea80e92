#include "platform/tls_trust.h"

namespace tavrune::platform {

// The Windows certificate store holds the system's trusted roots.
bool SystemRootsInNativeStore() {
  return true;
}

}  // namespace tavrune::platform
