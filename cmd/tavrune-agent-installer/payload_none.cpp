// The build without a payload: the installed uninstaller.
#include "payload_source.h"

namespace tavrune::setupcli {

std::optional<std::string_view> EmbeddedPayload() {
  return std::nullopt;
}

}  // namespace tavrune::setupcli
