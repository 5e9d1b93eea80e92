// Test helpers of the secrets package: a private ProgramData folder and, on
// Linux, a private machine key for each test.
#pragma once

#include <optional>
#include <string>

#include "platform/data_protection.h"
#include "platform/env.h"
#include "platform/known_folders.h"
#include "support/temp_dir.h"

namespace tavrune::secrets {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(platform::GetEnv(name_)) {
    platform::SetEnv(name_, value);
  }
  ~ScopedEnv() { platform::SetEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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
