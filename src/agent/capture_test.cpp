/*
 * Tests CaptureManager and RunNetworkCapture against fakes for the capture run, the upload sender
 * and the engine's connection source. The manager tests build a manager from a FakeRun whose
 * function waits on its context and counts its starts. They then drive Start, Stop, Status and
 * WaitIdle to check the one-capture-per-host rule, duplicate answers from the finished-capture
 * record, the 64-entry history and stop timeouts. The run tests pass a stack FakeSender through a
 * shared_ptr with a no-op deleter, so the test keeps ownership. They then check the reports and
 * log lines of completed, failed, cancelled and thread-starved runs.
 */
#include "agent/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "netcapture/source.h"
#include "support/thread_start_fault.h"

namespace tavrune::agent {
namespace {

using namespace std::chrono_literals;

// Records the reports it is given.
class FakeSender : public CaptureSender {
 public:
  // Records whether the post's context had already ended, keeps the upload and answers with
  // `refuse`, which stays a default Error until a test sets it; the lock lets the run's thread
  // post while the test reads.
  Error SendNetworkCapture(const Context& ctx, model::NetworkCaptureUpload upload) override {
    std::lock_guard lock(mu);
    sent_ctx_done.push_back(ctx.Done());
    reports.push_back(std::move(upload));
    return refuse;
  }
  // Returns a copy taken under the lock, so the test can read while a run may still be posting.
  std::vector<model::NetworkCaptureUpload> Reports() {
    std::lock_guard lock(mu);
    return reports;
  }
  std::mutex mu;
  std::vector<model::NetworkCaptureUpload> reports;
  // Parallel to `reports`: entry i says whether the context of post i had already ended.
  std::vector<bool> sent_ctx_done;
  Error refuse;
};

// A run that lasts until its context ends (then takes `linger`) and answers
// "cancelled", or ends by itself after `runs_for` with "completed".
struct FakeRun {
  std::chrono::milliseconds runs_for{10min};
  std::chrono::milliseconds linger{0};
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

  // The lambda captures a copy of this FakeRun, so runs_for and linger are fixed when Func() is
  // called; only the shared `started` counter is seen by both the copy and the test.
  CaptureRunFunc Func() const {
    return [*this](const Context& ctx, const std::string&, const netcapture::Options&,
                   const std::shared_ptr<CaptureSender>&, const LogFunc&) -> std::string {
      ++*started;
      // The linger after the context ends keeps the run alive in between, which is what lets tests
      // see the "cancelling" state and let a stop time out.
      if (ctx.WaitFor(runs_for)) {
        std::this_thread::sleep_for(linger);
        return "cancelled";
      }
      return "completed";
    };
  }
};

LogFunc NoLog() {
  return [](std::string_view) {};
}

// The 35s default stop timeout is far longer than any run here lingers, so only tests that pass a
// shorter one can see a stop time out.
std::shared_ptr<CaptureManager> Manager(CaptureRunFunc run, std::chrono::nanoseconds stop = 35s) {
  CaptureManager::Options o;
  o.run = std::move(run);
  o.stop_timeout = stop;
  return CaptureManager::New(o);
}

TEST(CaptureManagerTest, StartRefusalsAndDuplicates) {
  FakeRun run;
  auto m = Manager(run.Func());
  auto sender = std::make_shared<FakeSender>();
  // The id is trimmed: " cap-1 " is answered and recorded as "cap-1".
  Result<CaptureAnswer> a = m->Start(Context::Background(), " cap-1 ", sender, NoLog(), {});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->capture_id, "cap-1");
  EXPECT_EQ(a->state, "running");
  EXPECT_FALSE(a->duplicate);

  Result<CaptureAnswer> again = m->Start(Context::Background(), "cap-1", sender, NoLog(), {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->state, "running");
  EXPECT_TRUE(again->duplicate);

  Result<CaptureAnswer> other = m->Start(Context::Background(), "cap-2", sender, NoLog(), {});
  // Only one capture runs per host; a different id is refused rather than queued.
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "network capture cap-1 is already running on this host");
  EXPECT_EQ(m->Start(Context::Background(), "  ", sender, NoLog(), {}).error().message(),
            "capture_id is required");

  Result<CaptureAnswer> wrong = m->Stop(Context::Background(), "cap-9");
  EXPECT_EQ(wrong.error().message(), "network capture cap-1 is running, not cap-9");

