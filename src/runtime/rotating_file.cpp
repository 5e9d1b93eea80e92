/*
 * Implements a byte-capped log: RotateFile shifts numbered backups on disk, OpenRotatingFile
 * rotates once and opens the path for appending, and Write splits data at the cap, calling
 * RotateLocked under mu_ each time the tracked size_ reaches it. A rotation that fails after the
 * setting and kind checks leaves the file open and sets retry_rotate_at_, which Write checks on
 * the injected clock before trying again. size_ is this object's own byte count: 0 after a
 * successful rotation, otherwise read back from the file.
 */
#include "runtime/rotating_file.h"

#include "base/strings.h"

namespace tavrune::runtime {
namespace {

constexpr uint32_t kLogFileMode = 0600;

// BackupName("agent.log", 2) gives "agent.log.2".
std::string BackupName(const std::string& path, int n) {
  return path + "." + std::to_string(n);
}

int64_t SizeOf(const platform::AppendFile& file, int64_t fallback) {
  auto size = file.Size();
  return size.ok() ? static_cast<int64_t>(*size) : fallback;
}

}  // namespace

const Error& ErrInvalidRotationSettings() {
  static const Error err = Error::New("invalid log rotation settings");
  return err;
}

const Error& ErrLogNotRegularFile() {
  static const Error err = Error::New("log file is not a regular file");
  return err;
}

Error RotateFile(const std::string& path, int64_t max_bytes, int backups) {
  // Checked before anything on disk is touched, so invalid settings never create or move a file.
  if (TrimSpace(path).empty() || max_bytes <= 0 || backups <= 0) {
    return ErrInvalidRotationSettings();
  }
  auto info = platform::StatNoFollow(path);
  if (!info.ok()) return info.error();
  if (!info->exists) return {};
  // StatNoFollow looks at the path itself, so a link is refused here rather than judged by its
  // target.
  if (info->is_symlink || !info->is_regular) return Wrap("open " + path, ErrLogNotRegularFile());
  if (static_cast<int64_t>(info->size) < max_bytes) return {};
  // Works from the oldest slot down so no backup is overwritten: with 3 backups it removes .3,
  // renames .2 to .3, removes .2, renames .1 to .2, removes .1, then renames the log to .1. A
  // failed removal stops the rotation with the files moved so far.
  for (int n = backups; n >= 1; --n) {
    if (Error err = platform::RemoveFile(BackupName(path, n))) return err;
    if (n > 1) {
      Error err = platform::ReplaceFile(BackupName(path, n - 1), BackupName(path, n));
      // A missing lower backup is a gap, not a failure; only the log itself, at n == 1, must move.
      if (err && !IsKind(err, ErrorKind::kNotExist)) return err;
    } else {
      if (Error err = platform::ReplaceFile(path, BackupName(path, 1))) return err;
    }
  }
  return {};
}

// A null clock falls back to steady_clock::now.
RotatingFile::RotatingFile(std::string path, int64_t max_bytes, int backups, Clock clock)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      backups_(backups),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

RotatingFile::~RotatingFile() {
  Close();
}

Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::string& path, int64_t max_bytes,
                                                       int backups, RotatingFile::Clock clock) {
  std::unique_ptr<RotatingFile> rf(new RotatingFile(path, max_bytes, backups, std::move(clock)));
  Error rotate_err = RotateFile(path, max_bytes, backups);
  // Only these two errors stop the open; any other rotation error is kept and joined to an open
  // failure.
  if (Is(rotate_err, ErrInvalidRotationSettings()) || Is(rotate_err, ErrLogNotRegularFile())) {
    return rotate_err;
  }
  auto opened = platform::AppendFile::OpenNoFollow(path, kLogFileMode);
  if (!opened.ok()) return Join({rotate_err, opened.error()});
  rf->file_ = std::move(opened).value();
  // Starts from the file's real size, or 0 when it cannot be read.
  rf->size_ = SizeOf(rf->file_, 0);
  // An over-size file whose backups cannot be moved now (held open by
  // another program, say) is still logged to; rotation waits for the retry.
  if (rotate_err) rf->retry_rotate_at_ = rf->clock_() + kRotationRetryDelay;
  return rf;
}

// Requires mu_ held. A rotation error is not returned but delays the next attempt by
// kRotationRetryDelay; if the reopen fails, file_ stays closed and later writes fail with
// ErrFileClosed.
Error RotatingFile::RotateLocked() {
  // A failed close still leaves the handle released: carry on with the
  // rotation and the reopen so that logging does not stop for good.
  Error close_err = file_.Close();
  Error rotate_err = RotateFile(path_, max_bytes_, backups_);
  auto reopened = platform::AppendFile::OpenNoFollow(path_, kLogFileMode);
  if (!reopened.ok()) return Join({close_err, rotate_err, reopened.error()});
  file_ = std::move(reopened).value();
  if (rotate_err) {
    retry_rotate_at_ = clock_() + kRotationRetryDelay;
    // Nothing moved, so the reopened file holds the old content; its real size is used, falling
    // back to the previous count.
    size_ = SizeOf(file_, size_);
  } else {
    size_ = 0;
  }
  return close_err;
}

Error RotatingFile::Write(std::string_view data, size_t* written) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t total = 0;
  if (written != nullptr) *written = 0;
  if (!file_.is_open()) return platform::ErrFileClosed();
  while (!data.empty()) {
    // retry_rotate_at_ starts at the zero time point, so before any failure an over-cap write
    // rotates at once.
    if (size_ >= max_bytes_ && clock_() >= retry_rotate_at_) {
      if (Error err = RotateLocked()) {
        if (written != nullptr) *written = total;
        return err;
      }
    }
    int64_t room = max_bytes_ - size_;
    size_t piece = data.size();
    // room <= 0 means rotation is deferred; the whole rest then goes out in one piece past the
    // cap.
    if (room > 0 && static_cast<uint64_t>(room) < data.size()) piece = static_cast<size_t>(room);
    size_t n = 0;
    Error err = file_.Write(data.substr(0, piece), &n);
    // Counted before the error check so a partial write still shows in size_ and *written.
    size_ += static_cast<int64_t>(n);
    total += n;
    if (err) {
      if (written != nullptr) *written = total;
      return err;
    }
    // Stops a write that reports neither progress nor error from looping forever.
    if (n == 0) {
      if (written != nullptr) *written = total;
      return Error::New("short write");
    }
    data.remove_prefix(n);
  }
  if (written != nullptr) *written = total;
  return {};
}

Error RotatingFile::Reopen() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_.is_open()) return platform::ErrFileClosed();
  // Opened before the old handle is closed, so a failed open leaves the current file in use;
  // clearing the retry lets the new file rotate on its next over-cap write.
  auto reopened = platform::AppendFile::OpenNoFollow(path_, kLogFileMode);
  if (!reopened.ok()) return reopened.error();
  Error close_err = file_.Close();
  file_ = std::move(reopened).value();
  size_ = SizeOf(file_, 0);
  retry_rotate_at_ = {};
  return close_err;
}

int64_t RotatingFile::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

Error RotatingFile::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  return file_.Close();
}

}  // namespace tavrune::runtime
