#include "setup/interrupted_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fspath.h"
#include "platform/nativepath.h"
#include "platform/service_query.h"
#include "support/temp_dir.h"

namespace tavrune::setup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kStage = std::string(kStagePrefix) + "0123456789abcdef0123456789abcdef";

// The record round-trips; what this setup did not write is refused, never
// taken as a service state.
TEST(ServiceRecordTest, OnlyARecordThisSetupWroteIsTaken) {
  struct Row {
    std::string what;
    std::string text;  // empty: written by WriteServiceRecord
    bool taken;
  };
  const std::vector<Row> rows = {
      {"written by the setup", "", true},
      {"no stage", "state=4\n", true},
      {"no state", "stage=" + kStage + "\n", false},
      {"state zero", "state=0\n", false},
      {"state not a number", "state=4x\n", false},
      {"state too large", "state=99999999999\n", false},
      {"a stage that is not a staging folder", "state=4\nstage=..\\..\\Windows\n", false},
      {"too large", "state=4\n" + std::string(5000, '#'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string install = nativepath::Join(dir.path().string(), "Agent");
    if (row.text.empty()) {
      ASSERT_FALSE(WriteServiceRecord(install, {platform::kServicePaused, kStage}));
    } else {
      dir.WriteFile(std::string(kServiceRecordName), row.text);
    }
    auto record = ReadServiceRecord(install);
    ASSERT_EQ(record.ok(), row.taken) << (record.ok() ? "" : record.error().message());
    if (row.taken) {
      EXPECT_TRUE(record->has_value());
    }
  }
  TempDir dir;
  const std::string install = nativepath::Join(dir.path().string(), "Agent");
  auto none = ReadServiceRecord(install);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_FALSE(WriteServiceRecord(install, {platform::kServicePaused, kStage}));
  auto back = ReadServiceRecord(install);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, (StoppedServiceRecord{platform::kServicePaused, kStage}));
  ASSERT_FALSE(RemoveServiceRecord(install));
  ASSERT_FALSE(RemoveServiceRecord(install));
  EXPECT_FALSE(fs::exists(PathFromUtf8(ServiceRecordPath(install))));
}

// With the install folder missing, the backup of the run the record names
// goes back, else the most recently changed one; with an install folder,
// nothing moves.
TEST(RestoreInterruptedSwapTest, TheNamedOrNewestBackupGoesBack) {
  struct Row {
    std::string what;
    bool install_there;
    std::string stage;  // the record's
    std::string back;   // the backup expected back ("" none)
  };
  const std::string older = std::string(kStagePrefix) + std::string(32, 'a') + ".previous";
  const std::string newer = std::string(kStagePrefix) + std::string(32, 'b') + ".previous";
  const std::vector<Row> rows = {
      {"named by the record", false, std::string(kStagePrefix) + std::string(32, 'a'), older},
      {"no record: the newest", false, "", newer},
      {"an install folder is there", true, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string install = nativepath::Join(dir.path().string(), "Agent");
    dir.WriteFile(older + "/tavrune-agent.exe", older);
    // Changed later (the file systems' time steps are coarser than a run).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dir.WriteFile(newer + "/tavrune-agent.exe", newer);
    if (row.install_there) dir.WriteFile("Agent/tavrune-agent.exe", "current");
    auto restored = RestoreInterruptedSwap(install, row.stage);
    ASSERT_TRUE(restored.ok()) << restored.error().message();
    if (row.back.empty()) {
      EXPECT_EQ(*restored, "");
      EXPECT_EQ(testing::ReadFile(dir.path() / "Agent" / "tavrune-agent.exe"), "current");
    } else {
      EXPECT_EQ(nativepath::Base(*restored), row.back);
      EXPECT_EQ(testing::ReadFile(dir.path() / "Agent" / "tavrune-agent.exe"), row.back);
    }
  }
}

}  // namespace
}  // namespace tavrune::setup
