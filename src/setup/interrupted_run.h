// What a setup run that was cut off (a power cut, a crash, a kill) leaves
// beside the install folder, and how the next run takes it up.
//
// The folder swap renames the install folder to "<stage>.previous" and the
// staging folder into its place: a run cut off between the two leaves no
// install folder, only that backup. The next run puts the backup back before
// anything else, and a ".previous" folder is never removed while the install
// folder is missing (it may hold the only copy of the programs).
//
// Before an all-users run stops the agent service it records the service's
// state beside the staging folders, in ".tavrune-agent-setup-service", with
// the boot of the computer it was written in: the boot identifier where the
// system keeps one, and the time the boot began, which every supported
// system tells. A run that finds that record and a stopped service takes
// the state from the record (the service was stopped by the cut-off run,
// not by an administrator), and removes the record once the service is back
// in that state. The record holds only while nothing has run the service
// since: the service removes it when it starts
// (runtime::ForgetSetupServiceRecord), and a record of another boot (the
// service may have started at boot from a program that kept it) or one that
// names no boot (an older setup's) is not taken, unless the install folder
// was missing until the run put the cut-off run's backup back (the service
// had no program to run).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/agent_service.h"
#include "setup/staging.h"

namespace tavrune::setup {

inline constexpr std::string_view kServiceRecordName = runtime::kSetupServiceRecordName;

// The agent service as a run found it before it stopped it.
struct StoppedServiceRecord {
  uint32_t state = 0;  // platform::kService*
  std::string stage;   // the run's staging folder name (its backup: stage + ".previous")
  // The boot it was written in (platform::BootId); empty when the system did
  // not tell, and in records of older setups.
  std::string boot;
  // When that boot began (platform::BootTime, seconds since 1970); none when
  // the system did not tell, and in records of older setups.
  std::optional<int64_t> booted;

  bool operator==(const StoppedServiceRecord&) const = default;
};

// The boot a run writes its record in and compares records with.
struct CurrentBoot {
  Result<std::string> id = std::string();  // platform::BootId
  Result<int64_t> time = int64_t{0};       // platform::BootTime
};

// Two readings of the boot time this far apart or closer name one boot: a
// reading rounds to the second, and a later boot begins well after the
// earlier one (a setup ran in it).
inline constexpr int64_t kBootTimeToleranceSeconds = 5;

// "<parent of install_dir>\.tavrune-agent-setup-service".
std::string ServiceRecordPath(const std::string& install_dir);

// Written through a flushed temporary file that replaces it in one step.
Error WriteServiceRecord(const std::string& install_dir, const StoppedServiceRecord& record);

// Nothing when there is none. A link, anything but a small regular file, or
// a text that is not a record is an error.
Result<std::optional<StoppedServiceRecord>> ReadServiceRecord(const std::string& install_dir);

// A missing record is no error.
Error RemoveServiceRecord(const std::string& install_dir);

// When `install_dir` is missing and a plain folder "<stage>.previous" lies
// beside it, renames that folder back (the one of `stage` when it is there,
// else the most recently changed) and returns its former path; an empty text
// when there is nothing to put back.
Result<std::string> RestoreInterruptedSwap(const std::string& install_dir, std::string_view stage,
                                           const StagingOps& ops = {});

// Why the state of `record` no longer holds for the service, or nothing when
// it still does. `boot_now` is the current boot: the boot identifiers decide
// when both are known, else the boot times (within
// kBootTimeToleranceSeconds). `program_was_missing`: the run found no
// install folder and put the backup of the record's own run back.
std::optional<std::string> ServiceRecordOutdated(const StoppedServiceRecord& record,
                                                 const CurrentBoot& boot_now,
                                                 bool program_was_missing);

// "running", "paused", "stopped", or "in state <n>" for the passing states.
std::string ServiceStateName(uint32_t state);

}  // namespace tavrune::setup
