/*
 * Tests the fs.h calls against a fresh temporary folder per test, checking contents, modes, exact
 * error messages and kinds, and that no temporary file is left behind. Checks that need POSIX
 * calls are built only off Windows. Tests that need folder links skip when the system cannot make
 * them. A backslash in the temporary folder's path is taken as the sign of Windows, and it decides
 * which result is expected or skips a Windows-only test. The internal ...With calls are driven
 * with hooks that swap a folder for a link partway through, to show nothing is removed through the
 * link.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/fspath.h"
#include "platform/fs_internal.h"
#include "support/temp_dir.h"

namespace tavrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// Sorted names of the folder's top-level entries, so a test can compare against an exact list and
// any leftover temporary file shows up.
std::vector<std::string> Entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.push_back(PathToUtf8(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FsTest, ReadWholeFileReadsContentAndReportsMissingAsNotExist) {
  TempDir dir;
  // 200000 bytes with a single 'y' at 12345, so a piece dropped or read out of place changes the
  // comparison.
  std::string big(200000, 'x');
  big[12345] = 'y';
  std::string path = dir.WriteFile("big.bin", big);
  auto got = ReadWholeFile(path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, big);

  auto missing = ReadWholeFile(dir.Join("missing.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsKind(missing.error(), ErrorKind::kNotExist)) << missing.error().message();
  // The error message names the missing file.
  EXPECT_NE(missing.error().message().find("missing.txt"), std::string::npos);
}

TEST(FsTest, WriteFileInPlaceCreatesAndTruncates) {
  TempDir dir;
  std::string path = dir.Join("a.txt");
  ASSERT_TRUE(WriteFileInPlace(path, "a much longer first content", 0600).ok());
  // The second content is shorter than the first; without truncation, the tail of the first would
  // remain after "short".
  ASSERT_TRUE(WriteFileInPlace(path, "short", 0600).ok());
  EXPECT_EQ(ReadFile(path), "short");
}

TEST(FsTest, CreateTempFileMakesDistinctHiddenNamesWithMode) {
  TempDir dir;
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    auto p = CreateTempFile(dir.path().string(), ".settings-", ".yaml", 0600);
    ASSERT_TRUE(p.ok()) << p.error().message();
    std::string name = PathToUtf8(PathFromUtf8(*p).filename());
    EXPECT_EQ(name.rfind(".settings-", 0), 0u) << name;
    // Length is the 10-character prefix plus 32 hex digits plus the 5-character ".yaml" suffix:
    // 47.
    EXPECT_EQ(name.size(), std::string(".settings-").size() + 32 + 5) << name;
    EXPECT_EQ(name.substr(name.size() - 5), ".yaml");
    paths.insert(*p);
    auto info = StatNoFollow(*p);
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(info->is_regular);
    EXPECT_EQ(info->size, 0u);
#ifndef _WIN32
    EXPECT_EQ(info->mode, 0600u);
#endif
  }
  // 20 distinct paths show each call made its own file.
  EXPECT_EQ(paths.size(), 20u);

  // A missing folder fails rather than being retried as a name clash.
  auto bad = CreateTempFile(dir.Join("no-such-dir"), ".x-", "", 0600);
  EXPECT_FALSE(bad.ok());
}

TEST(FsTest, WriteFileAtomicReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.Join("state.json");
  ASSERT_TRUE(WriteFileInPlace(path, "old", 0600).ok());
  AtomicWriteOptions opts;
  opts.temp_prefix = ".snapshot-";
  opts.temp_suffix = ".json";
  ASSERT_TRUE(WriteFileAtomic(path, "new content", opts).ok());
  EXPECT_EQ(ReadFile(path), "new content");
  // Only the target remains: the ".snapshot-…json" temporary file was renamed into place.
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"state.json"});

  opts.sync = false;
  // The unsynced path also works for a target that did not exist before.
  ASSERT_TRUE(WriteFileAtomic(dir.Join("fresh.json"), "x", opts).ok());
  EXPECT_EQ(ReadFile(dir.Join("fresh.json")), "x");
}

TEST(FsTest, WriteFileAtomicFailureKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  // A folder in the target's place makes the replace fail.
  ASSERT_TRUE(CreateDirectories(dir.Join("target"), 0700).ok());
  ASSERT_TRUE(WriteFileInPlace(dir.Join("target/keep.txt"), "k", 0600).ok());
  // A non-empty folder in the target's place makes the replace fail; the check after it shows the
  // temporary file was removed and the folder's contents kept.
  Error err = WriteFileAtomic(dir.Join("target"), "data", AtomicWriteOptions{});
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"target"});
  EXPECT_EQ(ReadFile(dir.Join("target/keep.txt")), "k");
}

TEST(FsTest, WriteFileAtomicReadOnlyModeCanBeReplacedAgain) {
  TempDir dir;
  std::string path = dir.Join("secret.bin");
  AtomicWriteOptions opts;
  opts.mode = 0400;
  // The target is written read-only (0400), yet the second write succeeds, because the file is
  // replaced by rename rather than opened for writing.
  ASSERT_TRUE(WriteFileAtomic(path, "one", opts).ok());
  ASSERT_TRUE(WriteFileAtomic(path, "two", opts).ok());
  EXPECT_EQ(ReadFile(path), "two");
  auto info = StatNoFollow(path);
  ASSERT_TRUE(info.ok());
  // The owner write bit (0200) is still clear after the replace.
  EXPECT_EQ(info->mode & 0200, 0u);
}

TEST(FsTest, SyncFileAndReplaceFile) {
  TempDir dir;
  std::string a = dir.WriteFile("a", "A");
  std::string b = dir.WriteFile("b", "B");
  EXPECT_TRUE(SyncFile(a).ok());
  // b takes a's content and a's name is gone.
  ASSERT_TRUE(ReplaceFile(a, b).ok());
  EXPECT_EQ(ReadFile(b), "A");
  EXPECT_FALSE(fs::exists(dir.path() / "a"));

  // A missing source gives kNotExist, and so does syncing a missing file.
  Error missing = ReplaceFile(dir.Join("none"), b);
  EXPECT_TRUE(IsKind(missing, ErrorKind::kNotExist)) << missing.message();
  EXPECT_TRUE(IsKind(SyncFile(dir.Join("none")), ErrorKind::kNotExist));
}

TEST(FsTest, CreateDirectoriesMakesParentsAndAcceptsExisting) {
  TempDir dir;
  std::string deep = dir.Join("a/b/c/");
  // A trailing separator is accepted, and creating folders that already exist is no error.
  ASSERT_TRUE(CreateDirectories(deep, 0700).ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(CreateDirectories(deep, 0700).ok());
#ifndef _WIN32
  auto info = StatNoFollow(dir.Join("a/b"));
  ASSERT_TRUE(info.ok());
  // The intermediate folder "a/b" also got 0700: no group or other bits.
  EXPECT_EQ(info->mode & 0077, 0u);
#endif
  std::string file = dir.WriteFile("f", "x");
  // A file in the way, or a file used as a parent folder, is an error.
  EXPECT_FALSE(CreateDirectories(file, 0700).ok());
  EXPECT_FALSE(CreateDirectories(dir.Join("f/sub"), 0700).ok());
}

#ifndef _WIN32
// A data folder that is a link loop, or a link to nothing, says so instead of
// "File exists".
TEST(FsTest, CreateDirectoriesNamesALinkThatCannotBeResolved) {
  TempDir dir;
  // "loop" points at itself, "a" and "b" point at each other, and "dangling" points into a folder
  // that does not exist.
  fs::create_directory_symlink(dir.path() / "loop", dir.path() / "loop");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "b");
  fs::create_directory_symlink(dir.path() / "b", dir.path() / "a");
  fs::create_directory_symlink(dir.path() / "missing" / "x", dir.path() / "dangling");
  const struct {
    std::string path;
    const char* want;
  } cases[] = {
      {dir.Join("loop"), ": a symbolic link loop (the path cannot be resolved)"},
      {dir.Join("loop/state"), ": a symbolic link loop (the path cannot be resolved)"},
      {dir.Join("a"), ": a symbolic link loop (the path cannot be resolved)"},
      {dir.Join("dangling"), ": a symbolic link whose target cannot be resolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = CreateDirectories(c.path, 0700);
    ASSERT_FALSE(err.ok());
    // The message is "mkdir <path>" followed by the exact reason for each kind of link.
    EXPECT_EQ(err.message(), "mkdir " + c.path + c.want);
  }
}

// Only a regular file is read, up to the limit asked for, and a FIFO is
// refused without waiting for a writer.
TEST(FsTest, ReadRegularFileRefusesOtherKindsAndStopsAtTheLimit) {
  TempDir dir;
  const std::string file = dir.WriteFile("f.txt", std::string(1000, 'x'));
  uint64_t size = 0;
  // A limit of 10 returns 10 bytes, while *size still reports the full 1000.
  auto part = ReadRegularFile(file, 10, &size);
  ASSERT_TRUE(part.ok()) << part.error().message();
  EXPECT_EQ(*part, std::string(10, 'x'));
  EXPECT_EQ(size, 1000u);
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, a device and a folder are each refused. For the FIFO, an open that waited for a writer
  // would hang this test.
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path().string()}) {
    auto r = ReadRegularFile(path, 10, &size);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), "open " + path + ": not a regular file");
  }
  EXPECT_TRUE(IsKind(ReadRegularFile(dir.Join("none"), 10, &size).error(), ErrorKind::kNotExist));
}
#endif

TEST(FsTest, SetFileModeTogglesWritability) {
  TempDir dir;
  std::string p = dir.WriteFile("m", "x");
  // 0400 clears the owner write bit, 0600 sets it again, and a missing file is an error.
  ASSERT_TRUE(SetFileMode(p, 0400).ok());
  auto ro = StatNoFollow(p);
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(ro->mode & 0200, 0u);
  ASSERT_TRUE(SetFileMode(p, 0600).ok());
  auto rw = StatNoFollow(p);
  ASSERT_TRUE(rw.ok());
  EXPECT_NE(rw->mode & 0200, 0u);
  EXPECT_FALSE(SetFileMode(dir.Join("none"), 0600).ok());
}

TEST(FsTest, RemoveFileIgnoresMissing) {
  TempDir dir;
  std::string p = dir.WriteFile("r", "x");
  ASSERT_TRUE(RemoveFile(p).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "r"));
  // Removing a file that is already gone succeeds.
  EXPECT_TRUE(RemoveFile(p).ok());
  // A read-only file is removed as well.
  std::string ro = dir.WriteFile("ro", "x");
  ASSERT_TRUE(SetFileMode(ro, 0400).ok());
  EXPECT_TRUE(RemoveFile(ro).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "ro"));
}

TEST(FsTest, TempDirectoryRenameAndRestartList) {
  TempDir dir;
  Result<std::string> a = CreateTempDirectory(PathToUtf8(dir.path()), ".stage-", 0755);
  Result<std::string> b = CreateTempDirectory(PathToUtf8(dir.path()), ".stage-", 0755);
  ASSERT_TRUE(a.ok() && b.ok()) << a.error().message() << b.error().message();
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::is_directory(PathFromUtf8(*a)));
  // The name is the 7-character ".stage-" prefix plus 32 hex digits.
  EXPECT_EQ(PathToUtf8(PathFromUtf8(*a).filename()).size(), std::string(".stage-").size() + 32);

  // A rename never replaces what is there, not even an empty folder.
  Error err = RenamePath(*a, *b);
  // Renaming onto an existing empty folder fails, and the source folder stays.
  EXPECT_TRUE(err);
  EXPECT_TRUE(fs::is_directory(PathFromUtf8(*a)));
  std::string file = dir.WriteFile("f", "x");
  // A file rename onto an existing file fails too; "g" keeps its "y".
  EXPECT_TRUE(RenamePath(file, dir.WriteFile("g", "y")));
  EXPECT_EQ(ReadFile(dir.path() / "g"), "y");
  // A rename to a free name succeeds (no error).
  ASSERT_FALSE(RenamePath(*a, dir.Join("moved")));
  EXPECT_TRUE(fs::is_directory(dir.path() / "moved"));

  Error restart = DeleteAtRestart(file);
  // No backslash means Linux, where there is no restart list and kUnavailable is expected.
  if (PathToUtf8(dir.path()).find('\\') == std::string::npos) {
    EXPECT_TRUE(IsKind(restart, ErrorKind::kUnavailable)) << restart.message();
  } else {
    EXPECT_FALSE(restart) << restart.message();  // Wine runs everything elevated
  }
}

TEST(FsTest, RemoveTreeGoesOnPastAnEntryItCannotRemove) {
  TempDir dir;
  dir.WriteFile("t/a", "a");
  dir.WriteFile("t/sub/b", "b");
  // A read-only file goes too.
  ASSERT_FALSE(SetFileMode(dir.WriteFile("t/sub/ro", "r"), 0400));
  std::string held = dir.WriteFile("t/m", "m");
  dir.WriteFile("t/z", "z");
  // A file held without delete sharing stays (Windows share modes; Linux
  // has none to hold a file with).
  if (PathToUtf8(dir.path()).find('\\') == std::string::npos) GTEST_SKIP() << "Windows only";
  // Held without delete sharing, "m" cannot be removed. RemoveTree reports an error, yet entries
  // beside it, a file on each side and a subfolder, are still removed.
  Result<HeldFile> hold = HeldFile::Open(held);
  ASSERT_TRUE(hold.ok());
  Error err = RemoveTree(dir.Join("t"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(fs::exists(dir.path() / "t" / "m"));
  EXPECT_FALSE(fs::exists(dir.path() / "t" / "a"));
  EXPECT_FALSE(fs::exists(dir.path() / "t" / "z"));
  EXPECT_FALSE(fs::exists(dir.path() / "t" / "sub"));
}

// A folder of the tree that is swapped for a link to another folder after
// the walk listed it is removed as the link; nothing is removed through it.
TEST(FsTest, RemoveTreeNeverFollowsAFolderSwappedForALink) {
  TempDir dir;
  const std::string victim = dir.WriteFile("victim/keep.txt", "keep");
  dir.WriteFile("victim/deep/keep.txt", "keep");
  dir.WriteFile("tree/a.txt", "a");
  dir.WriteFile("tree/sub/b.txt", "b");
  dir.WriteFile("tree/sub/deep/c.txt", "c");
  const fs::path sub = dir.path() / "tree" / "sub";
  std::error_code ec;
  fs::create_directory_symlink(dir.path() / "victim", dir.path() / "probe", ec);
  auto probe = StatNoFollow(dir.Join("probe"));
  // A trial link checks that folder links can be made and are seen as links; otherwise the test
  // skips.
  if (ec || !probe.ok() || !probe->is_symlink) GTEST_SKIP() << "no folder links here";
  fs::remove(dir.path() / "probe");

  bool swapped = false;
  // Fires once, when "sub" is about to be opened: the real folder is moved to "moved" and a link
  // to "victim" takes its place.
  auto swap = [&](const std::string& path) {
    if (swapped || PathFromUtf8(path).filename() != "sub") return;
    swapped = true;
    fs::rename(sub, dir.path() / "moved");
    fs::create_directory_symlink(dir.path() / "victim", sub);
  };
  Error err = internal::RemoveTreeWith(dir.Join("tree"), swap);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(swapped);
  // Nothing in "victim" was removed through the link, and the whole tree is gone without error.
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(ReadFile(dir.path() / "victim" / "deep" / "keep.txt"), "keep");
  // symlink_status is used so that a leftover link still counts as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "tree")));

  // A link given as the tree, or met inside it, goes itself.
  fs::create_directories(dir.path() / "tree2");
  fs::create_directory_symlink(dir.path() / "victim", dir.path() / "tree2" / "link", ec);
  ASSERT_FALSE(ec);
  fs::create_directory_symlink(dir.path() / "victim", dir.path() / "top-link", ec);
  ASSERT_FALSE(ec);
  // A link inside the tree and a link given as the tree itself are each removed as links, and
  // their target stays.
  EXPECT_FALSE(RemoveTree(dir.Join("tree2")));
  EXPECT_FALSE(RemoveTree(dir.Join("top-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "tree2")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "top-link")));
  EXPECT_EQ(ReadFile(victim), "keep");
}

TEST(FsTest, RemoveFileInFolderStaysInTheFolderItChecked) {
  TempDir dir;
  // The folder goes only when nothing else is in it; a missing entry or
  // folder is no error, and the name is one entry of the folder.
  dir.WriteFile("full/snapshot.json", "x");
  dir.WriteFile("full/other.txt", "x");
  // With "other.txt" still there, kRemoveWhenEmpty leaves the folder in place.
  EXPECT_FALSE(RemoveFileInFolder(dir.Join("full"), "snapshot.json", ThenFolder::kRemoveWhenEmpty));
  EXPECT_FALSE(fs::exists(dir.path() / "full" / "snapshot.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "full" / "other.txt"));
  // A second removal of the same entry, and a removal in a missing folder, are both no error.
  EXPECT_FALSE(RemoveFileInFolder(dir.Join("full"), "snapshot.json", ThenFolder::kKeep));
  EXPECT_FALSE(RemoveFileInFolder(dir.Join("none"), "snapshot.json", ThenFolder::kKeep));
  // A name that leaves the folder ("../…") is an error: `name` must be a single entry.
  EXPECT_TRUE(RemoveFileInFolder(dir.Join("full"), "../full/other.txt", ThenFolder::kKeep));
  // Removing the last entry with kRemoveWhenEmpty takes the folder too.
  EXPECT_FALSE(RemoveFileInFolder(dir.Join("full"), "other.txt", ThenFolder::kRemoveWhenEmpty));
  EXPECT_FALSE(fs::exists(dir.path() / "full"));
  dir.WriteFile("file", "x");
  // A regular file given as the folder yields ErrNotPlainFolder().
  EXPECT_TRUE(
      Is(RemoveFileInFolder(dir.Join("file"), "x", ThenFolder::kKeep), ErrNotPlainFolder()));

  const std::string victim = dir.WriteFile("victim/snapshot.json", "theirs");
  std::error_code ec;
  fs::create_directory_symlink(dir.path() / "victim", dir.path() / "probe", ec);
  auto probe = StatNoFollow(dir.Join("probe"));
  if (ec || !probe.ok() || !probe->is_symlink) GTEST_SKIP() << "no folder links here";

  // A link in the folder's place is refused and nothing goes.
  Error err = RemoveFileInFolder(dir.Join("probe"), "snapshot.json", ThenFolder::kRemoveWhenEmpty);
  // A link in the folder's place is refused: the target's file stays and the link itself is left.
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrNotPlainFolder())) << err.message();
  EXPECT_EQ(ReadFile(victim), "theirs");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "probe")));
  fs::remove(dir.path() / "probe");

  // The folder swapped for a link once it was checked: only its own entry
  // goes (or the swap is refused while the folder is held).
  dir.WriteFile("folder/snapshot.json", "ours");
  bool swapped = false;
  bool refused = false;
  // Runs after the folder was opened and checked. Where the held folder cannot be renamed (no
  // delete sharing), the swap is recorded as refused.
  auto swap = [&](const std::string&) {
    swapped = true;
    std::error_code rename_ec;
    fs::rename(dir.path() / "folder", dir.path() / "moved", rename_ec);
    if (rename_ec) {
      refused = true;
      return;
    }
    fs::create_directory_symlink(dir.path() / "victim", dir.path() / "folder");
  };
  err = internal::RemoveFileInFolderWith(dir.Join("folder"), "snapshot.json",
                                         ThenFolder::kRemoveWhenEmpty, swap);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(swapped);
  EXPECT_EQ(ReadFile(victim), "theirs");
  if (refused) {
    // Refused swap: the real folder lost its entry and, now empty, was removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "folder")));
  } else {
    // Successful swap: the entry went from the real folder (now "moved"), and the link at "folder"
    // was not removed as the emptied folder.
    EXPECT_FALSE(fs::exists(dir.path() / "moved" / "snapshot.json"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.path() / "folder")));
  }
}

TEST(FsTest, StatNoFollowKinds) {
  TempDir dir;
  std::string file = dir.WriteFile("file", "12345");
  ASSERT_TRUE(CreateDirectories(dir.Join("folder"), 0700).ok());

  auto f = StatNoFollow(file);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->exists);
  EXPECT_TRUE(f->is_regular);
  EXPECT_FALSE(f->is_directory);
  EXPECT_FALSE(f->is_symlink);
  EXPECT_EQ(f->size, 5u);
  // The modification time is set (after the epoch).
  EXPECT_GT(f->modified.time_since_epoch().count(), 0);

  auto d = StatNoFollow(dir.Join("folder"));
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->is_directory);
  EXPECT_FALSE(d->is_regular);

  auto m = StatNoFollow(dir.Join("missing"));
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->exists);

  std::error_code ec;
  // A link to the file is reported as a link and not as a regular file: it is not followed.
  fs::create_symlink(dir.path() / "file", dir.path() / "link", ec);
  if (ec) GTEST_SKIP() << "symbolic links unavailable: " << ec.message();
  auto l = StatNoFollow(dir.Join("link"));
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->exists);
  EXPECT_TRUE(l->is_symlink);
  EXPECT_FALSE(l->is_regular);
}

TEST(FsTest, AppendFileOpenNoFollowRefusesLinksAndFolders) {
  TempDir dir;
  // A missing file is created; an existing one is appended to.
  const std::string path = dir.Join("agent.log");
  // Each pass opens, writes and closes the file on destruction. The first pass creates the file
  // and the second appends to it.
  for (const char* text : {"one\n", "two\n"}) {
    auto f = AppendFile::OpenNoFollow(path, 0600);
    ASSERT_TRUE(f.ok()) << f.error().message();
    size_t n = 0;
    ASSERT_TRUE(f->Write(text, &n).ok());
  }
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");

  fs::create_directory(dir.path() / "folder");
  // Refused as "not a regular file" (Linux) or with access denied (Windows).
  EXPECT_FALSE(AppendFile::OpenNoFollow(dir.Join("folder"), 0600).ok());

  const std::string victim = dir.WriteFile("victim", "keep");
  std::error_code ec;
  fs::create_symlink(PathFromUtf8(victim), dir.path() / "link", ec);
  if (ec) GTEST_SKIP() << "symbolic links unavailable: " << ec.message();
  auto link = AppendFile::OpenNoFollow(dir.Join("link"), 0600);
  ASSERT_FALSE(link.ok());
  // A link to a file is refused with the exact message, and the file behind it stays unchanged.
  EXPECT_EQ(link.error().message(), "open " + dir.Join("link") + ": not a regular file");
  EXPECT_EQ(ReadFile(victim), "keep");
  // A dangling link is not followed to create its target either.
  fs::create_symlink(dir.path() / "created-through-link", dir.path() / "dangling", ec);
  ASSERT_FALSE(ec);
  // The dangling link's target is not created through it.
  EXPECT_FALSE(AppendFile::OpenNoFollow(dir.Join("dangling"), 0600).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "created-through-link"));
}

TEST(FsTest, AppendFileAppendsReportsSizeAndRefusesAfterClose) {
  TempDir dir;
  std::string path = dir.WriteFile("log", "abc");
  auto opened = AppendFile::Open(path, 0600);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  AppendFile f = std::move(opened).value();
  EXPECT_TRUE(f.is_open());
  size_t n = 0;
  ASSERT_TRUE(f.Write("defg", &n).ok());
  EXPECT_EQ(n, 4u);
  auto size = f.Size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 7u);
  EXPECT_EQ(ReadFile(path), "abcdefg");

  AppendFile moved = std::move(f);
  // The moved-from file is left closed.
  EXPECT_FALSE(f.is_open());  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(moved.Write("h", &n).ok());
  EXPECT_TRUE(moved.Close().ok());
  // Closing twice succeeds.
  EXPECT_TRUE(moved.Close().ok());
  Error err = moved.Write("i", &n);
  EXPECT_TRUE(Is(err, ErrFileClosed())) << err.message();
  // The failed write reports 0 bytes, and the message is prefixed with "write <path>".
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.message(), "write " + path + ": file already closed");
  EXPECT_EQ(ReadFile(path), "abcdefgh");
}

TEST(FsTest, AppendFileCreatesMissingFileAndFailsInMissingFolder) {
  TempDir dir;
  auto created = AppendFile::Open(dir.Join("new.log"), 0600);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(fs::exists(dir.path() / "new.log"));
#ifndef _WIN32
  auto info = StatNoFollow(dir.Join("new.log"));
  ASSERT_TRUE(info.ok());
  // The new file got the 0600 mode: no group or other bits.
  EXPECT_EQ(info->mode & 0077, 0u);
#endif
  auto missing = AppendFile::Open(dir.Join("none/new.log"), 0600);
  ASSERT_FALSE(missing.ok());
  // A missing parent folder gives kNotExist.
  EXPECT_TRUE(IsKind(missing.error(), ErrorKind::kNotExist));
}

}  // namespace
}  // namespace tavrune::platform
