// The running agent against a controller and a network in trouble. Each row
// switches a fault on at one endpoint of the loopback controller, watches
// the agent live through it (still running, status.json naming the fault,
// nothing lost), switches it off and watches the agent recover: every
// collected batch is either delivered once, in enqueue order, or still in
// the spool.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/timeutil.h"
#include "client/client.h"
#include "config/config.h"
#include "configpoller/configpoller.h"
#include "configpoller/test_keys_test.h"
#include "digest/digest.h"
#include "model/json_helpers.h"
#include "platform/code_trust.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "secrets/secrets.h"
#include "selfupdate/apply.h"
#include "selfupdate/manifest.h"
#include "selfupdate/settings.h"
#include "spool/spool.h"
#include "support/fake_controller.h"
#include "support/full_disk_vfs.h"
#include "support/signer_chain.h"
#include "support/temp_dir.h"

namespace tavrune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Cut;
using testing::FakeController;
using testing::RecordedRequest;
using testing::ScriptedReply;

constexpr const char* kEnroll = "/api/v1/agents/enroll";
constexpr const char* kHeartbeat = "/api/v1/agents/heartbeat";
constexpr const char* kResults = "/api/v1/agents/results/host";
constexpr const char* kConfig = "/api/v1/agents/config";
constexpr const char* kCommandsPoll = "/api/v1/agents/commands/poll";

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string BatchId(const RecordedRequest& req) {
  auto j = model::Parse(req.body);
  return j.ok() ? (*j).value("batch_id", "") : std::string();
}

// A results post answered 200.
struct AcceptedPost {
  std::string batch_id;
  uint64_t seq = 0;  // sequence_start: when the agent built the batch
};

// The running agent, its controller and what the controller accepted.
class Agent {
 public:
  explicit Agent(testing::FakeControllerOptions opts = {}) : controller_(opts) {
    platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", dir_.Join("machine.key"));
    controller_.InstallAgentDefaults();
    controller_.Handle("POST", kEnroll, [this](const RecordedRequest&) {
      ++enrollments_;
      ScriptedReply r = ScriptedReply::Json(
          200, R"({"agent_id":"agt-fm","server_id":"srv-fm","api_key":"fm-key-0123456789",)"
               R"("authorization_state":"authorized","heartbeat_interval_s":1,)"
               R"("config_poll_interval_s":2,"upload_interval_s":1})");
      r.delay = std::chrono::milliseconds(enroll_delay_ms_.load());
      return r;
    });
    controller_.Handle("POST", kResults,
                       [this](const RecordedRequest& req) { return Accept(req); });
  }

  ~Agent() { Stop(); }

  FakeController& controller() { return controller_; }
  testing::TempDir& dir() { return dir_; }

  // Enrollment requests answered by the handler so far.
  int enrollments() const { return enrollments_; }
  // Replies to re-enrollments come this much later.
  void set_enroll_delay(std::chrono::milliseconds d) { enroll_delay_ms_ = d.count(); }

  // Starts the agent with a configuration pointing at the controller (or at
  // `url`) and waits until it delivered its first batch.
  void Start(std::string extra_yaml = "", std::string url = "") {
    Launch(std::move(extra_yaml), std::move(url));
    ASSERT_TRUE(WaitFor([&] { return AcceptedCount() > 0; }, 30s)) << Log();
  }

  // The same without waiting for anything.
  void Launch(std::string extra_yaml = "", std::string url = "") {
    ASSERT_TRUE(controller_.Start().ok());
    if (url.empty()) url = controller_.base_url();
    if (controller_.tls()) {
      extra_yaml += "security:\n  controller_ca_file: " + controller_.ca_file() + "\n";
    }
    config_ = dir_.WriteFile("agent.yaml", "controller_url: " + url +
                                               "\ncollect_interval_seconds: 1\n"
                                               "data_dir: data\n"
                                               "apm:\n  enabled: false\n" +
                                               extra_yaml);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    run_ = std::async(std::launch::async,
                      [cfg = config_, c = ctx] { return agent::Run(c, cfg, false, 0s, false); });
  }

  // Runs the agent again on the same folder and controller.
  void Restart() {
    Stop();
    {
      std::lock_guard<std::mutex> lock(mu_);
      restarts_.insert(accepted_.size());
      restarted_at_.push_back(Clock::now());
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    run_ = std::async(std::launch::async,
                      [cfg = config_, c = ctx] { return agent::Run(c, cfg, false, 0s, false); });
  }

  // Cancels the run and waits for it; the time it took to end.
  Clock::duration Stop() {
    if (!run_.valid()) return {};
    auto start = Clock::now();
    cancel_();
    EXPECT_EQ(run_.wait_for(60s), std::future_status::ready);
    Error err = run_.get();
    EXPECT_TRUE(err.ok()) << err.message();
    return Clock::now() - start;
  }

  bool Running() { return run_.valid() && run_.wait_for(0s) != std::future_status::ready; }

  std::string Log() const { return testing::ReadFile(dir_.path() / "data" / "logs" / "agent.log"); }

  size_t Count(const std::string& text) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; pos += text.size()) ++n;
    return n;
  }

  // status.json as written last ({} while it cannot be read).
  nlohmann::json Status() const {
    auto j = model::Parse(testing::ReadFile(dir_.path() / "data" / "state" / "status.json"));
    return j.ok() ? *j : nlohmann::json::object();
  }
  std::string StatusText(const char* key) const {
    nlohmann::json s = Status();
    return s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : std::string();
  }

  bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 40s) const {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }

  // Waits until `n` more requests reached method + path.
  bool WaitRequests(const char* method, const char* path, size_t n,
                    std::chrono::seconds limit = 40s) {
    size_t base = controller_.RequestsTo(method, path).size();
    return WaitFor([&] { return controller_.RequestsTo(method, path).size() >= base + n; }, limit);
  }

  // A results post answered 200 (recorded with its sequence start).
  ScriptedReply Accept(const RecordedRequest& req) {
    auto j = model::Parse(req.body);
    std::lock_guard<std::mutex> lock(mu_);
    if (j.ok()) {
      accepted_.push_back({(*j).value("batch_id", ""), (*j).value("sequence_start", uint64_t{0})});
    }
    return ScriptedReply::Json(200, R"({"ok":true,"accepted":1,"rejected":0,"errors":[]})");
  }
  size_t AcceptedCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_.size();
  }
  // The batch ids accepted so far, in order.
  std::vector<std::string> AcceptedIds() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> ids;
    for (const auto& a : accepted_) ids.push_back(a.batch_id);
    return ids;
  }

  // After Stop: every collected batch was accepted exactly once, in enqueue
  // order, or is still in the spool. Only the batch in flight when the agent
  // stopped may be both (the controller took it, the agent had no answer yet);
  // when the agent was started again on the same folder, that batch is the
  // first it sends again, and the only one the controller takes twice.
  // A batch whose post failed waits in the spool for its retry time, and the
  // spool hands out only the batches that are due, oldest first. A running
  // agent waits that long before it drains again; one started again drains at
  // once, and the younger batches go first. So a batch may arrive after
  // younger ones only when it was posted before a restart and they were
  // first posted after it.
  void ExpectNothingLostAndInOrder() {
    std::vector<AcceptedPost> got;
    std::set<size_t> restarts;
    std::vector<Clock::time_point> restarted_at;
    {
      std::lock_guard<std::mutex> lock(mu_);
      got = accepted_;
      restarts = restarts_;
      restarted_at = restarted_at_;
    }
    // When each batch was first posted, whatever the answer.
    std::map<std::string, Clock::time_point> first_post;
    for (const RecordedRequest& req : controller_.RequestsTo("POST", kResults)) {
      first_post.emplace(BatchId(req), req.received);
    }
    std::set<std::string> accepted;
    std::vector<size_t> firsts;  // indexes in `got` of first acceptances
    uint64_t last = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const AcceptedPost& post = got[i];
      if (!accepted.insert(post.batch_id).second) {
        const bool in_flight_at_stop =
            restarts.count(i) != 0 && got[i - 1].batch_id == post.batch_id;
        // The log tells whether the agent saw the first post fail (a reply it
        // never read) or sent an accepted batch again without a cause.
        EXPECT_TRUE(in_flight_at_stop) << "batch " << post.batch_id << " was accepted twice\n"
                                       << Log();
        continue;
      }
      if (post.seq <= last) {
        auto restart_between = [&](const std::string& older, const std::string& younger) {
          auto po = first_post.find(older);
          auto py = first_post.find(younger);
          return po != first_post.end() && py != first_post.end() &&
                 std::any_of(restarted_at.begin(), restarted_at.end(),
                             [&](Clock::time_point r) { return po->second < r && r < py->second; });
        };
        const bool waited_over_a_restart = std::all_of(firsts.begin(), firsts.end(), [&](size_t k) {
          return got[k].seq < post.seq || restart_between(post.batch_id, got[k].batch_id);
        });
        EXPECT_TRUE(waited_over_a_restart)
            << "batch " << post.batch_id << " arrived out of enqueue order\n"
            << Log();
      }
      last = std::max(last, post.seq);
      firsts.push_back(i);
    }
    auto store = spool::Store::Open(dir_.Join("data/state/spool.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    auto kept = (*store)->Peek(1 << 20);
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    std::set<std::string> all = accepted;
    size_t both = 0;
    for (const auto& r : *kept) {
      if (!all.insert(r.batch_id).second) ++both;
    }
    EXPECT_LE(both, 1u);
    EXPECT_EQ(all.size(), Count("collected ")) << Log();
    auto quarantine = (*store)->QuarantineStats();
    ASSERT_TRUE(quarantine.ok()) << quarantine.error().message();
    EXPECT_EQ(quarantine->depth, 0) << "a controller fault set batches aside";
  }

 private:
  testing::TempDir dir_;
  FakeController controller_;
  std::string config_;
  std::function<void()> cancel_;
  std::future<Error> run_;
  std::atomic<int64_t> enroll_delay_ms_{0};
  std::atomic<int> enrollments_{0};
  std::mutex mu_;
  std::vector<AcceptedPost> accepted_;
  // The number of batches accepted when each restart began.
  std::set<size_t> restarts_;
  // When each restart began, the last run having ended.
  std::vector<Clock::time_point> restarted_at_;
};