  // An empty id stops the running capture.
  Result<CaptureAnswer> stopped = m->Stop(Context::Background(), "");
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_EQ(stopped->capture_id, "cap-1");
  EXPECT_EQ(stopped->state, "cancelled");
  EXPECT_FALSE(stopped->duplicate);
  // The duplicate start above started no second run, so the run function was entered once.
  EXPECT_EQ(run.started->load(), 1);

  // A finished id answers from the record and waits for nothing.
  Result<CaptureAnswer> finished = m->Stop(Context::Background(), "cap-1");
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->state, "cancelled");
  EXPECT_TRUE(finished->duplicate);
  Result<CaptureAnswer> restart = m->Start(Context::Background(), "cap-1", sender, NoLog(), {});
  // A finished id is answered from its record, state and all, and starts nothing new.
  EXPECT_TRUE(restart->duplicate);
  EXPECT_EQ(restart->state, "cancelled");

  EXPECT_EQ(m->Stop(Context::Background(), "never").error().message(),
            "network capture never is not running");
  EXPECT_EQ(m->Stop(Context::Background(), "").error().message(), "no network capture is running");
}

// With runs_for at 0ms each run completes at once. WaitIdle between starts is needed because a
// second start while one runs would be refused. The loop makes 65 captures, c0 to c64.
TEST(CaptureManagerTest, HistoryKeeps64FinishedCaptures) {
  FakeRun run;
  run.runs_for = 0ms;
  auto m = Manager(run.Func());
  auto sender = std::make_shared<FakeSender>();
  for (int i = 0; i <= 64; ++i) {
    ASSERT_TRUE(m->Start(Context::Background(), "c" + std::to_string(i), sender, NoLog(), {}).ok());
    ASSERT_TRUE(m->WaitIdle(5s));
  }
  // c0 was forgotten when the 65th capture finished; c1 is still known.
  EXPECT_FALSE(m->Status("c0"));
  EXPECT_EQ(m->Status("c1"), "completed");
  Result<CaptureAnswer> again = m->Start(Context::Background(), "c0", sender, NoLog(), {});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->duplicate);
  ASSERT_TRUE(m->WaitIdle(5s));
  // 65 runs from the loop plus the restarted c0, which was no longer in the history and so ran
  // again.
  EXPECT_EQ(run.started->load(), 66);
}

TEST(CaptureManagerTest, SecondStopWaitsForTheSameEnd) {
  FakeRun run;
  // The one-second linger keeps the run in "cancelling" long enough for a second stop to arrive
  // while the first still waits.
  run.linger = 1000ms;
  auto m = Manager(run.Func());
  ASSERT_TRUE(
      m->Start(Context::Background(), "cap", std::make_shared<FakeSender>(), NoLog(), {}).ok());
  auto first =
      std::async(std::launch::async, [&] { return m->Stop(Context::Background(), "cap"); });
  // Polls for up to 1000 × 10ms = 10s until the first stop has cancelled the run.
  for (int i = 0; i < 1000 && m->Status("cap") != "cancelling"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(m->Status("cap"), "cancelling");
  Result<CaptureAnswer> second = m->Stop(Context::Background(), "cap");
  Result<CaptureAnswer> first_answer = first.get();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(first_answer.ok());
  // Both stops return the same end state; only the first one counts as the real stop.
  EXPECT_TRUE(second->duplicate);
  EXPECT_FALSE(first_answer->duplicate);
  EXPECT_EQ(second->state, "cancelled");
  EXPECT_EQ(first_answer->state, "cancelled");
}

TEST(CaptureManagerTest, StopTimesOutAndTheCaptureRecordsLater) {
  FakeRun run;
  run.linger = 600ms;
  // A 100ms stop timeout against a 600ms linger makes the stop give up while the run still winds
  // down.
  auto m = Manager(run.Func(), 100ms);
  ASSERT_TRUE(
      m->Start(Context::Background(), "slow", std::make_shared<FakeSender>(), NoLog(), {}).ok());
  Result<CaptureAnswer> r = m->Stop(Context::Background(), "slow");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "timed out after 100ms waiting for network capture slow to stop");
  EXPECT_EQ(m->Status("slow"), "cancelling");

  // The stop's own context ends first.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  Result<CaptureAnswer> r2 = m->Stop(ctx, "");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(),
            "waiting for network capture slow to stop: context deadline exceeded");
  EXPECT_TRUE(Is(r2.error(), DeadlineExceeded()));
  cancel();
  // The run still ends after its linger, and its record then moves from "cancelling" to
  // "cancelled".
  ASSERT_TRUE(m->WaitIdle(5s));
  EXPECT_EQ(m->Status("slow"), "cancelled");
}

