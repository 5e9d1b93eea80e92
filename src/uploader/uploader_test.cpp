/*
 * Runs the results uploader against a FakeController and a real spool file in a temporary
 * directory, and checks both the requests the controller received and what the spool holds
 * afterwards. The fixture builds the uploader with a clock that reads the fixture's now_, so a
 * test moves time by assigning now_, and every deferral can be checked to the exact instant.
 * Replies are scripted per method and path, either as a queue consumed in order (Enqueue) or as a
 * standing handler (Handle). A table-driven suite covers how each kind of reply settles the first
 * record and whether the drain goes on to the second; the other tests cover validation limits,
 * naming of a stuck head batch, identity checks, replay generations, cancellation, Retry-After
 * parsing, fallback delays, error kinds and the non-results calls.
 */
#include "uploader/uploader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "client/client.h"
#include "client/endpoints.h"
#include "model/control.h"
#include "model/results.h"
#include "spool/spool.h"
#include "support/fake_controller.h"
#include "support/full_disk_vfs.h"
#include "support/temp_dir.h"

namespace tavrune::uploader {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeController;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;

// The identity given to every client and, unless a test overrides it, to the uploader; MakeBatch
// stamps the same ids so its batches pass the identity check.
constexpr char kAgent[] = "agent-1";
constexpr char kServer[] = "server-1";
constexpr std::string_view kResults = client::kResultsHostPath;

// A fixed instant on a whole second, so that HTTP dates convert exactly.
Time FixedNow() {
  // Whole seconds matter because HttpDate drops the fraction: with a fractional now, a Retry-After
  // date 10 minutes ahead would parse to 10 minutes minus that fraction and miss the expected
  // delay.
  return std::chrono::floor<seconds>(Now());
}

// Builds a batch that IsUploadableBatch accepts: both ids equal to the fixture's, and one metric
// with a kind, a timestamp and a non-null data object. Tests then break one field at a time.
model::Batch MakeBatch(const std::string& batch_id, Time at) {
  model::Batch b;
  b.agent_id = kAgent;
  b.server_id = kServer;
  b.batch_id = batch_id;
  b.sequence_start = 1;
  b.sequence_end = 1;
  b.agent_version = "1.0.0";
  b.collected_at = at;
  model::Metric m;
  m.kind = "cpu";
  m.timestamp = at;
  m.data = nlohmann::json{{"usage_pct", 12.5}};
  b.metrics.push_back(m);
  b.health.status = "ok";
  return b;
}

// Formats t as an IMF-fixdate in GMT, the form the controller puts in Retry-After and Date, so
// tests can build dates relative to now_.
std::string HttpDate(Time t) {
  using namespace std::chrono;
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor<days> gives the midnight that starts t's day; the remainder t - day is the time of day
  // that hh_mm_ss splits. c_encoding() counts from 0 = Sunday, which matches kDays; months count
  // from 1, hence the minus one.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the uploader is made; the clock lambda reads now_ through this on every call, so
    // a later assignment moves the uploader's time as well.
    now_ = FixedNow();
    auto store = spool::Store::Open(dir_.Join("spool.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
    ASSERT_TRUE(fc_.Start().ok());
    uploader_ = MakeUploader(fc_.base_url(), kAgent, kServer);
  }

  std::shared_ptr<Uploader> MakeUploader(const std::string& base, std::string agent,
                                         std::string server, const std::string& proxy = "") {
    // The client always carries kAgent and the same key, even when the uploader is given other
    // ids; an empty proxy string means a direct connection.
    auto c = client::Client::New(base, proxy, true, kAgent, "api-key");
    EXPECT_TRUE(c.ok()) << c.error().message();
    auto shared = std::make_shared<const client::Client>(std::move(c).value());
    // The uploader keeps the store by reference, so any test that replaces store_ resets uploader_
    // first and builds a new one on the new store.
    return Uploader::New(shared, *store_, std::move(agent), std::move(server),
                         [this] { return now_; });
  }

  // Returns 0 when the enqueue fails, so the test records the failure and goes on instead of
  // crashing on an empty result.
  uint64_t Enqueue(const std::string& payload, const std::string& batch_id) {
    auto key = store_->Enqueue(batch_id, payload, 0);
    EXPECT_TRUE(key.ok()) << key.error().message();
    return key.ok() ? *key : 0;
  }
  uint64_t EnqueueBatch(const model::Batch& b) {
    return Enqueue(client::EncodeJson(b), b.batch_id);
  }
  uint64_t EnqueueBatch(const std::string& batch_id) {
    return EnqueueBatch(MakeBatch(batch_id, now_));
  }

  // Peek lists records that are not yet due as well, which is why deferred records are found here
  // with their next_attempt_at. Returns none once the record has been removed or quarantined.
  std::optional<spool::Record> Active(uint64_t key) {
    auto recs = store_->Peek(1000);
    EXPECT_TRUE(recs.ok());
    for (auto& r : *recs) {
      if (r.key == key) return r;
    }
    return std::nullopt;
  }
  // Quarantined records sit in a separate listing; a record is expected in exactly one of Active
  // and Quarantined, or in neither once removed.
  std::optional<spool::Record> Quarantined(uint64_t key) {
    auto recs = store_->PeekQuarantined(1000);
    EXPECT_TRUE(recs.ok());
    for (auto& r : *recs) {
      if (r.key == key) return r;
    }
    return std::nullopt;
  }
  // The batch ids of all results posts in arrival order, read from the decoded body, so a
  // gzip-compressed post is read the same way as a plain one.
  std::vector<std::string> PostedBatchIds() {
    std::vector<std::string> ids;
    for (const auto& req : fc_.RequestsTo("POST", kResults)) {
      ids.push_back(nlohmann::json::parse(req.body).value("batch_id", ""));
    }
    return ids;
  }

  TempDir dir_;
  Time now_;
  std::unique_ptr<spool::Store> store_;
  FakeController fc_;
  std::shared_ptr<Uploader> uploader_;
};

// --- outcome classification --------------------------------------------------

enum class Effect { kRemoved, kDeferred, kQuarantined, kUntouched };
// How the drain ended: went on to the second batch, or stopped with a RetryableError, a bare
// status error or the endpoint-unavailable error.
enum class Ending { kContinues, kRetryable, kStatus, kUnavailable };

// One scripted reply to the first post and the expected settlement; the second post is always
// answered 200, so a continuing drain removes b-2.
struct OutcomeCase {
  std::string name;
  int status = 200;  // 0: transport failure (nothing listens)
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Effect effect = Effect::kRemoved;
  Ending ending = Ending::kContinues;
  // Expected start of the record's reason (deferred, quarantined); empty:
  // the post's error text, which names the status.
  std::string reason_prefix;
  // Expected delay from Retry-After; none: the record's fallback delay.
  std::optional<nanoseconds> delay;
};

// Lets gtest print only the case name when it reports a failing parameter, not the whole struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<OutcomeCase> OutcomeCases() {
  // Carries the same in-progress code as the short 409 case, padded past 500 bytes; that case
  // expects the drain to stop as retryable, so the code in a body this large is not honoured.
  const std::string big_body =
      R"({"code":"host_results_in_progress","pad":")" + std::string(600, 'x') + R"("})";
  // Fields run name, status, body, headers, effect, ending, reason prefix, delay. Header values in
  // angle brackets are replaced with real HTTP dates relative to now_ by the test body.
  return {
      {"200 ok", 200, R"({"ok":true,"accepted":1})", {}, Effect::kRemoved, Ending::kContinues},
      {"201 empty object", 201, "{}", {}, Effect::kRemoved, Ending::kContinues},
      {"204 no body", 204, "", {}, Effect::kRemoved, Ending::kContinues},
      {"200 duplicates only",
       200,
       R"({"ok":true,"duplicates":1})",
       {},
       Effect::kRemoved,
       Ending::kContinues},
      {"200 rejected samples",
       200,
       R"({"ok":false,"rejected":2,"errors":["bad a","bad b"]})",
       {},
       Effect::kQuarantined,
       Ending::kContinues,
       "controller rejected 2 metric sample(s): [bad a bad b]"},
      {"200 undecodable body",
       200,
       "not json",
       {},
       Effect::kDeferred,
       Ending::kRetryable,
       "decode JSON reply: "},
      {"202 accepted",
       202,
       "",
       {},
       Effect::kDeferred,
       Ending::kContinues,
       "controller returned 202 Accepted before durable batch completion"},
      {"202 with Retry-After 30",
       202,
       "",
       {{"Retry-After", "30"}},
       Effect::kDeferred,
       Ending::kContinues,
       "controller returned 202 Accepted before durable batch completion",
       30s},
      {"202 undecodable body",
       202,
       "{oops",
       {},
       Effect::kDeferred,
       Ending::kContinues,
       "controller returned 202 Accepted before durable batch completion: "},
      {"404", 404, R"({"error":"not found"})", {}, Effect::kUntouched, Ending::kUnavailable},
      {"401", 401, "", {}, Effect::kUntouched, Ending::kStatus},
      {"403", 403, R"({"code":"forbidden"})", {}, Effect::kUntouched, Ending::kStatus},
      {"409 in progress code",
       409,
       R"({"code":"host_results_in_progress"})",
       {},
       Effect::kDeferred,
       Ending::kContinues},
      {"409 still being processed detail",
       409,
       R"({"detail":"Host-Results Batch Is STILL being processed, come back later"})",
       {},
       Effect::kDeferred,
       Ending::kContinues},
      {"409 payload collision code",
       409,
       R"({"code":" BATCH_ID_PAYLOAD_COLLISION "})",
       {},
       Effect::kQuarantined,
       Ending::kContinues},
      {"409 payload collision nested detail",
       409,
       R"({"detail":{"message":"batch_id was already used for a different payload"}})",
       {},
       Effect::kQuarantined,
       Ending::kContinues},
      {"409 without error body", 409, "", {}, Effect::kDeferred, Ending::kRetryable},
      {"409 error body over 500 bytes", 409, big_body, {}, Effect::kDeferred, Ending::kRetryable},
      {"503 claim busy",
       503,
       R"({"code":"host_results_claim_busy"})",
       {},
       Effect::kDeferred,
       Ending::kContinues},
      {"503 processing timeout detail",
       503,
       R"({"detail":"host telemetry processing timed out; retry the same batch"})",
       {},
       Effect::kDeferred,
       Ending::kContinues},
      {"503 plain", 503, "", {}, Effect::kDeferred, Ending::kRetryable},
      {"500", 500, "boom", {}, Effect::kDeferred, Ending::kRetryable},
      {"502 with Retry-After",
       502,
       "",
       {{"Retry-After", "7"}},
       Effect::kDeferred,
       Ending::kRetryable,
       "",
       7s},
      {"408", 408, "", {}, Effect::kDeferred, Ending::kRetryable},
      {"425", 425, "", {}, Effect::kDeferred, Ending::kRetryable},
      {"429 Retry-After seconds",
       429,
       "",
       {{"Retry-After", "120"}},
       Effect::kDeferred,
       Ending::kRetryable,
       "",
       120s},
      {"429 Retry-After HTTP date",
       429,
       "",
       {{"Retry-After", "<date+10m>"}},
       Effect::kDeferred,
       Ending::kRetryable,
       "",
       10min},
      {"429 Retry-After HTTP date from a controller clock 6 h ahead",
       429,
       "",
       {{"Retry-After", "<ahead 6h+20s>"}, {"Date", "<ahead 6h>"}},
       Effect::kDeferred,
       Ending::kRetryable,
       "",
       20s},
      {"429 Retry-After HTTP date with an unreadable Date",
       429,
       "",
       {{"Retry-After", "<date+10m>"}, {"Date", "yesterday"}},
       Effect::kDeferred,
       Ending::kRetryable,
       "",
       10min},
      {"429 without Retry-After", 429, "", {}, Effect::kDeferred, Ending::kRetryable},
      {"transport failure", 0, "", {}, Effect::kDeferred, Ending::kRetryable, "Post \"http"},
      {"413", 413, "", {}, Effect::kQuarantined, Ending::kContinues},
      {"400 invalid batch code",
       400,
       R"({"code":"invalid_host_results_batch"})",
       {},
       Effect::kQuarantined,
       Ending::kContinues},
      {"422 invalid batch code",
       422,
       R"({"code":"","detail":{"code":"invalid_host_results_batch","message":"x"}})",
       {},
       Effect::kQuarantined,
       Ending::kContinues},
      {"400 batch id detail",
       400,
       R"({"detail":"batch_id must be 1-255 non-whitespace characters"})",
       {},
       Effect::kQuarantined,
       Ending::kContinues},
      {"422 validation failure",
       422,
       R"({"code":"bad_metric"})",
       {},
       Effect::kDeferred,
       Ending::kContinues},
      // Unclassified answers: the record waits its fallback delay, the drain
      // stops with the controller's answer.
      {"400 unknown code",
       400,
       R"({"code":"something_new"})",
       {},
       Effect::kDeferred,
       Ending::kStatus},
      {"410", 410, "", {}, Effect::kDeferred, Ending::kStatus},
      {"418 with Retry-After", 418, "", {{"Retry-After", "5"}}, Effect::kDeferred, Ending::kStatus},
  };
}

// Each OutcomeCase runs with a fresh fixture: a new spool, a new fake controller and a new
// uploader.
class OutcomeTableTest : public UploaderTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTableTest, SettlesTheRecordAndEndsTheDrainAsTheReplyDemands) {
  const OutcomeCase& c = GetParam();
  std::string dead_base;
  // Status 0: a controller is started only to take a free address and is then stopped, so the post
  // to that address fails in transport; nothing is scripted for it.
  if (c.status == 0) {
    FakeController gone;
    ASSERT_TRUE(gone.Start().ok());
    dead_base = gone.base_url();
    gone.Stop();
    uploader_ = MakeUploader(dead_base, kAgent, kServer);
  } else {
    // Only the first post gets the case's reply; the 200 queued after it answers b-2 if the drain
    // continues.
    ScriptedReply reply = ScriptedReply::Json(c.status, c.body);
    // The binding is a copy, so value can be replaced by the real date before it is added to the
    // reply.
    for (auto [name, value] : c.headers) {
      if (value == "<date+10m>") value = HttpDate(now_ + 10min);
      // A controller whose clock runs six hours ahead of this host's.
      if (value == "<ahead 6h>") value = HttpDate(now_ + 6h);
      // A controller six hours ahead: Date = now+6h and Retry-After = now+6h+20s give 20 s counted
      // from Date, where counting from this host's now would give 6 h 20 s.
      if (value == "<ahead 6h+20s>") value = HttpDate(now_ + 6h + 20s);
      reply.headers.emplace_back(name, value);
    }
    fc_.Enqueue("POST", std::string(kResults), reply);
    fc_.Enqueue("POST", std::string(kResults), ScriptedReply::Json(200, R"({"ok":true})"));
  }

