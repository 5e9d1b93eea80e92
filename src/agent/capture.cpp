/*
 * Runs the controller's network captures. CaptureManager::Start registers one capture as active
 * under mu_, then starts a detached thread that runs the capture function and hands its final word
 * to Finish. Stop cancels the active capture and waits on its Done signal, which EndActive raises.
 * states_ maps each known id to "running", "cancelling" or a final word, and history_ limits how
 * many finished ids stay known. RunNetworkCapture drives the netcapture engine and turns each of
 * its flushes into a PublishCapture report sent through a CaptureSender.
 */
#include "agent/capture.h"

#include "base/strings.h"
#include "base/thread_start.h"
#include "uploader/uploader.h"

namespace tavrune::agent {
namespace {

// Bounds each report upload, including the final report of a cancelled capture, which runs under a
// fresh context.
constexpr auto kReportLimit = std::chrono::seconds(30);

class UploaderSender : public CaptureSender {
 public:
  explicit UploaderSender(std::shared_ptr<uploader::Uploader> up) : up_(std::move(up)) {}
  Error SendNetworkCapture(const Context& ctx, model::NetworkCaptureUpload upload) override {
    // A sender made without an uploader fails every report, and PublishCapture logs that failure.
    if (!up_) return Error::New("controller clients are not available");
    return up_->SendNetworkCapture(ctx, std::move(upload));
  }

 private:
  std::shared_ptr<uploader::Uploader> up_;
};

// Copies an engine flow field by field into its upload form; the interface overload below does the
// same for traffic.
model::NetworkFlow ToWire(const netcapture::Flow& f) {
  model::NetworkFlow w;
  w.protocol = f.protocol;
  w.kind = f.kind;
  w.direction = f.direction;
  w.local_ip = f.local_ip;
  w.local_port = f.local_port;
  w.remote_ip = f.remote_ip;
  w.remote_port = f.remote_port;
  w.pid = f.pid;
  w.process_name = f.process_name;
  w.service_name = f.service_name;
  w.state = f.state;
  w.bytes_sent = f.bytes_sent;
  w.bytes_received = f.bytes_received;
  w.bytes_known = f.bytes_known;
  w.first_seen = f.first_seen;
  w.last_seen = f.last_seen;
  w.samples = f.samples;
  return w;
}

model::NetworkInterfaceTraffic ToWire(const netcapture::InterfaceTraffic& t) {
  model::NetworkInterfaceTraffic w;
  w.interface_name = t.interface_name;
  w.interface_index = t.interface_index;
  w.timestamp = t.timestamp;
  w.rx_bytes = t.rx_bytes;
  w.tx_bytes = t.tx_bytes;
  w.rx_bps = t.rx_bps;
  w.tx_bps = t.tx_bps;
  w.peak_rx_bps = t.peak_rx_bps;
  w.peak_tx_bps = t.peak_tx_bps;
  w.link_speed_bps = t.link_speed_bps;
  w.receive_link_speed_bps = t.receive_link_speed_bps;
  w.transmit_link_speed_bps = t.transmit_link_speed_bps;
  w.rx_utilization_pct = t.rx_utilization_pct;
  w.tx_utilization_pct = t.tx_utilization_pct;
  return w;
}

}  // namespace

std::shared_ptr<CaptureSender> UploaderCaptureSender(std::shared_ptr<uploader::Uploader> up) {
  return std::make_shared<UploaderSender>(std::move(up));
}

std::shared_ptr<CaptureManager> CaptureManager::New(Options options) {
  return std::shared_ptr<CaptureManager>(new CaptureManager(std::move(options)));
}

CaptureManager& CaptureManager::Process() {
  // Lives as long as the process: capture threads may outlast the agent.
  static std::shared_ptr<CaptureManager>* manager = new std::shared_ptr<CaptureManager>(New());
  return **manager;
}

void CaptureManager::set_run(CaptureRunFunc run) {
  std::lock_guard lock(mu_);
  options_.run = std::move(run);
}

Result<CaptureAnswer> CaptureManager::Start(const Context& ctx, const std::string& raw_id,
                                            std::shared_ptr<CaptureSender> sender, LogFunc log,
                                            const netcapture::Options& opts) {
  // Ids are trimmed, so " cap-1 " and "cap-1" name the same capture.
  const std::string id(TrimSpace(raw_id));
  if (id.empty()) return Error::New("capture_id is required");
  Context capture_ctx;
  CaptureRunFunc run;
  {
    std::lock_guard lock(mu_);
    // A known id, whether running or finished and still in history, answers with its state and
    // duplicate=true instead of starting again, so a repeated start gets a stable answer.
    if (auto it = states_.find(id); it != states_.end()) return CaptureAnswer{id, it->second, true};
    // Only one capture runs per manager; a second id is refused while one is active.
    if (active_) {
      return Error::New("network capture " + active_->id + " is already running on this host");
    }
    auto [c, cancel] = WithCancel(ctx);
    capture_ctx = c;
    // Registered before the thread starts, so a Stop that arrives at once finds the capture.
    active_ = Active{id, cancel, std::make_shared<Done>()};
    states_[id] = "running";
    // Read under mu_ because set_run writes it.
    run = options_.run;
  }
  if (!run) {
    run = [](const Context& c, const std::string& i, const netcapture::Options& o,
             const std::shared_ptr<CaptureSender>& s,
             const LogFunc& l) { return RunNetworkCapture(c, i, o, s, l); };
  }
  // The thread owns what it uses: the manager, the sender and the log.
  Error started = StartDetachedThread(
      "network capture", [self = shared_from_this(), run = std::move(run), capture_ctx, id, opts,
                          sender = std::move(sender), log] {
        std::string word = run(capture_ctx, id, opts, sender, log);
        // An empty word from the run function counts as "failed".
        self->Finish(id, word.empty() ? "failed" : word);
      });
  // A true Error means the thread did not start; Forget makes the id unknown again, so a later
  // start with it can succeed.
  if (started) {
    Forget(id);
    if (log) log("network capture " + id + " not started: " + started.message());
    return started;
  }
  return CaptureAnswer{id, "running", false};
}

void CaptureManager::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  EndActive(id);
  states_.erase(id);
  idle_.notify_all();
}

