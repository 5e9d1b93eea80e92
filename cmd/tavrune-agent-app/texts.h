// Small text and path rules of the dashboard program, shared by its dialogs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrune::dashboard {

// True when `path` is the machine data root (ProgramData\Tavrune\Agent) or
// lies below it, comparing without regard to case: such a configuration
// belongs to the all-users installation. `program_data` is the variable as
// read ("C:\ProgramData" when empty); `cwd` makes relative paths absolute.
bool IsMachineConfigPath(std::string_view path, const std::optional<std::string>& program_data,
                         std::string_view cwd);
// The same with this process's environment and working folder.
bool IsMachineConfigPath(std::string_view path);

// `text` shortened to at most `max` bytes by replacing its middle with
// "...": the first (max - 3) / 2 bytes, "...", the last bytes. Cuts never
// fall inside a UTF-8 character, so a shortened result may be up to three
// bytes shorter on either side. An empty text gives "-".
std::string CompactMiddle(std::string_view text, size_t max);

}  // namespace tavrune::dashboard
