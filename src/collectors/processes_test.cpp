/*
 * Tests ProcessesCollector against a FakeSource whose process table, per-process live facts and
 * account lookups each test sets, with a wall clock the Harness moves by hand. A pass calls
 * Snapshot, ranks and filters the entries, opens only the reported ones for their live facts, and
 * emits one JSON metric each through the sink. The later tests block or fail account lookups to
 * check the bounded wait and the name cache. The last tests cover the free helpers that shape
 * arguments, cut text, format start times and normalize watchlists.
 */
#include "collectors/processes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"

namespace tavrune::collectors {
namespace {

using std::chrono::seconds;

struct FakeFacts {
  // Each fact defaults to an error, so a process whose facts a test does not set behaves like one
  // whose details cannot be read.
  Result<int64_t> created = Error::New("no creation time");
  Result<std::string> user = Error::New("no account");
  Result<std::vector<std::string>> args = Error::New("no command line");
};

class FakeLive final : public platform::LiveProcess {
 public:
  explicit FakeLive(FakeFacts f) : f_(std::move(f)) {}
  Result<int64_t> CreatedMs() override { return f_.created; }
  Result<std::string> AccountId() override { return f_.user; }
  Result<std::vector<std::string>> Arguments() override { return f_.args; }

 private:
  FakeFacts f_;
};

class FakeSource final : public ProcessSource {
 public:
  Result<std::vector<platform::ProcessEntry>> Snapshot(const Context&) override { return table; }
  // Records every opened pid, so a test can count how many processes the collector opened. A pid
  // without facts fails like a process that has gone.
  Result<std::unique_ptr<platform::LiveProcess>> Open(int32_t pid) override {
    opened.push_back(pid);
    auto it = live.find(pid);
    if (it == live.end()) return Error::New("no such process");
    return std::unique_ptr<platform::LiveProcess>(std::make_unique<FakeLive>(it->second));
  }
  // Account ids name themselves unless the test blocks or names them.
  Result<std::string> AccountName(const std::string& id) override {
    {
      // The call is counted before any blocking, so Lookups already sees a hung lookup as started.
      std::unique_lock<std::mutex> lock(mu);
      ++lookups[id];
      // wait_for releases mu while it waits, so Lookups and Release still work during a hang.
      // After Release, or 10 s, the lookup goes on.
      if (blocked.count(id) != 0) cv.wait_for(lock, seconds(10), [&] { return released; });
      // An id listed here fails its first n lookups and then answers normally, which lets a test
      // make the directory come back.
      if (auto f = failing.find(id); f != failing.end() && f->second > 0) {
        --f->second;
        return Error::New("LookupAccountSid: The RPC server is unavailable.", ErrorKind::kOs, 1722);
      }
    }
    auto it = names.find(id);
    // An id the test did not name answers with itself as the name.
    return it != names.end() ? it->second : Result<std::string>(id);
  }
  int Lookups(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    return lookups[id];
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }

  // Defaults to an empty table, so Snapshot succeeds with no processes until a test fills it.
  Result<std::vector<platform::ProcessEntry>> table = std::vector<platform::ProcessEntry>{};
  std::map<int32_t, FakeFacts> live;
  std::vector<int32_t> opened;
  std::map<std::string, Result<std::string>> names;  // set before the first pass
  std::set<std::string> blocked;                     // set before the first pass
  std::map<std::string, int> failing;  // lookups of the id that fail first; set likewise

