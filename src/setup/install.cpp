#include "setup/install.h"

#include <utility>
#include <vector>

#include "apm/instrumentation.h"
#include "base/strings.h"
#include "base/version.h"
#include "platform/boot_clock.h"
#include "platform/fs.h"
#include "platform/host_info.h"
#include "platform/machine_paths.h"
#include "platform/nativepath.h"
#include "platform/process.h"
#include "platform/service_query.h"
#include "runtime/paths.h"
#include "secrets/machine_acl.h"
#include "setup/agent_service.h"
#include "setup/interrupted_run.h"
#include "setup/managed_apps.h"
#include "setup/moved_data.h"
#include "setup/payload.h"
#include "setup/progress.h"
#include "setup/relaunch.h"

namespace tavrune::setup {
namespace {

bool MachineScope(const InstallLayout& layout) {
  return layout.Scope == "machine";
}

Result<std::unique_ptr<SetupLock>> TakeLock(const InstallOps& ops, std::string_view scope) {
  return ops.acquire_lock ? ops.acquire_lock(scope) : AcquireSetupLock(scope);
}

// The shell steps log to the setup log unless a test listens itself.
ShellOps ShellFor(const InstallOps& ops, const Options& opts) {
  ShellOps shell = ops.shell;
  if (!shell.log) shell.log = [opts](std::string_view line) { LogStep(opts, line); };
  return shell;
}

std::set<std::string> EndInstallationPrograms(const InstallLayout& layout, const InstallOps& ops) {
  return TerminateInstallationPrograms(layout.InstallDir, layout.DataDir, kEndProgramsWait,
                                       ops.processes);
}

// A process's working folder cannot be renamed or removed on Windows: a
// setup started with its working folder inside the install folder (from a
// console there, or by a program that passed its own on) moves to the
// system folder (Linux: the install folder's parent) before it swaps or
// removes the install folder.
Error LeaveInstallFolder(const InstallLayout& layout, const Options& opts, const InstallOps& ops) {
  auto left = LeaveFolders({layout.InstallDir}, ops.resolve_path);
  if (!left.ok()) return left.error();
  if (left->empty()) return {};
  auto now = platform::WorkingDirectory();
  LogStep(opts, "Moved the working folder out of the install folder, from " + Quote(*left) +
                    " to " + Quote(now.ok() ? *now : std::string("?")));
  return {};
}

// A setup log in a folder that the run replaces or removes would go with
// that folder (moved aside and deleted at the next restart), and the job
// that asked for it would find none; one among the agent's own files would
// break them (RefuseLogAmongAgentFiles). Such a run is refused before it
// changes anything. Paths compare by what they name (IsInsideMachinePath):
// letter case, separators, "..", a relative path against the working
// folder, device prefixes, administrative shares, short names, trailing
// dots, links and junctions.
Error RefuseLogInRemovedFolder(const InstallLayout& layout, const Options& opts,
                               const InstallOps& ops, bool removal) {
  if (opts.logPath.empty()) return {};
  auto refusal = [&opts](std::string_view folder, const std::string& dir, std::string_view how) {
    return Error::New("setup log " + Quote(opts.logPath) + " lies in the " + std::string(folder) +
                      " " + Quote(dir) + ", which " + std::string(how) +
                      "; write the log outside it");
  };
  if (platform::IsInsideMachinePath(layout.InstallDir, opts.logPath, ops.resolve_path)) {
    return refusal("install folder", layout.InstallDir,
                   removal ? "this removal deletes" : "this installation replaces");
  }
  if (Error e = RefuseLogAmongAgentFiles(layout, opts.logPath, ops.resolve_path)) return e;
  if (removal && opts.purge &&
      platform::IsInsideMachinePath(layout.DataDir, opts.logPath, ops.resolve_path)) {
    return refusal("data folder", layout.DataDir, "/purge deletes");
  }
  return {};
}

// What killed runs left beside the install folder is acted on, in
// all-users scope, only in a parent folder that only administrators
// control. No error when it may be; kNotExist when there is no parent.
Error CheckBesideInstall(const InstallLayout& layout, const InstallOps& ops) {
  if (!MachineScope(layout)) return {};
  const std::string parent = nativepath::Dir(nativepath::Clean(layout.InstallDir));
  auto info = ops.staging.removal.stat(parent);
  if (!info.ok()) return info.error();
  if (!info->exists) return Error::New(parent + " does not exist", ErrorKind::kNotExist);
  return secrets::ValidateMachineDataParent(parent, kAgentServiceName, ops.trusted_parent_accounts);
}

// What killed runs left beside the install folder goes (a removal takes
// their backups of the install folder too).
void RemoveLeftoversBesideInstall(const InstallLayout& layout, const Options& opts,
                                  const InstallOps& ops, bool removal) {
  auto log = [&opts](std::string_view line) { LogStep(opts, line); };
  if (Error e = CheckBesideInstall(layout, ops)) {
    if (!IsKind(e, ErrorKind::kNotExist)) {
      log("Did not look for leftovers of earlier setup runs: " + e.message());
    }
    return;
  }
  RemoveSetupLeftovers(
      layout.InstallDir, log, ops.staging.removal,
      removal ? LeftoverBackups::kRemove : LeftoverBackups::kKeepWhileInstallMissing);
}

// An install adopts an existing machine data root only when it is the
// protected folder an earlier install made; a missing one is made later.
Error RefuseUntrustedMachineDataRoot(const InstallLayout& layout, const InstallOps& ops) {
  auto info = platform::StatNoFollow(layout.DataDir);
  if (!info.ok()) return info.error();
  if (!info->exists) return {};
  return CheckMachineDataRoot(layout.DataDir, kAgentServiceName, ops.trusted_parent_accounts,
                              ops.validate_data_root);
}

// The setup an agent starts for its own update installs only over the
// installation that agent runs from. One removed while the run waited for
// the setup lock (an administrator's removal, which also ended the agent)
// stays removed: the run changes nothing and fails.
Error RefuseUpdateWithoutInstallation(const InstallLayout& layout) {
  const std::string program = nativepath::Join(layout.InstallDir, kAgentProgramName);
  auto info = platform::StatNoFollow(program);
  if (!info.ok())
    return Wrap("look for the installation the agent's update replaces", info.error());
  if (info->exists) return {};
  return Error::New("the agent's update found no installation to update: " + Quote(program) +
                    " is missing (the agent was removed while this update waited); nothing was "
                    "changed");
}

std::vector<StagedFile> StagedFiles(std::vector<PayloadFile>&& files) {
  std::vector<StagedFile> staged;
  staged.reserve(files.size());
  for (PayloadFile& f : files) {
    staged.push_back(StagedFile{std::move(f.Name), std::move(f.Data), f.Mode});
  }
  return staged;
}

// When the current boot began, in seconds since 1970.
Result<int64_t> BootSeconds(const InstallOps& ops) {
  Result<Time> booted = ops.boot_time ? ops.boot_time() : platform::BootTime();
  if (!booted.ok()) return booted.error();
  return std::chrono::floor<std::chrono::seconds>(booted->time_since_epoch()).count();
}

// One install run: the state it must undo, and its steps.
class InstallRun {
 public:
  InstallRun(const InstallLayout& layout, const Options& opts, const InstallOps& ops)
      : layout_(layout),
        opts_(opts),
        ops_(ops),
        shell_(ShellFor(ops, opts)),
        boot_{ops.boot_id ? ops.boot_id() : platform::BootId(), BootSeconds(ops)} {}