  // b-1 is enqueued first and gets the lower key, so the drain, which takes the oldest key first,
  // posts it first.
  const uint64_t first = EnqueueBatch("b-1");
  const uint64_t second = EnqueueBatch("b-2");
  auto peeked = Active(first);
  ASSERT_TRUE(peeked);
  // Computed from the record as enqueued, with 0 attempts: the deferral uses the stored attempt
  // count from before its own increment, so for 0 attempts the delay falls between 1 s and 2 s
  // unless Retry-After sets it.
  const nanoseconds want_delay = c.delay.value_or(FallbackRetryDelay(*peeked));

  DrainResult r = uploader_->Drain(Context::Background(), 10);

  // The record.
  switch (c.effect) {
    case Effect::kRemoved:
      EXPECT_FALSE(Active(first));
      EXPECT_FALSE(Quarantined(first));
      break;
    // 404, 401 and 403 stop the drain without touching the record: no attempt counted, no next
    // attempt and no error text.
    case Effect::kUntouched: {
      auto rec = Active(first);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->attempts, 0);
      EXPECT_FALSE(rec->next_attempt_at);
      EXPECT_EQ(rec->last_error, "");
      break;
    }
    // The fixed clock makes next_attempt_at exactly now_ plus the delay, with no tolerance needed.
    case Effect::kDeferred: {
      auto rec = Active(first);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->attempts, 1);
      ASSERT_TRUE(rec->next_attempt_at);
      EXPECT_EQ(*rec->next_attempt_at, now_ + want_delay);
      // With no prefix the reason is the post's error text, which contains "returned <status>".
      if (c.reason_prefix.empty()) {
        EXPECT_NE(rec->last_error.find("returned " + std::to_string(c.status)), std::string::npos)
            << rec->last_error;
      } else {
        // rfind with position 0 can only match at the start, so this is a starts-with check.
        EXPECT_EQ(rec->last_error.rfind(c.reason_prefix, 0), 0u) << rec->last_error;
      }
      break;
    }
    case Effect::kQuarantined: {
      EXPECT_FALSE(Active(first));
      auto rec = Quarantined(first);
      ASSERT_TRUE(rec);
      if (c.reason_prefix.empty()) {
        EXPECT_NE(rec->last_error.find("returned " + std::to_string(c.status)), std::string::npos)
            << rec->last_error;
      } else {
        // The only case with a quarantine prefix is the rejected-samples one, and its reason is
        // matched in full, including the joined error list.
        EXPECT_EQ(rec->last_error, c.reason_prefix);
      }
      break;
    }
  }

  // The drain.
  if (c.ending == Ending::kContinues) {
    if (c.status != 0) {
      EXPECT_EQ(PostedBatchIds(), (std::vector<std::string>{"b-1", "b-2"}));
    }
    EXPECT_FALSE(Active(second)) << "the next batch is sent and removed";
    EXPECT_EQ(r.uploaded, c.effect == Effect::kRemoved ? 2 : 1);
    // A quarantine does not stop the drain, but it still comes back in r.err, with the same reason
    // text the spool stored for the record.
    if (c.effect == Effect::kQuarantined) {
      ASSERT_TRUE(IsQuarantined(r.err)) << r.err.message();
      EXPECT_TRUE(IsNonRetryable(r.err));
      auto q = QuarantinedBatchesOf(r.err);
      ASSERT_TRUE(q);
      EXPECT_EQ(q->batch_ids, std::vector<std::string>{"b-1"});
      ASSERT_EQ(q->reasons.size(), 1u);
      EXPECT_EQ(q->reasons[0], Quarantined(first)->last_error);
    } else {
      EXPECT_TRUE(r.err.ok()) << r.err.message();
    }
    return;
  }
  // Every stopping ending: nothing acknowledged, only b-1 posted, and b-2 still queued with no
  // attempt counted.
  EXPECT_EQ(r.uploaded, 0);
  ASSERT_FALSE(r.err.ok());
  EXPECT_FALSE(IsNonRetryable(r.err));
  if (c.status != 0) {
    EXPECT_EQ(PostedBatchIds(), std::vector<std::string>{"b-1"});
  }
  auto rest = Active(second);
  ASSERT_TRUE(rest) << "the drain stopped before the next batch";
  EXPECT_EQ(rest->attempts, 0);
  switch (c.ending) {
    // The drain's Retry-After is the same delay the record was deferred by. The status check skips
    // status 0 (transport) and the 200 with an undecodable body, where no status error exists.
    case Ending::kRetryable: {
      ASSERT_TRUE(IsRetryable(r.err)) << r.err.message();
      EXPECT_EQ(RetryAfterOf(r.err), want_delay);
      if (c.status >= 300) {
        EXPECT_TRUE(client::IsStatus(r.err, c.status));
      }
      EXPECT_NE(r.err.message().find("; retry after "), std::string::npos);
      break;
    }
    case Ending::kStatus:
      EXPECT_FALSE(IsRetryable(r.err)) << r.err.message();
      EXPECT_TRUE(client::IsStatus(r.err, c.status)) << r.err.message();
      break;
    // The 404 is replaced rather than wrapped, so the status is no longer reachable in the error
    // chain.
    case Ending::kUnavailable:
      EXPECT_TRUE(Is(r.err, ErrResultsEndpointUnavailable()));
      EXPECT_EQ(r.err.message(), "agent results endpoint is not available on this controller yet");
      EXPECT_FALSE(client::IsStatus(r.err, 404));
      break;
    case Ending::kContinues:
      break;
  }
}

