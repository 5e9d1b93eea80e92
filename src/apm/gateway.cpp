// The managed telemetry gateway process: started from the APM bundle with
// the ingest credential in its environment, its merged output copied to the
// rotating gateway log, tied to the agent's life, and watched by a waiter
// thread that records its end.
#include <algorithm>
#include <atomic>
#include <utility>

#include "apm/manager.h"
#include "base/fspath.h"
#include "base/thread_start.h"
#include "platform/child_process.h"
#include "platform/fs.h"
#include "runtime/rotating_file.h"

namespace tavrune::apm {

namespace {

constexpr int64_t kGatewayLogMaxBytes = 10485760;
constexpr int kGatewayLogBackups = 3;
constexpr std::string_view kCredentialMask = "[redacted]";

// Copies the gateway's output to its log with every occurrence of the
// credential masked, also when an occurrence is split across reads: a tail
// that may begin the credential is held back until the next chunk.
class OutputCopier {
 public:
  OutputCopier(std::shared_ptr<runtime::RotatingFile> log, std::string secret)
      : log_(std::move(log)), secret_(std::move(secret)) {}

  Error Write(std::string_view chunk) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.append(chunk);
    std::string out = MaskLocked();
    // Hold back the longest tail that is a beginning of the secret.
    size_t keep = 0;
    for (size_t n = std::min(secret_.size() - 1, out.size()); n > 0; --n) {
      if (std::string_view(out).substr(out.size() - n) == std::string_view(secret_).substr(0, n)) {
        keep = n;
        break;
      }
    }
    pending_ = out.substr(out.size() - keep);
    out.resize(out.size() - keep);
    // A failed write is reported but never stops the draining of the pipe.
    return out.empty() ? Error() : log_->Write(out);
  }

  // Writes what was held back; the stream has ended.
  void Flush() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out = MaskLocked();
    pending_.clear();
    if (!out.empty()) (void)log_->Write(out);
  }

 private:
  std::string MaskLocked() {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = pending_.find(secret_, pos)) != std::string::npos;) {
      out.append(pending_, pos, hit - pos);
      out.append(kCredentialMask);
      pos = hit + secret_.size();
    }
    out.append(pending_, pos);
    return out;
  }

  std::mutex mu_;
  const std::shared_ptr<runtime::RotatingFile> log_;
  const std::string secret_;  // never empty: a valid credential has four bytes at least
  std::string pending_;
};

std::string ExitText(const Result<int>& r) {
  if (!r.ok()) return r.error().message();
  if (*r == 0) return "<nil>";
  return "exit status " + std::to_string(*r);
}

// The end as the log names it: the exit status, 0 included.
std::string LoggedExitText(const Result<int>& r) {
  return r.ok() ? "exit status " + std::to_string(*r) : r.error().message();
}

}  // namespace

namespace internal {

struct GatewayRun {
  std::shared_ptr<platform::ChildProcess> process;
  std::atomic<bool> ended{false};
  // Set before the agent kills the process: its end is no exit of its own.
  std::atomic<bool> kill_requested{false};
};

void KillGateway(GatewayRun& run) {
  run.kill_requested = true;
  (void)run.process->Kill();
}

}  // namespace internal

std::string Manager::GatewayExecutable() const {
  return PathToUtf8(PathFromUtf8(install_dir_) / "apm" / "gateway" /
                    "tavrune-telemetry-gateway.exe");
}