// Times between consecutive requests to one endpoint, from the n-th on.
std::vector<double> Gaps(const std::vector<RecordedRequest>& reqs, size_t from) {
  std::vector<double> gaps;
  for (size_t i = from + 1; i < reqs.size(); ++i) {
    gaps.push_back(Seconds(reqs[i].received - reqs[i - 1].received));
  }
  return gaps;
}

// A heartbeat reply that says commands wait.
ScriptedReply CommandsWaiting(const RecordedRequest&) {
  return ScriptedReply::Json(
      200, R"({"ok":true,"has_commands":true,"server_time":")" + FormatRFC3339(Now()) + R"("})");
}

// The log is one entry per line: no raw control character but the line ends.
void ExpectLogLinesClean(const std::string& log) {
  for (unsigned char c : log) {
    if (c == '\n') continue;
    ASSERT_FALSE(c < 0x20 || c == 0x7f) << "raw control character " << int(c) << " in the log";
  }
}

// ---------------------------------------------------------------------------
// Server errors

TEST(FaultMatrix, ServerErrorsOnResultsKeepBatchesAndRetryThenDeliverInOrder) {
  struct Row {
    const char* name;
    int status;
    const char* retry_after;  // "" = none
    double min_gap;           // seconds between re-posts of one batch
  };
  const Row rows[] = {
      {"503 with Retry-After", 503, "2", 1.9},
      // Without Retry-After the record's own delay: 1-2 s, then 2-4 s.
      {"500 without Retry-After", 500, "", 0.95},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    a.Start();
    std::vector<std::pair<std::string, std::string>> headers;
    if (*row.retry_after) headers.emplace_back("Retry-After", row.retry_after);
    size_t before = a.controller().RequestsTo("POST", kResults).size();
    a.controller().SetFault("POST", kResults, ScriptedReply::Status(row.status, headers));
    ASSERT_TRUE(a.WaitRequests("POST", kResults, 3)) << a.Log();
    ASSERT_TRUE(a.WaitFor([&] {
      return a.StatusText("last_upload_error").find(std::to_string(row.status)) !=
             std::string::npos;
    })) << a.Status().dump();
    EXPECT_TRUE(a.Running());
    // Each re-post of the refused batch waited the delay.
    auto posts = a.controller().RequestsTo("POST", kResults);
    std::string first = BatchId(posts[before]);
    const RecordedRequest* prev = nullptr;
    for (size_t i = before; i < posts.size(); ++i) {
      if (BatchId(posts[i]) != first) continue;
      if (prev != nullptr) {
        EXPECT_GE(Seconds(posts[i].received - prev->received), row.min_gap);
      }
      prev = &posts[i];
    }
    // Heartbeats go on meanwhile.
    EXPECT_TRUE(a.WaitRequests("POST", kHeartbeat, 1));

    size_t accepted = a.AcceptedCount();
    a.controller().ClearFault("POST", kResults);
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 3; })) << a.Log();
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText("last_upload_error").empty(); }))
        << a.Status().dump();
    a.Stop();
    a.ExpectNothingLostAndInOrder();
    EXPECT_NE(a.Log().find("upload deferred"), std::string::npos);
  }
}

// A full disk under the spool while the controller comes back: the batch the
// controller took cannot be deleted. It is never posted again, uploads pause
// with one line, and once space returns the delete goes through and the
// backlog is delivered without a restart.
TEST(FaultMatrix, FullDiskNeverPostsAnAcceptedBatchTwiceAndResumesWhenSpaceReturns) {
  testing::FullDiskVfs disk;  // outlives the agent's spool
  Agent a;
  a.Start();
  // A backlog builds up while results are refused.
  a.controller().SetFault("POST", kResults, ScriptedReply::Status(503, {}));
  ASSERT_TRUE(a.WaitFor([&] { return a.Status().value("queue_depth", 0) >= 3; })) << a.Log();
  disk.SetFull(true);
  const size_t accepted = a.AcceptedCount();
  a.controller().ClearFault("POST", kResults);
  ASSERT_TRUE(a.WaitFor([&] { return a.Count("upload paused: ") > 0; })) << a.Log();
  // Wakes and delete retries go on; nothing more is posted meanwhile.
  const size_t posts = a.controller().RequestsTo("POST", kResults).size();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(a.controller().RequestsTo("POST", kResults).size(), posts);
  EXPECT_EQ(a.AcceptedCount(), accepted + 1);
  EXPECT_EQ(a.Count("upload paused: "), 1u) << a.Log();
  EXPECT_NE(a.Log().find("database or disk is full"), std::string::npos);
  EXPECT_TRUE(a.Running());

  disk.SetFull(false);
  ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 3; })) << a.Log();
  ASSERT_TRUE(a.WaitFor([&] { return a.Count("uploads resumed") > 0; })) << a.Log();
  EXPECT_EQ(a.Count("uploads resumed"), 1u) << a.Log();
  EXPECT_EQ(a.Count("upload paused: "), 1u) << a.Log();
  a.Stop();
  a.ExpectNothingLostAndInOrder();
}

// The byte bound of the spool while the controller refuses results: the
// oldest batches go, and every pass that dropped any says how many, how
// large and by which bound. Nothing else is lost.
TEST(FaultMatrix, SpoolBoundDropsTheOldestAndSaysSo) {
  Agent a;
  a.Start("spool:\n  max_bytes: 2500\n");
  a.controller().SetFault("POST", kResults, ScriptedReply::Status(503, {}));
  ASSERT_TRUE(a.WaitFor([&] { return a.Count("spool dropped ") >= 3; })) << a.Log();
  EXPECT_LE(a.Status().value("spool_bytes", 0), 2500) << a.Status().dump();
  a.controller().ClearFault("POST", kResults);
  ASSERT_TRUE(a.WaitFor([&] { return a.Status().value("queue_depth", 1) == 0; })) << a.Log();
  a.Stop();
  // Every collected batch was accepted once or dropped by a line that said so.
  const std::string log = a.Log();
  const std::regex line(
      R"(spool dropped (\d+) batch(es)? \(\d+ K?B\) over spool\.max_bytes 2500\n)");
  size_t dropped = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    dropped += std::stoul((*it)[1].str());
  }
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()),
      static_cast<std::ptrdiff_t>(a.Count("spool dropped ")))
      << "every drop line names count, bytes and bound\n"
      << log;
  std::set<std::string> accepted;
  for (const auto& id : a.AcceptedIds()) {
    EXPECT_TRUE(accepted.insert(id).second) << "accepted twice: " << id;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(accepted.size() + dropped, a.Count("collected ")) << log;
}

TEST(FaultMatrix, ServerErrorsOnHeartbeatBackOffThenRecover) {
  for (const char* retry_after : {"1", ""}) {
    SCOPED_TRACE(std::string("Retry-After: ") + retry_after);
    Agent a;
    a.Start();
    std::vector<std::pair<std::string, std::string>> headers;
    if (*retry_after) headers.emplace_back("Retry-After", retry_after);
    size_t before = a.controller().RequestsTo("POST", kHeartbeat).size();
    a.controller().SetFault("POST", kHeartbeat, ScriptedReply::Status(503, headers));
    ASSERT_TRUE(a.WaitRequests("POST", kHeartbeat, 3, 60s)) << a.Log();
    EXPECT_TRUE(a.Running());
    // The status file follows the reply the controller has just sent.
    EXPECT_TRUE(a.WaitFor([&] {
      return a.StatusText("last_heartbeat_error").find("503") != std::string::npos &&
             !a.StatusText("next_retry_at").empty();
    })) << a.Status().dump();
    // The error backoff: 2.5-5 s, then 5-10 s (drawn between half and whole).
    auto gaps = Gaps(a.controller().RequestsTo("POST", kHeartbeat), before);
    ASSERT_GE(gaps.size(), 2u);
    EXPECT_GE(gaps[0], 2.4);
    EXPECT_GE(gaps[1], 4.9);
    EXPECT_NE(a.Log().find("controller unreachable (attempt 2)"), std::string::npos) << a.Log();

    a.controller().ClearFault("POST", kHeartbeat);
    size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText("last_heartbeat_error").empty(); }, 60s))
        << a.Status().dump();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() > accepted; })) << a.Log();
    a.Stop();
    a.ExpectNothingLostAndInOrder();
  }
}

