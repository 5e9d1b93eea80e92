// A size-capped log file with numbered backups: "<path>.1" is the newest
// backup, "<path>.<backups>" the oldest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "platform/fs.h"

namespace tavrune::runtime {

// The agent log's cap and backup count: at most 40 MiB of log at once.
inline constexpr int64_t kLogMaxBytes = 10485760;
inline constexpr int kLogBackups = 3;
// How long a failed rotation waits before it is tried again.
inline constexpr std::chrono::seconds kRotationRetryDelay{60};

// "invalid log rotation settings": a blank path, a cap or a backup count
// below 1. Compare with Is().
const Error& ErrInvalidRotationSettings();
// "log file is not a regular file": a folder, a symbolic link or another
// special file at the log path. Compare with Is().
const Error& ErrLogNotRegularFile();

class RotatingFile {
 public:
  // A monotonic clock: a change of the wall clock never delays a retry.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile();

  // Writes all of `data`, rotating whenever the current file has reached the
  // cap: a write that crosses the cap is split so that the file ends exactly
  // at the cap and the rest begins the new file. While a failed rotation
  // waits for its retry, writes go past the cap. *written receives the bytes
  // written, also on failure. A closed file fails with
  // platform::ErrFileClosed().
  Error Write(std::string_view data, size_t* written = nullptr);
  // The bytes in the current file as far as this object knows.
  int64_t Size();
  // Opens the path anew and writes there from now on, as rotation tools
  // expect after moving the file away (the file is created when missing).
  // When the path cannot be opened, the file open until now stays in use and
  // the error is returned. A closed file fails with platform::ErrFileClosed().
  Error Reopen();
  // Closes the file; further writes fail. Closing twice succeeds.
  Error Close();

  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::string&, int64_t, int,
                                                                Clock);
  RotatingFile(std::string path, int64_t max_bytes, int backups, Clock clock);
  Error RotateLocked();

  std::mutex mu_;
  const std::string path_;
  const int64_t max_bytes_;
  const int backups_;
  const Clock clock_;
  platform::AppendFile file_;  // closed once closed or after a failed reopen
  int64_t size_ = 0;
  // Earliest next rotation attempt after a failed one.
  std::chrono::steady_clock::time_point retry_rotate_at_{};
};

// Opens `path` for appending (mode 0600), rotating it first when it is
// already at or over `max_bytes`. A rotation that fails for another reason
// than ErrInvalidRotationSettings or ErrLogNotRegularFile (a backup held open
// by another program, say) does not stop the opening: the file is opened as
// it is and the rotation is tried again after kRotationRetryDelay. `clock`
// defaults to the system clock.
Result<std::unique_ptr<RotatingFile>> OpenRotatingFile(const std::string& path, int64_t max_bytes,
                                                       int backups,
                                                       RotatingFile::Clock clock = nullptr);

// Moves `path` to "<path>.1" (each older backup up by one, the oldest
// discarded) when it is a regular file of at least `max_bytes`; nothing when
// it is missing or smaller.
Error RotateFile(const std::string& path, int64_t max_bytes, int backups);

}  // namespace tavrune::runtime
