#include "appstate/snapshot.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "appstate/health.h"
#include "base/timeutil.h"
#include "support/temp_dir.h"

namespace tavrune::appstate {
namespace {

using namespace std::chrono_literals;

Time At(int64_t seconds) {
  // A base in 2027: nanoseconds since 1970 hold it.
  return Time{} + std::chrono::seconds(seconds) + 1'800'000'000s;
}

TEST(ControllerFromStatusTest, Table) {
  const Time now = At(10'000);
  model::Status none;
  model::Status fresh;
  fresh.last_heartbeat = now - 120s;
  model::Status older;
  older.last_heartbeat = now - 120s - 1ns;
  model::Status error_only;
  error_only.last_heartbeat_error = "dial tcp: refused";
  model::Status fresh_with_error = fresh;
  fresh_with_error.last_heartbeat_error = "HTTP 503";
  model::Status at_180;
  at_180.last_heartbeat = now - 180s;
  model::Status past_180 = at_180;
  past_180.last_heartbeat = now - 181s;

  struct Case {
    const char* label;
    const model::Status* status;
    int64_t interval;
    bool known, reachable;
    std::string word, message;
  } cases[] = {
      {"no record", nullptr, 30, false, false, "connecting",
       "Waiting for the agent's first heartbeat"},
      {"no heartbeat fields", &none, 30, false, false, "connecting",
       "Waiting for the agent's first heartbeat"},
      {"exactly at the limit", &fresh, 30, true, true, "reporting", ""},
      {"one nanosecond past", &older, 30, true, false, "unreachable",
       "No heartbeat has succeeded recently"},
      {"error without heartbeat", &error_only, 30, true, false, "unreachable", "dial tcp: refused"},
      {"fresh with error", &fresh_with_error, 30, true, false, "unreachable", "HTTP 503"},
      {"interval 60 at 180 s", &at_180, 60, true, true, "reporting", ""},
      {"interval 60 past 180 s", &past_180, 60, true, false, "unreachable",
       "No heartbeat has succeeded recently"},
      {"interval 0 uses 120 s", &older, 0, true, false, "unreachable",
       "No heartbeat has succeeded recently"},
      {"negative interval uses 120 s", &fresh, -5, true, true, "reporting", ""},
      {"huge interval", &past_180, int64_t{1} << 62, true, true, "reporting", ""},
  };
  for (const auto& c : cases) {
    ControllerSnapshot got = ControllerFromStatus("https://c.example", c.status, c.interval, now);
    EXPECT_EQ(got.URL, "https://c.example") << c.label;
    EXPECT_EQ(got.Known, c.known) << c.label;
    EXPECT_EQ(got.Reachable, c.reachable) << c.label;
    EXPECT_EQ(got.Status, c.word) << c.label;
    EXPECT_EQ(got.Message, c.message) << c.label;
  }
}

TEST(TailLinesTest, LineEndsBlanksAndCounts) {
  testing::TempDir dir;
  EXPECT_EQ(TailLines(dir.Join("missing.log"), 10), std::vector<std::string>{});
  EXPECT_EQ(TailLines(dir.WriteFile("empty.log", ""), 10), std::vector<std::string>{""});
  EXPECT_EQ(TailLines(dir.WriteFile("blank.log", " \r\n\n\t"), 10), std::vector<std::string>{""});
  EXPECT_EQ(TailLines(dir.WriteFile("crlf.log", "\r\n  a\r\nb\r\n\r\nc\r\n\r\n\r\n"), 10),
            (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(TailLines(dir.WriteFile("two.log", "a\nb\nc\n"), 2),
            (std::vector<std::string>{"b", "c"}));

  std::string many;
  for (int i = 1; i <= 500; ++i) many += "line " + std::to_string(i) + "\r\n";
  auto lines = TailLines(dir.WriteFile("many.log", many), 120);
  ASSERT_EQ(lines.size(), 120u);
  EXPECT_EQ(lines.front(), "line 381");
  EXPECT_EQ(lines.back(), "line 500");
  EXPECT_EQ(TailLines(dir.Join("many.log"), 0).size(), 100u);
}

TEST(TailLinesTest, ReadsBeyondOneBlockWhenLinesAreLong) {
  testing::TempDir dir;
  // Lines of 50 KB: three lines need more than one 64 KB block, and the
  // block boundary falls inside a CR LF pair's line.
  std::string text;
  for (int i = 0; i < 6; ++i) text += std::string(50'000, static_cast<char>('a' + i)) + "\r\n";
  text += "\n\n   \n";
  auto lines = TailLines(dir.WriteFile("long.log", text), 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(50'000, 'd'));
  EXPECT_EQ(lines[2], std::string(50'000, 'f'));
  // Fewer lines than asked: the whole file, trimmed at its start too.
  auto all = TailLines(dir.WriteFile("short.log", "\n\n  x\ny"), 50);
  EXPECT_EQ(all, (std::vector<std::string>{"x", "y"}));
}

// After a power cut a log often holds a run of NULs where the last writes
// were lost, and the lines written since the restart follow it.
TEST(TailLinesTest, ControlBytesAreLeftOutAndLinesAfterANulRunShow) {
  testing::TempDir dir;
  std::string before;
  for (int i = 1; i <= 50; ++i) before += "line " + std::to_string(i) + "\n";
  const std::string nuls(4096, '\0');
  const std::string after = "new 1\nnew 2\nnew 3\n";
  std::vector<std::string> old_lines;
  for (int i = 1; i <= 50; ++i) old_lines.push_back("line " + std::to_string(i));
  auto plus_new = [&](std::vector<std::string> lines) {
    for (const char* l : {"new 1", "new 2", "new 3"}) lines.emplace_back(l);
    return lines;
  };
  std::vector<std::string> cut_last = old_lines;
  cut_last.back() = "line 5";
  struct Case {
    const char* name;
    std::string text;
    int count;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"NULs after whole lines", before + nuls + after, 220, plus_new(old_lines)},
      {"NULs cutting a line", before.substr(0, before.size() - 2) + nuls + after, 220,
       plus_new(cut_last)},
      {"the newest three", before + nuls + after, 3, {"new 1", "new 2", "new 3"}},
      {"the newest four", before + nuls + after, 4, {"line 50", "new 1", "new 2", "new 3"}},
      {"NULs at the end", before + nuls, 220, old_lines},
      {"NULs and blanks only", nuls + "\n \r\n" + nuls, 220, {""}},
      {"NULs at the start", nuls + after, 220, {"new 1", "new 2", "new 3"}},
      {"other control bytes",
       "a\tb\x1b[31mred\x1b[0m\x07\r\nc\rd\x7f\x01"
       "e\n\x0c\x0b",
       220,
       {"a\tb[31mred[0m", "cde"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TailLines(dir.WriteFile("agent.log", c.text), c.count), c.want);
  }

  // A NUL run longer than the first block read: the lines before it are
  // still found, and at most `count` lines come back.
  std::string big = before + std::string(200'000, '\0') + after;
  auto lines = TailLines(dir.WriteFile("big.log", big), 5);
  EXPECT_EQ(lines, (std::vector<std::string>{"line 49", "line 50", "new 1", "new 2", "new 3"}));
}

Sources FakeSources(Time now, bool service_installed = false) {
  Sources s;
  s.machine_snapshot = [](const std::string&) -> Result<runtime::DashboardSnapshot> {
    return Error::New("no snapshot", ErrorKind::kNotExist);
  };
  s.service = [service_installed] {
    ServiceSnapshot svc;
    svc.name = "TavruneAgent";
    svc.installed = service_installed;
    svc.state = service_installed ? "Running" : "Not installed";
    svc.running = service_installed;
    return svc;
  };
  s.now = [now] { return now; };
  return s;
}

TEST(LoadTest, AgentOwnFilesAreReadAndCleaned) {
  testing::TempDir dir;
  std::string data = dir.Join("data");
  std::string cfg_path =
      dir.WriteFile("agent.yaml",
                    "controller_url: https://user:s3cret@controller.example:8443/base\n"
                    "data_dir: " +
                        data +
                        "\nheartbeat_interval_seconds: 60\n"
                        "labels:\n  site: lab\ncollectors:\n  disk_io:\n    enabled: false\n");
  const Time now = At(50'000);
  model::Status st;
  st.controller_url = "https://user:s3cret@controller.example:8443/base";
  st.last_heartbeat = now - 30s;
  st.last_upload_error = "post https://user:s3cret@controller.example/x: 503 token=abcdef";
  st.queue_depth = 3;
  st.spool_bytes = 4096;
  std::filesystem::create_directories(dir.path() / "data" / "state");
  ASSERT_TRUE(agent::WriteStatus(dir.Join("data/state/status.json"), st).ok());
  dir.WriteFile("data/state/identity.json",
                R"({"agent_uid":"win-1","agent_id":"A-1","server_id":"S-1","hostname":"h1",)"
                R"("platform":"linux","architecture":"amd64","boot_time":"0001-01-01T00:00:00Z",)"
                R"("created_at":"2026-01-01T00:00:00Z"})");
  dir.WriteFile("data/logs/agent.log", "one\r\ntwo\r\n");

  Snapshot s = Load(Context::Background(), cfg_path, FakeSources(now));
  EXPECT_EQ(s.Now, now);
  EXPECT_EQ(s.PublishedAt, Time{});
  ASSERT_TRUE(s.Status);
  EXPECT_EQ(s.Status->controller_url, "https://controller.example:8443/base");
  EXPECT_EQ(s.Status->last_upload_error.find("s3cret"), std::string::npos);
  EXPECT_EQ(s.Status->last_upload_error.find("abcdef"), std::string::npos);
  EXPECT_EQ(s.Config.ControllerURL, "https://controller.example:8443/base");
  EXPECT_EQ(s.Config.Labels.at("site"), "lab");
  EXPECT_EQ(s.Config.CollectorEnabled.size(), 9u);
  EXPECT_FALSE(s.Config.CollectorEnabled.at("disk_io"));
  EXPECT_EQ(s.Spool.Depth, 3);
  EXPECT_EQ(s.Spool.Bytes, 4096);
  EXPECT_EQ(s.Controller.Status, "reporting");
  ASSERT_TRUE(s.Identity);
  EXPECT_EQ(s.Identity->agent_id, "A-1");
  EXPECT_EQ(s.Logs, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(s.Paths.Config, cfg_path);
  EXPECT_NE(s.Paths.Status.find("status.json"), std::string::npos);
  EXPECT_NE(s.Paths.Spool.find("spool.db"), std::string::npos);
  EXPECT_EQ(HealthText(s), (Health{"Spooling locally", "warn"}));
}

TEST(LoadTest, UnreadableConfigurationGivesEmptyRecordAndItsError) {
  testing::TempDir dir;
  std::string cfg_path = dir.WriteFile("agent.yaml", "heartbeat_interval_seconds: [oops\n");
  Snapshot s = Load(Context::Background(), cfg_path, FakeSources(At(1)));
  EXPECT_FALSE(s.Status);
  EXPECT_FALSE(s.Identity);
  EXPECT_EQ(s.Config.ControllerURL, "");
  EXPECT_EQ(s.Config.HeartbeatIntervalSeconds, 0);
  ASSERT_EQ(s.Config.CollectorEnabled.size(), 9u);
  for (const auto& [name, on] : s.Config.CollectorEnabled) EXPECT_FALSE(on) << name;
  EXPECT_EQ(s.Controller.Status, "connecting");
  EXPECT_FALSE(s.Controller.Known);
  EXPECT_NE(s.Controller.Message, "Waiting for the agent's first heartbeat");
  EXPECT_FALSE(s.Controller.Message.empty());
  EXPECT_EQ(HealthText(s), (Health{"Waiting for agent", "warn"}));
}

TEST(LoadTest, PublishedMachineSnapshotIsTheSourceWhenItAnswers) {
  const Time now = At(90'000);
  Sources src = FakeSources(now, true);
  src.machine_snapshot = [now](const std::string&) -> Result<runtime::DashboardSnapshot> {
    runtime::DashboardSnapshot m;
    m.SchemaVersion = 1;
    m.GeneratedAt = now - 10s;
    m.Status.queue_depth = 7;
    m.Status.spool_bytes = 1536;
    m.Status.last_heartbeat = now - 20s;
    m.Identity.AgentID = "A-9";
    m.Identity.Hostname = "srv";
    m.Config.ControllerURL = "https://c.example";
    m.Config.HeartbeatIntervalSeconds = 30;
    m.Config.CollectorEnabled = {{"cpu", true}};
    return m;
  };
  Snapshot s =
      Load(Context::Background(), "C:\\ProgramData\\Tavrune\\Agent\\config\\agent.yaml", src);
  EXPECT_EQ(s.PublishedAt, now - 10s);
  ASSERT_TRUE(s.Status && s.Identity);
  EXPECT_EQ(s.Identity->agent_id, "A-9");
  EXPECT_EQ(s.Identity->hostname, "srv");
  EXPECT_EQ(s.Spool.Depth, 7);
  EXPECT_EQ(s.Controller.Status, "reporting");
  EXPECT_TRUE(s.Logs.empty());
  EXPECT_TRUE(s.Paths.Log.empty());
  EXPECT_EQ(s.Paths.Config, "C:\\ProgramData\\Tavrune\\Agent\\config\\agent.yaml");
  EXPECT_EQ(HealthText(s), (Health{"Queue draining", "warn"}));
  EXPECT_EQ(Bytes(s.Spool.Bytes), "1.5 KB");
}

}  // namespace
}  // namespace tavrune::appstate
