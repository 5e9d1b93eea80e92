#include "agent/loop.h"

#include <condition_variable>
#include <mutex>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/memory.h"

namespace tavrune::agent {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

}  // namespace

std::string FileStamp(const std::string& path) {
  if (TrimSpace(path).empty()) return "";
  Result<platform::FileInfo> info = platform::StatNoFollow(path);
  if (!info.ok()) return "error:" + path + ":" + info.error().message();
  if (!info->exists) return "missing:" + path;
  return path + ":" + std::to_string(info->size) + ":" +
         std::to_string(info->modified.time_since_epoch().count());
}

std::string AuthFileStamp(const runtime::Paths& paths) {
  return FileStamp(paths.CredentialFile) + "|" + FileStamp(paths.CredentialMeta) + "|" +
         FileStamp(paths.PendingSecret);
}

MainLoop::MainLoop(LoopState state) : s_(std::move(state)) {
  auto now = SteadyClock::now();
  for (int i = 0; i < kSourceCount; ++i) {
    tickers_[i].period = PeriodOf(static_cast<Source>(i));
    tickers_[i].next = now + tickers_[i].period;
  }
  watch_stamp_ = FileStamp(s_.config_path) + "|" + AuthFileStamp(s_.paths);
}

std::chrono::nanoseconds MainLoop::PeriodOf(Source s) const {
  switch (s) {
    case kCollection:
      return config::Duration(s_.cfg.collect_interval_seconds, 60s);
    case kHeartbeat:
      return config::Duration(s_.cfg.heartbeat_interval_seconds, 30s);
    case kUpload:
      return config::Duration(s_.cfg.upload_interval_seconds, 30s);
    case kConfig:
      return config::Duration(s_.cfg.config_interval_seconds, 120s);
    case kWatch:
      return 5s;
    case kAPM:
      return 10s;
    case kSourceCount:
      break;
  }
  return 60s;
}

void MainLoop::Run() {
  std::mutex mu;
  std::condition_variable cv;
  DoneRegistration wake = s_.ctx.OnDone([&] {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  });
  for (;;) {
    // Wait for the earliest ticker or the end of the run context.
    std::optional<Source> ready;
    {
      std::unique_lock<std::mutex> lock(mu);
      for (;;) {
        if (s_.ctx.Done()) break;
        auto now = SteadyClock::now();
        auto earliest = tickers_[0].next;
        for (const auto& t : tickers_) earliest = std::min(earliest, t.next);
        if (earliest <= now) break;
        cv.wait_until(lock, earliest);
      }
    }
    if (s_.ctx.Done()) {
      s_.log("agent stopping: " + s_.ctx.Err().message());
      return;
    }
    // One ready source per turn, taken in rotation so none starves.
    auto now = SteadyClock::now();
    for (int i = 0; i < kSourceCount; ++i) {
      int idx = (rotation_ + i) % kSourceCount;
      if (tickers_[idx].next <= now) {
        ready = static_cast<Source>(idx);
        rotation_ = (idx + 1) % kSourceCount;
        break;
      }
    }
    if (!ready) continue;
    Ticker& t = tickers_[*ready];
    // A ticker that fell behind fires once and then keeps its rhythm.
    t.next += t.period;
    if (t.next <= now) t.next = now + t.period;
    Handle(*ready);
    AfterEvent();
  }
}

void MainLoop::Handle(Source s) {
  switch (s) {
    case kCollection:
      RunCollection(s_.ctx, s_.store, &s_.status, s_.log, s_.cfg, s_.paths, s_.result);
      break;
    case kHeartbeat:
      TickHeartbeat(s_.ctx, s_.log, s_.cfg, s_.paths, &s_.result, &s_.supervisor, &s_.status);
      break;
    case kUpload:
      break;
    case kConfig:
      break;
    case kWatch:
      WatchLocalSettings();
      break;
    case kAPM:
      s_.apm_worker.Queue(APMReconcileRequest{
          s_.cfg, s_.result.agent_id, s_.result.server_id,
          s_.result.enrolled ? s_.clients.client : std::shared_ptr<client::Client>()});
      s_.status.local_apm = s_.apm_manager->Snapshot();
      break;
    case kSourceCount:
      break;
  }
}

void MainLoop::WatchLocalSettings() {
  std::string stamp = FileStamp(s_.config_path) + "|" + AuthFileStamp(s_.paths);
  if (stamp == watch_stamp_) return;
  watch_stamp_ = stamp;
  // Re-reading the file and rebuilding the controller clients belongs to the
  // controller connection; until then a change is only noticed.
}

void MainLoop::AfterEvent() {
  // Ticker periods follow the configuration (enrollment, recovery and the
  // controller configuration may change them).
  static constexpr const char* kNames[] = {"collection", "heartbeat", "upload", "config"};
  for (int i = kCollection; i <= kConfig; ++i) {
    auto period = PeriodOf(static_cast<Source>(i));
    if (period != tickers_[i].period) {
      tickers_[i].period = period;
      tickers_[i].next = SteadyClock::now() + period;
      s_.log(std::string(kNames[i]) + " interval updated to " + FormatDuration(period));
    }
  }
  s_.status.controller_url = s_.cfg.controller_url;
  s_.status.agent_id = s_.result.agent_id;
  s_.status.server_id = s_.result.server_id;
  s_.status.enrolled = s_.result.enrolled;
  s_.status.auth_state =
      model::DeriveAuthState(s_.result.auth_state, s_.supervisor.unauthorized, s_.result.enrolled);
  s_.publisher.Publish(s_.paths, s_.cfg, s_.status);
  platform::TrimHeapIfOverLimit();
}

}  // namespace tavrune::agent
