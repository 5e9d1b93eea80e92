/*
 * Exercises RotatingFile, OpenRotatingFile and RotateFile on real files in a TempDir: splitting at
 * the cap, backup order, rotation at open, refused settings and non-regular paths, deferred
 * rotation, Reopen and Close. Failed rotations come from BlockBackup, which makes the oldest
 * backup slot a non-empty folder, and retry delays are stepped with FakeClock instead of waited
 * out.
 */
#include "runtime/rotating_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <type_traits>

#include "base/fspath.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace tavrune::runtime {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// The waits run on the monotonic clock, never on the wall clock.
static_assert(
    std::is_same_v<RotatingFile::Clock::result_type, std::chrono::steady_clock::time_point>);

// A clock that tests move by hand.
struct FakeClock {
  // Starts far past the zero time point that retry_rotate_at_ holds by default, so an over-cap
  // write may rotate immediately.
  std::chrono::steady_clock::time_point now{std::chrono::hours(24 * 365 * 50)};
  RotatingFile::Clock Func() {
    // The clock captures this, so the FakeClock must outlive the RotatingFile that uses it.
    return [this] { return now; };
  }
};

std::unique_ptr<RotatingFile> MustOpen(const std::string& path, int64_t max_bytes, int backups,
                                       RotatingFile::Clock clock = nullptr) {
  // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value;
  // callers ASSERT on the null result instead.
  auto rf = OpenRotatingFile(path, max_bytes, backups, std::move(clock));
  EXPECT_TRUE(rf.ok()) << rf.error().message();
  if (!rf.ok()) return nullptr;
  return std::move(rf).value();
}

bool Exists(const std::string& path) {
  return fs::exists(PathFromUtf8(path));
}

TEST(RotatingFileTest, OneWriteAcrossTheCapSplitsExactlyAtTheCap) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  auto rf = MustOpen(path, 10, 3);
  ASSERT_TRUE(rf);
  size_t written = 0;
  ASSERT_TRUE(rf->Write("0123456789abcdefghijKLMNO", &written).ok());
  EXPECT_EQ(written, 25u);
  // Cap 10 splits 25 bytes as 10, 10 and 5: the first ten reach .2 after the second rotation, the
  // second ten sit in .1, and KLMNO stays in the log.
  EXPECT_EQ(ReadFile(path), "KLMNO");
  EXPECT_EQ(ReadFile(path + ".1"), "abcdefghij");
  EXPECT_EQ(ReadFile(path + ".2"), "0123456789");
  EXPECT_FALSE(Exists(path + ".3"));
  EXPECT_EQ(rf->Size(), 5);
}

TEST(RotatingFileTest, BackupsMoveUpAndTheOldestIsDiscarded) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  auto rf = MustOpen(path, 10, 3);
  ASSERT_TRUE(rf);
  // Each write after the first finds the file at the cap and rotates first, so A drops out at the
  // fifth write and B at the sixth.
  for (char c : std::string("ABCDEF")) {
    ASSERT_TRUE(rf->Write(std::string(10, c)).ok());
  }
  EXPECT_EQ(ReadFile(path), std::string(10, 'F'));
  EXPECT_EQ(ReadFile(path + ".1"), std::string(10, 'E'));
  EXPECT_EQ(ReadFile(path + ".2"), std::string(10, 'D'));
  EXPECT_EQ(ReadFile(path + ".3"), std::string(10, 'C'));
  EXPECT_FALSE(Exists(path + ".4"));
}

TEST(RotatingFileTest, OpeningAnOverSizeFileRotatesBeforeTheFirstWrite) {
  TempDir dir;
  // 15 bytes against a cap of 10 make OpenRotatingFile rotate, pushing the existing .1 to .2.
  std::string path = dir.WriteFile("agent.log", std::string(15, 'o'));
  dir.WriteFile("agent.log.1", "older");
  auto rf = MustOpen(path, 10, 3);
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->Size(), 0);
  EXPECT_EQ(ReadFile(path + ".1"), std::string(15, 'o'));
  EXPECT_EQ(ReadFile(path + ".2"), "older");
  ASSERT_TRUE(rf->Write("new").ok());
  EXPECT_EQ(ReadFile(path), "new");
}

TEST(RotatingFileTest, OpeningASmallFileAppends) {
  TempDir dir;
  std::string path = dir.WriteFile("agent.log", "abc");
  auto rf = MustOpen(path, 10, 3);
  ASSERT_TRUE(rf);
  // The 3 existing bytes count toward the cap, so only 7 of the next 8 fit before the rotation.
  EXPECT_EQ(rf->Size(), 3);
  ASSERT_TRUE(rf->Write("defghijk").ok());
  EXPECT_EQ(ReadFile(path), "k");
  EXPECT_EQ(ReadFile(path + ".1"), "abcdefghij");
}

