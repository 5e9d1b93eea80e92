/*
 * Runs ServicesCollector against FakeManager through a Harness whose opener counts opens, whose
 * lister counts closes and records config queries, and whose clock only the tests move. Each test
 * sets the manager's entries and configs, calls Run once per pass and checks the emitted metrics,
 * inventory and errors. The tests cover which services are reported on first and later passes, the
 * age and pruning of the config cache, open and enumerate failures, empty lists, the state and
 * start-mode words, the worst-case payload size of watchlist placeholders, and the quiet period
 * after a timeout.
 */
#include "collectors/services.h"

#include "collectors/processes.h"
#include "config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavrune::collectors {
namespace {

using std::chrono::seconds;

// The service manager as the test sets it up.
struct FakeManager {
  // A default Error counts as ok and lets the open succeed. Any other value is returned by the
  // opener.
  Error open_error;
  // Each Enumerate returns this as it is, either a list or an error.
  Result<std::vector<platform::ServiceStatusEntry>> entries =
      std::vector<platform::ServiceStatusEntry>{};
  // Looked up by exact name. A name without an entry gets a default ServiceConfigInfo, which the
  // tests expect to show as an empty start mode.
  std::map<std::string, platform::ServiceConfigInfo> configs;
  // Every QueryConfig name, in call order, so tests can tell which configs were fetched from the
  // cache and which were queried.
  std::vector<std::string> config_queries;
  int opened = 0;
  int closed = 0;
};

// Its destructor increments `closed`, so a test can check that each pass releases its lister.
class FakeLister final : public platform::ServiceLister {
 public:
  explicit FakeLister(FakeManager* m) : m_(m) {}
  ~FakeLister() override { ++m_->closed; }
  Result<std::vector<platform::ServiceStatusEntry>> Enumerate() override { return m_->entries; }
  platform::ServiceConfigInfo QueryConfig(std::string_view name) override {
    m_->config_queries.emplace_back(name);
    auto it = m_->configs.find(std::string(name));
    return it == m_->configs.end() ? platform::ServiceConfigInfo{} : it->second;
  }

 private:
  FakeManager* m_;
};

platform::ServiceStatusEntry Entry(std::string name, std::string display, uint32_t state,
                                   uint32_t pid = 0, uint32_t exit_code = 0) {
  platform::ServiceStatusEntry e;
  e.name = std::move(name);
  e.display_name = std::move(display);
  e.current_state = state;
  e.process_id = pid;
  e.win32_exit_code = exit_code;
  return e;
}

struct Harness {
  FakeManager manager;
  // The collector reads the clock only through the `now` function below, so tests move time by
  // changing this field.
  MonoTime now = MonoTime{} + std::chrono::hours(100);
  // The opener takes no arguments, so this uses the PlainServiceListerOpener constructor.
  ServicesCollector collector{
      [this]() -> Result<std::unique_ptr<platform::ServiceLister>> {
        ++manager.opened;
        if (!manager.open_error.ok()) return manager.open_error;
        return std::unique_ptr<platform::ServiceLister>(std::make_unique<FakeLister>(&manager));
      },
      [this] { return now; }};