// ---------------------------------------------------------------------------
// Retry-After forms

enum class DateForm { kImf, kRfc850, kAsctime };

// The current time plus `seconds` as an HTTP date in one of its three forms.
std::string HttpDate(int seconds, DateForm form) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
           std::chrono::seconds(seconds);
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(t - day);
  unsigned wd = std::chrono::weekday(day).c_encoding();
  char buf[64];
  int y = static_cast<int>(ymd.year());
  unsigned m = static_cast<unsigned>(ymd.month()) - 1, d = static_cast<unsigned>(ymd.day());
  int hh = static_cast<int>(hms.hours().count()), mm = static_cast<int>(hms.minutes().count()),
      ss = static_cast<int>(hms.seconds().count());
  switch (form) {
    case DateForm::kImf:
      std::snprintf(buf, sizeof(buf), "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd], d,
                    kMonths[m], y, hh, mm, ss);
      break;
    case DateForm::kRfc850:
      std::snprintf(buf, sizeof(buf), "%s, %02u-%s-%02d %02d:%02d:%02d GMT", kLongDays[wd], d,
                    kMonths[m], y % 100, hh, mm, ss);
      break;
    case DateForm::kAsctime:
      std::snprintf(buf, sizeof(buf), "%s %s %2u %02d:%02d:%02d %04d", kDays[wd], kMonths[m], d, hh,
                    mm, ss, y);
      break;
  }
  return buf;
}

TEST(FaultMatrix, RetryAfterHoldsBackTheRepostUntilTheClampedDelay) {
  using enum DateForm;
  struct Row {
    const char* name;
    std::function<std::string()> value;  // made when the reply is sent
    double min_gap, max_gap;             // seconds between the two posts of the batch
  };
  auto in = [](int seconds, DateForm form) { return [=] { return HttpDate(seconds, form); }; };
  const Row rows[] = {
      {"seconds", [] { return std::string("4"); }, 3.95, 10},
      // A date is whole seconds: 5 s ahead is 4 to 5 s.
      {"IMF-fixdate", in(5, kImf), 3.9, 11},
      {"RFC 850 date", in(5, kRfc850), 3.9, 11},
      {"asctime date", in(5, kAsctime), 3.9, 11},
      {"past date (1 s)", in(-3600, kImf), 0.95, 6},
      {"zero seconds (1 s)", [] { return std::string("0"); }, 0.95, 6},
      // Garbage: the record's own delay, 1 to 2 s at its first failure.
      {"garbage", [] { return std::string("soon, maybe"); }, 0.95, 7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    a.Start();
    size_t before = a.controller().RequestsTo("POST", kResults).size();
    a.controller().SetFault("POST", kResults, [&](const RecordedRequest&) {
      return ScriptedReply::Status(429, {{"Retry-After", row.value()}});
    });
    ASSERT_TRUE(a.WaitRequests("POST", kResults, 2)) << a.Log();
    ASSERT_TRUE(a.WaitFor([&] {
      return a.StatusText("last_upload_error").find("429") != std::string::npos;
    })) << a.Status().dump();
    EXPECT_TRUE(a.Running());
    auto posts = a.controller().RequestsTo("POST", kResults);
    ASSERT_EQ(BatchId(posts[before]), BatchId(posts[before + 1]));
    double gap = Seconds(posts[before + 1].received - posts[before].received);
    EXPECT_GE(gap, row.min_gap);
    EXPECT_LE(gap, row.max_gap);
    // Heartbeats continue while uploads wait.
    size_t heartbeats = 0;
    for (const auto& hb : a.controller().RequestsTo("POST", kHeartbeat)) {
      if (hb.received > posts[before].received && hb.received < posts[before + 1].received) {
        ++heartbeats;
      }
    }
    if (row.min_gap > 3) {
      EXPECT_GE(heartbeats, 2u);
    }

    a.controller().ClearFault("POST", kResults);
    size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; })) << a.Log();
    a.Stop();
    a.ExpectNothingLostAndInOrder();
  }
}

// ---------------------------------------------------------------------------
// Rejected credentials

TEST(FaultMatrix, RejectedCredentialsSuspendTrafficAndReEnrollWithTheSamePendingSecret) {
  struct Row {
    const char* path;
    int status;
    const char* error_key;
    // Uploads are answered 2.5 s late until the agent enrolled again: the
    // status files wait for no upload while the agent enrolls.
    bool slow_uploads = false;
  };
  const Row rows[] = {
      {kHeartbeat, 401, "last_heartbeat_error"},
      {kHeartbeat, 403, "last_heartbeat_error"},
      {kResults, 401, "last_upload_error"},
      {kResults, 403, "last_upload_error"},
      {kHeartbeat, 401, "last_heartbeat_error", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.status) +
                 (row.slow_uploads ? " with slow uploads" : ""));
    Agent a;
    // The re-enrollment is answered 3 s late: the suspension is visible.
    a.Start();
    a.set_enroll_delay(3000ms);
    if (row.slow_uploads) {
      a.controller().SetFault("POST", kResults, [&](const RecordedRequest& req) {
        ScriptedReply reply = a.Accept(req);
        if (a.enrollments() < 2) reply.delay = 2500ms;
        return reply;
      });
    }
    // The controller rejects the key until the agent enrolled again.
    std::atomic<bool> first_rejection{true};
    std::mutex mu;
    Clock::time_point rejected_time;
    a.controller().SetFault("POST", row.path, [&](const RecordedRequest& req) {
      if (a.enrollments() < 2) {
        std::lock_guard<std::mutex> lock(mu);
        if (first_rejection.exchange(false)) rejected_time = req.received;
        return ScriptedReply::Status(row.status);
      }
      if (std::string(row.path) == kResults) return a.Accept(req);
      return ScriptedReply::Json(200, R"({"ok":true,"has_commands":false,"server_time":")" +
                                          FormatRFC3339(Now()) + R"("})");
    });
    ASSERT_TRUE(a.WaitFor([&] { return a.Count("controller rejected credentials") == 1; }))
        << a.Log();
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText("auth_state") == "unauthorized"; }))
        << a.Status().dump();
    EXPECT_NE(a.StatusText(row.error_key).find(std::to_string(row.status)), std::string::npos)
        << a.Status().dump();
    EXPECT_TRUE(a.Running());

    // Re-enrollment with the pending secret of the first registration.
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText("auth_state") == "ok"; })) << a.Log();
    auto enrolls = a.controller().RequestsTo("POST", kEnroll);
    ASSERT_EQ(enrolls.size(), 2u);
    std::string first = (*model::Parse(enrolls[0].body)).value("pending_secret", "");
    std::string second = (*model::Parse(enrolls[1].body)).value("pending_secret", "");
    EXPECT_EQ(first.rfind("tav_pending_", 0), 0u);
    EXPECT_EQ(first, second);
    // From the rejection until the re-enrollment was answered, no heartbeat
    // and no upload (a request already on its way aside).
    Clock::time_point rejected_at;
    {
      std::lock_guard<std::mutex> lock(mu);
      rejected_at = rejected_time;
    }
    for (const auto& r : a.controller().Requests()) {
      if (r.path != kHeartbeat && r.path != kResults) continue;
      if (r.received > rejected_at + 500ms && r.received < enrolls[1].received + 2900ms) {
        ADD_FAILURE() << r.method << " " << r.path << " sent " << Seconds(r.received - rejected_at)
                      << " s after the credentials were rejected";
      }
    }
    // The backlog is delivered, and the rejection was logged once.
    size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; })) << a.Log();
    a.Stop();
    EXPECT_EQ(a.Count("controller rejected credentials"), 1u);
    EXPECT_EQ(a.Log().find("fm-key-0123456789"), std::string::npos);
    EXPECT_EQ(a.Log().find(first), std::string::npos) << "the pending secret reached the log";
    a.ExpectNothingLostAndInOrder();
  }
}

