// The agent's log: one line per message, stamped with the UTC date and time,
// credentials removed, written to a rotating file and optionally to the
// console.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/rotating_file.h"

namespace tavrune::runtime {

// The log function that components take: one message, one line.
using LogFunc = std::function<void(std::string_view)>;

// Replaces enrollment tokens, bearer credentials, the values given after
// enrollment_token, token or credential (":" or "=") and the user
// information of URLs ("https://user:pass@host" gives
// "https://REDACTED@host") with "REDACTED", keeping the prefix, the scheme
// or the key readable.
std::string Redact(std::string_view text);

// The text as one line: line feed and carriage return become "\n" and "\r",
// every other control character (C0 but tab, DEL, and C1 written in UTF-8)
// "\xHH" or "\u00HH", so that no message can start a line of its own or
// send terminal escapes. Backslashes stay as they are.
std::string EscapeControlChars(std::string_view text);

// The text as the log writes it, on one line whatever it holds: bytes that
// are not UTF-8 become U+FFFD, then EscapeControlChars.
std::string OneLogLine(std::string_view text);

// Takes every line through Redact, replaces bytes that are not UTF-8 with
// U+FFFD and then EscapeControlChars (all but its final line feed) before it reaches any output:
// standard output first when the console is on, then the file.
class RedactingWriter {
 public:
  RedactingWriter(RotatingFile* file, bool console) : file_(file), console_(console) {}
  // Redacts and writes in one call to each output. Returns the file's error;
  // a console failure does not keep the line from the file.
  Error Write(std::string_view data);

 private:
  RotatingFile* file_;  // may be null
  bool console_;
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // A logger over `file` (may be null: console only, or nothing at all).
  Logger(std::unique_ptr<RotatingFile> file, bool console);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Writes one line: "YYYY/MM/DD hh:mm:ss " in UTC, the message and a line
  // feed unless the message ends with one. Any thread may log; write errors
  // are dropped; after Close lines are accepted and dropped.
  void Print(std::string_view message);
  // Print of a printf-style formatted message.
  void Printf(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
  // Print as a LogFunc; the function keeps the logger alive. The logger must
  // be owned by a shared_ptr, as NewLogger's is.
  LogFunc Func();

  // Opens the log file anew (RotatingFile::Reopen): what SIGHUP asks for.
  // A logger without a file, or a closed one, has nothing to reopen.
  Error Reopen();

  // Closes the file (a logger without a file closes nothing); returns the
  // close error.
  Error Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<RotatingFile> file_;
  RedactingWriter writer_;
};

// Creates the log file's folder (mode 0700), opens `path` ("" means
// "agent.log") with the 10 MiB cap and 3 backups, and returns a logger that
// writes to it and, with `console`, to standard output as well.
Result<std::shared_ptr<Logger>> NewLogger(const std::string& path, bool console);

}  // namespace tavrune::runtime
