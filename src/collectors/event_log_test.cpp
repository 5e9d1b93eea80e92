/*
 * Tests query building, the validation messages and the collector against a fake counter. Settings
 * builds a configuration from optional filters, channels, levels and a look-back, and Labels
 * reduces queries to channel:level strings for comparison. The cases cover defaults and level case
 * folding, and the splitting of event IDs across XPath parts. They also cover every validation
 * rule with its exact message and Collect's metrics and error keys. Finally they check the early
 * stop on a broken rule and cancellation between queries.
 */
#include "collectors/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrune::collectors {
namespace {

// Defaults give no channels or levels and a five-minute look-back; nullopt leaves filters absent
// so channels and levels apply.
config::EventLogConfig Settings(std::optional<std::vector<config::EventLogFilter>> filters,
                                std::vector<std::string> channels = {},
                                std::vector<std::string> levels = {}, int64_t lookback = 5) {
  config::EventLogConfig s;
  s.filters = std::move(filters);
  s.channels = std::move(channels);
  s.levels = std::move(levels);
  s.lookback_minutes = lookback;
  return s;
}

std::vector<std::string> Labels(const std::vector<EventLogQuerySpec>& queries) {
  std::vector<std::string> out;
  for (const auto& q : queries) out.push_back(q.query.channel + ":" + q.level);
  return out;
}

// With nothing set, the defaults give System then Application, each with critical, error and
// warning, in that order.
TEST(EventLogQueriesTest, DefaultsAndLevelWords) {
  auto six = EventLogQueries(Settings(std::nullopt));
  ASSERT_TRUE(six.ok()) << six.error().message();
  EXPECT_EQ(Labels(*six), (std::vector<std::string>{"System:critical", "System:error",
                                                    "System:warning", "Application:critical",
                                                    "Application:error", "Application:warning"}));
  // Query 1 is System:error: level 2, one part with no IDs, and a 5-minute window of 300000 ms.
  ASSERT_EQ((*six)[1].query.parts.size(), 1u);
  EXPECT_EQ((*six)[1].query.level, 2);
  EXPECT_EQ((*six)[1].query.parts[0].xpath,
            "*[System[Level=2 and TimeCreated[timediff(@SystemTime) <= 300000]]]");

  // The configuration's defaults are written in capitals.
  auto configured = EventLogQueries(config::EventLogConfig{});
  // Equal labels show the configuration's own level words fold to the same lower-case queries.
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(Labels(*configured), Labels(*six));

  // Mixed-case levels map to lower-case labels and their numbers; look-back 0 falls back to 5
  // minutes, hence 300000.
  auto capitals = EventLogQueries(Settings(
      std::vector<config::EventLogFilter>{{"Setup", {"Error", "VERBOSE", "Information"}, {}}}, {},
      {}, 0));
  ASSERT_TRUE(capitals.ok());
  EXPECT_EQ(Labels(*capitals),
            (std::vector<std::string>{"Setup:error", "Setup:verbose", "Setup:information"}));
  EXPECT_EQ((*capitals)[1].query.parts[0].xpath,
            "*[System[Level=5 and TimeCreated[timediff(@SystemTime) <= 300000]]]");
  EXPECT_EQ((*capitals)[0].query.lookback_ms, 300000);

  // An explicit empty filter list overrides the defaults and yields no queries, not an error.
  auto none = EventLogQueries(Settings(std::vector<config::EventLogFilter>{}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(EventLogQueriesTest, IdsGoTwentyToAnXPath) {
  std::vector<int64_t> ids;
  // IDs 1001 to 1045 with a 60-minute window: 45 IDs split 20, 20, 5, and the last part ORs 1041
  // to 1045 inside the 3600000 ms condition.
  for (int i = 1; i <= 45; ++i) ids.push_back(1000 + i);
  auto q = EventLogQueries(
      Settings(std::vector<config::EventLogFilter>{{"System", {"error"}, ids}}, {}, {}, 60));
  ASSERT_TRUE(q.ok()) << q.error().message();
  ASSERT_EQ(q->size(), 1u);
  const auto& parts = (*q)[0].query.parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].ids.size(), 20u);
  EXPECT_EQ(parts[1].ids.size(), 20u);
  EXPECT_EQ(parts[2].ids.size(), 5u);
  EXPECT_EQ(parts[2].xpath,
            "*[System[Level=2 and TimeCreated[timediff(@SystemTime) <= 3600000] and "
            "(EventID=1041 or EventID=1042 or EventID=1043 or EventID=1044 or EventID=1045)]]");
  // Only the ends of the first part are checked: it starts at 1001 and ends at 1020.
  std::string first = parts[0].xpath;
  EXPECT_NE(first.find("(EventID=1001 or EventID=1002 or "), std::string::npos);
  EXPECT_NE(first.find(" or EventID=1020)]]"), std::string::npos);
}

TEST(EventLogQueriesTest, RulesInOrder) {
  using F = config::EventLogFilter;
  // Repeats one filter n times.
  auto filters = [](size_t n, F f) { return std::vector<F>(n, f); };
  // 26 filters of 5 levels total 130 and cross the 128 limit at the 26th (25 give 125).
  std::vector<F> levels130 =
      filters(26, F{"System", {"critical", "error", "warning", "information", "verbose"}, {}});
  std::vector<int64_t> ids64(64, 7);
  // Eight filters of 64 IDs reach exactly 512, which passes; the ninth adds 8, giving 520.
  std::vector<F> ids520 = filters(8, F{"S", {"error"}, ids64});
  ids520.push_back(F{"S", {"error"}, std::vector<int64_t>(8, 7)});

  // The first case has 33 blank-channel, levelless filters; the count check comes first, so only
  // it is reported. The quote case expects the inner quote escaped.
  const std::vector<std::pair<std::vector<F>, std::string>> cases = {
      {filters(33, F{" ", {}, {}}), "event-log policy has 33 filters; maximum is 32"},
      {{F{"System", {"error"}, {}}, F{" \t", {"error"}, {}}},
       "event-log filter 2 has an empty channel"},
      {{F{" System", {"error"}, {}}},
       "event-log filter 1 channel has leading or trailing whitespace"},
      {{F{std::string(257, 'c'), {"error"}, {}}},
       "event-log filter 1 channel is 257 bytes; maximum is 256"},
      {{F{"System", {}, {}}}, "event-log filter 1 has no levels"},
      {{F{"System", {"error", "error", "error", "error", "error", "error"}, {}}},
       "event-log filter 1 has 6 levels; maximum is 5"},
      {levels130, "event-log policy has 130 total levels; maximum is 128"},
      {{F{"System", {"error", "warning "}, {}}},
       "event-log filter 1 level 2 has leading or trailing whitespace"},
      {{F{"System", {std::string(33, 'e')}, {}}},
       "event-log filter 1 level 1 is 33 bytes; maximum is 32"},
      {{F{"System", {"error", "Fatal\"x"}, {}}},
       "event-log filter 1 level \"Fatal\\\"x\" is unsupported"},
      {{F{"System", {"error"}, std::vector<int64_t>(65, 1)}},
       "event-log filter 1 has 65 event IDs; maximum is 64"},
      {ids520, "event-log policy has 520 total event IDs; maximum is 512"},
      {{F{"System", {"error"}, {5, 0}}},
       "event-log filter 1 event ID 0 at position 2 must be between 1 and 2147483647"},
      {{F{"System", {"error"}, {2147483648LL}}},
       "event-log filter 1 event ID 2147483648 at position 1 must be between 1 and 2147483647"},
  };
  for (const auto& [f, want] : cases) {
    auto r = ValidatedEventLogFilters(Settings(f));
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(EventLogCollectorTest, MetricsErrorsAndTheContext) {
  std::vector<std::string> asked;
  // The fake records each query and answers by channel and level number; unmatched queries get a
  // zero count, no samples and no error.
  EventLogCollectorImpl collector([&](const Context&, const platform::EventLogQuery& q) {
    std::string label = q.channel + ":" + std::to_string(q.level);
    asked.push_back(label);
    platform::EventCount c;
    if (q.channel == "System" && q.level == 1) {
      c.count = 3;
      c.sample_ids = {41, 6008, 41};
    } else if (q.channel == "System" && q.level == 2) {
      c.count = 128;
      c.sample_ids = {7000};
      c.error = Error::New("read events: The handle is invalid.");
    } else if (q.channel == "Application" && q.level == 3) {
      c.error = Error::New("query Application: Access is denied.");
    }
    return c;
  });
  std::vector<nlohmann::json> metrics;
  MetricSink sink = [&](std::string_view kind, nlohmann::json data) {
    EXPECT_EQ(kind, "event_log");
    metrics.push_back(std::move(data));
  };
  ErrorMap errors;
  collector.Collect(Context::Background(), sink, errors, Settings(std::nullopt));
  ASSERT_EQ(metrics.size(), 6u);
  EXPECT_EQ(metrics[0], (nlohmann::json{{"log_name", "System"},
                                        {"level", "critical"},
                                        {"event_count", 3},
                                        {"sample_ids", {41, 6008, 41}}}));
  // System:error returned both a count and an error; its metric still carries 128 and the sample.
  EXPECT_EQ(metrics[1]["event_count"], 128);
  EXPECT_EQ(metrics[1]["sample_ids"], nlohmann::json({7000}));
  // System:warning had no samples, so sample_ids is null.
  EXPECT_TRUE(metrics[2]["sample_ids"].is_null());
  EXPECT_EQ(metrics[5], (nlohmann::json{{"log_name", "Application"},
                                        {"level", "warning"},
                                        {"event_count", 0},
                                        {"sample_ids", nullptr}}));
  // Only the two failing queries appear, keyed by channel and level word rather than level number.
  EXPECT_EQ(errors,
            (ErrorMap{{"event_log:System:error", "read events: The handle is invalid."},
                      {"event_log:Application:warning", "query Application: Access is denied."}}));

  // A broken rule: one error, nothing counted.
  asked.clear();
  metrics.clear();
  errors.clear();
  collector.Collect(Context::Background(), sink, errors,
                    Settings(std::vector<config::EventLogFilter>{{"System", {}, {}}}));
  // The counter is never asked because validation fails before any query runs.
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(metrics.empty());
  EXPECT_EQ(errors, (ErrorMap{{"event_log", "event-log filter 1 has no levels"}}));

  // The pass's context ends after the second query: the rest is skipped.
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  // Cancel fires inside the second count. That query still emits, then the check before the third
  // stops the pass. This leaves two metrics and one "event_log" error carrying the context's
  // message.
  EventLogCollectorImpl cancelling(
      [&, cancel = cancel](const Context&, const platform::EventLogQuery&) {
        if (++calls == 2) cancel();
        return platform::EventCount{};
      });
  metrics.clear();
  errors.clear();
  cancelling.Collect(ctx, sink, errors, Settings(std::nullopt));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(metrics.size(), 2u);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors["event_log"], ctx.Err().message());
}

}  // namespace
}  // namespace tavrune::collectors