  Error Run() {
    Error err = Steps();
    if (armed_ && !committed_) err = Rollback(err);
    if (remove_stage_ && !stage_dir_.empty()) (void)ops_.staging.removal.remove_tree(stage_dir_);
    RemoveOwnServiceRecord();
    return err;
  }

 private:
  Error Steps() {
    const bool machine = MachineScope(layout_);
    LogStep(opts_, std::string("Installing ") + kProductName + " " + kAgentVersion + " (" +
                       layout_.Scope + ")");
    RecoverInterruptedRun();
    if (opts_.agentUpdate) {
      if (Error e = RefuseUpdateWithoutInstallation(layout_)) return e;
    }
    if (Error e = RefuseLogInRemovedFolder(layout_, opts_, ops_, false)) return e;

    auto files = PreflightInstall(
        opts_, ops_.payload ? ops_.payload() : std::optional<std::string_view>(), ops_.flavor);
    if (!files.ok()) return files.error();
    // Nothing under the machine data root is read before it is known to be
    // the installation's.
    if (machine) {
      if (Error e = RefuseUntrustedMachineDataRoot(layout_, ops_)) {
        return Wrap("secure machine data directory", e);
      }
    }
    if (Error e = PreflightControllerCA(opts_, layout_.ConfigPath)) return e;
    if (Error e = RefuseMovedDataDir(layout_)) return e;

    auto prepared = BuildInstalledConfig(layout_, opts_);
    if (!prepared.ok()) return Wrap("prepare installed configuration", prepared.error());

    paths_ = runtime::NewPaths(layout_.DataDir);
    const std::string& state_path = paths_.APMInstrumentationState;

    if (TrimSpace(ops_.flavor) == "core") {
      auto count = apm::ManagedInstrumentationCount(state_path);
      if (!count.ok()) {
        return Wrap("inspect APM instrumentation before installing server monitoring only",
                    count.error());
      }
      if (Error e = RequireFlavorSupportsConfig(ops_.flavor, *count, *prepared)) return e;
    }

    RemoveLeftoversBesideInstall(layout_, opts_, ops_, false);
    if (Error e = LeaveInstallFolder(layout_, opts_, ops_)) return e;
    auto stage = StageInstallPayloads(StagedFiles(std::move(files).value()), layout_.InstallDir,
                                      ops_.staging);
    if (!stage.ok()) return stage.error();
    stage_dir_ = *stage;
    remove_stage_ = true;

    if (Error e = ReadTargets("inspect managed IIS instrumentation before upgrade",
                              "inspect managed Windows-service instrumentation before upgrade")) {
      return e;
    }

    armed_ = true;

    if (machine) {
      // Before the service stops, its state is recorded for a run that
      // follows one cut off before the service is back.
      auto record_state = [this](const AgentServiceState& found) -> Error {
        return Wrap("record the agent service's state before stopping it",
                    WriteServiceRecord(
                        layout_.InstallDir,
                        {StateOwed(found.state), nativepath::Base(stage_dir_),
                         boot_.id.ok() ? *boot_.id : std::string(),
                         boot_.time.ok() ? std::optional<int64_t>(*boot_.time) : std::nullopt}));
      };
      Error quiesced = QuiesceAgentServiceForInstall(&service_, ops_.services, record_state);
      TakeStateFromInterruptedRun();
      if (quiesced) return quiesced;
    }
    had_programs_ = Exists(layout_.InstallDir);
    ended_ = EndInstallationPrograms(layout_, ops_);
    programs_ended_ = true;

    if (Error e = ReadTargets("inspect quiesced IIS instrumentation before upgrade",
                              "inspect quiesced Windows-service instrumentation before upgrade")) {
      return e;
    }

    auto snapshot = CaptureFileSnapshot(layout_.ConfigPath);
    if (!snapshot.ok()) return snapshot.error();
    config_snapshot_ = std::move(snapshot).value();

    // Nothing is written under the machine data root before it is known to
    // be a folder that only administrators control, below one that only
    // they can rename.
    if (machine) {
      if (Error e = PrepareMachineDataRoot(layout_.DataDir, kAgentServiceName,
                                           ops_.trusted_parent_accounts, ops_.validate_data_root)) {
        return Wrap("secure machine data directory", e);
      }
    }

    if (Error e = PreserveLegacyConfigIdentity(layout_.ConfigPath, paths_.IdentityFile,
                                               ops_.identity_host)) {
      return Wrap("preserve legacy agent identity before upgrade", e);
    }

    auto cfg = BuildInstalledConfig(layout_, opts_);
    if (!cfg.ok()) return Wrap("prepare quiesced installed configuration", cfg.error());

    if (Error e = RequireFlavorSupportsConfig(
            ops_.flavor, static_cast<int>(iis_targets_.size() + service_targets_.size()), *cfg)) {
      return e;
    }

    if (Error e =
            StopManagedApplications(service_targets_, iis_targets_, &stopped_, ops_.services)) {
      return e;
    }

    auto transaction = ActivateStagedInstall(stage_dir_, layout_.InstallDir, ops_.staging);
    if (!transaction.ok()) return transaction.error();
    transaction_ = std::move(transaction).value();
    remove_stage_ = false;

    if (Error e = platform::CreateDirectories(layout_.ConfigDir, 0755)) return e;

    if (machine) {
      if (Error e = HardenMachineDataTree(layout_.DataDir, kAgentServiceName,
                                          ops_.apply_acl ? ops_.apply_acl : ApplyMachineACL)) {
        return Wrap("secure machine data directory", e);
      }
    }

    restore_config_ = true;
    if (Error e = ops_.save_config ? ops_.save_config(layout_.ConfigPath, *cfg)
                                   : config::SaveAtomic(layout_.ConfigPath, *cfg)) {
      return e;
    }

    if (opts_.noStartMenu) {
      if (!layout_.StartMenuDir.empty())
        (void)ops_.staging.removal.remove_tree(layout_.StartMenuDir);
    } else if (Error e = CreateShortcuts(layout_, shell_)) {
      return e;
    }
    if (Error e = CreateStartupShortcut(layout_, shell_)) return e;

    if (opts_.managedByMSI) {
      (void)DeleteUninstallRegistry(layout_, shell_);
    } else if (Error e = WriteUninstallRegistry(layout_, shell_)) {
      return e;
    }

    if (machine) {
      if (Error e = PutAgentServiceInPlace(&service_, layout_, ops_.services)) return e;
      const std::string program = nativepath::Join(layout_.InstallDir, kAgentProgramName);
      auto info = platform::StatNoFollow(program);
      if (!info.ok() || !info->exists) {
        return Error::New("the agent service has no program to run: " + Quote(program) +
                          " is missing");
      }
      service_settled_ = true;
    } else if (Error e = LaunchUserRunner(layout_, shell_)) {
      return e;
    }

    if (Error e = StartManagedIISPools(stopped_.pools, ops_.services)) {
      return Wrap("restart managed IIS application pools after profiler upgrade", e);
    }
    if (Error e = StartManagedWindowsServices(stopped_.services, ops_.services)) {
      return Wrap("restart managed application services after profiler upgrade", e);
    }

    // The commit point: nothing after it is undone.
    stopped_ = {};
    committed_ = true;
    // Nothing after it stops the service again.
    RemoveOwnServiceRecord();

    if (Error e = RemoveLegacyMSIRegistrations(shell_.log, opts_, machine, ops_.msi)) {
      return Wrap("agent upgrade completed but superseded MSI cleanup failed", e);
    }
    RemoveLegacyRuntime(layout_);
    // Both scopes on one computer enroll with its one identity: the log
    // says so, and which of the other scope's shortcuts went.
    const std::vector<ShellEntry> removed = RemoveOppositeScopeShortcuts(layout_);
    for (const std::string& line :
         OtherScopeNotices(layout_, OtherScopeInstallation(layout_), removed)) {
      LogStep(opts_, line);
    }
    if (Error e = transaction_->CleanupBackup(ops_.staging)) {
      LogStep(opts_, "Installation completed, but cleanup of the prior payload was deferred: " +
                         e.message());
    }
    LogStep(opts_, std::string(kProductName) + " installed successfully.");
    return Error();
  }