void CaptureManager::EndActive(const std::string& id) {
  // Acts only for the active id, so a Finish or Forget of another id leaves the running capture
  // alone. Raising done under done->mu lets a waiting Stop see it.
  if (!active_ || active_->id != id) return;
  active_->cancel();
  {
    std::lock_guard done_lock(active_->done->mu);
    active_->done->raised = true;
  }
  active_->done->cv.notify_all();
  active_.reset();
}

void CaptureManager::Finish(const std::string& id, const std::string& word) {
  std::lock_guard lock(mu_);
  EndActive(id);
  states_[id] = word;
  history_.push_back(id);
  // Keeps at most history_size finished ids: with 64, the 65th finish drops the oldest id from
  // states_ as well.
  while (history_.size() > options_.history_size) {
    states_.erase(history_.front());
    history_.pop_front();
  }
  idle_.notify_all();
}

Result<CaptureAnswer> CaptureManager::Stop(const Context& ctx, const std::string& raw_id) {
  const std::string id(TrimSpace(raw_id));
  std::shared_ptr<Done> done;
  std::string active_id;
  bool duplicate = false;
  std::chrono::nanoseconds timeout;
  {
    std::lock_guard lock(mu_);
    // An empty id means whichever capture runs. A named id that is not active answers with its
    // recorded state and duplicate=true; otherwise an error names the capture that does run.
    const bool is_active = active_ && active_->id == id;
    if (!id.empty() && !is_active) {
      if (auto it = states_.find(id); it != states_.end()) {
        return CaptureAnswer{id, it->second, true};
      }
    }
    if (!active_) {
      return Error::New(id.empty() ? "no network capture is running"
                                   : "network capture " + id + " is not running");
    }
    if (!id.empty() && !is_active) {
      return Error::New("network capture " + active_->id + " is running, not " + id);
    }
    active_id = active_->id;
    // A second Stop of a capture already cancelling does not cancel again, reports duplicate=true,
    // and still waits for the end.
    duplicate = states_[active_id] == "cancelling";
    if (!duplicate) {
      states_[active_id] = "cancelling";
      active_->cancel();
    }
    done = active_->done;
    timeout = options_.stop_timeout;
  }
  // Wakes the wait below when the caller's context ends before the capture does.
  DoneRegistration wake = ctx.OnDone([done] {
    std::lock_guard lock(done->mu);
    done->cv.notify_all();
  });
  {
    std::unique_lock lock(done->mu);
    // Waits up to stop_timeout (35 s by default) for Finish, which raises done after the run
    // function returns.
    done->cv.wait_for(lock, timeout, [&] { return done->raised || ctx.Done(); });
    if (!done->raised) {
      if (ctx.Done()) {
        return Wrap("waiting for network capture " + active_id + " to stop", ctx.Err());
      }
      return Error::New("timed out after " + FormatDuration(timeout) +
                            " waiting for network capture " + active_id + " to stop",
                        ErrorKind::kTimeout);
    }
  }
  // After the wait, states_ holds the word set by Finish, such as "cancelled"; "" when history has
  // already dropped the id.
  return CaptureAnswer{active_id, Status(active_id).value_or(""), duplicate};
}

