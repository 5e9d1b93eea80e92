#include "platform/machine_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/nativepath.h"

namespace tavrune::platform {
namespace {

class ScopedProgramData {
 public:
  explicit ScopedProgramData(std::optional<std::string> value) : old_(GetEnv("ProgramData")) {
    SetEnv("ProgramData", value);
  }
  ~ScopedProgramData() { SetEnv("ProgramData", old_); }

 private:
  std::optional<std::string> old_;
};

// One rule for every caller: the data root is where the program opens files
// (the platform's own joins) and compares equal to its Windows spelling.
TEST(MachinePathsTest, DataRootIsOpenedAndComparedByOneRule) {
  ScopedProgramData env(std::string(" C:\\ProgramData \t"));
  EXPECT_EQ(ProgramDataDir(), "C:\\ProgramData");
  EXPECT_EQ(MachineDataRoot(), nativepath::Join("C:\\ProgramData", "Tavrune", "Agent"));
  EXPECT_EQ(MachineDashboardDir(),
            nativepath::Join("C:\\ProgramData", "Tavrune", "AgentDashboard"));
  EXPECT_TRUE(SameMachinePath(MachineDataRoot(), "c:\\programdata\\tavrune\\agent\\"));
  EXPECT_TRUE(SameMachinePath(MachineDataRoot(), "C:/ProgramData/Tavrune/Agent"));
  EXPECT_FALSE(SameMachinePath(MachineDataRoot(), MachineDashboardDir()));
  EXPECT_FALSE(SameMachinePath("", ""));
  EXPECT_TRUE(IsInsideMachineDataRoot("C:\\ProgramData\\Tavrune\\Agent\\state\\credential.dpapi"));
  EXPECT_TRUE(IsInsideMachineDataRoot(MachineDataRoot()));
  EXPECT_FALSE(IsInsideMachineDataRoot("C:\\ProgramData\\Tavrune\\AgentDashboard\\snapshot.json"));
  EXPECT_FALSE(IsInsideMachineDataRoot(""));
}

}  // namespace
}  // namespace tavrune::platform
