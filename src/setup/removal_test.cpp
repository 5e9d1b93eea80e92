/*
 * Tests removal on real temporary trees while replacing some RemovalOps steps. The Recorder
 * captures pauses and restart registrations instead of sleeping or touching the real restart list,
 * and per-test remove_tree or rename lambdas make files appear to stay in use. The cases cover
 * removal at once, removal on a later attempt, the rename-aside fallback and its order, how errors
 * are laid out when scheduling fails, per-file renaming, links, a really held file, and keeping
 * one subfolder. Two tests skip depending on the platform.
 */
#include "setup/removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fspath.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/nativepath.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace tavrune::setup {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Uses the same no-follow stat as the default RemovalOps, so results match what the removal code
// sees.
bool Exists(const std::string& path) {
  auto info = platform::StatNoFollow(path);
  return info.ok() && info->exists;
}

// The steps of a removal with the pauses and the restart list recorded.
struct Recorder {
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> scheduled;
  Error schedule_error;

  // Starts from the default RemovalOps, so removal, stat, listing and rename stay real. The
  // lambdas capture `this`, so the Recorder must outlive the returned ops. Every registration
  // returns schedule_error, which is empty unless a test sets it.
  RemovalOps Ops() {
    RemovalOps ops;
    ops.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    ops.delete_at_restart = [this](const std::string& p) {
      scheduled.push_back(p);
      return schedule_error;
    };
    return ops;
  }
};

TEST(RemovalTest, TreeThatGoesOrIsMissingCostsOneAttemptAndNoPause) {
  TempDir tmp;
  tmp.WriteFile("install/a.txt", "a");
  tmp.WriteFile("install/sub/b.txt", "b");
  // Both an existing tree and a missing path need only one attempt, because the stat after the
  // first removal already reports nothing there.
  for (const std::string& path : {tmp.Join("install"), tmp.Join("never-there")}) {
    Recorder rec;
    int removals = 0;
    RemovalOps ops = rec.Ops();
    ops.remove_tree = [&](const std::string& p) {
      ++removals;
      return platform::RemoveTree(p);
    };
    EXPECT_FALSE(RemoveAllWithRetry(path, 20, 500ms, ops)) << path;
    EXPECT_EQ(removals, 1);
    EXPECT_TRUE(rec.pauses.empty());
    EXPECT_TRUE(rec.scheduled.empty());
    EXPECT_FALSE(Exists(path));
  }
  Recorder rec;
  // The empty path returns before any step, so nothing is paused.
  EXPECT_FALSE(RemoveAllWithRetry("", 20, 500ms, rec.Ops()));
  EXPECT_TRUE(rec.pauses.empty());
}