  // Once the service is in the state this run owes it for good (after the
  // commit point or the rollback), the record a run leaves for its
  // successor goes.
  void RemoveOwnServiceRecord() {
    if (!service_settled_ || record_removed_) return;
    record_removed_ = true;
    if (Error e = RemoveServiceRecord(layout_.InstallDir)) {
      LogStep(opts_, "Could not remove " + Quote(ServiceRecordPath(layout_.InstallDir)) + ": " +
                         e.message());
    }
  }

  // A run that follows one cut off after it had stopped the agent service:
  // the install folder that run moved aside is put back before anything
  // else, and the service's state before that run is read from its record.
  void RecoverInterruptedRun() {
    auto log = [this](std::string_view line) { LogStep(opts_, line); };
    if (Error e = CheckBesideInstall(layout_, ops_)) {
      if (!IsKind(e, ErrorKind::kNotExist)) {
        log("Did not look for what an interrupted setup run left: " + e.message());
      }
      return;
    }
    std::optional<StoppedServiceRecord> record;
    if (MachineScope(layout_)) {
      auto read = ReadServiceRecord(layout_.InstallDir);
      if (!read.ok()) {
        log("Ignored the agent service record of an interrupted setup run: " +
            read.error().message());
      } else {
        record = *read;
      }
    }
    const std::string stage = record ? record->stage : "";
    auto restored = RestoreInterruptedSwap(layout_.InstallDir, stage, ops_.staging);
    if (!restored.ok()) {
      log("Could not put back the installation that an interrupted setup run had moved aside: " +
          restored.error().message());
    } else if (!restored->empty()) {
      log("Recovered the installation that an interrupted setup run had moved aside: " +
          Quote(*restored) + " is " + Quote(layout_.InstallDir) + " again");
    }
    if (!record) return;
    // The service had no program to run while its install folder was the
    // cut-off run's backup.
    const bool program_was_missing =
        restored.ok() && !stage.empty() &&
        ToLowerAscii(nativepath::Base(*restored)) == ToLowerAscii(stage + ".previous");
    if (auto outdated = ServiceRecordOutdated(*record, boot_, program_was_missing)) {
      log("Ignored the agent service record of an interrupted setup run: " + *outdated +
          "; the agent service keeps its current state");
      return;
    }
    inherited_state_ = record->state;
  }

