/*
 * Builds a new install folder beside the current one, swaps it in with renames, and afterwards
 * either rolls the swap back or deletes the saved prior folder. StageInstallPayloads writes the
 * staging folder, and ActivateStagedInstall turns it into the install folder, returning a
 * transaction whose Rollback or CleanupBackup ends the run. RemoveSetupLeftovers clears staging,
 * backup and quarantine folders that interrupted runs left in the same parent folder. FileSnapshot
 * keeps one file's bytes and permission bits and writes them back through a temporary file. Every
 * rename, removal and self-path lookup goes through StagingOps so that tests can inject failures.
 */
#include "setup/staging.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/strings.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/nativepath.h"
#include "platform/process.h"
#include "setup/payload.h"

namespace tavrune::setup {
namespace {

// Passed to RemoveAllWithRetry by CleanupBackup; a backup that a running program still holds gets
// these retries before it is given up.
constexpr int kBackupRemovalAttempts = 20;
constexpr std::chrono::milliseconds kBackupRemovalPause{250};

// Removes a temporary file or folder on every way out unless kept.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  // An empty path means Keep was called. A removal error is dropped because a destructor has no
  // way to report it.
  ~RemoveOnExit() {
    if (!path_.empty()) (void)platform::RemoveTree(path_);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  // Called only after every step has succeeded, so that the folder or file then outlives this
  // guard.
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

Result<std::string> SelfPath(const StagingOps& ops) {
  // Tests set self_path to a small fake file. When it is empty, the running executable is copied.
  return ops.self_path ? ops.self_path() : platform::SelfExecutablePath();
}

Error NotAFolder(const std::string& path) {
  return Error::New(path + " is not a folder");
}

}  // namespace

Error CopySelf(const std::string& path, const StagingOps& ops) {
  Result<std::string> self = SelfPath(ops);
  if (!self.ok()) return self.error();
  // The whole program is read into memory and then written in one call.
  Result<std::string> data = platform::ReadWholeFile(*self);
  if (!data.ok()) return data.error();
  if (Error err = platform::WriteFileInPlace(path, *data, 0755)) return err;
  // The mode is set again after the write, so the final mode comes from this explicit call.
  return platform::SetFileMode(path, 0755);
}

Result<std::string> StageInstallPayloads(const std::vector<StagedFile>& files,
                                         const std::string& install_dir, const StagingOps& ops) {
  std::string install = nativepath::Clean(install_dir);
  std::string parent = nativepath::Dir(install);
  // Rejects blank input, a bare name and a root. For example, "Agent" cleans to "Agent" with
  // parent ".", and "/" has Dir("/") == "/", which equals install, so both are refused.
  if (TrimSpace(install_dir).empty() || parent == "." || parent == install) {
    return Error::New("invalid installation directory " + Quote(install_dir));
  }
  // The parent must exist before the staging folder can be created in it. Keeping the stage in the
  // same parent lets activation be a plain rename within one folder.
  if (Error err = platform::CreateDirectories(parent, 0755)) {
    return Wrap("create installation parent directory", err);
  }
  // The name starts with kStagePrefix, so a run killed before activation leaves a folder that
  // RemoveSetupLeftovers can recognize later.
  Result<std::string> stage = platform::CreateTempDirectory(parent, kStagePrefix, 0755);
  if (!stage.ok()) return Wrap("create installation staging directory", stage.error());
  // Every early return below removes the half-built staging folder with everything in it.
  RemoveOnExit cleanup(*stage);

  bool has_setup = false;
  for (const StagedFile& file : files) {
    // Each payload is written only under the name the payload check accepted. That name comes back
    // lower-cased, so "Tavrune-Agent.exe" is written as "tavrune-agent.exe" and "./README.txt" as
    // "readme.txt".
    Result<std::string> name = CanonicalPayloadName(file.name);
    if (!name.ok()) return name.error();
    if (*name == "tavruneagentsetup.exe") has_setup = true;
    std::string target = nativepath::Join(*stage, *name);
    // A second guard after canonicalization: the target must lie strictly inside the stage. A name
    // that resolves to the stage folder itself is refused as well.
    if (!winpath::IsInside(*stage, target) || winpath::EqualFold(*stage, target)) {
      return Error::New("installer payload " + Quote(file.name) + " escaped the staging directory");
    }
    // Nested names such as apm/gateway/x.exe need their folders created first.
    if (Error err = platform::CreateDirectories(nativepath::Dir(target), 0755)) {
      return Wrap("create staged payload directory for " + Quote(file.name), err);
    }
    Error err = platform::WriteFileInPlace(target, file.data, file.mode);
    // The mode is set only when the write succeeded. Either failure is reported under the same
    // context.
    if (!err) err = platform::SetFileMode(target, file.mode);
    if (err) return Wrap("stage installer payload " + Quote(file.name), err);
  }
  std::string wrapper = nativepath::Join(*stage, kCommandWrapperName);
  if (Error err = platform::WriteFileInPlace(wrapper, kCommandWrapper, 0644)) {
    return Wrap("stage " + std::string(kCommandWrapperName), err);
  }
  // Only when no payload canonicalizes to the setup program is the running program copied in as
  // the uninstaller. It is written under kUninstallerName with its mixed case, because it does not
  // pass through CanonicalPayloadName.
  if (!has_setup) {
    if (Error err = CopySelf(nativepath::Join(*stage, kUninstallerName), ops)) {
      return Wrap("stage uninstaller", err);
    }
  }
  // From here on, the caller owns the staging folder and must activate it or remove it.
  cleanup.Keep();
  return *stage;
}

bool IsSetupLeftoverName(std::string_view name) {
  // The name is lowered first, so upper-case hex digits and an upper-case prefix are accepted. For
  // example, the prefix followed by 32 hex digits and ".PREVIOUS" is accepted. With 31 digits, or
  // with "x" in place of the digits, it is refused.
  const std::string lower = ToLowerAscii(name);
  std::string_view rest = lower;
  if (!StartsWith(rest, kStagePrefix)) return false;
  rest.remove_prefix(kStagePrefix.size());
  constexpr size_t kRandomDigits = 32;
  if (rest.size() < kRandomDigits) return false;
  for (size_t i = 0; i < kRandomDigits; ++i) {
    const char c = rest[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  rest.remove_prefix(kRandomDigits);
  // Nothing may follow the digits except one of the two suffixes that activation and rollback
  // append.
  return rest.empty() || rest == ".previous" || rest == ".failed";
}

void RemoveSetupLeftovers(const std::string& install_dir,
                          const std::function<void(std::string_view)>& log, const RemovalOps& ops,
                          LeftoverBackups backups) {
  const std::string parent = nativepath::Dir(nativepath::Clean(install_dir));
  // Only the parent's direct entries are examined; nothing is searched recursively.
  auto entries = ops.list(parent);
  if (!entries.ok()) {
    // A missing parent means there is nothing to clear, so it is not logged. Any other listing
    // failure is logged, and the whole sweep is skipped.
    if (!IsKind(entries.error(), ErrorKind::kNotExist)) {
      log("Could not look for leftovers of earlier setup runs: " + entries.error().message());
    }
    return;
  }
  std::vector<std::string> names;
  for (const platform::DirEntry& e : *entries) {
    if (IsSetupLeftoverName(e.name)) names.push_back(e.name);
  }
  // Sorting makes the removal order and the log lines repeatable across runs.
  std::sort(names.begin(), names.end());
  // Without an install folder a backup may hold the only copy of the
  // programs: a run cut off between the swap's two renames.
  auto install = ops.stat(nativepath::Clean(install_dir));
  // A failed stat of the install folder counts as missing too, so in doubt a backup is kept.
  const bool install_missing =
      backups == LeftoverBackups::kKeepWhileInstallMissing && (!install.ok() || !install->exists);
  for (const std::string& name : names) {
    const std::string path = nativepath::Join(parent, name);
    if (install_missing && EndsWith(ToLowerAscii(name), ".previous")) {
      log("Kept " + Quote(path) +
          ": the install folder is missing, and it may hold the only copy of the programs");
      continue;
    }
    auto info = ops.stat(path);
    if (!info.ok()) {
      log("Left " + Quote(path) + " alone: " + info.error().message());
      continue;
    }
    // An entry that vanished between the listing and this stat is skipped without a log line.
    if (!info->exists) continue;
    if (info->is_symlink || !info->is_directory) {
      log("Left " + Quote(path) + " alone: not a plain folder");
      continue;
    }
    // Success is judged by a second stat rather than by the returned error, so a removal that
    // reports an error but leaves nothing behind still counts as removed.
    Error removed = ops.remove_tree(path);
    info = ops.stat(path);
    if (info.ok() && !info->exists) {
      log("Removed leftover of an earlier setup run: " + Quote(path));
      continue;
    }
    // The fallback for a folder that is still present. When scheduling also fails, both errors are
    // joined into one log line.
    if (Error scheduled = ScheduleDeleteOnReboot(path, ops)) {
      log("Could not remove leftover " + Quote(path) + ": " + Join({removed, scheduled}).message());
      continue;
    }
    log("Leftover " + Quote(path) + " is in use; scheduled for deletion at restart" +
        (removed ? ": " + removed.message() : std::string()));
  }
}

Error WrapInstallerRecoveryError(std::string_view context, const Error& err) {
  // Because Wrap of no error gives no error, a recovery step that was never tried or that
  // succeeded adds nothing to a Join.
  return Wrap(context, err);
}

Result<InstallDirectoryTransaction> ActivateStagedInstall(const std::string& stage_dir,
                                                          const std::string& install_dir,
                                                          const StagingOps& ops) {
  InstallDirectoryTransaction tx;
  tx.stage_dir = nativepath::Clean(stage_dir);
  tx.install_dir = nativepath::Clean(install_dir);
  // The backup is named after this run's stage, so each run has its own backup name and a leftover
  // one is recognized by IsSetupLeftoverName.
  tx.backup_dir = tx.stage_dir + ".previous";
  // The parent folders are compared case-insensitively. Requiring a common parent keeps both
  // renames inside one folder.
  if (!winpath::EqualFold(nativepath::Dir(tx.stage_dir), nativepath::Dir(tx.install_dir)) ||
      !StartsWith(ToLowerAscii(nativepath::Base(tx.stage_dir)), kStagePrefix)) {
    return Error::New("staging directory " + Quote(tx.stage_dir) +
                      " is not a generated sibling of " + Quote(tx.install_dir));
  }
  // The stage is examined without following links. A stat failure, a missing stage and a
  // non-folder all end in one context, "installation staging directory is unavailable".
  Result<platform::FileInfo> stage = platform::StatNoFollow(tx.stage_dir);
  Error stage_err = stage.error();
  if (!stage_err && !stage->exists) {
    stage_err = Error::New(tx.stage_dir + " does not exist", ErrorKind::kNotExist);
  } else if (!stage_err && (!stage->is_directory || stage->is_symlink)) {
    stage_err = NotAFolder(tx.stage_dir);
  }
  if (stage_err) return Wrap("installation staging directory is unavailable", stage_err);

  Result<platform::FileInfo> backup = platform::StatNoFollow(tx.backup_dir);
  if (!backup.ok()) return Wrap("inspect installation backup path", backup.error());
  // An existing backup name is refused rather than overwritten, before any rename has happened.
  if (backup->exists)
    return Error::New("installation backup path already exists: " + tx.backup_dir);

  Result<platform::FileInfo> prior = platform::StatNoFollow(tx.install_dir);
  if (!prior.ok()) return Wrap("inspect prior installation", prior.error());
  if (prior->exists) {
    // A file or a link at the install path is never moved, so whatever a link points to stays
    // untouched.
    if (!prior->is_directory || prior->is_symlink) {
      return Error::New("refusing to replace non-directory installation path " +
                        Quote(tx.install_dir));
    }
    if (Error err = ops.rename(tx.install_dir, tx.backup_dir)) {
      return Wrap("preserve prior installation", err);
    }
    // Set only after the first rename succeeded, so Rollback and CleanupBackup touch backup_dir
    // only when it really holds the prior folder.
    tx.had_install = true;
  }
  Error err = ops.rename(tx.stage_dir, tx.install_dir);
  if (!err) return tx;
  Error back;
  // When there was no prior install, back stays empty and only the activation error is returned.
  // With a prior install, a failed swap takes three renames: aside, in (failing) and back.
  if (tx.had_install) back = ops.rename(tx.backup_dir, tx.install_dir);
  return Join(
      {Wrap("activate staged installation", err),
       WrapInstallerRecoveryError("restore prior installation after activation failure", back)});
}

Error InstallDirectoryTransaction::Rollback(const StagingOps& ops) const {
  std::string quarantine = stage_dir + ".failed";
  // A quarantine left by an earlier rollback is cleared first so that the rename into that name
  // can succeed.
  if (Error err = ops.removal.remove_tree(quarantine)) {
    return Wrap("clear failed-install quarantine", err);
  }
  Result<platform::FileInfo> failed = platform::StatNoFollow(install_dir);
  if (!failed.ok()) return Wrap("inspect failed installation", failed.error());
  bool quarantined = false;
  if (failed->exists) {
    // The failed install is moved aside instead of deleted in place, so it can still be returned
    // if the backup cannot be.
    if (Error err = ops.rename(install_dir, quarantine)) {
      return Wrap("quarantine failed installation", err);
    }
    quarantined = true;
  }
  if (had_install) {
    if (Error err = ops.rename(backup_dir, install_dir)) {
      Error back;
      // When the restore fails, the new folder goes back, so the install path is not left empty.
      // The backup stays under its name.
      if (quarantined) back = ops.rename(quarantine, install_dir);
      return Join(
          {Wrap("restore prior installation", err),
           WrapInstallerRecoveryError("put failed installation back after restore failure", back)});
    }
  }
  // The quarantine is removed only after the install path holds the restored folder, or nothing
  // when there was no prior install.
  if (Error err = ops.removal.remove_tree(quarantine)) {
    return Wrap("remove failed installation quarantine", err);
  }
  return {};
}

Error InstallDirectoryTransaction::CleanupBackup(const StagingOps& ops) const {
  // Without a prior install there is no backup, and this is a no-op.
  if (!had_install) return {};
  if (Error err = RemoveAllWithRetry(backup_dir, kBackupRemovalAttempts, kBackupRemovalPause,
                                     ops.removal)) {
    return Wrap("remove prior installation backup", err);
  }
  return {};
}

Result<FileSnapshot> CaptureFileSnapshot(const std::string& path) {
  FileSnapshot snap;
  snap.path = path;
  Result<platform::FileInfo> info = platform::StatNoFollow(path);
  if (!info.ok()) return Wrap("inspect existing file " + Quote(path), info.error());
  // A missing file is a valid snapshot with existed false, and Restore then deletes the file.
  if (!info->exists) return snap;
  if (!info->is_regular || info->is_symlink) {
    return Error::New("refusing to replace non-regular file " + Quote(path));
  }
  // Read through a handle that refuses a link planted since the look.
  Result<platform::HeldFile> file = platform::HeldFile::Open(path);
  Error err = file.error();
  std::string data;
  if (!err) {
    // Reads in 64 KiB chunks until ReadAt returns 0. A 4096-byte file, for example, takes one read
    // of 4096 bytes and one of 0.
    char buf[65536];
    for (uint64_t offset = 0;;) {
      Result<size_t> n = file->ReadAt(offset, buf, sizeof buf);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      data.append(buf, *n);
      offset += *n;
    }
  }
  if (err) return Wrap("read existing file " + Quote(path), err);
  snap.existed = true;
  snap.data = std::move(data);
  // Keeps only the nine permission bits: 04755 becomes 0755.
  snap.mode = info->mode & 0777;
  return snap;
}

Error FileSnapshot::Restore() const {
  // Guards a default-constructed snapshot, which has no path.
  if (TrimSpace(path).empty()) return Error::New("configuration snapshot path is empty");
  // A file that still holds what was captured is left alone: writing it
  // again could only fail (a full disk) and report an undo that was not
  // needed.
  if (existed) {
    Result<FileSnapshot> now = CaptureFileSnapshot(path);
    // A failed capture, for example after the file has become a folder, falls through to the
    // rewrite instead of returning early.
    if (now.ok() && now->existed && now->data == data && now->mode == mode) return {};
  }
  if (!existed) {
    // The install may have created the file. Repeated Restore calls are expected to succeed, as
    // the tests check, even after the file is gone.
    if (Error err = platform::RemoveFile(path)) {
      return Wrap("remove newly-created configuration " + Quote(path), err);
    }
    return {};
  }
  std::string dir = nativepath::Dir(path);
  // The whole configuration folder may have been removed since the capture, so it is created
  // again.
  if (Error err = platform::CreateDirectories(dir, 0755)) {
    return Wrap("restore configuration directory", err);
  }
  Result<std::string> temp =
      platform::CreateTempFile(dir, ".tavrune-config-restore-", ".tmp", 0600);
  if (!temp.ok()) return Wrap("create configuration restore file", temp.error());
  RemoveOnExit cleanup(*temp);
  if (Error err = platform::WriteFileInPlace(*temp, data, 0600)) {
    return Wrap("restore configuration contents", err);
  }
  // Flushing before the replace ensures the file that takes the path already holds the content.
  if (Error err = platform::SyncFile(*temp)) return Wrap("flush restored configuration", err);
  // The captured mode is set on the temporary file, so the file at the path never appears with a
  // wrong mode.
  if (Error err = platform::SetFileMode(*temp, mode))
    return Wrap("restore configuration mode", err);
  if (Error err = platform::ReplaceFile(*temp, path)) {
    return Wrap("replace configuration with prior version", err);
  }
  // After the replace the temporary name no longer exists, so the guard has nothing left to
  // remove.
  cleanup.Keep();
  return {};
}

}  // namespace tavrune::setup
