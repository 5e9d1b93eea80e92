// The payload as the program image's RCDATA resource "TAVRUNE_PAYLOAD".
#include "payload_source.h"
#include "platform/program_resource.h"

namespace tavrune::setupcli {

std::optional<std::string_view> EmbeddedPayload() {
  return platform::ProgramResource("TAVRUNE_PAYLOAD");
}

}  // namespace tavrune::setupcli
