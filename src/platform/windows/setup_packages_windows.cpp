/*
 * Tells callers that this platform runs setup packages; the answer here is always true.
 */
#include "platform/setup_packages.h"

namespace tavrune::platform {

bool RunsSetupPackages() {
  return true;
}

}  // namespace tavrune::platform
