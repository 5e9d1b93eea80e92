#include "agent/upload_worker.h"

#include <random>

#include "base/thread_start.h"
#include "platform/boot_clock.h"
#include "uploader/uploader.h"

namespace tavrune::agent {

namespace {
using namespace std::chrono_literals;
constexpr int kDrainLimit = 10;
}  // namespace

UploadWorker::UploadWorker(const Context& ctx, spool::Store& store, Clock clock,
                           DelaySource catch_up_delay, MonoClock mono_clock)
    : store_(store),
      clock_(std::move(clock)),
      catch_up_delay_(std::move(catch_up_delay)),
      mono_clock_(std::move(mono_clock)) {
  if (!catch_up_delay_) {
    catch_up_delay_ = [] {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      std::uniform_int_distribution<int64_t> dist(0, 2'000'000'000);
      return std::chrono::nanoseconds(1'000'000'000 + dist(rng));
    };
  }
  auto [worker_ctx, cancel] = WithCancel(ctx);
  ctx_ = worker_ctx;
  cancel_ = cancel;
  wake_on_done_ = ctx_.OnDone([this] {
    std::lock_guard<std::mutex> lock(q_mu_);
    q_cv_.notify_all();
  });
  Result<std::thread> started = StartThread("upload worker", [this] { Run(); });
  if (started.ok()) {
    thread_ = std::move(started).value();
  } else {
    start_error_ = started.error();
  }
}

UploadWorker::~UploadWorker() {
  Close();
}

void UploadWorker::Close() {
  if (closed_) return;
  closed_ = true;
  cancel_();
  store_.AdvanceReplayGeneration();
  if (thread_.joinable()) thread_.join();
  wake_on_done_.Reset();
}

uint64_t UploadWorker::SetUploader(std::shared_ptr<BatchDrainer> drainer) {
  uint64_t generation;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (drain_cancel_) drain_cancel_();
    drainer_ = std::move(drainer);
    generation_ = store_.AdvanceReplayGeneration();
    generation = generation_;
  }
  Wake();
  return generation;
}

void UploadWorker::SetEnabled(bool allowed) {
  bool changed_on;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    changed_on = allowed && !enabled_;
    enabled_ = allowed;
  }
  if (changed_on) Wake();
}

void UploadWorker::SetNotBefore(std::optional<MonoTime> t) {
  bool wake;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    wake = t != not_before_ && enabled_;
    not_before_ = t;
  }
  if (wake) Wake();
}

void UploadWorker::Wake() {
  {
    std::lock_guard<std::mutex> lock(q_mu_);
    wake_ = true;
  }
  q_cv_.notify_all();
}

bool UploadWorker::HasOutcome() {
  std::lock_guard<std::mutex> lock(q_mu_);
  return !outcomes_.empty();
}

std::optional<UploadOutcome> UploadWorker::TryTakeOutcome() {
  std::optional<UploadOutcome> out;
  {
    std::lock_guard<std::mutex> lock(q_mu_);
    if (outcomes_.empty()) return out;
    out = std::move(outcomes_.front());
    outcomes_.pop_front();
  }
  q_cv_.notify_all();  // room for a waiting outcome
  return out;
}

void UploadWorker::SetOutcomeNotifier(std::function<void()> notify) {
  std::function<void()> old;
  {
    std::unique_lock<std::mutex> lock(q_mu_);
    // A notifier already called may still use what it captured: the caller
    // may release that once this returns, so wait until the call is over.
    q_cv_.wait(lock, [&] { return !notifying_ || std::this_thread::get_id() == thread_.get_id(); });
    old = std::move(notify_);
    notify_ = std::move(notify);
  }
}

UploadWorker::Snapshot UploadWorker::TakeSnapshot() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return Snapshot{drainer_, enabled_, not_before_, generation_};
}

Time UploadWorker::CurrentTime() const {
  return clock_ ? clock_() : Now();
}

MonoTime UploadWorker::MonoNow() const {
  return mono_clock_ ? mono_clock_() : platform::BootClockNow();
}

bool UploadWorker::Report(UploadOutcome outcome) {
  std::function<void()> notify;
  {
    std::unique_lock<std::mutex> lock(q_mu_);
    q_cv_.wait(lock, [&] { return outcomes_.size() < kOutcomeCapacity || ctx_.Done(); });
    if (ctx_.Done()) return false;
    outcomes_.push_back(std::move(outcome));
    notify = notify_;
    notifying_ = static_cast<bool>(notify);
  }
  if (notify) {
    notify();
    notify = nullptr;
    {
      std::lock_guard<std::mutex> lock(q_mu_);
      notifying_ = false;
    }
    q_cv_.notify_all();
  }
  return true;
}

std::chrono::nanoseconds UploadWorker::NextCatchUpDelay() const {
  if (!catch_up_delay_) return 1s;
  auto d = catch_up_delay_();
  return d < 100ms ? std::chrono::nanoseconds(100ms) : d;
}

