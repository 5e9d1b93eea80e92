#include "platform/program_resource.h"

namespace tavrune::platform {

std::optional<std::string_view> ProgramResource(const std::string&) {
  return std::nullopt;
}

}  // namespace tavrune::platform