// gtest allows only letters, digits and underscores in parameter names, so every other character
// becomes '_': "429 Retry-After seconds" turns into 429_Retry_After_seconds.
INSTANTIATE_TEST_SUITE_P(Replies, OutcomeTableTest, ::testing::ValuesIn(OutcomeCases()),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// Three 422 replies to three batches: the third failure ends the drain and all three are
// postponed. The pause is the longest Retry-After given, 600 s (longer than the 300 s floor), and
// the records move to now + 600 s + 60 s = 660 s; v-4 is never posted.
TEST_F(UploaderTest, ThirdValidationFailurePostponesAllThreeAndStops) {
  for (int i = 0; i < 3; ++i) {
    ScriptedReply reply = ScriptedReply::Json(422, R"({"code":"bad_metric"})");
    // Only the second reply names a pause, so 600 s also shows that the pause is taken from any of
    // the three replies, not only from the last.
    if (i == 1) reply.headers.emplace_back("Retry-After", "600");  // the longest pause wins
    fc_.Enqueue("POST", std::string(kResults), reply);
  }
  std::vector<uint64_t> keys;
  for (int i = 1; i <= 4; ++i) keys.push_back(EnqueueBatch("v-" + std::to_string(i)));

  DrainResult r = uploader_->Drain(Context::Background(), 10);

  EXPECT_EQ(r.uploaded, 0);
  ASSERT_TRUE(IsRetryable(r.err)) << r.err.message();
  EXPECT_EQ(RetryAfterOf(r.err), nanoseconds(600s));
  EXPECT_TRUE(client::IsStatus(r.err, 422));
  EXPECT_EQ(RetryableCauseOf(r.err).message().rfind(
                "controller returned 3 request-validation failures in one drain: POST ", 0),
            0u)
      << r.err.message();
  EXPECT_EQ(PostedBatchIds(), (std::vector<std::string>{"v-1", "v-2", "v-3"}));
  for (int i = 0; i < 3; ++i) {
    auto rec = Active(keys[i]);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->attempts, 1);
    // Each of the three carries one attempt: the postponement moves the next attempt later without
    // adding another failure.
    EXPECT_EQ(rec->next_attempt_at, now_ + 600s + 60s) << i;
  }
  auto untouched = Active(keys[3]);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->attempts, 0);
}