// register beside the running agent, against a controller that revokes the
// old key as it issues the new one: a heartbeat sent with the old key before
// the agent read the new one is refused, and the agent takes up the stored
// key instead of deleting it and registering again.
TEST(FaultMatrix, RegisterBesideTheAgentWhoseControllerRevokesTheOldKey) {
  Agent a;
  std::mutex mu;
  std::condition_variable cv;
  std::string valid;  // the one key the controller accepts
  int issued = 0;
  bool hold = false, held = false;
  a.controller().Handle("POST", kEnroll, [&](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    valid = "fm-key-" + std::to_string(++issued) + "-0123456789";
    return ScriptedReply::Json(200, R"({"agent_id":"agt-fm","server_id":"srv-fm","api_key":")" +
                                        valid +
                                        R"(","heartbeat_interval_s":1,)"
                                        R"("config_poll_interval_s":2,"upload_interval_s":1})");
  });
  auto authorized = [&](const RecordedRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    return req.Header("Authorization") == "Bearer " + valid;
  };
  a.controller().SetFault("POST", kResults, [&](const RecordedRequest& req) {
    return authorized(req) ? a.Accept(req) : ScriptedReply::Status(401);
  });
  // One heartbeat is held while register runs beside the agent.
  a.controller().SetFault("POST", kHeartbeat, [&](const RecordedRequest& req) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (hold) {
        held = true;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return !hold; });
      }
    }
    if (!authorized(req)) return ScriptedReply::Status(401);
    return ScriptedReply::Json(
        200, R"({"ok":true,"has_commands":false,"server_time":")" + FormatRFC3339(Now()) + R"("})");
  });
  a.Start();
  {
    std::unique_lock<std::mutex> lock(mu);
    hold = true;
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return held; })) << a.Log();
  }
  enroll::Result registered;
  Error e = agent::RegisterNow(Context::Background(), a.dir().Join("agent.yaml"), &registered);
  ASSERT_TRUE(e.ok()) << e.message();
  const std::string new_key = registered.api_key;
  {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
  }
  cv.notify_all();

  // The held heartbeat is refused; the agent goes on with the new key.
  ASSERT_TRUE(a.WaitFor([&] { return a.Count("controller rejected credentials") == 1; }))
      << a.Log();
  ASSERT_TRUE(a.WaitFor([&] {
    for (const RecordedRequest& r : a.controller().RequestsTo("POST", kHeartbeat)) {
      if (r.Header("Authorization") == "Bearer " + new_key)
        return a.StatusText("auth_state") == "ok";
    }
    return false;
  })) << a.Log();
  size_t accepted = a.AcceptedCount();
  ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; })) << a.Log();
  a.Stop();
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(issued, 2) << a.Log();  // the start's and register's
    EXPECT_EQ(valid, new_key);
  }
  auto stored = secrets::UnprotectFromFile(a.dir().Join("data/state/credential.dpapi"));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(*stored, new_key);
  EXPECT_EQ(a.Log().find(new_key), std::string::npos);
}

// ---------------------------------------------------------------------------
// Connection resets

TEST(FaultMatrix, ResetsOnEveryEndpointAreTransportErrorsAndLoseNothing) {
  const std::vector<Cut> kEveryCut = {Cut::kBeforeStatusLine, Cut::kMidHeaders, Cut::kMidBody};
  struct Row {
    const char* method;
    const char* path;
    const char* error_key;  // null: no status key, the log names the failure
    std::vector<Cut> cuts;  // each request cut at the next of these, in turn
  };
  const Row rows[] = {
      // A fresh agent meets the resets at its enrollment: the first attempt
      // at start and the second at the first heartbeat come at once, the
      // third only after the enrollment backoff (15-30 s), so two cuts.
      {"POST", kEnroll, "last_heartbeat_error", {Cut::kMidBody, Cut::kBeforeStatusLine}},
      {"POST", kHeartbeat, "last_heartbeat_error", kEveryCut},
      {"POST", kResults, "last_upload_error", kEveryCut},
      {"GET", kConfig, "last_config_error", kEveryCut},
      {"POST", kCommandsPoll, nullptr, kEveryCut},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string path = row.path;
    std::atomic<size_t> n{0};
    Agent a;
    auto cut = [&](const RecordedRequest&) {
      return ScriptedReply::Reset(row.cuts[n++ % row.cuts.size()]);
    };
    if (path == kEnroll) {
      a.controller().SetFault(row.method, row.path, cut);
      a.Launch("heartbeat_interval_seconds: 1\n");
    } else {
      a.Start();
      // Every heartbeat reply says that commands wait.
      if (path == kCommandsPoll) a.controller().SetFault("POST", kHeartbeat, CommandsWaiting);
      a.controller().SetFault(row.method, row.path, cut);
    }
    ASSERT_TRUE(a.WaitFor([&] { return n >= row.cuts.size(); }, 60s)) << a.Log();
    EXPECT_TRUE(a.Running());
    if (row.error_key != nullptr) {
      ASSERT_TRUE(a.WaitFor([&] { return !a.StatusText(row.error_key).empty(); }))
          << a.Status().dump();
    } else {
      ASSERT_TRUE(a.WaitFor([&] { return a.Count("command poll failed: ") >= row.cuts.size(); }))
          << a.Log();
      EXPECT_TRUE(a.StatusText("last_heartbeat_error").empty()) << a.Status().dump();
    }
    size_t collected = 0;
    if (path == kEnroll) {
      // Not enrolled: collections go on into the spool, nothing is sent, and
      // the next attempt waits.
      EXPECT_EQ(a.StatusText(row.error_key).rfind("enrollment failed: ", 0), 0u)
          << a.Status().dump();
      EXPECT_FALSE(a.Status().value("enrolled", true));
      EXPECT_FALSE(a.StatusText("next_retry_at").empty()) << a.Status().dump();
      EXPECT_EQ(a.enrollments(), 0);
      EXPECT_EQ(a.AcceptedCount(), 0u);
      EXPECT_TRUE(a.controller().RequestsTo("POST", kHeartbeat).empty());
      ASSERT_TRUE(a.WaitFor([&] { return a.Count("collected ") >= 2; })) << a.Log();
      collected = a.Count("collected ");
    }

    a.controller().ClearFault(row.method, row.path);
    size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; }, 60s)) << a.Log();
    if (row.error_key != nullptr && path != kConfig) {
      ASSERT_TRUE(a.WaitFor([&] { return a.StatusText(row.error_key).empty(); }, 60s))
          << a.Status().dump();
    }
    if (path == kEnroll) {
      // Enrolled once, with the pending secret of the first attempt, and
      // the batches collected before are delivered.
      EXPECT_EQ(a.enrollments(), 1);
      std::set<std::string> secrets;
      for (const auto& r : a.controller().RequestsTo("POST", kEnroll)) {
        secrets.insert((*model::Parse(r.body)).value("pending_secret", ""));
      }
      EXPECT_EQ(secrets.size(), 1u);
      ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= collected; })) << a.Log();
    }
    if (path == kCommandsPoll) {
      // A command polled after the resets is run and answered.
      a.controller().Enqueue(
          "POST", kCommandsPoll,
          ScriptedReply::Json(200, R"({"has_commands":true,"commands":[{"id":"after-resets",)"
                                   R"("command":"status","params":{}}]})"));
      EXPECT_TRUE(a.WaitRequests("POST", "/api/v1/agents/commands/after-resets/result", 1))
          << a.Log();
      a.controller().ClearFault("POST", kHeartbeat);
    }
    a.Stop();
    a.ExpectNothingLostAndInOrder();
  }
}

// ---------------------------------------------------------------------------
// Stalls

class ShortRequestLimit {
 public:
  explicit ShortRequestLimit(std::chrono::milliseconds d) {
    client::SetRequestTimeoutForTesting(d);
  }
  ~ShortRequestLimit() { client::SetRequestTimeoutForTesting(0ms); }
};

TEST(FaultMatrix, StalledRequestsEndAtTheirLimitAndTheLoopKeepsTicking) {
  ShortRequestLimit limit(2000ms);
  for (const char* path : {kHeartbeat, kResults}) {
    SCOPED_TRACE(path);
    Agent a;
    a.Start();
    size_t collected = a.Count("collected ");
    a.controller().SetFault("POST", path, ScriptedReply::Stall());
    ASSERT_TRUE(a.WaitRequests("POST", path, 2, 60s)) << a.Log();
    EXPECT_TRUE(a.Running());
    const char* key =
        std::string(path) == kHeartbeat ? "last_heartbeat_error" : "last_upload_error";
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText(key).find("timed out") != std::string::npos; }))
        << a.Status().dump();
    // Collections go on while requests hang.
    EXPECT_GE(a.Count("collected "), collected + 2);

    a.controller().ClearFault("POST", path);
    size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; }, 60s)) << a.Log();
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText(key).empty(); }, 60s)) << a.Status().dump();
    a.Stop();
    a.ExpectNothingLostAndInOrder();
  }
}

TEST(FaultMatrix, StopInTheMiddleOfAStallEndsWithinTheShutdownBound) {
  for (const char* path : {kHeartbeat, kResults}) {
    SCOPED_TRACE(path);
    Agent a;
    a.Start();
    a.controller().SetFault("POST", path, ScriptedReply::Stall());
    ASSERT_TRUE(a.WaitRequests("POST", path, 1)) << a.Log();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(a.Running());
    // The service gives the agent 20 s; a stalled request must not use them up.
    EXPECT_LT(Seconds(a.Stop()), 10.0);
  }
}

// ---------------------------------------------------------------------------
// Oversized replies

// Error texts stay short wherever they go, and no batch was dropped for the
// size of one.
void ExpectBoundedErrorTexts(const Agent& a, const char* error_key) {
  std::string text = a.StatusText(error_key);
  EXPECT_LE(text.size(), 1024u) << text.substr(0, 200);
  std::string log = a.Log();
  size_t longest = 0;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  EXPECT_LE(longest, 2048u) << "a log line of " << longest << " bytes";
  EXPECT_EQ(log.find("collection payload too large"), std::string::npos)
      << "a batch was dropped for its size";
}

