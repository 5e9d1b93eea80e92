/*
 * Checks the pass-and-wait loop against a fake process table whose clock moves only when the loop
 * sleeps. This lets pass counts, pauses and end order be asserted exactly. A last test copies the
 * test child under the installation's names into real folders and ends them, leaving a copy
 * outside the roots running.
 */
#include "setup/end_programs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/fs.h"
#include "platform/nativepath.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace tavrune::setup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A process table with a fake clock: sleeping moves the clock on, ending a
// process takes it out of the table unless it is marked as one that stays.
struct FakeSystem {
  // can_open false makes open fail, and stays keeps the process listed after it is ended.
  struct Proc {
    std::string name;
    std::string image;
    bool can_open = true;
    bool stays = false;
  };
  std::map<int32_t, Proc> procs;
  // Pids in the order Terminate was called on them.
  std::vector<int32_t> ended;
  int lists = 0;
  std::vector<std::chrono::milliseconds> pauses;
  // Starts at the epoch and moves only through sleep.
  std::chrono::steady_clock::time_point clock{};

  class Handle : public platform::ProcessHandle {
   public:
    Handle(FakeSystem* sys, int32_t pid) : sys_(sys), pid_(pid) {}
    Result<std::string> ImagePath() override { return sys_->procs.at(pid_).image; }
    Error Terminate(uint32_t exit_code) override {
      EXPECT_EQ(exit_code, 0u);
      sys_->ended.push_back(pid_);
      if (!sys_->procs.at(pid_).stays) sys_->procs.erase(pid_);
      return {};
    }

   private:
    FakeSystem* sys_;
    int32_t pid_;
  };

  ProcessOps Ops() {
    ProcessOps ops;
    // Pid 1 plays this process.
    ops.self_pid = 1;
    ops.list = [this]() -> Result<std::vector<platform::ProcessEntry>> {
      ++lists;
      std::vector<platform::ProcessEntry> out;
      for (const auto& [pid, p] : procs) {
        platform::ProcessEntry e;
        e.pid = pid;
        e.name = p.name;
        out.push_back(e);
      }
      return out;
    };
    ops.open = [this](int32_t pid) -> Result<std::unique_ptr<platform::ProcessHandle>> {
      auto it = procs.find(pid);
      if (it == procs.end() || !it->second.can_open) return Error::New("access denied");
      return std::unique_ptr<platform::ProcessHandle>(new Handle(this, pid));
    };
    ops.sleep = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      clock += d;
    };
    ops.now = [this] { return clock; };
    return ops;
  }
};

const std::string kInstall = "C:\\Program Files\\Tavrune\\Agent";
const std::string kData = "C:\\ProgramData\\Tavrune\\Agent";

// One pass ends 10 to 13; 11 matches after lower-casing. 20 lies outside the roots, 21's name is
// not listed, 22's folder is "Agent2", and 23's image is other.exe. The 4 matches cause one 300 ms
// pause, and the second pass finds none, so two lists run. Five of nine processes remain.
TEST(EndProgramsTest, EndsOnlyTheInstallationsProgramsAndNeverItself) {
  FakeSystem sys;
  sys.procs = {
      // This process, whatever its name and folder.
      {1, {"tavrune-agent.exe", kInstall + "\\tavrune-agent.exe"}},
      {10, {"tavrune-agent-app.exe", kInstall + "\\tavrune-agent-app.exe"}},
      {11, {"Tavrune-Agent.EXE", kInstall + "\\Tavrune-Agent.EXE"}},
      {12,
       {"tavrune-telemetry-gateway.exe",
        kInstall + "\\apm\\gateway\\tavrune-telemetry-gateway.exe"}},
      {13, {"tavrune-agent-user.exe", kData + "\\bin\\tavrune-agent-user.exe"}},
      // Another installation, another program, a folder that only begins alike.
      {20,
       {"tavrune-agent-app.exe",
        "C:\\Users\\u\\AppData\\Local\\Tavrune\\Agent\\tavrune-agent-app.exe"}},
      {21, {"notepad.exe", kInstall + "\\notepad.exe"}},
      {22, {"tavrune-agent.exe", kInstall + "2\\tavrune-agent.exe"}},
      // The listed name matches, the image behind the handle does not.
      {23, {"tavrune-agent.exe", kInstall + "\\other.exe"}},
  };
  TerminateInstallationPrograms(kInstall, kData, 15s, sys.Ops());
  EXPECT_EQ(sys.ended, (std::vector<int32_t>{10, 11, 12, 13}));
  EXPECT_EQ(sys.lists, 2);
  EXPECT_EQ(sys.pauses, std::vector<std::chrono::milliseconds>{300ms});
  EXPECT_EQ(sys.procs.size(), 5u);
}

