// The processes collector on the machine that runs the tests: the test's own
// process and a child of it, started with secrets on its command line, are
// found by their watched name, and no secret reaches the pass's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/strings.h"
#include "collectors/engine.h"
#include "collectors/processes.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/process_table.h"

namespace tavrune::collectors {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// True only when the process with this id can be opened, its arguments read, and one of them
// equals `arg` exactly. Any failure to open or read gives false, so the caller keeps polling
// instead of failing.
bool HasArgument(int32_t pid, const std::string& arg) {
  auto live = platform::OpenLiveProcess(pid);
  if (!live.ok()) return false;
  auto args = live.value()->Arguments();
  return args.ok() && std::find(args->begin(), args->end(), arg) != args->end();
}

// Splits at the last slash or backslash, so paths from either platform work. A path with neither
// separator is returned whole.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Run by the child only: it waits to be found, and is killed by its parent.
TEST(ProcessLiveTest, HelperWaitsWhenStartedAsTheWatchedChild) {
  // Every test runs in the same executable, so the parent's own run of this test returns at once.
  // Only the spawned copy carries the password argument and sleeps, which outlasts the parent's 20
  // s wait plus one pass.
  if (!HasArgument(platform::CurrentProcessId(), "--password=hunter2")) return;
  std::this_thread::sleep_for(seconds(60));
}

TEST(ProcessLiveTest, OwnProcessAndAWatchedChildWithSecrets) {
  auto exe = platform::SelfExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  const std::string name = BaseName(*exe);
  // The filter makes the child run only the helper test. The password is passed both joined to its
  // option and as a separate "-p secret" pair, so both redaction paths are exercised.
  auto child = platform::ChildProcess::Spawn(
      *exe, {"--gtest_filter=ProcessLiveTest.HelperWaitsWhenStartedAsTheWatchedChild",
             "--password=hunter2", "-p", "secret"});
  ASSERT_TRUE(child.ok()) << child.error().message();
  const int32_t child_pid = child.value()->pid();
  const int32_t own_pid = platform::CurrentProcessId();
  // Until the child runs the program, its command line is not yet ours to read.
  auto until = std::chrono::steady_clock::now() + seconds(20);
  // Polls every 50 ms for up to 20 s. The assertion that follows fails the test if the child never
  // shows its arguments.
  while (!HasArgument(child_pid, "--password=hunter2") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(HasArgument(child_pid, "--password=hunter2"));

  Engine engine(HostCollectors());
  config::Config cfg;
  // With top_n 1 the child is not expected among the busiest processes, so it must come in through
  // the watchlist.
  cfg.collectors.processes.top_n = 1;
  // The entry is upper-cased and padded, so it matches only after trimming and lower-casing. The
  // second entry names no process and must yield a placeholder.
  cfg.collectors.processes.watchlist = {"  " + ToUpperAscii(name) + " ", "no-such-process.exe"};
  CollectionResult r = engine.Collect(Context::Background(), cfg);
  EXPECT_EQ(r.errors.count("process"), 0u) << r.errors["process"];

  const nlohmann::json* own = nullptr;
  const nlohmann::json* watched_child = nullptr;
  const nlohmann::json* placeholder = nullptr;
  // Collects the dump of every metric, every inventory section and every error text. The secret
  // checks at the end then cover the whole result, not only the process metrics.
  std::string everything;
  for (const auto& m : r.metrics) {
    everything += m.data.dump();
    if (m.kind != "process") continue;
    if (m.data["pid"] == own_pid) own = &m.data;
    if (m.data["pid"] == child_pid) watched_child = &m.data;
    if (m.data["process_name"] == "no-such-process.exe") placeholder = &m.data;
  }
  for (const auto& [section, value] : r.inventory) everything += value.dump();
  for (const auto& [key, text] : r.errors) everything += text;

  ASSERT_NE(own, nullptr);
  EXPECT_EQ((*own)["process_name"], name);
  EXPECT_EQ((*own)["watchlisted"], true);
  EXPECT_EQ((*own)["state"], "running");
  EXPECT_GE((*own)["thread_count"].get<int>(), 1);
  EXPECT_GT((*own)["memory_bytes"].get<uint64_t>(), 0u);
  EXPECT_GE((*own)["cpu_pct"].get<double>(), 0);
  EXPECT_LE((*own)["cpu_pct"].get<double>(), 100);
  EXPECT_FALSE((*own)["user_name"].get<std::string>().empty());
  ASSERT_TRUE(own->contains("started_at"));
  ASSERT_TRUE(own->contains("cmdline"));
  EXPECT_TRUE(StartsWith((*own)["cmdline"].get<std::string>(), name));

  ASSERT_NE(watched_child, nullptr);
  EXPECT_EQ((*watched_child)["process_name"], name);
  // Traced shape by shape: the gtest filter is an unknown option with a joined value, giving
  // "[OPTION]". The joined password is redacted. "-p" is sensitive and takes "=[REDACTED]".
  // "secret" standing alone is "[ARG]".
  EXPECT_EQ((*watched_child)["cmdline"],
            name + " [OPTION] --password=[REDACTED] -p=[REDACTED] [ARG]");
  // Parent and child run under the same account, so the looked-up names must agree.
  EXPECT_EQ((*watched_child)["user_name"], (*own)["user_name"]);

  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ((*placeholder)["state"], "not_running");

  EXPECT_EQ(everything.find("hunter2"), std::string::npos);
  EXPECT_EQ(everything.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tavrune::collectors
