// Crash-loop protection over the state file, with a recording stand-in for
// the removal of one target.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "apm/crash_guard.h"
#include "base/fspath.h"
#include "support/temp_dir.h"

namespace tavrune::apm {
namespace {

using namespace std::chrono_literals;
using tavrune::testing::TempDir;

// A fixed instant in whole seconds; only the offsets from it matter.
const Time kT0 = Time{} + std::chrono::seconds(1800000000);

InstrumentationTarget Target(std::string kind, std::string name, bool enabled = true) {
  InstrumentationTarget t;
  t.target_kind = std::move(kind);
  t.target_name = std::move(name);
  // Services get a java runtime, which a later test expects to see in the removal request.
  t.runtime = t.target_kind == "iis_app_pool" ? "" : "java";
  t.process_key = "pk-" + t.target_name;
  t.service_name = t.target_name + "-svc";
  t.environment = "prod";
  t.enabled = enabled;
  t.managed = {{"OTEL_SERVICE_NAME", t.service_name}};
  return t;
}

DiscoveredProcess Worker(int32_t pid, std::string pool_or_service, bool iis) {
  DiscoveredProcess p;
  p.pid = pid;
  p.runtime = iis ? "iis" : "java";
  if (iis) {
    p.iis_app_pool = std::move(pool_or_service);
  } else {
    p.windows_service = std::move(pool_or_service);
  }
  return p;
}

struct Guard {
  TempDir dir;
  std::string path = dir.Join("state/apm-instrumentation.json");
  std::vector<InstrumentationRequest> restored;
  std::vector<std::string> lines;
  // A default-constructed Error means success; a test assigns one here to make every removal fail.
  Error fail;  // returned by the removal when set

  Guard() {
    InstrumentationState s;
    s.version = 2;
    // There is one target for each path through the guard: an enabled pool, an enabled service, a
    // disabled service and an unknown kind.
    for (InstrumentationTarget t :
         {Target("iis_app_pool", "Orders"), Target("windows_service", "Billing"),
          Target("windows_service", "Off", false), Target("other_kind", "Odd")}) {
      s.targets[InstrumentationTargetKey(t.target_kind, t.target_name)] = t;
    }
    EXPECT_FALSE(WriteInstrumentationState(path, s));
  }