// Two 422 replies stay under the limit of three: each record is deferred by its own fallback
// delay, and the queued replies run out before the standing 200 handler answers v-3.
TEST_F(UploaderTest, TwoValidationFailuresOnlyDeferAndTheDrainGoesOn) {
  fc_.Enqueue("POST", std::string(kResults), ScriptedReply::Json(422, "{}"));
  fc_.Enqueue("POST", std::string(kResults), ScriptedReply::Json(422, "{}"));
  fc_.Handle("POST", std::string(kResults),
             [](const RecordedRequest&) { return ScriptedReply::Json(200, R"({"ok":true})"); });
  const uint64_t a = EnqueueBatch("v-1");
  const uint64_t b = EnqueueBatch("v-2");
  EnqueueBatch("v-3");

  DrainResult r = uploader_->Drain(Context::Background(), 10);

  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.uploaded, 1);
  for (uint64_t key : {a, b}) {
    auto rec = Active(key);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->attempts, 1);
    EXPECT_EQ(rec->next_attempt_at, now_ + FallbackRetryDelay(spool::Record{
                                               .key = key, .batch_id = key == a ? "v-1" : "v-2"}));
  }
}

// A batch the controller keeps answering with a failure that stops the drain
// holds every later one; the drain names it at its 4th failed attempt, the
// 8th, the 16th and so on, with the controller's reply. A proxy that refuses
// every request is named instead, in the drain's error.
TEST_F(UploaderTest, BatchHeldAtTheHeadIsNamedAtTheFourthAttemptAndEachDoubling) {
  // How the request goes: to the controller, or through a proxy that
  // answers every request with the case's reply, to a plain-http controller
  // or, with CONNECT, to an https one.
  enum class Route { kDirect, kProxyToPlain, kProxyToHttps };
  // Status 0 means a transport failure; named lists the attempt counts at which the drain is
  // expected to report the head batch.
  struct Case {
    const char* name;
    int status;  // 0: transport failure (nothing listens): not named
    std::string body;
    std::vector<int64_t> named;
    Route route = Route::kDirect;
  };
  // The expected start of the drain's error when a proxy refuses the request with 407.
  const std::string proxy_refused =
      "refused by the proxy, not the controller: 407 Proxy Authentication Required (the proxy's "
      "user name and password are missing or wrong): ";
  // Ordinary controller failures are named at 4, 8 and 16 attempts; transport failures, replies
  // that say the controller cannot answer now, an undecodable 200 and a proxy's 407 are never
  // named.
  const Case cases[] = {
      {"500", 500, "{\"detail\":\"boom\\nsecond line\"}", {4, 8, 16}},
      {"409 without a known code", 409, "{}", {4, 8, 16}},
      {"an unclassified 400", 400, "{\"code\":\"other\"}", {4, 8, 16}},
      {"nothing listens", 0, "", {}},
      // The controller cannot answer now (a proxy's replies during an
      // outage): the batch is not to blame.
      {"408", 408, "{}", {}},
      {"425", 425, "{}", {}},
      {"429", 429, "{}", {}},
      {"502", 502, "<html>Bad Gateway</html>", {}},
      {"503", 503, "{\"detail\":\"maintenance\"}", {}},
      {"504", 504, "", {}},
      {"a 200 whose body is no JSON", 200, "<html>portal</html>", {}},
      {"a proxy's 407, plain-http controller", 407, "", {}, Route::kProxyToPlain},
      {"a proxy's 407 to CONNECT, https controller", 407, "", {}, Route::kProxyToHttps},
  };
  // Each case gets its own spool, controller and optional proxy; the uploader is reset first
  // because it holds a reference to the store that is about to be replaced.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uploader_.reset();
    TempDir dir;
    auto store = spool::Store::Open(dir.Join("spool.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
    FakeController fc;
    ASSERT_TRUE(fc.Start().ok());
    std::string base = fc.base_url();
    // The controller is stopped before any drain, so its handler is registered but never reached.
    if (c.status == 0) fc.Stop();
    fc.Handle("POST", std::string(kResults),
              [&](const RecordedRequest&) { return ScriptedReply::Json(c.status, c.body); });
    FakeController proxy;
    std::string proxy_url;
    if (c.route != Route::kDirect) {
      ASSERT_TRUE(proxy.Start().ok());
      // The proxy answers every request, including a CONNECT, with the case's status and a
      // Proxy-Authenticate header, so nothing reaches the controller.
      proxy.SetDefaultHandler([&](const RecordedRequest&) {
        ScriptedReply reply = ScriptedReply::Json(c.status, c.body);
        reply.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"proxy\"");
        return reply;
      });
      proxy_url = proxy.base_url();
      // An https URL on the controller's port makes the client tunnel with CONNECT, which the
      // proxy refuses before any TLS starts.
      if (c.route == Route::kProxyToHttps) base = "https://127.0.0.1:" + std::to_string(fc.port());
    }
    uploader_ = MakeUploader(base, kAgent, kServer, proxy_url);
    const uint64_t head = EnqueueBatch("stuck-1");
    const uint64_t later = EnqueueBatch("later-2");

    std::vector<int64_t> named;
    // Seventeen drains take the head to 17 attempts, enough to see the reports at 4, 8 and 16 but
    // not reach 32.
    for (int drain = 1; drain <= 17; ++drain) {
      DrainResult r = uploader_->Drain(Context::Background(), 10);
      ASSERT_FALSE(r.err.ok());
      EXPECT_EQ(r.uploaded, 0);
      auto rec = Active(head);
      ASSERT_TRUE(rec);
      // Every kind of failure here, named or not, adds exactly one attempt to the head per drain.
      ASSERT_EQ(rec->attempts, drain);
      if (c.route != Route::kDirect) {
        EXPECT_EQ(r.err.message().rfind(proxy_refused, 0), 0u) << r.err.message();
        EXPECT_TRUE(proxy.Requests().size() >= static_cast<size_t>(drain));
      }
      if (r.refused) {
        named.push_back(r.refused->attempts);
        EXPECT_EQ(r.refused->batch_id, "stuck-1");
        // The named reply is the same text the spool stored as the record's last error.
        EXPECT_EQ(r.refused->reply, rec->last_error);
        EXPECT_NE(r.refused->reply.find(" returned " + std::to_string(c.status) + " "),
                  std::string::npos)
            << r.refused->reply;
      }
      // Moving the clock to the head's next attempt makes it due again; later-2 has been due all
      // along, so it staying at 0 attempts shows each drain stops at the head.
      now_ = *rec->next_attempt_at;  // due again, still at the head
    }
    EXPECT_EQ(named, c.named);
    auto waiting = Active(later);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->attempts, 0) << "the later batch is never sent before the head one";
  }
}

