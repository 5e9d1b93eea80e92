/*
 * Tests staging, activation, rollback, backup cleanup and file snapshots against real folders
 * under a temporary directory. FakeSelf stands a small file in for the running setup program, and
 * rename hooks in StagingOps inject failures into the swap and the rollback. Every test checks
 * both the returned error text and the folder listings, so a refused or failed step is shown to
 * leave nothing extra behind. Off Windows, FullDisk uses the process file-size limit to make
 * writes fail.
 */
#include "setup/staging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/nativepath.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

namespace tavrune::setup {
namespace {

using testing::TempDir;

bool Exists(const std::string& path) {
  // Does not follow links, so a link counts as existing even when its target is missing.
  auto info = platform::StatNoFollow(path);
  return info.ok() && info->exists;
}

std::vector<std::string> Names(const std::string& dir) {
  // A folder that cannot be listed, for example a missing one, yields an empty list, which lets
  // tests assert that a folder is gone.
  std::vector<std::string> names;
  auto entries = platform::ListDirectory(dir);
  if (entries.ok()) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The running program stands in for the setup program: a small file.
StagingOps FakeSelf(const TempDir& tmp) {
  StagingOps ops;
  // The file sits under self/, outside the install tree, and its content "setup-bytes" marks a
  // copied uninstaller.
  std::string self = tmp.WriteFile("self/TavruneAgentSetup.exe", "setup-bytes");
  ops.self_path = [self]() -> Result<std::string> { return self; };
  return ops;
}

TEST(StagingTest, StagesLowerCaseNamesTheWrapperAndTheUninstaller) {
  TempDir tmp;
  std::string install = tmp.Join("Tavrune/Agent");
  StagingOps ops = FakeSelf(tmp);
  // These names mix separators, upper case and a leading "./", and all of them must come out
  // canonical and lower-cased.
  std::vector<StagedFile> files = {
      {"Tavrune-Agent.exe", "agent", 0755},
      {"apm\\Gateway/tavrune-telemetry-gateway.exe", "gw", 0755},
      {"./README.txt", "readme", 0644},
  };
  Result<std::string> stage = StageInstallPayloads(files, install, ops);
  ASSERT_TRUE(stage.ok()) << stage.error().message();
  // The stage must be a sibling of the install folder, because activation requires that.
  EXPECT_EQ(nativepath::Dir(*stage), nativepath::Dir(nativepath::Clean(install)));
  EXPECT_TRUE(StartsWith(nativepath::Base(*stage), ".tavrune-agent-stage-"));
  EXPECT_EQ(testing::ReadFile(nativepath::Join(*stage, "tavrune-agent.exe")), "agent");
  EXPECT_EQ(testing::ReadFile(
                nativepath::Join(*stage, "apm", "gateway", "tavrune-telemetry-gateway.exe")),
            "gw");
  EXPECT_EQ(testing::ReadFile(nativepath::Join(*stage, "readme.txt")), "readme");
  std::string wrapper = testing::ReadFile(nativepath::Join(*stage, "tavrune-agentctl.cmd"));
  EXPECT_EQ(wrapper, "@\"%~dp0tavrune-agent.exe\" %*\r\n");
  // Exactly 30 bytes, ending in CR LF, with no trailing newline or BOM added.
  EXPECT_EQ(wrapper.size(), 30u);
  // The uninstaller keeps its mixed-case name because it is copied in directly, not staged through
  // CanonicalPayloadName.
  EXPECT_EQ(testing::ReadFile(nativepath::Join(*stage, "TavruneAgentSetup.exe")), "setup-bytes");
  if (!testing::RunningOnWindows()) {
    auto info = platform::StatNoFollow(nativepath::Join(*stage, "tavrune-agent.exe"));
    ASSERT_TRUE(info.ok());
    // Permission bits are compared only where the platform keeps them.
    EXPECT_EQ(info->mode, 0755u);
  }
}

TEST(StagingTest, PayloadWithTheSetupProgramIsNotJoinedByACopyOfTheRunningOne) {
  TempDir tmp;
  StagingOps ops = FakeSelf(tmp);
  Result<std::string> stage = StageInstallPayloads(
      {{"TavruneAgentSetup.exe", "from-payload", 0755}}, tmp.Join("Tavrune/Agent"), ops);
  ASSERT_TRUE(stage.ok()) << stage.error().message();
  // Exactly two entries: a copy of the running program would add "TavruneAgentSetup.exe" as a
  // third.
  EXPECT_EQ(Names(*stage),
            (std::vector<std::string>{"tavrune-agentctl.cmd", "tavruneagentsetup.exe"}));
  EXPECT_EQ(testing::ReadFile(nativepath::Join(*stage, "tavruneagentsetup.exe")), "from-payload");
}

TEST(StagingTest, RefusalsLeaveNothingBehind) {
  TempDir tmp;
  StagingOps ops = FakeSelf(tmp);
  const std::string root = testing::RunningOnWindows() ? "C:\\" : "/";
  // Each case gives an install path, the payloads and a piece of the expected message. Bad install
  // paths are refused before any folder is made, and bad names are refused after the stage exists,
  // so both kinds test the cleanup.
  const struct {
    std::string install;
    std::vector<StagedFile> files;
    std::string want;
  } cases[] = {
      {"  ", {}, "invalid installation directory \"  \""},
      {root, {}, "invalid installation directory " + Quote(root)},
      {"Agent", {}, "invalid installation directory \"Agent\""},
      {tmp.Join("T/Agent"), {{"../evil.exe", "x", 0644}}, "escapes the installation"},
      {tmp.Join("T/Agent"), {{"a/../../evil.exe", "x", 0644}}, "escapes the installation"},
      {tmp.Join("T/Agent"), {{"/etc/evil", "x", 0644}}, "uses an absolute path"},
      {tmp.Join("T/Agent"), {{"C:\\evil.exe", "x", 0644}}, "uses an absolute path"},
      {tmp.Join("T/Agent"), {{"ok.txt", "x", 0644}, {"", "x", 0644}}, "name is empty"},
      // The rule of the payload check: never staged under a name it did not check.
      {tmp.Join("T/Agent"),
       {{" tavrune-agent.exe", "x", 0755}},
       "installer payload \" tavrune-agent.exe\" begins or ends with white space"},
      {tmp.Join("T/Agent"),
       {{"apm/x.", "x", 0644}},
       "installer payload \"apm/x.\" uses a name that is not a plain Windows file name"},
  };
  for (const auto& c : cases) {
    Result<std::string> stage = StageInstallPayloads(c.files, c.install, ops);
    // The install path is streamed so that a failing case can be identified.
    ASSERT_FALSE(stage.ok()) << c.install;
    EXPECT_NE(stage.error().message().find(c.want), std::string::npos) << stage.error().message();
  }
  // The parent was made; no staging folder is left in it.
  EXPECT_TRUE(Names(tmp.Join("T")).empty());
  // A payload that escaped must not have been written above the temporary folder.
  EXPECT_FALSE(Exists(nativepath::Join(nativepath::Dir(tmp.path().string()), "evil.exe")));
}

// A prepared install folder and staging folder beside it.
struct Swap {
  TempDir tmp;
  // Cleaned so that comparisons with the transaction's cleaned paths match exactly.
  std::string install = nativepath::Clean(tmp.Join("Tavrune/Agent"));
  std::string stage;

  explicit Swap(bool prior) {
    // A prior install holds old.exe. Without one, the install folder does not exist at all.
    if (prior) tmp.WriteFile("Tavrune/Agent/old.exe", "old");
    StagingOps ops = FakeSelf(tmp);
    Result<std::string> staged = StageInstallPayloads({{"new.exe", "new", 0755}}, install, ops);
    EXPECT_TRUE(staged.ok()) << staged.error().message();
    // An empty stage after a failed staging makes the later checks fail instead of crashing.
    stage = staged.ok() ? *staged : "";
  }
};

TEST(StagingTest, ActivationSwapsAndRollbackPutsEachStateBack) {
  // Runs once as an upgrade and once as a first install.
  for (bool prior : {true, false}) {
    Swap s(prior);
    Result<InstallDirectoryTransaction> tx = ActivateStagedInstall(s.stage, s.install);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    EXPECT_EQ(tx->had_install, prior);
    EXPECT_EQ(tx->backup_dir, s.stage + ".previous");
    EXPECT_EQ(testing::ReadFile(nativepath::Join(s.install, "new.exe")), "new");
    EXPECT_FALSE(Exists(s.stage));
    // A backup exists only after an upgrade.
    EXPECT_EQ(Exists(tx->backup_dir), prior);

    // A falsy Error means success.
    ASSERT_FALSE(tx->Rollback()) << prior;
    if (prior) {
      EXPECT_EQ(Names(s.install), std::vector<std::string>{"old.exe"});
    } else {
      EXPECT_FALSE(Exists(s.install));
    }
    // Nothing but the install folder (when there was one) is left.
    EXPECT_EQ(Names(s.tmp.Join("Tavrune")),
              prior ? std::vector<std::string>{"Agent"} : std::vector<std::string>{});
  }
}

TEST(StagingTest, CleanupRemovesTheBackupOnlyAfterAnUpgrade) {
  for (bool prior : {true, false}) {
    Swap s(prior);
    Result<InstallDirectoryTransaction> tx = ActivateStagedInstall(s.stage, s.install);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    ASSERT_FALSE(tx->CleanupBackup());
    EXPECT_EQ(Names(s.tmp.Join("Tavrune")), std::vector<std::string>{"Agent"});
    // Sorted by byte value: 'T' (0x54) sorts before 'n' and 't', so the uninstaller comes first.
    EXPECT_EQ(Names(s.install), (std::vector<std::string>{"TavruneAgentSetup.exe", "new.exe",
                                                          "tavrune-agentctl.cmd"}));
  }
}

TEST(StagingTest, ActivationRefusals) {
  Swap s(true);
  TempDir other;
  // Its prefix is right, but it lives in another temporary folder, so it is not a sibling.
  std::string foreign = other.Join(".tavrune-agent-stage-x");
  ASSERT_TRUE(std::filesystem::create_directory(foreign));
  std::string unprefixed = s.tmp.Join("Tavrune/stage");
  ASSERT_TRUE(std::filesystem::create_directory(unprefixed));
  // It has the right prefix and parent but does not exist.
  std::string missing = s.tmp.Join("Tavrune/.tavrune-agent-stage-missing");
  const struct {
    std::string stage;
    std::string want;
  } cases[] = {
      {foreign, "is not a generated sibling of"},
      {unprefixed, "is not a generated sibling of"},
      {missing, "installation staging directory is unavailable: "},
  };
  for (const auto& c : cases) {
    Result<InstallDirectoryTransaction> tx = ActivateStagedInstall(c.stage, s.install);
    ASSERT_FALSE(tx.ok()) << c.stage;
    EXPECT_NE(tx.error().message().find(c.want), std::string::npos) << tx.error().message();
    // Every refusal leaves the prior install exactly as it was.
    EXPECT_EQ(Names(s.install), std::vector<std::string>{"old.exe"});
  }

  // A pre-made backup name makes activation refuse before any rename.
  ASSERT_TRUE(std::filesystem::create_directory(s.stage + ".previous"));
  Result<InstallDirectoryTransaction> tx = ActivateStagedInstall(s.stage, s.install);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().message(),
            "installation backup path already exists: " + s.stage + ".previous");
  EXPECT_EQ(Names(s.install), std::vector<std::string>{"old.exe"});
}

TEST(StagingTest, InstallPathThatIsAFileOrALinkIsNeverMoved) {
  Swap s(false);
  // A plain file at the install path must be refused and left holding its content.
  s.tmp.WriteFile("Tavrune/Agent", "a file");
  Result<InstallDirectoryTransaction> tx = ActivateStagedInstall(s.stage, s.install);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().message(),
            "refusing to replace non-directory installation path " + Quote(s.install));
  EXPECT_EQ(testing::ReadFile(s.install), "a file");
  // Creating the directory link below needs privileges on Windows, so that half runs elsewhere
  // only.
  if (testing::RunningOnWindows()) return;
  std::filesystem::remove(s.install);
  std::string outside = s.tmp.WriteFile("outside/keep.txt", "keep");
  // The install path becomes a link to a folder outside, which must be neither moved nor emptied.
  std::filesystem::create_directory_symlink(s.tmp.Join("outside"), s.install);
  tx = ActivateStagedInstall(s.stage, s.install);
  ASSERT_FALSE(tx.ok());
  EXPECT_NE(tx.error().message().find("refusing to replace"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(outside), "keep");
}

TEST(StagingTest, FailedSwapPutsThePriorFolderBackAndNamesBothFailures) {
  Swap s(true);
  StagingOps ops;
  int renames = 0;
  // Counts the renames and fails only the stage-to-install rename. The three expected are: install
  // to backup, stage to install, and backup back to install.
  ops.rename = [&](const std::string& from, const std::string& to) -> Error {
    ++renames;
    if (from == s.stage) return Error::New("stage held");
    return platform::RenamePath(from, to);
  };
  Result<InstallDirectoryTransaction> tx = ActivateStagedInstall(s.stage, s.install, ops);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().message(), "activate staged installation: stage held");
  EXPECT_EQ(renames, 3);
  EXPECT_EQ(Names(s.install), std::vector<std::string>{"old.exe"});
  // The stage survives a failed activation, so it is left for a retry or for the leftover sweep.
  EXPECT_TRUE(Exists(s.stage));

