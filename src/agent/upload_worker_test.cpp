/*
 * Tests the upload worker's threading and pacing against scripted drainers, then the main loop's
 * reading of outcomes through ApplyUploadOutcome, then the supervisor's retry, backoff and
 * backpressure bookkeeping. The worker tests use a real spool store in a temporary directory.
 * FakeDrainer scripts replies and can park inside a drain, so a test can act while a drain runs.
 * AckingDrainer settles spool records so that a delete failing on a full disk can be tested. The
 * worker runs on its own thread, so tests poll with WaitOutcome and wait on drainer call counts
 * with timeouts; the Apply and Supervisor tests inject frozen wall and monotonic clocks to pin
 * exact times.
 */
#include "agent/upload_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "agent/loop.h"
#include "agent/supervisor.h"
#include "client/client.h"
#include "model/control.h"
#include "support/full_disk_vfs.h"
#include "support/temp_dir.h"
#include "uploader/uploader.h"

namespace tavrune::agent {
namespace {

using namespace std::chrono_literals;

// A drainer whose answers the test scripts; it records every call.
class FakeDrainer : public BatchDrainer {
 public:
  // A drain without a generation is routed through DrainGeneration with generation 0, so calls_
  // records 0 for it.
  DrainReport Drain(const Context& ctx, int limit) override {
    return DrainGeneration(ctx, limit, 0);
  }
  // The call is recorded and signalled before any blocking, so WaitCalls sees the drain start even
  // while it stays parked. Replies are consumed first-in first-out, and once the script is empty
  // each drain returns an empty report.
  DrainReport DrainGeneration(const Context& ctx, int, uint64_t generation) override {
    std::unique_lock<std::mutex> lock(mu_);
    calls_.push_back(generation);
    cv_.notify_all();
    // While block_ is set the drain parks here, which lets a test call Wake, SetUploader or
    // SetNotBefore during a running drain. It leaves when SetBlock(false) is called or when the
    // worker ends the drain's context.
    if (block_) {
      blocked_ = true;
      cv_.notify_all();
      // The context is polled: its end is not signalled on this condition.
      while (block_ && !ctx.Done()) cv_.wait_for(lock, 10ms);
      // Cleared on the way out, so a later WaitBlocked only succeeds once another drain parks.
      blocked_ = false;
    }
    if (!replies_.empty()) {
      DrainReport r = replies_.front();
      replies_.erase(replies_.begin());
      return r;
    }
    // An empty script gives zero uploaded and a default Error, which these tests use as success.
    return {};
  }
  void Reply(DrainReport r) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(std::move(r));
  }
  void SetBlock(bool b) {
    std::lock_guard<std::mutex> lock(mu_);
    block_ = b;
    cv_.notify_all();
  }
  // Gives up after 10 seconds so that ASSERT_TRUE fails the test instead of letting it hang.
  bool WaitBlocked() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return blocked_; });
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }
  // The count is cumulative over the drainer's life, so WaitCalls(2) means a second drain has
  // started.
  bool WaitCalls(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> calls_;
  std::vector<DrainReport> replies_;
  bool block_ = false;
  bool blocked_ = false;
};

// The first outcome of the worker within 10 seconds.
std::optional<UploadOutcome> WaitOutcome(UploadWorker& w) {
  // TryTakeOutcome never waits, so it is polled: 500 tries of 20 ms make the 10-second bound.
  for (int i = 0; i < 500; ++i) {
    if (auto o = w.TryTakeOutcome()) return o;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Each test declares the fixture before its worker, so the worker, which keeps a reference to the
// store, is destroyed first.
struct WorkerFixture {
  testing::TempDir dir;
  // EXPECT_TRUE is used here because ASSERT_* needs an enclosing function that returns void, and
  // this lambda returns the store.
  std::unique_ptr<spool::Store> store = [&] {
    auto s = spool::Store::Open(dir.Join("spool.db"));
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }();
  // This is shared because SetUploader takes a shared_ptr while the test keeps its own copy to
  // script replies and count calls.
  std::shared_ptr<FakeDrainer> drainer = std::make_shared<FakeDrainer>();

  std::optional<UploadOutcome> WaitOutcome(UploadWorker& w) { return agent::WaitOutcome(w); }
};

// A disabled worker ignores Wake. The first SetEnabled(true) starts one drain, and a repeated
// SetEnabled(true) starts none.
TEST(UploadWorkerTest, DisabledWorkerNeverDrainsAndEnablingWakesItOnce) {
  WorkerFixture f;
  UploadWorker w(Context::Background(), *f.store);
  w.SetUploader(f.drainer);
  w.Wake();
  // This negative check gives the worker 200 ms to drain wrongly; a drain would show up in
  // Calls().
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.drainer->Calls(), 0u);
  w.SetEnabled(true);
  ASSERT_TRUE(f.drainer->WaitCalls(1));
  ASSERT_TRUE(f.WaitOutcome(w).has_value());
  w.SetEnabled(true);  // already enabled: no wake
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.drainer->Calls(), 1u);
}

