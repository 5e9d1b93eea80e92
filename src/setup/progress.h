// Progress lines and the setup log.
//
// While the setup log is open, progress lines go to it; otherwise to the
// process's standard output. Relaunched copies of the program receive the
// same log switch and append to the same file themselves.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"
#include "setup/options.h"

namespace tavrune::setup {

// The setup log named by the log switch: opened for appending without
// following a link planted at the path (it may lie in a folder other users
// can write), created with mode 0600; its folder must exist already.
class SetupLog {
 public:
  // Fails with "open setup log: <cause>".
  static Result<std::unique_ptr<SetupLog>> Open(const std::string& path);
  ~SetupLog();
  SetupLog(const SetupLog&) = delete;
  SetupLog& operator=(const SetupLog&) = delete;

  // Appends `text` as it is (opening the file again after Finish).
  Error Write(std::string_view text);
  // Appends the run's final line ("Setup completed successfully." or
  // "Setup failed: <message>", the message on that one line with its line
  // breaks escaped as the agent log escapes them) and closes the file. When
  // the last thing written was that same final line, nothing is added.
  Error Finish(const Error& outcome);

 private:
  SetupLog(platform::AppendFile file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  Error ReopenLocked();

  std::mutex mu_;
  platform::AppendFile file_;
  std::string path_;
  std::string final_line_;  // the final line, while it is the last one written
};

// Where progress lines go: `log` while it is set, else `fallback` (standard
// output by default). The pointers must outlive their use; pass nullptr to
// return to the fallback.
void SetProgressLog(SetupLog* log);
void SetProgressFallback(std::ostream* out);

// Writes the run's final line for `outcome` to the setup log now and closes
// it (SetupLog::Finish), so that a program the run starts next, such as the
// agent it puts back after a failure, can open the log and read why. The
// log's own Finish at the end of the run adds nothing when the outcome is
// the same. Nothing without a setup log.
void FinishProgressLogNow(const Error& outcome);

// "[HH:MM:SS] " (local time, 24-hour clock) + text.
std::string Timestamped(std::string_view text);

// One progress line: nothing in a silent run without a log; otherwise
// Timestamped(line), its line breaks and control characters escaped as the
// agent log escapes them, and a line end to the progress output.
void LogStep(const Options& opts, std::string_view line);

}  // namespace tavrune::setup
