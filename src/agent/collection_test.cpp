#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#if defined(__linux__)
#include <signal.h>
#include <sys/resource.h>
#endif

#include "agent/internal.h"
#include "base/fspath.h"
#include "base/version.h"
#include "collectors/disks.h"
#include "collectors/engine.h"
#include "collectors/inventory.h"
#include "collectors/services.h"
#include "model/json_helpers.h"
#include "platform/fs.h"
#include "platform/service_query.h"
#include "spool/spool.h"
#include "support/secret_texts.h"
#include "support/temp_dir.h"

namespace tavrune::agent {
namespace {

struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<spool::Store> store;
  std::vector<std::string> lines;
  LogFunc log = [this](std::string_view l) { lines.emplace_back(l); };
  config::Config cfg = config::Default();
  runtime::Paths paths = runtime::NewPaths(dir.Join("data"));
  EnrollmentState result = [] {
    EnrollmentState r;
    r.enrolled = true;
    r.identity.agent_id = "agt-1";
    r.identity.server_id = "srv-1";
    r.authorization_state = "authorized";
    return r;
  }();
  model::Status status;

  Fixture() {
    auto opened = spool::Store::Open(dir.Join("spool.db"));
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    store = std::move(opened).value();
  }
  std::string LastLine() const { return lines.empty() ? "" : lines.back(); }
  nlohmann::json OnlyBatch() {
    auto recs = store->Peek(10);
    EXPECT_TRUE(recs.ok());
    EXPECT_EQ(recs->size(), 1u);
    return *model::Parse(recs->at(0).payload);
  }
};

CollectFunc Returning(collectors::CollectionResult r) {
  return [r](const Context&, const config::Config&) { return r; };
}

model::Metric CpuMetric() {
  model::Metric m;
  m.kind = "cpu";
  m.timestamp = Now();
  m.data = {{"usage_pct", 12.5}};
  return m;
}

TEST(CollectionTest, OnlyAgentHealthWhenNothingWasCollected) {
  Fixture f;
  RunCollectionWith(Returning({}), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  nlohmann::json b = f.OnlyBatch();
  ASSERT_EQ(b["metrics"].size(), 1u);
  EXPECT_EQ(b["metrics"][0]["kind"], "agent_health");
  EXPECT_EQ(b["sequence_start"], b["sequence_end"]);
  EXPECT_EQ(b["health"]["status"], "ok");
  EXPECT_EQ(b["agent_id"], "agt-1");
  EXPECT_EQ(b["agent_version"], kAgentVersion);
  EXPECT_EQ(b["config_hash"], config::Hash(f.cfg));
  EXPECT_FALSE(b.contains("inventory"));
  std::string id = b["batch_id"];
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(f.status.queue_depth, 1);
  EXPECT_TRUE(f.status.last_collection.has_value());
  EXPECT_EQ(
      f.LastLine().rfind("collected 1 metrics, 0 event summaries; queue_depth=1 spool_bytes=", 0),
      0u)
      << f.LastLine();
}

TEST(CollectionTest, BatchesBeforeEnrollmentCarryNoIdentity) {
  Fixture f;
  f.result.enrolled = false;
  f.result.authorization_state.clear();
  f.result.identity.agent_id = "agt_local_0123456789abcdef0123";
  f.result.identity.server_id = "srv_local_0123456789abcdef";
  RunCollectionWith(Returning({}), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  nlohmann::json b = f.OnlyBatch();
  EXPECT_EQ(b.value("agent_id", "missing"), "");
  EXPECT_EQ(b.value("server_id", "missing"), "");
}

TEST(CollectionTest, FailingCollectorsDegradeTheBatchAndSummarise) {
  Fixture f;
  collectors::CollectionResult r;
  r.metrics.push_back(CpuMetric());
  r.errors = {{"memory", "  "}, {"cpu_times", " read failed \n"}};
  RunCollectionWith(Returning(r), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  nlohmann::json b = f.OnlyBatch();
  EXPECT_EQ(b["health"]["status"], "degraded");
  EXPECT_EQ(b["metrics"].size(), 2u);
  EXPECT_EQ(b["sequence_end"].get<uint64_t>(), b["sequence_start"].get<uint64_t>() + 1);
  EXPECT_EQ(b["metrics"][1]["data"]["last_error"],
            "cpu_times: read failed; memory: collection failed");
  EXPECT_EQ(f.status.collector_errors.size(), 2u);
}

// A collector's text is redacted with every rule before it is cut to its
// bound, in the batch's health section, its last_error and the status: a
// cut inside a URL's user information leaves none of it.
TEST(CollectionTest, CollectorTextsAreRedactedBeforeTheyAreCut) {
  Fixture f;
  const std::string long_text =
      std::string(980, 'x') + " mount http://ops:" + std::string(40, 'S') + "@share.corp/x";
  collectors::CollectionResult r;
  r.metrics.push_back(CpuMetric());
  r.errors = {{"filesystem", long_text}, {"services", std::string(testing::kSecretText)}};
  RunCollectionWith(Returning(r), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  nlohmann::json b = f.OnlyBatch();
  const std::map<std::string, std::string> want = {
      {"filesystem", std::string(980, 'x') + " mount http://REDACTED@share.corp/x"},
      {"services", std::string(testing::kSecretTextRedacted)},
  };
  using ErrorTexts = std::map<std::string, std::string>;
  EXPECT_EQ(b["health"]["collector_errors"].get<ErrorTexts>(), want);
  EXPECT_EQ(f.status.collector_errors, want);
  const std::string batch = b.dump();
  EXPECT_EQ(batch.find("SSS"), std::string::npos) << batch;
  EXPECT_EQ(batch.find("S3c"), std::string::npos) << batch;
  EXPECT_EQ(batch.find("b3BzOlMzY3JldA"), std::string::npos) << batch;
}

TEST(CollectionTest, EarlierErrorsWinInLastErrorAndConfigErrorClearsApplyOk) {
  Fixture f;
  f.status.last_heartbeat_error = "heartbeat failed";
  f.status.last_config_error = "bad config";
  collectors::CollectionResult r;
  r.errors = {{"cpu", "x"}};
  RunCollectionWith(Returning(r), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  nlohmann::json health = f.OnlyBatch()["metrics"][0]["data"];
  EXPECT_EQ(health["last_error"], "heartbeat failed");
  EXPECT_EQ(health["config_apply_ok"], false);
}

TEST(CollectionTest, PayloadLimitDropsBatchButExactLengthPasses) {
  Fixture f;
  f.cfg.limits.max_payload_bytes = 10;
  RunCollectionWith(Returning({}), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  EXPECT_EQ(f.store->Stats().depth, 0);
  EXPECT_EQ(f.LastLine().rfind("collection payload too large: ", 0), 0u);
  EXPECT_FALSE(f.status.last_collection.has_value());

  f.cfg.limits.max_payload_bytes = 0;  // no size check
  RunCollectionWith(Returning({}), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  EXPECT_EQ(f.store->Stats().depth, 1);
}

// A pass whose run was stopped before it began, or while its collectors ran,
// is not stored: what its collectors report is the stop ("context
// canceled"), not the host. A pass that only overran its own time limit is
// stored as ever.
TEST(CollectionTest, PassOfAStoppedRunIsNotStored) {
  const struct Case {
    const char* name;
    bool stop_before = false;
    bool stop_while_collecting = false;
    std::string line;  // the log line; empty: the pass is stored
  } cases[] = {
      {"stopped before the pass", true, false,
       "collection pass skipped: stopped before it began (context canceled)"},
      {"stopped while collecting", false, true,
       "collection pass not stored: stopped while collecting (context canceled)"},
      {"only the pass's own time limit ran out", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.cfg.collector_timeout_seconds = 1;
    f.status.collector_errors = {{"cpu", "an earlier pass's error"}};
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.stop_before) cancel();
    int calls = 0;
    std::vector<std::string> forgotten;
    CollectFunc collect = [&](const Context& pass_ctx, const config::Config&) {
      ++calls;
      if (c.stop_while_collecting) {
        cancel();
      } else {
        // The pass's own limit: the collectors that overran it failed.
        while (!pass_ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      collectors::CollectionResult r;
      r.metrics.push_back(CpuMetric());
      for (const char* key : {"memory", "filesystem", "disk_io", "network", "process"}) {
        r.errors[key] = pass_ctx.Err().message();
      }
      r.inventory["os"] = {{"name", "Linux"}};
      r.forget_sent = [&forgotten](const std::string& section) { forgotten.push_back(section); };
      return r;
    };
    RunCollectionWith(collect, ctx, *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
    cancel();

    if (c.line.empty()) {
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(f.store->Stats().depth, 1);
      EXPECT_EQ(f.OnlyBatch()["health"]["status"], "degraded");
      EXPECT_TRUE(forgotten.empty());
      EXPECT_EQ(f.LastLine().rfind("collected ", 0), 0u) << f.LastLine();
      continue;
    }
    EXPECT_EQ(calls, c.stop_before ? 0 : 1);
    EXPECT_EQ(f.store->Stats().depth, 0) << "no batch of the stop";
    EXPECT_EQ(f.lines, std::vector<std::string>{c.line});
    EXPECT_FALSE(f.status.last_collection.has_value());
    EXPECT_EQ(f.status.collector_errors,
              (std::map<std::string, std::string>{{"cpu", "an earlier pass's error"}}));
    // A section of the pass not stored is carried by the next one.
    EXPECT_EQ(forgotten,
              c.stop_before ? std::vector<std::string>{} : std::vector<std::string>{"os"});
  }
}

#if defined(__linux__)
// A batch the spool cannot store (here: its file may not grow) is a pass
// lost, said in the log and in the status record's errors as a pass dropped
// for its size is.
TEST(CollectionTest, BatchTheSpoolCannotStoreIsSaid) {
  Fixture f;
  collectors::CollectionResult r;
  r.metrics.push_back(CpuMetric());
  r.inventory["software"] = nlohmann::json::array({{{"name", std::string(400000, 'p')}}});
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  small.rlim_cur = 128 * 1024;
  void (*xfsz)(int) = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  RunCollectionWith(Returning(r), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, xfsz);

  EXPECT_EQ(f.store->Stats().depth, 0);
  EXPECT_FALSE(f.status.last_collection.has_value());
  ASSERT_EQ(f.status.collector_errors.count("collection"), 1u);
  const std::string& text = f.status.collector_errors["collection"];
  EXPECT_EQ(text.rfind("spool enqueue failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("; the pass was dropped"), std::string::npos) << text;
  EXPECT_EQ(f.LastLine(), text);

  // The next pass that the spool can store clears it.
  RunCollectionWith(Returning({}), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  EXPECT_EQ(f.store->Stats().depth, 1);
  EXPECT_EQ(f.status.collector_errors.count("collection"), 0u);
}
#endif

TEST(CollectionTest, HugeSpoolAgeKeepsTheBatches) {
  // Hours beyond what nanoseconds hold: the age bound saturates instead of
  // wrapping to a negative span that would prune every batch.
  // 1450916808208653 hours are 2^64 + 8192 nanoseconds: wrapped, that would
  // prune every batch older than 8 microseconds.
  for (int64_t hours :
       {int64_t{2'600'000}, int64_t{1'450'916'808'208'653}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(hours);
    Fixture f;
    f.cfg.spool.max_age_hours = hours;
    RunCollectionWith(Returning({}), Context(), *f.store, &f.status, f.log, f.cfg, f.paths,
                      f.result);
    EXPECT_EQ(f.store->Stats().depth, 1);
    EXPECT_EQ(f.status.queue_depth, 1);
  }
}

// Batches that the spool's bounds push out are said, one line per pass.
TEST(CollectionTest, BatchesDroppedByTheSpoolBoundsAreLogged) {
  Fixture f;
  for (int i = 0; i < 2; ++i) {
    RunCollectionWith(Returning({}), Context(), *f.store, &f.status, f.log, f.cfg, f.paths,
                      f.result);
  }
  auto queued = f.store->Peek(10);
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->size(), 2u);
  const int64_t first = (*queued)[0].size;
  f.cfg.spool.max_bytes = first + (*queued)[1].size + first / 2;
  f.lines.clear();
  RunCollectionWith(Returning({}), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], "spool dropped 1 batch (" + std::to_string(first) +
                            " B) over spool.max_bytes " + std::to_string(f.cfg.spool.max_bytes));
  EXPECT_EQ(f.lines[1].rfind("collected ", 0), 0u);
  EXPECT_EQ(f.status.queue_depth, 2);

  // The same batches seen two hours on by a run after a reboot (within one
  // boot a step of the wall clock would not age them).
  f.lines.clear();
  f.cfg.spool.max_bytes = 0;
  f.cfg.spool.max_age_hours = 1;
  ASSERT_FALSE(f.store->Close());
  spool::Options later;
  later.clock = [] { return Now() + std::chrono::hours(2); };
  later.boot_id = []() -> Result<std::string> { return std::string("a later boot"); };
  auto reopened = spool::Store::Open(f.dir.Join("spool.db"), later);
  ASSERT_TRUE(reopened.ok());
  f.store = std::move(reopened).value();
  RunCollectionWith(Returning({}), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0].rfind("spool dropped 2 batches (", 0), 0u) << f.lines[0];
  EXPECT_NE(f.lines[0].find(") older than spool.max_age_hours 1"), std::string::npos);
  EXPECT_EQ(f.status.queue_depth, 1);

  // A pass that drops nothing says nothing of it.
  f.lines.clear();
  RunCollectionWith(Returning({}), Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0].rfind("collected ", 0), 0u);
}

TEST(CollectionTest, SpoolDropLineTable) {
  config::Config cfg = config::Default();
  cfg.spool.max_bytes = 30000;
  cfg.spool.max_age_hours = 24;
  const struct {
    spool::Dropped dropped;
    const char* want;
  } cases[] = {
      {{0, 0, 3, 881'664}, "spool dropped 3 batches (861 KB) over spool.max_bytes 30000"},
      {{1, 512, 0, 0}, "spool dropped 1 batch (512 B) older than spool.max_age_hours 24"},
      {{25, 1'258'291, 0, 0},
       "spool dropped 25 batches (1.2 MB) older than spool.max_age_hours 24"},
      {{2, 2048, 1, 1024},
       "spool dropped 1 batch (1 KB) over spool.max_bytes 30000 and 2 batches (2 KB) older than "
       "spool.max_age_hours 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpoolDropLine(c.dropped, cfg), c.want);
}

TEST(StatusPublisherTest, UnchangedStatusIsRewrittenOnceAMinuteOnTheMonotonicClock) {
  Fixture f;
  ASSERT_TRUE(f.paths.Ensure().ok());
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  StatusPublisher publisher([&] { return now; });
  const std::filesystem::path file = PathFromUtf8(f.paths.StatusFile);
  publisher.Publish(f.paths, f.cfg, f.result.identity, f.status);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  now += std::chrono::seconds(59);
  publisher.Publish(f.paths, f.cfg, f.result.identity, f.status);
  EXPECT_FALSE(std::filesystem::exists(file)) << "unchanged within the minute";
  now += std::chrono::seconds(1);
  publisher.Publish(f.paths, f.cfg, f.result.identity, f.status);
  EXPECT_TRUE(std::filesystem::exists(file)) << "rewritten after a minute";
}

// A status file that cannot be written is said once, and so is the first
// write after it; every event meanwhile tries again.
TEST(StatusPublisherTest, WriteFailureAndRecoveryAreLoggedOnceEach) {
  Fixture f;
  ASSERT_TRUE(f.paths.Ensure().ok());
  StatusPublisher publisher(nullptr, f.log);
  // A folder in the file's place refuses the replacing rename, even to root.
  const std::filesystem::path file = PathFromUtf8(f.paths.StatusFile);
  std::filesystem::create_directories(file / "blocker");
  for (int i = 0; i < 3; ++i) {
    f.status.queue_depth = i;
    publisher.Publish(f.paths, f.cfg, f.result.identity, f.status);
  }
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0].rfind("status file cannot be written: ", 0), 0u) << f.lines[0];
  std::filesystem::remove_all(file);
  publisher.Publish(f.paths, f.cfg, f.result.identity, f.status);
  publisher.Publish(f.paths, f.cfg, f.result.identity, f.status);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1], "status file written again: " + f.paths.StatusFile);
  Result<std::string> text = platform::ReadWholeFile(f.paths.StatusFile);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(model::Decode<model::Status>(*text)->queue_depth, 2);
}

// While the loop waits for the outcome of an upload it woke, changes are
// held back and written once: when the outcome releases the hold, or when
// the hold runs out without one.
TEST(StatusPublisherTest, HoldForUploadWritesOnceAtReleaseOrDeadline) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds second_hold_at;  // a second HoldForUpload (negative: none)
    milliseconds publish_at;      // the held change is published again then
    bool release;                 // the outcome came before that publish
    bool written;
  };
  const milliseconds hold = StatusPublisher::kUploadHold;
  const Case cases[] = {
      {"outcome releases the hold", milliseconds(-1), milliseconds(5), true, true},
      {"still waiting for the outcome", milliseconds(-1), hold - milliseconds(1), false, false},
      {"the hold runs out", milliseconds(-1), hold, false, true},
      {"a second hold does not extend it", hold / 2, hold, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.paths.Ensure().ok());
    const std::chrono::steady_clock::time_point start{std::chrono::hours(1)};
    std::chrono::steady_clock::time_point now = start;
    StatusPublisher publisher([&] { return now; });
    const std::filesystem::path file = PathFromUtf8(f.paths.StatusFile);
    EXPECT_FALSE(publisher.HoldDeadline().has_value());
    publisher.HoldForUpload();
    EXPECT_EQ(publisher.HoldDeadline(), start + hold);
    f.status.queue_depth = 1;
    publisher.Publish(f.paths, f.cfg, f.result.identity, f.status);
    EXPECT_FALSE(std::filesystem::exists(file)) << "held";
    if (c.second_hold_at >= milliseconds(0)) {
      now = start + c.second_hold_at;
      publisher.HoldForUpload();
      EXPECT_EQ(publisher.HoldDeadline(), start + hold);
    }
    now = start + c.publish_at;
    if (c.release) publisher.ReleaseHold();
    f.status.queue_depth = 0;
    publisher.Publish(f.paths, f.cfg, f.result.identity, f.status);
    EXPECT_EQ(std::filesystem::exists(file), c.written);
    if (c.written) {
      EXPECT_FALSE(publisher.HoldDeadline().has_value());
      Result<std::string> text = platform::ReadWholeFile(f.paths.StatusFile);
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(model::Decode<model::Status>(*text)->queue_depth, 0);
    }
  }
}

// Each change of the record replaces the status file whole: a reader in
// another thread, reading as fast as it can, always finds a complete record,
// and no temporary file stays behind.
TEST(StatusPublisherTest, ReaderNeverSeesAnEmptyOrPartStatusFile) {
  Fixture f;
  ASSERT_TRUE(f.paths.Ensure().ok());
  StatusPublisher publisher;
  publisher.Publish(f.paths, f.cfg, f.result.identity, f.status);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::string first_bad;
  std::thread reader([&] {
    while (!done.load()) {
      Result<std::string> text = platform::ReadWholeFile(f.paths.StatusFile);
      reads.fetch_add(1);
      if (!text.ok() || !model::Decode<model::Status>(*text).ok()) {
        if (bad.fetch_add(1) == 0) first_bad = text.ok() ? *text : text.error().message();
      }
    }
  });
  for (int i = 0; i < 300 || reads.load() < 300; ++i) {
    f.status.queue_depth = i;
    f.status.last_upload_error = std::string(static_cast<size_t>(i % 7) * 500, 'x');
    publisher.Publish(f.paths, f.cfg, f.result.identity, f.status);
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "first bad read: " << first_bad.substr(0, 200);
  for (const auto& entry : std::filesystem::directory_iterator(PathFromUtf8(f.paths.StateDir))) {
    EXPECT_EQ(PathToUtf8(entry.path().filename()), "status.json");
  }
}

// ---- A host too large for one batch ----

// A container host's mounts, named as the kubelet names them.
std::vector<platform::Partition> KubeletMounts(int n) {
  std::vector<platform::Partition> parts;
  for (int i = 0; i < n; ++i) {
    char pod[40];
    std::snprintf(pod, sizeof pod, "%08x-1d2b-4c3d-8e9f-%012x",
                  static_cast<unsigned>(i) * 2654435761u, static_cast<unsigned>(i));
    platform::Partition p;
    p.device = "tmpfs";
    p.mountpoint = "/var/lib/kubelet/pods/" + std::string(pod) +
                   "/volumes/kubernetes.io~projected/kube-api-access-" + std::to_string(i % 97);
    p.fstype = "tmpfs";
    parts.push_back(std::move(p));
  }
  return parts;
}

// A terminal server's services: each signed-in user has its own instances.
class ManyServices final : public platform::ServiceLister {
 public:
  explicit ManyServices(int n) : n_(n) {}
  Result<std::vector<platform::ServiceStatusEntry>> Enumerate() override {
    static const char* const kBases[] = {
        "CDPUserSvc",        "OneSyncSvc",          "PimIndexMaintenanceSvc",
        "UnistoreSvc",       "UserDataSvc",         "WpnUserService",
        "cbdhsvc",           "BcastDVRUserService", "CaptureService",
        "DevicesFlowUserSvc"};
    std::vector<platform::ServiceStatusEntry> entries;
    for (int i = 0; i < n_; ++i) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "_%05x", static_cast<unsigned>(i / 10));
      platform::ServiceStatusEntry e;
      e.name = std::string(kBases[i % 10]) + suffix;
      e.display_name = e.name + " per-user service instance";
      e.current_state = platform::kServiceRunning;
      e.process_id = static_cast<uint32_t>(4000 + i);
      entries.push_back(std::move(e));
    }
    return entries;
  }
  platform::ServiceConfigInfo QueryConfig(std::string_view) override {
    return {platform::kServiceAutoStart,
            "Runs for one signed-in user and keeps that user's data and settings in step with "
            "the rest of the session."};
  }

 private:
  int n_;
};

class OneCpuMetric final : public collectors::MetricCollector {
 public:
  void Collect(const Context&, const collectors::MetricSink& emit, collectors::ErrorMap&) override {
    emit("cpu", {{"usage_pct", 12.5}});
  }
};

// A batch over limits.max_payload_bytes, or over a spool.max_bytes that is
// smaller (the spool keeps no batch larger than itself), leaves out whole
// collectors (an inventory section with its collector's metrics), largest
// first, until it fits, and says each in collector_errors and one log line
// naming the bound that applied; the next pass carries a section left out
// again. Only a batch that stays too large without them is dropped, and that
// is said too.
TEST(CollectionTest, OversizedBatchLeavesOutTheLargestCollectorsAndSaysSo) {
  const struct Case {
    const char* name;
    int mounts;
    int services;
    int64_t bound;                  // limits.max_payload_bytes (0: no check)
    int64_t spool_bytes;            // spool.max_bytes; 0: the default, far above
    std::vector<std::string> said;  // the keys left out in order, then "dropped"
  } cases[] = {
      {"6000 kubelet mounts", 6000, 0, 2097152, 0, {"filesystem"}},
      {"3000 services beside 1200 mounts: the larger goes",
       1200,
       3000,
       2097152,
       0,
       {"service_state"}},
      {"two sections, each over the bound: both go",
       1400,
       1100,
       524288,
       0,
       {"filesystem", "service_state"}},
      {"nothing optional left to leave out", 2, 0, 600, 0, {"filesystem", "cpu", "dropped"}},
      {"a spool smaller than the payload bound", 1400, 0, 2097152, 524288, {"filesystem"}},
      {"a spool bound and no payload check", 1400, 0, 0, 524288, {"filesystem"}},
      {"a payload bound below the spool's", 1400, 0, 524288, 2097152, {"filesystem"}},
      {"a spool too small for any pass", 2, 0, 2097152, 600, {"filesystem", "cpu", "dropped"}},
  };
  // error key -> (its inventory section, a word of its remedy)
  const std::map<std::string, std::pair<std::string, std::string>> outputs = {
      {"filesystem", {"filesystems", "add disk_ignore patterns"}},
      {"service_state", {"services", "no setting narrows the services list"}},
      {"cpu", {"", "collectors.cpu.enabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.cfg.limits.max_payload_bytes = c.bound;
    if (c.spool_bytes > 0) f.cfg.spool.max_bytes = c.spool_bytes;
    // The bound that applies, as the texts name it.
    const bool spool_bound = c.spool_bytes > 0 && (c.bound == 0 || c.spool_bytes < c.bound);
    const std::string bound_text = spool_bound
                                       ? "spool.max_bytes " + std::to_string(c.spool_bytes)
                                       : "limits.max_payload_bytes " + std::to_string(c.bound);
    const int64_t bound = spool_bound ? c.spool_bytes : c.bound;
    f.cfg.collectors.cpu.interval_seconds = 0;  // every pass
    f.cfg.collectors.filesystem.interval_seconds = 0;
    f.cfg.collectors.services.interval_seconds = 0;
    f.cfg.collectors.services.watchlist.clear();
    collectors::FileSystemSource source;
    source.partitions = [n = c.mounts]() -> Result<std::vector<platform::Partition>> {
      return KubeletMounts(n);
    };
    source.usage = [](const std::string&) -> Result<platform::DiskUsage> {
      return platform::DiskUsage{67108864, 12288, 67096576, 0.018310546875, ""};
    };
    collectors::CollectorSet set;
    set.cpu = std::make_shared<OneCpuMetric>();
    set.filesystem = std::make_shared<collectors::HostFileSystemCollector>(source);
    set.services = std::make_shared<collectors::ServicesCollector>(
        [n = c.services]() -> Result<std::unique_ptr<platform::ServiceLister>> {
          return std::unique_ptr<platform::ServiceLister>(std::make_unique<ManyServices>(n));
        });
    collectors::Engine engine(set);
    CollectFunc collect = [&engine](const Context& ctx, const config::Config& cfg) {
      return engine.Collect(ctx, cfg);
    };

    RunCollectionWith(collect, Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);

    std::vector<std::string> said;
    for (const std::string& line : f.lines) {
      if (line.rfind("collection payload too large: ", 0) != 0) continue;
      const size_t at = line.find(" bytes; ");
      if (at == std::string::npos) {
        EXPECT_NE(line.find("the pass was dropped"), std::string::npos) << line;
        said.push_back("dropped");
        continue;
      }
      const size_t from = at + 8;
      said.push_back(line.substr(from, line.find(": ", from) - from));
    }
    EXPECT_EQ(said, c.said);
    const bool stored = c.said.back() != "dropped";

    std::map<std::string, std::string> errors;
    if (stored) {
      auto queued = f.store->Peek(10);
      ASSERT_TRUE(queued.ok());
      ASSERT_EQ(queued->size(), 1u);
      EXPECT_LE(static_cast<int64_t>((*queued)[0].payload.size()), bound);
      nlohmann::json b = *model::Parse((*queued)[0].payload);
      const nlohmann::json& metrics = b["metrics"];
      ASSERT_FALSE(metrics.empty());
      EXPECT_EQ(metrics.back()["kind"], "agent_health");
      EXPECT_EQ(b["sequence_end"].get<uint64_t>(),
                b["sequence_start"].get<uint64_t>() + metrics.size() - 1);
      EXPECT_EQ(metrics[0]["kind"], "cpu");
      for (const std::string& key : c.said) {
        for (const auto& m : metrics) EXPECT_NE(m["kind"], key);
        EXPECT_FALSE(b.contains("inventory") && b["inventory"].contains(outputs.at(key).first))
            << key;
      }
      if (c.said.size() == 1 && c.mounts > 0 && c.said[0] != "filesystem") {
        EXPECT_TRUE(b["inventory"].contains("filesystems")) << "the smaller one stays";
      }
      EXPECT_EQ(b["health"]["status"], "degraded");
      errors = b["health"]["collector_errors"].get<std::map<std::string, std::string>>();
      EXPECT_EQ(f.status.collector_errors, errors) << "status shows what the batch says";
      EXPECT_EQ(errors.count("collection"), 0u) << "the pass was not dropped";
      const std::string last_error = metrics.back()["data"]["last_error"];
      EXPECT_EQ(last_error.rfind(c.said[0] + ": ", 0), 0u) << last_error;
      EXPECT_TRUE(f.status.last_collection.has_value());
    } else {
      EXPECT_EQ(f.store->Stats().depth, 0);
      EXPECT_FALSE(f.status.last_collection.has_value());
      errors = f.status.collector_errors;
      ASSERT_EQ(errors.count("collection"), 1u);
      EXPECT_NE(errors["collection"].find("the pass was dropped"), std::string::npos);
      EXPECT_NE(errors["collection"].find("(" + bound_text), std::string::npos)
          << errors["collection"];
      if (spool_bound) {
        EXPECT_NE(errors["collection"].find("raise spool.max_bytes"), std::string::npos)
            << errors["collection"];
      }
    }
    for (const std::string& key : c.said) {
      if (key == "dropped") continue;
      ASSERT_EQ(errors.count(key), 1u) << key;
      const std::string& text = errors[key];
      EXPECT_NE(text.find("which may hold " + bound_text + " bytes"), std::string::npos) << text;
      EXPECT_EQ(text.find(spool_bound ? "limits.max_payload_bytes" : "spool.max_bytes"),
                std::string::npos)
          << text;
      if (spool_bound) {
        EXPECT_NE(text.find("raise spool.max_bytes"), std::string::npos) << text;
      }
      EXPECT_NE(text.find(outputs.at(key).second), std::string::npos) << text;
      EXPECT_NE(text.find(" bytes encoded"), std::string::npos) << text;
      if (!outputs.at(key).first.empty()) {
        EXPECT_NE(text.find("\"" + outputs.at(key).first + "\" inventory section"),
                  std::string::npos)
            << text;
      }
    }

    // The next pass carries every section left out: none of them is
    // withheld as if it had been sent.
    collectors::CollectionResult next = engine.Collect(Context(), f.cfg);
    for (const std::string& key : c.said) {
      if (key == "dropped" || outputs.at(key).first.empty()) continue;
      EXPECT_EQ(next.inventory.count(outputs.at(key).first), 1u) << key;
    }
  }
}

// A network mount that stops answering: its usage query blocks until the
// test lets it go.
struct StuckServer {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// The file system is named in the batch's health, status.json's
// collector_errors, agent_health's last_error and the log while its usage
// query hangs; the other file systems' metrics and section still arrive;
// once it answers again the batch is "ok" and carries it.
TEST(CollectionTest, AHungMountIsNamedInTheBatchStatusAndLogBesideTheOtherFileSystems) {
  using namespace std::chrono_literals;
  Fixture f;
  f.cfg.collectors.filesystem.interval_seconds = 0;  // every pass
  auto server = std::make_shared<StuckServer>();
  collectors::FileSystemSource source;
  source.partitions = []() -> Result<std::vector<platform::Partition>> {
    std::vector<platform::Partition> parts(3);
    parts[0] = {"/dev/sda1", "/", "ext4", false};
    parts[1] = {"server:/export", "/mnt/nfs", "nfs4", true};
    parts[2] = {"/dev/sdc1", "/broken", "ext4", false};
    return parts;
  };
  source.usage = [server](const std::string& m) -> Result<platform::DiskUsage> {
    if (m == "/broken") return Error::New("permission denied");  // stays silent
    if (m == "/mnt/nfs") {
      std::unique_lock<std::mutex> lock(server->mu);
      server->cv.wait(lock, [&] { return server->released; });
    }
    return platform::DiskUsage{1000, 250, 750, 25.0, ""};
  };
  auto fs = std::make_shared<collectors::HostFileSystemCollector>(source, 50ms);
  collectors::CollectorSet set;
  set.filesystem = fs;
  collectors::Engine engine(set);
  CollectFunc collect = [&engine](const Context& ctx, const config::Config& cfg) {
    return engine.Collect(ctx, cfg);
  };
  auto last_batch = [&f] {
    auto recs = f.store->Peek(1000);
    EXPECT_TRUE(recs.ok());
    return *model::Parse(recs->back().payload);
  };
  auto mounts_of = [](const nlohmann::json& b) {
    std::vector<std::string> metrics, section;
    for (const auto& m : b["metrics"]) {
      if (m["kind"] == "filesystem") metrics.push_back(m["data"]["mount"]);
    }
    if (b.contains("inventory") && b["inventory"].contains("filesystems")) {
      for (const auto& e : b["inventory"]["filesystems"]) section.push_back(e["mount"]);
    }
    return std::make_pair(metrics, section);
  };
  const std::string hung =
      "usage query of \"/mnt/nfs\" did not return within 50ms; the file system is left out "
      "until it answers";

  RunCollectionWith(collect, Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  nlohmann::json b = last_batch();
  EXPECT_EQ(b["health"]["status"], "degraded");
  const std::map<std::string, std::string> want = {{"filesystem", hung}};
  using ErrorTexts = std::map<std::string, std::string>;
  EXPECT_EQ(b["health"]["collector_errors"].get<ErrorTexts>(), want);
  EXPECT_EQ(f.status.collector_errors, want);
  EXPECT_EQ(b["metrics"].back()["data"]["last_error"], "filesystem: " + hung);
  // The error costs nothing else: the answering file system still arrives.
  const std::vector<std::string> root = {"/"};
  EXPECT_EQ(mounts_of(b), std::make_pair(root, root));
  EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(), "filesystem: " + hung), 1);

  // Still hanging on the next pass: named again, not logged again.
  RunCollectionWith(collect, Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
  EXPECT_EQ(last_batch()["health"]["collector_errors"].get<ErrorTexts>(), want);
  EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(), "filesystem: " + hung), 1);

  // The server answers. (On a loaded machine a new query may start too late
  // for its 50 ms and be found hung once more; the pass after answers.)
  server->Release();
  for (int i = 0; i < 100; ++i) {
    for (int j = 0; j < 6000 && fs->QueryOutstanding("/mnt/nfs"); ++j) {
      std::this_thread::sleep_for(5ms);
    }
    RunCollectionWith(collect, Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
    if (f.status.collector_errors.empty()) break;
  }
  EXPECT_TRUE(f.status.collector_errors.empty());
  b = last_batch();
  EXPECT_EQ(b["health"]["status"], "ok");
  const std::vector<std::string> both = {"/", "/mnt/nfs"};
  EXPECT_EQ(mounts_of(b), std::make_pair(both, both));
  EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(),
                       "filesystem: file system \"/mnt/nfs\" answers its usage query again"),
            1);
}

// The software inventory over stand-in programs, at the default
// limits.max_payload_bytes: a list cut to its 1000 programs is said in the
// log once for the list sent (not again on passes that take no inventory);
// one program with a 1 MB name is cut to its bound and the list with the
// others still arrives.
TEST(CollectionTest, SoftwareInventoryCutIsLoggedAndOneHugeProgramCannotHideTheList) {
  const struct Case {
    const char* name;
    int programs;     // ordinary programs
    bool huge;        // and one with a 1 MiB name
    size_t sent;      // programs in the batch's "software"
    bool cut_logged;  // the cut line, once
  } cases[] = {
      {"1,100 programs: cut and said", 1100, false, 1000, true},
      {"exactly 1000: nothing to say", 1000, false, 1000, false},
      {"one entry with a 1 MB name beside three others", 3, true, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_EQ(f.cfg.limits.max_payload_bytes, 2097152);  // the default
    collectors::InventorySource source;
    source.os_info = [] { return Result<platform::OsInfo>(platform::OsInfo{}); };
    source.host_name = [] { return Result<std::string>(std::string("host")); };
    source.boot_time = [] { return Result<Time>(Time{}); };
    source.cpu_records = [] {
      return Result<std::vector<platform::CpuRecord>>(std::vector<platform::CpuRecord>{});
    };
    source.logical_count = [] { return Result<int64_t>(int64_t{1}); };
    source.physical_count = [] { return Result<int64_t>(int64_t{1}); };
    source.memory = [] { return Result<platform::VirtualMemory>(platform::VirtualMemory{}); };
    source.programs = [c] {
      std::vector<platform::ProgramEntry> entries;
      for (int i = 0; i < c.programs; ++i) {
        platform::ProgramEntry e;
        e.display_name = "program " + std::to_string(10000 + i);
        e.display_version = "1.0";
        e.publisher = "Acme";
        e.architecture = "x64";
        e.source = "hklm";
        entries.push_back(std::move(e));
      }
      if (c.huge) {
        platform::ProgramEntry e;
        e.display_name = "hostile " + std::string(1 << 20, 'x');
        e.architecture = "x64";
        e.source = "hklm";
        entries.push_back(std::move(e));
      }
      return entries;
    };
    collectors::CollectorSet set;
    set.inventory = std::make_shared<collectors::HostInventoryCollector>(source);
    collectors::Engine engine(set);
    CollectFunc collect = [&engine](const Context& ctx, const config::Config& cfg) {
      return engine.Collect(ctx, cfg);
    };

    RunCollectionWith(collect, Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);
    // A second pass within the inventory's period takes no inventory and
    // says nothing of it.
    RunCollectionWith(collect, Context(), *f.store, &f.status, f.log, f.cfg, f.paths, f.result);

    auto recs = f.store->Peek(10);
    ASSERT_TRUE(recs.ok());
    ASSERT_EQ(recs->size(), 2u);
    const std::string& payload = (*recs)[0].payload;
    EXPECT_LE(static_cast<int64_t>(payload.size()), f.cfg.limits.max_payload_bytes);
    nlohmann::json b = *model::Parse(payload);
    EXPECT_EQ(b["health"]["status"], "ok") << b["health"].dump();
    ASSERT_TRUE(b.contains("inventory") && b["inventory"].contains("software"));
    const nlohmann::json& software = b["inventory"]["software"];
    EXPECT_EQ(software.size(), c.sent);
    for (const auto& p : software) {
      for (const char* key : {"package_name", "name", "version", "publisher", "install_location"}) {
        EXPECT_LE(p[key].get<std::string>().size(), collectors::kProgramTextBytes) << key;
      }
    }
    if (c.huge) {
      // In its place by name, cut to its bound; the others follow.
      EXPECT_EQ(software[0]["name"],
                "hostile " + std::string(collectors::kProgramTextBytes - 8, 'x'));
      EXPECT_EQ(software[1]["name"], "program 10000");
    }
    const auto said = std::count_if(f.lines.begin(), f.lines.end(), [](const std::string& l) {
      return l.rfind("software inventory:", 0) == 0;
    });
    EXPECT_EQ(said, c.cut_logged ? 1 : 0);
    if (c.cut_logged) {
      EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(),
                           "software inventory: 1100 programs found; only the first 1000 by name "
                           "are sent (the list holds at most 1000)"),
                1);
    }
  }
}

TEST(CollectionTest, CollectorErrorSummaryTable) {
  EXPECT_EQ(CollectorErrorSummary({}), "");
  EXPECT_EQ(CollectorErrorSummary({{"b", "x"}, {"a", ""}}), "a: collection failed; b: x");
}

}  // namespace
}  // namespace tavrune::agent