// SetOutcomeNotifier(nullptr) must block until a running notifier returns. The notifier spins
// until the releaser sets release after about 100 ms, then sleeps 50 ms more before setting
// finished. If the replacement returned early, finished would still be false at the check.
TEST(UploadWorkerTest, RemovingTheNotifierWaitsForARunningCall) {
  WorkerFixture f;
  UploadWorker w(Context::Background(), *f.store);
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  w.SetOutcomeNotifier([&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  w.SetUploader(f.drainer);
  w.SetEnabled(true);
  // This allows up to 10 seconds for the first outcome's notifier call to begin on the worker
  // thread.
  for (int i = 0; i < 1000 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  w.SetOutcomeNotifier(nullptr);
  EXPECT_TRUE(finished) << "the notifier was removed while it still ran";
  releaser.join();
}

// Three Wakes during one parked drain must produce exactly one follow-up drain, because wake_ is a
// flag and not a counter.
TEST(UploadWorkerTest, WakesDuringADrainCoalesceIntoOne) {
  WorkerFixture f;
  UploadWorker w(Context::Background(), *f.store);
  w.SetUploader(f.drainer);
  f.drainer->SetBlock(true);
  w.SetEnabled(true);
  ASSERT_TRUE(f.drainer->WaitBlocked());
  w.Wake();
  w.Wake();
  w.Wake();
  f.drainer->SetBlock(false);
  ASSERT_TRUE(f.drainer->WaitCalls(2));
  // This 300 ms window would catch a third drain if the wakes were counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.drainer->Calls(), 2u);
}

// The retry delay the drainer asks for is held between 1 s and 24 h: 500 ms becomes 1 s, 48 h
// becomes 24 h, and 90 s is kept. The wall clock is frozen at now, so next_upload_attempt minus
// now equals the held delay exactly.
TEST(UploadWorkerTest, RetryDelayIsClampedAndReported) {
  struct Case {
    std::chrono::nanoseconds asked;
    std::chrono::nanoseconds want;
  } cases[] = {{500ms, 1s}, {48h, 24h}, {90s, 90s}};
  for (const auto& c : cases) {
    WorkerFixture f;
    Time now = Now();
    UploadWorker w(Context::Background(), *f.store, [now] { return now; });
    // Each reply uploads nothing, carries a retryable error with the asked delay, and names batch
    // b-1 with 4 attempts.
    f.drainer->Reply({0, uploader::MakeRetryableError(Error::New("busy"), c.asked),
                      uploader::RefusedBatch{"b-1", 4, "busy"}});
    w.SetUploader(f.drainer);
    w.SetEnabled(true);
    auto o = f.WaitOutcome(w);
    ASSERT_TRUE(o.has_value());
    ASSERT_TRUE(o->next_upload_attempt.has_value());
    EXPECT_EQ(*o->next_upload_attempt - now, c.want);
    // The batch the drain stopped on reaches the main loop with the outcome.
    ASSERT_TRUE(o->refused.has_value());
    EXPECT_EQ(o->refused->batch_id, "b-1");
    EXPECT_EQ(o->refused->attempts, 4);
  }
}

// A non-retryable error schedules no drain by itself: next_upload_attempt stays empty and only an
// explicit Wake brings the second drain.
TEST(UploadWorkerTest, PlainErrorWaitsForTheNextWake) {
  WorkerFixture f;
  UploadWorker w(Context::Background(), *f.store);
  f.drainer->Reply({0, Error::New("connection refused")});
  w.SetUploader(f.drainer);
  w.SetEnabled(true);
  auto o = f.WaitOutcome(w);
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->next_upload_attempt.has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.drainer->Calls(), 1u);
  w.Wake();
  EXPECT_TRUE(f.drainer->WaitCalls(2));
}

// The spool holds one due record, but FakeDrainer delivers nothing, so depth stays 1. The worker
// then announces a catch-up drain after the injected 100 ms delay and runs it without a Wake.
TEST(UploadWorkerTest, DueBatchesLeftBringACatchUpDrain) {
  WorkerFixture f;
  ASSERT_TRUE(f.store->Enqueue("b1", R"({"batch_id":"b1"})", 0).ok());
  UploadWorker w(Context::Background(), *f.store, nullptr, [] { return 100ms; });
  w.SetUploader(f.drainer);
  w.SetEnabled(true);
  auto o = f.WaitOutcome(w);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->next_upload_attempt.has_value());
  EXPECT_EQ(o->queue.depth, 1);
  EXPECT_TRUE(f.drainer->WaitCalls(2)) << "the worker drains again by itself";
}

// A not-before five minutes ahead keeps the enabled worker idle; clearing it with nullopt lets the
// first drain start.
TEST(UploadWorkerTest, NotBeforeHoldsTheDrainBack) {
  WorkerFixture f;
  UploadWorker w(Context::Background(), *f.store);
  w.SetUploader(f.drainer);
  w.SetNotBefore(platform::BootClockNow() + 5min);
  w.SetEnabled(true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.drainer->Calls(), 0u);
  w.SetNotBefore(std::nullopt);
  EXPECT_TRUE(f.drainer->WaitCalls(1));
}

// Installing a second drainer during a parked drain ends that drain's context, which FakeDrainer
// polls. The drain's outcome carries the first generation, and the new drainer is then called.
// Close advances the spool's replay generation by exactly one more.
TEST(UploadWorkerTest, NewUploaderCancelsTheDrainAndAdvancesTheGeneration) {
  WorkerFixture f;
  UploadWorker w(Context::Background(), *f.store);
  uint64_t first = w.SetUploader(f.drainer);
  f.drainer->SetBlock(true);
  w.SetEnabled(true);
  ASSERT_TRUE(f.drainer->WaitBlocked());
  auto second_drainer = std::make_shared<FakeDrainer>();
  uint64_t second = w.SetUploader(second_drainer);
  EXPECT_GT(second, first);
  auto o = f.WaitOutcome(w);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->generation, first);
  EXPECT_TRUE(second_drainer->WaitCalls(1));
  uint64_t before_close = f.store->CurrentReplayGeneration();
  w.Close();
  EXPECT_EQ(f.store->CurrentReplayGeneration(), before_close + 1);
}

