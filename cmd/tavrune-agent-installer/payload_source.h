// The payload archive of this build variant: one of payload_none.cpp,
// payload_resource.cpp (Windows resource) or payload_incbin.cpp (Linux) is
// linked into each setup executable.
#pragma once

#include <optional>
#include <string_view>

namespace tavrune::setupcli {

// The archive's bytes, or nothing in the build without a payload.
std::optional<std::string_view> EmbeddedPayload();

}  // namespace tavrune::setupcli
