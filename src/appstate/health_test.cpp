/*
 * Tests the health text functions. Healthy builds a Snapshot in which no rule holds, and each
 * table case edits one thing and expects its rule to win. Mut gives write access to the Status the
 * snapshot points to. AllServerCollectorsOff leaves only inventory enabled. Further tests check
 * the staleness boundary, LatestTime, byte formatting and age formatting.
 */
#include "appstate/health.h"

#include <gtest/gtest.h>

namespace tavrune::appstate {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time{} + 1'800'000'000s;  // 2027; nanoseconds since 1970 hold it

// A healthy, fresh record: every rule's condition is false.
Snapshot Healthy() {
  Snapshot s;
  s.Now = kNow;
  auto st = std::make_shared<model::Status>();
  st->auth_state = "ok";
  // Times 10 seconds old sit well inside the 180-second floor, since every interval is at most 60.
  st->last_heartbeat = kNow - 10s;
  st->last_collection = kNow - 10s;
  s.Status = st;
  s.Controller = {"https://c", true, true, "reporting", ""};
  s.Config.HeartbeatIntervalSeconds = 30;
  s.Config.UploadIntervalSeconds = 60;
  s.Config.CollectIntervalSeconds = 60;
  // A non-apm profile with every server collector on keeps the collector rule false; inventory is
  // not one of the server collectors.
  s.Config.MonitoringProfile = "infrastructure";
  for (const char* k : {"cpu", "memory", "filesystem", "disk_io", "network", "processes",
                        "services", "event_log", "inventory"}) {
    s.Config.CollectorEnabled[k] = true;
  }
  return s;
}

model::Status& Mut(Snapshot& s) {
  // Status holds a const model::Status, so the cast is needed to edit it. The object was created
  // non-const by make_shared, so writing through the cast is defined.
  return const_cast<model::Status&>(*s.Status);
}

void AllServerCollectorsOff(Snapshot& s) {
  // Sets inventory true and every other key false, so no server collector stays enabled.
  for (auto& [k, v] : s.Config.CollectorEnabled) v = (k == "inventory");
}

TEST(HealthTextTest, FirstRuleThatHoldsDecides) {
  struct Case {
    const char* label;
    std::function<void(Snapshot&)> edit;
    Health want;
  } cases[] = {
      {"healthy", [](Snapshot&) {}, {"Healthy", "ok"}},
      {"service stopped beats a fresh record",
       [](Snapshot& s) { s.Service = {"TavruneAgent", "Stopped", "Automatic", true, false, ""}; },
       {"Service stopped", "bad"}},
      {"service query failed",
       [](Snapshot& s) { s.Service = {"TavruneAgent", "", "", true, false, "denied"}; },
       {"Service stopped", "bad"}},
      {"service paused",
       [](Snapshot& s) { s.Service = {"TavruneAgent", "Paused", "", true, false, ""}; },
       {"Service paused", "bad"}},
      {"per-user: service not installed",
       [](Snapshot& s) { s.Service = {"TavruneAgent", "Not installed", "", false, false, ""}; },
       {"Healthy", "ok"}},
      {"no record", [](Snapshot& s) { s.Status.reset(); }, {"Waiting for agent", "warn"}},
      {"stale",
       [](Snapshot& s) {
         // 181 s is past the 180 s limit, and clearing the collection time leaves the heartbeat as
         // the newest time.
         Mut(s).last_heartbeat = kNow - 181s;
         Mut(s).last_collection.reset();
       },
       {"Agent stale", "warn"}},
      {"unenrolled with fresh heartbeats",
       [](Snapshot& s) { Mut(s).auth_state = "unenrolled"; },
       {"Pending authorization", "warn"}},
      {"pending",
       [](Snapshot& s) { Mut(s).auth_state = "pending"; },
       {"Pending authorization", "warn"}},
      {"revoked",
       [](Snapshot& s) { Mut(s).auth_state = "revoked"; },
       {"Authorization revoked", "bad"}},
      {"unauthorized",
       [](Snapshot& s) { Mut(s).auth_state = "unauthorized"; },
       {"Authorization required", "bad"}},
      {"auth words are case-sensitive",
       [](Snapshot& s) { Mut(s).auth_state = "Revoked"; },
       {"Healthy", "ok"}},
      {"controller unknown",
       [](Snapshot& s) {
         s.Controller = {"", false, false, "connecting", ""};
       },
       {"Connecting", "warn"}},
      {"controller unreachable",
       [](Snapshot& s) {
         s.Controller = {"", false, true, "unreachable", "x"};
       },
       {"Controller unreachable", "bad"}},
      {"no heartbeat yet",
       [](Snapshot& s) { Mut(s).last_heartbeat.reset(); },
       {"Connecting", "warn"}},
      {"config error",
       [](Snapshot& s) { Mut(s).last_config_error = "bad sig"; },
       {"Configuration degraded", "bad"}},
      {"collector error",
       [](Snapshot& s) { Mut(s).collector_errors["disk_io"] = "x"; },
       {"Collector degraded", "bad"}},
      {"combined with server collectors off",
       [](Snapshot& s) {
         s.Config.MonitoringProfile = "combined";
         AllServerCollectorsOff(s);
       },
       {"Server collectors disabled", "bad"}},
      {"apm with all off",
       [](Snapshot& s) {
         s.Config.MonitoringProfile = "apm";
         AllServerCollectorsOff(s);
       },
       {"Healthy", "ok"}},
      {"empty collector map never disables",
       [](Snapshot& s) { s.Config.CollectorEnabled.clear(); },
       {"Healthy", "ok"}},
      {"missing keys count as off",
       [](Snapshot& s) {
         // The server collector keys are missing entirely, which shows that absent keys count as
         // off.
         s.Config.CollectorEnabled = {{"inventory", true}};
       },
       {"Server collectors disabled", "bad"}},
      {"upload error with a queue",
       [](Snapshot& s) {
         Mut(s).last_upload_error = "503";
         // The upload error is checked before queue depth, so "Spooling locally" wins over "Queue
         // draining".
         s.Spool.Depth = 5;
       },
       {"Spooling locally", "warn"}},
      {"queue draining", [](Snapshot& s) { s.Spool.Depth = 5; }, {"Queue draining", "warn"}},
  };
  // Each case starts from a fresh Healthy snapshot, so one case's edits never reach the next.
  for (const auto& c : cases) {
    Snapshot s = Healthy();
    c.edit(s);
    EXPECT_EQ(HealthText(s), c.want) << c.label;
  }
}

TEST(StatusIsStaleTest, LimitFollowsTheLongestInterval) {
  Snapshot s = Healthy();
  Mut(s).last_collection.reset();
  // With every interval at 60 or below, the limit is max(60 + 120, 180) = 180 s. So exactly 180 s
  // is not stale, and 1 ns more is.
  Mut(s).last_heartbeat = kNow - 180s;
  EXPECT_FALSE(StatusIsStale(s)) << "an age equal to the limit is not stale";
  Mut(s).last_heartbeat = kNow - 180s - 1ns;
  EXPECT_TRUE(StatusIsStale(s));
  // The limit becomes 300 + 120 = 420 s, so the boundary moves from 180 s to 420 s.
  s.Config.CollectIntervalSeconds = 300;
  Mut(s).last_heartbeat = kNow - 420s;
  EXPECT_FALSE(StatusIsStale(s));
  Mut(s).last_heartbeat = kNow - 421s;
  EXPECT_TRUE(StatusIsStale(s));

  // A snapshot published 10 minutes ago, status times older still.
  Snapshot p = Healthy();
  // The 600 s-old publication is the newest time, and it is older than the 180 s limit.
  p.PublishedAt = kNow - 600s;
  Mut(p).last_heartbeat = kNow - 900s;
  Mut(p).last_collection = kNow - 900s;
  EXPECT_TRUE(StatusIsStale(p));
  // Without any time there is nothing to judge.
  Mut(p).last_heartbeat.reset();
  Mut(p).last_collection.reset();
  // A zero PublishedAt is skipped, which leaves no candidate time at all.
  p.PublishedAt = Time{};
  EXPECT_FALSE(StatusIsStale(p));
  p.Status.reset();
  EXPECT_FALSE(StatusIsStale(p));
}

TEST(LatestTimeTest, SkipsAbsentAndZeroTimes) {
  EXPECT_FALSE(LatestTime({}));
  EXPECT_FALSE(LatestTime({std::nullopt, Time{}}));
  // The absent and zero entries are skipped, and the largest remaining time wins.
  EXPECT_EQ(LatestTime({kNow - 5s, std::nullopt, kNow, Time{}, kNow - 1s}), kNow);
}

TEST(BytesTest, Table) {
  const int64_t tb = int64_t{1} << 40;
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{-1, "0 B"},      {0, "0 B"},          {1023, "1023 B"},
               {1024, "1.0 KB"}, {1536, "1.5 KB"},    {10239, "10.0 KB"},
               {10240, "10 KB"}, {1048576, "1.0 MB"}, {tb * 1024, "1024 TB"}};
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.n), c.want) << c.n;
}

TEST(DurationAgoTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{59900ms, "59s"}, {60s, "1m"}, {3599s, "59m"}, {47h + 59min, "47h"},
               {48h, "2d"},      {-5s, "0s"}, {0s, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationAgo(c.d), c.want) << c.d.count();
  EXPECT_EQ(TimeAgo(std::nullopt, kNow), "-");
  EXPECT_EQ(TimeAgo(Time{}, kNow), "-");
  // 90 seconds truncates to whole minutes, giving "1m".
  EXPECT_EQ(TimeAgo(kNow - 90s, kNow), "1m");
}

}  // namespace
}  // namespace tavrune::appstate