// A drainer that settles the spool's due records as delivered, as the
// uploader does after the controller's 200, and records what it sent.
class AckingDrainer : public BatchDrainer {
 public:
  // The drainer holds a reference, so the store must outlive it.
  explicit AckingDrainer(spool::Store& store) : store_(store) {}
  DrainReport Drain(const Context& ctx, int limit) override {
    return DrainGeneration(ctx, limit, store_.CurrentReplayGeneration());
  }
  // Pending acks are retried first, and if that fails nothing is sent, so a batch whose delete did
  // not commit is never sent again.
  DrainReport DrainGeneration(const Context&, int limit, uint64_t generation) override {
    if (Error err = store_.RetryPendingAcks()) return {0, err};
    auto due = store_.PeekDue(limit);
    if (!due.ok()) return {0, due.error()};
    DrainReport report;
    for (const auto& r : *due) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The key is recorded before its ack, so a batch counts as sent even when its delete then
        // fails.
        sent_.push_back(r.key);
      }
      report.err = store_.AckReplay(generation, {r.key});
      // ErrAckPending still counts the batch as uploaded, then stops the loop. Any other error
      // stops the loop without counting.
      if (report.err && !Is(report.err, spool::ErrAckPending())) break;
      ++report.uploaded;
      if (report.err) break;
    }
    return report;
  }
  std::vector<uint64_t> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  spool::Store& store_;
  std::mutex mu_;
  std::vector<uint64_t> sent_;
};