 private:
  std::mutex mu;  // guards lookups, released and, once passes run, failing
  std::condition_variable cv;
  std::map<std::string, int> lookups;
  bool released = false;
};

platform::ProcessEntry Proc(int32_t pid, std::string name, double cpu_seconds, uint64_t rss,
                            int64_t created_ms = 0) {
  platform::ProcessEntry e;
  e.pid = pid;
  e.name = std::move(name);
  // Thread and handle counts are fixed, so a test can check them in the metric.
  e.threads = 3;
  e.handles = 40;
  e.rss = rss;
  e.cpu_seconds = cpu_seconds;
  // A created_ms of 0 stands for an unknown creation time.
  e.created_ms = created_ms;
  return e;
}

// A collector over a fake source and a clock that the test moves.
struct Harness {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  // Starts far past the epoch, so creation times set 100 s before now stay positive.
  Time now = Time{} + seconds(1'800'000'000);
  // Declared after source and now because the collector uses both. Two logical CPUs make cpu_pct
  // equal to CPU seconds / (elapsed seconds × 2) × 100.
  ProcessesCollector collector{source, 2, [this] { return now; }};

  std::vector<nlohmann::json> Run(int64_t count, const std::vector<std::string>& watch = {},
                                  ErrorMap* errors_out = nullptr) {
    std::vector<nlohmann::json> out;
    ErrorMap errors;
    MetricSink sink = [&](std::string_view kind, nlohmann::json data) {
      // Every metric this collector emits must be of kind "process".
      EXPECT_EQ(kind, "process");
      out.push_back(std::move(data));
    };
    collector.Collect(Context::Background(), sink, errors, count, watch);
    if (errors_out != nullptr) *errors_out = errors;
    return out;
  }
  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  }
};

std::vector<std::string> Names(const std::vector<nlohmann::json>& metrics) {
  std::vector<std::string> names;
  for (const auto& m : metrics) names.push_back(m["process_name"].get<std::string>());
  return names;
}

TEST(ProcessesTest, TopByCpuAndMemoryAndWatchedAreOneUnion) {
  Harness h;
  // First run: no previous sample and no creation times, so every CPU figure is 0.
  h.Run(2);
  h.now += seconds(10);
  h.source->table = std::vector<platform::ProcessEntry>{
      Proc(10, "busy.exe", 20, 100),   Proc(11, "busier.exe", 30, 200),
      Proc(12, "big.exe", 0, 9000),    Proc(13, "bigger.exe", 0, 9500),
      Proc(14, "idle.exe", 0, 10),     Proc(15, "SQLServr.exe", 0, 20),
      Proc(16, "sqlservr.exe", 0, 30),
  };
  h.Run(2);  // every process is new since the first run: all at 0
  h.now += seconds(10);
  auto& t = h.source->table.value();
  t[0].cpu_seconds += 4;  // 4 s over 10 s on 2 processors: 20 %
  t[1].cpu_seconds += 6;  // 30 %
  // The padded, upper-cased entry matches both "SQLServr.exe" and "sqlservr.exe" once normalized,
  // so both are reported though neither ranks.
  auto metrics = h.Run(2, {"  SQLSERVR.EXE "});
  // Top 2 by CPU, top 2 by memory, and both watched processes; sorted by CPU,
  // memory, then name.
  EXPECT_EQ(Names(metrics), (std::vector<std::string>{"busier.exe", "busy.exe", "bigger.exe",
                                                      "big.exe", "sqlservr.exe", "SQLServr.exe"}));
  // busier.exe used 6 s over 10 s on 2 CPUs: 6 / 20 × 100 = 30.
  EXPECT_DOUBLE_EQ(metrics[0]["cpu_pct"].get<double>(), 30);
  EXPECT_DOUBLE_EQ(metrics[1]["cpu_pct"].get<double>(), 20);
  EXPECT_FALSE(metrics[0]["watchlisted"].get<bool>());
  EXPECT_TRUE(metrics[4]["watchlisted"].get<bool>());
  EXPECT_TRUE(metrics[5]["watchlisted"].get<bool>());
}

TEST(ProcessesTest, CountBelowOneMeansTenAndSmallHostsReportEachProcessOnce) {
  Harness h;
  for (int i = 0; i < 15; ++i) {
    h.source->table->push_back(Proc(100 + i, "p" + std::to_string(i) + ".exe", 0, 1000 + i));
  }
  EXPECT_EQ(h.Run(0).size(), 10u);  // top 10 by memory == top 10 by CPU (all 0, memory next)
  EXPECT_EQ(h.Run(-3).size(), 10u);

  Harness small;
  small.source->table =
      std::vector<platform::ProcessEntry>{Proc(1, "a.exe", 0, 5), Proc(2, "b.exe", 0, 6)};
  auto metrics = small.Run(10, {"a.exe", "b.exe"});
  // Both processes are in both top lists and both watched, yet each appears once. b.exe comes
  // first on memory, 6 against 5.
  EXPECT_EQ(Names(metrics), (std::vector<std::string>{"b.exe", "a.exe"}));
}

TEST(ProcessesTest, CpuIsTheAverageSinceStartOnTheFirstRunThenSincePreviousRun) {
  Harness h;
  const int64_t started = h.NowMs() - 100'000;  // 100 s ago
  h.source->table = std::vector<platform::ProcessEntry>{
      Proc(1, "steady.exe", 50, 10, started),          // 50 s over 100 s on 2 CPUs: 25 %
      Proc(2, "unknown-start.exe", 50, 20, 0),         // no creation time: 0
      Proc(3, "future.exe", 5, 30, h.NowMs() + 5000),  // clock skew: 0
      Proc(4, "hog.exe", 1000, 40, started),           // limited to 100
  };
  auto first = h.Run(10);
  std::map<std::string, double> pct;
  for (const auto& m : first) pct[m["process_name"]] = m["cpu_pct"].get<double>();
  // 50 s over 100 s on 2 CPUs: 50 / 200 × 100 = 25. hog.exe gives 1000 / 200 × 100 = 500, shown as
  // 100.
  EXPECT_DOUBLE_EQ(pct["steady.exe"], 25);
  EXPECT_DOUBLE_EQ(pct["unknown-start.exe"], 0);
  EXPECT_DOUBLE_EQ(pct["future.exe"], 0);
  EXPECT_DOUBLE_EQ(pct["hog.exe"], 100);

  h.now += seconds(10);
  auto& t = h.source->table.value();
  t[0].cpu_seconds += 2;                                           // 2 s over 10 s on 2 CPUs: 10 %
  t[1].cpu_seconds -= 1;                                           // went back: 0
  t.push_back(Proc(5, "newcomer.exe", 30, 50, h.NowMs() - 1000));  // new since: 0
  auto second = h.Run(10);
  pct.clear();
  for (const auto& m : second) pct[m["process_name"]] = m["cpu_pct"].get<double>();
  EXPECT_DOUBLE_EQ(pct["steady.exe"], 10);
  EXPECT_DOUBLE_EQ(pct["unknown-start.exe"], 0);
  EXPECT_DOUBLE_EQ(pct["newcomer.exe"], 0);

  // A reused process id with another creation time is another process.
  h.now += seconds(10);
  // A new creation time makes pid 1 a new ProcCpuKey with no previous sample. It reads 0 although
  // it used 2 s.
  t[0].created_ms = started + 1;
  t[0].cpu_seconds += 2;
  auto third = h.Run(10);
  for (const auto& m : third) {
    if (m["process_name"] == "steady.exe") {
      EXPECT_DOUBLE_EQ(m["cpu_pct"].get<double>(), 0);
    }
  }
}

TEST(ProcessesTest, MetricCarriesFactsOfTheLiveProcessWithItsCommandLineShape) {
  Harness h;
  const int64_t created = 1'700'000'000'123;
  // The padded name must come out trimmed. pid 8 has no live facts, so Open fails. pid 9's live
  // creation time differs from the table's, so its facts belong to another process and are
  // dropped.
  h.source->table = std::vector<platform::ProcessEntry>{Proc(7, " app.exe ", 0, 4096, created),
                                                        Proc(8, "gone.exe", 0, 2048, created),
                                                        Proc(9, "reused.exe", 0, 1024, created)};
  h.source->live[7] =
      FakeFacts{created, std::string(" HOST\\svc-app "),
                std::vector<std::string>{"C:\\apps\\app.exe", "--password=hunter2", "-p", "secret",
                                         "--config", "D:\\conf\\app.yaml", "/quiet", "now"}};
  // The id now belongs to a process created later.
  h.source->live[9] = FakeFacts{created + 5, std::string("HOST\\other"),
                                std::vector<std::string>{"x.exe", "--token=abc"}};
  auto metrics = h.Run(10);
  ASSERT_EQ(metrics.size(), 3u);

  const nlohmann::json& app = metrics[0];
  EXPECT_EQ(app["process_name"], "app.exe");
  EXPECT_EQ(app["pid"], 7);
  EXPECT_EQ(app["memory_bytes"], 4096);
  EXPECT_EQ(app["thread_count"], 3);
  EXPECT_EQ(app["handle_count"], 40);
  EXPECT_EQ(app["user_name"], "HOST\\svc-app");
  EXPECT_EQ(app["state"], "running");
  EXPECT_EQ(app["running"], true);
  EXPECT_EQ(app["watchlisted"], false);
  EXPECT_EQ(app["started_at"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(app["cmdline"],
            "app.exe --password=[REDACTED] -p=[REDACTED] [ARG] --config [ARG] [OPTION] [ARG]");
  EXPECT_EQ(app.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(app.dump().find("secret"), std::string::npos);

  for (const auto& m : {metrics[1], metrics[2]}) {
    SCOPED_TRACE(m["process_name"].get<std::string>());
    EXPECT_EQ(m["user_name"], "");
    EXPECT_FALSE(m.contains("cmdline"));
    // Where the live facts are missing or discarded, the start time still comes from the table
    // entry.
    EXPECT_EQ(m["started_at"], "2023-11-14T22:13:20.123Z");
  }
}

TEST(ProcessesTest, MissingWatchedNamesBecomePlaceholders) {
  Harness h;
  h.source->table = std::vector<platform::ProcessEntry>{Proc(1, "app.exe", 0, 5)};
  // "app" matches no process name (app.exe is not app), so it becomes a placeholder. The two
  // spellings of missing.exe yield one placeholder, and the empty entry is dropped. Running
  // processes come first, then placeholders in byte order.
  auto metrics = h.Run(10, {"app", " APP.EXE ", "Missing.EXE", "missing.exe", ""});
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_EQ(metrics[0]["process_name"], "app.exe");
  EXPECT_TRUE(metrics[0]["watchlisted"].get<bool>());
  EXPECT_FALSE(metrics[0].contains("cmdline"));  // the command line could not be read
  const nlohmann::json want_app = {
      {"process_name", "app"}, {"pid", 0},
      {"cpu_pct", 0.0},        {"memory_bytes", 0},
      {"thread_count", 0},     {"handle_count", 0},
      {"user_name", ""},       {"state", "not_running"},
      {"running", false},      {"watchlisted", true},
  };
  EXPECT_EQ(metrics[1], want_app);
  EXPECT_EQ(metrics[2]["process_name"], "missing.exe");
}

TEST(ProcessesTest, AFailedTableIsAnErrorAndKeepsThePreviousSample) {
  Harness h;
  const int64_t started = h.NowMs() - 100'000;
  h.source->table = std::vector<platform::ProcessEntry>{Proc(1, "a.exe", 10, 5, started)};
  h.Run(10);
  h.now += seconds(10);
  h.source->table = Error::New("query process information: buffer kept growing");
  ErrorMap errors;
  // A failed snapshot emits nothing at all, not even a placeholder for a watched name.
  EXPECT_TRUE(h.Run(10, {"watched.exe"}, &errors).empty());
  EXPECT_EQ(errors["process"], "query process information: buffer kept growing");

  h.now += seconds(10);
  h.source->table = std::vector<platform::ProcessEntry>{Proc(1, "a.exe", 14, 5, started)};
  auto metrics = h.Run(10);
  ASSERT_EQ(metrics.size(), 1u);
  // The failed pass kept the first sample, so 4 s over the 20 s since it on 2 CPUs: 4 / 40 × 100 =
  // 10.
  EXPECT_DOUBLE_EQ(metrics[0]["cpu_pct"].get<double>(), 10);  // 4 s over 20 s on 2 CPUs
}

// A directory that stops answering for one account: the pass waits for it
// no longer than its lookup limit and shows that account's id meanwhile; no
// second lookup starts while it hangs, and answered names are cached.
TEST(ProcessesTest, AnAccountLookupThatHangsLeavesTheIdAndIsNotRepeated) {
  auto source = std::make_shared<FakeSource>();
  source->table = std::vector<platform::ProcessEntry>{
      Proc(10, "app", 1, 300), Proc(20, "db", 1, 200), Proc(30, "web", 1, 100)};
  source->live[10].user = std::string("1001");  // a directory user whose lookup hangs
  source->live[20].user = std::string("0");
  source->live[30].user = std::string("1002");  // looked up after the hung one
  source->names.emplace("0", std::string("root"));
  source->names.emplace("1001", std::string("alice"));
  source->names.emplace("1002", std::string("bob"));
  source->blocked = {"1001"};
  // One CPU, the real wall clock, and a 300 ms limit on account lookups per pass.
  ProcessesCollector collector(source, 1, nullptr, std::chrono::milliseconds(300));
  auto users = [&] {
    std::map<std::string, std::string> out;
    ErrorMap errors;
    MetricSink sink = [&](std::string_view, nlohmann::json data) {
      out[data["process_name"].get<std::string>()] = data["user_name"].get<std::string>();
    };
    collector.Collect(Context::Background(), sink, errors, 10, {});
    EXPECT_TRUE(errors.empty());
    return out;
  };

  // In order of CPU and memory: app, db, web. The hung lookup holds the pass
  // for its limit; the others wait for it no longer.
  auto begun = std::chrono::steady_clock::now();
  using Users = std::map<std::string, std::string>;
  // The lookup of 1001 hangs and holds the only slot, so 0 and 1002 are not looked up at all this
  // pass and show their ids.
  EXPECT_EQ(users(), (Users{{"app", "1001"}, {"db", "0"}, {"web", "1002"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, seconds(2));
  EXPECT_EQ(source->Lookups("1001"), 1);
  EXPECT_EQ(source->Lookups("0"), 0);

  // Still hanging: no further lookup at all, and the pass does not wait.
  begun = std::chrono::steady_clock::now();
  EXPECT_EQ(users(), (Users{{"app", "1001"}, {"db", "0"}, {"web", "1002"}}));
  // The slot is still busy, so the pass starts no lookup and returns well under the 300 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(250));
  EXPECT_EQ(source->Lookups("1001"), 1);

  // The late answer fills the cache; each other id is then looked up once.
  source->Release();
  const Users named{{"app", "alice"}, {"db", "root"}, {"web", "bob"}};
  // Lookups run one at a time, so several passes may be needed before all three names are cached.
  // The loop gives up after about 5 s.
  for (int i = 0; i < 500 && users() != named; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(users(), named);
  // Each id was looked up only once, so every later pass found its name in the cache.
  for (const char* id : {"1001", "0", "1002"}) EXPECT_EQ(source->Lookups(id), 1) << id;
}

// A directory out of reach for a while (a domain controller): the failed
// lookup keeps no name, the process shows the account id, and the account is
// looked up again a minute later.
TEST(ProcessesTest, AFailedAccountLookupShowsTheIdAndIsTriedAgainAfterAMinute) {
  const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  auto source = std::make_shared<FakeSource>();
  source->table = std::vector<platform::ProcessEntry>{Proc(10, "app.exe", 1, 300)};
  source->live[10].user = sid;
  source->names.emplace(sid, std::string("CORP\\svc-app"));
  // The first lookup fails, and the next answers.
  source->failing[sid] = 1;
  std::atomic<int64_t> ahead{0};
  // The cache clock runs `ahead` seconds past the real steady clock, so the test moves it without
  // sleeping.
  ProcessesCollector collector(source, 1, nullptr, kAccountLookupLimit, [&ahead] {
    return std::chrono::steady_clock::now() + seconds(ahead.load());
  });
  auto user = [&] {
    std::string out;
    ErrorMap errors;
    MetricSink sink = [&](std::string_view, nlohmann::json data) {
      out = data["user_name"].get<std::string>();
    };
    collector.Collect(Context::Background(), sink, errors, 10, {});
    return out;
  };

  EXPECT_EQ(user(), sid);
  EXPECT_EQ(source->Lookups(sid), 1);
  // 59 s after the failure: too early to retry, so the id is shown and no lookup runs.
  ahead += kAccountLookupRetry.count() - 1;
  EXPECT_EQ(user(), sid);
  EXPECT_EQ(source->Lookups(sid), 1);
  // At exactly kAccountLookupRetry the account is looked up again, and now answers.
  ahead += 1;
  EXPECT_EQ(user(), "CORP\\svc-app");
  EXPECT_EQ(source->Lookups(sid), 2);
  // A name that was read stands for its ten minutes.
  ahead += kAccountNameMaxAge.count() - 1;
  EXPECT_EQ(user(), "CORP\\svc-app");
  EXPECT_EQ(source->Lookups(sid), 2);
}

TEST(ProcessesTest, OnlyReportedProcessesAreOpened) {
  Harness h;
  for (int i = 0; i < 50; ++i) {
    h.source->table->push_back(Proc(100 + i, "p" + std::to_string(i) + ".exe", 0, 1000 + i));
  }
  // All CPU figures are 0, so the top 3 by CPU and by memory are the same three processes. Only
  // those are opened, not the other 47.
  h.Run(3);
  EXPECT_EQ(h.source->opened.size(), 3u);
}

TEST(ProcessArgumentShapeTest, Table) {
  // The cases show several rules. A colon separates a value like "=". A sensitive option redacts
  // even without a value. An unknown option with a value is "[OPTION]". Any leading slash makes an
  // option. Surrounding blanks are trimmed before shaping.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--password=hunter2", "--password=[REDACTED]"},
      {"--PASSWORD:hunter2", "--password=[REDACTED]"},
      {"-p", "-p=[REDACTED]"},
      {"-u", "-u=[REDACTED]"},
      {"--api-key", "--api-key=[REDACTED]"},
      {"--connection-string=Server=x;Pwd=y", "--connection-string=[REDACTED]"},
      {"--Config:C:\\x.yaml", "--config=[VALUE]"},
      {"--CONFIG", "--config"},
      {"-v", "-v"},
      {"--port=8080", "--port=[VALUE]"},
      {"=value", "[ARG]"},
      {":value", "[ARG]"},
      {"-x=1", "[OPTION]"},
      {"/quiet", "[OPTION]"},
      {"/x", "[OPTION]"},
      {"/usr/bin/secret-path", "[OPTION]"},
      {"C:\\data\\file.txt", "[ARG]"},
      {"hunter2", "[ARG]"},
      {"", "[ARG]"},
      {"   ", "[ARG]"},
      {"  --token=abc  ", "--token=[REDACTED]"},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(ProcessArgumentShape(arg), want) << arg;
}

TEST(SafeProcessCommandLineTest, HundredArgumentsAndTheLengthLimit) {
  std::vector<std::string> args = {"C:\\app.exe"};
  // 99 arguments follow the path, but only arguments 2 to 65 are kept, 64 shapes in all.
  for (int i = 2; i <= 100; ++i) args.push_back("-v");
  std::string line = SafeProcessCommandLine("app.exe", args);
  std::string want = "app.exe";
  for (int i = 2; i <= 65; ++i) want += " -v";
  EXPECT_EQ(line, want);

  // 64 shapes of 22 bytes after a long name: cut at 2048 bytes, never on a blank.
  std::vector<std::string> many = {"x"};
  for (int i = 0; i < 64; ++i) many.push_back("--connection-string=1");
  std::string name(254, 'n');
  // The 256-byte name (254 bytes, then a two-byte character) is cut to 255 bytes. That would split
  // the character, so 254 bytes remain. The 64 redacted shapes then push the line past 2048 bytes.
  std::string cut = SafeProcessCommandLine(name + "\xc3\xa9", many);
  EXPECT_LE(cut.size(), 2048u);
  EXPECT_NE(cut.back(), ' ');
  EXPECT_TRUE(IsValidUtf8(cut));
  // The name itself is cut at 255 bytes before the two-byte character.
  EXPECT_EQ(cut.substr(0, 255), name + " ");

  // The name trims to empty, so the whole line is empty whatever the arguments.
  EXPECT_EQ(SafeProcessCommandLine("  ", {"a", "b"}), "");
  EXPECT_EQ(SafeProcessCommandLine("app.exe", {}), "app.exe");
}

TEST(TruncateUtf8BytesTest, CutsAtCharacterBoundaries) {
  std::string text(254, 'a');
  text += "\xc3\xa9";  // bytes 255 and 256
  text += std::string(44, 'b');
  ASSERT_EQ(text.size(), 300u);
  // Byte 255 is the first byte of the two-byte character, so cutting at 255 drops the whole
  // character.
  EXPECT_EQ(TruncateUtf8Bytes(text, 255), std::string(254, 'a'));
  EXPECT_EQ(TruncateUtf8Bytes("short", 255), "short");
  EXPECT_EQ(TruncateUtf8Bytes("abc", 0), "");
  // The cut at 3 gives "ab ", and the trim after cutting removes the blank.
  EXPECT_EQ(TruncateUtf8Bytes("ab cd", 3), "ab");
  // A limit of 1 falls inside the first character, so nothing remains.
  EXPECT_EQ(TruncateUtf8Bytes("\xc3\xa9xyz", 1), "");
}

TEST(ProcessStartedAtTest, FractionOnlyWhenThereIsOne) {
  EXPECT_EQ(ProcessStartedAt(0), "");
  EXPECT_EQ(ProcessStartedAt(-5), "");
  EXPECT_EQ(ProcessStartedAt(1'700'000'000'000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(ProcessStartedAt(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
  // Trailing zeros of the milliseconds are dropped: 120 gives ".12", and 000 gives no fraction at
  // all.
  EXPECT_EQ(ProcessStartedAt(1'700'000'000'120), "2023-11-14T22:13:20.12Z");
}

TEST(WatchlistTest, NormalizedAndMissing) {
  EXPECT_EQ(NormalizedSet({" A.exe ", "a.EXE", "", "  ", "b"}),
            (std::set<std::string>{"a.exe", "b"}));
  // "ALPHA" and "alpha" collapse into one entry. The 300 x's are cut to 255. The result is sorted
  // by bytes.
  EXPECT_EQ(NormalizedProcessWatchlist({"zeta", " ALPHA ", "alpha", "", std::string(300, 'x')}),
            (std::vector<std::string>{"alpha", std::string(255, 'x'), "zeta"}));
  // Process names are normalized too, so " B.exe" matches "b.exe" and "a.exe" matches "A.EXE".
  // Only "c" is missing.
  EXPECT_EQ(MissingWatchedProcesses({"b.exe", "A.EXE", "c"}, {"a.exe", " B.exe"}),
            (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace tavrune::collectors
