/*
 * The portable half of child processes: the start checks shared by every system, the output sink
 * that a platform's reader thread fills and the waiting side reads, and the waits built on the
 * platform's Start, Wait(timeout) and Kill. The reader hands each chunk to OutputSink::Take and
 * calls Finish at the pipe's end. The waiting side blocks on the sink's condition variable through
 * WaitFinished, and ReleaseReader then joins or detaches the reader. Output, OutputTruncated and
 * OutputError read the sink under its mutex, so they may run while the reader still writes.
 */
#include "platform/child_process.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/child_process_internal.h"

namespace tavrune::platform {

// In callback mode nothing is kept. The callback runs outside the lock, so a slow callback holds
// up only the reader. Only the first error is stored; later errors are dropped while chunks keep
// being delivered.
void OutputSink::Take(std::string_view chunk, CaptureMode mode, size_t max_bytes,
                      const std::function<Error(std::string_view)>& callback) {
  if (mode == CaptureMode::kCallback) {
    Error err = callback ? callback(chunk) : Error();
    if (!err.ok()) {
      std::lock_guard<std::mutex> lock(mu);
      if (callback_error.ok()) callback_error = err;
    }
    return;
  }
  std::lock_guard<std::mutex> lock(mu);
  // Room is clamped at 0 so a full text never underflows. Example: max 1000, text 900, chunk 300
  // gives room 100, sets truncated and appends 100 bytes; later chunks get room 0 but are still
  // consumed, so the pipe keeps draining.
  size_t room = max_bytes > text.size() ? max_bytes - text.size() : 0;
  if (chunk.size() > room) truncated = true;
  text.append(chunk.substr(0, std::min(room, chunk.size())));
}

void OutputSink::Finish() {
  std::lock_guard<std::mutex> lock(mu);
  done = true;
  cv.notify_all();
}

Error OutputSink::WaitFinished(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu);
  if (!cv.wait_until(lock, deadline, [&] { return done; })) {
    return Error::New("child process output still open", ErrorKind::kTimeout);
  }
  return {};
}

void ReleaseReader(std::thread& reader, const std::shared_ptr<OutputSink>& sink) {
  if (!reader.joinable()) return;
  std::unique_lock<std::mutex> lock(sink->mu);
  // The lock is dropped before join because the reader's Finish takes the same mutex.
  bool done = sink->cv.wait_for(lock, std::chrono::seconds(2), [&] { return sink->done; });
  lock.unlock();
  if (done) {
    reader.join();
  } else {
    reader.detach();
  }
}

std::chrono::steady_clock::time_point WaitDeadline(std::chrono::milliseconds timeout) {
  // The cap of a year keeps now() plus a huge timeout, such as milliseconds::max(), from
  // overflowing steady_clock.
  return std::chrono::steady_clock::now() +
         std::min(timeout, std::chrono::milliseconds(1000LL * 3600 * 24 * 365));
}

Error CheckStartOptions(const ChildOptions& options) {
  const std::string& program = options.program;
  bool capture = options.capture != CaptureMode::kNone;
  // A watched child must be detached, and a detached child may neither capture nor be tied; a
  // callback mode without a callback is refused too.
  if (options.watched && !options.detached) {
    return Error::New("start " + program + ": only a detached child is watched");
  }
  if (options.detached && (capture || options.tie_to_parent)) {
    return Error::New("start " + program + ": a detached child can be neither tied nor captured");
  }
  if (options.capture == CaptureMode::kCallback && !options.on_output) {
    return Error::New("start " + program + ": output callback missing");
  }
  return {};
}

ChildProcess::ChildProcess(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Error ChildProcess::Kill() {
  return KillChild(impl_);
}

std::string ChildProcess::Output() const {
  OutputSink& sink = SinkOf(*impl_);
  std::lock_guard<std::mutex> lock(sink.mu);
  return sink.text;
}

bool ChildProcess::OutputTruncated() const {
  OutputSink& sink = SinkOf(*impl_);
  std::lock_guard<std::mutex> lock(sink.mu);
  return sink.truncated;
}

Error ChildProcess::OutputError() const {
  OutputSink& sink = SinkOf(*impl_);
  std::lock_guard<std::mutex> lock(sink.mu);
  return sink.callback_error;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& program,
                                                          const std::vector<std::string>& args) {
  ChildOptions options;
  options.program = program;
  options.args = args;
  options.hidden = false;
  return Start(std::move(options));
}

Result<int> ChildProcess::Wait(const Context& ctx) {
  // The kill happens on this thread: the context's end is noticed within one
  // short wait.
  for (;;) {
    if (ctx.Done()) {
      (void)Kill();
      // The child ends at once; its output is of no use now, and a pipe that
      // something else still holds (a grandchild, Wine's console host) must
      // not keep the caller waiting.
      (void)Wait(std::chrono::milliseconds(2000));
      return ctx.Err();
    }
    auto code = Wait(std::chrono::milliseconds(50));
    // A timeout only loops back to check the context again; an exit code or any other error ends
    // the wait.
    if (code.ok() || !IsKind(code.error(), ErrorKind::kTimeout)) return code;
  }
}

Error ChildExitError(int64_t exit_code) {
  return Error::New("exit status " + std::to_string(exit_code), ErrorKind::kChildExit, exit_code);
}

Result<CaptureResult> RunAndCapture(const Context& ctx, ChildOptions options, size_t max_bytes) {
  if (ctx.Done()) return ctx.Err();
  options.capture = CaptureMode::kString;
  options.max_output_bytes = max_bytes;
  // Detached is forced off because CheckStartOptions refuses a detached child that captures.
  options.detached = false;
  auto child = ChildProcess::Start(std::move(options));
  if (!child.ok()) return child.error();
  auto code = (*child)->Wait(ctx);
  if (!code.ok()) return code.error();
  CaptureResult result;
  result.exit_code = *code;
  result.output = (*child)->Output();
  result.truncated = (*child)->OutputTruncated();
  return result;
}

}  // namespace tavrune::platform
