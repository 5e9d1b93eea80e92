#include "runtime/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/fspath.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/known_folders.h"
#include "platform/nativepath.h"
#include "support/temp_dir.h"

namespace tavrune::runtime {
namespace {

namespace fs = std::filesystem;

// A test path written with "\" in the platform's separator.
std::string N(std::string p) {
  for (char& c : p) {
    if (c == '\\') c = nativepath::kSeparator;
  }
  return p;
}

// Sets ProgramData for one test and restores it afterwards.
class ScopedProgramData {
 public:
  explicit ScopedProgramData(std::optional<std::string> value)
      : old_(platform::GetEnv("ProgramData")) {
    platform::SetEnv("ProgramData", value);
    // As when the system cannot name the folder: the variable decides.
    platform::SetKnownFolderSourceForTesting(
        [](platform::KnownFolder) -> std::optional<std::string> { return std::nullopt; });
  }
  ~ScopedProgramData() {
    platform::SetKnownFolderSourceForTesting(nullptr);
    platform::SetEnv("ProgramData", old_);
  }

 private:
  std::optional<std::string> old_;
};

TEST(PathsTest, NewPathsNamesEveryLocation) {
  Paths p = NewPaths("D");
  const std::pair<const std::string*, std::string> want[] = {
      {&p.DataDir, "D"},
      {&p.StateDir, "D\\state"},
      {&p.SpoolDB, "D\\state\\spool.db"},
      {&p.LogDir, "D\\logs"},
      {&p.LogFile, "D\\logs\\agent.log"},
      {&p.DiagDir, "D\\diag"},
      {&p.ConfigCache, "D\\config\\last-known-good.yaml"},
      {&p.IdentityFile, "D\\state\\identity.json"},
      {&p.StatusFile, "D\\state\\status.json"},
      {&p.CredentialFile, "D\\state\\credential.dpapi"},
      {&p.CredentialMeta, "D\\state\\credential.json"},
      {&p.PendingSecret, "D\\state\\pending-secret.dpapi"},
      {&p.APMCredential, "D\\state\\apm-credential.dpapi"},
      {&p.APMCredentialMeta, "D\\state\\apm-credential.json"},
      {&p.APMDir, "D\\apm"},
      {&p.APMConfig, "D\\apm\\collector.yaml"},
      {&p.APMStorage, "D\\apm\\storage"},
      {&p.APMLog, "D\\logs\\telemetry-gateway.log"},
      {&p.APMInstrumentationState, "D\\state\\apm-instrumentation.json"},
  };
  for (const auto& [field, path] : want) EXPECT_EQ(*field, N(path));
}

TEST(PathsTest, NewPathsOfEmptyTextUsesData) {
  Paths p = NewPaths("");
  EXPECT_EQ(p.DataDir, "data");
  EXPECT_EQ(p.LogFile, N("data\\logs\\agent.log"));
}

TEST(PathsTest, NewPathsCleansDerivedPathsButKeepsDataDir) {
  const std::string raw = N("base\\.\\agent\\\\");
  Paths p = NewPaths(raw);
  EXPECT_EQ(p.DataDir, raw);
  EXPECT_EQ(p.StateDir, N("base\\agent\\state"));
  EXPECT_EQ(p.LogFile, N("base\\agent\\logs\\agent.log"));
  EXPECT_EQ(p.ConfigCache, N("base\\agent\\config\\last-known-good.yaml"));
}

TEST(PathsTest, EnsureCreatesEveryFolderAndNoFile) {
  testing::TempDir dir;
  Paths p = NewPaths(dir.Join("nested/agent"));
  ASSERT_TRUE(p.Ensure().ok());
  for (const std::string* d :
       {&p.DataDir, &p.StateDir, &p.LogDir, &p.DiagDir, &p.APMDir, &p.APMStorage}) {
    EXPECT_TRUE(fs::is_directory(PathFromUtf8(*d))) << *d;
  }
  fs::path config = PathFromUtf8(p.DataDir) / "config";
  EXPECT_TRUE(fs::is_directory(config));
  EXPECT_TRUE(fs::is_empty(config));
  EXPECT_FALSE(fs::exists(PathFromUtf8(p.LogFile)));
#ifndef _WIN32
  auto info = platform::StatNoFollow(p.StateDir);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode & 0077, 0u);
#endif
}

TEST(PathsTest, EnsureOnExistingTreeChangesNothing) {
  testing::TempDir dir;
  Paths p = NewPaths(dir.Join("agent"));
  ASSERT_TRUE(p.Ensure().ok());
  std::string marker = dir.WriteFile("agent/state/keep.json", "{}");
  ASSERT_TRUE(platform::SetFileMode(p.LogDir, 0750).ok());
  ASSERT_TRUE(p.Ensure().ok());
  EXPECT_EQ(testing::ReadFile(marker), "{}");
#ifndef _WIN32
  auto info = platform::StatNoFollow(p.LogDir);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode, 0750u);
#endif
}

