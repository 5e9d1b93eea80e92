// Running the setup program again: elevated through the Windows prompt, or
// from a copy in the temporary folder when the running program is the
// installed copy (which an install replaces and a removal deletes); and
// running other programs hidden with their output captured.
//
// The argument lists given here are complete: the caller has built them (and
// added the continuation switch "/from-temp" for a temporary copy).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/machine_paths.h"

namespace tavrune::setup {

inline constexpr std::string_view kTempCopyPrefix = "TavruneAgentSetup-";
inline constexpr std::string_view kTempCopyName = "TavruneAgentSetup.exe";

// What the relaunches use of the system; tests replace them.
struct RelaunchOps {
  std::function<Result<std::string>()> self_path;  // empty: the running executable
  std::function<Result<std::string>()> temp_dir;   // empty: the temporary folder
  std::function<bool()> elevated;                  // empty: whether this process is elevated
};

// Whether a relaunch happened, and the outcome (also when it did).
struct RelaunchResult {
  bool relaunched = false;
  Error error;
};

// Copies the running program into a new folder of the temporary folder,
// created exclusively under an unpredictable name ("TavruneAgentSetup-" and
// 32 random hexadecimal digits); when this process is elevated the folder
// carries a protected access list (SYSTEM and Administrators only), so that
// no unelevated process can swap the copy before it runs. Returns the path of
// the copy, "TavruneAgentSetup.exe" in that folder. A folder already created
// stays when a later step fails.
Result<std::string> CopySelfToTemp(const RelaunchOps& ops = {});

// Starts the running program elevated through the Windows prompt with `args`
// (escaped so that CommandLineToArgvW gives them back) and waits for it. A
// declined prompt: "administrator approval is required: ..."; an exit code
// other than 0: "elevated setup failed with exit code N", which carries N as
// the exit code.
Error RelaunchElevated(const std::vector<std::string>& args, const RelaunchOps& ops = {});

// A process's working folder cannot be renamed or removed on Windows. When
// this process's working folder lies in one of `folders` (compared by what
// they name, platform::IsInsideMachinePath), moves it to the system folder
// (Linux: the parent of that folder) and returns the folder it left; an
// empty text when it lay elsewhere.
Result<std::string> LeaveFolders(const std::vector<std::string>& folders,
                                 const platform::PathResolver& resolve = {});

// When the running program lies in one of `install_dirs`, runs its temporary
// copy with `args`, after leaving those folders as working folder
// (LeaveFolders), which the copy replaces or removes. Silent: hidden, its standard error captured,
// waited for, and the temporary folder removed afterwards; a failure is "temporary setup failed:
// <exit error>[: <its standard error>]". With a window: started normally and not waited for (the
// copy stays). Not relaunched: nothing done.
RelaunchResult RelaunchSetupFromTempIfInstalled(const std::vector<std::string>& install_dirs,
                                                const std::vector<std::string>& args, bool silent,
                                                const RelaunchOps& ops = {});

// When the running program lies in `install_dir`, runs its temporary copy
// hidden with `args`, captures its standard error, waits, and removes the
// temporary folder; a failure is "temporary uninstaller failed: ...".
RelaunchResult RelaunchUninstallFromTemp(const std::string& install_dir,
                                         const std::vector<std::string>& args,
                                         const RelaunchOps& ops = {});

// Starts the temporary copy with `args`, shown and not waited for; the copy
// stays behind.
Error RelaunchUninstallUIFromTemp(const std::vector<std::string>& args,
                                  const RelaunchOps& ops = {});

// Runs `program` hidden with `args`, its standard output and standard error
// captured together, and waits. Failure: "<file name> <args> failed: <cause>"
// and a line with the captured output, the cause (the start error or the
// child's exit error) reachable.
Error RunCommand(const std::string& program, const std::vector<std::string>& args);

}  // namespace tavrune::setup