// A full disk: the first delivered batch cannot be deleted. The worker sends
// nothing more, whatever wakes it, until the delete goes through by itself.
TEST(UploadWorkerTest, DeliveredBatchWhoseDeleteFailsPausesUploadsUntilItCommits) {
  // The disk is made full only after the store is opened and filled and the worker constructed;
  // the test expects the three records to be keyed 1, 2 and 3.
  testing::FullDiskVfs disk;
  testing::TempDir dir;
  auto opened = spool::Store::Open(dir.Join("spool.db"));
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<spool::Store> store = std::move(opened).value();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->Enqueue("b", R"({"b":1})", 0).ok());
  auto drainer = std::make_shared<AckingDrainer>(*store);
  {
    UploadWorker w(Context::Background(), *store);
    disk.SetFull(true);
    w.SetUploader(drainer);
    w.SetEnabled(true);
    auto o = WaitOutcome(w);
    ASSERT_TRUE(o.has_value());
    // On the first delivery the delete fails, so one batch is counted as uploaded with
    // ErrAckPending, and the depth left is 2.
    EXPECT_EQ(o->uploaded, 1);
    EXPECT_TRUE(Is(o->err, spool::ErrAckPending())) << o->err.message();
    ASSERT_TRUE(o->next_upload_attempt.has_value()) << "the delete is retried by itself";
    EXPECT_EQ(o->queue.depth, 2);
    // Five Wakes within about 250 ms must send nothing more while the delete is still pending.
    for (int i = 0; i < 5; ++i) {
      w.Wake();
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(drainer->Sent(), (std::vector<uint64_t>{1}));
    disk.SetFull(false);
    // This allows up to 10 seconds for the worker's own ack retry, which starts at 1 s, to commit
    // and drain the rest. Outcomes are taken on the way so that the queue of 16 never fills, since
    // Report waits while it is full.
    for (int i = 0; i < 500 && drainer->Sent().size() < 3; ++i) {
      std::this_thread::sleep_for(20ms);
      while (w.TryTakeOutcome()) {
      }
    }
    EXPECT_EQ(drainer->Sent(), (std::vector<uint64_t>{1, 2, 3})) << "never the same batch twice";
    w.Close();
  }
  // After Close, no ack is pending and the spool is empty, so every delete committed.
  EXPECT_FALSE(store->HasPendingAcks());
  EXPECT_EQ(store->Stats().depth, 0);
  ASSERT_FALSE(store->Close());
}

// The worker's retry waits on the monotonic clock: the wall clock set back
// an hour during the wait does not hold the next drain for that hour.
TEST(UploadWorkerTest, WallClockSetBackDoesNotHoldTheRetry) {
  // The wall-clock offset is atomic because the test thread steps it while the worker thread reads
  // the clock.
  WorkerFixture f;
  std::atomic<int64_t> step_ns{0};
  UploadWorker w(Context::Background(), *f.store,
                 [&] { return Now() + std::chrono::nanoseconds(step_ns.load()); });
  f.drainer->Reply({0, uploader::MakeRetryableError(Error::New("503"), 1s)});
  w.SetUploader(f.drainer);
  w.SetEnabled(true);
  ASSERT_TRUE(f.WaitOutcome(w).has_value());
  // The wall clock is set back one hour after the 1 s retry was scheduled.
  step_ns = std::chrono::nanoseconds(-1h).count();
  // The second drain must follow within 10 seconds, so the retry is judged on the monotonic clock
  // and not on the stepped wall clock.
  w.Wake();  // the loop's next tick
  EXPECT_TRUE(f.drainer->WaitCalls(2)) << "the retry waited for the step of the wall clock";
}