// The run of the agent around a fake engine source.
class OneConnSource : public netcapture::Source {
 public:
  void Close() override {}
  // Every sample returns the same single outbound TCP connection, so a run yields exactly one
  // flow.
  Result<std::vector<netcapture::RawConn>> Sample(const Context&) override {
    netcapture::RawConn c;
    c.protocol = "tcp";
    c.kind = "connection";
    c.direction = "outbound";
    c.local_ip = "10.0.0.5";
    c.local_port = 50000;
    c.remote_ip = "203.0.113.7";
    c.remote_port = 443;
    c.state = "established";
    return std::vector<netcapture::RawConn>{c};
  }
};

// local_addrs fails only for the interface named "gone", so setting interface_name to "gone"
// drives a run down its failure path.
netcapture::RunDeps FakeEngine() {
  netcapture::RunDeps d;
  d.new_source = [] {
    return std::pair<std::unique_ptr<netcapture::Source>, std::string>(
        std::make_unique<OneConnSource>(), "");
  };
  d.snapshot = [](const Context&) {
    return Result<std::vector<netiface::Counter>>(std::vector<netiface::Counter>{});
  };
  d.local_addrs = [](const std::string& name) -> Result<std::set<std::string>> {
    if (name == "gone") return Error::New("interface \"gone\" not found on this host");
    return std::set<std::string>{};
  };
  d.normalize = false;
  return d;
}

TEST(RunNetworkCaptureTest, ReportsWhileRunningAndOnceAtTheEnd) {
  FakeSender sender;
  std::vector<std::string> logs;
  LogFunc log = [&](std::string_view l) { logs.emplace_back(l); };
  // The no-op deleter leaves the stack-owned sender alone when the run drops its shared_ptr.
  auto shared = std::shared_ptr<CaptureSender>(&sender, [](CaptureSender*) {});
  // A 600ms capture sampled every 100ms, matching the duration and interval in the expected start
  // log line.
  netcapture::Options o{600ms, 100ms, "", 200ms, 10};
  EXPECT_EQ(RunNetworkCapture(Context::Background(), "cap", o, shared, log, FakeEngine()),
            "completed");
  auto reports = sender.Reports();
  ASSERT_GE(reports.size(), 2u);
  // Every report but the last is an interim "running" one; only the last carries the final status.
  for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i].status, "running");
  EXPECT_EQ(reports.back().status, "completed");
  EXPECT_EQ(reports.back().capture_id, "cap");
  ASSERT_EQ(reports.back().flows.size(), 1u);
  EXPECT_EQ(reports.back().flows[0].remote_ip, "203.0.113.7");
  EXPECT_EQ(logs.front(),
            "network capture cap starting: duration=600ms interval=100ms interface=\"\"");
  EXPECT_EQ(logs.back().rfind("network capture cap finished: ", 0), 0u) << logs.back();

  // A failing engine: exactly one report, failed, with an empty array.
  FakeSender failed;
  auto failed_shared = std::shared_ptr<CaptureSender>(&failed, [](CaptureSender*) {});
  o.interface_name = "gone";
  EXPECT_EQ(RunNetworkCapture(Context::Background(), "bad", o, failed_shared, log, FakeEngine()),
            "failed");
  ASSERT_EQ(failed.reports.size(), 1u);
  EXPECT_EQ(failed.reports[0].status, "failed");
  EXPECT_EQ(failed.reports[0].error_message, "interface \"gone\" not found on this host");
  // A failed report still serializes flows as an empty JSON array.
  EXPECT_EQ(model::ToJson(failed.reports[0])["flows"], nlohmann::ordered_json::array());
}