TEST(RotatingFileTest, RefusesInvalidSettings) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  const struct {
    std::string path;
    int64_t max_bytes;
    int backups;
  } cases[] = {{"", 10, 3}, {"  ", 10, 3}, {path, 0, 3}, {path, -1, 3}, {path, 10, 0}};
  for (const auto& c : cases) {
    auto rf = OpenRotatingFile(c.path, c.max_bytes, c.backups);
    ASSERT_FALSE(rf.ok());
    EXPECT_TRUE(Is(rf.error(), ErrInvalidRotationSettings()));
    EXPECT_EQ(rf.error().message(), "invalid log rotation settings");
  }
  EXPECT_FALSE(Exists(path));
}

TEST(RotatingFileTest, RefusesAFolderAtTheLogPath) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  fs::create_directory(PathFromUtf8(path));
  auto rf = OpenRotatingFile(path, 10, 3);
  ASSERT_FALSE(rf.ok());
  EXPECT_TRUE(Is(rf.error(), ErrLogNotRegularFile()));
  // RotateFile wraps the error with "open " and the path.
  EXPECT_EQ(rf.error().message(), "open " + path + ": log file is not a regular file");
}

TEST(RotatingFileTest, RefusesASymbolicLinkAtTheLogPath) {
  TempDir dir;
  std::string target = dir.WriteFile("real.log", "x");
  std::string path = dir.Join("agent.log");
  std::error_code ec;
  fs::create_symlink(PathFromUtf8(target), PathFromUtf8(path), ec);
  // Skipped where creating links needs privileges the test lacks.
  if (ec) GTEST_SKIP() << "symbolic links unavailable: " << ec.message();
  auto rf = OpenRotatingFile(path, 10, 3);
  ASSERT_FALSE(rf.ok());
  EXPECT_TRUE(Is(rf.error(), ErrLogNotRegularFile()));
  EXPECT_EQ(ReadFile(target), "x");
}

TEST(RotatingFileTest, ALinkPlantedBeforeARotationIsNotFollowed) {
  TempDir dir;
  std::string victim = dir.WriteFile("victim.txt", "keep");
  std::string path = dir.Join("agent.log");
  auto rf = OpenRotatingFile(path, 10, 3);
  ASSERT_TRUE(rf.ok()) << rf.error().message();
  // Fills the file to exactly the cap so the next write rotates.
  ASSERT_TRUE((*rf)->Write("0123456789").ok());
  // Someone swaps the log for a link while the agent runs (where the open
  // log can be removed at all).
  std::error_code ec;
  // Where an open file cannot be removed the test skips.
  fs::remove(PathFromUtf8(path), ec);
  if (ec) GTEST_SKIP() << "the open log cannot be removed: " << ec.message();
  fs::create_symlink(PathFromUtf8(victim), PathFromUtf8(path), ec);
  if (ec) GTEST_SKIP() << "symbolic links unavailable: " << ec.message();
  // The write that rotates reopens the path: never through the link.
  (void)(*rf)->Write("written through the link\n");
  (void)(*rf)->Write("and again\n");
  // RotateFile refuses the link as not a regular file and the reopen uses OpenNoFollow, so neither
  // write may change the victim.
  EXPECT_EQ(ReadFile(victim), "keep");
}

// A non-empty folder in the place of the oldest backup cannot be removed,
// like a backup that another program holds open.
void BlockBackup(const TempDir& dir, const std::string& name) {
  // Turns the slot into a folder holding one file, which makes the removal step of RotateFile
  // fail.
  dir.WriteFile(name + "/held", "x");
}

TEST(RotatingFileTest, HeldBackupPostponesRotationBySixtySeconds) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  dir.WriteFile("agent.log.1", "b1");
  dir.WriteFile("agent.log.2", "b2");
  BlockBackup(dir, "agent.log.3");
  FakeClock clock;
  auto rf = MustOpen(path, 10, 3, clock.Func());
  ASSERT_TRUE(rf);

  ASSERT_TRUE(rf->Write("0123456789").ok());
  // The rotation fails at .3, so RotateLocked reopens the same file with the retry 60 s ahead, and
  // a room at or below zero lets all five bytes through.
  ASSERT_TRUE(rf->Write("abcde").ok());  // rotation fails: the file grows past the cap
  EXPECT_EQ(ReadFile(path), "0123456789abcde");
  EXPECT_EQ(rf->Size(), 15);
  EXPECT_EQ(ReadFile(path + ".1"), "b1");

  fs::remove_all(dir.path() / "agent.log.3");
  clock.now += std::chrono::seconds(59);
  // 59 s is short of kRotationRetryDelay, so even with the block gone no rotation happens.
  ASSERT_TRUE(rf->Write("fgh").ok());  // still waiting
  EXPECT_EQ(ReadFile(path), "0123456789abcdefgh");
  EXPECT_FALSE(Exists(path + ".3"));

  clock.now += std::chrono::seconds(1);
  // At exactly 60 s clock_() >= retry_rotate_at_ holds, the rotation runs, and "XY" starts the new
  // file.
  ASSERT_TRUE(rf->Write("XY").ok());
  EXPECT_EQ(ReadFile(path), "XY");
  EXPECT_EQ(ReadFile(path + ".1"), "0123456789abcdefgh");
  EXPECT_EQ(ReadFile(path + ".2"), "b1");
  EXPECT_EQ(ReadFile(path + ".3"), "b2");
  EXPECT_EQ(rf->Size(), 2);
}