// A newline in the batch id comes out escaped inside the quotes, and a 5000-byte reply is cut so
// the line stays under 1400 bytes and holds no raw newline.
TEST(RefusedBatchLine, NamesTheBatchAndBoundsTheReply) {
  const std::string line = RefusedBatchLine(RefusedBatch{
      "b-\n1", 8, "POST /x returned 500 Internal Server Error: " + std::string(5000, 'r')});
  EXPECT_EQ(line.rfind("upload held by batch \"b-\\n1\" (attempts=8): later batches wait until "
                       "the controller takes it or spool.max_age_hours drops it; last reply: POST "
                       "/x returned 500 Internal Server Error: rrr",
                       0),
            0u)
      << line;
  EXPECT_LT(line.size(), 1400u);
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// --- what is sent -------------------------------------------------------------

TEST_F(UploaderTest, SendsDueBatchesInKeyOrderWithSentAtAndUpToTheLimit) {
  // A standing handler, so every results post in this test is answered 200.
  fc_.Handle("POST", std::string(kResults),
             [](const RecordedRequest&) { return ScriptedReply::Json(200, R"({"ok":true})"); });
  for (int i = 1; i <= 5; ++i) EnqueueBatch("k-" + std::to_string(i));
  // A deferred record is not due and is skipped.
  const uint64_t later = EnqueueBatch("k-later");
  // Deferring the record an hour ahead makes it not due, so both drains skip it and it is the one
  // record left in the spool afterwards.
  ASSERT_TRUE(store_->Defer(later, now_ + 1h, "waiting").ok());

  // A limit of 3 takes the three oldest due keys; the second drain, with room for 10, finds only
  // k-4 and k-5 due.
  DrainResult r = uploader_->Drain(Context::Background(), 3);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.uploaded, 3);
  EXPECT_EQ(PostedBatchIds(), (std::vector<std::string>{"k-1", "k-2", "k-3"}));

  r = uploader_->Drain(Context::Background(), 10);
  EXPECT_EQ(r.uploaded, 2);
  EXPECT_EQ(PostedBatchIds(), (std::vector<std::string>{"k-1", "k-2", "k-3", "k-4", "k-5"}));
  EXPECT_EQ(store_->Stats().depth, 1);

  const auto reqs = fc_.RequestsTo("POST", kResults);
  auto body = nlohmann::json::parse(reqs[0].body);
  // sent_at is stamped from the uploader's clock at post time, which here is exactly now_.
  EXPECT_EQ(body["sent_at"], FormatRFC3339(now_));
  EXPECT_EQ(body["agent_id"], kAgent);
  EXPECT_EQ(reqs[0].Header("X-Agent-Id"), kAgent);
  EXPECT_FALSE(reqs[0].HasHeader("Idempotency-Key"));
}

// The controller stored a batch but the spool cannot delete it (a full
// disk): it is counted as uploaded, never posted again, and nothing more is
// posted until the delete goes through.
TEST_F(UploaderTest, AcceptedBatchWhoseDeleteFailsIsNotSentAgain) {
  // Created before the store is reopened, so the reopened store runs on this disk and SetFull can
  // make its writes fail.
  testing::FullDiskVfs disk;
  uploader_.reset();
  ASSERT_FALSE(store_->Close());
  auto reopened = spool::Store::Open(dir_.Join("spool.db"));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  store_ = std::move(reopened).value();
  uploader_ = MakeUploader(fc_.base_url(), kAgent, kServer);
  fc_.Handle("POST", std::string(kResults),
             [](const RecordedRequest&) { return ScriptedReply::Json(200, R"({"ok":true})"); });
  EnqueueBatch("k-1");
  EnqueueBatch("k-2");
  disk.SetFull(true);

  // The controller stored k-1 but its delete failed: it counts as uploaded, the drain ends with
  // ErrAckPending and k-2 is not posted.
  DrainResult r = uploader_->Drain(Context::Background(), 10);
  EXPECT_EQ(r.uploaded, 1);
  EXPECT_TRUE(Is(r.err, spool::ErrAckPending())) << r.err.message();
  // While the delete is still pending, later drains post nothing at all, and k-1 in particular is
  // not sent again.
  for (int i = 0; i < 3; ++i) {
    r = uploader_->Drain(Context::Background(), 10);
    EXPECT_EQ(r.uploaded, 0);
    EXPECT_TRUE(Is(r.err, spool::ErrAckPending())) << r.err.message();
  }
  EXPECT_EQ(PostedBatchIds(), (std::vector<std::string>{"k-1"}));

  disk.SetFull(false);
  // With room on the disk the pending delete goes through and k-2 is posted; uploaded is 1 because
  // k-1 is not counted a second time.
  r = uploader_->Drain(Context::Background(), 10);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.uploaded, 1);
  EXPECT_EQ(PostedBatchIds(), (std::vector<std::string>{"k-1", "k-2"}));
  EXPECT_EQ(store_->Stats().depth, 0);
  // Closed while the stand-in disk still exists.
  uploader_.reset();
  ASSERT_FALSE(store_->Close());
}

// The switch is read for each post: a post made after SetGzipUploads follows the new value without
// rebuilding the uploader.
TEST_F(UploaderTest, GzipSwitchIsReadForEachPost) {
  fc_.Handle("POST", std::string(kResults),
             [](const RecordedRequest&) { return ScriptedReply::Json(200, R"({"ok":true})"); });
  EXPECT_FALSE(uploader_->gzip_uploads());
  EnqueueBatch("plain");
  ASSERT_TRUE(uploader_->Drain(Context::Background(), 10).err.ok());
  uploader_->SetGzipUploads(true);
  EnqueueBatch("packed");
  ASSERT_TRUE(uploader_->Drain(Context::Background(), 10).err.ok());
  uploader_->SetGzipUploads(false);
  EnqueueBatch("plain-again");
  ASSERT_TRUE(uploader_->Drain(Context::Background(), 10).err.ok());

  const auto reqs = fc_.RequestsTo("POST", kResults);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].HasHeader("Content-Encoding"));
  EXPECT_EQ(reqs[1].Header("Content-Encoding"), "gzip");
  // raw_body holds the bytes on the wire and body the decoded text, so they differ only when the
  // body was compressed.
  EXPECT_NE(reqs[1].raw_body, reqs[1].body);
  EXPECT_FALSE(reqs[1].HasHeader("Idempotency-Key"));
  EXPECT_FALSE(reqs[2].HasHeader("Content-Encoding"));
  EXPECT_EQ(PostedBatchIds(), (std::vector<std::string>{"plain", "packed", "plain-again"}));
}

TEST_F(UploaderTest, UnsendableRecordsAreQuarantinedWithoutARequest) {
  fc_.Handle("POST", std::string(kResults),
             [](const RecordedRequest&) { return ScriptedReply::Json(200, R"({"ok":true})"); });
  // Valid JSON but not a batch, since metrics must be a list; it is quarantined as undecodable,
  // before any identity check.
  const uint64_t not_batch = Enqueue(R"({"metrics":"not a list"})", "broken");
  model::Batch other = MakeBatch("other-agent", now_);
  other.agent_id = "agent-2";
  const uint64_t other_key = EnqueueBatch(other);
  model::Batch null_data = MakeBatch("null-data", now_);
  null_data.metrics[0].data = nullptr;
  const uint64_t null_key = EnqueueBatch(null_data);
  model::Batch no_metrics = MakeBatch("no-metrics", now_);
  no_metrics.metrics.clear();
  EnqueueBatch(no_metrics);
  // An empty data object still counts as a data object, so this is the only batch of the five that
  // is posted; null data and no metrics are not.
  model::Batch empty_data = MakeBatch("empty-data", now_);
  empty_data.metrics[0].data = nlohmann::json::object();
  EnqueueBatch(empty_data);

  DrainResult r = uploader_->Drain(Context::Background(), 10);

  EXPECT_EQ(r.uploaded, 1);
  EXPECT_EQ(PostedBatchIds(), std::vector<std::string>{"empty-data"});
  auto q = QuarantinedBatchesOf(r.err);
  ASSERT_TRUE(q) << r.err.message();
  EXPECT_EQ(q->batch_ids,
            (std::vector<std::string>{"broken", "other-agent", "null-data", "no-metrics"}));
  auto broken = Quarantined(not_batch);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->last_error.rfind("invalid persisted batch JSON: ", 0), 0u);
  // The identity reason names both the collected ids and this agent's ids, so the record explains
  // itself without the config.
  EXPECT_EQ(Quarantined(other_key)->last_error,
            "persisted batch failed identity validation: it was collected as agent_id=agent-2 "
            "server_id=" +
                std::string(kServer) + ", and this agent is agent_id=" + std::string(kAgent) +
                " server_id=" + std::string(kServer));
  EXPECT_EQ(Quarantined(null_key)->last_error,
            "persisted batch failed identity or metric validation");
  // The quarantine error lists ids in drain order, and its reasons follow in the same order inside
  // the parentheses.
  EXPECT_EQ(r.err.message().rfind("quarantined 4 terminal batch(es): broken, other-agent, "
                                  "null-data, no-metrics (invalid persisted batch JSON: ",
                                  0),
            0u)
      << r.err.message();
}