  // The state the service is owed: a stopped service that a cut-off run had
  // stopped goes back to the state recorded before that run; one an
  // administrator stopped (or started again since) keeps its own.
  uint32_t StateOwed(uint32_t found) const {
    return inherited_state_ && found == platform::kServiceStopped ? *inherited_state_ : found;
  }

  void TakeStateFromInterruptedRun() {
    if (!service_.prior.existed) return;
    const uint32_t owed = StateOwed(service_.prior.state);
    if (owed == service_.prior.state) return;
    LogStep(opts_,
            "The agent service was stopped by an interrupted setup run; it returns to "
            "its state before that run: " +
                ServiceStateName(owed));
    service_.prior.state = owed;
  }

  Error ReadTargets(std::string_view iis_prefix, std::string_view service_prefix) {
    auto iis = ManagedIISTargets(paths_.APMInstrumentationState);
    if (!iis.ok()) return Wrap(iis_prefix, iis.error());
    auto services = ManagedWindowsServiceTargets(paths_.APMInstrumentationState);
    if (!services.ok()) return Wrap(service_prefix, services.error());
    iis_targets_ = std::move(iis).value();
    service_targets_ = std::move(services).value();
    return Error();
  }

  // Puts back what the run changed, going on past failures; they follow
  // `first` one a line.
  Error Rollback(const Error& first) {
    const bool machine = MachineScope(layout_);
    std::vector<Error> failed;
    if (transaction_) {
      failed.push_back(
          Wrap("quiesce managed applications for install rollback",
               QuiesceManagedTargetsForRollback(service_targets_, iis_targets_, ops_.services)));
    }
    if (machine && (service_.restore || transaction_)) {
      AgentServiceState ignored;
      failed.push_back(
          Wrap("quiesce agent for install rollback", QuiesceAgentService(&ignored, ops_.services)));
    }
    if (transaction_) {
      EndInstallationPrograms(layout_, ops_);
      failed.push_back(transaction_->Rollback(ops_.staging));
    }
    if (restore_config_) failed.push_back(config_snapshot_.Restore());
    // The failure line is in the setup log, and the log closed, before the
    // agent comes back: the agent reads why at its start.
    FinishProgressLogNow(Join({first, Join(failed)}));
    const auto [runner, runner_args] = UserRunnerCommand(layout_);
    if (machine) {
      Error restored = RestoreAgentService(service_, ops_.services);
      if (!restored && service_.restore) service_settled_ = true;
      failed.push_back(restored);
    } else if (programs_ended_ && had_programs_) {
      failed.push_back(Wrap("restore prior user agent", LaunchUserRunner(layout_, shell_)));
    }
    // A dashboard this run ended starts again, where it is a program of
    // its own (not the per-user runner).
    const bool dashboard_separate =
        machine || ToLowerAscii(nativepath::Base(runner)) != std::string(kDashboardProgramName);
    if (ended_.count(std::string(kDashboardProgramName)) != 0 && dashboard_separate &&
        Exists(nativepath::Join(layout_.InstallDir, kDashboardProgramName))) {
      failed.push_back(Wrap("restore the dashboard", LaunchDashboard(layout_, shell_, true)));
    }
    failed.push_back(Wrap("restore managed IIS pools after install rollback",
                          StartManagedIISPools(stopped_.pools, ops_.services)));
    failed.push_back(Wrap("restore managed services after install rollback",
                          StartManagedWindowsServices(stopped_.services, ops_.services)));
    return Join({first, Join(failed)});
  }

