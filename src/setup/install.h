// The install and uninstall transactions of one scope. An install turns the
// embedded payload into the install folder, writes the configuration,
// registers the programs with the shell and the system and returns the agent
// to its prior state; until its commit point every change is undone when a
// later step fails, and the undo steps' own failures are joined after the
// first error. An uninstall has no rollback; its one repair is that an
// all-users agent service it stopped but did not delete is returned to its
// recorded state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "identity/identity.h"
#include "platform/machine_paths.h"
#include "setup/data_tree.h"
#include "setup/end_programs.h"
#include "setup/layout.h"
#include "setup/legacy_msi.h"
#include "setup/options.h"
#include "setup/removal.h"
#include "setup/service_ops.h"
#include "setup/setup_lock.h"
#include "setup/shell_registration.h"
#include "setup/staging.h"

namespace tavrune::setup {

// The wait for the installation's programs to end, the instrumentation
// rollback's limit at removal, and the retried removal of a folder.
inline constexpr std::chrono::milliseconds kEndProgramsWait{std::chrono::seconds(15)};
inline constexpr std::chrono::milliseconds kInstrumentationRollbackWait{std::chrono::seconds(300)};
inline constexpr int kRemovalAttempts = 20;
inline constexpr std::chrono::milliseconds kRemovalPause{500};

// Everything the transactions do to the machine. Every empty member (and the
// defaults of the nested records) is the real thing.
struct InstallOps {
  // The package flavour fixed at build time and the embedded payload
  // (nothing in the build without one).
  std::string flavor = "core";
  std::function<std::optional<std::string_view>()> payload;

  // Empty: AcquireSetupLock of the scope.
  std::function<Result<std::unique_ptr<SetupLock>>(std::string_view scope)> acquire_lock;
  ServiceOps services;
  ProcessOps processes;
  ShellOps shell;
  StagingOps staging;  // its `removal` also serves the uninstall's removals
  LegacyMSIOps msi;
  // Empty: ApplyMachineACL.
  ApplyACLFunc apply_acl;
  // Accounts trusted beside the administrators as owners of the machine data
  // root's parent (tests).
  std::set<std::string> trusted_parent_accounts;
  // Empty: secrets::ValidateMachineDataRoot of the machine data root, with
  // the accounts above (tests on a file system that keeps no access lists).
  DataRootValidator validate_data_root;
  // Empty: config::SaveAtomic.
  std::function<Error(const std::string& path, const config::Config& cfg)> save_config;
  // Empty: apm::RollbackAll with the system's changer.
  std::function<Error(const Context& ctx, const std::string& state_path,
                      const std::string& install_dir, bool restart)>
      rollback_instrumentation;
  // Empty: the host's own facts.
  std::optional<identity::HostSource> identity_host;
  // Empty: platform::BootId and platform::BootTime, the boot an agent
  // service record is written in and compared with.
  std::function<Result<std::string>()> boot_id;
  std::function<Result<Time>()> boot_time;
  // Empty: platform::ResolvedPath, by which the setup log's path is compared
  // with the install and data folders (tests fake what the system cannot
  // show them, such as junctions under Wine).
  platform::PathResolver resolve_path;
};

// Installs or upgrades the scope of `layout`. Nothing on success; otherwise
// the first failure joined (one line each) with every failure of the
// rollback, or after the commit point "agent upgrade completed but
// superseded MSI cleanup failed: ...".
Error Install(const InstallLayout& layout, const Options& opts, const InstallOps& ops = {});

// The configuration an install writes: the existing file (defaults when
// missing) with the layout's data folder, the requested controller,
// certificate and profile, and no agent, server or policy id; validated.
Result<config::Config> BuildInstalledConfig(const InstallLayout& layout, const Options& opts);

// Moves the agent and server ids of an older configuration file into the
// identity file (which keeps ids of its own). Nothing when the file holds
// neither.
Error PreserveLegacyConfigIdentity(const std::string& config_path, const std::string& identity_path,
                                   const std::optional<identity::HostSource>& host = std::nullopt);

// Refuses a setup log that names a place in the data folder of `layout`
// other than in its logs folder: the setup's lines would go into the
// agent's own files (its configuration, identity, credentials, queue) and
// break them. Nothing for "" or a log elsewhere. Paths compare by what they
// name (platform::IsInsideMachinePath with `resolve`). The refusal:
//   setup log "<log>" lies in the data folder "<data folder>", which holds
//   the agent's configuration and state; write the log in its logs folder
//   "<data folder>\logs" or outside the data folder
// The setup program checks it for both scopes before it opens the log;
// Install and Uninstall check it for their own scope as well.
Error RefuseLogAmongAgentFiles(const InstallLayout& layout, std::string_view log_path,
                               const platform::PathResolver& resolve = {});

// Removes the scope of `layout` (with `purge` its data folder too).
Error Uninstall(const InstallLayout& layout, const Options& opts, const InstallOps& ops = {});

}  // namespace tavrune::setup
