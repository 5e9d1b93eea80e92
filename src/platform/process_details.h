// Facts about another live process that application discovery reads: its
// executable, its command line as written, its parent, its working
// directory, its loaded modules and its environment. Each read fails on its
// own (access denied, the process ended); callers treat a failure as empty.
//
// Windows: QueryFullProcessImageNameW, NtQueryInformationProcess and the
// process parameters that its environment block points to (command line,
// current directory, environment), and a toolhelp module snapshot of both
// the 64-bit and 32-bit modules. Linux: /proc/[pid]/exe, cmdline, stat,
// cwd, maps and environ.
//
// The environment of another process may hold secrets: callers test it for
// what they look for and drop it; it is never logged, stored or reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

// One module (executable image or shared library) mapped into a process.
struct ProcessModule {
  std::string name;  // the file name ("coreclr.dll")
  std::string path;  // the full path
};

// The full path of the process's executable.
Result<std::string> ProcessExecutablePath(int32_t pid);
// The command line as the process was given it (Windows), or its arguments
// joined with single blanks (Linux).
Result<std::string> ProcessCommandLine(int32_t pid);
// The id of the process that created it.
Result<int32_t> ProcessParentId(int32_t pid);
// The process's current directory.
Result<std::string> ProcessWorkingDirectory(int32_t pid);
// The modules loaded into the process, each once.
Result<std::vector<ProcessModule>> ProcessModules(int32_t pid);
// The environment block: one "NAME=value" text per entry.
Result<std::vector<std::string>> ProcessEnvironment(int32_t pid);

}  // namespace tavrune::platform
