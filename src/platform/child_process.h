// Starting other programs: hidden children whose output is captured, children
// tied to this process's life, and detached launches that are not waited for.
//
// The program is always an absolute path; the executable search path is never
// consulted. Only the output pipe's write end is handed to the child; every
// other handle or descriptor of this process stays here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavrune::platform {

enum class CaptureMode {
  // The child writes to this process's standard streams (or, when hidden or
  // detached, to the null device).
  kNone,
  // Standard output and standard error share one pipe; a reader thread hands
  // each chunk, in arrival order, to `ChildOptions::on_output`.
  kCallback,
  // Standard output and standard error share one pipe; the reader keeps the
  // first `ChildOptions::max_output_bytes` bytes and drops (and notes) the rest.
  kString,
  // As kString, but only standard error goes into the pipe; standard output
  // goes to the null device.
  kErrorString,
};

struct ChildOptions {
  // Absolute path of the executable; anything else is refused.
  std::string program;
  // Arguments, not including the program itself.
  std::vector<std::string> args;
  // Working folder of the child; empty for this process's own.
  std::string working_dir;
  // Variables set for the child on top of this process's environment. An
  // override replaces an inherited variable of the same name (names compare
  // without regard to letter case on Windows, exactly on Linux).
  std::vector<std::pair<std::string, std::string>> env_overrides;
  // Windows: no window (SW_HIDE) and no console (CREATE_NO_WINDOW). Both
  // platforms: standard input is the null device.
  bool hidden = true;
  CaptureMode capture = CaptureMode::kNone;
  // For kCallback; runs on the reader thread, so everything it uses must be
  // held by value or shared ownership. A returned error is kept (see
  // OutputError) and the reader goes on draining and calling it.
  std::function<Error(std::string_view chunk)> on_output;
  // For kString and kErrorString.
  size_t max_output_bytes = 1 << 20;
  // The child must not outlive this process. Windows: it is created suspended,
  // assigned (through the handle returned at creation) to a job object that
  // kills its processes when its last handle closes, then resumed. Linux: it
  // gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), so
  // start tied children from a thread that lives at least as long as they
  // should, and it leads a process group of its own, which Kill ends whole.
  // A small keeper process (a fork of this one, never exec'd) sits in that
  // group and kills it when this process ends, however it ends, so what the
  // child started goes too; the group's rest also ends once the child has
  // been reaped. Only a process that leaves the group escapes.
  bool tie_to_parent = false;
  // Start and forget: the child inherits no handles, captures nothing, is not
  // killed when the ChildProcess object goes away, and leaves no zombie
  // (Linux: a new session, reparented to init). Incompatible with
  // tie_to_parent and with capturing.
  bool detached = false;
  // With `detached`: the child's end can still be waited for (Wait gives its
  // exit code), though it stays detached otherwise (no handles, not killed
  // by Kill or the object's end). Windows keeps the process handle; Linux
  // starts it as a direct child in a session of its own, which Wait reaps
  // (until then an ended child stays a zombie of this process).
  bool watched = false;
  // Windows creation flags added to the ones the options above imply (for
  // example DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP). Ignored on Linux.
  uint32_t windows_creation_flags = 0;
};

class ChildProcess {
 public:
  // Starts a child as `options` say. Returns once the program runs (Linux:
  // once exec succeeded; a failed exec is this call's error).
  static Result<std::unique_ptr<ChildProcess>> Start(ChildOptions options);
  // Starts `program` (a full path) with `args`; the child inherits this
  // process's environment and standard streams. Start with default options.
  static Result<std::unique_ptr<ChildProcess>> Spawn(const std::string& program,
                                                     const std::vector<std::string>& args);
  // Kills a child that is still running (unless it was started detached) and
  // reaps it. A reader thread still held up by a grandchild that keeps the
  // pipe open is left to finish on its own.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `timeout` for the child to end and, when its output is
  // captured, for the reader to reach the end of the pipe. Returns the exit
  // code (on Linux 128 + the signal number when a signal ended it); an error
  // of kind kTimeout while either is still going. May be called from any
  // thread, also concurrently with Kill.
  Result<int> Wait(std::chrono::milliseconds timeout);
  // Waits without a time limit; when `ctx` ends first, kills the child, waits
  // for it and returns the context's error.
  Result<int> Wait(const Context& ctx);
  // Ends the child at once: SIGKILL to its process group when it leads one,
  // else to the child (Linux); TerminateJobObject when tied, else
  // TerminateProcess (Windows). Killing a child that has ended is no error;
  // a detached child is not controlled by this object (an error): end it by
  // its id with KillProcessById.
  Error Kill();

  int pid() const;

  // kString, kErrorString: the output kept so far (complete once Wait
  // returned).
  std::string Output() const;
  // kString, kErrorString: true when output beyond the bound was dropped.
  bool OutputTruncated() const;
  // kCallback: the first error the callback returned, if any.
  Error OutputError() const;

  struct Impl;

 private:
  explicit ChildProcess(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

struct CaptureResult {
  int exit_code = 0;
  std::string output;  // standard output and standard error, merged
  bool truncated = false;
};

// Runs `options` with its output merged and captured (at most `max_bytes`
// bytes kept), waits for it and returns its exit code and output. The child is
// killed when `ctx` ends; the error then is the context's. An ended context
// starts nothing.
Result<CaptureResult> RunAndCapture(const Context& ctx, ChildOptions options, size_t max_bytes);

// The error of a waited-for child that ended with `exit_code` (not 0):
// "exit status <code>", kind kChildExit, code = the exit code as the system
// reported it (on Windows an unsigned 32-bit value).
Error ChildExitError(int64_t exit_code);

// Whether a process with this id exists and has not ended (Linux: a zombie
// counts as ended).
bool ProcessRunning(int pid);
// Ends the process with this id at once; one that does not exist is no error.
// For cleaning up detached children.
Error KillProcessById(int pid);

}  // namespace tavrune::platform
