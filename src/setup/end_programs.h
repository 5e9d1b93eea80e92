// Ending the installation's programs that still run before its folder is
// swapped or removed: the dashboard (also as the per-user runner), the agent
// run outside the service, the separate per-user runner and the telemetry
// gateway, when their image lies in the install folder or in the legacy
// "bin" folder of the data folder. A program of the same name elsewhere is
// left alone, and so is this process. Programs are ended forcibly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process_handle.h"
#include "platform/process_table.h"

namespace tavrune::setup {

inline constexpr std::chrono::milliseconds kEndProgramsPoll{300};

// The executable names, lower-case.
const std::vector<std::string>& InstallationProgramNames();

// The folders whose programs are ended: the install folder and "bin" in the
// data folder.
std::vector<std::string> InstallationProgramRoots(const std::string& install_dir,
                                                  const std::string& data_dir);

// What the search and the ending use of the system; tests replace them.
struct ProcessOps {
  std::function<Result<std::vector<platform::ProcessEntry>>()> list;  // empty: the process table
  std::function<Result<std::unique_ptr<platform::ProcessHandle>>(int32_t pid)> open;  // empty: real
  std::function<void(std::chrono::milliseconds)> sleep;        // empty: the thread sleeps
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  int32_t self_pid = 0;                                        // 0: this process
};

// One pass: every process (but this one) whose lower-cased name is in
// `names` is opened once; when its image path lies in one of the non-blank
// `roots` and the image's file name is in `names` too, it is ended through
// that same handle. Returns how many processes
// matched (whether or not ending them worked); a table that cannot be read
// matches none. The lower-cased image names of those that matched are added
// to `*ended` when it is given.
int EndMatchingProcesses(const std::vector<std::string>& names,
                         const std::vector<std::string>& roots, const ProcessOps& ops = {},
                         std::set<std::string>* ended = nullptr);

// Passes of EndMatchingProcesses over the installation's programs, 300 ms
// apart, until one finds nothing or `time_limit` has passed (the pass after
// the deadline still runs). Returns the lower-cased image names of the
// programs it ended, so that a failed run can start them again; reports no
// failure: the steps that follow meet files that are still held.
std::set<std::string> TerminateInstallationPrograms(const std::string& install_dir,
                                                    const std::string& data_dir,
                                                    std::chrono::milliseconds time_limit,
                                                    const ProcessOps& ops = {});

}  // namespace tavrune::setup
