// The install folder is never written in place: a new one is built beside it
// (the staging folder), swapped in with two renames, and the prior folder is
// kept as a backup until the install is committed, so that a rollback can put
// it back. The configuration file, which lives in the data folder, has a
// byte-for-byte snapshot of its own.
//
// Names beside the install folder, in its parent folder:
//   .tavrune-agent-stage-<random>            the staging folder
//   .tavrune-agent-stage-<random>.previous   the prior install folder
//   .tavrune-agent-stage-<random>.failed     a failed install, during a rollback
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "setup/removal.h"

namespace tavrune::setup {

inline constexpr std::string_view kStagePrefix = ".tavrune-agent-stage-";
inline constexpr std::string_view kCommandWrapperName = "tavrune-agentctl.cmd";
// Runs the service program beside it with all its arguments.
inline constexpr std::string_view kCommandWrapper = "@\"%~dp0tavrune-agent.exe\" %*\r\n";
inline constexpr std::string_view kUninstallerName = "TavruneAgentSetup.exe";

// One verified entry of the payload archive.
struct StagedFile {
  std::string name;  // the archive entry name
  std::string data;
  uint32_t mode = 0644;
};

// The steps that tests replace.
struct StagingOps {
  // The running setup program, copied in as the uninstaller.
  std::function<Result<std::string>()> self_path;  // empty: the running executable
  std::function<Error(const std::string& from, const std::string& to)> rename =
      platform::RenamePath;
  RemovalOps removal;
};

// Builds the staging folder beside `install_dir` with the files (each under
// its CanonicalPayloadName, the name the payload check knew it by), the
// command wrapper and, unless the files carry the setup program, a copy of
// the running program as the uninstaller. Returns the staging folder; on
// failure nothing of it is left.
Result<std::string> StageInstallPayloads(const std::vector<StagedFile>& files,
                                         const std::string& install_dir,
                                         const StagingOps& ops = {});

// Writes the running setup program's bytes to `path` with mode 0755.
Error CopySelf(const std::string& path, const StagingOps& ops = {});

// A swapped-in install folder and what it replaced.
struct InstallDirectoryTransaction {
  std::string install_dir;
  std::string stage_dir;
  std::string backup_dir;    // stage_dir + ".previous"
  bool had_install = false;  // a prior folder was moved to backup_dir

  // Puts the prior state back: the new folder goes (through a quarantine
  // beside it) and the backup, when there was one, returns.
  Error Rollback(const StagingOps& ops = {}) const;
  // After the commit: removes the backup, retrying 20 times 250 ms apart and
  // then scheduling it for deletion at restart.
  Error CleanupBackup(const StagingOps& ops = {}) const;
};

// Moves the install folder (when there is one; never a file or a link) to the
// backup name and the staging folder into its place. The staging folder must
// be a generated sibling of the install folder. No transaction on failure; a
// prior folder that was moved aside is moved back.
Result<InstallDirectoryTransaction> ActivateStagedInstall(const std::string& stage_dir,
                                                          const std::string& install_dir,
                                                          const StagingOps& ops = {});

// Whether `name` is one that an install run makes beside the install folder:
// the staging folder (".tavrune-agent-stage-" and 32 hexadecimal digits) or
// that name followed by ".previous" or ".failed"; letter case aside.
bool IsSetupLeftoverName(std::string_view name);

// Removes what killed install runs left beside `install_dir`: the entries of
// its parent whose names IsSetupLeftoverName accepts and that are plain
// folders (a link of such a name is left alone and never followed), each
// through ops.remove_tree. One that stays (a program in it still runs) is
// scheduled for deletion at restart (ScheduleDeleteOnReboot). Unless the
// caller removes the installation, a backup of a prior install folder
// ("<stage>.previous") is kept while the install folder is missing: it may
// be the only copy of the programs (see interrupted_run.h). Nothing fails
// the caller: every leftover removed, scheduled, skipped or kept is told to
// `log`, one line each.
enum class LeftoverBackups { kKeepWhileInstallMissing, kRemove };
void RemoveSetupLeftovers(const std::string& install_dir,
                          const std::function<void(std::string_view)>& log,
                          const RemovalOps& ops = {},
                          LeftoverBackups backups = LeftoverBackups::kKeepWhileInstallMissing);

// "<context>: <err>", or no error for no error.
Error WrapInstallerRecoveryError(std::string_view context, const Error& err);

// A file's content and permission bits, to put it back as it was.
struct FileSnapshot {
  std::string path;
  bool existed = false;
  std::string data;
  uint32_t mode = 0;

  // Writes the content back through a flushed temporary file in the same
  // folder that replaces the file in one write-through step (or deletes the
  // file when it did not exist). No temporary file is left behind. A file
  // that still has the captured content and permission bits is not touched.
  Error Restore() const;
};

// A missing file is a snapshot that says so; anything but a regular file is
// refused.
Result<FileSnapshot> CaptureFileSnapshot(const std::string& path);

}  // namespace tavrune::setup
