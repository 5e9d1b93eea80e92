/*
 * Tests Main's choice of mode, its exit codes and its messages with a Recorder whose Operations
 * log each call as a string. Then, through DefaultOperations, it runs the smoke and apply-settings
 * modes on real files and the runner lock on a real named mutex. RunMain puts a program name in
 * front of the arguments, because Main skips argv[0]. The Recorder fields already_running,
 * lock_error, save_error and controller_url set what the fake lock, save and load report.
 */
#include "app.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/config.h"
#include "platform/named_mutex.h"
#include "support/temp_dir.h"

namespace tavrune::dashboard {
namespace {

// An empty lock: destroying it releases nothing, which is all the fakes need.
struct FakeLock : InstanceLock {};

struct Recorder {
  std::vector<std::string> calls;
  bool already_running = false;
  Error lock_error;
  Error save_error;
  // Non-empty, so smoke passes by default. Clearing it makes the fake load look unreadable.
  std::string controller_url = "https://c.example";

  Operations Ops() {
    Operations ops;
    ops.acquire_instance = [this](const std::string& name,
                                  bool* running) -> Result<std::unique_ptr<InstanceLock>> {
      calls.push_back("lock " + name);
      // On a lock error `running` is left unwritten, which fits Main because it checks the error
      // before reading the flag.
      if (lock_error) return lock_error;
      *running = already_running;
      return std::unique_ptr<InstanceLock>(std::make_unique<FakeLock>());
    };
    ops.run_agent = [this](const std::string& c) {
      calls.push_back("run " + c);
      return Error();
    };
    ops.load = [this](const std::string& c) {
      calls.push_back("load " + c);
      appstate::Snapshot s;
      s.Config.ControllerURL = controller_url;
      return s;
    };
    ops.save_settings = [this](const std::string& c, const std::string& ctl, const std::string& p) {
      calls.push_back("save " + c + " " + ctl + " " + p);
      return save_error;
    };
    ops.show_error = [this](const std::string& caption, const std::string& text) {
      calls.push_back("box " + caption + ": " + text);
    };
    ops.settings_window = [this](const std::string& c) {
      calls.push_back("settings " + c);
      return Error();
    };
    ops.dashboard_window = [this](const std::string& c, bool hidden) {
      calls.push_back("window " + c + (hidden ? " hidden" : ""));
      return Error();
    };
    ops.show_existing_window = [this] { calls.push_back("raise"); };
    return ops;
  }
};

// `args` is taken by value so the program name can be inserted without touching the caller's list.
// err_text is filled only when a pointer is given.
int RunMain(Recorder& r, std::vector<std::string> args, std::string* err_text = nullptr) {
  args.insert(args.begin(), "tavrune-agent-app");
  std::ostringstream err;
  int code = Main(args, r.Ops(), err);
  if (err_text != nullptr) *err_text = err.str();
  return code;
}

// The cases show the priority of the modes and that parsing stops at the first non-flag, so a
// --run-agent after "extra" is ignored. Help exits with 0, parse errors exit with 2, and neither
// makes any call.
TEST(AppMainTest, ModesAndExitCodes) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> calls;
  } cases[] = {
      {"runner wins over everything",
       {"--run-agent", "--settings", "--smoke", "--apply-settings", "--config", "a.yaml"},
       0,
       {"lock Local\\TavruneAgentUserRunner", "run a.yaml"}},
      {"apply-settings wins over settings",
       {"-apply-settings", "-settings", "-config=a.yaml", "-controller", "https://x", "-profile",
        "apm"},
       0,
       {"save a.yaml https://x apm"}},
      {"settings only", {"--settings", "--config", "a.yaml"}, 0, {"settings a.yaml"}},
      {"smoke", {"--smoke", "--config", "a.yaml"}, 0, {"load a.yaml"}},
      {"dashboard",
       {"--config", "a.yaml"},
       0,
       {"lock Local\\TavruneAgentDashboard", "window a.yaml"}},
      {"dashboard hidden",
       {"--start-hidden", "--config", "a.yaml"},
       0,
       {"lock Local\\TavruneAgentDashboard", "window a.yaml hidden"}},
      {"arguments after the first non-flag are ignored",
       {"--config", "a.yaml", "extra", "--run-agent"},
       0,
       {"lock Local\\TavruneAgentDashboard", "window a.yaml"}},
      {"help", {"-help"}, 0, {}},
      {"unknown flag", {"--version"}, 2, {}},
      {"bad switch value", {"--smoke=maybe"}, 2, {}},
  };
  // Each case gets a fresh Recorder so no calls carry over from the case before, and the label
  // names the case that failed.
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(RunMain(r, c.args), c.code) << c.label;
    EXPECT_EQ(r.calls, c.calls) << c.label;
  }
}

// With the lock already held, the runner stops right after locking, the dashboard raises the first
// window, and a hidden second start raises nothing.
TEST(AppMainTest, SecondInstances) {
  Recorder runner;
  runner.already_running = true;
  EXPECT_EQ(RunMain(runner, {"--run-agent", "--config", "a.yaml"}), 0);
  EXPECT_EQ(runner.calls, std::vector<std::string>{"lock Local\\TavruneAgentUserRunner"});

  Recorder dash;
  dash.already_running = true;
  EXPECT_EQ(RunMain(dash, {"--config", "a.yaml"}), 0);
  EXPECT_EQ(dash.calls, (std::vector<std::string>{"lock Local\\TavruneAgentDashboard", "raise"}));

  Recorder hidden;
  hidden.already_running = true;
  EXPECT_EQ(RunMain(hidden, {"--start-hidden"}), 0);
  EXPECT_EQ(hidden.calls, std::vector<std::string>{"lock Local\\TavruneAgentDashboard"});
}