TEST(PathsTest, EnsureStopsAtTheFirstFailure) {
  testing::TempDir dir;
  Paths p = NewPaths(dir.Join("agent"));
  ASSERT_TRUE(platform::CreateDirectories(p.DataDir, 0700).ok());
  // A file where the log folder belongs.
  ASSERT_TRUE(platform::WriteFileInPlace(p.LogDir, "", 0600).ok());
  Error err = p.Ensure();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(),
            "cannot create the folder " + Quote(p.LogDir) + ": a file of that name is in the way");
  EXPECT_TRUE(fs::is_directory(PathFromUtf8(p.StateDir)));
  EXPECT_FALSE(fs::exists(PathFromUtf8(p.DiagDir)));
  EXPECT_FALSE(fs::exists(PathFromUtf8(p.APMDir)));
}

TEST(PathsTest, MachinePlacesFollowProgramData) {
  const struct {
    std::optional<std::string> env;
    std::string program_data;
  } cases[] = {
      {std::nullopt, "C:\\ProgramData"},
      {"", "C:\\ProgramData"},
      {"  \t", "C:\\ProgramData"},
      {" D:\\PD \n", "D:\\PD"},
  };
  for (const auto& c : cases) {
    ScopedProgramData env(c.env);
    EXPECT_EQ(ProgramDataDir(), c.program_data);
    // Joined in the platform's own rules: the places the agent opens.
    EXPECT_EQ(MachineDataRoot(), nativepath::Join(c.program_data, "Tavrune", "Agent"));
    EXPECT_EQ(MachineDashboardDir(), nativepath::Join(c.program_data, "Tavrune", "AgentDashboard"));
  }
}

TEST(PathsTest, IsMachineDataRootIgnoresCaseAndTrailingSeparator) {
  ScopedProgramData env(std::nullopt);
  const struct {
    std::string dir;
    bool want;
  } cases[] = {
      {"C:\\ProgramData\\Tavrune\\Agent", true},
      {"c:\\programdata\\TAVRUNE\\agent\\", true},
      {"C:/ProgramData/Tavrune/./Agent", true},
      {"C:\\ProgramData\\Tavrune\\Agent\\..\\Agent", true},
      {"C:\\ProgramData\\Tavrune\\AgentDashboard", false},
      {"C:\\ProgramData\\Tavrune", false},
      {"C:\\ProgramData\\Tavrune\\Agent\\state", false},
      {"D:\\ProgramData\\Tavrune\\Agent", false},
      {"data", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMachineDataRoot(c.dir), c.want) << c.dir;
  }
  EXPECT_TRUE(SameMachinePath("C:\\ProgramData\\Tavrune\\AgentDashboard\\", MachineDashboardDir()));
}

TEST(PathsTest, IsMachineDataRootResolvesRelativeDataDirs) {
  testing::TempDir dir;
  ScopedProgramData env(PathToUtf8(dir.path()));
  std::error_code ec;
  fs::path old = fs::current_path();
  fs::current_path(dir.path() / "..", ec);
  ASSERT_FALSE(ec);
  std::string rel = PathToUtf8(dir.path().filename()) + "/Tavrune/Agent";
  bool relative_matches = IsMachineDataRoot(rel);
  bool data_matches = IsMachineDataRoot("data");
  fs::current_path(old);
  EXPECT_TRUE(relative_matches);
  EXPECT_FALSE(data_matches);
  EXPECT_TRUE(IsMachineDataRoot(dir.Join("Tavrune/Agent")));
}

}  // namespace
}  // namespace tavrune::runtime