  static bool Exists(const std::string& path) {
    auto info = platform::StatNoFollow(path);
    return info.ok() && info->exists;
  }

  const InstallLayout& layout_;
  const Options& opts_;
  const InstallOps& ops_;
  const ShellOps shell_;

  runtime::Paths paths_;
  std::string stage_dir_;
  std::vector<std::string> iis_targets_;
  std::vector<std::string> service_targets_;
  AgentServiceJournal service_;
  FileSnapshot config_snapshot_;
  std::optional<InstallDirectoryTransaction> transaction_;
  StoppedApplications stopped_;
  // The state recorded by a run cut off after it had stopped the agent
  // service, while nothing has run the service since.
  std::optional<uint32_t> inherited_state_;
  // The boot this run records the service's state in.
  CurrentBoot boot_;
  // The programs of the installation this run ended (lower-cased names).
  std::set<std::string> ended_;
  bool programs_ended_ = false;
  bool had_programs_ = false;  // an install folder was there when they were ended
  // The agent service is in the state the run owes it.
  bool service_settled_ = false;
  bool record_removed_ = false;
  bool armed_ = false;
  bool remove_stage_ = false;
  bool restore_config_ = false;
  bool committed_ = false;
};

// The end of a removal that left an untrusted data root alone: the log's
// last lines say what stayed and why, and the run fails (exit code 1603) so
// that a job that ensures the product is absent reports the machine as
// needing an administrator instead of as clean.
Error IncompleteRemoval(const InstallLayout& layout, const Options& opts,
                        const std::string& payloads, const Error& untrusted) {
  auto kept = platform::StatNoFollow(payloads);
  const bool payloads_kept = kept.ok() && kept->exists;
  if (payloads_kept) {
    LogStep(opts, "Kept " + Quote(payloads) +
                      ": applications that were instrumented from it keep loading it, since "
                      "their instrumentation was not rolled back.");
  }
  if (opts.purge) {
    LogStep(opts, "Did not purge " + Quote(layout.DataDir) +
                      ": it is not the folder that the installation protected.");
  }
  std::string what = "uninstall incomplete: left " + Quote(layout.DataDir) + " alone";
  if (payloads_kept) what += " and kept " + Quote(payloads);
  what +=
      opts.purge ? " (no instrumentation rollback, no purge)" : " (no instrumentation rollback)";
  return Wrap(what + "; remove that folder or restore its protection, then uninstall again",
              untrusted);
}

Error RollbackInstrumentation(const InstallOps& ops, const Context& ctx,
                              const std::string& state_path, const std::string& install_dir) {
  if (ops.rollback_instrumentation) {
    return ops.rollback_instrumentation(ctx, state_path, install_dir, true);
  }
  return apm::RollbackAll(ctx, state_path, install_dir, true);
}

// One removal's steps; `prior` and `deleted` feed the repair.
Error UninstallSteps(const InstallLayout& layout, const Options& opts, const InstallOps& ops,
                     AgentServiceState* prior, bool* deleted) {
  if (Error e = RefuseLogInRemovedFolder(layout, opts, ops, true)) return e;
  const bool machine = MachineScope(layout);
  // A standard user can make folders in ProgramData: what lies under a data
  // root that is not the protected folder an install made is not this
  // installation's, and nothing in it is acted on as SYSTEM. A missing root
  // holds nothing to roll back or purge.
  Error untrusted;
  bool absent = false;
  if (machine) {
    auto info = platform::StatNoFollow(layout.DataDir);
    absent = info.ok() && !info->exists;
    if (!absent) {
      untrusted = info.ok()
                      ? CheckMachineDataRoot(layout.DataDir, kAgentServiceName,
                                             ops.trusted_parent_accounts, ops.validate_data_root)
                      : info.error();
    }
    if (untrusted) {
      LogStep(opts, "Leaving " + Quote(layout.DataDir) +
                        " alone (no instrumentation rollback, dashboard snapshot removal or "
                        "purge): " +
                        untrusted.message());
    }
  }
  if (Error e = LeaveInstallFolder(layout, opts, ops)) return e;
  if (machine) {
    if (Error e = QuiesceAgentService(prior, ops.services)) return e;
  }
  EndInstallationPrograms(layout, ops);

  if (!untrusted && !absent) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kInstrumentationRollbackWait);
    ScopedCancel release(cancel);
    const runtime::Paths paths = runtime::NewPaths(layout.DataDir);
    if (Error e =
            RollbackInstrumentation(ops, ctx, paths.APMInstrumentationState, layout.InstallDir)) {
      return Wrap("restore managed application instrumentation before uninstall", e);
    }
  }

