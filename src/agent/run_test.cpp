#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "base/fspath.h"
#include "base/version.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "spool/spool.h"
#include "support/temp_dir.h"
#include "support/thread_start_fault.h"

namespace tavrune::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kConfig =
    "version: 1\n"
    "controller_url: http://127.0.0.1:9\n"
    "data_dir: data\n"
    "apm:\n"
    "  enabled: false\n";

struct AgentDir {
  testing::TempDir dir;
  // Secrets of these runs are sealed under a key of the test's own.
  bool key = platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", dir.Join("machine.key"));
  std::string config = dir.WriteFile("agent.yaml", kConfig);
  fs::path data = dir.path() / "data";
  std::string Log() const { return testing::ReadFile(data / "logs" / "agent.log"); }
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(RunTest, OnceWritesLogSpoolAndStatusAndReturns) {
  AgentDir a;
  Error e = agent::Run(Context::Background(), a.config, /*once=*/true, 0s, /*console=*/false);
  ASSERT_TRUE(e.ok()) << e.message();
  std::string log = a.Log();
  EXPECT_NE(log.find(std::string("Tavrune Agent ") + kAgentVersion +
                     " starting controller=http://127.0.0.1:9 data_dir=" + PathToUtf8(a.data)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("enrollment error: "), std::string::npos);
  EXPECT_NE(log.find("one-shot run complete"), std::string::npos);
  // The controller cannot be reached: the pass's batch waits in the spool.
  EXPECT_NE(log.find("collected "), std::string::npos);
  {
    auto store = spool::Store::Open(PathToUtf8(a.data / "state" / "spool.db"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_EQ((*store)->Stats().depth, 1);
  }
  EXPECT_TRUE(fs::exists(a.data / "state" / "spool.db"));
  for (const char* d : {"state", "logs", "diag", "apm", "config"}) {
    EXPECT_TRUE(fs::is_directory(a.data / d)) << d;
  }
  Result<model::Status> st = ReadStatus(a.config);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->agent_version, kAgentVersion);
  EXPECT_EQ(st->controller_url, "http://127.0.0.1:9");
  EXPECT_FALSE(st->enrolled);
  EXPECT_EQ(st->auth_state, "pending");
  EXPECT_TRUE(st->started_at.has_value());
}

TEST(RunTest, MissingConfigRunsWithDefaultsBesideThePath) {
  testing::TempDir dir;
  std::string config = dir.Join("nowhere/agent.yaml");
  Error e = agent::Run(Context::Background(), config, true, 0s, false);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(fs::exists(dir.path() / "nowhere" / "data" / "logs" / "agent.log"));
}

TEST(RunTest, BadConfigFailsBeforeAnyLogFile) {
  testing::TempDir dir;
  std::string config = dir.WriteFile("agent.yaml", "controller_url: [unclosed\n");
  Error e = agent::Run(Context::Background(), config, true, 0s, false);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().rfind("parse config: ", 0), 0u) << e.message();
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

// A configuration in an installation's layout lies in its data folder: a
// start that fails on it says why in that folder's agent.log, as the other
// start failures do, where the service has no console.
TEST(RunTest, BadConfigInTheLayoutSaysWhyInTheDataFoldersLog) {
  struct Case {
    const char* what;
    const char* text;
    const char* cause;
  } cases[] = {
      {"a tab", "controller_url: https://ctl.example.test\napm:\n\tenabled: true\n",
       "parse config: "},
      {"a bad indent", "controller_url: https://ctl.example.test\n  upload_interval_seconds: 5\n",
       "parse config: "},
      {"invalid", "controller_url: https://ctl.example.test\nheartbeat_interval_seconds: 0\n",
       "heartbeat_interval_seconds must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    std::string config = dir.WriteFile("Agent/config/agent.yaml", c.text);
    Error e = agent::Run(Context::Background(), config, true, 0s, false);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message().rfind(c.cause, 0), 0u) << e.message();
    std::string log = testing::ReadFile(dir.path() / "Agent" / "logs" / "agent.log");
    EXPECT_NE(log.find("agent cannot start: " + e.message()), std::string::npos) << log;
    EXPECT_EQ(log.find("starting controller="), std::string::npos) << log;
  }
}

// Past the configuration, a start that fails on the data folder or its log
// says why in the log of the data root that holds the configuration (the
// data folder may be a drive that is gone): the service has no console.
TEST(RunTest, DataFolderOrLogFailureSaysWhyInTheConfigurationsDataRoot) {
  struct Case {
    const char* what;
    const char* data_dir;                             // below the test folder
    std::function<void(const testing::TempDir&)> in;  // prepares the test folder
    const char* cause;
  } cases[] = {
      {"a data folder below a file", "blocked/data",
       [](const testing::TempDir& d) { d.WriteFile("blocked", "x"); }, "mkdir "},
      {"a file in place of the state folder", "Agent",
       [](const testing::TempDir& d) { d.WriteFile("Agent/state", "x"); },
       "a file of that name is in the way"},
      {"a folder in place of the log file", "other",
       [](const testing::TempDir& d) {
         fs::create_directories(d.path() / "other" / "logs" / "agent.log");
       },
       "log file is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    c.in(dir);
    std::string config =
        dir.WriteFile("Agent/config/agent.yaml", "controller_url: http://127.0.0.1:9\ndata_dir: " +
                                                     PathToUtf8(dir.path() / c.data_dir) + "\n");
    Error e = agent::Run(Context::Background(), config, true, 0s, false);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find(c.cause), std::string::npos) << e.message();
    std::string log = testing::ReadFile(dir.path() / "Agent" / "logs" / "agent.log");
    EXPECT_NE(log.find("agent cannot start: " + e.message()), std::string::npos) << log;
  }
}

TEST(RunTest, DurationEndsTheLoopWithDeadlineExceeded) {
  AgentDir a;
  Error e = agent::Run(Context::Background(), a.config, false, 1500ms, false);
  ASSERT_TRUE(e.ok()) << e.message();
  std::string log = a.Log();
  EXPECT_NE(log.find("agent stopping: context deadline exceeded"), std::string::npos) << log;
}

TEST(RunTest, CallerCancellationStopsTheAgent) {
  AgentDir a;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::async(std::launch::async,
                         [&, c = ctx] { return agent::Run(c, a.config, false, 0s, false); });
  ASSERT_TRUE(WaitFor([&] { return fs::exists(a.data / "state" / "status.json"); }));
  cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_NE(a.Log().find("agent stopping: context canceled"), std::string::npos);
}

TEST(RunTest, InterruptStopsTheAgent) {
  AgentDir a;
  auto done = std::async(std::launch::async, [&] {
    return agent::Run(Context::Background(), a.config, false, 0s, false);
  });
  // The status file is written after interrupt handling is in place.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(a.data / "state" / "status.json"); }));
  platform::InterruptWatch::RaiseForTest();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_NE(a.Log().find("agent stopping: context canceled"), std::string::npos) << a.Log();
}

TEST(RunTest, SecondAgentOnTheSameDataFolderFails) {
  struct Case {
    const char* name;
    bool once;
    // The second run's start-up line and reason reach the shared log.
    bool logged;
  };
  const Case cases[] = {
      // A service has no console: the log is where it says why.
      {"agent", false, true},
      // A one-shot run beside the running agent says it to its caller only
      // and writes nothing into that agent's log: no start-up line that
      // reads as a restart that never ended.
      {"one-shot run", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDir a;
    // The running agent: its spool held, its log begun.
    const std::string before = "2026/12/16 09:00:00 the running agent's line\n";
    a.dir.WriteFile("data/logs/agent.log", before);
    fs::create_directories(a.data / "state");
    auto held = spool::Store::Open(PathToUtf8(a.data / "state" / "spool.db"));
    ASSERT_TRUE(held.ok()) << held.error().message();

    Error second = agent::Run(Context::Background(), a.config, c.once, 0s, false);
    EXPECT_FALSE(second.ok());
    EXPECT_NE(second.message().find("locked by another process"), std::string::npos)
        << second.message();
    const std::string after = a.Log();
    if (!c.logged) {
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_EQ(after.rfind(before, 0), 0u) << after;
    const std::string added = after.substr(before.size());
    EXPECT_NE(added.find(" starting controller="), std::string::npos) << added;
    EXPECT_NE(added.find("agent cannot start: " + second.message()), std::string::npos) << added;
  }
}

// A host out of threads at start-up: a thread the agent needs that cannot
// start ends the start with the reason, in agent.log as well as to the
// caller (whose program then exits non-zero), and nothing is left running.
TEST(RunTest, AThreadThatCannotStartEndsTheStartAndSaysWhy) {
  std::vector<std::string> threads = {"APM worker", "upload worker"};
#ifndef _WIN32
  threads.insert(threads.begin(), {"hangup watch", "interrupt watch"});
#endif
  const std::string no_thread =
      "no thread could be started: " +
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  for (const std::string& what : threads) {
    SCOPED_TRACE(what);
    AgentDir a;
    Error e;
    {
      testing::ThreadStartFault fault(what);
      // Without the failure the agent would run its 60 seconds and end well.
      e = agent::Run(Context::Background(), a.config, false, 60s, false);
      EXPECT_EQ(fault.left(), 0);
    }
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.message(), what + ": " + no_thread);
    const std::string log = a.Log();
    EXPECT_NE(log.find("agent cannot start: " + what + ": " + no_thread), std::string::npos) << log;
    EXPECT_EQ(log.find("agent stopping"), std::string::npos) << log;
    // Nothing holds the data folder: the next start runs.
    EXPECT_TRUE(agent::Run(Context::Background(), a.config, true, 0s, false).ok());
  }
  // A one-shot run (beside a running service, whose log it shares) says it
  // to its caller only.
  AgentDir a;
  Error e;
  {
    testing::ThreadStartFault fault(threads.front());
    e = agent::Run(Context::Background(), a.config, true, 0s, false);
  }
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), threads.front() + ": " + no_thread);
  EXPECT_EQ(a.Log().find("agent cannot start"), std::string::npos) << a.Log();
}

TEST(RunTest, MemoryLimitSetting) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  } cases[] = {
      {"64MiB", true, 64ull << 20}, {"1GiB", true, 1ull << 30}, {"512MB", true, 512000000},
      {"1048576", true, 1048576},   {"off", true, 0},           {"lots", false, 0},
      {"12XB", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t got = 1;
    EXPECT_EQ(ParseMemoryLimit(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavrune::agent
