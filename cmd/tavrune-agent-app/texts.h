// Small text and path rules of the dashboard program, shared by its dialogs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "appstate/display.h"

namespace tavrune::dashboard {

// True when `path` is the machine data root (ProgramData\Tavrune\Agent) or
// lies below it, comparing without regard to case: such a configuration
// belongs to the all-users installation. `program_data` is the variable as
// read ("C:\ProgramData" when empty); `cwd` makes relative paths absolute.
bool IsMachineConfigPath(std::string_view path, const std::optional<std::string>& program_data,
                         std::string_view cwd);
// The same with this process's environment and working folder.
bool IsMachineConfigPath(std::string_view path);

// Over-long texts are shortened in the middle (appstate/display.h).
using appstate::CompactMiddle;

}  // namespace tavrune::dashboard
