// Programs of the operating system itself, and opening a program through the
// system's elevation prompt.
#pragma once

#include <cstdint>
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
// shown normally and it is not waited for; it starts in `directory` (empty:
// the shell's choice). A refused prompt is an error.
// Linux has no elevation prompt: always an error of kind kUnavailable.
Error OpenWithElevationPrompt(const std::string& file, const std::string& parameters,
                              const std::string& directory = "");

// The step at which RunElevatedAndWait failed, so that the caller can word it.
enum class ElevatedRunStep {
  kStart,      // the shell call failed (a declined prompt: ERROR_CANCELLED, 1223)
  kNoProcess,  // the shell returned no process handle
  kWait,       // waiting failed (the error) or ended with another status (its code)
  kExitCode,   // the exit code could not be read
};

// How RunElevatedAndWait waits for the program.
enum class ElevatedWait {
  kBlock,  // the calling thread does nothing else
  // The calling thread's messages are dispatched while it waits, so that
  // its windows keep painting (a GUI thread waiting for an elevated helper).
  // They are dispatched as they come, without dialog keys and without
  // asking anyone: the caller fences off input first (its dialog and the
  // windows below it stay disabled), so that no click or key starts other
  // work meanwhile. A quit message stops the dispatching; the wait goes on
  // and the quit is posted again before returning, for the caller's loop.
  kPumpMessages,
};

// Starts `file` with `parameters` through the "runas" verb (shown normally,
// no owner window, no working folder) and waits for it without a time limit;
// returns its exit code. ShellExecuteExW comes from shell32.dll loaded from
// the system folder. On failure *failed_step says where. Linux: kStart with
// an error of kind kUnavailable.
Result<uint32_t> RunElevatedAndWait(const std::string& file, const std::string& parameters,
                                    ElevatedRunStep* failed_step,
                                    ElevatedWait wait = ElevatedWait::kBlock);

}  // namespace tavrune::platform