Error Manager::EnsureStarted(const Context& ctx, const BoundCredential& credential,
                             const ConfigOutcome& config, bool credential_obtained) {
  bool recorded, running, credential_changed, config_changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    recorded = cmd_ != nullptr;
    running = recorded && !cmd_->ended.load();
    credential_changed = credential_obtained || active_credential_fingerprint_ != credential.mac;
    config_changed = config.rewritten || active_config_fingerprint_ != config.fingerprint;
  }
  if (running && !credential_changed && !config_changed) return {};
  if (running) {
    std::string what;
    if (credential_changed) what = "credential";
    if (config_changed) what += what.empty() ? "configuration" : " and configuration";
    Log("APM telemetry gateway restart required after " + what + " change");
  }
  if (recorded) {
    if (Error err = StopAndWait(kStateRestarting, std::chrono::seconds(5))) return err;
  }

  const std::string exe = GatewayExecutable();
  Result<platform::FileInfo> info = platform::StatNoFollow(exe);
  if (!info.ok() || !info->exists) {
    return Error::New("managed telemetry gateway is not installed: " + exe);
  }

  Error open_err = paths_.Ensure();
  Result<std::unique_ptr<runtime::RotatingFile>> opened =
      open_err ? Result<std::unique_ptr<runtime::RotatingFile>>(open_err)
               : runtime::OpenRotatingFile(paths_.APMLog, kGatewayLogMaxBytes, kGatewayLogBackups);
  if (!opened.ok()) return Wrap("open managed telemetry gateway log", opened.error());
  std::shared_ptr<runtime::RotatingFile> log = std::move(opened).value();
  const int64_t log_offset = log->Size();

  auto copier = std::make_shared<OutputCopier>(log, credential.key);
  platform::ChildOptions opts;
  opts.program = exe;
  opts.args = {"--config", paths_.APMConfig};
  // Overrides win over inherited variables of the same name. The
  // environment is never logged: it holds the credential.
  opts.env_overrides = {{"TAVRUNE_APM_KEY", credential.key}, {"GOMEMLIMIT", "160MiB"}};
  opts.hidden = true;
  opts.capture = platform::CaptureMode::kCallback;
  opts.on_output = [copier](std::string_view chunk) { return copier->Write(chunk); };
  // Windows: a kill-on-close job object holds the gateway and what it starts
  // from its creation; Linux: a parent-death signal and a process group of
  // its own, whose keeper ends the whole group when the agent ends, even by
  // SIGKILL, so no process the gateway started keeps the credential alive.
  opts.tie_to_parent = true;
  Result<std::unique_ptr<platform::ChildProcess>> started =
      platform::ChildProcess::Start(std::move(opts));
  if (!started.ok()) {
    (void)log->Close();
    return Wrap("start managed telemetry gateway", started.error());
  }
  auto run = std::make_shared<internal::GatewayRun>();
  run->process = std::move(started).value();
  const int pid = run->process->pid();
  // Closing the job ends the gateway; the process object owns the job.
  std::function<void()> close_job = [process = run->process] { (void)process->Kill(); };

  auto done = std::make_shared<internal::DoneSignal>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    cmd_ = run;
    cmd_done_ = done;
    close_job_ = close_job;
    active_credential_fingerprint_ = credential.mac;
    active_config_fingerprint_ = config.fingerprint;
    gateway_log_offset_ = log_offset;
    last_export_failure_.reset();
    last_export_success_.reset();
    gateway_metric_totals_ = GatewayMetricTotals{};
    gateway_metric_samples_.clear();
    status_.spans_forwarded_1m = 0;
    status_.export_errors_1m = 0;
    status_.spool_depth_spans = 0;
    status_.spool_bytes = 0;
    status_.dropped_spans_total = 0;
    status_.state = std::string(kStateStarting);
    status_.last_error.clear();
    status_.gateway.version = std::string(kGatewayVersion);
    status_.gateway.managed = true;
    status_.bundles = DetectBundles(install_dir_);
    status_.checked_at = NowTime();
  }
  Error waiting =
      StartDetachedThread("APM gateway waiter", [link = link_, run, done, log, copier, ctx] {
        const Result<int> exit = run->process->Wait(ctx);
        // Read before `ended`: a pass that finds the process ended stops it
        // again, and that is no cause of this end.
        const bool killed_by_agent = run->kill_requested.load();
        run->ended = true;
        copier->Flush();
        {
          std::lock_guard<std::mutex> link_lock(link->mu);
          if (Manager* m = link->manager) {
            // An end of its own, logged once per start; the passes bound the
            // starts. Stops and the agent's shutdown are not logged here.
            if (!killed_by_agent && !ctx.Done()) {
              m->Log("APM telemetry gateway exited pid=" + std::to_string(run->process->pid()) +
                     ": " + LoggedExitText(exit));
            }
            m->OnGatewayExit(run.get(), ctx.Done(), ExitText(exit));
          }
        }
        (void)log->Close();
        done->Close();
      });
  if (waiting) {
    // Nothing would see it end: the gateway is stopped again at once (and
    // reaped when the last reference to its process goes, below).
    run->kill_requested = true;
    OnGatewayExit(run.get(), /*context_ended=*/true, "");
    (void)log->Close();
    done->Close();
    return Wrap("start managed telemetry gateway", waiting);
  }
  Log("APM telemetry gateway " + std::string(kGatewayVersion) +
      " started pid=" + std::to_string(pid));
  return {};
}

void Manager::OnGatewayExit(const internal::GatewayRun* run, bool context_ended,
                            const std::string& exit_text) {
  std::function<void()> close_job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cmd_.get() != run) return;  // stopped or replaced meanwhile
    cmd_.reset();
    cmd_done_.reset();
    active_credential_fingerprint_.clear();
    active_config_fingerprint_.clear();
    close_job = std::move(close_job_);
    close_job_ = nullptr;
    status_.gateway.listening = false;
    status_.gateway.healthy = false;
    status_.checked_at = NowTime();
    if (!context_ended) {
      status_.state = std::string(kStateFailed);
      status_.last_error = "telemetry gateway exited: " + exit_text;
    }
  }
  if (close_job) close_job();
}

}  // namespace tavrune::apm