std::optional<std::string> CaptureManager::Status(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(id);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

bool CaptureManager::WaitIdle(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  // False when the timeout passes while a capture is still active.
  return idle_.wait_for(lock, timeout, [&] { return !active_; });
}

void PublishCapture(const Context& capture_ctx, const std::string& id,
                    const std::string& interface_name, CaptureSender& sender, const LogFunc& log,
                    const std::vector<netcapture::Flow>& flows, bool final,
                    const std::string& error_text, const netcapture::CaptureSummary& summary) {
  model::NetworkCaptureUpload up;
  up.capture_id = id;
  // An error text wins; otherwise a non-final report is "running", and a final one is "cancelled"
  // when the capture's context has ended and "completed" when it has not.
  up.status = !error_text.empty()  ? "failed"
              : !final             ? "running"
              : capture_ctx.Done() ? "cancelled"
                                   : "completed";
  up.interface_name = interface_name;
  up.started_at = summary.started_at;
  up.ends_at = summary.ends_at;
  up.samples = summary.samples;
  up.truncated = summary.truncated;
  up.bytes_available = summary.bytes_available;
  up.note = summary.note;
  up.error_message = error_text;
  up.flows.reserve(flows.size());
  for (const netcapture::Flow& f : flows) up.flows.push_back(ToWire(f));
  for (const netcapture::InterfaceTraffic& t : summary.interfaces) {
    up.interfaces.push_back(ToWire(t));
  }
  // The final report of a cancelled capture still goes out.
  const Context base = final && capture_ctx.Done() ? Context::Background() : capture_ctx;
  auto [send_ctx, cancel] = WithTimeout(base, kReportLimit);
  ScopedCancel release(cancel);
  if (Error err = sender.SendNetworkCapture(send_ctx, std::move(up))) {
    log("network capture " + id + " upload failed: " + err.message());
  }
}

std::string RunNetworkCapture(const Context& ctx, const std::string& id,
                              const netcapture::Options& opts,
                              const std::shared_ptr<CaptureSender>& sender, const LogFunc& log,
                              netcapture::RunDeps deps) {
  // With deps.normalize false, tests pass their options to the engine unchanged.
  const netcapture::Options o = deps.normalize ? netcapture::NormalizeOptions(opts) : opts;
  log("network capture " + id + " starting: duration=" + FormatDuration(o.duration) +
      " interval=" + FormatDuration(o.sample_interval) + " interface=" + Quote(o.interface_name));
  auto flush = [&](const std::vector<netcapture::Flow>& flows, bool final,
                   const netcapture::CaptureSummary& summary) {
    PublishCapture(ctx, id, o.interface_name, *sender, log, flows, final, "", summary);
  };
  auto engine_log = [&](const std::string& line) { log(line); };
  auto [summary, err] = netcapture::Run(ctx, o, flush, engine_log, std::move(deps));
  // An engine error while the context is still live counts as a failure: one final report carries
  // the message and no flows.
  if (err && !ctx.Done()) {
    log("network capture " + id + " failed: " + err.message());
    PublishCapture(ctx, id, o.interface_name, *sender, log, {}, true, err.message(), summary);
    return "failed";
  }
  const std::string counts =
      std::to_string(summary.samples) + " samples, " + std::to_string(summary.flows) + " flows";
  // An error after the context ended is read as cancellation; no failure report is sent.
  if (err) {
    log("network capture " + id + " cancelled: " + counts);
    return "cancelled";
  }
  log("network capture " + id + " finished: " + counts);
  return "completed";
}

}  // namespace tavrune::agent