  if (machine) {
    if (Error e = UninstallService(ops.services)) return e;
    *deleted = true;
    (void)RemoveServiceRecord(layout.InstallDir);
  }
  if (!untrusted) (void)RemoveMachineDashboardSnapshot(layout.DataDir);
  RemoveShortcuts(layout);
  (void)DeleteUninstallRegistry(layout, ShellFor(ops, opts));

  // Without the rollback, applications may still be instrumented from the
  // install folder: their payloads stay, or those applications would no
  // longer start (a Java service whose -javaagent jar is gone).
  const std::string payloads = apm::InstrumentationBundleRoot(layout.InstallDir);
  if (Error e = untrusted ? RemoveAllWithRetryKeeping(layout.InstallDir, payloads, kRemovalAttempts,
                                                      kRemovalPause, ops.staging.removal)
                          : RemoveAllWithRetry(layout.InstallDir, kRemovalAttempts, kRemovalPause,
                                               ops.staging.removal)) {
    return Wrap("remove install directory", e);
  }
  RemoveLeftoversBesideInstall(layout, opts, ops, true);
  if (untrusted) return IncompleteRemoval(layout, opts, payloads, untrusted);
  if (opts.purge && !absent) {
    if (std::optional<std::string> left = DataDirLeftByPurge(layout)) LogStep(opts, *left);
    if (Error e = RemoveAllWithRetry(layout.DataDir, kRemovalAttempts, kRemovalPause,
                                     ops.staging.removal)) {
      return Wrap("remove data directory", e);
    }
  }
  LogStep(opts, std::string(kProductName) + " uninstalled successfully.");
  return Error();
}

}  // namespace

