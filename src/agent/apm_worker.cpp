/*
 * Runs APM reconciles on a thread of its own. Queue stores the newest request under mu_ and wakes
 * the thread, which takes the request and calls the reconciler outside the lock, so a request
 * queued during a reconcile replaces any other still waiting. Cancelling the derived context
 * through Close wakes the thread and ends its loop.
 */
#include "agent/apm_worker.h"

#include "base/thread_start.h"

namespace tavrune::agent {

APMWorker::APMWorker(const Context& ctx, APMReconciler* reconciler) : reconciler_(reconciler) {
  auto [worker_ctx, cancel] = WithCancel(ctx);
  ctx_ = worker_ctx;
  cancel_ = cancel;
  // Takes mu_ before notifying, so the wake cannot fall between the loop's check of ctx_.Done()
  // and its wait.
  wake_on_done_ = ctx_.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  Result<std::thread> started = StartThread("APM worker", [this] { Loop(); });
  if (started.ok()) {
    thread_ = std::move(started).value();
  } else {
    start_error_ = started.error();
  }
}

APMWorker::~APMWorker() {
  Close();
}

void APMWorker::Close() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
  wake_on_done_.Reset();
}

void APMWorker::Queue(APMReconcileRequest request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = std::move(request);
  }
  cv_.notify_all();
}

void APMWorker::Loop() {
  for (;;) {
    APMReconcileRequest request;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return pending_.has_value() || ctx_.Done(); });
      // A request still pending when the context ends is dropped, not run.
      if (ctx_.Done()) return;
      request = std::move(*pending_);
      pending_.reset();
    }
    reconciler_->Reconcile(ctx_, request.cfg, request.agent_id, request.server_id, request.client);
  }
}

}  // namespace tavrune::agent
