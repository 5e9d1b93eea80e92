/*
 * Linux runs no setup packages, so this always answers false.
 */
#include "platform/setup_packages.h"

namespace tavrune::platform {

bool RunsSetupPackages() {
  return false;
}

}  // namespace tavrune::platform
