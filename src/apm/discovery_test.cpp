// Runtime discovery: classification, command-line shapes, keys, the state
// join, artifacts, the report's JSON and one run over the live host.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "apm/discovery.h"
#include "apm/unicode_case.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/win_cmdline.h"
#include "digest/digest.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/host_info.h"
#include "platform/nativepath.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tavrune::apm {
namespace {

using namespace std::chrono_literals;
using tavrune::testing::TempDir;

// One process as the fake host shows it.
struct FakeProc {
  // Tests the discovery pieces on their own: runtime classification, environment and module
  // detection, IIS pool extraction, command-line shaping and splitting, process keys, the join
  // with the instrumentation state, artifact paths and fingerprints, the report JSON and Unicode
  // lower-casing. FakeHost answers every per-process question from a list of FakeProc records and
  // remembers whose environment and modules were read, so tests can check discovery asks only when
  // needed. A live test starts real processes under runtime names and checks that NewHostDiscovery
  // sees them, with no option value leaking into the record.
  int32_t pid = 0;
  std::string name;
  std::string exe;
  std::string cmdline;
  std::vector<std::string> args;
  std::vector<platform::ProcessModule> modules;
  std::vector<std::string> env;
  std::string cwd;
  // The brace initializers below fill these fields in declaration order, so reordering the fields
  // would shift every value.
  int32_t ppid = 0;
};

// A DiscoveryHost that serves each fact from procs and services, for any pid the list holds.
class FakeHost final : public DiscoveryHost {
 public:
  std::vector<FakeProc> procs;
  std::vector<platform::ServiceStatusEntry> services;
  std::set<int32_t> env_read;      // whose environment was read
  std::set<int32_t> modules_read;  // whose modules were listed

  // Only pid and name come from the process list; discovery asks for every other fact per pid.
  Result<std::vector<platform::ProcessEntry>> Processes(const Context&) override {
    std::vector<platform::ProcessEntry> out;
    for (const FakeProc& p : procs) {
      platform::ProcessEntry e;
      e.pid = p.pid;
      e.name = p.name;
      out.push_back(e);
    }
    return out;
  }
  // The shared mapping code turns the fake service list into a map from pid to service.
  std::map<int32_t, WindowsServiceInfo> ServicesByPID() override {
    return ServicesByPIDFromList(services);
  }
  std::string ExecutablePath(int32_t pid) override { return Find(pid).exe; }
  std::string CommandLine(int32_t pid) override { return Find(pid).cmdline; }
  std::vector<std::string> Arguments(int32_t pid) override { return Find(pid).args; }
  int32_t ParentPID(int32_t pid) override { return Find(pid).ppid; }
  std::string WorkingDirectory(int32_t pid) override { return Find(pid).cwd; }
  std::vector<platform::ProcessModule> Modules(int32_t pid) override {
    modules_read.insert(pid);
    return Find(pid).modules;
  }
  std::vector<std::string> Environment(int32_t pid) override {
    env_read.insert(pid);
    return Find(pid).env;
  }

  // A running state is the default; the display name is made to differ from the name.
  void AddService(std::string name, uint32_t pid, uint32_t state = platform::kServiceRunning) {
    platform::ServiceStatusEntry s;
    s.name = std::move(name);
    s.display_name = " " + s.name + " display ";
    s.process_id = pid;
    s.current_state = state;
    services.push_back(s);
  }