TEST(FaultMatrix, RepliesOverTheCapFailCleanly) {
  // Far beyond the 4 MiB cap: reading it whole would show in the heap.
  const size_t kOver = 64 * client::kMaxReplyBytes;
  struct Row {
    const char* name;
    const char* path;
    const char* error_key;
    ScriptedReply reply;
  };
  const Row rows[] = {
      {"heartbeat, blanks", kHeartbeat, "last_heartbeat_error", ScriptedReply::Oversized(kOver)},
      {"results, blanks", kResults, "last_upload_error", ScriptedReply::Oversized(kOver)},
      // One token longer than the cap: a parser's error would quote it whole.
      {"heartbeat, one long token", kHeartbeat, "last_heartbeat_error",
       ScriptedReply::OversizedToken(client::kMaxReplyBytes + 4096)},
      {"results, one long token", kResults, "last_upload_error",
       ScriptedReply::OversizedToken(client::kMaxReplyBytes + 4096)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    a.Start();
    a.controller().SetFault("POST", row.path, row.reply);
    // The heap of the whole process (agent and controller) while the
    // oversized replies are read.
    const uint64_t base = platform::HeapInUse();
    std::atomic<uint64_t> peak{base};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        uint64_t now = platform::HeapInUse();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(5ms);
      }
    });
    bool reached = a.WaitRequests("POST", row.path, 2, 60s);
    sampling = false;
    sampler.join();
    ASSERT_TRUE(reached) << a.Log();
    EXPECT_TRUE(a.Running());
    // 256 MiB were sent twice; the cut body and its transient copies while
    // one reply is handled stay within a few times the cap.
    if (base > 0) {
      EXPECT_LT(peak - base, 8 * client::kMaxReplyBytes) << "the heap grew with the reply";
    }
    // Over the cap: refused as too large, not parsed as cut.
    ASSERT_TRUE(a.WaitFor([&] { return !a.StatusText(row.error_key).empty(); }))
        << a.Status().dump().substr(0, 2000);
    EXPECT_NE(a.StatusText(row.error_key).find("reply larger than 4194304 bytes"),
              std::string::npos)
        << a.StatusText(row.error_key).substr(0, 300);
    // Batches collected while the error stands are kept.
    size_t collected = a.Count("collected ");
    ASSERT_TRUE(a.WaitFor([&] { return a.Count("collected ") >= collected + 2; })) << a.Log();
    ExpectBoundedErrorTexts(a, row.error_key);

    a.controller().ClearFault("POST", row.path);
    size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; }, 60s)) << a.Log();
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText(row.error_key).empty(); }, 60s))
        << a.Status().dump();
    a.Stop();
    a.ExpectNothingLostAndInOrder();
    ExpectBoundedErrorTexts(a, row.error_key);
  }
}

// ---------------------------------------------------------------------------
// Redirects

bool CarriesCredentials(const RecordedRequest& r, const std::string& pending_secret) {
  if (r.HasHeader("Authorization") || r.HasHeader("X-Agent-Id")) return true;
  for (const auto& [k, v] : r.headers) {
    if (!pending_secret.empty() && v.find(pending_secret) != std::string::npos) return true;
  }
  return !pending_secret.empty() && r.body.find(pending_secret) != std::string::npos;
}

TEST(FaultMatrix, RedirectsNeverCarryCredentialsAwayAndLoopsStopAtTen) {
  // The other origin records everything and answers every request with 200,
  // as a results upload would be accepted.
  FakeController other;
  other.SetDefaultHandler([](const RecordedRequest&) {
    return ScriptedReply::Json(200, R"({"ok":true,"accepted":1,"rejected":0,"errors":[]})");
  });
  ASSERT_TRUE(other.Start().ok());
  struct Row {
    const char* name;
    const char* path;
    std::function<ScriptedReply(const FakeController&)> fault;
    const char* error_key;
    const char* error_text;     // in the status text
    bool other_sees_a_request;  // else the redirect is refused before it
  };
  const Row rows[] = {
      {"results loop", kResults,
       [](const FakeController& c) { return ScriptedReply::Redirect(307, c.url(kResults)); },
       "last_upload_error", "stopped after 10 redirects", false},
      // A POST answered with 301, 302 or 303 would go on as a GET without
      // its body: whatever answers that GET never received the batch.
      {"heartbeat 302 to another origin", kHeartbeat,
       [&](const FakeController&) { return ScriptedReply::Redirect(302, other.url("/hb")); },
       "last_heartbeat_error", "refusing 302 redirect", false},
      {"results 301 to another origin", kResults,
       [&](const FakeController&) { return ScriptedReply::Redirect(301, other.url("/r")); },
       "last_upload_error", "refusing 301 redirect", false},
      {"results 302 to another origin", kResults,
       [&](const FakeController&) { return ScriptedReply::Redirect(302, other.url("/r")); },
       "last_upload_error", "refusing 302 redirect", false},
      {"results 303 to another origin", kResults,
       [&](const FakeController&) { return ScriptedReply::Redirect(303, other.url("/r")); },
       "last_upload_error", "refusing 303 redirect", false},
      {"results 303 on the same origin", kResults,
       [](const FakeController& c) { return ScriptedReply::Redirect(303, c.url("/landing")); },
       "last_upload_error", "refusing 303 redirect", false},
      {"results 307 with a body to another origin", kResults,
       [&](const FakeController&) { return ScriptedReply::Redirect(307, other.url("/r")); },
       "last_upload_error", "another origin", false},
      {"heartbeat 308 with a body to another origin", kHeartbeat,
       [&](const FakeController&) { return ScriptedReply::Redirect(308, other.url("/hb")); },
       "last_heartbeat_error", "another origin", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    other.ClearRequests();
    Agent a;
    a.Start();
    size_t before = a.controller().RequestsTo("POST", row.path).size();
    a.controller().SetFault("POST", row.path, row.fault(a.controller()));
    // An earlier error may still stand for a moment: wait for this one.
    ASSERT_TRUE(a.WaitFor(
        [&] { return a.StatusText(row.error_key).find(row.error_text) != std::string::npos; }, 60s))
        << a.Status().dump();
    EXPECT_TRUE(a.Running());
    if (std::string(row.name) == "results loop") {
      // One first request and ten followed redirects.
      EXPECT_GE(a.controller().RequestsTo("POST", kResults).size(), before + 11);
    }
    a.controller().ClearFault("POST", row.path);
    size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; }, 60s)) << a.Log();
    a.Stop();
    a.ExpectNothingLostAndInOrder();

    std::string secret = (*model::Parse(a.controller().RequestsTo("POST", kEnroll).at(0).body))
                             .value("pending_secret", "");
    auto seen = other.Requests();
    EXPECT_EQ(!seen.empty(), row.other_sees_a_request);
    for (const auto& r : seen) {
      EXPECT_FALSE(CarriesCredentials(r, secret)) << r.method << " " << r.target;
    }
  }
}

TEST(FaultMatrix, SameOriginTemporaryAndPermanentRedirectsStillDeliver) {
  for (int code : {307, 308}) {
    SCOPED_TRACE(code);
    Agent a;
    a.Start();
    const char* kMoved = "/api/v2/agents/results/host";
    a.controller().Handle("POST", kMoved,
                          [&](const RecordedRequest& req) { return a.Accept(req); });
    a.controller().SetFault("POST", kResults, [&](const RecordedRequest&) {
      return ScriptedReply::Redirect(code, a.controller().url(kMoved));
    });
    size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitRequests("POST", kMoved, 2)) << a.Log();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; })) << a.Log();
    EXPECT_EQ(a.StatusText("last_upload_error"), "");
    for (const auto& r : a.controller().RequestsTo("POST", kMoved)) {
      EXPECT_EQ(r.Header("X-Agent-Id"), "agt-fm");
      EXPECT_FALSE(BatchId(r).empty());
    }
    a.Stop();
    a.ExpectNothingLostAndInOrder();
  }
}

TEST(FaultMatrix, RedirectFromHttpsToHttpIsRefused) {
  FakeController plain;
  ASSERT_TRUE(plain.Start().ok());
  Agent a(testing::FakeControllerOptions{.tls = true});
  a.Start();
  a.controller().SetFault("POST", kHeartbeat, ScriptedReply::Redirect(302, plain.url(kHeartbeat)));
  ASSERT_TRUE(a.WaitFor([&] {
    return a.StatusText("last_heartbeat_error").find("refusing redirect from https") !=
           std::string::npos;
  })) << a.Status().dump();
  EXPECT_TRUE(a.Running());
  a.controller().ClearFault("POST", kHeartbeat);
  ASSERT_TRUE(a.WaitFor([&] { return a.StatusText("last_heartbeat_error").empty(); }, 60s))
      << a.Status().dump();
  a.Stop();
  a.ExpectNothingLostAndInOrder();
  EXPECT_TRUE(plain.Requests().empty()) << "the plain listener was reached";
}

// ---------------------------------------------------------------------------
// Damaged identity file

