// Programs of the operating system itself, and opening a program through the
// system's elevation prompt.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrune::platform {

// The full path of a program in the system folder (Windows: the folder
// GetSystemDirectoryW names, "C:\Windows\System32"); never a search of the
// executable path. Linux stand-in: "/usr/bin/" followed by the name.
Result<std::string> SystemProgramPath(std::string_view name);

// Opens `file` with `parameters` (one command-line text) through the shell's
// "runas" verb, so that Windows asks the user for elevation; its window is
// shown normally and it is not waited for. A refused prompt is an error.
// Linux has no elevation prompt: always an error of kind kUnavailable.
Error OpenWithElevationPrompt(const std::string& file, const std::string& parameters);

}  // namespace tavrune::platform
