#include "platform/windows_installer.h"

namespace tavrune::platform {

Error LoadWindowsInstaller() {
  return {};
}

Result<std::optional<std::string>> RelatedProductAt(std::string_view, uint32_t) {
  return std::optional<std::string>();
}

Result<bool> ProductInstalledPerMachine(std::string_view) {
  return false;
}

}  // namespace tavrune::platform