// A batch with both ids empty takes the uploader's identity and is posted; a batch with only one
// id empty, or with other ids, is quarantined without a request.
TEST_F(UploaderTest, BatchesCollectedBeforeEnrollmentTakeTheEnrolledIdentity) {
  fc_.Handle("POST", std::string(kResults),
             [](const RecordedRequest&) { return ScriptedReply::Json(200, R"({"ok":true})"); });
  model::Batch early = MakeBatch("before-enrollment", now_);
  early.agent_id.clear();
  early.server_id.clear();
  const uint64_t early_key = EnqueueBatch(early);
  model::Batch half = MakeBatch("server-only", now_);
  half.agent_id.clear();
  const uint64_t half_key = EnqueueBatch(half);
  model::Batch other = MakeBatch("other-agent", now_);
  other.agent_id = "agent-2";
  other.server_id = "server-2";
  const uint64_t other_key = EnqueueBatch(other);

  DrainResult r = uploader_->Drain(Context::Background(), 10);

  EXPECT_EQ(r.uploaded, 1);
  const auto reqs = fc_.RequestsTo("POST", kResults);
  ASSERT_EQ(reqs.size(), 1u);
  const nlohmann::json posted = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(posted["batch_id"], "before-enrollment");
  EXPECT_EQ(posted["agent_id"], kAgent);
  EXPECT_EQ(posted["server_id"], kServer);
  EXPECT_FALSE(Active(early_key));
  EXPECT_FALSE(Quarantined(early_key));
  EXPECT_TRUE(Quarantined(half_key)) << "a half-filled identity is not this machine's";
  EXPECT_TRUE(Quarantined(other_key));
}

// With empty ids on the uploader, a batch collected under any other ids is posted unchanged. The
// client itself still carries kAgent.
TEST_F(UploaderTest, EmptyIdentitySwitchesTheIdentityCheckOff) {
  fc_.Handle("POST", std::string(kResults),
             [](const RecordedRequest&) { return ScriptedReply::Json(200, R"({"ok":true})"); });
  uploader_ = MakeUploader(fc_.base_url(), "", "");
  model::Batch other = MakeBatch("other-agent", now_);
  other.agent_id = "agent-2";
  other.server_id = "server-9";
  EnqueueBatch(other);
  DrainResult r = uploader_->Drain(Context::Background(), 10);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.uploaded, 1);
}

// --- generations, leases, cancellation ---------------------------------------

TEST_F(UploaderTest, StaleGenerationSendsNothing) {
  // Two advances leave old_gen behind the current generation; the batch is enqueued only after
  // them.
  const uint64_t old_gen = store_->AdvanceReplayGeneration();
  const uint64_t new_gen = store_->AdvanceReplayGeneration();
  const uint64_t key = EnqueueBatch("b-1");

  // A stale generation fails before any request and leaves the record with no attempt counted.
  DrainResult r = uploader_->DrainGeneration(Context::Background(), 10, old_gen);
  EXPECT_TRUE(Is(r.err, spool::ErrStaleReplayGeneration())) << r.err.message();
  EXPECT_EQ(r.err.message(), "stale spool replay generation");
  EXPECT_EQ(r.uploaded, 0);
  EXPECT_EQ(fc_.RequestCount(), 0u);
  EXPECT_EQ(Active(key)->attempts, 0);

  // A 200 with an empty object body counts as stored, so the record is removed.
  fc_.Enqueue("POST", std::string(kResults), ScriptedReply::Json(200, "{}"));
  r = uploader_->DrainGeneration(Context::Background(), 10, new_gen);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.uploaded, 1);
}

TEST_F(UploaderTest, GenerationMovedDuringThePostLeavesTheRecordAlone) {
  const uint64_t gen = store_->AdvanceReplayGeneration();
  // Moving the generation while the post is in flight makes the drain's generation stale when the
  // reply arrives: the 200 is not applied, b-1 stays queued and b-2 is never posted.
  fc_.Handle("POST", std::string(kResults), [this](const RecordedRequest&) {
    store_->AdvanceReplayGeneration();  // the uploader was replaced meanwhile
    return ScriptedReply::Json(200, "{}");
  });
  const uint64_t a = EnqueueBatch("b-1");
  const uint64_t b = EnqueueBatch("b-2");
  DrainResult r = uploader_->DrainGeneration(Context::Background(), 10, gen);
  EXPECT_TRUE(Is(r.err, spool::ErrStaleReplayGeneration())) << r.err.message();
  EXPECT_EQ(r.uploaded, 0);
  EXPECT_TRUE(Active(a));
  EXPECT_TRUE(Active(b));
  EXPECT_EQ(PostedBatchIds(), std::vector<std::string>{"b-1"});
}

// A context cancelled before the drain starts ends it with ContextCanceled and no request.
TEST_F(UploaderTest, EndedContextStopsBeforeSending) {
  const uint64_t key = EnqueueBatch("b-1");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  DrainResult r = uploader_->Drain(ctx, 10);
  EXPECT_TRUE(Is(r.err, ContextCanceled()));
  EXPECT_EQ(fc_.RequestCount(), 0u);
  EXPECT_EQ(Active(key)->attempts, 0);
}

TEST_F(UploaderTest, ContextEndingDuringThePostIgnoresTheReply) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The handler keeps its own copy of the cancel function, since it runs after this scope has
  // moved on to the drain.
  CancelFunc cancel_fn = cancel;
  // Cancelling inside the handler ends the context while the post is in flight; the 500 that
  // follows is then not used to defer the record.
  fc_.Handle("POST", std::string(kResults), [cancel_fn](const RecordedRequest&) {
    cancel_fn();
    return ScriptedReply::Json(500, "late");
  });
  const uint64_t key = EnqueueBatch("b-1");
  DrainResult r = uploader_->Drain(ctx, 10);
  EXPECT_TRUE(Is(r.err, ContextCanceled())) << r.err.message();
  auto rec = Active(key);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->attempts, 0);
  EXPECT_FALSE(rec->next_attempt_at);
}

// An empty queue is a normal drain: no error, nothing uploaded, no request.
TEST_F(UploaderTest, EmptyQueueIsNoError) {
  DrainResult r = uploader_->Drain(Context::Background(), 10);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.uploaded, 0);
  EXPECT_EQ(fc_.RequestCount(), 0u);
}

// --- retry delays and error bodies ---------------------------------------------