  // One observation at `at`; true when a target was rolled back.
  bool Observe(Time at, const std::vector<DiscoveredProcess>& workers) {
    CrashGuardOptions o;
    o.state_path = path;
    o.now = at;
    o.log = [this](std::string_view line) { lines.emplace_back(line); };
    // Mirrors the removal: it reloads the file the guard has just written, disables the record,
    // clears its variables, worker id and history, and writes the file back.
    o.restore = [this](const Context&, const InstrumentationRequest& req) -> Error {
      restored.push_back(req);
      // A set failure returns before the file is touched, so the record the guard persisted stays
      // in place.
      if (fail) return fail;
      // What the removal does to the record: disabled, variables gone.
      InstrumentationState s = LoadInstrumentationState(path);
      InstrumentationTarget& t =
          s.targets[InstrumentationTargetKey(req.target_kind, req.target_name)];
      t.enabled = false;
      t.managed.clear();
      t.previous.clear();
      t.last_pid = 0;
      t.restart_history.clear();
      return WriteInstrumentationState(path, s);
    };
    return GuardInstrumentationCrashLoops(Context::Background(), o, workers);
  }
  InstrumentationTarget Get(const std::string& key) {
    return LoadInstrumentationState(path).targets.at(key);
  }
  // The write time of the state file, compared to tell whether an observation rewrote it.
  std::filesystem::file_time_type Stamp() {
    return std::filesystem::last_write_time(PathFromUtf8(path));
  }
};

TEST(CrashGuardTest, TwoReplacementsSixtySecondsApartRollBack) {
  Guard g;
  // First sight records the worker.
  EXPECT_FALSE(g.Observe(kT0, {Worker(100, "orders", true)}));
  // The key is lowercase while the pool is named Orders, so keys are expected to ignore the case
  // of the name.
  EXPECT_EQ(g.Get("iis_app_pool:orders").last_pid, 100);
  EXPECT_TRUE(g.Get("iis_app_pool:orders").restart_history.empty());

  // The same worker again changes nothing and writes nothing.
  const auto stamp = g.Stamp();
  const std::string before = tavrune::testing::ReadFile(PathFromUtf8(g.path));
  // The pause lets any rewrite show up in the file's write time.
  std::this_thread::sleep_for(20ms);
  // The same id, with the pool name in another case, must change nothing, not even the write time.
  EXPECT_FALSE(g.Observe(kT0 + 60s, {Worker(100, "ORDERS", true)}));
  EXPECT_EQ(g.Stamp(), stamp);
  EXPECT_EQ(tavrune::testing::ReadFile(PathFromUtf8(g.path)), before);

  // A new worker: one replacement in the history.
  EXPECT_FALSE(g.Observe(kT0 + 120s, {Worker(101, "Orders", true)}));
  // This is one replacement after first sight. The history holds only its time, since first sight
  // adds no entry.
  EXPECT_EQ(g.Get("iis_app_pool:orders").last_pid, 101);
  EXPECT_EQ(g.Get("iis_app_pool:orders").restart_history, std::vector<Time>{kT0 + 120s});
  EXPECT_TRUE(g.restored.empty());

  // Another one 60 seconds later: rolled back.
  EXPECT_TRUE(g.Observe(kT0 + 180s, {Worker(102, "Orders", true)}));
  // 180 less 120 is 60 seconds, inside the window, so this second entry reaches the threshold of
  // two.
  ASSERT_EQ(g.restored.size(), 1u);
  const InstrumentationRequest want{false,    "iis",        "pk-Orders", "iis_app_pool",
                                    "Orders", "Orders-svc", "prod",      false};
  EXPECT_EQ(g.restored[0], want);
  const InstrumentationTarget t = g.Get("iis_app_pool:orders");
  EXPECT_FALSE(t.enabled);
  EXPECT_EQ(t.last_error, kMsgCrashLoopRolledBack);
  EXPECT_TRUE(t.restart_history.empty());
  // The removal zeroed the id, but the guard sets it to the current worker after reloading.
  EXPECT_EQ(t.last_pid, 102);
  EXPECT_EQ(g.lines,
            std::vector<std::string>{"APM crash-loop protection restored target=\"Orders\""});
  // The version survives both the removal's rewrite and the guard's reload.
  EXPECT_EQ(LoadInstrumentationState(g.path).version, 2);

  // Rolled back, it is skipped from now on.
  EXPECT_FALSE(g.Observe(kT0 + 240s, {Worker(103, "Orders", true)}));
  // Now disabled, the target is skipped, so no second removal is requested; its rollback message
  // counts as one failure.
  EXPECT_EQ(g.restored.size(), 1u);
  EXPECT_EQ(CountInstrumentationFailures(LoadInstrumentationState(g.path)), 1);
}

TEST(CrashGuardTest, ReplacementsMoreThanTheWindowApartAgeOut) {
  Guard g;
  // Trace: 200 is first sight, and 201 at 60s gives {60s}. 202 comes at 190s, 130 seconds after
  // 60s, so that entry drops.
  EXPECT_FALSE(g.Observe(kT0, {Worker(200, "Billing", false)}));
  EXPECT_FALSE(g.Observe(kT0 + 60s, {Worker(201, "Billing", false)}));
  EXPECT_FALSE(g.Observe(kT0 + 190s, {Worker(202, "Billing", false)}));
  EXPECT_TRUE(g.restored.empty());
  const InstrumentationTarget t = g.Get("windows_service:billing");
  EXPECT_TRUE(t.enabled);
  // The older entry was dropped.
  EXPECT_EQ(t.restart_history, std::vector<Time>{kT0 + 190s});
  EXPECT_EQ(t.last_pid, 202);
  // A third replacement within the window of the second one rolls back, with
  // the service's own runtime.
  EXPECT_TRUE(g.Observe(kT0 + 250s, {Worker(203, "Billing", false)}));
  // 250 less 190 is 60 seconds, so there are two entries and this replacement rolled back.
  ASSERT_EQ(g.restored.size(), 1u);
  EXPECT_EQ(g.restored[0].runtime, "java");
  EXPECT_EQ(g.restored[0].target_kind, "windows_service");
}

TEST(CrashGuardTest, TargetsThatAreNeverTouched) {
  Guard g;
  struct Case {
    const char* label;
    std::vector<DiscoveredProcess> workers;
  } cases[] = {
      {"a pool served by two workers at once",
       {Worker(300, "Orders", true), Worker(301, "Orders", true)}},
      {"no running worker", {}},
      {"a pool name on a process that is not an IIS worker", {[] {
         // A dotnet process carrying a pool name is neither an IIS worker nor a named service, so
         // WorkersByTarget drops it.
         DiscoveredProcess p = Worker(302, "Orders", true);
         p.runtime = "dotnet";
         return p;
       }()}},
      {"a disabled target", {Worker(303, "Off", false)}},
      {"a target of another kind", {Worker(304, "Odd", false)}},
      {"no process id", {Worker(0, "Billing", false)}},
  };
  const std::string before = tavrune::testing::ReadFile(PathFromUtf8(g.path));
  // Three rounds 60 seconds apart would build a history if any case were tracked. The file must
  // stay byte-identical, so not even a first sighting may be recorded.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_FALSE(g.Observe(kT0 + std::chrono::seconds(60 * round), c.workers));
    }
  }
  EXPECT_TRUE(g.restored.empty());
  EXPECT_EQ(tavrune::testing::ReadFile(PathFromUtf8(g.path)), before);
}

