/*
 * Routes timestamped progress lines to a process-wide setup log when one is installed, or else to
 * a fallback stream, and writes the run's final outcome line to that log. The two globals are
 * atomics, so any thread can read them through LogStep and FinishProgressLogNow while
 * SetProgressLog or SetProgressFallback changes them. The SetupLog serializes its own writes with
 * its mutex. Finish closes the file and remembers its final line, so a second Finish with the same
 * outcome adds nothing. A later Write reopens the file and forgets that line.
 */
#include "setup/progress.h"

#include <atomic>
#include <iostream>

#include "platform/local_time.h"
#include "runtime/logger.h"

namespace tavrune::setup {
namespace {

std::atomic<SetupLog*> g_log{nullptr};
std::atomic<std::ostream*> g_fallback{&std::cout};

}  // namespace

Result<std::unique_ptr<SetupLog>> SetupLog::Open(const std::string& path) {
  auto file = platform::AppendFile::OpenNoFollow(path, 0600);
  if (!file.ok()) return Wrap("open setup log", file.error());
  return std::unique_ptr<SetupLog>(new SetupLog(std::move(file).value(), path));
}

SetupLog::~SetupLog() {
  SetupLog* self = this;
  // Clears the global slot only while it still holds this log, so destroying a log that was
  // already replaced leaves the newer one installed.
  g_log.compare_exchange_strong(self, nullptr);
}

Error SetupLog::ReopenLocked() {
  if (file_.is_open()) return {};
  auto file = platform::AppendFile::OpenNoFollow(path_, 0600);
  if (!file.ok()) return Wrap("open setup log", file.error());
  file_ = std::move(file).value();
  return {};
}

Error SetupLog::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error e = ReopenLocked()) return e;
  // Any ordinary write means the final line is no longer last, so a later Finish appends it again.
  final_line_.clear();
  size_t written = 0;
  return file_.Write(text, &written);
}

Error SetupLog::Finish(const Error& outcome) {
  // The reason stays on the last line, however many lines it has (joined
  // failures, a child program's output).
  std::string line = outcome.ok()
                         ? "Setup completed successfully.\n"
                         : "Setup failed: " + runtime::OneLogLine(outcome.message()) + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  // A closed file whose last line is this same line means FinishProgressLogNow already wrote it,
  // so the end-of-run Finish adds no duplicate.
  if (!file_.is_open() && line == final_line_) return {};
  if (Error e = ReopenLocked()) return e;
  size_t written = 0;
  Error err = file_.Write(line, &written);
  Error closed = file_.Close();
  // The line is remembered only when it was written, so after a failed write a later Finish tries
  // again.
  final_line_ = err.ok() ? line : std::string();
  // A write error takes precedence over a close error.
  return err.ok() ? closed : err;
}

void FinishProgressLogNow(const Error& outcome) {
  if (SetupLog* log = g_log.load(); log != nullptr) (void)log->Finish(outcome);
}

void SetProgressLog(SetupLog* log) {
  g_log.store(log);
}

void SetProgressFallback(std::ostream* out) {
  g_fallback.store(out == nullptr ? &std::cout : out);
}

std::string Timestamped(std::string_view text) {
  std::string out = "[" + platform::LocalClockText(Now()) + "] ";
  out += text;
  return out;
}

void LogStep(const Options& opts, std::string_view line) {
  if (opts.quiet && opts.logPath.empty()) return;
  std::string text = Timestamped(runtime::OneLogLine(line)) + "\n";
  if (SetupLog* log = g_log.load(); log != nullptr) {
    (void)log->Write(text);  // progress is best effort; the outcome is reported separately
    return;
  }
  std::ostream* out = g_fallback.load();
  *out << text << std::flush;
}

}  // namespace tavrune::setup
