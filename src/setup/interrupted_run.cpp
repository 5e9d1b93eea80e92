/*
 * Writes, reads and judges the small text record of the agent service's state that a run leaves
 * before stopping the service, and puts a swap backup back into a missing install folder.
 * WriteServiceRecord and ReadServiceRecord share one format of "key=value" lines.
 * ServiceRecordOutdated judges a record that ReadServiceRecord returned, and its
 * program_was_missing flag stands for the case where RestoreInterruptedSwap returned a path.
 * RemoveServiceRecord deletes the record.
 */
#include "setup/interrupted_run.h"

#include <charconv>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/nativepath.h"
#include "platform/service_query.h"

namespace tavrune::setup {
namespace {

// Both the size check on the file's status and the read itself cap the record at this many bytes,
// so a file larger than any record this setup writes is refused.
constexpr size_t kRecordLimit = 4096;
// Matched against lowercased names, so a backup named ".PREVIOUS" also counts.
constexpr std::string_view kBackupSuffix = ".previous";

std::string ParentOf(const std::string& install_dir) {
  return nativepath::Dir(nativepath::Clean(install_dir));
}

}  // namespace

std::string ServiceStateName(uint32_t state) {
  // The states a run returns a service to; the passing ones by number.
  if (state == platform::kServiceRunning) return "running";
  if (state == platform::kServicePaused) return "paused";
  if (state == platform::kServiceStopped) return "stopped";
  return "in state " + std::to_string(state);
}

std::string ServiceRecordPath(const std::string& install_dir) {
  return runtime::SetupServiceRecordPath(install_dir);
}

Error WriteServiceRecord(const std::string& install_dir, const StoppedServiceRecord& record) {
  platform::AtomicWriteOptions options;
  options.temp_prefix = std::string(kServiceRecordName) + ".tmp-";
  options.mode = 0600;
  // The state goes out as a decimal number. The "boot" and "booted" lines are left out when
  // unknown, and the reader takes their absence as an older setup's record.
  std::string text = "state=" + std::to_string(record.state) + "\nstage=" + record.stage + "\n";
  if (!record.boot.empty()) text += "boot=" + record.boot + "\n";
  if (record.booted) text += "booted=" + std::to_string(*record.booted) + "\n";
  return platform::WriteFileAtomic(ServiceRecordPath(install_dir), text, options);
}

Result<std::optional<StoppedServiceRecord>> ReadServiceRecord(const std::string& install_dir) {
  const std::string path = ServiceRecordPath(install_dir);
  auto info = platform::StatNoFollow(path);
  if (!info.ok()) return info.error();
  if (!info->exists) return std::optional<StoppedServiceRecord>();
  // Refused before any read: a link, a folder or device, or a file over the cap.
  if (info->is_symlink || !info->is_regular || info->size > kRecordLimit) {
    return Error::New(Quote(path) + " is not a record this setup wrote");
  }
  uint64_t size = 0;
  // The cap is given again because the file can grow between the status check and the read.
  auto text = platform::ReadRegularFile(path, kRecordLimit, &size);
  if (!text.ok()) return text.error();
  StoppedServiceRecord record;
  bool has_state = false;
  bool booted_ok = true;
  // Unknown keys are skipped. A key given twice keeps its last value, so the last "state=" line
  // alone decides has_state.
  for (const std::string& line : Split(*text, '\n')) {
    const std::string_view l = TrimSpace(line);
    if (StartsWith(l, "state=")) {
      const std::string_view v = l.substr(6);
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), record.state);
      // from_chars into the uint32_t fails on "99999999999" (out of range), and the end check
      // refuses "4x". Zero is refused because no service state is zero.
      has_state = ec == std::errc() && end == v.data() + v.size() && record.state != 0;
    } else if (StartsWith(l, "stage=")) {
      record.stage = std::string(l.substr(6));
    } else if (StartsWith(l, "boot=")) {
      record.boot = std::string(TrimSpace(l.substr(5)));
    } else if (StartsWith(l, "booted=")) {
      const std::string_view v = TrimSpace(l.substr(7));
      int64_t t = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
      // An empty "booted=" fails here (from_chars gives invalid_argument), so the whole record is
      // refused rather than read without a boot time.
      booted_ok = ec == std::errc() && end == v.data() + v.size() && !v.empty();
      if (booted_ok) record.booted = t;
    }
  }
  // A record with no stage is accepted. A named stage must be a staging folder name, so
  // "..\..\Windows" is refused.
  if (!has_state || !booted_ok || (!record.stage.empty() && !IsSetupLeftoverName(record.stage))) {
    return Error::New(Quote(path) + " is not a record this setup wrote");
  }
  return std::optional<StoppedServiceRecord>(std::move(record));
}