void UploadWorker::Run() {
  // The timer: armed when `timer_armed`, expiring at `timer_due` on the boot
  // clock. The condition variable waits on the steady clock, which stops
  // while the host sleeps on Linux; so the wait also ends at `timer_at` (the
  // same span on the steady clock) and wakes at least every kSleepCheck to
  // see whether the boot clock, which counts the sleep, has reached the due
  // time.
  constexpr std::chrono::seconds kSleepCheck{10};
  bool timer_armed = false;
  MonoTime timer_due{};
  std::chrono::steady_clock::time_point timer_at{};
  auto arm = [&](MonoTime at) {
    const auto wait = std::max<std::chrono::nanoseconds>(at - MonoNow(), 0ns);
    timer_armed = true;
    timer_due = at;
    timer_at = std::chrono::steady_clock::now() + wait;
  };
  uint64_t retry_generation = 0;
  std::optional<MonoTime> retry_until;
  // A delivered batch whose spool delete did not commit: the delete is
  // retried then, and nothing is sent meanwhile.
  std::optional<MonoTime> ack_retry_at;
  for (;;) {
    // 1. Wait for the context, a wake or the timer.
    {
      std::unique_lock<std::mutex> lock(q_mu_);
      for (;;) {
        if (ctx_.Done()) return;
        if (wake_) {
          wake_ = false;
          timer_armed = false;
          break;
        }
        const auto steady_now = std::chrono::steady_clock::now();
        if (timer_armed && (steady_now >= timer_at || MonoNow() >= timer_due)) {
          timer_armed = false;
          break;
        }
        if (timer_armed) {
          q_cv_.wait_until(lock, std::min(timer_at, steady_now + kSleepCheck));
        } else {
          q_cv_.wait(lock);
        }
      }
    }
    // 2. Allowed at all?
    Snapshot snap = TakeSnapshot();
    if (!snap.enabled || !snap.drainer) {
      timer_armed = false;
      continue;
    }
    // The delete of delivered batches goes first, at its own pace.
    if (store_.HasPendingAcks()) {
      if (ack_retry_at && *ack_retry_at > MonoNow()) {
        arm(*ack_retry_at);
        continue;
      }
      if (Error err = store_.RetryPendingAcks()) {
        const auto delay = ack_backoff_.Next();
        ack_retry_at = MonoNow() + delay;
        arm(*ack_retry_at);
        UploadOutcome outcome;
        outcome.generation = snap.generation;
        outcome.queue = store_.Stats();
        Result<spool::Stats> quarantine = store_.QuarantineStats();
        if (quarantine.ok()) outcome.quarantine = *quarantine;
        outcome.err = Join({err, quarantine.error()});
        outcome.next_upload_attempt = SaturatingAdd(CurrentTime(), delay);
        if (!Report(std::move(outcome))) return;
        continue;
      }
    }
    ack_backoff_.Reset();
    ack_retry_at.reset();
    // 3-4. Not before notBefore and a remembered controller retry.
    MonoTime mono_now = MonoNow();
    if (retry_until && retry_generation != snap.generation) retry_until.reset();
    std::optional<MonoTime> start = snap.not_before;
    if (retry_until && (!start || *retry_until > *start)) start = retry_until;
    if (start && *start > mono_now) {
      arm(*start);
      continue;
    }
    // 5. Begin the drain.
    auto [drain_ctx, drain_cancel] = WithCancel(ctx_);
    {
      std::unique_lock<std::shared_mutex> lock(mu_);
      if (generation_ != snap.generation) {
        drain_cancel();
        timer_armed = false;
        continue;
      }
      drain_cancel_ = drain_cancel;
    }
    // 6. Drain.
    DrainReport drained = snap.drainer->DrainGeneration(drain_ctx, kDrainLimit, snap.generation);
    // 7. Finish.
    drain_cancel();
    {
      std::unique_lock<std::shared_mutex> lock(mu_);
      if (generation_ == snap.generation) drain_cancel_ = nullptr;
    }
    // 8. Counters.
    UploadOutcome outcome;
    outcome.generation = snap.generation;
    outcome.uploaded = drained.uploaded;
    outcome.refused = std::move(drained.refused);
    const Time now = CurrentTime();
    mono_now = MonoNow();
    outcome.queue = store_.Stats();
    Result<spool::Stats> quarantine = store_.QuarantineStats();
    if (quarantine.ok()) outcome.quarantine = *quarantine;
    outcome.err = Join({drained.err, quarantine.error()});
    // 9. The next start.
    const Snapshot after = TakeSnapshot();
    const bool same_generation = snap.generation == after.generation;
    std::optional<std::chrono::nanoseconds> retry =
        same_generation ? uploader::RetryDelayOf(outcome.err) : std::nullopt;
    retry_until.reset();
    std::optional<MonoTime> next_start;
    if (store_.HasPendingAcks()) {
      // Accepted but not deleted: paused until the delete goes through.
      ack_retry_at = mono_now + ack_backoff_.Next();
      next_start = ack_retry_at;
      arm(*next_start);
    } else if (retry && retry->count() > 0) {
      auto delay = std::clamp<std::chrono::nanoseconds>(*retry, 1s, 24h);
      retry_generation = snap.generation;
      retry_until = mono_now + delay;
      next_start = retry_until;
      arm(*next_start);
    } else if (same_generation && outcome.err && !uploader::IsNonRetryable(outcome.err)) {
      timer_armed = false;
    } else {
      spool::NextAttemptInfo next = store_.NextAttempt(now);
      if (next.due) {
        next_start = mono_now + NextCatchUpDelay();
        arm(*next_start);
      } else if (next.next) {
        next_start = mono_now + std::max<std::chrono::nanoseconds>(*next.next - now, 0ns);
        arm(*next_start);
      } else {
        timer_armed = false;
      }
    }
    // What is announced is when the drain will really start: not before the
    // supervisor's next attempt either.
    if (next_start) {
      if (after.not_before && *after.not_before > *next_start) next_start = after.not_before;
      outcome.next_upload_attempt = ShownTime(*next_start, mono_now, now);
    }
    // 10. Report, waiting while the queue is full.
    if (!Report(std::move(outcome))) return;
  }
}

}  // namespace tavrune::agent