TEST(RemovalTest, TreeThatComesFreeOnALaterAttemptLeavesNoTrace) {
  TempDir tmp;
  std::string dir = tmp.Join("install");
  tmp.WriteFile("install/a.txt", "a");
  Recorder rec;
  RemovalOps ops = rec.Ops();
  int removals = 0;
  ops.remove_tree = [&](const std::string& p) -> Error {
    // The first two calls fail and the third removes for real: three removals and two pauses, one
    // after each failure and none after the success.
    if (++removals < 3) return Error::New("remove " + p + ": in use");
    return platform::RemoveTree(p);
  };
  EXPECT_FALSE(RemoveAllWithRetry(dir, 20, 250ms, ops));
  EXPECT_EQ(removals, 3);
  EXPECT_EQ(rec.pauses, (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
  EXPECT_TRUE(rec.scheduled.empty());
  EXPECT_FALSE(Exists(dir));
}

// A file that stays held through every attempt: the tree is renamed aside and
// scheduled deepest first, the install folder's own name is free for a new
// install, and the result is success.
TEST(RemovalTest, HeldTreeIsRenamedAsideAndScheduledDeepestFirst) {
  TempDir tmp;
  std::string dir = tmp.Join("Agent");
  tmp.WriteFile("Agent/locked.exe", "x");
  tmp.WriteFile("Agent/apm/gateway/g.exe", "g");
  Recorder rec;
  RemovalOps ops = rec.Ops();
  int removals = 0;
  // Removal never succeeds: 20 attempts and 20 pauses (one after the last too), then the tree is
  // renamed aside.
  ops.remove_tree = [&](const std::string& p) {
    ++removals;
    return Error::New("remove " + p + "/locked.exe: in use");
  };
  ASSERT_FALSE(RemoveAllWithRetry(dir, 20, 500ms, ops));
  EXPECT_EQ(removals, 20);
  EXPECT_EQ(rec.pauses.size(), 20u);
  EXPECT_FALSE(Exists(dir));
  // Deepest first: g.exe, then gateway, then apm and locked.exe at the same depth in lexical
  // order, then the aside folder, for five in total.
  ASSERT_EQ(rec.scheduled.size(), 5u);
  std::string aside = rec.scheduled.back();
  EXPECT_EQ(nativepath::Dir(aside), nativepath::Dir(dir));
  EXPECT_TRUE(StartsWith(nativepath::Base(aside), ".tavrune-removed-")) << aside;
  // The aside tree is still on disk because delete_at_restart only records here.
  EXPECT_TRUE(Exists(aside));
  const std::vector<std::string> want = {
      nativepath::Join(aside, "apm", "gateway", "g.exe"),
      nativepath::Join(aside, "apm", "gateway"),
      nativepath::Join(aside, "apm"),
      nativepath::Join(aside, "locked.exe"),
      aside,
  };
  EXPECT_EQ(rec.scheduled, want);
}

TEST(RemovalTest, WhenSchedulingFailsTheLastRemovalErrorComesFirst) {
  TempDir tmp;
  std::string dir = tmp.Join("Agent");
  tmp.WriteFile("Agent/a.txt", "a");
  Recorder rec;
  // Every registration fails, so RemoveAllWithRetry must report an error.
  rec.schedule_error = Error::New("access denied");
  RemovalOps ops = rec.Ops();
  int removals = 0;
  // Each error carries its attempt number, so the test can check that the third and last one is
  // reported.
  ops.remove_tree = [&](const std::string&) {
    return Error::New("remove attempt " + std::to_string(++removals));
  };
  Error err = RemoveAllWithRetry(dir, 3, 1ms, ops);
  ASSERT_TRUE(err);
  std::vector<std::string> lines = Split(err.message(), '\n');
  // The rename aside is real and succeeds, so the aside a.txt and the aside folder each give one
  // failure line after the last removal error.
  ASSERT_EQ(lines.size(), 3u) << err.message();
  EXPECT_EQ(lines[0], "remove attempt 3");
  EXPECT_EQ(lines[1], "schedule deletion of " + Quote(rec.scheduled[0]) + ": access denied");
  EXPECT_EQ(lines[2], "schedule deletion of " + Quote(rec.scheduled[1]) + ": access denied");
}

// A tree that cannot be renamed as a whole: each file gets a name of its
// own before it is scheduled, folders keep theirs, and a file that cannot
// be renamed is never scheduled under a name a new install could use.
TEST(RemovalTest, TreeThatCannotMoveHasItsFilesRenamedOneByOne) {
  TempDir tmp;
  std::string dir = tmp.Join("Agent");
  tmp.WriteFile("Agent/a.txt", "a");
  tmp.WriteFile("Agent/stuck.txt", "s");
  Recorder rec;
  RemovalOps ops = rec.Ops();
  // Failing the rename of the tree itself forces the per-file path. Failing it for stuck.txt shows
  // that such a file is reported and not registered.
  ops.rename = [&](const std::string& from, const std::string& to) -> Error {
    if (from == dir || nativepath::Base(from) == "stuck.txt") {
      return Error::New("rename " + from + ": sharing violation");
    }
    return platform::RenamePath(from, to);
  };
  Error err = ScheduleDeleteOnReboot(dir, ops);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "schedule deletion of " + Quote(nativepath::Join(dir, "stuck.txt")) +
                               ": rename " + nativepath::Join(dir, "stuck.txt") +
                               ": sharing violation");
  // Walk order is a.txt, stuck.txt, then the folder. So the renamed a.txt comes first and the
  // folder, under its own name, second; stuck.txt is absent.
  ASSERT_EQ(rec.scheduled.size(), 2u);
  EXPECT_EQ(nativepath::Dir(rec.scheduled[0]), dir);
  EXPECT_TRUE(StartsWith(nativepath::Base(rec.scheduled[0]), ".tavrune-removed-"));
  // The renamed file still holds its content because deletion was only recorded.
  EXPECT_EQ(testing::ReadFile(rec.scheduled[0]), "a");
  EXPECT_EQ(rec.scheduled[1], dir);
  EXPECT_FALSE(Exists(nativepath::Join(dir, "a.txt")));
}

// A link inside the tree is removed or listed itself; what it points to is
// never touched. (Wine code cannot make links; on Linux they are real.)
TEST(RemovalTest, LinksAreNeverFollowed) {
  if (testing::RunningOnWindows()) GTEST_SKIP() << "links are made on Linux";
  TempDir tmp;
  std::string outside = tmp.WriteFile("outside/keep.txt", "keep");
  std::string dir = tmp.Join("Agent");
  tmp.WriteFile("Agent/sub/a.txt", "a");
  // A folder link under sub and a file link at the top both point outside the tree.
  std::filesystem::create_directory_symlink(tmp.Join("outside"), tmp.Join("Agent/sub/link"));
  std::filesystem::create_symlink(outside, tmp.Join("Agent/file-link"));

  Result<std::vector<std::string>> order = DeferredDeleteOrder(dir);
  ASSERT_TRUE(order.ok()) << order.error().message();
  // The walk does not enter sub/link. Sorting by depth puts sub's two entries first, then
  // file-link before sub in lexical order, then the tree itself.
  const std::vector<std::string> want = {
      nativepath::Join(dir, "sub", "a.txt"),
      nativepath::Join(dir, "sub", "link"),
      nativepath::Join(dir, "file-link"),
      nativepath::Join(dir, "sub"),
      dir,
  };
  EXPECT_EQ(*order, want);

  // Real ops through the default argument: the links are removed as entries and their targets
  // stay.
  EXPECT_FALSE(RemoveAllWithRetry(dir, 3, 1ms));
  EXPECT_FALSE(Exists(dir));
  EXPECT_EQ(testing::ReadFile(outside), "keep");
}

// Under Windows a file held open without delete sharing stays; the real
// removal gives up after its attempts and the tree is renamed aside.
TEST(RemovalTest, RealHeldFileEndsInTheRestartList) {
  if (!testing::RunningOnWindows()) GTEST_SKIP() << "Linux has no share modes";
  TempDir tmp;
  std::string dir = tmp.Join("Agent");
  std::string locked = tmp.WriteFile("Agent/locked.exe", "x");
  tmp.WriteFile("Agent/free.txt", "f");
  // The file stays open for the rest of the test, so every removal attempt leaves it.
  Result<platform::HeldFile> held = platform::HeldFile::Open(locked);
  ASSERT_TRUE(held.ok()) << held.error().message();
  Recorder rec;
  RemovalOps ops = rec.Ops();
  ops.delete_at_restart = [&](const std::string& p) {
    rec.scheduled.push_back(p);
    return platform::DeleteAtRestart(p);
  };
  EXPECT_FALSE(RemoveAllWithRetry(dir, 3, 1ms, ops));
  EXPECT_EQ(rec.pauses.size(), 3u);
  // free.txt goes on the first attempt, so the aside tree holds only locked.exe: its registration
  // and then that of the aside folder.
  ASSERT_EQ(rec.scheduled.size(), 2u);
  EXPECT_EQ(nativepath::Base(rec.scheduled[0]), "locked.exe");
  EXPECT_EQ(nativepath::Dir(rec.scheduled[0]), rec.scheduled[1]);
  // The original name is free, since the tree was renamed aside.
  EXPECT_FALSE(Exists(dir));
}

TEST(RemovalTest, KeepingOneFolderRemovesEverythingElseOnItsWay) {
  TempDir tmp;
  const std::string install = tmp.Join("install");
  const std::string keep = nativepath::Join(install, "apm", "instrumentation");
  tmp.WriteFile("install/agent.exe", "MZ");
  tmp.WriteFile("install/apm/gateway.exe", "MZ");
  tmp.WriteFile("install/apm/instrumentation/java/agent.jar", "PK");
  Recorder rec;
  // Everything off the route is free, so every removal succeeds on its first attempt and no pause
  // is recorded.
  EXPECT_FALSE(RemoveAllWithRetryKeeping(install, keep, 20, 500ms, rec.Ops()));
  EXPECT_EQ(testing::ReadFile(PathFromUtf8(nativepath::Join(keep, "java", "agent.jar"))), "PK");
  EXPECT_FALSE(Exists(nativepath::Join(install, "agent.exe")));
  EXPECT_FALSE(Exists(nativepath::Join(install, "apm", "gateway.exe")));
  EXPECT_TRUE(rec.pauses.empty());

  // With nothing to keep, or a `keep` outside the tree, the tree goes whole.
  tmp.WriteFile("other/apm/gateway.exe", "MZ");
  const std::string other = tmp.Join("other");
  // The keep path does not exist, so the whole tree goes.
  EXPECT_FALSE(RemoveAllWithRetryKeeping(other, nativepath::Join(other, "apm", "instrumentation"),
                                         20, 500ms, rec.Ops()));
  EXPECT_FALSE(Exists(other));
  tmp.WriteFile("third/a.txt", "a");
  // The first tree's `keep` lies outside "third": "third" goes whole and `keep` is untouched.
  EXPECT_FALSE(RemoveAllWithRetryKeeping(tmp.Join("third"), keep, 20, 500ms, rec.Ops()));
  EXPECT_FALSE(Exists(tmp.Join("third")));
  EXPECT_TRUE(Exists(keep));
}

}  // namespace
}  // namespace tavrune::setup
