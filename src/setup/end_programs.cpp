/*
 * Finds the installation's programs and ends them forcibly. Each pass reads the process table,
 * filters entries by listed name, opens each candidate once, and confirms both its image's file
 * name and its folder before ending it through the same handle. The passes repeat, one poll apart,
 * until a pass matches nothing or the deadline has passed. Every system call goes through
 * ProcessOps, whose empty members fall back to the real table, handles, sleep, clock and own
 * process id.
 */
#include "setup/end_programs.h"

#include <algorithm>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "platform/nativepath.h"
#include "platform/process.h"

namespace tavrune::setup {

// Lower-case, since every name is lower-cased before it is compared with these.
const std::vector<std::string>& InstallationProgramNames() {
  static const std::vector<std::string> names = {
      "tavrune-agent-app.exe",
      "tavrune-agent.exe",
      "tavrune-agent-user.exe",
      "tavrune-telemetry-gateway.exe",
  };
  return names;
}

std::vector<std::string> InstallationProgramRoots(const std::string& install_dir,
                                                  const std::string& data_dir) {
  std::vector<std::string> roots = {install_dir};
  // A blank data folder still gives a second entry, an empty one, which EndMatchingProcesses
  // skips. So the vector always holds two roots.
  roots.push_back(TrimSpace(data_dir).empty() ? std::string() : nativepath::Join(data_dir, "bin"));
  return roots;
}

int EndMatchingProcesses(const std::vector<std::string>& names,
                         const std::vector<std::string>& roots, const ProcessOps& ops,
                         std::set<std::string>* ended) {
  Result<std::vector<platform::ProcessEntry>> table =
      ops.list ? ops.list() : platform::ReadProcessTable(Context::Background());
  // A table that cannot be read counts as zero matches, and TerminateInstallationPrograms then
  // returns at once.
  if (!table.ok()) return 0;
  int32_t self = ops.self_pid != 0 ? ops.self_pid : platform::CurrentProcessId();
  int matched = 0;
  for (const platform::ProcessEntry& entry : *table) {
    // Skips this process and ids that are zero or negative.
    if (entry.pid == self || entry.pid <= 0) continue;
    std::string name = ToLowerAscii(entry.name);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    // One handle for the look and the end: a reused id never ends another
    // program.
    Result<std::unique_ptr<platform::ProcessHandle>> process =
        ops.open ? ops.open(entry.pid) : platform::OpenProcessHandle(entry.pid);
    // A process that cannot be opened is not counted, so no pass waits for it.
    if (!process.ok()) continue;
    Result<std::string> image = (*process)->ImagePath();
    if (!image.ok() || image->empty()) continue;
    // The listed name alone is not enough: the image behind the handle must carry a listed name
    // too.
    if (std::find(names.begin(), names.end(), ToLowerAscii(winpath::Base(*image))) == names.end()) {
      continue;
    }
    // IsInside compares by path, so a sibling folder that only starts alike ("Agent2") is not
    // inside "Agent".
    bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
      return !TrimSpace(root).empty() && winpath::IsInside(root, *image);
    });
    if (!inside) continue;
    // Counted even if Terminate fails, so a program that keeps running keeps the loop going until
    // the deadline.
    ++matched;
    if (ended != nullptr) ended->insert(ToLowerAscii(winpath::Base(*image)));
    (void)(*process)->Terminate(0);
  }
  return matched;
}

std::set<std::string> TerminateInstallationPrograms(const std::string& install_dir,
                                                    const std::string& data_dir,
                                                    std::chrono::milliseconds time_limit,
                                                    const ProcessOps& ops) {
  auto now = [&] { return ops.now ? ops.now() : std::chrono::steady_clock::now(); };
  const auto deadline = now() + time_limit;
  const std::vector<std::string> roots = InstallationProgramRoots(install_dir, data_dir);
  std::set<std::string> ended;
  for (;;) {
    // The deadline is checked only after a pass. With 1 s and 300 ms polls, passes run at 0, 300,
    // 600, 900 and 1200 ms.
    if (EndMatchingProcesses(InstallationProgramNames(), roots, ops, &ended) == 0) return ended;
    if (now() > deadline) return ended;
    if (ops.sleep) {
      ops.sleep(kEndProgramsPoll);
    } else {
      std::this_thread::sleep_for(kEndProgramsPoll);
    }
  }
}

}  // namespace tavrune::setup
