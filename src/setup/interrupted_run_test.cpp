#include "setup/interrupted_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fspath.h"
#include "platform/nativepath.h"
#include "platform/service_query.h"
#include "runtime/agent_service.h"
#include "setup/setup_lock.h"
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
      {"a boot time", "state=4\nbooted=1797428994\n", true},
      {"a boot time that is not a number", "state=4\nbooted=17974x\n", false},
      {"an empty boot time", "state=4\nbooted=\n", false},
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

// The record names the boot it was written in, by its identifier, its time
// or both; one written by an older setup (no boot) still reads.
TEST(ServiceRecordTest, TheBootGoesInAndAnOlderRecordReadsWithoutOne) {
  TempDir dir;
  const std::string install = nativepath::Join(dir.path().string(), "Agent");
  for (const StoppedServiceRecord& written :
       {StoppedServiceRecord{platform::kServiceRunning, kStage, "boot-17", 1797428994},
        StoppedServiceRecord{platform::kServiceRunning, kStage, "boot-17", std::nullopt},
        StoppedServiceRecord{platform::kServicePaused, kStage, "", 1797428994}}) {
    ASSERT_FALSE(WriteServiceRecord(install, written));
    auto back = ReadServiceRecord(install);
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(**back, written);
  }

  dir.WriteFile(std::string(kServiceRecordName), "state=4\nstage=" + kStage + "\n");
  auto older = ReadServiceRecord(install);
  ASSERT_TRUE(older.ok() && older->has_value());
  EXPECT_EQ(**older, (StoppedServiceRecord{platform::kServiceRunning, kStage, ""}));
}

// A record tells the state a stopped service is owed only while nothing can
// have run the service since its run: not after the computer started again,
// not when it names no boot (an older setup's, whose service left it when it
// started), unless the service had no program to run since.
//
// The boot identifiers decide where both runs read one; where either had
// none (Wine keeps none; a Windows may lack it) the boot times do, within a
// few seconds.
TEST(ServiceRecordTest, ARecordHoldsOnlyWhileNothingCanHaveRunTheService) {
  const Error no_id = Error::New("read boot id: no such value");
  const Error no_time = Error::New("read boot time: the system gave none");
  const int64_t t = 1797428994;
  const std::string restarted = "the computer has started again since that run";
  struct Row {
    std::string what;
    std::string boot;  // the record's
    std::optional<int64_t> booted;
    Result<std::string> id_now;
    Result<int64_t> time_now;
    bool program_was_missing;
    std::string outdated;  // "" holds
  };
  const std::vector<Row> rows = {
      {"the same boot", "boot-7", t, std::string("boot-7"), t, false, ""},
      {"another boot", "boot-7", t, std::string("boot-8"), t + 600, false, restarted},
      {"the same boot, the clock stepped since", "boot-7", t, std::string("boot-7"), t - 3600,
       false, ""},
      {"another boot that began in the same second", "boot-7", t, std::string("boot-8"), t, false,
       restarted},
      {"another boot, the install folder was missing", "boot-7", t, std::string("boot-8"), t + 600,
       true, ""},
      {"no identifier: the same boot", "", t, no_id, t, false, ""},
      {"no identifier: the same boot, read a second apart", "", t, no_id, t + 1, false, ""},
      {"no identifier: the same boot, at the tolerance", "", t, no_id,
       t - kBootTimeToleranceSeconds, false, ""},
      {"no identifier: a later boot", "", t, no_id, t + kBootTimeToleranceSeconds + 1, false,
       restarted},
      {"no identifier now: the boot time decides", "boot-7", t, no_id, t, false, ""},
      {"no identifier now, a later boot", "boot-7", t, no_id, t + 600, false, restarted},
      {"an identifier now, none in the record", "", t, std::string("boot-7"), t + 600, false,
       restarted},
      {"no boot (an older setup)", "", std::nullopt, std::string("boot-7"), t, false,
       "it does not name the boot it was written in, so the service may have run since"},
      {"no boot (an older setup), no identifier now", "", std::nullopt, no_id, t, false,
       "it does not name the boot it was written in, so the service may have run since"},
      {"no boot, the install folder was missing", "", std::nullopt, no_id, t, true, ""},
      {"only an identifier, which cannot be read now", "boot-7", std::nullopt, no_id, t, false,
       "read boot id: no such value"},
      {"neither can be read now", "boot-7", t, no_id, no_time, false,
       "read boot id: no such value; read boot time: the system gave none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const StoppedServiceRecord record{platform::kServiceRunning, kStage, row.boot, row.booted};
    std::optional<std::string> outdated = ServiceRecordOutdated(
        record, CurrentBoot{row.id_now, row.time_now}, row.program_was_missing);
    EXPECT_EQ(outdated.value_or(""), row.outdated);
  }
}

std::string UniqueLockName() {
  std::random_device rd;
  return "Global\\TavruneRecordTest" + std::to_string(rd()) + std::to_string(rd());
}

// The agent service, when it starts, removes the record beside its install
// folder, except while a setup run holds the setup lock (that run started
// the service itself and removes its own record).
TEST(ServiceRecordTest, TheServiceRemovesTheRecordWhenItStartsUnlessASetupRuns) {
  TempDir dir;
  const std::string install = nativepath::Join(dir.path().string(), "Agent");
  const std::string lock_name = UniqueLockName();
  ASSERT_FALSE(WriteServiceRecord(install, {platform::kServiceRunning, kStage, "boot-1"}));
  {
    auto setup = AcquireNamedSetupLock(lock_name, std::chrono::milliseconds(0));
    ASSERT_TRUE(setup.ok()) << setup.error().message();
    ASSERT_FALSE(runtime::ForgetSetupServiceRecord(install, lock_name));
    auto kept = ReadServiceRecord(install);
    ASSERT_TRUE(kept.ok());
    EXPECT_TRUE(kept->has_value());
  }
  ASSERT_FALSE(runtime::ForgetSetupServiceRecord(install, lock_name));
  EXPECT_FALSE(fs::exists(PathFromUtf8(ServiceRecordPath(install))));
  // Nothing to remove, and the lock free for the next setup.
  ASSERT_FALSE(runtime::ForgetSetupServiceRecord(install, lock_name));
  auto next = AcquireNamedSetupLock(lock_name, std::chrono::milliseconds(0));
  EXPECT_TRUE(next.ok());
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
