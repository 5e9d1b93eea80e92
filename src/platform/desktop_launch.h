// Starting a program from an elevated process as the signed-in user runs
// their desktop: unelevated, with the token of the desktop shell's process
// (the window GetShellWindow names), so that a per-user program started by an
// elevated setup program does not run with administrator rights.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::platform {

// Starts `program` (a full path) with `args` in `working_dir`, hidden,
// detached (a new process group, no console window) and not waited for, with
// a primary copy of the shell process's token (CreateProcessWithTokenW; the
// environment comes from that user's profile). Returns the child's id.
// Refused with kind kUnavailable, starting nothing, when there is no shell
// window ("no desktop shell is running") or the shell runs as another user
// than this process ("the desktop shell runs as another user"). Linux has no
// desktop shell: always the first refusal.
Result<int> StartAsDesktopUser(const std::string& program, const std::vector<std::string>& args,
                               const std::string& working_dir);

}  // namespace tavrune::platform