TEST(FaultMatrix, DamagedIdentityFileRegistersAgainAndDeliversTheSpooledBatches) {
  struct Row {
    const char* name;
    std::string content;
  };
  const Row rows[] = {
      {"garbage", "\x9e\xff not JSON {"},
      {"empty", ""},
      {"nested too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    a.Start();
    // Batches wait in the spool: the controller defers them.
    a.controller().SetFault("POST", kResults, ScriptedReply::Status(503));
    size_t collected = a.Count("collected ");
    ASSERT_TRUE(a.WaitFor([&] { return a.Count("collected ") >= collected + 3; })) << a.Log();
    a.Stop();
    std::set<std::string> spooled_ids;
    {
      auto store = spool::Store::Open(a.dir().Join("data/state/spool.db"));
      ASSERT_TRUE(store.ok()) << store.error().message();
      auto kept = (*store)->Peek(1 << 20);
      ASSERT_TRUE(kept.ok()) << kept.error().message();
      for (const auto& r : *kept) spooled_ids.insert(r.batch_id);
    }
    const size_t spooled = spooled_ids.size();
    ASSERT_GE(spooled, 3u);

    const std::string identity = a.dir().Join("data/state/identity.json");
    {
      std::ofstream f(identity, std::ios::binary | std::ios::trunc);
      f << row.content;
    }
    size_t requests_before = a.controller().Requests().size();
    a.controller().ClearFault("POST", kResults);
    size_t accepted = a.AcceptedCount();
    a.Restart();
    // Registered again and delivered what was waiting.
    ASSERT_TRUE(a.WaitFor([&] { return a.enrollments() == 2; })) << a.Log();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + spooled + 1; }, 60s))
        << a.Log();
    // Every one of them: the oldest, which the controller refused before the
    // stop, waits for its retry time while the younger ones go.
    ASSERT_TRUE(a.WaitFor(
        [&] {
          auto ids = a.AcceptedIds();
          return std::all_of(spooled_ids.begin(), spooled_ids.end(), [&](const std::string& id) {
            return std::find(ids.begin(), ids.end(), id) != ids.end();
          });
        },
        60s))
        << a.Log();
    EXPECT_TRUE(a.Running());
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText("agent_id") == "agt-fm"; }))
        << a.Status().dump();
    a.Stop();
    a.ExpectNothingLostAndInOrder();

    // No request carried the stored key with identifiers the controller never
    // assigned.
    auto all = a.controller().Requests();
    for (size_t i = requests_before; i < all.size(); ++i) {
      const auto& r = all[i];
      if (r.HasHeader("X-Agent-Id")) {
        EXPECT_EQ(r.Header("X-Agent-Id"), "agt-fm") << r.method << " " << r.path;
      }
      if (r.path == kResults) {
        auto j = model::Parse(r.body);
        ASSERT_TRUE(j.ok());
        EXPECT_EQ((*j).value("agent_id", ""), "agt-fm");
        EXPECT_EQ((*j).value("server_id", ""), "srv-fm");
      }
    }
    // Named once in the log, with the file; the damaged file kept aside.
    EXPECT_EQ(a.Count("identity file "), 1u) << a.Log();
    EXPECT_NE(a.Log().find(identity), std::string::npos) << a.Log();
    size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(a.dir().path() / "data" / "state")) {
      std::string name = e.path().filename().string();
      if (name.rfind("identity.json.corrupt-", 0) == 0) {
        ++aside;
        EXPECT_EQ(testing::ReadFile(e.path()), row.content);
      }
    }
    EXPECT_EQ(aside, 1u);
    std::string log = a.Log();
    ExpectLogLinesClean(log);
  }
}

// ---------------------------------------------------------------------------
// Bad signatures

TEST(FaultMatrix, BadlySignedConfigurationsChangeNothing) {
  configpoller::testing::Ed25519Key key, other_key;
  ASSERT_TRUE(key.ok() && other_key.ok());
  auto signed_body = [](const configpoller::testing::Ed25519Key& k, const std::string& cfg) {
    const std::string probe = R"({"config":)" + cfg + "}";
    config::Config zero = configpoller::ZeroConfig();
    EXPECT_TRUE(config::DecodeYamlMember(probe, "config", zero).ok());
    return R"({"config":)" + cfg + R"(,"signature":")" +
           k.SignBase64(configpoller::SignedConfigMessage(zero, probe)) + "\"}";
  };
  // A signed configuration that changes nothing that matters here.
  const std::string good = signed_body(key, R"({"collect_interval_seconds":1})");
  // Each bad one would slow collection down to once a minute.
  std::string tampered = signed_body(key, R"({"collect_interval_seconds":1})");
  tampered.replace(tampered.find(":1}"), 3, ":60}");
  struct Row {
    const char* name;
    std::string body;
    const char* error;
  };
  const Row rows[] = {
      {"tampered", tampered, "config signature verification failed"},
      {"other key", signed_body(other_key, R"({"collect_interval_seconds":60})"),
       "config signature verification failed"},
      {"flat", R"({"config_version":9,"etag":"x","metric_interval_s":60})",
       "signed config required but signature is missing"},
      {"envelope without signature", R"({"config":{"collect_interval_seconds":60}})",
       "signed config required but signature is missing"},
  };

  Agent a;
  std::atomic<int> polls{0};
  a.controller().Handle("GET", kConfig, [&](const RecordedRequest&) {
    if (polls++ > 0) {
      ScriptedReply r;
      r.status = 304;
      return r;
    }
    ScriptedReply r = ScriptedReply::Json(200, good);
    r.headers.emplace_back("ETag", "\"s-1\"");
    return r;
  });
  a.Start("security:\n  require_signed_config: true\n  config_public_key: " +
          key.PublicKeyBase64() + "\n");
  const std::string cache = a.dir().Join("data/config/last-known-good.yaml");
  ASSERT_TRUE(a.WaitFor([&] { return !testing::ReadFile(cache).empty(); })) << a.Log();
  const std::string cached = testing::ReadFile(cache);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedReply bad = ScriptedReply::Json(200, row.body);
    bad.headers.emplace_back("ETag", "\"forged\"");
    a.controller().SetFault("GET", kConfig, bad);
    ASSERT_TRUE(a.WaitRequests("GET", kConfig, 2)) << a.Log();
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText("last_config_error") == row.error; }))
        << a.Status().dump();
    EXPECT_TRUE(a.Running());
    // Neither the configuration, nor the ETag nor the cache changed.
    size_t collected = a.Count("collected ");
    ASSERT_TRUE(a.WaitRequests("GET", kConfig, 1)) << a.Log();
    EXPECT_EQ(a.controller().RequestsTo("GET", kConfig).back().Header("If-None-Match"), "\"s-1\"");
    EXPECT_GE(a.Count("collected "), collected + 1) << "collection slowed down";
    EXPECT_EQ(testing::ReadFile(cache), cached);

    a.controller().ClearFault("GET", kConfig);
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText("last_config_error").empty(); }))
        << a.Status().dump();
  }

  // A cache changed on disk is not taken at the next start.
  a.Stop();
  std::string forged = cached;
  const std::string applied = R"("collect_interval_seconds":1})";
  size_t pos = forged.find(applied);
  ASSERT_NE(pos, std::string::npos) << forged;
  forged.replace(pos, applied.size(), R"("collect_interval_seconds":60})");
  a.dir().WriteFile("data/config/last-known-good.yaml", forged);
  a.Restart();
  ASSERT_TRUE(a.WaitFor([&] { return a.Count("cached controller config ignored") == 1; }))
      << a.Log();
  size_t collected = a.Count("collected ");
  ASSERT_TRUE(a.WaitFor([&] { return a.Count("collected ") >= collected + 2; })) << a.Log();
  EXPECT_TRUE(a.Running());
  a.Stop();
  a.ExpectNothingLostAndInOrder();
}

// ---------------------------------------------------------------------------
// Bad packages

// Points the temporary folder of the process at `dir` for its life.
class TempFolderVariables {
 public:
  explicit TempFolderVariables(const std::string& dir) {
    for (const char* name : kNames) platform::SetEnv(name, dir);
  }
  ~TempFolderVariables() {
    for (const char* name : kNames) platform::SetEnv(name, std::nullopt);
  }

 private:
  static constexpr const char* kNames[] = {"TMPDIR", "TMP", "TEMP"};
};

// Build trust values and the system's verdict on files in place of the real
// ones for its life, on a system that runs setup packages (the agent's whole
// update path, also where the host has none).
class UpdateTrustForTesting {
 public:
  explicit UpdateTrustForTesting(const std::optional<selfupdate::BuildSettings>& settings,
                                 platform::FileTrustSource trust = nullptr) {
    selfupdate::SetSettingsForTesting(settings);
    platform::SetFileTrustSourceForTesting(std::move(trust));
    selfupdate::SetRunsSetupPackagesForTesting(true);
  }
  ~UpdateTrustForTesting() {
    selfupdate::SetRunsSetupPackagesForTesting(std::nullopt);
    platform::SetFileTrustSourceForTesting(nullptr);
    selfupdate::SetSettingsForTesting(std::nullopt);
  }
};

// Every file trusted, signed with `chain`; none: the system's check.
platform::FileTrustSource TrustedWithChain(std::vector<std::string> chain) {
  if (chain.empty()) return nullptr;
  return [chain = std::move(chain)](const std::string&) {
    platform::FileTrust t;
    t.chain = chain;
    return t;
  };
}

