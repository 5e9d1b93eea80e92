// Progress lines and the setup log.
//
// While the setup log is open, progress lines go to it; otherwise to the
// process's standard output. Relaunched copies of the program receive the
// same log switch and append to the same file themselves.
#pragma once

#include <memory>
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

  // Appends `text` as it is.
  Error Write(std::string_view text);
  // Appends the run's final line ("Setup completed successfully." or
  // "Setup failed: <message>", the message on that one line with its line
  // breaks escaped as the agent log escapes them) and closes the file.
  Error Finish(const Error& outcome);

 private:
  explicit SetupLog(platform::AppendFile file) : file_(std::move(file)) {}
  platform::AppendFile file_;
};

// Where progress lines go: `log` while it is set, else `fallback` (standard
// output by default). The pointers must outlive their use; pass nullptr to
// return to the fallback.
void SetProgressLog(SetupLog* log);
void SetProgressFallback(std::ostream* out);

// "[HH:MM:SS] " (local time, 24-hour clock) + text.
std::string Timestamped(std::string_view text);

// One progress line: nothing in a silent run without a log; otherwise
// Timestamped(line), its line breaks and control characters escaped as the
// agent log escapes them, and a line end to the progress output.
void LogStep(const Options& opts, std::string_view line);

}  // namespace tavrune::setup