TEST(ParseRetryAfter, SecondsAndDates) {
  // Whole seconds are held between 1 s and 24 h (0 becomes 1 s, any larger value including one
  // past 64 bits becomes 24 h); negative, fractional or non-numeric values yield none. Past dates
  // give 1 s, dates beyond a day give 24 h, and impossible dates or non-GMT zones yield none.
  const Time now = FixedNow();
  struct Case {
    std::string value;
    std::optional<nanoseconds> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0", 1s},
      {" 30 ", 30s},
      {"86400", 24h},
      {"86401", 24h},
      {"999999", 24h},
      {"99999999999999999999999", 24h},  // beyond 64 bits
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {HttpDate(now + 10min), 10min},
      {HttpDate(now - 1h), 1s},
      {HttpDate(now + 48h), 24h},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 1s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 1s},
      {"Sun Nov  6 08:49:37 1994", 1s},
      {"Sun, 31 Feb 2099 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
      // Years the nanosecond clock does not reach (it spans 1677 to 2262).
      {"Tue, 14 Nov 4399 22:15:00 GMT", 24h},
      {"Fri Dec 31 23:59:59 9999", 24h},
      {"Mon, 01 Jan 0001 00:00:00 GMT", 1s},
      {"Monday, 01-Jan-00 00:00:00 GMT", 1s},
  };
  // No reply Date is given here, so every date counts from now.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
  }
  // The three date forms give the same instant.
  const Time when = std::chrono::sys_days{std::chrono::year{2031} / 3 / 4} + 5h + 6min + 7s;
  const Time before = when - 90s;
  EXPECT_EQ(ParseRetryAfter("Tue, 04 Mar 2031 05:06:07 GMT", before), nanoseconds(90s));
  EXPECT_EQ(ParseRetryAfter("Tuesday, 04-Mar-31 05:06:07 GMT", before), nanoseconds(90s));
  EXPECT_EQ(ParseRetryAfter("Tue Mar  4 05:06:07 2031", before), nanoseconds(90s));
}

// A date in Retry-After is the controller's clock: it counts from the same
// reply's Date, whatever this host's clock says; without a usable Date, from
// the host's clock.
TEST(ParseRetryAfter, DatesCountFromTheReplysOwnDate) {
  // With a valid Date only the difference Retry-After minus Date counts: a Date 40 h ahead still
  // gives 20 s, a Date decades old makes the difference exceed a day and clamps to 24 h, and a
  // Retry-After at or before the Date gives the 1 s floor. Plain seconds ignore Date, and an
  // empty, unreadable or impossible Date falls back to now.
  const Time now = FixedNow();
  struct Case {
    std::string value;
    std::string date;
    nanoseconds want;
  };
  const std::vector<Case> cases = {
      {HttpDate(now + 6h + 20s), HttpDate(now + 6h), 20s},  // controller ahead
      {HttpDate(now - 6h + 20s), HttpDate(now - 6h), 20s},  // controller behind
      {HttpDate(now + 40h + 20s), HttpDate(now + 40h), 20s},
      {HttpDate(now + 6h + 20s), "  " + HttpDate(now + 6h) + " ", 20s},
      {HttpDate(now + 6h + 20s), "Sunday, 06-Nov-94 08:49:37 GMT", 24h},
      {"Tue, 04 Mar 2031 05:06:07 GMT", "Tue Mar  4 05:05:37 2031", 30s},
      {HttpDate(now + 6h), HttpDate(now + 6h), 1s},
      {HttpDate(now + 5h), HttpDate(now + 6h), 1s},
      {HttpDate(now + 6h + 48h), HttpDate(now + 6h), 24h},
      {"Fri Dec 31 23:59:59 9999", "Mon, 01 Jan 0001 00:00:00 GMT", 24h},
      {"Mon, 01 Jan 0001 00:00:00 GMT", "Fri Dec 31 23:59:59 9999", 1s},
      {"30", HttpDate(now + 6h), 30s},
      // No usable Date: the host's clock.
      {HttpDate(now + 10min), "", 10min},
      {HttpDate(now + 10min), "yesterday", 10min},
      {HttpDate(now + 10min), "Sun, 31 Feb 2099 08:49:37 GMT", 10min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now, c.date), c.want) << c.value << " / " << c.date;
  }
}

// The base is 2 s doubled per stored attempt, capped at 300 s: 0 gives 2 s, 5 gives 64 s, 7 gives
// 256 s and 8 would give 512 s, so it is capped. Each delay lies between half the base (at least 1
// s) and the base, and repeats for the same record.
TEST(FallbackRetryDelay, JitteredWithinItsBaseAndStable) {
  const std::vector<std::pair<int64_t, seconds>> bases = {
      {0, 2s}, {1, 4s}, {2, 8s}, {5, 64s}, {7, 256s}, {8, 300s}, {50, 300s}, {1000000, 300s}};
  for (const auto& [attempts, base] : bases) {
    for (uint64_t key = 1; key <= 20; ++key) {
      spool::Record rec{.key = key, .batch_id = "batch-" + std::to_string(key)};
      rec.attempts = attempts;
      const nanoseconds d = FallbackRetryDelay(rec);
      EXPECT_GE(d, std::max<nanoseconds>(base / 2, 1s)) << attempts;
      EXPECT_LE(d, nanoseconds(base)) << attempts;
      EXPECT_EQ(d, FallbackRetryDelay(rec));
    }
  }
  // Different records spread out.
  spool::Record a{.key = 1, .batch_id = "x"};
  spool::Record b{.key = 2, .batch_id = "x"};
  a.attempts = b.attempts = 8;
  EXPECT_NE(FallbackRetryDelay(a), FallbackRetryDelay(b));
}

TEST(ControllerErrorInfo, ReadsCodeAndDetail) {
  // A status error wrapped once, so the lookup has to walk the error chain to find the body.
  auto status = [](int code, std::string body) {
    return Wrap("post", client::MakeStatusError({code, "", "POST", "u", std::move(body)}));
  };
  struct Case {
    Error err;
    std::string code, detail;
    bool found;
  };
  // A body that is not a JSON object, or a code that is not a string, yields nothing found. An
  // outer code wins over a nested one, and a nested detail object gives its message or detail
  // text; both values come out trimmed and lower-cased.
  const std::vector<Case> cases = {
      {Error::New("transport"), "", "", false},
      {status(409, ""), "", "", false},
      {status(409, "not json"), "", "", false},
      {status(409, R"(["code"])"), "", "", false},
      {status(409, R"({"code":5})"), "", "", false},
      {status(409, R"({"code":" Host_Results_In_Progress "})"), "host_results_in_progress", "",
       true},
      {status(409, R"({"detail":"  Some Text "})"), "", "some text", true},
      {status(409, R"({"code":"outer","detail":{"code":"inner","message":"M"}})"), "outer", "m",
       true},
      {status(409, R"({"detail":{"code":"inner","detail":"D"}})"), "inner", "d", true},
      {status(409, R"({"detail":null})"), "", "", false},
  };
  for (const auto& c : cases) {
    ControllerErrorInfo info = ControllerErrorInfoOf(c.err);
    EXPECT_EQ(info.code, c.code) << c.err.message();
    EXPECT_EQ(info.detail, c.detail) << c.err.message();
    EXPECT_EQ(info.found, c.found) << c.err.message();
  }
}