TEST(RotatingFileTest, HeldBackupAtOpenStillOpensAndRetriesLater) {
  TempDir dir;
  std::string path = dir.WriteFile("agent.log", std::string(12, 'o'));
  BlockBackup(dir, "agent.log.3");
  FakeClock clock;
  auto rf = MustOpen(path, 10, 3, clock.Func());
  ASSERT_TRUE(rf);
  // The failed rotation at open still opens the 12-byte file, and Size reports its real length.
  EXPECT_EQ(rf->Size(), 12);
  ASSERT_TRUE(rf->Write("new").ok());
  EXPECT_EQ(ReadFile(path), std::string(12, 'o') + "new");

  fs::remove_all(dir.path() / "agent.log.3");
  // Stepping by exactly the delay is enough because the comparison is >=.
  clock.now += kRotationRetryDelay;
  ASSERT_TRUE(rf->Write("z").ok());
  EXPECT_EQ(ReadFile(path), "z");
  EXPECT_EQ(ReadFile(path + ".1"), std::string(12, 'o') + "new");
}

#ifndef _WIN32
// A rotation tool moves the log away, then asks for it to be reopened: later
// writes go to a new file at the path. A path that cannot be opened keeps
// the file open until then; a closed file stays closed.
TEST(RotatingFileTest, ReopenWritesToANewFileAtThePath) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  auto rf = MustOpen(path, 100, 3);
  ASSERT_TRUE(rf);
  ASSERT_TRUE(rf->Write("before\n").ok());
  // The rename leaves this object's handle on the moved file until Reopen replaces it.
  fs::rename(PathFromUtf8(path), PathFromUtf8(path + ".moved"));
  ASSERT_TRUE(rf->Reopen().ok());
  ASSERT_TRUE(rf->Write("after\n").ok());
  EXPECT_EQ(ReadFile(path + ".moved"), "before\n");
  EXPECT_EQ(ReadFile(path), "after\n");
  // Size comes from the new file: the 6 bytes of "after\n".
  EXPECT_EQ(rf->Size(), 6);

  fs::rename(PathFromUtf8(path), PathFromUtf8(path + ".moved2"));
  // A folder at the path makes the open in Reopen fail, so the handle on .moved2 keeps receiving
  // writes.
  fs::create_directories(PathFromUtf8(path));
  EXPECT_FALSE(rf->Reopen().ok());
  ASSERT_TRUE(rf->Write("still\n").ok());
  EXPECT_EQ(ReadFile(path + ".moved2"), "after\nstill\n");

  ASSERT_TRUE(rf->Close().ok());
  EXPECT_TRUE(Is(rf->Reopen(), platform::ErrFileClosed()));
}
#endif

TEST(RotatingFileTest, CloseTwiceSucceedsAndWritesAfterCloseFail) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  auto rf = MustOpen(path, 100, 3);
  ASSERT_TRUE(rf);
  ASSERT_TRUE(rf->Write("abc").ok());
  EXPECT_TRUE(rf->Close().ok());
  EXPECT_TRUE(rf->Close().ok());
  // Seeded with 7 to show that Write resets *written to 0 on a closed file.
  size_t written = 7;
  Error err = rf->Write("more", &written);
  EXPECT_TRUE(Is(err, platform::ErrFileClosed())) << err.message();
  EXPECT_EQ(err.message(), "file already closed");
  EXPECT_EQ(written, 0u);
  // Close leaves size_ as it was.
  EXPECT_EQ(rf->Size(), 3);
  EXPECT_EQ(ReadFile(path), "abc");
}

TEST(RotatingFileTest, RotateFileLeavesMissingAndSmallFilesAlone) {
  TempDir dir;
  std::string path = dir.Join("gateway.log");
  EXPECT_TRUE(RotateFile(path, 10, 3).ok());
  EXPECT_FALSE(Exists(path));
  dir.WriteFile("gateway.log", "123456789");
  EXPECT_TRUE(RotateFile(path, 10, 3).ok());
  EXPECT_FALSE(Exists(path + ".1"));
  dir.WriteFile("gateway.log", "1234567890");
  // With one backup, a 10-byte file at a cap of 10 moves to .1 and nothing is left at the path.
  EXPECT_TRUE(RotateFile(path, 10, 1).ok());
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ReadFile(path + ".1"), "1234567890");
}

}  // namespace
}  // namespace tavrune::runtime