constexpr const char* kManifestPath = "/api/v1/agents/packages/manifest";
constexpr const char* kDownloadPath = "/downloads/TavruneAgentSetup.exe";

TEST(FaultMatrix, BadPackagesAreNeverStartedAndLeaveNoFolder) {
  // The package bytes the manifest describes (no build of this agent trusts
  // them: nothing is ever started).
  const std::string good = "MZ package of the fault matrix, not signed by anyone";

  // A chain that Windows would trust, of another organisation's code signer.
  testing::Key root_key = testing::NewKey();
  testing::Cert root =
      testing::MakeCert({"Fault Matrix Root"}, root_key.get(), nullptr, nullptr, "");
  testing::Key leaf_key = testing::NewKey();
  const char* kIdentityOID = "1.3.6.1.4.1.55555.7.1";
  testing::Cert other_signer = testing::MakeCert(
      {"Tavrune Agent Signing", "Other Publisher Ltd", "", "", "EE"}, leaf_key.get(), root.get(),
      root_key.get(), std::string("codeSigning,") + kIdentityOID);
  ASSERT_TRUE(root && other_signer);
  const std::vector<std::string> other_chain = {testing::Der(other_signer.get()),
                                                testing::Der(root.get())};
  selfupdate::BuildSettings publisher;
  publisher.signer_cn = "Tavrune Agent Signing";
  publisher.signer_o = "Tavrune Ltd";
  publisher.signer_c = "EE";
  publisher.identity_oids = kIdentityOID;
  publisher.root_thumbprints = testing::Thumbprint(testing::Der(root.get()));

  // The public channel: a second loopback site.
  FakeController public_site;
  ASSERT_TRUE(public_site.Start().ok());
  selfupdate::BuildSettings public_channel;
  public_channel.public_base_url = public_site.base_url() + "/channel";
  public_channel.download_domain = "127.0.0.1";

  struct Row {
    const char* name;
    std::string version;
    std::string served;                                 // the download's bytes
    nlohmann::json manifest_patch;                      // over a manifest that matches `good`
    const char* error;                                  // the start of update.error
    std::optional<selfupdate::BuildSettings> settings;  // none: the build's own
    std::vector<std::string> trusted_chain;  // what Windows would say; none: the system's check
    bool public_only = false;  // the controller has no manifest: the public channel serves it
  };
  const Row rows[] = {
      {"short", "9.9.1", good.substr(0, 10), nlohmann::json::object(), "package size mismatch"},
      {"long", "9.9.2", good + "and more", nlohmann::json::object(), "download"},
      {"wrong hash",
       "9.9.3",
       good,
       {{"sha256", std::string(64, 'a')}},
       "package checksum mismatch"},
      {"unsigned", "9.9.4", good, nlohmann::json::object(),
       "package signature verification failed"},
      {"unsafe name", "9.9.5", good, {{"file_name", "..\\evil.exe"}}, ""},
      {"other publisher", "9.9.6", good, nlohmann::json::object(),
       "package signature verification failed: installer publisher is not trusted: package is "
       "signed by \"CN=Tavrune Agent Signing,O=Other Publisher Ltd,C=EE\", not the Tavrune "
       "publisher",
       publisher, other_chain},
      // Plain HTTP on the download domain: the public manifest is refused,
      // which leaves the version unpublished.
      {"http public URL",
       "9.9.7",
       good,
       {{"download_url", public_site.url(kDownloadPath)}},
       "the requested agent version is not published",
       public_channel,
       {},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    public_site.ClearRequests();
    UpdateTrustForTesting trust(row.settings, TrustedWithChain(row.trusted_chain));
    Agent a;
    const std::string tmp = a.dir().Join("tmp");
    ASSERT_FALSE(platform::CreateDirectories(tmp, 0700));
    TempFolderVariables temp_folder(tmp);
    nlohmann::json m = {
        {"latest_version", row.version},        {"flavor", selfupdate::InstalledFlavor()},
        {"file_name", "TavruneAgentSetup.exe"}, {"file_size", good.size()},
        {"sha256", digest::Sha256Hex(good)},    {"download_url", kDownloadPath},
    };
    m.update(row.manifest_patch);
    FakeController& site = row.public_only ? public_site : a.controller();
    site.Handle("GET", row.public_only ? "/channel/stable/manifest.json" : kManifestPath,
                [m](const RecordedRequest&) { return ScriptedReply::Json(200, m.dump()); });
    site.Handle("GET", kDownloadPath, [served = row.served](const RecordedRequest&) {
      return ScriptedReply::Text(200, served);
    });
    a.Start();
    // The controller asks for the version in a command (and, for the public
    // channel, first for its latest package, which shows why it is refused).
    std::string commands =
        R"({"id":"c1","command":"upgrade_agent","params":{"version":")" + row.version + R"("}})";
    if (row.public_only) {
      commands = R"({"id":"c0","command":"upgrade_agent","params":{}},)" + commands;
    }
    a.controller().Enqueue(
        "POST", kCommandsPoll,
        ScriptedReply::Json(200, R"({"has_commands":true,"commands":[)" + commands + "]}"));
    a.controller().SetFault("POST", kHeartbeat, CommandsWaiting);
    ASSERT_TRUE(a.WaitFor([&] {
      nlohmann::json st = a.Status();
      return st.contains("update") && st["update"].value("state", "") == "failed";
    })) << a.Status().dump()
        << a.Log();
    a.controller().ClearFault("POST", kHeartbeat);
    EXPECT_TRUE(a.Running());
    nlohmann::json update = a.Status()["update"];
    EXPECT_EQ(update.value("target_version", ""), row.version);
    EXPECT_EQ(update.value("error", "").rfind(row.error, 0), 0u) << update.dump();
    // The agent goes on delivering.
    size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; })) << a.Log();
    a.Stop();
    a.ExpectNothingLostAndInOrder();

    auto attempt =
        model::Parse(testing::ReadFile(a.dir().path() / "data" / "state" / "update-attempt.json"));
    if (attempt.ok()) {
      EXPECT_FALSE((*attempt).value("setup_launched", false));
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(a.dir().path())) {
      EXPECT_NE(entry.path().filename().string().rfind("tavrune-agent-update-", 0), 0u)
          << entry.path();
    }
    if (row.public_only) {
      // The public manifest was read, without the agent's credentials, and
      // its plain-HTTP package never fetched.
      auto results = a.controller().RequestsTo("POST", "/api/v1/agents/commands/c0/result");
      ASSERT_EQ(results.size(), 1u);
      auto result = model::Parse(results[0].body);
      ASSERT_TRUE(result.ok());
      EXPECT_NE((*result)
                    .value("error_message", "")
                    .find("public fallback: public update manifest is invalid: download URL must "
                          "use HTTPS on 127.0.0.1"),
                std::string::npos)
          << results[0].body;
      EXPECT_FALSE(public_site.RequestsTo("GET", "/channel/stable/manifest.json").empty());
      EXPECT_TRUE(public_site.RequestsTo("GET", kDownloadPath).empty());
      for (const auto& r : public_site.Requests()) {
        EXPECT_FALSE(r.HasHeader("Authorization") || r.HasHeader("X-Agent-Id")) << r.target;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Malformed replies

TEST(FaultMatrix, MalformedRepliesAreErrorsAndLogLinesStayEscaped) {
  struct Row {
    const char* name;
    const char* path;
    std::string body;
    const char* error_key;
  };
  const Row rows[] = {
      {"heartbeat: not JSON", kHeartbeat, "{\"ok\":tru", "last_heartbeat_error"},
      {"heartbeat: wrong types", kHeartbeat,
       R"({"ok":"yes","server_time":17,"has_commands":"x","accepts_gzip":[]})",
       "last_heartbeat_error"},
      {"heartbeat: invalid UTF-8 and control characters", kHeartbeat,
       "{\"ok\":true,\"server_time\":\"\xff\xfe\x01\\u0007\\r\\nINJECTED\"}",
       "last_heartbeat_error"},
      {"results: not JSON", kResults, "<html>\x01\r\nINJECTED", "last_upload_error"},
      {"results: wrong types", kResults, R"({"ok":true,"accepted":"one","rejected":[]})",
       "last_upload_error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    a.Start();
    a.controller().SetFault("POST", row.path, ScriptedReply::Json(200, row.body));
    ASSERT_TRUE(a.WaitFor([&] { return !a.StatusText(row.error_key).empty(); }, 60s))
        << a.Status().dump() << a.Log();
    EXPECT_TRUE(a.Running());
    a.controller().ClearFault("POST", row.path);
    size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; }, 60s)) << a.Log();
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText(row.error_key).empty(); }, 60s))
        << a.Status().dump();
    a.Stop();
    a.ExpectNothingLostAndInOrder();
    std::string log = a.Log();
    ExpectLogLinesClean(log);
    if (std::string(row.path) == kHeartbeat) {
      // A reply came: the controller is reachable, its reply was malformed.
      EXPECT_NE(log.find("controller sent a malformed reply (attempt 1): "), std::string::npos)
          << log;
      EXPECT_EQ(log.find("controller unreachable"), std::string::npos) << log;
    }
    for (size_t pos = 0; (pos = log.find("INJECTED", pos)) != std::string::npos; ++pos) {
      EXPECT_TRUE(pos >= 2 && log.compare(pos - 2, 2, "\\n") == 0)
          << "a controller text began a log line of its own";
    }
  }
}