TEST(CrashGuardTest, AFailedRollbackKeepsTheTargetEnabledWithItsError) {
  Guard g;
  g.fail = Error::New("service manager refused");
  // 400 is first sight, 401 gives {60s} and 402 gives {60s, 120s}. The threshold is reached on the
  // third call, and the removal fails.
  EXPECT_FALSE(g.Observe(kT0, {Worker(400, "Billing", false)}));
  EXPECT_FALSE(g.Observe(kT0 + 60s, {Worker(401, "Billing", false)}));
  EXPECT_FALSE(g.Observe(kT0 + 120s, {Worker(402, "Billing", false)}));
  ASSERT_EQ(g.restored.size(), 1u);
  InstrumentationTarget t = g.Get("windows_service:billing");
  EXPECT_TRUE(t.enabled);
  EXPECT_EQ(t.last_error,
            "Crash-loop protection could not restore the target: service manager refused");
  EXPECT_EQ(t.last_pid, 402);
  // The failure path keeps the history and the new worker id.
  EXPECT_EQ(t.restart_history, (std::vector<Time>{kT0 + 60s, kT0 + 120s}));
  EXPECT_EQ(g.lines, std::vector<std::string>{
                         "APM crash-loop rollback failed target=\"Billing\": service manager "
                         "refused"});
  // It is tried again at the next replacement.
  g.fail = Error();
  // Both older entries are within 120 seconds of 180s, so the history has three entries and the
  // retry succeeds.
  EXPECT_TRUE(g.Observe(kT0 + 180s, {Worker(403, "Billing", false)}));
  EXPECT_EQ(g.Get("windows_service:billing").last_error, kMsgCrashLoopRolledBack);
}

TEST(CrashGuardTest, AnUnreadableStateGuardsNothing) {
  TempDir dir;
  // With an unparseable state file nothing is guarded: the removal is never called and the file is
  // left as it was.
  const std::string path = dir.WriteFile("state.json", "{not json");
  CrashGuardOptions o;
  o.state_path = path;
  o.now = kT0;
  bool called = false;
  o.restore = [&](const Context&, const InstrumentationRequest&) {
    called = true;
    return Error();
  };
  EXPECT_FALSE(
      GuardInstrumentationCrashLoops(Context::Background(), o, {Worker(1, "Orders", true)}));
  EXPECT_FALSE(called);
  EXPECT_EQ(tavrune::testing::ReadFile(PathFromUtf8(path)), "{not json");
}

TEST(CrashGuardTest, CountsTargetsWithAnError) {
  InstrumentationState s;
  s.targets["a"] = Target("windows_service", "A");
  s.targets["a"].last_error = "   ";
  s.targets["b"] = Target("windows_service", "B", false);
  s.targets["b"].last_error = "failed before";
  s.targets["c"] = Target("iis_app_pool", "C");
  s.targets["c"].last_error = "x";
  s.targets["d"] = Target("iis_app_pool", "D");
  // Whitespace alone counts as blank. The disabled B still counts and D has no error, so the total
  // is two.
  EXPECT_EQ(CountInstrumentationFailures(s), 2);
  EXPECT_EQ(CountInstrumentationFailures(InstrumentationState{}), 0);
}

}  // namespace
}  // namespace tavrune::apm
