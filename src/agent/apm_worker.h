// The APM worker: runs APM reconciles beside the main loop, one at a time,
// always on the newest request.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "config/config.h"

namespace tavrune::client {
class Client;
}

namespace tavrune::agent {

struct APMReconcileRequest {
  config::Config cfg;
  std::string agent_id;
  std::string server_id;
  std::shared_ptr<client::Client> client;  // none while not enrolled
};

// What the worker drives: the APM manager, or a fake in tests.
class APMReconciler {
 public:
  virtual ~APMReconciler() = default;
  virtual void Reconcile(const Context& ctx, const config::Config& cfg, const std::string& agent_id,
                         const std::string& server_id,
                         const std::shared_ptr<client::Client>& client) = 0;
};

class APMWorker {
 public:
  // Starts the worker thread under a context derived from `ctx`; when no
  // thread can be started, start_error() says why and nothing runs.
  APMWorker(const Context& ctx, APMReconciler* reconciler);
  // Close(): cancels the worker's context and waits for its thread.
  ~APMWorker();
  APMWorker(const APMWorker&) = delete;
  APMWorker& operator=(const APMWorker&) = delete;

  // Queues a request without waiting; a request that has not started yet is
  // replaced by the newer one.
  void Queue(APMReconcileRequest request);
  void Close();
  const Error& start_error() const { return start_error_; }

 private:
  void Loop();

  Context ctx_;
  CancelFunc cancel_;
  APMReconciler* reconciler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<APMReconcileRequest> pending_;
  DoneRegistration wake_on_done_;
  std::thread thread_;
  Error start_error_;
};

}  // namespace tavrune::agent