 private:
  // Unknown pids get one static empty record, so every lookup returns empty values instead of
  // failing.
  const FakeProc& Find(int32_t pid) {
    for (const FakeProc& p : procs) {
      if (p.pid == pid) return p;
    }
    static const FakeProc none;
    return none;
  }
};

// The pointer refers into list and is valid only while that vector is alive and unchanged.
const DiscoveredProcess* ByPid(const std::vector<DiscoveredProcess>& list, int32_t pid) {
  for (const DiscoveredProcess& p : list) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

TEST(DiscoveryTest, ClassifiesBySubstringOfNameExecutableAndCommandLine) {
  struct Case {
    const char* name;
    const char* exe;
    const char* cmdline;
    const char* want;
  } cases[] = {
      {"w3wp.exe", R"(C:\Windows\System32\inetsrv\w3wp.exe)", "w3wp.exe -ap Orders", "iis"},
      // "w3wp.exe" anywhere wins over every other word.
      {"node.exe", "", "node.exe w3wp.exe.js", "iis"},
      {"dotnet.exe", "", "dotnet.exe app.dll", "dotnet"},
      {"JAVA.EXE", "", "", "java"},
      {"javaw.exe", "", "", "java"},
      // A shell that runs node with a script counts as node.
      {"cmd.exe", R"(C:\Windows\System32\cmd.exe)", R"(cmd.exe /c node.exe server.js)", "node"},
      {"pythonw.exe", "", "", "python"},
      {"svc", R"(C:\Python311\python.exe)", "", "python"},
      {"svchost.exe", R"(C:\Windows\System32\svchost.exe)", "svchost.exe -k netsvcs", ""},
      {"java", "/usr/bin/java", "java -jar x.jar", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "JAVA.EXE" gives java, so case is ignored; "svc" with a python.exe executable gives python,
    // so the executable path counts; "java" at /usr/bin/java gives nothing, since none of the
    // names match there.
    EXPECT_EQ(ClassifyRuntime(c.name, c.exe, c.cmdline), c.want);
  }
}

TEST(DiscoveryTest, EnvironmentDetectionForJavaAndNode) {
  struct Case {
    const char* runtime;
    std::vector<std::string> env;
    bool want;
  } cases[] = {
      {"java", {"JAVA_TOOL_OPTIONS=-javaagent:C:\\x\\OpenTelemetry-JavaAgent.jar"}, true},
      {"java", {" java_tool_options =-JAVAAGENT:/opt/opentelemetry-javaagent.jar"}, true},
      {"java", {"JAVA_TOOL_OPTIONS=-javaagent:/opt/other-agent.jar"}, false},
      {"java", {"JAVA_TOOL_OPTIONS"}, false},
      {"java",
       {"NODE_OPTIONS=--require C:\\Tavrune\\apm\\instrumentation\\node\\bootstrap.js"},
       false},
      {"node",
       {"NODE_OPTIONS=--require C:\\Tavrune\\apm\\instrumentation\\node\\bootstrap.js"},
       true},
      {"node", {"NODE_OPTIONS=--require /opt/tavrune/apm/instrumentation/node/bootstrap.js"}, true},
      {"node", {"NODE_OPTIONS=/opt/tavrune/apm/instrumentation/node/bootstrap.js"}, false},
      {"node", {"NODE_OPTIONS=--require ./bootstrap.js"}, false},
      {"dotnet", {"JAVA_TOOL_OPTIONS=-javaagent:opentelemetry-javaagent.jar"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runtime) + " " + c.env[0]);
    // Cases show the variable name matched with blanks and case ignored, the agent jar name
    // matched in any case, an entry without "=" rejected, each runtime reading only its own
    // variable, node needing "--require" with a bootstrap path and not "./bootstrap.js", and
    // dotnet never detected this way.
    EXPECT_EQ(ManagedRuntimeDetected(c.runtime, c.env), c.want);
  }
}

TEST(DiscoveryTest, ModuleFindings) {
  // CoreCLR.dll matches by name in any case; x.dll matches the profiler through its path's file
  // name.
  ModuleFindings f =
      InspectModules({{"CoreCLR.dll", R"(C:\dotnet\coreclr.dll)"},
                      {"x.dll", R"(C:\otel\OpenTelemetry.AutoInstrumentation.Native.dll)"}});
  EXPECT_TRUE(f.dotnet_core);
  EXPECT_TRUE(f.otel_profiler);
  EXPECT_FALSE(f.dotnet_framework);
  // A Framework runtime module, found by name with an empty path.
  f = InspectModules({{"mscorwks.dll", ""}});
  EXPECT_TRUE(f.dotnet_framework);
  // A suffix after .dll and a non-Windows library name match nothing.
  f = InspectModules({{"clr.dll.bak", ""}, {"libcoreclr.so", "/usr/lib/libcoreclr.so"}});
  EXPECT_FALSE(f.dotnet_framework || f.dotnet_core || f.otel_profiler);
}

TEST(DiscoveryTest, ApplicationPoolFromTheCommandLine) {
  struct Case {
    const char* cmdline;
    const char* want;
  } cases[] = {
      {R"(c:\windows\system32\inetsrv\w3wp.exe -ap "My Pool" -v 8.0 -h "C:\x")", "My Pool"},
      {"w3wp.exe -ap DefaultAppPool -v v4.0", "DefaultAppPool"},
      {"-AP\tOrders", "Orders"},
      {"w3wp.exe x-ap Orders", ""},
      {"w3wp.exe -apx Orders", ""},
      {"w3wp.exe -ap", ""},
      {"w3wp.exe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    // "-ap" must be a whole token in any case, a tab separates it from its value, quotes keep
    // blanks in the value, and a missing value gives an empty name.
    EXPECT_EQ(ExtractIISAppPool(c.cmdline), c.want);
  }
}

TEST(DiscoveryTest, CommandLineShapes) {
  struct Case {
    const char* label;
    std::string name;
    std::vector<std::string> args;
    std::string cmdline;
    std::string want;
  } cases[] = {
      {"java example from the argument list",
       "java.exe",
       {"java", "-jar", "app.jar", "--password", "s3cr3t", "--port=8080", "-Dx=y"},
       "",
       "java.exe [OPTION] [ARG] --password=[REDACTED] [ARG] --port=[VALUE] [OPTION]"},
      {"java example from the command line",
       "java.exe",
       {},
       R"("C:\Program Files\Java\bin\java.exe" -jar app.jar --password s3cr3t --port=8080 -Dx=y)",
       "java.exe [OPTION] [ARG] --password=[REDACTED] [ARG] --port=[VALUE] [OPTION]"},
      {"known option by name", "svc.exe", {"svc", "--Config"}, "", "svc.exe --config"},
      {"sensitive option alone",
       "svc.exe",
       {"svc", "--api-key"},
       "",
       "svc.exe --api-key=[REDACTED]"},
      {"quoted token with its value",
       "svc.exe",
       {},
       R"(svc.exe "--token=abc def" '-u:root' "")",
       "svc.exe --token=[REDACTED] -u=[REDACTED] [ARG]"},
      {"quoted argument in the list",
       "svc.exe",
       {"svc", "\"--token=abc\""},
       "",
       "svc.exe --token=[REDACTED]"},
      {"path of the process name",
       R"(C:\app\bin\node.exe)",
       {"node", "/inspect", "C:\\x\\server.js"},
       "",
       "node.exe [OPTION] [ARG]"},
      {"blank name", "  ", {"x", "--port=1"}, "", ""},
      {"program only", "w3wp.exe", {}, "", "w3wp.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = SafeDiscoveryCommandLine(c.name, c.args, c.cmdline);
    // Cases show the program reduced to its base name, the argument list preferred over the raw
    // line, quotes stripped, unknown options as [OPTION], plain values as [ARG], known names kept
    // lower-cased with [VALUE], sensitive names with [REDACTED] even alone or after ":", and a
    // blank name giving an empty result.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(got.find("abc"), std::string::npos);
  }

  // At most 64 arguments after the program, and at most 2048 bytes.
  std::vector<std::string> many{"prog"};
  for (int i = 0; i < 100; ++i) many.push_back("--verbose");
  const std::string shaped = SafeDiscoveryCommandLine("prog", many, "");
  size_t tokens = 1;
  // Counting blanks works because shaped tokens hold none; 64 arguments plus the program give 65.
  for (char ch : shaped) tokens += ch == ' ';
  EXPECT_EQ(tokens, 65u);
  std::vector<std::string> long_args{"prog"};
  for (int i = 0; i < 64; ++i) long_args.push_back("--connection-string=x");
  // A 300-byte name and 64 long options would pass 2048 bytes if not cut.
  EXPECT_LE(SafeDiscoveryCommandLine(std::string(300, 'n'), long_args, "").size(), 2048u);
}

TEST(DiscoveryTest, ArgumentPatternKeepsQuotedRuns) {
  // Quotes stay in the tokens and join blanks only when they open a token: f"g h" splits into two,
  // and an unclosed quote runs to the end.
  EXPECT_EQ(SplitDiscoveryArguments(R"(a "b c" 'd e'  f"g h" "open)"),
            (std::vector<std::string>{"a", "\"b c\"", "'d e'", "f\"g", "h\"", "\"open"}));
  EXPECT_TRUE(SplitDiscoveryArguments(" \t ").empty());
}

TEST(DiscoveryTest, ProcessKeysAndTheStateJoin) {
  FakeHost host;
  // Two workers of one pool; the pool's name holds a blank.
  host.procs.push_back({10,
                        "w3wp.exe",
                        R"(C:\Windows\System32\inetsrv\w3wp.exe)",
                        R"(w3wp.exe -ap "My Pool" -v 4.0)",
                        {},
                        {{"coreclr.dll", ""}},
                        {},
                        "",
                        4});
  // A second worker of the same pool, with the name in other case and other options.
  host.procs.push_back({11,
                        "w3wp.exe",
                        R"(C:\Windows\System32\inetsrv\w3wp.exe)",
                        R"(w3wp.exe -ap "my pool" -h other)",
                        {},
                        {},
                        {},
                        "",
                        4});
  // A .NET service host, found by its runtime module only.
  host.procs.push_back({20,
                        "Billing.exe",
                        R"(C:\Apps\Billing.exe)",
                        "Billing.exe --port=9",
                        {},
                        {{"coreclr.dll", R"(C:\dotnet\coreclr.dll)"}},
                        {},
                        "",
                        1});
  host.AddService("Billing", 20);
  // A .NET Framework service with a failure record.
  host.procs.push_back(
      {21, "Legacy.exe", R"(C:\Apps\Legacy.exe)", "Legacy.exe", {}, {{"clr.dll", ""}}, {}, "", 1});
  host.AddService("Legacy", 21);
  // A shared host of two services names none and, without a runtime, is left out.
  host.procs.push_back({30,
                        "svchost.exe",
                        R"(C:\Windows\System32\svchost.exe)",
                        "svchost.exe -k netsvcs",
                        {},
                        {{"clr.dll", ""}},
                        {},
                        "",
                        1});
  // Two services on one pid give no single service name to the process.
  host.AddService("Dhcp", 30);
  host.AddService("Dnscache", 30);
  // A stopped service does not make its process a host.
  host.procs.push_back({40, "Tool.exe", "", "Tool.exe", {}, {{"coreclr.dll", ""}}, {}, "", 1});
  host.AddService("Tool", 40, platform::kServiceStopped);
  // Java with the agent on its command line; no environment read needed.
  host.procs.push_back({50,
                        "java.exe",
                        R"(C:\jdk\bin\java.exe)",
                        "java.exe -javaagent:C:\\otel\\agent.jar -jar a.jar",
                        {},
                        {},
                        {},
                        "",
                        1});
  // Node with the bootstrap in its environment.
  host.procs.push_back({60,
                        "node.exe",
                        R"(C:\node\node.exe)",
                        "node.exe server.js",
                        {},
                        {},
                        {"NODE_OPTIONS=--require C:/T/apm/instrumentation/node/bootstrap.js"},
                        "",
                        1});
  // Python: never has its environment read.
  host.procs.push_back(
      {70, "python.exe", R"(C:\Py\python.exe)", "python.exe app.py", {}, {}, {"SECRET=1"}, "", 1});

  InstrumentationState state;
  InstrumentationTarget pool;
  pool.target_kind = "iis_app_pool";
  pool.target_name = "My Pool";
  pool.enabled = true;
  // The key comes from the helper here; the next records use literal lower-case keys, which must
  // match it.
  state.targets[InstrumentationTargetKey(pool.target_kind, pool.target_name)] = pool;
  InstrumentationTarget billing;
  billing.target_kind = "windows_service";
  billing.target_name = "Billing";
  billing.pending_restart = true;
  state.targets["windows_service:billing"] = billing;
  InstrumentationTarget legacy;
  legacy.target_kind = "windows_service";
  legacy.target_name = "Legacy";
  legacy.enabled = true;
  // Enabled, but a last_error makes this target failed.
  legacy.last_error = "restart failed";
  state.targets["windows_service:legacy"] = legacy;

  const std::vector<DiscoveredProcess> got =
      DiscoverProcessesWithState(Context::Background(), host, state);
  std::vector<int32_t> pids;
  for (const auto& p : got) pids.push_back(p.pid);
  // Host order is kept; the shared host 30 and the stopped-service process 40 are dropped.
  EXPECT_EQ(pids, (std::vector<int32_t>{10, 11, 20, 21, 50, 60, 70}));

  const DiscoveredProcess* w1 = ByPid(got, 10);
  const DiscoveredProcess* w2 = ByPid(got, 11);
  ASSERT_TRUE(w1 && w2);
  EXPECT_EQ(w1->process_key, "de0e101e79c3a0ddd08dea7812aed702");  // "iis" NUL "my pool"
  // Both workers get one key, since it comes from the lower-cased pool name.
  EXPECT_EQ(w2->process_key, w1->process_key);
  EXPECT_EQ(w1->iis_app_pool, "My Pool");
  // The pool name, as the first worker gave it, is the name guess.
  EXPECT_EQ(w1->service_name_guess, "My Pool");
  EXPECT_EQ(w1->runtime, "iis");
  EXPECT_EQ(w1->ppid, 4);
  // Enabled without detected instrumentation: pending, with the endpoint.
  EXPECT_EQ(w1->instrumentation_state, "pending");
  EXPECT_EQ(w1->otel_endpoint, "http://127.0.0.1:4318");
  // -ap and its value become [OPTION] [ARG]; -v is kept by name with its value as [ARG].
  EXPECT_EQ(w1->cmdline, "w3wp.exe [OPTION] [ARG] -v [ARG]");

  const DiscoveredProcess* svc = ByPid(got, 20);
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->runtime, "dotnet");
  EXPECT_EQ(svc->windows_service, "Billing");
  EXPECT_EQ(svc->service_name_guess, "Billing");
  EXPECT_EQ(svc->process_key,
            "d251a325397bf7ba30c1697b6751e435");     // "windows_service" NUL "billing"
  // pending_restart alone gives pending, even though the record is not enabled.
  EXPECT_EQ(svc->instrumentation_state, "pending");  // removal waiting for a restart

  const DiscoveredProcess* old = ByPid(got, 21);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->runtime, "dotnet_framework");
  EXPECT_EQ(old->instrumentation_state, "failed");
  // A failed target gets no endpoint, unlike the pending pool above.
  EXPECT_EQ(old->otel_endpoint, "");

  const DiscoveredProcess* java = ByPid(got, 50);
  ASSERT_TRUE(java);
  EXPECT_TRUE(java->otel_detected);
  EXPECT_EQ(java->instrumentation_state, "active");
  // The guess is the executable's base name without its extension.
  EXPECT_EQ(java->service_name_guess, "java");
  EXPECT_EQ(java->windows_service, "");
  // Outside IIS and services, the key is the first 16 bytes of SHA-256 over the lower-cased
  // executable path, a NUL and the command line, hex-encoded to 32 characters.
  EXPECT_EQ(java->process_key,
            HexEncode(digest::Sha256(ToLowerUnicode(std::string(R"(C:\jdk\bin\java.exe)") + '\0' +
                                                    "java.exe -javaagent:C:\\otel\\agent.jar -jar "
                                                    "a.jar"))
                          .substr(0, 16)));
  EXPECT_EQ(java->artifact_path, "");  // not a service process

  const DiscoveredProcess* node = ByPid(got, 60);
  ASSERT_TRUE(node);
  // Detected through the bootstrap in NODE_OPTIONS, which is why pid 60 is the only environment
  // read.
  EXPECT_TRUE(node->otel_detected);
  const DiscoveredProcess* py = ByPid(got, 70);
  ASSERT_TRUE(py);
  // Python's environment is never read, so the SECRET variable plays no part and nothing is
  // detected.
  EXPECT_FALSE(py->otel_detected);
  EXPECT_EQ(py->instrumentation_state, "none");

  // Environments only where a test needs them; modules only for IIS, .NET and service hosts.
  EXPECT_EQ(host.env_read, (std::set<int32_t>{60}));
  // Processes 30 and 40 also carry runtime modules but were not inspected: a shared host and a
  // stopped service.
  EXPECT_EQ(host.modules_read, (std::set<int32_t>{10, 11, 20, 21}));
}

TEST(DiscoveryTest, NamesAreCutOnCharacterBoundaries) {
  FakeHost host;
  // 254 ASCII bytes, then a two-byte character across the 255-byte limit.
  const std::string pool = std::string(254, 'p') + "\xC3\xA9" + "tail";
  host.procs.push_back({5, "w3wp.exe", "", "w3wp.exe -ap \"" + pool + "\"", {}, {}, {}, "", 0});
  std::vector<DiscoveredProcess> got =
      DiscoverProcessesWithState(Context::Background(), host, InstrumentationState{});
  ASSERT_EQ(got.size(), 1u);
  // The limit cuts before the whole character instead of splitting it, leaving 254 bytes.
  EXPECT_EQ(got[0].iis_app_pool, std::string(254, 'p'));
  EXPECT_EQ(got[0].service_name_guess, std::string(254, 'p'));
  // The key comes from the whole name.
  EXPECT_EQ(got[0].process_key,
            DiscoveryProcessKey(std::string("iis") + '\0' + ToLowerUnicode(pool)));
}

TEST(DiscoveryTest, StopsAtFiveHundredQualifyingProcesses) {
  FakeHost host;
  for (int32_t i = 1; i <= 1200; ++i) {
    // Every other process has no runtime and does not count.
    host.procs.push_back({i, i % 2 == 0 ? "node.exe" : "bash", "", "", {}, {}, {}, "", 0});
  }
  std::vector<DiscoveredProcess> got =
      DiscoverProcessesWithState(Context::Background(), host, InstrumentationState{});
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.front().pid, 2);
  // The 500th even pid is 1000; pids after it are not collected.
  EXPECT_EQ(got.back().pid, 1000);
}

TEST(DiscoveryTest, ArtifactsAndTheirFingerprints) {
  TempDir dir;
  const std::string jar = dir.WriteFile("app/App.jar", "jar bytes");
  const std::string exe = dir.WriteFile("jdk/java.exe", "exe");
  // A folder named like a jar, to show that only regular files count as artifacts.
  std::filesystem::create_directories(dir.path() / "app" / "dir.jar");
  const auto mtime = std::filesystem::file_time_type::clock::now() - 3h;
  // The jar's time is set three hours back so the fingerprint test reads a known, non-current
  // time.
  std::filesystem::last_write_time(PathFromUtf8(jar), mtime);
  const std::string app_dir = PathToUtf8(dir.path() / "app");

  struct Case {
    const char* label;
    std::string runtime;
    std::string cmdline;
    std::string cwd;
    std::string want;
  } cases[] = {
      {"relative jar against the working folder", "java", "java.exe -jar \"App.jar\"", app_dir,
       jar},
      {"absolute jar", "java", "java.exe -jar " + jar, "", jar},
      {"a folder named like a jar falls back to the executable", "java", "java.exe -jar dir.jar",
       app_dir, exe},
      {"relative jar without a working folder", "java", "java.exe -jar App.jar", "", exe},
      {"runtime without artifact extensions", "python", "python.exe " + jar, app_dir, exe},
      {"IIS has no artifact", "iis", "w3wp.exe " + jar, app_dir, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A relative jar is resolved against the working folder, a missing or unusable jar falls back
    // to the executable, python uses the executable because it has no artifact extensions, and IIS
    // gives no artifact.
    EXPECT_EQ(DeploymentArtifactPath(c.runtime, exe, c.cmdline, c.cwd),
              c.want.empty() ? "" : nativepath::Clean(c.want));
  }
  // With no jar and an executable that does not exist, no path is returned.
  EXPECT_EQ(DeploymentArtifactPath("java", PathToUtf8(dir.path() / "missing.exe"), "", ""), "");

  const ArtifactFingerprint fp = DeploymentArtifactFingerprint(jar);
  ASSERT_TRUE(fp.modified_at.has_value());
  Result<platform::FileInfo> info = platform::StatNoFollow(jar);
  ASSERT_TRUE(info.ok());
  const std::chrono::nanoseconds want_ns = info->modified.time_since_epoch();
  // Three hours back, as set.
  EXPECT_LT(std::chrono::abs(Now() - 3h - info->modified), 1min);
  EXPECT_EQ(fp.modified_at->time_since_epoch(), want_ns);
  const std::string text =
      ToLowerUnicode(nativepath::Clean(jar)) + '\0' + "9" + '\0' + std::to_string(want_ns.count());
  EXPECT_EQ(fp.fingerprint, digest::Sha256Hex(text));
  EXPECT_EQ(fp.fingerprint.size(), 64u);
  // Another size is another fingerprint.
  dir.WriteFile("app/App.jar", "jar bytes!");
  // The same time is restored, so only the size of 10 bytes differs.
  std::filesystem::last_write_time(PathFromUtf8(jar), mtime);
  EXPECT_NE(DeploymentArtifactFingerprint(jar).fingerprint, fp.fingerprint);

  for (const std::string& none : {std::string(), PathToUtf8(dir.path() / "app" / "dir.jar"),
                                  PathToUtf8(dir.path() / "gone.jar")}) {
    // An empty path, a folder and a missing file all give no fingerprint and no time.
    const ArtifactFingerprint empty = DeploymentArtifactFingerprint(none);
    EXPECT_EQ(empty.fingerprint, "");
    EXPECT_FALSE(empty.modified_at.has_value());
  }

  // A Java service reports its jar.
  FakeHost host;
  // The same jar reported, because this java process now runs a service.
  host.procs.push_back({7, "java.exe", exe, "java.exe -jar App.jar", {}, {}, {}, app_dir, 0});
  host.AddService("Orders", 7);
  std::vector<DiscoveredProcess> got =
      DiscoverProcessesWithState(Context::Background(), host, InstrumentationState{});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].artifact_path, nativepath::Clean(jar));
  EXPECT_EQ(got[0].artifact_fingerprint, DeploymentArtifactFingerprint(jar).fingerprint);
}

TEST(DiscoveryTest, ReportJson) {
  // An empty list still gives the processes key with an empty array.
  EXPECT_EQ(DiscoveryReportJson({}).dump(), R"({"processes":[]})");
  DiscoveredProcess p;
  p.process_key = "k";
  p.pid = 5;
  p.exe_path = "x";
  p.cmdline = "x.exe";
  p.runtime = "java";
  p.service_name_guess = "x";
  p.instrumentation_state = "none";
  // With defaults, ppid, runtime_version and otel_detected are written, while service, pool,
  // endpoint and artifact fields are left out.
  EXPECT_EQ(ToJson(p).dump(),
            R"({"process_key":"k","pid":5,"ppid":0,"exe_path":"x","cmdline":"x.exe",)"
            R"("runtime":"java","runtime_version":"","service_name_guess":"x",)"
            R"("instrumentation_state":"none","otel_detected":false})");
  p.windows_service = "S";
  p.iis_app_pool = "P";
  p.otel_detected = true;
  p.otel_endpoint = "http://127.0.0.1:4318";
  p.artifact_path = "/a.jar";
  p.artifact_fingerprint = "f";
  // Half a second shows as a fractional .5 in the written time.
  p.artifact_modified_at = Time{} + std::chrono::seconds(1700000000) + 500ms;
  EXPECT_EQ(ToJson(p).dump(),
            R"({"process_key":"k","pid":5,"ppid":0,"exe_path":"x","cmdline":"x.exe",)"
            R"("runtime":"java","runtime_version":"","service_name_guess":"x",)"
            R"("windows_service":"S","iis_app_pool":"P","instrumentation_state":"none",)"
            R"("otel_detected":true,"otel_endpoint":"http://127.0.0.1:4318",)"
            R"("artifact_path":"/a.jar","artifact_fingerprint":"f",)"
            R"("artifact_modified_at":"2023-11-14T22:13:20.5Z"})");
}

TEST(DiscoveryTest, UnicodeLowerCasing) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"Orders-POOL", "orders-pool"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xC4\xB0", "i"},                                         // dotted capital I
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xD0\x90\xD0\x91", "\xD0\xB0\xD0\xB1"},                  // Cyrillic АБ
      {"a\xFF"
       "B",
       "a\xFF"
       "b"},  // invalid byte kept
  };
  for (const Case& c : cases) EXPECT_EQ(ToLowerUnicode(c.in), c.want);
  // Both parts are trimmed and lower-cased, then joined with a colon.
  EXPECT_EQ(InstrumentationTargetKey(" IIS_App_Pool ", " \xC3\x84pfel "),
            "iis_app_pool:\xC3\xA4pfel");
}

