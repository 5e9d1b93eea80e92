// Network captures started and stopped by the controller: at most one at a
// time per process, each on a thread of its own, with a report to the
// controller at every flush and one final report at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/internal.h"
#include "base/context.h"
#include "base/error.h"
#include "model/results.h"
#include "netcapture/netcapture.h"

namespace tavrune::uploader {
class Uploader;
}

namespace tavrune::agent {

// Where capture reports go (the uploader).
class CaptureSender {
 public:
  virtual ~CaptureSender() = default;
  virtual Error SendNetworkCapture(const Context& ctx, model::NetworkCaptureUpload upload) = 0;
};

// The uploader as a capture sender; holds it by shared ownership.
std::shared_ptr<CaptureSender> UploaderCaptureSender(std::shared_ptr<uploader::Uploader> up);

// Runs one capture to its end and returns "completed", "cancelled" or
// "failed".
using CaptureRunFunc = std::function<std::string(
    const Context& ctx, const std::string& id, const netcapture::Options& opts,
    const std::shared_ptr<CaptureSender>& sender, const LogFunc& log)>;

// The answer of Start and Stop.
struct CaptureAnswer {
  std::string capture_id;
  std::string state;
  bool duplicate = false;
};

class CaptureManager : public std::enable_shared_from_this<CaptureManager> {
 public:
  struct Options {
    size_t history_size = 64;
    std::chrono::nanoseconds stop_timeout = std::chrono::seconds(35);
    CaptureRunFunc run;  // null: RunNetworkCapture
  };
  static std::shared_ptr<CaptureManager> New(Options options);
  static std::shared_ptr<CaptureManager> New() { return New(Options{}); }

  // The process's manager, made on first use and never destroyed.
  static CaptureManager& Process();

  Result<CaptureAnswer> Start(const Context& ctx, const std::string& id,
                              std::shared_ptr<CaptureSender> sender, LogFunc log,
                              const netcapture::Options& opts);
  Result<CaptureAnswer> Stop(const Context& ctx, const std::string& id);
  std::optional<std::string> Status(const std::string& id) const;

  // Waits until no capture runs. For tests.
  bool WaitIdle(std::chrono::nanoseconds timeout) const;
  // Replaces the run operation. For tests.
  void set_run(CaptureRunFunc run);

 private:
  explicit CaptureManager(Options options) : options_(std::move(options)) {}
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;
  };
  struct Active {
    std::string id;
    CancelFunc cancel;
    std::shared_ptr<Done> done;
  };
  void Finish(const std::string& id, const std::string& word);
  // Ends `active_` when it is the capture `id`, raising its done signal;
  // under mu_.
  void EndActive(const std::string& id);
  // Undoes a start whose thread did not start: the id is unknown again.
  void Forget(const std::string& id);

  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::optional<Active> active_;
  std::map<std::string, std::string> states_;
  std::deque<std::string> history_;
};

// The capture run of the agent: the engine's flushes become capture reports.
// `deps` replaces the engine's system sources (tests).
std::string RunNetworkCapture(const Context& ctx, const std::string& id,
                              const netcapture::Options& opts,
                              const std::shared_ptr<CaptureSender>& sender, const LogFunc& log,
                              netcapture::RunDeps deps = {});

// One capture report. `capture_ctx` decides "cancelled" against "completed"
// for the final report, and a final report of an ended capture is still
// posted (30 seconds).
void PublishCapture(const Context& capture_ctx, const std::string& id,
                    const std::string& interface_name, CaptureSender& sender, const LogFunc& log,
                    const std::vector<netcapture::Flow>& flows, bool final,
                    const std::string& error_text, const netcapture::CaptureSummary& summary);

}  // namespace tavrune::agent
