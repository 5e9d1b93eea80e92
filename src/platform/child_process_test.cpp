/*
 * Tests of ChildProcess that run a helper test-child program from the build tree, found through
 * TAVRUNE_TEST_BINARY_DIR and reached through drive Z: under Wine. Each test picks the helper's
 * behaviour by its first argument. The tests check merged and error-only capture, truncation with
 * continued draining, exit codes, environment overrides, cancellation by context, killing of
 * process trees, detached launches and reader threads that cannot start. Tests that follow
 * grandchildren read "<label> <pid>" lines through a callback into Collected. They poll
 * ProcessRunning against deadlines and kill leftovers by id, so a failing test leaves no process
 * behind.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/thread_start_fault.h"

namespace tavrune::platform {
namespace {

using namespace std::chrono_literals;

// The size check keeps substr in range; a binary named with ".exe" counts as Windows even when it
// runs under Wine.
bool OnWindows() {
  auto self = SelfExecutablePath();
  return self.ok() && self->size() > 4 && self->substr(self->size() - 4) == ".exe";
}

// The test-child program of this build tree. Under Wine the tree's Unix path
// is reached through drive Z:.
std::string TestChild() {
  // An unset variable is recorded as a test failure, but a path is still built from the empty
  // string.
  std::string dir = GetEnv("TAVRUNE_TEST_BINARY_DIR").value_or("");
  EXPECT_FALSE(dir.empty()) << "TAVRUNE_TEST_BINARY_DIR is not set";
  if (!OnWindows()) return dir + "/tests/support/test-child";
  // A Unix path such as /build becomes Z:\build\tests\support\test-child.exe after the slashes are
  // turned below.
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  return dir + "\\tests\\support\\test-child.exe";
}

ChildOptions Child(std::vector<std::string> args) {
  ChildOptions options;
  options.program = TestChild();
  options.args = std::move(args);
  return options;
}

// Collects callback output; shared with the reader thread.
struct Collected {
  std::mutex mu;
  std::string text;
  // Get copies under the lock because the reader thread appends concurrently.
  std::string Get() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
};

std::function<Error(std::string_view)> CollectInto(std::shared_ptr<Collected> c) {
  // The lambda holds the shared_ptr by value, as on_output requires, so the text outlives the
  // test's own reference.
  return [c](std::string_view chunk) {
    std::lock_guard<std::mutex> lock(c->mu);
    c->text.append(chunk);
    return Error();
  };
}

// Waits (generously) for "<label> <pid>" in the collected output.
int WaitForPid(Collected& c, const std::string& label) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = c.Get();
    size_t at = text.find(label + " ");
    // A label counts only once a newline follows it, so a pid still being written is not parsed
    // half. Example: "grandchild 1234\n" gives 1234, with stoi stopping at the newline.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      return std::stoi(text.substr(at + label.size() + 1));
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no \"" << label << "\" line; output: " << c.Get();
  // Returns 0 on failure, which the callers' ASSERT_GT rejects.
  return 0;
}

bool EndsWithin(int pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 50 ms; on Linux a killed but unreaped process already counts as ended.
  while (ProcessRunning(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(ChildProcessTest, CapturesStdoutAndStderrTogether) {
  auto r = RunAndCapture(Context::Background(), Child({"print", "to-out", "to-err"}), 4096);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_NE(r->output.find("to-out"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("to-err"), std::string::npos) << r->output;
  EXPECT_FALSE(r->truncated);
}

TEST(ChildProcessTest, CapturesStandardErrorAloneAndDropsStandardOutput) {
  auto options = Child({"print", "to-out", "to-err"});
  // kErrorString sends standard output to the null device, so only "to-err" is expected; TrimSpace
  // strips the line ending.
  options.capture = CaptureMode::kErrorString;
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto code = (*child)->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(TrimSpace((*child)->Output()), "to-err");
}

TEST(ChildProcessTest, KeepsOnlyTheBoundAndKeepsDraining) {
  // Far more than a pipe holds: the child finishes only if the reader drains.
  auto r = RunAndCapture(Context::Background(), Child({"bytes", "300000"}), 1000);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  // With 300000 bytes and a bound of 1000, exactly the first 1000 'x' are kept and truncated is
  // set. Exit code 0 shows the rest was read and dropped rather than left to block the child.
  EXPECT_EQ(r->output, std::string(1000, 'x'));
  EXPECT_TRUE(r->truncated);
}

TEST(ChildProcessTest, ReturnsExitCodes) {
  for (int code : {0, 3, 42}) {
    auto r = RunAndCapture(Context::Background(), Child({"exit", std::to_string(code)}), 100);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, code);
  }
}

TEST(ChildProcessTest, EnvironmentOverridesReplaceInheritedVariables) {
  ASSERT_TRUE(SetEnv("TAVRUNE_CHILD_TEST_VAR", "inherited"));
  auto options = Child({"env", "TAVRUNE_CHILD_TEST_VAR"});
  options.env_overrides = {{"TAVRUNE_CHILD_TEST_VAR", "override"}};
  auto r = RunAndCapture(Context::Background(), options, 4096);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r->output.find("override"), std::string::npos) << r->output;
  EXPECT_EQ(r->output.find("inherited"), std::string::npos) << r->output;

  // Without the override the same child sees the inherited value, so the override applied to that
  // one child only.
  auto plain = RunAndCapture(Context::Background(), Child({"env", "TAVRUNE_CHILD_TEST_VAR"}), 4096);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_NE(plain->output.find("inherited"), std::string::npos) << plain->output;
  SetEnv("TAVRUNE_CHILD_TEST_VAR", std::nullopt);
}

TEST(ChildProcessTest, OverrideNamesCompareAsTheSystemDoes) {
  ASSERT_TRUE(GetEnv("PATH").has_value());
  auto options = Child({"env-count", "PATH"});
  options.env_overrides = {{"Path", "override"}};
  auto r = RunAndCapture(Context::Background(), options, 4096);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Windows names ignore case, so "Path" replaces "PATH"; Linux keeps both.
  EXPECT_EQ(std::stoi(r->output), OnWindows() ? 1 : 2) << r->output;
}

TEST(ChildProcessTest, RefusesProgramsThatAreNotAbsolutePaths) {
  // A bare name, a relative path and an empty string are all refused because the search path is
  // never consulted; a missing absolute path fails as well.
  for (std::string program : {"test-child", "tests/support/test-child", ""}) {
    ChildOptions options;
    options.program = program;
    auto r = ChildProcess::Start(options);
    EXPECT_FALSE(r.ok()) << program;
  }
  ChildOptions missing;
  missing.program = TestChild() + "-missing";
  EXPECT_FALSE(ChildProcess::Start(missing).ok());
}

TEST(ChildProcessTest, ContextEndKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The canceller ends the context after 300 ms while RunAndCapture waits on the 60-second sleep.
  // The 30-second bound shows the kill, not the sleep, ended it.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = RunAndCapture(ctx, Child({"sleep", "60000"}), 100);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), ContextCanceled().message());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // An ended context starts nothing.
  EXPECT_FALSE(RunAndCapture(ctx, Child({"exit", "0"}), 100).ok());
}

TEST(ChildProcessTest, WaitTimesOutThenKillEndsTheChild) {
  auto child = ChildProcess::Start(Child({"sleep", "60000"}));
  ASSERT_TRUE(child.ok()) << child.error().message();
  // 50 ms is far shorter than the sleep, so the wait must end with kTimeout, and the child keeps
  // running until Kill.
  auto r = (*child)->Wait(50ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsKind(r.error(), ErrorKind::kTimeout));
  EXPECT_TRUE((*child)->Kill().ok());
  auto done = (*child)->Wait(30s);
  ASSERT_TRUE(done.ok()) << done.error().message();
  // A killed child reports a nonzero code; on Linux that is 128 plus the signal number.
  EXPECT_NE(*done, 0);
  EXPECT_TRUE((*child)->Kill().ok());  // already ended
}

TEST(ChildProcessTest, KillOfATiedChildEndsItsGrandchildren) {
  auto out = std::make_shared<Collected>();
  auto options = Child({"grandchild"});
  options.tie_to_parent = true;
  options.capture = CaptureMode::kCallback;
  options.on_output = CollectInto(out);
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  int grandchild = WaitForPid(*out, "grandchild");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ProcessRunning(grandchild));
  // Kill of a tied child reaches its whole process group on Linux and its job on Windows, so the
  // grandchild ends too. The KillProcessById that follows only cleans up when it did not.
  EXPECT_TRUE((*child)->Kill().ok());
  auto done = (*child)->Wait(30s);
  EXPECT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(EndsWithin(grandchild, 20s));
  (void)KillProcessById(grandchild);
}

TEST(ChildProcessTest, TiedChildEndsWhenItsParentIsKilled) {
  // The helper's tied child has started a child of its own: the whole tree
  // goes with the killed helper. (On Windows the tied child's output goes
  // to the null device, so only the gateway's test sees its grandchild.)
  auto out = std::make_shared<Collected>();
  auto options = Child({"tied-helper"});
  options.capture = CaptureMode::kCallback;
  options.on_output = CollectInto(out);
  auto helper = ChildProcess::Start(options);
  ASSERT_TRUE(helper.ok()) << helper.error().message();
  std::vector<int> tree = {WaitForPid(*out, "tied")};
  if (!OnWindows()) tree.push_back(WaitForPid(*out, "grandchild"));
  for (int pid : tree) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessRunning(pid));
  }
  EXPECT_TRUE((*helper)->Kill().ok());
  EXPECT_TRUE((*helper)->Wait(30s).ok());
  for (int pid : tree) {
    // Leftovers are killed by id so that a failed expectation does not leave the sleeping tree
    // running.
    EXPECT_TRUE(EndsWithin(pid, 20s)) << pid;
    if (ProcessRunning(pid)) (void)KillProcessById(pid);
  }
}

TEST(ChildProcessTest, WhatATiedChildLeftBehindEndsWhenItIsReaped) {
  // Windows ends the job's remaining processes when the object goes away.
  if (OnWindows()) GTEST_SKIP() << "Linux: the rest of the group ends at the reaping";
  auto out = std::make_shared<Collected>();
  auto options = Child({"leave-child"});
  options.tie_to_parent = true;
  options.capture = CaptureMode::kCallback;
  options.on_output = CollectInto(out);
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  int grandchild = WaitForPid(*out, "grandchild");
  ASSERT_GT(grandchild, 0);
  // The grandchild holds the output pipe: only its end lets the wait finish.
  auto code = (*child)->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 0);
  // The 5-second bound checks that the rest of the group ended at the reaping, not later.
  EXPECT_TRUE(EndsWithin(grandchild, 5s));
  if (ProcessRunning(grandchild)) (void)KillProcessById(grandchild);
}

// No thread for a child's output: its start fails with the reason, and the
// child, whose output nobody would read, is ended and reaped before Start
// returns (this one would otherwise sleep for a minute).
TEST(ChildProcessTest, AChildWhoseOutputReaderCannotStartIsEnded) {
  for (CaptureMode mode : {CaptureMode::kCallback, CaptureMode::kString}) {
    auto options = Child({"sleep", "60000"});
    options.tie_to_parent = true;
    options.capture = mode;
    if (mode == CaptureMode::kCallback)
      options.on_output = CollectInto(std::make_shared<Collected>());
    // The name must equal the reader thread's name, kOutputReaderThread, for the injected fault to
    // hit that thread.
    testing::ThreadStartFault fault("child process output reader");
    const auto begun = std::chrono::steady_clock::now();
    auto child = ChildProcess::Start(options);
    // The bound shows Start ended and reaped the 60-second child rather than waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(),
              "start " + options.program + ": no thread could be started: " +
                  std::make_error_code(std::errc::resource_unavailable_try_again).message());
    EXPECT_EQ(fault.left(), 0);
  }
}

TEST(ChildProcessTest, DetachedChildOutlivesItsLauncher) {
  auto options = Child({"sleep", "60000"});
  options.detached = true;
  options.windows_creation_flags = 0x00000008 | 0x00000200;  // detached, new process group
  int pid = 0;
  {
    auto child = ChildProcess::Start(options);
    ASSERT_TRUE(child.ok()) << child.error().message();
    pid = (*child)->pid();
    // Without watched, the end of a detached child cannot be waited for, so Wait fails at once;
    // Kill is refused because the object does not control the child.
    EXPECT_FALSE((*child)->Wait(10ms).ok());
    EXPECT_FALSE((*child)->Kill().ok());  // not this object's to end
  }
  // The object was destroyed at the end of the block; after 300 ms the child must still run, since
  // destruction leaves detached children alone.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ProcessRunning(pid));
  EXPECT_TRUE(KillProcessById(pid).ok());
  EXPECT_TRUE(EndsWithin(pid, 20s));

  // Detached children capture nothing and are not tied.
  options.capture = CaptureMode::kString;
  // CheckStartOptions refuses capture on a detached child before anything is started.
  EXPECT_FALSE(ChildProcess::Start(options).ok());
}

TEST(ChildProcessTest, FailingCallbackDoesNotBlockTheChild) {
  auto received = std::make_shared<std::atomic<size_t>>(0);
  auto options = Child({"bytes", "300000"});
  options.capture = CaptureMode::kCallback;
  // The callback fails on every chunk, yet the reader keeps calling it. All 300000 bytes arrive,
  // the child exits 0, and only the first "log is full" is kept.
  options.on_output = [received](std::string_view chunk) {
    *received += chunk.size();
    return Error::New("log is full");
  };
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto done = (*child)->Wait(60s);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(*done, 0);
  EXPECT_EQ(received->load(), 300000u);
  EXPECT_EQ((*child)->OutputError().message(), "log is full");
}

TEST(ChildProcessTest, SpawnInheritsStreamsAndWaits) {
  // Spawn runs with hidden off and the inherited streams, and Wait still returns the helper's exit
  // code of 7.
  auto child = ChildProcess::Spawn(TestChild(), {"exit", "7"});
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto code = (*child)->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 7);
}

}  // namespace
}  // namespace tavrune::platform
