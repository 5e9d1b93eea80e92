/*
 * Tests the relaunch helpers with a test child program copied into a fake install folder inside a
 * temporary directory. Installed::Ops points the self path and the temporary folder at that tree
 * and fixes the elevation answer, so no real temporary folder is touched. The child's commands
 * ("exit N", "print", "sleep", and the unknown "bogus", which exits 2) drive each outcome. Checks
 * cover the copy's folder name and modes, exit codes passed on, folder removal after silent runs
 * and not after windowed ones, programs outside the install folders, RunCommand's messages,
 * elevation, and an argument round trip through the system's splitter.
 */
#include "setup/relaunch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/child_process.h"
#include "platform/fs.h"
#include "platform/machine_paths.h"
#include "platform/nativepath.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace tavrune::setup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Sorted for stable comparisons. A listing failure gives an empty list, so a missing folder counts
// as empty.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = platform::ListDirectory(dir);
  if (entries.ok()) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// test-child installed as the setup program in an install folder, with its
// own temporary folder.
struct Installed {
  TempDir tmp;
  // Members initialize in declaration order; install and temp need tmp, and self needs install.
  std::string install = nativepath::Clean(tmp.Join("Tavrune/Agent"));
  std::string temp = nativepath::Clean(tmp.Join("temp"));
  std::string self = nativepath::Join(install, "TavruneAgentSetup.exe");

  Installed() {
    std::filesystem::create_directories(std::filesystem::path(install));
    std::filesystem::create_directories(std::filesystem::path(temp));
    std::filesystem::copy_file(testing::TestChildPath(), self);
  }
  RelaunchOps Ops(bool elevated = false) const {
    RelaunchOps ops;
    // Captured by value, so the returned RelaunchOps does not refer back into the Installed.
    std::string s = self, t = temp;
    ops.self_path = [s]() -> Result<std::string> { return s; };
    ops.temp_dir = [t]() -> Result<std::string> { return t; };
    ops.elevated = [elevated] { return elevated; };
    return ops;
  }
};

TEST(RelaunchTest, CopyGoesToAnUnpredictableNewFolder) {
  // Covers both folder creators: the unelevated temporary-directory helper and the elevated
  // protected-directory loop.
  for (bool elevated : {false, true}) {
    Installed in;
    Result<std::string> a = CopySelfToTemp(in.Ops(elevated));
    Result<std::string> b = CopySelfToTemp(in.Ops(elevated));
    ASSERT_TRUE(a.ok() && b.ok()) << a.error().message() << b.error().message();
    EXPECT_NE(nativepath::Dir(*a), nativepath::Dir(*b));
    for (const auto& copy : {*a, *b}) {
      std::string folder = nativepath::Base(nativepath::Dir(copy));
      EXPECT_EQ(nativepath::Dir(nativepath::Dir(copy)), in.temp);
      EXPECT_TRUE(StartsWith(folder, "TavruneAgentSetup-")) << folder;
      // The prefix has 18 characters, so the folder name is 50 characters long.
      EXPECT_EQ(folder.size(), std::string("TavruneAgentSetup-").size() + 32);
      EXPECT_EQ(nativepath::Base(copy), "TavruneAgentSetup.exe");
      EXPECT_EQ(testing::ReadFile(copy), testing::ReadFile(in.self));
    }
    // Mode bits are compared only off Windows.
    if (!testing::RunningOnWindows()) {
      auto dir = platform::StatNoFollow(nativepath::Dir(*a));
      auto exe = platform::StatNoFollow(*a);
      ASSERT_TRUE(dir.ok() && exe.ok());
      EXPECT_EQ(dir->mode, 0700u);
      EXPECT_EQ(exe->mode, 0755u);
    }
  }
}

TEST(RelaunchTest, SilentInstallFromTheInstallFolderRunsTheCopyAndPassesItsOutcomeOn) {
  const struct {
    std::vector<std::string> args;
    std::string want;  // empty: success
    int64_t code;
  } cases[] = {
      {{"print", "to-stdout", "to-stderr", "/from-temp"}, "", 0},
      {{"exit", "3", "/from-temp"}, "temporary setup failed: exit status 3", 3},
      {{"bogus", "/from-temp"}, "temporary setup failed: exit status 2: unknown command bogus", 2},
  };
  for (const auto& c : cases) {
    Installed in;
    // Started from a console in the install folder: this process leaves it
    // before the copy runs, or the copy could not replace it (Windows).
    const std::string inside = in.install;
    auto before = platform::WorkingDirectory();
    ASSERT_TRUE(before.ok()) << before.error().message();
    ASSERT_FALSE(platform::SetWorkingDirectory(inside));
    // The "" entry is skipped as blank; only in.install contains the program.
    RelaunchResult r =
        RelaunchSetupFromTempIfInstalled({"", in.install}, c.args, /*silent=*/true, in.Ops());
    auto after = platform::WorkingDirectory();
    ASSERT_FALSE(platform::SetWorkingDirectory(*before));
    ASSERT_TRUE(after.ok()) << after.error().message();
    // The working folder must have left the install folder before the copy replaced it.
    EXPECT_FALSE(platform::IsInsideMachinePath(in.install, *after)) << *after;
    EXPECT_TRUE(r.relaunched);
    if (c.want.empty()) {
      EXPECT_FALSE(r.error) << r.error.message();
    } else {
      EXPECT_EQ(r.error.message(), c.want);
      // The exit error stays reachable through the wrapped message's cause chain.
      EXPECT_EQ(Find(r.error, ErrorKind::kChildExit).code(), c.code);
    }
    // The temporary copy and its folder are gone.
    EXPECT_TRUE(Names(in.temp).empty());
  }
}