// No match on the first pass returns without any pause.
TEST(EndProgramsTest, NothingToEndReturnsAfterOneLookWithoutPause) {
  FakeSystem sys;
  sys.procs = {{30, {"tavrune-agent.exe", "D:\\elsewhere\\tavrune-agent.exe"}}};
  TerminateInstallationPrograms(kInstall, kData, 15s, sys.Ops());
  EXPECT_EQ(sys.lists, 1);
  EXPECT_TRUE(sys.pauses.empty());
  EXPECT_TRUE(sys.ended.empty());

  // A blank data folder adds no root; a table that cannot be read is empty.
  FakeSystem broken;
  ProcessOps ops = broken.Ops();
  ops.list = []() -> Result<std::vector<platform::ProcessEntry>> { return Error::New("no table"); };
  TerminateInstallationPrograms(kInstall, "", 15s, ops);
  EXPECT_TRUE(broken.pauses.empty());
  // A space-only data folder gives an empty second root.
  EXPECT_EQ(InstallationProgramRoots(kInstall, " ")[1], "");
}

TEST(EndProgramsTest, ProgramThatKeepsRunningIsTriedUntilTheDeadlineAndOnceMore) {
  for (bool can_open : {true, false}) {
    FakeSystem sys;
    // The process stays after each end, so every pass can match it again.
    sys.procs = {{40, {"tavrune-agent.exe", kInstall + "\\tavrune-agent.exe", can_open, true}}};
    TerminateInstallationPrograms(kInstall, kData, 1s, sys.Ops());
    if (can_open) {
      // Passes at 0, 300, 600, 900 and 1200 ms: the last one is past the deadline.
      EXPECT_EQ(sys.lists, 5);
      EXPECT_EQ(sys.pauses.size(), 4u);
      EXPECT_EQ(sys.ended.size(), 5u);
    } else {
      // One that cannot be opened does not count as found: no waiting for it.
      EXPECT_EQ(sys.lists, 1);
      EXPECT_TRUE(sys.ended.empty());
    }
  }
}

// Real processes: test-child copied under the installation's names into an
// install folder, the data folder's "bin" and a second installation.
TEST(EndProgramsTest, EndsRealProgramsInsideTheRootsOnly) {
  // Real children: three copies inside the install and data "bin" roots, and one under "Other"
  // that must survive.
  TempDir tmp;
  std::string install = nativepath::Clean(tmp.Join("Agent"));
  std::string data = nativepath::Clean(tmp.Join("Data"));
  std::string other = nativepath::Clean(tmp.Join("Other"));
  auto copy = [&](const std::string& dir, const std::string& name) {
    std::filesystem::create_directories(std::filesystem::path(dir));
    std::string target = nativepath::Join(dir, name);
    std::filesystem::copy_file(testing::TestChildPath(), target);
    // Made executable so the copies can start on Linux.
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    return target;
  };
  std::vector<std::string> inside = {
      copy(install, "tavrune-agent.exe"),
      copy(nativepath::Join(install, "apm", "gateway"), "tavrune-telemetry-gateway.exe"),
      copy(nativepath::Join(data, "bin"), "tavrune-agent-app.exe"),
  };
  std::string outside = copy(other, "tavrune-agent.exe");
  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  for (const auto& program : inside) {
    auto child = platform::ChildProcess::Start({program, {"sleep", "60000"}});
    ASSERT_TRUE(child.ok()) << child.error().message();
    children.push_back(std::move(*child));
  }
  auto survivor = platform::ChildProcess::Start({outside, {"sleep", "60000"}});
  ASSERT_TRUE(survivor.ok()) << survivor.error().message();

  // Uses the real ProcessOps defaults. Each ended child must then finish within the wait.
  TerminateInstallationPrograms(install, data, 15s);
  for (auto& child : children) {
    Result<int> code = child->Wait(10s);
    EXPECT_TRUE(code.ok()) << code.error().message();
  }
  EXPECT_TRUE(platform::ProcessRunning((*survivor)->pid()));
}

}  // namespace
}  // namespace tavrune::setup