TEST(ErrorKinds, TextsAndReachableParts) {
  Error cause = client::MakeStatusError({429, "429 Too Many Requests", "POST", "u", ""});
  // 90 s + 400 µs is rounded to milliseconds only in the text (1m30s); RetryAfterOf still returns
  // the exact value.
  Error r = MakeRetryableError(cause, 90s + 400us);
  EXPECT_EQ(r.message(), cause.message() + "; retry after 1m30s");
  EXPECT_TRUE(IsRetryable(Wrap("drain", r)));
  EXPECT_TRUE(client::IsStatus(r, 429));
  EXPECT_EQ(RetryAfterOf(Wrap("drain", r)), nanoseconds(90s + 400us));
  // same() checks that the cause held inside is that very error, not an equal copy.
  EXPECT_TRUE(RetryableCauseOf(r).same(cause));
  EXPECT_EQ(MakeRetryableError(Error::New("x"), 1500ms).message(), "x; retry after 1.5s");
  EXPECT_FALSE(RetryAfterOf(cause));
  EXPECT_FALSE(IsNonRetryable(r));

  Error q = MakeQuarantinedBatchError({"a", "b"}, {"r1", "r2"});
  EXPECT_EQ(q.message(), "quarantined 2 terminal batch(es): a, b (r1; r2)");
  // With no reasons the text has no parenthesised part.
  EXPECT_EQ(MakeQuarantinedBatchError({"a"}, {}).message(), "quarantined 1 terminal batch(es): a");
  // A quarantine joined with another error is still found, so the drain's caller skips backoff for
  // it.
  EXPECT_TRUE(IsNonRetryable(Join({Error::New("other"), q})));
  EXPECT_FALSE(IsRetryable(q));
}

// --- the other controller calls --------------------------------------------------

TEST_F(UploaderTest, HeartbeatRepliesAndErrors) {
  // The three queued replies answer the three calls in order: success, 404, then 401.
  const std::string path(client::kHeartbeatPath);
  fc_.Enqueue("POST", path,
              ScriptedReply::Json(200, R"({"ok":true,"config_etag":"e1","accepts_gzip":true})"));
  fc_.Enqueue("POST", path, ScriptedReply::Json(404, "{}"));
  fc_.Enqueue("POST", path, ScriptedReply::Json(401, R"({"error":"bad key"})"));

  model::Heartbeat hb;
  hb.version = "1.2.3";
  model::HeartbeatResponse resp;
  ASSERT_TRUE(uploader_->SendHeartbeat(Context::Background(), hb, &resp).ok());
  EXPECT_TRUE(resp.ok);
  EXPECT_EQ(resp.config_etag, "e1");
  EXPECT_TRUE(resp.accepts_gzip);
  auto sent = fc_.RequestsTo("POST", path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["version"], "1.2.3");

  Error err = uploader_->SendHeartbeat(Context::Background(), hb, &resp);
  EXPECT_TRUE(Is(err, ErrHeartbeatEndpointUnavailable()));
  EXPECT_EQ(err.message(), "agent heartbeat endpoint is not available on this controller yet");
  EXPECT_FALSE(client::IsStatus(err, 404));
  EXPECT_TRUE(IsEndpointUnavailable(err));
  // After the 404 nothing was decoded, so the response that held the first call's values is back
  // to all zero.
  EXPECT_FALSE(resp.ok);

  err = uploader_->SendHeartbeat(Context::Background(), hb, &resp);
  EXPECT_TRUE(client::IsUnauthorized(err)) << err.message();
}

TEST_F(UploaderTest, CommandPollReturnsTheListAsGiven) {
  const std::string path(client::kCommandsPollPath);
  // has_commands is not looked at: true with an empty list gives no commands, and false with two
  // entries gives both.
  fc_.Enqueue("POST", path, ScriptedReply::Json(200, R"({"has_commands":true,"commands":[]})"));
  fc_.Enqueue("POST", path, ScriptedReply::Json(200, R"({"has_commands":false,"commands":[
      {"id":"c1","command":"collect_now","params":null},{"id":"c2","command":"ping"}]})"));
  fc_.Enqueue("POST", path, ScriptedReply::Json(404, ""));
  fc_.Enqueue("POST", path, ScriptedReply::Json(500, "down"));

  auto cmds = uploader_->PollCommands(Context::Background());
  ASSERT_TRUE(cmds.ok()) << cmds.error().message();
  EXPECT_TRUE(cmds->empty());
  cmds = uploader_->PollCommands(Context::Background());
  ASSERT_TRUE(cmds.ok());
  ASSERT_EQ(cmds->size(), 2u);
  EXPECT_EQ((*cmds)[0].id, "c1");
  EXPECT_EQ((*cmds)[1].command, "ping");
  cmds = uploader_->PollCommands(Context::Background());
  EXPECT_TRUE(Is(cmds.error(), ErrCommandEndpointUnavailable()));
  EXPECT_EQ(cmds.error().message(),
            "agent command endpoint is not available on this controller yet");
  cmds = uploader_->PollCommands(Context::Background());
  EXPECT_TRUE(client::IsStatus(cmds.error(), 500));

  // Each poll is sent without a body.
  for (const auto& req : fc_.RequestsTo("POST", path)) EXPECT_EQ(req.raw_body, "");
}

TEST_F(UploaderTest, CommandResultIdStaysInOneSegment) {
  fc_.SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  model::CommandResult res;
  res.success = false;
  res.error_message = "nope";
  // Every character that could end the segment or start a query or fragment is percent-encoded,
  // and '%' itself becomes %25, so "%2F" arrives as %252F and the query stays empty.
  ASSERT_TRUE(uploader_->SendCommandResult(Context::Background(), "a/../b?x=1#f%2F", res).ok());
  auto reqs = fc_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/agents/commands/a%2F..%2Fb%3Fx%3D1%23f%252F/result");
  EXPECT_EQ(reqs[0].query, "");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["error_message"], "nope");

  // A 404 on the command-result post is returned as the plain status error; only the poll and the
  // heartbeat replace it.
  fc_.SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(404, "{}"); });
  Error err = uploader_->SendCommandResult(Context::Background(), "c1", res);
  EXPECT_TRUE(client::IsStatus(err, 404)) << "only the poll translates 404";
}

// The upload names another agent and server, and the post carries the uploader's ids in their
// place.
TEST_F(UploaderTest, CaptureReportCarriesTheUploadersIds) {
  const std::string path(client::kNetworkCapturePath);
  fc_.Enqueue("POST", path, ScriptedReply::Json(200, "{}"));
  model::NetworkCaptureUpload up;
  up.capture_id = "cap-1";
  up.agent_id = "someone-else";
  up.server_id = "elsewhere";
  up.status = "running";
  ASSERT_TRUE(uploader_->SendNetworkCapture(Context::Background(), up).ok());
  auto reqs = fc_.RequestsTo("POST", path);
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["agent_id"], kAgent);
  EXPECT_EQ(body["server_id"], kServer);
  EXPECT_EQ(body["capture_id"], "cap-1");
}

TEST_F(UploaderTest, DiagnosticsPostsTheRecord) {
  const std::string path(client::kDiagnosticsPath);
  fc_.Enqueue("POST", path, ScriptedReply::Json(200, "{}"));
  fc_.Enqueue("POST", path, ScriptedReply::Json(503, "busy"));
  model::DiagnosticsRequest req;
  req.agent_id = kAgent;
  req.file_name = "agent.log";
  req.file_size = 42;
  req.sha256 = std::string(64, 'a');
  ASSERT_TRUE(uploader_->RegisterDiagnostics(Context::Background(), req).ok());
  auto body = nlohmann::json::parse(fc_.RequestsTo("POST", path)[0].body);
  EXPECT_EQ(body["file_name"], "agent.log");
  EXPECT_EQ(body["file_size"], 42);
  // A 503 comes back as the plain status error after one request, since these calls make no
  // retries.
  EXPECT_TRUE(client::IsStatus(uploader_->RegisterDiagnostics(Context::Background(), req), 503));
  // Client() returns the same client each time, the one pointed at the fake controller.
  EXPECT_EQ(uploader_->Client().get(), uploader_->Client().get());
  EXPECT_EQ(uploader_->Client()->base_url(), fc_.base_url());
}

}  // namespace
}  // namespace tavrune::uploader
