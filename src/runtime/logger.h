// The agent's log: one line per message, stamped with the UTC date and time,
// credentials removed, written to a rotating file and optionally to the
// console.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/rotating_file.h"

namespace tavrune::runtime {

// The log function that components take: one message, one line.
using LogFunc = std::function<void(std::string_view)>;

// Replaces, with "REDACTED", what follows the readable part of: an
// enrollment token's prefix; "Authorization" with ":" or "=" and an
// optional scheme word (Basic, Bearer, ApiKey); the word bearer; a secret's
// key (api_key, private_key, secret, password, credential, pending_secret,
// client_secret, access_token, refresh_token, id_token, enrollment_token,
// token, connection_string, written joined or with "_" or "-", quoted or
// not, also ending a longer name) with ":" or "="; and the user
// information of a URL ("https://user:pass@host" gives
// "https://REDACTED@host"), up to the last "@" before the URL's path, its
// end or a byte no URL holds (white space, a double quote, ...). The one
// set of rules for every text the agent keeps, sends or shows: the log,
// the status file, the batches, heartbeats, command results and the
// dashboard. A text is redacted before it is cut.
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

// At most this much of what a deferred logger keeps for its file; later lines
// reach the console only, and the file is told how many.
inline constexpr size_t kDeferredLogBytes = 1 << 20;

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // A logger over `file` (may be null: console only, or nothing at all).
  // With `defer_file` and no file, the lines meant for the file are kept
  // until OpenFile (NewDeferredLogger).
  Logger(std::unique_ptr<RotatingFile> file, bool console, bool defer_file = false);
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

  // Opens `path` as NewLogger does and writes there from now on, after the
  // lines a deferred logger kept (and, when the bound cut them, a line saying
  // how many reached the console only). Fails on a logger that has a file.
  Error OpenFile(const std::string& path);

  // Opens the log file anew (RotatingFile::Reopen): what SIGHUP asks for.
  // A logger without a file, or a closed one, has nothing to reopen.
  Error Reopen();

  // Closes the file (a logger without a file closes nothing); returns the
  // close error. Lines a deferred logger kept and never wrote are dropped.
  Error Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  const bool console_;
  std::unique_ptr<RotatingFile> file_;
  RedactingWriter writer_;
  // A deferred logger's lines for its file, as Print stamped them.
  bool deferring_ = false;
  std::vector<std::string> deferred_;
  size_t deferred_bytes_ = 0;
  size_t deferred_dropped_ = 0;
};

// Creates the log file's folder (mode 0700), opens `path` ("" means
// "agent.log") with the 10 MiB cap and 3 backups, and returns a logger that
// writes to it and, with `console`, to standard output as well.
Result<std::shared_ptr<Logger>> NewLogger(const std::string& path, bool console);

// A logger whose file is opened later (OpenFile): lines reach the console
// (with `console`) at once and the file once it is open. A run that may meet
// another agent on its data folder opens that folder's log only once the
// folder is its own, so that a refused run leaves the other agent's log as
// it was.
std::shared_ptr<Logger> NewDeferredLogger(bool console);

}  // namespace tavrune::runtime
