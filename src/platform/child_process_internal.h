// Shared between the portable part of child processes and each platform's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/child_process.h"

namespace tavrune::platform {

// What a child's output reader thread and the waiting side share.
struct OutputSink {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string text;
  bool truncated = false;
  Error callback_error;

  // One chunk read from the pipe, handled as `mode` says: handed to the
  // callback (its first error kept) or kept up to `max_bytes` in all.
  void Take(std::string_view chunk, CaptureMode mode, size_t max_bytes,
            const std::function<Error(std::string_view)>& callback);
  // The reader reached the end of the pipe.
  void Finish();
  // Waits until the reader finished; a kTimeout error once `deadline` passed.
  Error WaitFinished(std::chrono::steady_clock::time_point deadline);
};

// The name of the thread that reads a child's output.
inline constexpr std::string_view kOutputReaderThread = "child process output reader";

// Joins the reader thread once it has finished, waiting up to 2 seconds. A
// grandchild may still hold the pipe: such a reader is detached, and owns
// what it uses.
void ReleaseReader(std::thread& reader, const std::shared_ptr<OutputSink>& sink);

// The end of a wait of `timeout`, at most a year ahead.
std::chrono::steady_clock::time_point WaitDeadline(std::chrono::milliseconds timeout);

// The checks of Start's options that are the same on every system (the
// program's path is the platform's to check).
Error CheckStartOptions(const ChildOptions& options);

// Kill of ChildProcess, for callbacks that outlive the object.
Error KillChild(const std::shared_ptr<ChildProcess::Impl>& impl);

// The output sink that the platform's Impl holds.
OutputSink& SinkOf(ChildProcess::Impl& impl);

}  // namespace tavrune::platform
