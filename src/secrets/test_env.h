// Test helpers of the secrets package: a private ProgramData folder and, on
// Linux, a private machine key for each test.
#pragma once

#include <optional>
#include <string>

#include "platform/data_protection.h"
#include "platform/known_folders.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrune::secrets {

using testing::ScopedEnv;

// ProgramData and the machine key file point into a fresh folder.
class MachineTestEnv {
 public:
  MachineTestEnv()
      : program_data_("ProgramData", dir_.Join("ProgramData")),
        key_(std::string(platform::kMachineKeyFileEnv), dir_.Join("key/machine.key")) {
    // As when the system cannot name the folder: the variable decides.
    platform::SetKnownFolderSourceForTesting(
        [](platform::KnownFolder) -> std::optional<std::string> { return std::nullopt; });
  }
  ~MachineTestEnv() { platform::SetKnownFolderSourceForTesting(nullptr); }

  const testing::TempDir& dir() const { return dir_; }
  std::string ProgramData() const { return dir_.Join("ProgramData"); }
  std::string MachineRoot() const { return dir_.Join("ProgramData/Tavrune/Agent"); }
  std::string DashboardDir() const { return dir_.Join("ProgramData/Tavrune/AgentDashboard"); }

 private:
  testing::TempDir dir_;
  ScopedEnv program_data_;
  ScopedEnv key_;
};

}  // namespace tavrune::secrets