// What the worker announces is when it really drains: not before the
// supervisor's next attempt either.
TEST(UploadWorkerTest, AnnouncedStartIsNotBeforeTheSupervisorsNextAttempt) {
  // The upload asks for 250 s. With not-before at 0, 100 and 400 s, the announced start is wall
  // plus 250, 250 and 400 s: the later of the two.
  for (auto not_before : {0s, 100s, 400s}) {
    SCOPED_TRACE(not_before.count());
    WorkerFixture f;
    const Time wall = Now();
    // The fixed monotonic reading makes mono + not_before and the retry time exact.
    const MonoTime mono{std::chrono::hours(100)};
    UploadWorker w(
        Context::Background(), *f.store, [&] { return wall; }, nullptr, [&] { return mono; });
    // The reply is scripted before blocking, so the drain returns it only after the not-before has
    // been set.
    f.drainer->Reply({0, uploader::MakeRetryableError(Error::New("503"), 250s)});
    f.drainer->SetBlock(true);
    w.SetUploader(f.drainer);
    w.SetEnabled(true);
    ASSERT_TRUE(f.drainer->WaitBlocked());
    // A heartbeat fails while the drain runs: the supervisor holds
    // everything for a while.
    if (not_before > 0s) w.SetNotBefore(mono + not_before);
    f.drainer->SetBlock(false);
    auto o = f.WaitOutcome(w);
    ASSERT_TRUE(o.has_value());
    // Both clocks are frozen, so the retry is mono+250s and the not-before is mono+not_before. The
    // later of the two is mapped onto the wall clock; for 400 s that gives wall+400s.
    EXPECT_EQ(o->next_upload_attempt, wall + std::max<std::chrono::nanoseconds>(250s, not_before));
  }
}

// The main loop's reading of outcomes.
TEST(ApplyUploadOutcomeTest, StaleOutcomesOnlyRefreshCounters) {
  // An outcome of generation 1 read at current generation 2 is stale. Queue and quarantine depths
  // are still copied, the earlier error is kept, and a single line names the ignored error.
  Supervisor sup;
  model::Status status;
  status.last_upload_error = "earlier";
  std::vector<std::string> lines;
  LogFunc log = [&](std::string_view l) { lines.emplace_back(l); };
  UploadOutcome o;
  o.generation = 1;
  o.queue.depth = 4;
  o.quarantine.depth = 2;
  o.err = Error::New("boom");
  ApplyUploadOutcome(o, /*generation=*/2, &status, &sup, log);
  EXPECT_EQ(status.queue_depth, 4);
  EXPECT_EQ(status.quarantined_batches, 2);
  EXPECT_EQ(status.last_upload_error, "earlier");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ignored stale upload outcome after runtime client refresh: boom");
}

// Each kind of outcome yields one line with its own prefix; 90 s is rendered as 1m30s. last_upload
// is set only when something was uploaded, and last_upload_error takes the outcome error's
// message.
TEST(ApplyUploadOutcomeTest, OutcomeLinesByKind) {
  struct Case {
    Error err;
    int uploaded;
    std::string want_prefix;
  } cases[] = {
      {Error(), 3, "uploaded 3 batch(es); queue_depth=1 spool_bytes=10"},
      {uploader::MakeRetryableError(Error::New("busy"), 90s), 0,
       "upload deferred; queue_depth=1 next_retry=1m30s: busy"},
      {uploader::MakeQuarantinedBatchError({"b1"}, {"bad"}), 0,
       "upload isolated terminal batch(es); queue_depth=1 quarantined=0: "},
      {Error::New("refused"), 0, "upload paused until the next scheduled attempt; queue_depth=1: "},
  };
  for (const auto& c : cases) {
    Supervisor sup;
    model::Status status;
    std::vector<std::string> lines;
    UploadOutcome o;
    o.generation = 7;
    o.uploaded = c.uploaded;
    // The queue depth is 1 and the spool bytes are 10, as the expected lines show.
    o.queue = {1, 10, 0};
    o.err = c.err;
    ApplyUploadOutcome(o, 7, &status, &sup, [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.want_prefix, 0), 0u) << lines[0];
    EXPECT_EQ(status.last_upload.has_value(), c.uploaded > 0);
    EXPECT_EQ(status.last_upload_error, c.err.message());
  }
}

