/*
 * The process counts as elevated only when its effective user is root.
 */
#include <unistd.h>

#include "platform/elevation.h"

namespace tavrune::platform {

bool ProcessIsElevated() {
  return ::geteuid() == 0;
}

}  // namespace tavrune::platform