  // The first call restored old.exe, so this call moves it aside again, then fails both the
  // activation and the restore.
  ops.rename = [&](const std::string& from, const std::string& to) -> Error {
    if (from == s.stage) return Error::New("stage held");
    if (to == s.install) return Error::New("backup held");
    return platform::RenamePath(from, to);
  };
  tx = ActivateStagedInstall(s.stage, s.install, ops);
  ASSERT_FALSE(tx.ok());
  // Join puts each error on its own line.
  EXPECT_EQ(tx.error().message(),
            "activate staged installation: stage held\n"
            "restore prior installation after activation failure: backup held");
  // With the restore blocked, the prior files stay under the backup name.
  EXPECT_EQ(Names(s.stage + ".previous"), std::vector<std::string>{"old.exe"});
}

TEST(StagingTest, RollbackThatCannotRestoreTheBackupPutsTheNewFolderBack) {
  Swap s(true);
  Result<InstallDirectoryTransaction> tx = ActivateStagedInstall(s.stage, s.install);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  StagingOps ops;
  // Only the rename out of the backup fails, so the quarantined new folder must be moved back.
  ops.rename = [&](const std::string& from, const std::string& to) -> Error {
    if (from == tx->backup_dir) return Error::New("backup held");
    return platform::RenamePath(from, to);
  };
  Error err = tx->Rollback(ops);
  ASSERT_TRUE(err);
  // Only the restore error appears, because putting the new folder back succeeded.
  EXPECT_EQ(err.message(), "restore prior installation: backup held");
  EXPECT_EQ(testing::ReadFile(nativepath::Join(s.install, "new.exe")), "new");
  EXPECT_EQ(Names(tx->backup_dir), std::vector<std::string>{"old.exe"});
}

TEST(StagingTest, SnapshotRestoreKeepsBytesAndModeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  // Nine bytes, including CR LF and a NUL, to show that the restore is byte-exact and not
  // text-based.
  std::string config = tmp.WriteFile("config/agent.yaml", std::string("a: 1\r\n\0b", 9));
  if (!testing::RunningOnWindows())
    std::filesystem::permissions(config, std::filesystem::perms(0640));
  Result<FileSnapshot> snap = CaptureFileSnapshot(config);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  EXPECT_TRUE(snap->existed);
  // The content and the mode are both changed, so Restore must really rewrite the file.
  ASSERT_FALSE(platform::WriteFileInPlace(config, "changed", 0600));
  ASSERT_FALSE(snap->Restore());
  EXPECT_EQ(testing::ReadFile(config), std::string("a: 1\r\n\0b", 9));
  auto info = platform::StatNoFollow(config);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode, snap->mode);
  if (!testing::RunningOnWindows()) {
    EXPECT_EQ(info->mode, 0640u);
  }
  // The temporary restore file must not remain beside the configuration.
  EXPECT_EQ(Names(tmp.Join("config")), std::vector<std::string>{"agent.yaml"});

