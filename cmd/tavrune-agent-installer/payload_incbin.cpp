// The payload linked into the image by payload_incbin.S (Linux builds).
#include "payload_source.h"

extern "C" const char tavrune_payload_begin[];
extern "C" const char tavrune_payload_end[];

namespace tavrune::setupcli {

std::optional<std::string_view> EmbeddedPayload() {
  return std::string_view(tavrune_payload_begin,
                          static_cast<size_t>(tavrune_payload_end - tavrune_payload_begin));
}

}  // namespace tavrune::setupcli