std::optional<std::string> ServiceRecordOutdated(const StoppedServiceRecord& record,
                                                 const CurrentBoot& boot_now,
                                                 bool program_was_missing) {
  // With no program in place since the cut-off run, nothing could have run the service, so no boot
  // check applies.
  if (program_was_missing) return std::nullopt;
  const std::string restarted = "the computer has started again since that run";
  // The identifier tells boots apart exactly; the time where no identifier
  // is kept.
  if (!record.boot.empty() && boot_now.id.ok()) {
    if (*boot_now.id != record.boot) return restarted;
    return std::nullopt;
  }
  if (record.booted && boot_now.time.ok()) {
    // Inclusive tolerance: a record booted at t holds for a current time from t-5 to t+5, and t+6
    // counts as a restart.
    const int64_t apart = *boot_now.time - *record.booted;
    if (apart > kBootTimeToleranceSeconds || apart < -kBootTimeToleranceSeconds) return restarted;
    return std::nullopt;
  }
  // Older setups wrote no boot, and their service programs left the record
  // when the service started: the service may have run since.
  if (record.boot.empty() && !record.booted) {
    return std::string(
        "it does not name the boot it was written in, so the service may have run "
        "since");
  }
  // It names the boot only in a way this run cannot read.
  std::string unread;
  // This line is reached only when the record names a boot in some form and every form it names
  // failed to read now, so each error() here is taken from a failed Result. The messages are
  // joined with "; ".
  if (!record.boot.empty()) unread = boot_now.id.error().message();
  if (record.booted) {
    unread += (unread.empty() ? "" : "; ") + boot_now.time.error().message();
  }
  return unread;
}

Error RemoveServiceRecord(const std::string& install_dir) {
  return platform::RemoveFile(ServiceRecordPath(install_dir));
}

Result<std::string> RestoreInterruptedSwap(const std::string& install_dir, std::string_view stage,
                                           const StagingOps& ops) {
  const std::string install = nativepath::Clean(install_dir);
  auto present = ops.removal.stat(install);
  if (!present.ok()) return present.error();
  // An existing install folder means the swap finished or never began, so nothing moves.
  if (present->exists) return std::string();
  const std::string parent = ParentOf(install);
  auto entries = ops.removal.list(parent);
  if (!entries.ok()) {
    if (IsKind(entries.error(), ErrorKind::kNotExist)) return std::string();
    return entries.error();
  }
  const platform::DirEntry* chosen = nullptr;
  const std::string own = ToLowerAscii(std::string(stage) + std::string(kBackupSuffix));
  for (const platform::DirEntry& e : *entries) {
    if (!IsSetupLeftoverName(e.name) || !EndsWith(ToLowerAscii(e.name), kBackupSuffix)) continue;
    if (!e.info.is_directory || e.info.is_symlink) continue;
    // The stage's own backup wins at once, whatever its time.
    if (!stage.empty() && ToLowerAscii(e.name) == own) {
      chosen = &e;
      break;
    }
    // Otherwise the newest backup wins. On equal times the first listed is kept.
    if (chosen == nullptr || e.info.modified > chosen->info.modified) chosen = &e;
  }
  if (chosen == nullptr) return std::string();
  const std::string backup = nativepath::Join(parent, chosen->name);
  // A rename failure is returned as the error, and the backup stays where it was.
  if (Error e = ops.rename(backup, install)) return e;
  return backup;
}

}  // namespace tavrune::setup
