/*
 * On Linux this does nothing and returns an empty Error.
 */
#include "platform/dll_search.h"

namespace tavrune::platform {

Error RestrictDllSearchToSystemFolder() {
  return {};
}

}  // namespace tavrune::platform