Error RefuseLogAmongAgentFiles(const InstallLayout& layout, std::string_view log_path,
                               const platform::PathResolver& resolve) {
  if (log_path.empty() || layout.DataDir.empty()) return {};
  if (!platform::IsInsideMachinePath(layout.DataDir, log_path, resolve)) return {};
  const std::string logs = runtime::NewPaths(layout.DataDir).LogDir;
  if (platform::IsInsideMachinePath(logs, log_path, resolve)) return {};
  return Error::New("setup log " + Quote(log_path) + " lies in the data folder " +
                    Quote(layout.DataDir) +
                    ", which holds the agent's configuration and state; write the log in its "
                    "logs folder " +
                    Quote(logs) + " or outside the data folder");
}

Error Install(const InstallLayout& layout, const Options& opts, const InstallOps& ops) {
  auto lock = TakeLock(ops, layout.Scope);
  if (!lock.ok()) return lock.error();
  Error err = InstallRun(layout, opts, ops).Run();
  (*lock)->Release();
  return err;
}

Result<config::Config> BuildInstalledConfig(const InstallLayout& layout, const Options& opts) {
  auto loaded = config::LoadForEdit(layout.ConfigPath);
  if (!loaded.ok()) return loaded.error();
  config::Config cfg = std::move(loaded).value();
  cfg.data_dir = layout.DataDir;
  if (!opts.controllerURL.empty()) {
    auto url = config::NormalizeControllerURL(opts.controllerURL);
    if (!url.ok()) return url.error();
    cfg.controller_url = *url;
  }
  if (!opts.controllerCA.empty()) {
    cfg.security.controller_ca_file = nativepath::Clean(TrimSpace(opts.controllerCA));
    cfg.verify_tls = true;
  }
  Error err;
  if (!opts.profile.empty()) {
    err = config::ApplyProfile(cfg, opts.profile);
  } else if (!opts.apmMode.empty()) {
    std::string profile = std::string(config::kProfileInfrastructure);
    if (opts.apmMode != "disabled") {
      profile = cfg.apm.profile;
      if (profile.empty() || profile == config::kProfileInfrastructure) profile = "combined";
    }
    err = config::ApplyProfile(cfg, profile);
  } else if (cfg.apm.profile != "apm" && config::InfrastructureCollectorsDisabled(cfg)) {
    // Server collectors all off outside the APM-only profile: switch them
    // back on through the profile.
    err = config::ApplyProfile(cfg, cfg.apm.profile.empty() ? "combined" : cfg.apm.profile);
  }
  if (err) return err;
  cfg.agent_id.clear();
  cfg.server_id.clear();
  cfg.policy_id.clear();
  if (Error e = config::Validate(cfg)) return e;
  return cfg;
}