// A host out of threads while a capture runs: the samples whose table
// lookups cannot start are logged and skipped, the capture goes on with the
// next ones and ends as usual.
TEST(RunNetworkCaptureTest, ASampleWithoutAThreadIsSkippedAndTheCaptureGoesOn) {
  netcapture::RunDeps deps = FakeEngine();
  deps.new_source = [] {
    netcapture::SourceDeps s;
    s.table = [](const Context&,
                 platform::SocketKind kind) -> Result<std::vector<platform::SocketRow>> {
      std::vector<platform::SocketRow> rows;
      if (kind == platform::SocketKind::kTcp4) {
        platform::SocketRow r;
        r.local_ip = "10.0.0.5";
        r.local_port = 50000;
        r.remote_ip = "203.0.113.7";
        r.remote_port = 443;
        r.state = "ESTABLISHED";
        rows.push_back(r);
      }
      return rows;
    };
    s.process_name = [](int32_t) -> Result<std::string> { return std::string(); };
    s.services = []() -> Result<std::map<int32_t, std::vector<std::string>>> {
      return std::map<int32_t, std::vector<std::string>>{};
    };
    s.interface_addresses = []() -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"10.0.0.5/24"};
    };
    s.table_has_counters = true;
    auto [src, note] = netcapture::ConnectionSource::New(s);
    return std::pair<std::unique_ptr<netcapture::Source>, std::string>(std::move(src), note);
  };
  FakeSender sender;
  auto shared = std::shared_ptr<CaptureSender>(&sender, [](CaptureSender*) {});
  std::vector<std::string> logs;
  // The first sample's four lookups fail to start.
  testing::ThreadStartFault fault("connection table lookup", 4);
  netcapture::Options o{600ms, 100ms, "", 30s, 10};
  EXPECT_EQ(RunNetworkCapture(
                Context::Background(), "cap", o, shared,
                [&](std::string_view l) { logs.emplace_back(l); }, std::move(deps)),
            "completed");
  // All four faults were used, so every lookup of the first sample tried to start a thread.
  EXPECT_EQ(fault.left(), 0);
  const std::string no_thread =
      "no thread could be started: " +
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  ASSERT_GE(logs.size(), 2u);
  // logs[0] is the start line; logs[1] joins the four kinds' failures with newlines in kind order.
  EXPECT_EQ(logs[1], "network capture sample failed: tcp4: " + no_thread + "\ntcp6: " + no_thread +
                         "\nudp4: " + no_thread + "\nudp6: " + no_thread);
  auto reports = sender.Reports();
  // A single final report, still holding the flow from the samples that followed the starved one.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, "completed");
  EXPECT_GE(reports[0].samples, 1);
  ASSERT_EQ(reports[0].flows.size(), 1u);
  EXPECT_EQ(reports[0].flows[0].remote_ip, "203.0.113.7");
  // No kind is left marked as busy: each last lookup ends (its worker clears
  // the mark just after its answer was taken).
  for (platform::SocketKind k : netcapture::kConnectionKinds) {
    // Each kind gets up to 10s for its last lookup's worker to clear the mark.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (netcapture::LookupInFlight(k) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(netcapture::LookupInFlight(k)) << platform::SocketKindName(k);
  }
}

TEST(RunNetworkCaptureTest, CancelledCaptureStillPostsItsFinalReport) {
  FakeSender sender;
  auto shared = std::shared_ptr<CaptureSender>(&sender, [](CaptureSender*) {});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels the run's context 150ms into a 30s capture.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  std::vector<std::string> logs;
  netcapture::Options o{30s, 100ms, "", 30s, 10};
  EXPECT_EQ(
      RunNetworkCapture(
          ctx, "cap", o, shared, [&](std::string_view l) { logs.emplace_back(l); }, FakeEngine()),
      "cancelled");
  stopper.join();
  ASSERT_EQ(sender.reports.size(), 1u);
  EXPECT_EQ(sender.reports[0].status, "cancelled");
  EXPECT_FALSE(sender.sent_ctx_done[0]);  // posted under a context of its own
  EXPECT_EQ(logs.back().rfind("network capture cap cancelled: ", 0), 0u);

  // A refused post is logged and dropped.
  sender.refuse = Error::New("503 busy");
  PublishCapture(Context::Background(), "cap", "eth0", sender,
                 [&](std::string_view l) { logs.emplace_back(l); }, {}, false, "", {});
  EXPECT_EQ(logs.back(), "network capture cap upload failed: 503 busy");
  // The sender still received the upload, with the interface name that was passed in.
  EXPECT_EQ(sender.reports.back().interface_name, "eth0");
}

}  // namespace
}  // namespace tavrune::agent
