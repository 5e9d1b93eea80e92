#include "platform/tls_trust.h"

namespace tavrune::platform {

bool SystemRootsInNativeStore() {
  return false;
}

}  // namespace tavrune::platform