  // A file that did not exist goes again; a second restore is no error.
  std::string fresh = tmp.Join("config/new.yaml");
  Result<FileSnapshot> none = CaptureFileSnapshot(fresh);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->existed);
  tmp.WriteFile("config/new.yaml", "written by the install");
  EXPECT_FALSE(none->Restore());
  EXPECT_FALSE(none->Restore());
  EXPECT_FALSE(Exists(fresh));

  // The folder was removed too: it comes back.
  ASSERT_FALSE(platform::RemoveTree(tmp.Join("config")));
  ASSERT_FALSE(snap->Restore());
  EXPECT_EQ(testing::ReadFile(config), std::string("a: 1\r\n\0b", 9));
}

#ifndef _WIN32
// The data drive is full for the length of the scope: no file grows beyond
// `bytes` (the write fails instead of the process ending).
class FullDisk {
 public:
  // Only the soft limit is lowered, so the destructor can raise it back. SIGXFSZ is ignored so
  // that a write past the limit returns an error instead of ending the process.
  explicit FullDisk(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FullDisk() {
    // The limit is restored before the signal handler, so no write in between runs with SIGXFSZ
    // still ignored.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};
#endif

// A restore on a full drive: needless when the file still equals its
// snapshot (no failure reported, nothing written); reported when the file
// had changed.
TEST(StagingTest, SnapshotRestoreOnAFullDriveReportsOnlyANeededRestore) {
  if (testing::RunningOnWindows()) GTEST_SKIP() << "the full drive is a Linux file-size limit";
#ifndef _WIN32
  // 4096 bytes is far over the 16-byte limit, so any rewrite of this content fails.
  const std::string prior(4096, 'p');
  const struct {
    const char* name;
    std::string now;  // the file when the rollback runs; "" as captured
    bool reported;
  } cases[] = {
      {"unchanged", "", false},
      {"changed", "half", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string config = tmp.WriteFile("config/agent.yaml", prior);
    Result<FileSnapshot> snap = CaptureFileSnapshot(config);
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    // Only the changed case rewrites the file, and it does so before the limit is set, so the
    // 4-byte write succeeds.
    if (!c.now.empty()) tmp.WriteFile("config/agent.yaml", c.now);
    Error err;
    {
      // The limit covers only the Restore call.
      FullDisk full(16);
      err = snap->Restore();
    }
    if (c.reported) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind("restore configuration contents: ", 0), 0u) << err.message();
      // The replace never ran, so the file still holds what it held before the rollback.
      EXPECT_EQ(testing::ReadFile(config), c.now);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(testing::ReadFile(config), prior);
    }
    // In both cases, the temporary file has been removed by the guard in Restore.
    EXPECT_EQ(Names(tmp.Join("config")), std::vector<std::string>{"agent.yaml"});
  }
#endif
}

TEST(StagingTest, SnapshotRefusals) {
  TempDir tmp;
  tmp.WriteFile("config/sub/x", "");
  // A folder is refused because only regular files can be snapshotted.
  Result<FileSnapshot> dir = CaptureFileSnapshot(tmp.Join("config/sub"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(),
            "refusing to replace non-regular file " + Quote(tmp.Join("config/sub")));
  // A default-constructed snapshot has an empty path and is refused before any file access.
  EXPECT_EQ(FileSnapshot{}.Restore().message(), "configuration snapshot path is empty");
  if (testing::RunningOnWindows()) return;
  std::string link = tmp.Join("config/link.yaml");
  std::filesystem::create_symlink(tmp.Join("config/sub/x"), link);
  // A link is refused even though its target is a regular file, because the stat does not follow
  // links.
  Result<FileSnapshot> linked = CaptureFileSnapshot(link);
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().message().find("refusing to replace non-regular file"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrune::setup