// The test-child program of this build tree (under Wine through drive Z:).
std::string TestChild() {
  // The test binary folder must come from the environment; without it the path below is wrong and
  // the test fails.
  std::string dir = platform::GetEnv("TAVRUNE_TEST_BINARY_DIR").value_or("");
  EXPECT_FALSE(dir.empty()) << "TAVRUNE_TEST_BINARY_DIR is not set";
  // An absolute Unix path is given the Z: drive prefix.
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;
  // Windows separators are needed for the program path under that drive.
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  return dir + "\\tests\\support\\test-child.exe";
}

// Copies of a sleeping program named like runtimes (Linux: `sleep`; Windows:
// the test-child program), started with the option variables and seen
// through the host's own process facts.
TEST(DiscoveryLiveTest, RuntimesNamedLikeWindowsProgramsOnTheHost) {
  const bool windows = platform::PlatformName() == "windows";
  std::string program;
  std::vector<std::string> args;
  if (windows) {
    program = TestChild();
    args = {"sleep", "30000"};
  } else {
    for (const char* p : {"/bin/sleep", "/usr/bin/sleep"}) {
      // The later path wins when both exist.
      if (std::filesystem::exists(p)) program = p;
    }
    args = {"30"};
  }
  ASSERT_FALSE(program.empty());
  TempDir dir;
  struct Copy {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    bool detected;
  } copies[] = {
      {"java.exe",
       {{"JAVA_TOOL_OPTIONS", "-javaagent:/opt/tavrune/apm/opentelemetry-javaagent.jar"}},
       true},
      {"node.exe",
       {{"NODE_OPTIONS", "--require /opt/tavrune/apm/instrumentation/node/bootstrap.js"}},
       true},
      {"javaw.exe", {{"UNRELATED", "1"}}, false},
  };
  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  std::vector<std::string> paths;
  for (const Copy& c : copies) {
    const std::filesystem::path target = dir.path() / c.name;
    // A copy under a runtime name, so classification by name treats the sleeping program as that
    // runtime.
    std::filesystem::copy_file(PathFromUtf8(program), target);
    // The copy needs execute permission to start.
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    platform::ChildOptions opts;
    opts.program = PathToUtf8(target);
    opts.args = args;
    // The child's environment carries the option variables that detection reads.
    opts.env_overrides = c.env;
    auto child = platform::ChildProcess::Start(opts);
    ASSERT_TRUE(child.ok()) << child.error().message();
    children.push_back(std::move(child).value());
    paths.push_back(opts.program);
  }

  std::shared_ptr<DiscoveryHost> host = NewHostDiscovery();
  const std::vector<DiscoveredProcess> got =
      DiscoverProcessesWithState(Context::Background(), *host, InstrumentationState{});
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(copies[i].name);
    const DiscoveredProcess* p = ByPid(got, children[i]->pid());
    ASSERT_NE(p, nullptr);
    // javaw.exe is classified as java too.
    EXPECT_EQ(p->runtime, copies[i].name == "node.exe" ? "node" : "java");
    EXPECT_EQ(ToLowerUnicode(p->exe_path), ToLowerUnicode(paths[i]));
    // The children were started by this test process, so it is their parent.
    EXPECT_EQ(p->ppid, platform::CurrentProcessId());
    // Windows children get "sleep 30000", two [ARG] tokens; the Linux child gets "30", one.
    EXPECT_EQ(p->cmdline, copies[i].name + (windows ? " [ARG] [ARG]" : " [ARG]"));
    EXPECT_EQ(p->otel_detected, copies[i].detected);
    EXPECT_EQ(p->instrumentation_state, copies[i].detected ? "active" : "none");
    // The name guess is the part before the first dot.
    EXPECT_EQ(p->service_name_guess, copies[i].name.substr(0, copies[i].name.find('.')));
    const std::string line = windows ? wincmd::JoinCommandLine(paths[i], args) : paths[i] + " 30";
    // The key is built from the lower-cased executable path, NUL and the command line as the host
    // sees it: the joined line on Windows, the path and " 30" on Linux.
    EXPECT_EQ(p->process_key, DiscoveryProcessKey(ToLowerUnicode(p->exe_path + '\0' + line)));
    // No option value reaches the record.
    EXPECT_EQ(ToJson(*p).dump().find("opentelemetry-javaagent"), std::string::npos);
    EXPECT_EQ(ToJson(*p).dump().find("bootstrap"), std::string::npos);
  }
  // The facts of one copy, read directly.
  const int32_t node = children[1]->pid();
  Result<std::vector<std::string>> env = platform::ProcessEnvironment(node);
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_NE(std::find(env->begin(), env->end(),
                      "NODE_OPTIONS=--require /opt/tavrune/apm/instrumentation/node/bootstrap.js"),
            env->end());
  Result<std::string> cwd = platform::ProcessWorkingDirectory(node);
  ASSERT_TRUE(cwd.ok()) << cwd.error().message();
  // The child inherits this test's current folder.
  EXPECT_EQ(ToLowerUnicode(*cwd), ToLowerUnicode(PathToUtf8(std::filesystem::current_path())));
  Result<std::vector<platform::ProcessModule>> modules = platform::ProcessModules(node);
  ASSERT_TRUE(modules.ok()) << modules.error().message();
  bool saw_image = false;
  // The module list includes the process image under its copied name.
  for (const auto& m : *modules) saw_image = saw_image || ToLowerUnicode(m.name) == "node.exe";
  EXPECT_TRUE(saw_image);
  // A negative pid gives an error, not an empty result.
  EXPECT_FALSE(platform::ProcessExecutablePath(-1).ok());
  EXPECT_FALSE(platform::ProcessEnvironment(-1).ok());
}

}  // namespace
}  // namespace tavrune::apm