Error PreserveLegacyConfigIdentity(const std::string& config_path, const std::string& identity_path,
                                   const std::optional<identity::HostSource>& host) {
  auto cfg = config::LoadForEdit(config_path);
  if (!cfg.ok()) return cfg.error();
  if (TrimSpace(cfg->agent_id).empty() && TrimSpace(cfg->server_id).empty()) return Error();
  // The identity file is written beside the others; its folder may not
  // exist yet when only the configuration was there.
  if (Error e = platform::CreateDirectories(nativepath::Dir(identity_path), 0755)) return e;
  const Context ctx = Context::Background();
  // A damaged identity file stays as it is: the agent's next start discards
  // the stored credential before it replaces the file. Replaced here, the
  // damage would be gone and the old key sent beside new identifiers.
  bool left_damaged = false;
  auto leave = [&left_damaged](const Error&) {
    left_damaged = true;
    return Error::New("damaged identity file left for the agent's recovery");
  };
  identity::LoadResult loaded =
      identity::LoadOrCreate(ctx, identity_path, cfg->agent_id, cfg->server_id,
                             host ? *host : identity::HostSource::System(), leave);
  if (left_damaged) return Error();
  return loaded.error;
}

Error Uninstall(const InstallLayout& layout, const Options& opts, const InstallOps& ops) {
  auto lock = TakeLock(ops, layout.Scope);
  if (!lock.ok()) return lock.error();
  LogStep(opts, std::string("Uninstalling ") + kProductName + " (" + layout.Scope + ")");
  AgentServiceState prior;
  bool deleted = false;
  Error err = UninstallSteps(layout, opts, ops, &prior, &deleted);
  // The repair: a service stopped for the removal and still there is
  // returned to its recorded state.
  if (err && MachineScope(layout) && prior.existed && !deleted) {
    if (Error e = ResumeExistingAgentService(prior, ops.services)) {
      err = Join({err, Wrap("restart agent after failed uninstall", e)});
    }
  }
  (*lock)->Release();
  return err;
}

}  // namespace tavrune::setup