// ---------------------------------------------------------------------------
// Extreme configuration replies

// A JSON list of `n` distinct names.
std::string NameList(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + ("proc" + std::to_string(i)) + "\"";
  return out + "]";
}

// Legal-looking replies that would blind the agent if taken: each is refused
// naming the key and its bound, the last good configuration, its ETag and
// the cache stay, and collection goes on at its pace with no batch dropped.
TEST(FaultMatrix, ConfigurationRepliesBeyondTheBoundsChangeNothing) {
  struct Row {
    const char* name;
    std::string body;
    std::string etag_header;
    const char* error;  // in last_config_error
  };
  const Row rows[] = {
      {"20000 watched processes",
       R"({"config_version":2,"etag":"w-2","process_watchlist":)" + NameList(20000) + "}", "",
       "collectors.processes.watchlist has 20000 entries, more than the 100 allowed"},
      {"20000 watched services",
       R"({"config_version":2,"etag":"w-3","service_watchlist":)" + NameList(20000) + "}", "",
       "collectors.services.watchlist has 20000 entries, more than the 100 allowed"},
      {"a watched name of 4 KB",
       R"({"config_version":2,"etag":"w-4","process_watchlist":[")" + std::string(4096, 'n') +
           R"("]})",
       "", "collectors.processes.watchlist entry 1 is 4096 bytes long, more than the 256 allowed"},
      {"an ETag of 2.5 MB", R"({"config_version":2,"etag":")" + std::string(2500000, 'e') + R"("})",
       "", "config_etag is 2500000 bytes long, more than the 256 allowed"},
      {"an ETag header of 8 KB", R"({"config_version":2,"policy_id":"p"})", std::string(8192, 'h'),
       "config_etag is 8192 bytes long, more than the 256 allowed"},
      {"a policy id of 1 MB",
       R"({"config_version":2,"etag":"w-5","policy_id":")" + std::string(1 << 20, 'p') + R"("})",
       "", "policy_id is 1048576 bytes long, more than the 256 allowed"},
      {"a metric interval that overflows",
       R"({"config_version":2,"etag":"w-6","metric_interval_s":1000000000000})", "",
       "collect_interval_seconds is 1000000000000, more than the 4611686018 seconds allowed"},
      {"an upload interval that overflows",
       R"({"config_version":2,"etag":"w-7","upload_interval_s":9223372036854775807})", "",
       "upload_interval_seconds is 9223372036854775807"},
      {"a whole configuration whose heartbeat overflows",
       R"({"heartbeat_interval_seconds":9300000000,"collect_interval_seconds":1})", "",
       "heartbeat_interval_seconds is 9300000000"},
  };

  Agent a;
  std::atomic<int> polls{0};
  a.controller().Handle("GET", kConfig, [&](const RecordedRequest&) {
    if (polls++ > 0) {
      ScriptedReply r;
      r.status = 304;
      return r;
    }
    ScriptedReply r = ScriptedReply::Json(200, R"({"config_version":1,"policy_id":"fm"})");
    r.headers.emplace_back("ETag", "\"s-1\"");
    return r;
  });
  a.Start();
  const std::string cache = a.dir().Join("data/config/last-known-good.yaml");
  ASSERT_TRUE(a.WaitFor([&] { return !testing::ReadFile(cache).empty(); })) << a.Log();
  const std::string cached = testing::ReadFile(cache);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedReply bad = ScriptedReply::Json(200, row.body);
    if (!row.etag_header.empty()) bad.headers.emplace_back("ETag", row.etag_header);
    a.controller().SetFault("GET", kConfig, bad);
    ASSERT_TRUE(a.WaitRequests("GET", kConfig, 2)) << a.Log().substr(0, 4000);
    ASSERT_TRUE(a.WaitFor([&] {
      return a.StatusText("last_config_error").find(row.error) != std::string::npos;
    })) << a.StatusText("last_config_error").substr(0, 300);
    EXPECT_TRUE(a.Running());
    // The configuration, its ETag and the cache stayed; collection keeps its
    // one-second pace (not a storm, not a stop) and heartbeats carry the
    // accepted ETag.
    const size_t collected = a.Count("collected ");
    const size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitRequests("GET", kConfig, 1)) << a.Log().substr(0, 4000);
    EXPECT_EQ(a.controller().RequestsTo("GET", kConfig).back().Header("If-None-Match"), "\"s-1\"");
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; })) << a.Log();
    EXPECT_GE(a.Count("collected "), collected + 1);
    EXPECT_LE(a.Count("collected "), collected + 60) << "collection runs in a tight loop";
    EXPECT_EQ(testing::ReadFile(cache), cached);
    auto hb = model::Parse(a.controller().RequestsTo("POST", kHeartbeat).back().body);
    ASSERT_TRUE(hb.ok());
    EXPECT_EQ((*hb).value("config_hash", ""), "\"s-1\"");
    ExpectBoundedErrorTexts(a, "last_config_error");
    EXPECT_EQ(a.Log().find("config updated: w-"), std::string::npos);

    a.controller().ClearFault("GET", kConfig);
    ASSERT_TRUE(a.WaitFor([&] { return a.StatusText("last_config_error").empty(); }))
        << a.Status().dump().substr(0, 2000);
  }
  a.Stop();
  a.ExpectNothingLostAndInOrder();
  ExpectLogLinesClean(a.Log());
}

// ---------------------------------------------------------------------------
// Malformed commands

// A command that cannot be decoded is answered alone, with why, when its id
// can be read; the others of the same reply run; only an envelope that
// cannot be decoded fails the poll.
TEST(FaultMatrix, OneUndecodableCommandIsAnsweredAloneAndTheOthersRun) {
  const std::string kResultPrefix = "/api/v1/agents/commands/";
  struct Want {
    const char* id;
    bool success;
    const char* error;  // in error_message
  };
  struct Row {
    const char* name;
    std::string commands;  // the reply's "commands"
    std::vector<Want> answered;
    const char* log;  // in the log
  };
  const Row rows[] = {
      {"params as an array",
       R"([{"id":"a1","command":"status"},{"id":"a2","command":"status","params":[1,2]},)"
       R"({"id":"a3","command":"nope"}])",
       {{"a1", true, ""},
        {"a2", false, "command could not be decoded: field \"params\""},
        {"a3", false, "unsupported command: nope"}},
       "command poll: 1 command(s) could not be decoded, 0 of them without a readable id"},
      {"expiry of the wrong type and an entry without an id",
       R"([{"id":"b1","command":"status","expires_at":17},{"id":5,"command":"status"},)"
       R"("text",{"id":"b2","command":"status"}])",
       {{"b1", false, "command could not be decoded: field \"expires_at\""}, {"b2", true, ""}},
       "command poll: 3 command(s) could not be decoded, 2 of them without a readable id"},
      {"an envelope that cannot be decoded",
       R"({"id":"c1","command":"status"})",
       {},
       "command poll failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Agent a;
    a.Start();
    a.controller().SetFault(
        "POST", kCommandsPoll,
        ScriptedReply::Json(200, R"({"has_commands":true,"commands":)" + row.commands + "}"));
    a.controller().Handle("POST", kHeartbeat, CommandsWaiting);
    ASSERT_TRUE(a.WaitRequests("POST", kCommandsPoll, 2)) << a.Log();
    ASSERT_TRUE(a.WaitFor([&] { return a.Count(row.log) > 0; })) << a.Log();
    for (const Want& w : row.answered) {
      SCOPED_TRACE(w.id);
      const std::string path = kResultPrefix + w.id + "/result";
      ASSERT_TRUE(a.WaitFor([&] { return !a.controller().RequestsTo("POST", path).empty(); }))
          << a.Log();
      auto result = model::Parse(a.controller().RequestsTo("POST", path).front().body);
      ASSERT_TRUE(result.ok());
      EXPECT_EQ((*result).value("success", !w.success), w.success) << (*result).dump();
      EXPECT_NE((*result).value("error_message", "").find(w.error), std::string::npos)
          << (*result).dump();
    }
    // Nothing else was answered: no result under a made-up id.
    std::set<std::string> ids;
    for (const Want& w : row.answered) ids.insert(kResultPrefix + w.id + "/result");
    for (const auto& req : a.controller().Requests()) {
      if (req.path.rfind(kResultPrefix, 0) == 0 && req.path != kCommandsPoll) {
        EXPECT_EQ(ids.count(req.path), 1u) << req.path;
      }
    }
    EXPECT_TRUE(a.Running());
    a.controller().ClearFault("POST", kCommandsPoll);
    size_t accepted = a.AcceptedCount();
    ASSERT_TRUE(a.WaitFor([&] { return a.AcceptedCount() >= accepted + 2; })) << a.Log();
    a.Stop();
    a.ExpectNothingLostAndInOrder();
    ExpectLogLinesClean(a.Log());
  }
}

}  // namespace
}  // namespace tavrune
