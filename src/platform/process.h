// Facts about the running process.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

// Full path of the running executable.
Result<std::string> SelfExecutablePath();
// The program's arguments in UTF-8, the program name first. Windows reads
// the process's own wide command line (CommandLineToArgvW), so names outside
// the ANSI code page survive; Linux takes argv as it is.
std::vector<std::string> ProcessArguments(int argc, char** argv);
// Id of the running process.
int CurrentProcessId();
// The process's current working folder, and a change of it. A folder that
// is some process's working folder cannot be renamed or removed on Windows.
Result<std::string> WorkingDirectory();
Error SetWorkingDirectory(const std::string& dir);

}  // namespace tavrune::platform
