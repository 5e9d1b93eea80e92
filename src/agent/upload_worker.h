// The upload worker: moves batches from the spool to the controller on a
// thread of its own, paces itself, and reports every drain to the main loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "backoff/backoff.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "spool/spool.h"
#include "uploader/uploader.h"

namespace tavrune::agent {

// The result of one drain: how many batches the controller accepted, what
// stopped the drain (if anything), and the batch it stopped on when that one
// is to be named in the log.
struct DrainReport {
  int uploaded = 0;
  Error err;
  std::optional<uploader::RefusedBatch> refused;
};

// What the worker drains through (the results uploader, or a fake).
class BatchDrainer {
 public:
  virtual ~BatchDrainer() = default;
  // Uploads at most `limit` due batches.
  virtual DrainReport Drain(const Context& ctx, int limit) = 0;
  // The same under a replay generation; the default ignores the generation.
  virtual DrainReport DrainGeneration(const Context& ctx, int limit, uint64_t generation) {
    (void)generation;
    return Drain(ctx, limit);
  }
};

// One drain's report.
struct UploadOutcome {
  int uploaded = 0;
  Error err;
  spool::Stats queue;
  spool::Stats quarantine;
  // When the worker starts its next drain by itself (the later of its own
  // retry and the not-before time), on the wall clock.
  OptionalTime next_upload_attempt;
  uint64_t generation = 0;
  // The batch the drain stopped on, when it is to be named (DrainReport).
  std::optional<uploader::RefusedBatch> refused;
};

// Waits and retry times count on the monotonic clock; the wall clock only
// shows them (next_upload_attempt).
class UploadWorker {
 public:
  using Clock = std::function<Time()>;
  using MonoClock = std::function<MonoTime()>;
  using DelaySource = std::function<std::chrono::nanoseconds()>;

  // The retry of a spool delete that did not commit: from 1 second doubling
  // to 5 minutes.
  static constexpr std::chrono::seconds kAckRetryBase{1};
  static constexpr std::chrono::minutes kAckRetryMax{5};

  // Starts the worker thread; when no thread can be started, start_error()
  // says why and nothing is drained.
  UploadWorker(const Context& ctx, spool::Store& store, Clock clock = nullptr,
               DelaySource catch_up_delay = nullptr, MonoClock mono_clock = nullptr);
  ~UploadWorker();
  UploadWorker(const UploadWorker&) = delete;
  UploadWorker& operator=(const UploadWorker&) = delete;

  // Installs a drainer, cancels a drain in progress, advances the spool's
  // replay generation and returns the new generation.
  uint64_t SetUploader(std::shared_ptr<BatchDrainer> drainer);
  void SetEnabled(bool allowed);
  // No drain starts before `t` on the monotonic clock.
  void SetNotBefore(std::optional<MonoTime> t);
  void Wake();
  bool HasOutcome();
  // Takes one outcome without waiting.
  std::optional<UploadOutcome> TryTakeOutcome();
  // Called (on the worker thread) whenever an outcome is queued; lets the
  // main loop wake up. Replacing it (also by nullptr) waits until a call of
  // the previous one that is under way has returned.
  void SetOutcomeNotifier(std::function<void()> notify);
  void Close();
  const Error& start_error() const { return start_error_; }

 private:
  struct Snapshot {
    std::shared_ptr<BatchDrainer> drainer;
    bool enabled = false;
    std::optional<MonoTime> not_before;
    uint64_t generation = 0;
  };
  Snapshot TakeSnapshot();
  Time CurrentTime() const;
  MonoTime MonoNow() const;
  // Queues an outcome, waiting while the queue is full; false when the
  // worker's context ended meanwhile.
  bool Report(UploadOutcome outcome);
  std::chrono::nanoseconds NextCatchUpDelay() const;
  void Run();

  Context ctx_;
  CancelFunc cancel_;
  spool::Store& store_;
  Clock clock_;
  DelaySource catch_up_delay_;
  MonoClock mono_clock_;
  // Used by the worker thread only.
  backoff::Backoff ack_backoff_{kAckRetryBase, kAckRetryMax};

  std::shared_mutex mu_;  // guards the five fields below
  std::shared_ptr<BatchDrainer> drainer_;
  bool enabled_ = false;
  std::optional<MonoTime> not_before_;
  uint64_t generation_ = 0;
  CancelFunc drain_cancel_;

  std::mutex q_mu_;  // guards wake_, outcomes_, notify_ and notifying_
  std::condition_variable q_cv_;
  bool wake_ = false;
  std::deque<UploadOutcome> outcomes_;
  std::function<void()> notify_;
  bool notifying_ = false;  // a copy of notify_ is being called
  static constexpr size_t kOutcomeCapacity = 16;

  DoneRegistration wake_on_done_;
  std::thread thread_;
  Error start_error_;
  bool closed_ = false;
};

}  // namespace tavrune::agent
