// Data embedded in the running program's image.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrune::platform {

// Windows: the bytes of the RCDATA resource `name` of the running
// executable, valid for the process's life; nothing when there is none.
// Linux images carry no resources: always nothing.
std::optional<std::string_view> ProgramResource(const std::string& name);

}  // namespace tavrune::platform