// last_upload_error follows the outcomes; batches set aside stay named until
// a batch is delivered, not only until a drain that found nothing to send.
TEST(ApplyUploadOutcomeTest, LastUploadErrorKeepsTheQuarantineUntilADelivery) {
  const Error quarantined = uploader::MakeQuarantinedBatchError({"b1"}, {"413 Payload Too Large"});
  const Error busy = uploader::MakeRetryableError(Error::New("busy"), 30s);
  struct Step {
    int uploaded;
    Error err;
    std::string want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A quarantine message stays in last_upload_error through empty drains and clears only on an
  // error-free outcome that uploaded something. A retryable error replaces it, and a later empty
  // drain clears that error.
  const Case cases[] = {
      {"quarantine, then nothing to send",
       {{0, quarantined, quarantined.message()}, {0, Error(), quarantined.message()}}},
      {"quarantine, then a delivery",
       {{0, quarantined, quarantined.message()},
        {0, Error(), quarantined.message()},
        {1, Error(), ""}}},
      {"quarantine with a delivery in the same drain",
       {{2, quarantined, quarantined.message()}, {0, Error(), quarantined.message()}}},
      {"a retryable failure, then nothing to send", {{0, busy, busy.message()}, {0, Error(), ""}}},
      {"quarantine, a retryable failure, then nothing to send",
       {{0, quarantined, quarantined.message()}, {0, busy, busy.message()}, {0, Error(), ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Supervisor sup;
    model::Status status;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      UploadOutcome o;
      o.uploaded = c.steps[i].uploaded;
      o.err = c.steps[i].err;
      // Generation 0 on both sides keeps every step current, never stale.
      ApplyUploadOutcome(o, 0, &status, &sup, [](std::string_view) {});
      EXPECT_EQ(status.last_upload_error, c.steps[i].want) << "step " << i;
    }
  }
}

// The batch a drain stopped on is named after the outcome's own line, also
// for an outcome of an older generation.
TEST(ApplyUploadOutcomeTest, HeldBatchIsNamedAfterTheOutcomeLine) {
  // Generation 7 is current when read at 7 and stale when read at 8. Either way the refused
  // batch's line follows as the second line.
  for (uint64_t current : {7u, 8u}) {
    SCOPED_TRACE(current);
    Supervisor sup;
    model::Status status;
    std::vector<std::string> lines;
    UploadOutcome o;
    o.generation = 7;
    o.queue = {3, 30, 0};
    o.err = uploader::MakeRetryableError(Error::New("POST /r returned 500: boom"), 16s);
    o.refused = uploader::RefusedBatch{"b-1", 4, "POST /r returned 500: boom"};
    ApplyUploadOutcome(o, current, &status, &sup,
                       [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0].rfind(current == 7 ? "upload deferred; " : "ignored stale upload outcome", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1], uploader::RefusedBatchLine(*o.refused));
  }
}

// A pause for a delete that did not commit is said once, however often the
// delete is retried, and so is its end.
TEST(ApplyUploadOutcomeTest, SpoolPauseIsLoggedOnceAndItsEndOnce) {
  // Three pending outcomes log the pause once. The first error-free outcome logs the resume and
  // its own upload line, and the final empty, error-free outcome logs nothing, making three lines
  // in all.
  Supervisor sup;
  model::Status status;
  std::vector<std::string> lines;
  const Error pending = Error::WithCause(
      "spool could not delete 1 delivered batch(es): spool delete: database or disk is full",
      spool::ErrAckPending());
  const struct {
    int uploaded;
    Error err;
  } outcomes[] = {{1, pending}, {0, pending}, {0, pending}, {2, Error()}, {0, Error()}};
  for (const auto& step : outcomes) {
    UploadOutcome o;
    o.uploaded = step.uploaded;
    o.err = step.err;
    o.queue = {0, 0, 0};
    ApplyUploadOutcome(o, 0, &status, &sup, [&](std::string_view l) { lines.emplace_back(l); });
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "upload paused: spool could not delete 1 delivered batch(es): spool delete: database "
            "or disk is full; the controller has them, so they are not sent again; retrying the "
            "delete");
  EXPECT_EQ(lines[1], "spool deleted the delivered batch(es); uploads resumed");
  EXPECT_EQ(lines[2], "uploaded 2 batch(es); queue_depth=0 spool_bytes=0");
  EXPECT_TRUE(status.last_upload_error.empty());
}

// The retry said in the log and shown in the status record is the one that
// holds: an upload also waits for the supervisor's next attempt.
TEST(ApplyUploadOutcomeTest, AnnouncedRetryIsTheLaterOfTheUploadsAndTheSupervisors) {
  // The upload asks for 250 s while the supervisor holds 0, 120 or 374 s. Both the status and the
  // logged next_retry use the later one, so 374 s wins in the last case.
  const Time wall = Now();
  const MonoTime mono{std::chrono::hours(100)};
  for (auto held : {0s, 120s, 374s}) {
    SCOPED_TRACE(held.count());
    Supervisor sup([&] { return wall; }, [&] { return mono; });
    model::Status status;
    if (held > 0s) sup.SetNextAttempt(held, &status);
    std::vector<std::string> lines;
    UploadOutcome o;
    o.queue = {1, 10, 0};
    o.err = uploader::MakeRetryableError(Error::New("503 Service Unavailable"), 250s);
    o.next_upload_attempt = wall + 250s;
    ApplyUploadOutcome(o, 0, &status, &sup, [&](std::string_view l) { lines.emplace_back(l); });
    const std::chrono::nanoseconds want = std::max<std::chrono::nanoseconds>(250s, held);
    EXPECT_EQ(status.next_upload_retry_at, wall + want);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "upload deferred; queue_depth=1 next_retry=" + RoundedDuration(want) +
                            ": 503 Service Unavailable");
  }
}

// The supervisor's waits count on the monotonic clock; its wall-clock times
// only show them, and follow a step of the wall clock.
TEST(SupervisorTest, WaitsCountOnTheMonotonicClock) {
  // The 60 s backpressure deadline counts on mono. After wall is set back an hour and mono
  // advances 61 s, the gate opens. The shown time is rebased on the current wall: (start-1h+61s)
  // plus the 1 s the deadline lies behind mono gives start-1h+60s.
  const Time start = Now();
  Time wall = start;
  MonoTime mono{std::chrono::hours(100)};
  Supervisor sup([&] { return wall; }, [&] { return mono; });
  model::Status status;
  EnrollmentState enrolled;
  enrolled.enrolled = true;
  sup.ApplyBackpressure(model::Backpressure{60, "busy"}, &status, [](std::string_view) {});
  EXPECT_FALSE(sup.Gate(enrolled));
  // Set back an hour while the minute runs out.
  wall = start - 1h + 61s;
  mono += 61s;
  EXPECT_TRUE(sup.Gate(enrolled)) << "the step of the wall clock held the next attempt";
  sup.RefreshShownTimes(&status);
  EXPECT_EQ(sup.next_attempt_at, start - 1h + 60s);
  EXPECT_EQ(status.next_retry_at, sup.next_attempt_at);

  // Set forward two days: an enrollment retry still waits its 30 seconds.
  sup.SetAuthRetry(30s, &status);
  // A two-day jump of the wall clock does not make the 30 s auth retry due; only 30 s of mono
  // does.
  wall += 48h;
  EXPECT_FALSE(sup.AuthRetryDue());
  mono += 30s;
  EXPECT_TRUE(sup.AuthRetryDue());
}

// The backoff starts at 5 s, doubles and is capped at 10 min, with each wait between half and all
// of the ceiling. Only attempts 1, 2, 3 and 10 are logged, which gives four lines.
TEST(SupervisorTest, FailuresAreLoggedForAttemptsOneToThreeAndEveryTenth) {
  const Time now = Now();
  Supervisor sup([now] { return now; });
  model::Status status;
  std::vector<std::string> lines;
  LogFunc log = [&](std::string_view l) { lines.emplace_back(l); };
  OptionalTime previous;
  std::chrono::nanoseconds ceiling = 5s;
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    sup.OnError(Error::New("connection refused"), &status, log);
    ASSERT_TRUE(status.next_retry_at.has_value());
    EXPECT_EQ(status.next_retry_at, sup.next_attempt_at);
    // Attempt i waits between half and all of 5 s doubled i-1 times, at most
    // 10 minutes; below the ceiling every wait is at least the one before.
    const std::chrono::nanoseconds wait = *status.next_retry_at - now;
    EXPECT_LE(wait, ceiling);
    EXPECT_GE(wait, ceiling / 2);
    // At the 10-minute ceiling a random wait may come out shorter than the one before, so the
    // ordering is only checked below it.
    if (previous && ceiling < 10min) {
      EXPECT_GE(*status.next_retry_at, *previous);
    }
    previous = status.next_retry_at;
    ceiling = std::min<std::chrono::nanoseconds>(ceiling * 2, 10min);
  }
  // By attempt 10 the ceiling is 10 min, so the wait is at least 5 min, well above 2 min.
  EXPECT_GT(*status.next_retry_at - now, 2min) << "the waits grew towards the ceiling";
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(
      lines[0].rfind("controller unreachable (attempt 1): connection refused; next retry in ", 0),
      0u);
  EXPECT_EQ(lines[3].rfind("controller unreachable (attempt 10): ", 0), 0u);
}

TEST(SupervisorTest, AReplyThatCameButCannotBeUsedIsNotCalledUnreachable) {
  model::HeartbeatResponse hr;
  // The truncated JSON yields a decode error that is classed as a malformed reply.
  Error malformed = client::JsonOut(&hr).Decode("{\"ok\":tru");
  ASSERT_TRUE(Is(malformed, client::ErrMalformedReply()));
  for (const auto& [err, words] :
       {std::pair<Error, std::string>{malformed,
                                      "controller sent a malformed reply (attempt 1): decode JSON "
                                      "reply: invalid JSON: "},
        std::pair<Error, std::string>{
            Wrap("Post \"http://c/hb\"", client::ErrReplyTooLarge()),
            "controller sent an oversized reply (attempt 1): Post \"http://c/hb\": reply larger "
            "than 4194304 bytes; next retry in "}}) {
    Supervisor sup;
    model::Status status;
    std::vector<std::string> lines;
    sup.OnError(err, &status, [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(words, 0), 0u) << lines[0];
  }
}

// A 403 marks the supervisor unauthorized and is logged only once. A 48 h retryable delay is held
// to 24 h, with ±1 s for the real clock ticking. A 120 s backpressure under an existing 10-minute
// wait changes and logs nothing, while 3600 s extends the wait and is logged.
TEST(SupervisorTest, RejectionRetryDelayAndBackpressure) {
  Supervisor sup;
  model::Status status;
  std::vector<std::string> lines;
  LogFunc log = [&](std::string_view l) { lines.emplace_back(l); };
  Error rejected = client::MakeStatusError(
      client::StatusError{403, "403 Forbidden", "POST", "http://x/api", "denied"});
  sup.OnError(rejected, &status, log);
  sup.OnError(rejected, &status, log);
  EXPECT_TRUE(sup.unauthorized);
  EXPECT_EQ(status.auth_state, "unauthorized");
  EXPECT_EQ(lines.size(), 1u) << "a second rejection is not logged again";

  Supervisor s2;
  Time before = s2.NowUtc();
  s2.OnError(uploader::MakeRetryableError(Error::New("later"), 48h), &status, log);
  ASSERT_TRUE(s2.next_attempt_at.has_value());
  EXPECT_LE(*s2.next_attempt_at - before, 24h + 1s);
  EXPECT_GE(*s2.next_attempt_at - before, 24h - 1s);

  Supervisor s3;
  s3.SetNextAttempt(10min, &status);
  size_t n = lines.size();
  s3.ApplyBackpressure(model::Backpressure{120, "busy"}, &status, log);
  EXPECT_EQ(lines.size(), n) << "a shorter backpressure changes nothing";
  s3.ApplyBackpressure(model::Backpressure{3600, "busy"}, &status, log);
  EXPECT_EQ(lines.back(), "controller requested backpressure: pausing uploads for 3600s (busy)");
}

// Backpressure is held between 1 s and 24 h and logged as the held value. 10e9 s, and the int64
// maximum, would not fit as a nanosecond count, yet they still come out as exactly 24 h.
TEST(SupervisorTest, BackpressureIsHeldToOneSecondAndOneDay) {
  const Time now = Now();
  const struct {
    int64_t retry_after_s;
    std::chrono::nanoseconds want;
    const char* logged;
  } cases[] = {
      {3'000'000'000, 24h, "86400s"},
      {10'000'000'000, 24h, "86400s"},
      {std::numeric_limits<int64_t>::max(), 24h, "86400s"},
      {1, 1s, "1s"},
      {90, 90s, "90s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after_s);
    Supervisor sup([now] { return now; });
    model::Status status;
    std::vector<std::string> lines;
    sup.ApplyBackpressure(model::Backpressure{c.retry_after_s, "busy"}, &status,
                          [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(sup.next_attempt_at.has_value());
    EXPECT_EQ(*sup.next_attempt_at - now, c.want);
    EXPECT_EQ(status.next_retry_at, sup.next_attempt_at);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("controller requested backpressure: pausing uploads for ") +
                            c.logged + " (busy)");
  }
}

}  // namespace
}  // namespace tavrune::agent