// Lock errors get the mode's prefix, while save and smoke errors print unchanged. The save failure
// also appears as the last recorded call, which is the box.
TEST(AppMainTest, FailuresEndWithOneAndTheirText) {
  Recorder lock;
  lock.lock_error = Error::New("Access is denied");
  std::string err;
  EXPECT_EQ(RunMain(lock, {"--run-agent"}, &err), 1);
  EXPECT_EQ(err, "create user runner instance lock: Access is denied\n");
  EXPECT_EQ(RunMain(lock, {}, &err), 1);
  EXPECT_EQ(err, "create dashboard instance lock: Access is denied\n");

  Recorder save;
  save.save_error = Error::New("controller_url must use https");
  EXPECT_EQ(RunMain(save, {"--apply-settings", "--config", "a.yaml"}, &err), 1);
  EXPECT_EQ(err, "controller_url must use https\n");
  EXPECT_EQ(save.calls.back(),
            "box Tavrune Settings could not be saved: controller_url must use https");

  Recorder smoke;
  smoke.controller_url.clear();
  EXPECT_EQ(RunMain(smoke, {"--smoke"}, &err), 1);
  EXPECT_EQ(err, "agent config is not readable\n");
}

// A missing file passes and unclosed YAML fails with the smoke message. The same stream collects
// the text of both runs, so the second check searches it instead of comparing.
TEST(AppMainTest, SmokeOverRealFiles) {
  testing::TempDir dir;
  Operations ops = DefaultOperations();
  std::ostringstream err;
  // A missing file loads as the built-in defaults.
  EXPECT_EQ(Main({"app", "--smoke", "--config", dir.Join("missing.yaml")}, ops, err), 0)
      << err.str();
  std::string bad = dir.WriteFile("bad.yaml", "controller_url: [unclosed\n");
  EXPECT_EQ(Main({"app", "--smoke", "--config", bad}, ops, err), 1);
  EXPECT_NE(err.str().find("agent config is not readable"), std::string::npos);
}

// The apply-settings mode over a real file, as the elevated copy runs it:
// the program's own save, with the box replaced by a recorder. This test
// program has no APM bundle beside it.
TEST(AppMainTest, ApplySettingsOverRealFiles) {
  testing::TempDir dir;
  const std::string yaml = "controller_url: https://old.example\napm:\n  enabled: false\n";
  struct Case {
    const char* label;
    std::vector<std::string> flags;
    int code;
    std::string want_error;  // empty: saved
  } cases[] = {
      {"saved", {"--controller", "new.example", "--profile", "infrastructure"}, 0, ""},
      {"no profile",
       {"--controller", "new.example"},
       1,
       "APM is enabled for this server, but its APM components are not installed. Install the "
       "Tavrune Agent package with APM to use it."},
      {"bad address",
       {"--controller", "ftp://new.example", "--profile", "infrastructure"},
       1,
       "controller_url must use http or https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Rewrites the file before each case, in a folder whose name has a blank, so every case starts
    // from `yaml` and a refusal can be checked as leaving it unchanged.
    std::string path = dir.WriteFile("config dir/agent.yaml", yaml);
    Operations ops = DefaultOperations();
    std::vector<std::string> boxes;
    ops.show_error = [&](const std::string& caption, const std::string& text) {
      boxes.push_back(caption + ": " + text);
    };
    std::vector<std::string> argv = {"app", "--apply-settings", "--config", path};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    std::ostringstream err;
    EXPECT_EQ(Main(argv, ops, err), c.code);
    if (c.want_error.empty()) {
      EXPECT_TRUE(boxes.empty());
      EXPECT_EQ(err.str(), "");
      auto saved = config::LoadForEdit(path);
      ASSERT_TRUE(saved.ok());
      EXPECT_EQ(saved->controller_url, "https://new.example");
      continue;
    }
    // A refused save shows exactly one box, prints the same text on err and leaves the file
    // exactly as written.
    EXPECT_EQ(boxes,
              std::vector<std::string>{"Tavrune Settings could not be saved: " + c.want_error});
    EXPECT_EQ(err.str(), c.want_error + "\n");
    EXPECT_EQ(testing::ReadFile(path), yaml);
  }
}

// Holds the real runner mutex in this process, so RunUserAgent finds it taken and returns success
// without running the agent. Once the first lock is reset, the next call takes the mutex and runs.
TEST(AppMainTest, SecondRunnerOfTheSessionEndsAtOnce) {
  bool exists = false;
  auto first = platform::NamedMutex::Create(kUserRunnerMutex, &exists);
  ASSERT_TRUE(first.ok()) << first.error().message();
  Operations ops = DefaultOperations();
  bool ran = false;
  // Only run_agent is replaced, so the lock RunUserAgent takes is the real named mutex.
  ops.run_agent = [&](const std::string&) {
    ran = true;
    return Error();
  };
  EXPECT_TRUE(RunUserAgent("a.yaml", ops).ok());
  EXPECT_FALSE(ran);
  first.value().reset();
  EXPECT_TRUE(RunUserAgent("a.yaml", ops).ok());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tavrune::dashboard