TEST(RelaunchTest, ProgramOutsideTheInstallFoldersRunsInPlace) {
  Installed in;
  RelaunchResult r = RelaunchSetupFromTempIfInstalled(
      {nativepath::Clean(in.tmp.Join("Other")), "  "}, {"exit", "3"}, true, in.Ops());
  EXPECT_FALSE(r.relaunched);
  EXPECT_FALSE(r.error);
  // "Agent2" shares a prefix with the install folder but does not contain it.
  r = RelaunchUninstallFromTemp(in.install + "2", {"exit", "3"}, in.Ops());
  EXPECT_FALSE(r.relaunched);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(Names(in.temp).empty());
}

TEST(RelaunchTest, WindowedInstallStartsTheCopyAndLeavesItBehind) {
  Installed in;
  RelaunchResult r =
      RelaunchSetupFromTempIfInstalled({in.install}, {"exit", "0", "/from-temp"}, false, in.Ops());
  EXPECT_TRUE(r.relaunched);
  EXPECT_FALSE(r.error) << r.error.message();
  std::vector<std::string> left = Names(in.temp);
  // The windowed copy leaves exactly one folder, holding only the executable.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(Names(nativepath::Join(in.temp, left[0])),
            std::vector<std::string>{"TavruneAgentSetup.exe"});
  // The uninstall window's copy likewise.
  EXPECT_FALSE(RelaunchUninstallUIFromTemp({"exit", "0", "/from-temp"}, in.Ops()));
  // The uninstall window's copy adds a second folder.
  EXPECT_EQ(Names(in.temp).size(), 2u);
  // Let the started copies end before the folder goes.
  std::this_thread::sleep_for(500ms);
}

TEST(RelaunchTest, SilentRemovalFromTheInstallFolderRunsTheTemporaryUninstaller) {
  Installed in;
  RelaunchResult r =
      RelaunchUninstallFromTemp(in.install, {"exit", "1618", "/from-temp"}, in.Ops());
  EXPECT_TRUE(r.relaunched);
  // Linux keeps only the low byte of an exit code.
  int64_t want = testing::RunningOnWindows() ? 1618 : (1618 & 0xff);
  EXPECT_EQ(r.error.message(), "temporary uninstaller failed: exit status " + std::to_string(want));
  EXPECT_EQ(Find(r.error, ErrorKind::kChildExit).code(), want);
  EXPECT_TRUE(Names(in.temp).empty());
}

TEST(RelaunchTest, RunCommandReportsTheProgramArgumentsCauseAndOutput) {
  std::string child = testing::TestChildPath();
  std::string base = nativepath::Base(child);
  // A zero exit gives no error even though both streams printed.
  EXPECT_FALSE(RunCommand(child, {"print", "out", "err"}));

  Error err = RunCommand(child, {"exit", "5"});
  EXPECT_EQ(err.message(), base + " exit 5 failed: exit status 5");
  EXPECT_EQ(Find(err, ErrorKind::kChildExit).code(), 5);

  err = RunCommand(child, {"bogus", "x y"});
  // The argument "x y" appears unquoted; the child's output follows on a new line.
  EXPECT_EQ(err.message(), base + " bogus x y failed: exit status 2\nunknown command bogus");

  // A program that cannot start gives a start error with a cause but no child exit error in the
  // chain.
  err = RunCommand(child + "-missing", {"install-service"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.message(), base + "-missing install-service failed: start "))
      << err.message();
  EXPECT_TRUE(err.cause());
  EXPECT_FALSE(Find(err, ErrorKind::kChildExit));
}

TEST(RelaunchTest, ElevatedRelaunchPassesTheCopysExitCodeOn) {
  Installed in;
  Error err = RelaunchElevated({"exit", "7"}, in.Ops());
  if (!testing::RunningOnWindows()) {
    // Off Windows the first step fails, so the error carries the approval wording.
    EXPECT_EQ(err.message(),
              "administrator approval is required: elevation prompts are not available on this "
              "system");
    return;
  }
  // Wine runs everything elevated and asks nobody.
  EXPECT_EQ(err.message(), "elevated setup failed with exit code 7");
  EXPECT_EQ(Find(err, ErrorKind::kExitCode).code(), 7);
  EXPECT_FALSE(RelaunchElevated({"exit", "0"}, in.Ops()));
}

// The arguments of a relaunch reach the new process as they were: the
// command line is split again by the system's own rules (CommandLineToArgvW
// on Windows) when a live process's arguments are read.
TEST(RelaunchTest, ArgumentsRoundTripThroughTheSystemsSplitter) {
  // Empty, spaced, tabbed, quoted and backslash-ended arguments and a UNC path; "sleep 5000" keeps
  // the child alive while its arguments are read.
  const std::vector<std::string> args = {
      "sleep",
      "5000",
      "",
      "a b",
      "tab\there",
      "quote\"in",
      "trail\\",
      "dir\\ x\\",
      "back\\\\\"q",
      "CONTROLLER_URL=https://h/x y",
      "C:\\Program Files\\Tavrune\\",
      "\\\\server\\share",
  };
  auto child = platform::ChildProcess::Start({testing::TestChildPath(), args});
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto live = platform::OpenLiveProcess((*child)->pid());
  ASSERT_TRUE(live.ok()) << live.error().message();
  Result<std::vector<std::string>> got = Error::New("not read");
  // Polls up to 100 times, 20 ms apart (about 2 s), until more than the program name is visible.
  for (int i = 0; i < 100; ++i) {
    got = (*live)->Arguments();
    if (got.ok() && got->size() > 1) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Index 0 is the program itself, hence one more than args.
  ASSERT_EQ(got->size(), args.size() + 1);
  EXPECT_EQ(std::vector<std::string>(got->begin() + 1, got->end()), args);
}

}  // namespace
}  // namespace tavrune::setup