  struct Pass {
    std::vector<nlohmann::json> metrics;
    InventoryMap inventory;
    ErrorMap errors;
  };
  // The sink fails the test on any metric kind other than "service_state".
  Pass Run(const std::vector<std::string>& watch = {}) {
    Pass p;
    MetricSink sink = [&](std::string_view kind, nlohmann::json data) {
      EXPECT_EQ(kind, "service_state");
      p.metrics.push_back(std::move(data));
    };
    collector.Collect(Context::Background(), sink, p.errors, p.inventory, watch);
    return p;
  }
};

std::vector<std::string> Names(const Harness::Pass& p) {
  std::vector<std::string> names;
  for (const auto& m : p.metrics) names.push_back(m["service_name"]);
  return names;
}

TEST(ServicesTest, FirstPassReportsEveryServiceThenOnlyWatchedAndChanged) {
  Harness h;
  h.manager.entries = std::vector<platform::ServiceStatusEntry>{
      Entry("W3SVC", "World Wide Web Publishing Service", platform::kServiceRunning, 1234),
      Entry("Spooler", "Print Spooler", platform::kServiceStopped),
      Entry("wuauserv", "Windows Update", platform::kServiceStopped),
  };
  h.manager.configs["W3SVC"] = {platform::kServiceAutoStart, "Web server"};
  h.manager.configs["Spooler"] = {platform::kServiceDemandStart, "Prints"};

  // " w3svc " is trimmed and matches W3SVC regardless of case, so only MSSQLSERVER gets a
  // placeholder, appended after the listed services.
  auto first = h.Run({" w3svc ", "MSSQLSERVER"});
  EXPECT_TRUE(first.errors.empty());
  EXPECT_EQ(Names(first),
            (std::vector<std::string>{"W3SVC", "Spooler", "wuauserv", "MSSQLSERVER"}));
  const nlohmann::json want_w3svc = {
      {"service_name", "W3SVC"},
      {"display_name", "World Wide Web Publishing Service"},
      {"state", "running"},
      {"start_mode", "auto"},
      {"pid", 1234},
      {"exit_code", 0},
  };
  // Metrics carry the normalized state and start mode but no description.
  EXPECT_EQ(first.metrics[0], want_w3svc);
  const nlohmann::json want_missing = {
      {"service_name", "MSSQLSERVER"},
      {"display_name", "MSSQLSERVER"},
      {"state", "not_found"},
      {"start_mode", ""},
      {"pid", 0},
      {"exit_code", 0},
  };
  EXPECT_EQ(first.metrics[3], want_missing);
  ASSERT_EQ(first.inventory.count("services"), 1u);
  const nlohmann::json& inv = first.inventory["services"];
  ASSERT_EQ(inv.size(), 4u);
  EXPECT_EQ(inv[0]["description"], "Web server");
  EXPECT_EQ(inv[1]["start_mode"], "manual");
  EXPECT_EQ(inv[2]["start_mode"], "");  // configuration unreadable
  EXPECT_EQ(inv[3]["state"], "not_found");

  // Nothing changed: only the watched service and the missing watched one.
  auto second = h.Run({" w3svc ", "MSSQLSERVER"});
  EXPECT_EQ(Names(second), (std::vector<std::string>{"W3SVC", "MSSQLSERVER"}));

  // A display name or description change alone is no metric, but the
  // inventory carries it; a started service and a new one are reported.
  h.now += kServiceConfigMaxAge + seconds(1);
  h.manager.configs["Spooler"].description = "Prints documents";
  h.manager.entries = std::vector<platform::ServiceStatusEntry>{
      Entry("W3SVC", "World Wide Web Publishing Service", platform::kServiceRunning, 1234),
      Entry("Spooler", "Print Spooler (renamed)", platform::kServiceStopped),
      Entry("wuauserv", "Windows Update", platform::kServiceRunning, 999),
      Entry("NewSvc", "New", platform::kServicePausePending),
  };
  auto third = h.Run({"w3svc", "MSSQLSERVER"});
  // Spooler changed only its display name and description, which are outside the signature.
  // wuauserv changed state and pid, and NewSvc had no previous signature.
  EXPECT_EQ(Names(third), (std::vector<std::string>{"W3SVC", "wuauserv", "NewSvc", "MSSQLSERVER"}));
  // "Pause Pending" does not match the underscore forms, so it keeps its space.
  EXPECT_EQ(third.metrics[2]["state"], "pause pending");
  EXPECT_EQ(third.inventory["services"][1]["display_name"], "Print Spooler (renamed)");
  EXPECT_EQ(third.inventory["services"][1]["description"], "Prints documents");
}

TEST(ServicesTest, ConfigurationIsCachedForTenMinutesAndForgottenWithTheService) {
  Harness h;
  h.manager.entries = std::vector<platform::ServiceStatusEntry>{
      Entry("A", "A", platform::kServiceRunning, 1), Entry("B", "B", platform::kServiceStopped)};
  h.manager.configs["A"] = {platform::kServiceAutoStart, "first"};
  h.Run();
  // B is queried even though it has no config entry.
  EXPECT_EQ(h.manager.config_queries, (std::vector<std::string>{"A", "B"}));
  // One pass means one open and one close.
  EXPECT_EQ(h.manager.opened, 1);
  EXPECT_EQ(h.manager.closed, 1);

  h.manager.configs["A"] = {platform::kServiceDisabled, "second"};
  h.now += kServiceConfigMaxAge;  // exactly ten minutes: still fresh
  auto fresh = h.Run();
  EXPECT_EQ(h.manager.config_queries.size(), 2u);
  EXPECT_EQ(fresh.inventory["services"][0]["start_mode"], "auto");

  h.now += seconds(1);
  auto refetched = h.Run();
  // Both A and B are past the max age, so 2 more queries bring the total to 4.
  EXPECT_EQ(h.manager.config_queries.size(), 4u);
  EXPECT_EQ(refetched.inventory["services"][0]["start_mode"], "disabled");
  EXPECT_EQ(refetched.inventory["services"][0]["description"], "second");
  // The changed start mode changes the signature: reported.
  EXPECT_EQ(Names(refetched), (std::vector<std::string>{"A"}));

  // B disappears and comes back: its configuration is fetched anew.
  h.manager.entries = std::vector<platform::ServiceStatusEntry>{Entry("A", "A", 4, 1)};
  h.Run();
  h.manager.entries = std::vector<platform::ServiceStatusEntry>{
      Entry("A", "A", platform::kServiceRunning, 1), Entry("b", "B", platform::kServiceStopped)};
  // The key "b" is not cached and A is still fresh, so exactly one query is added, giving 5.
  h.Run();
  EXPECT_EQ(h.manager.config_queries.back(), "b");
  EXPECT_EQ(h.manager.config_queries.size(), 5u);
}

TEST(ServicesTest, FailuresAndEmptyLists) {
  Harness h;
  h.manager.open_error = Error::New("Access is denied.");
  auto failed = h.Run({"W3SVC"});
  // Open errors are wrapped with the "open service control manager" prefix.
  EXPECT_EQ(failed.errors["service_state"], "open service control manager: Access is denied.");
  EXPECT_TRUE(failed.metrics.empty());
  EXPECT_TRUE(failed.inventory.empty());

  h.manager.open_error = Error();
  // A non-timeout enumerate error is passed through unwrapped and starts no quiet period.
  h.manager.entries = Error::New("enumerate services: no progress with a 65536-byte buffer");
  auto enum_failed = h.Run();
  EXPECT_EQ(enum_failed.errors["service_state"],
            "enumerate services: no progress with a 65536-byte buffer");

  // An empty list without a watchlist: no section, nothing emitted, and the
  // next pass reports every service again.
  h.manager.entries = std::vector<platform::ServiceStatusEntry>{Entry("A", "A", 4, 1)};
  h.Run();
  h.manager.entries = std::vector<platform::ServiceStatusEntry>{};
  // The empty pass stores empty signatures, which is why A is reported again below.
  auto empty = h.Run();
  EXPECT_TRUE(empty.errors.empty());
  EXPECT_TRUE(empty.metrics.empty());
  EXPECT_EQ(empty.inventory.count("services"), 0u);
  h.manager.entries = std::vector<platform::ServiceStatusEntry>{Entry("A", "A", 4, 1)};
  EXPECT_EQ(Names(h.Run()), (std::vector<std::string>{"A"}));

  // A watched name written twice, in any case, gives two placeholders.
  h.manager.entries = std::vector<platform::ServiceStatusEntry>{};
  auto twice = h.Run({"Gone", " gone "});
  EXPECT_EQ(Names(twice), (std::vector<std::string>{"Gone", "gone"}));
}

TEST(ServiceWordsTest, StatesAndStartModes) {
  // 5 and 6 keep their spaces after normalizing. 0 and 99 map to "Unknown" and become "unknown".
  const std::vector<std::pair<uint32_t, std::string>> states = {
      {1, "stopped"}, {2, "start_pending"},    {3, "stop_pending"},
      {4, "running"}, {5, "continue pending"}, {6, "pause pending"},
      {7, "paused"},  {0, "unknown"},          {99, "unknown"},
  };
  for (const auto& [n, want] : states) {
    EXPECT_EQ(NormalizeServiceState(ServiceStateWord(n)), want) << n;
  }
  EXPECT_EQ(NormalizeServiceState(""), "unknown");
  EXPECT_EQ(NormalizeServiceState("StopPending"), "stop_pending");
  EXPECT_EQ(NormalizeServiceState("not_found"), "not_found");

  const std::vector<std::pair<std::optional<uint32_t>, std::string>> modes = {
      {0, "boot"},     {1, "system"}, {2, "auto"},        {3, "manual"},
      {4, "disabled"}, {7, ""},       {std::nullopt, ""},
  };
  // 7 is not a known start type and nullopt means no start type; both give "".
  for (const auto& [n, want] : modes) EXPECT_EQ(NormalizeStartMode(ServiceStartModeWord(n)), want);
  EXPECT_EQ(NormalizeStartMode("Automatic"), "auto");

  ServiceInfo s;
  s.state = "Running";
  s.start_mode = "Auto";
  s.pid = 1234;
  EXPECT_EQ(ServiceSignature(s), "running|auto|1234|0");
}

// The bounds of the two watchlists are chosen so that, at their worst (every
// entry missing, every name at its longest and escaped six bytes to the
// byte), their placeholders take at most half of the default payload limit,
// leaving the other half to the host's own telemetry.
TEST(WatchlistBoundsTest, WorstCasePlaceholdersFitInHalfABatch) {
  // The number prefix keeps the names distinct. Each name is padded to the maximum length with
  // '\x01', which JSON writes as six bytes.
  auto worst_names = [] {
    std::vector<std::string> names;
    for (size_t i = 0; i < config::kMaxWatchlistEntries; ++i) {
      std::string name = std::to_string(i);
      name.resize(config::kMaxWatchNameBytes, '\x01');
      names.push_back(name);
    }
    return names;
  };
  // What one metric adds to a batch beside its data: kind and timestamp.
  const size_t kEnvelope = std::string(R"({"kind":"service_state","timestamp":)"
                                       R"("2026-12-15T10:45:23.123456789Z","data":},)")
                               .size();
  size_t bytes = 0;

  Harness services;
  Harness::Pass pass = services.Run(worst_names());
  ASSERT_EQ(pass.metrics.size(), config::kMaxWatchlistEntries);
  // The inventory section is counted too, because it repeats every placeholder.
  for (const auto& m : pass.metrics) bytes += m.dump().size() + kEnvelope;
  bytes += pass.inventory["services"].dump().size();

  // An empty snapshot makes every watched name a process placeholder.
  class NoProcesses final : public ProcessSource {
   public:
    Result<std::vector<platform::ProcessEntry>> Snapshot(const Context&) override {
      return std::vector<platform::ProcessEntry>{};
    }
    Result<std::unique_ptr<platform::LiveProcess>> Open(int32_t) override {
      return Error::New("no such process");
    }
    Result<std::string> AccountName(const std::string& id) override { return id; }
  };
  ProcessesCollector processes(std::make_shared<NoProcesses>(), 1, nullptr);
  size_t placeholders = 0;
  ErrorMap errors;
  processes.Collect(
      Context::Background(),
      [&](std::string_view, nlohmann::json data) {
        ++placeholders;
        bytes += data.dump().size() + kEnvelope;
      },
      errors, 10, worst_names());
  EXPECT_EQ(placeholders, config::kMaxWatchlistEntries);

  const int64_t limit = config::Default().limits.max_payload_bytes;
  EXPECT_LE(bytes, static_cast<size_t>(limit / 2)) << bytes << " bytes of placeholders";
}

TEST(ServicesTest, AConfigurationNotReadIsAskedAgainAndAManagerThatTimedOutIsLeftAlone) {
  Harness h;
  h.manager.entries = std::vector<platform::ServiceStatusEntry>{
      Entry("A", "A", platform::kServiceRunning, 1), Entry("B", "B", platform::kServiceStopped)};
  // The read fails with a non-timeout error but still carries the description "a", which is shown
  // for this pass.
  platform::ServiceConfigInfo unread{std::nullopt, "a"};
  unread.error = Error::New("read the start mode of A: Access denied", ErrorKind::kOs);
  h.manager.configs["A"] = unread;
  h.manager.configs["B"] = {platform::kServiceDemandStart, "b"};
  auto first = h.Run();
  // A config error that is not a timeout does not fail the listing.
  EXPECT_TRUE(first.errors.empty());
  EXPECT_EQ(first.inventory["services"][0]["start_mode"], "");
  EXPECT_EQ(first.inventory["services"][0]["description"], "a");

  // Not kept: the next pass asks for A again, and only for A.
  h.manager.configs["A"] = {platform::kServiceAutoStart, "a"};
  auto second = h.Run();
  // Only A is queried again; B is still cached.
  EXPECT_EQ(h.manager.config_queries, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(second.inventory["services"][0]["start_mode"], "auto");
  EXPECT_EQ(second.inventory["services"][0]["description"], "a");

  // A manager that did not answer in time is named, and not asked for a
  // minute.
  h.manager.entries = Error::New("enumerate services: the system bus did not answer within 5s",
                                 ErrorKind::kTimeout);
  const std::string named =
      "enumerate services: the system bus did not answer within 5s; asked again after 60s";
  // The stored text adds the retry suffix to the enumerate error.
  EXPECT_EQ(h.Run().errors["service_state"], named);
  const int opened = h.manager.opened;
  h.manager.entries = std::vector<platform::ServiceStatusEntry>{
      Entry("A", "A", platform::kServiceRunning, 1), Entry("B", "B", platform::kServiceStopped)};
  // 59s later the manager is still quiet: the error is repeated and nothing is opened.
  h.now += kServiceManagerRetry - seconds(1);
  EXPECT_EQ(h.Run().errors["service_state"], named);
  EXPECT_EQ(h.manager.opened, opened);
  // At exactly 60s `now < quiet_until_` is false, so the manager is asked again.
  h.now += seconds(1);
  auto again = h.Run();
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(h.manager.opened, opened + 1);
  EXPECT_EQ(again.inventory["services"].size(), 2u);

  // A start mode that times out fails the listing the same way: with it
  // empty every service would read as changed.
  h.now += kServiceConfigMaxAge + seconds(1);
  platform::ServiceConfigInfo late;
  late.error = Error::New("read the start mode of B: the system bus did not answer within 5s",
                          ErrorKind::kTimeout);
  h.manager.configs["B"] = late;
  auto timed_out = h.Run();
  EXPECT_EQ(timed_out.errors["service_state"],
            "read the start mode of B: the system bus did not answer within 5s; asked again "
            "after 60s");
  // The timeout returns before any output, so there are no metrics and no inventory.
  EXPECT_TRUE(timed_out.metrics.empty());
  EXPECT_TRUE(timed_out.inventory.empty());
}

}  // namespace
}  // namespace tavrune::collectors
