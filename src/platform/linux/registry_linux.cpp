#include "platform/registry.h"

namespace tavrune::platform {

Result<std::unique_ptr<MachineRegistryKey>> OpenMachineRegistryKey(std::string_view, bool) {
  return Error::New("this system has no Windows registry", ErrorKind::kUnavailable);
}

}  // namespace tavrune::platform
