/*
 * Tests the APM instrumentation helpers: request normalisation and validation, result JSON,
 * per-runtime bundle paths and completeness checks, counting managed targets in the state file,
 * rolling every managed target back through a recording FakeChanger, and the bundle permission
 * check. The table-driven validation cases call NormalizeInstrumentationRequest and compare only
 * the error message, where an empty string means the request was accepted. The shared
 * kManagedState text drives both the count and the rollback tests, so its five targets fix the
 * expected counts, call order and joined error texts. Tests that touch files create them under a
 * fresh TempDir.
 */
#include "apm/instrumentation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "apm/fake_changer_test.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "model/json_helpers.h"
#include "platform/object_security.h"
#include "support/temp_dir.h"

namespace tavrune::apm {
namespace {

using tavrune::testing::TempDir;

// Builds an enabled request; service and environment default to empty so that the normaliser's own
// defaults are exercised.
InstrumentationRequest Req(std::string runtime, std::string kind, std::string name,
                           std::string service = "", std::string env = "") {
  InstrumentationRequest r;
  r.enabled = true;
  r.runtime = std::move(runtime);
  r.target_kind = std::move(kind);
  r.target_name = std::move(name);
  r.service_name = std::move(service);
  r.environment = std::move(env);
  return r;
}

// Runtime and kind are trimmed and matched case-insensitively. "iis" pairs only with iis_app_pool,
// while dotnet, dotnet_framework, java and node pair with windows_service. An unsupported pair
// wins over a bad name. Target and service names take up to 255 characters and the environment up
// to 64. Line breaks and NUL are refused, the environment also refuses ',' and '=', and slashes
// are refused in service target names but allowed in pool names.
TEST(InstrumentationRequestTest, ValidationTable) {
  const std::string unsupported(kErrUnsupportedInstrumentation);
  const std::string bad_target(kErrInvalidTargetName);
  const std::string bad_service(kErrInvalidServiceName);
  const std::string bad_env(kErrInvalidEnvironment);
  // Each pair sits on either side of a length limit: 255 for names, 64 for the environment.
  const std::string n255(255, 'a'), n256(256, 'a'), e64(64, 'e'), e65(65, 'e');
  struct Case {
    InstrumentationRequest req;
    std::string error;  // empty: accepted
  } cases[] = {
      {Req("iis", "iis_app_pool", "Orders"), ""},
      {Req(" IIS ", " IIS_App_Pool ", " Orders "), ""},
      {Req("dotnet", "windows_service", "Svc"), ""},
      {Req("DotNet_Framework", "Windows_Service", "Svc"), ""},
      {Req("java", "windows_service", "Svc"), ""},
      {Req("node", "windows_service", "Svc"), ""},
      {Req("dotnet", "iis_app_pool", "Orders"), unsupported},
      {Req("iis", "windows_service", "Svc"), unsupported},
      {Req("python", "windows_service", "Svc"), unsupported},
      {Req("", "windows_service", "Svc"), unsupported},
      {Req("java", "process", "Svc"), unsupported},
      // The combination is checked before the name.
      {Req("python", "windows_service", ""), unsupported},
      {Req("iis", "iis_app_pool", ""), bad_target},
      {Req("iis", "iis_app_pool", "   "), bad_target},
      {Req("iis", "iis_app_pool", n255), ""},
      {Req("iis", "iis_app_pool", n256), bad_target},
      {Req("iis", "iis_app_pool", "a\rb"), bad_target},
      {Req("iis", "iis_app_pool", "a\nb"), bad_target},
      {Req("iis", "iis_app_pool", std::string("a\0b", 3)), bad_target},
      {Req("java", "windows_service", "a\\b"), bad_target},
      {Req("java", "windows_service", "a/b"), bad_target},
      {Req("iis", "iis_app_pool", "a/b\\c"), ""},
      {Req("java", "windows_service", "Svc", n255), ""},
      {Req("java", "windows_service", "Svc", n256), bad_service},
      {Req("java", "windows_service", "Svc", "x\ny"), bad_service},
      {Req("java", "windows_service", "Svc", std::string("x\0y", 3)), bad_service},
      {Req("java", "windows_service", "Svc", "", e64), ""},
      {Req("java", "windows_service", "Svc", "", e65), bad_env},
      {Req("java", "windows_service", "Svc", "", "prod,eu"), bad_env},
      {Req("java", "windows_service", "Svc", "", "a=b"), bad_env},
      {Req("java", "windows_service", "Svc", "", "a\rb"), bad_env},
      {Req("java", "windows_service", "Svc", "", std::string("a\0b", 3)), bad_env},
  };
  // Each case is normalised in place, and the trace prints every field quoted so that embedded CR
  // or NUL bytes are visible when a case fails.
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "runtime=" << Quote(c.req.runtime) << " kind=" << Quote(c.req.target_kind)
                 << " name=" << Quote(c.req.target_name) << " service=" << Quote(c.req.service_name)
                 << " env=" << Quote(c.req.environment));
    Error err = NormalizeInstrumentationRequest(&c.req);
    // Comparing messages makes a wrong error kind fail just like a wrong accept; an accepted
    // request must yield an empty message.
    EXPECT_EQ(err.message(), c.error);
  }
}

// An empty service name takes the trimmed target name, and a blank environment becomes "prod"; the
// process key is trimmed too.
TEST(InstrumentationRequestTest, NormalisesTextsAndDefaults) {
  InstrumentationRequest r = Req(" IIS ", " IIS_APP_POOL ", "  Orders  ", "", " ");
  r.process_key = "  w3wp:Orders ";
  // An Error tests false when it holds no failure, so this asserts acceptance.
  ASSERT_FALSE(NormalizeInstrumentationRequest(&r));
  EXPECT_EQ(r.runtime, "iis");
  EXPECT_EQ(r.target_kind, "iis_app_pool");
  EXPECT_EQ(r.target_name, "Orders");
  EXPECT_EQ(r.process_key, "w3wp:Orders");
  EXPECT_EQ(r.service_name, "Orders");
  EXPECT_EQ(r.environment, "prod");

  InstrumentationRequest s = Req("java", "windows_service", "Svc", " Billing API ", " Staging ");
  ASSERT_FALSE(NormalizeInstrumentationRequest(&s));
  EXPECT_EQ(s.service_name, "Billing API");
  EXPECT_EQ(s.environment, "Staging");  // only runtime and kind change case
}

// Even a default result serialises every key, in a fixed order, with empty strings and false, so a
// reader never meets a missing key.
TEST(InstrumentationResultTest, JsonKeepsEveryKey) {
  InstrumentationResult empty;
  EXPECT_EQ(model::Dump(ToJson(empty)),
            R"({"instrumentation_state":"","target_kind":"","target_name":"","service_name":"",)"
            R"("restarted":false,"rollback_available":false,"message":""})");
  InstrumentationResult r{"active", "windows_service", "Svc", "svc", true, true, "Done."};
  // Round-trips a filled result through Dump and Decode; equality proves each field survives.
  Result<InstrumentationResult> back = model::Decode<InstrumentationResult>(model::Dump(ToJson(r)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
}

// iis and dotnet_framework share the dotnet folder, java points at the agent jar file itself, node
// at its folder, and an unsupported runtime gets an empty path. Validation reports the first
// missing file in a fixed order.
TEST(InstrumentationBundleTest, PathsAndValidation) {
  TempDir dir;
  const std::string root = PathToUtf8(dir.path());
  auto under = [&](std::initializer_list<const char*> parts) {
    std::filesystem::path p = dir.path();
    for (const char* part : parts) p /= part;
    return PathToUtf8(p);
  };
  EXPECT_EQ(InstrumentationBundlePath(root, "iis"), under({"apm", "instrumentation", "dotnet"}));
  EXPECT_EQ(InstrumentationBundlePath(root, "dotnet_framework"),
            under({"apm", "instrumentation", "dotnet"}));
  EXPECT_EQ(InstrumentationBundlePath(root, "java"),
            under({"apm", "instrumentation", "java", "opentelemetry-javaagent.jar"}));
  EXPECT_EQ(InstrumentationBundlePath(root, "node"), under({"apm", "instrumentation", "node"}));
  EXPECT_EQ(InstrumentationBundlePath(root, "python"), "");

  const std::string dotnet = InstrumentationBundlePath(root, "dotnet");
  const std::string hook = under({"apm", "instrumentation", "dotnet", "net",
                                  "OpenTelemetry.AutoInstrumentation.StartupHook.dll"});
  const std::string native = under({"apm", "instrumentation", "dotnet", "win-x64",
                                    "OpenTelemetry.AutoInstrumentation.Native.dll"});
  // With nothing present, the startup hook is reported, because it is checked before the native
  // library.
  EXPECT_EQ(ValidateRuntimeBundle("dotnet", dotnet).message(),
            "offline .NET auto-instrumentation bundle is incomplete: " + hook);
  dir.WriteFile("apm/instrumentation/dotnet/net/OpenTelemetry.AutoInstrumentation.StartupHook.dll",
                "x");
  EXPECT_EQ(ValidateRuntimeBundle("iis", dotnet).message(),
            "offline .NET auto-instrumentation bundle is incomplete: " + native);
  std::filesystem::create_directories(PathFromUtf8(native));  // a folder does not count
  EXPECT_EQ(ValidateRuntimeBundle("dotnet_framework", dotnet).message(),
            "offline .NET auto-instrumentation bundle is incomplete: " + native);
  // The directory is removed so that a regular file can take its place.
  std::filesystem::remove(PathFromUtf8(native));
  dir.WriteFile("apm/instrumentation/dotnet/win-x64/OpenTelemetry.AutoInstrumentation.Native.dll",
                "x");
  EXPECT_FALSE(ValidateRuntimeBundle("dotnet", dotnet));

  const std::string jar = InstrumentationBundlePath(root, "java");
  EXPECT_EQ(ValidateRuntimeBundle("java", jar).message(),
            "offline Java auto-instrumentation bundle is incomplete: " + jar);
  dir.WriteFile("apm/instrumentation/java/opentelemetry-javaagent.jar", "jar");
  EXPECT_FALSE(ValidateRuntimeBundle("java", jar));

  const std::string node = InstrumentationBundlePath(root, "node");
  const std::string pkg = under({"apm", "instrumentation", "node", "node_modules", "@opentelemetry",
                                 "auto-instrumentations-node", "package.json"});
  // For Node.js, bootstrap.js is checked first and the package.json of the auto-instrumentations
  // package second.
  EXPECT_EQ(ValidateRuntimeBundle("node", node).message(),
            "offline Node.js auto-instrumentation bundle is incomplete: " +
                under({"apm", "instrumentation", "node", "bootstrap.js"}));
  dir.WriteFile("apm/instrumentation/node/bootstrap.js", "x");
  EXPECT_EQ(ValidateRuntimeBundle("node", node).message(),
            "offline Node.js auto-instrumentation bundle is incomplete: " + pkg);
  dir.WriteFile(
      "apm/instrumentation/node/node_modules/@opentelemetry/auto-instrumentations-node/"
      "package.json",
      "{}");
  EXPECT_FALSE(ValidateRuntimeBundle("node", node));

  // A runtime without a bundle passes validation even with an empty path.
  EXPECT_FALSE(ValidateRuntimeBundle("python", ""));
}

// Five targets: SvcB is disabled but pending restart, Aaa is neither enabled nor pending, "weird"
// has an unsupported kind, and Orders and X carry no runtime. Keys use the lowercased name after
// the kind.
const char* kManagedState = R"({
  "version": 2,
  "targets": {
    "windows_service:svcb": {"target_kind": "windows_service", "target_name": "SvcB",
                             "runtime": "java", "process_key": "pk-b", "service_name": "b-api",
                             "environment": "qa", "enabled": false, "pending_restart": true,
                             "applied_at": "0001-01-01T00:00:00Z"},
    "iis_app_pool:zeta": {"target_kind": "iis_app_pool", "target_name": "Zeta", "runtime": "iis",
                          "service_name": "Zeta", "environment": "prod", "enabled": true,
                          "applied_at": "0001-01-01T00:00:00Z"},
    "windows_service:aaa": {"target_kind": "windows_service", "target_name": "Aaa",
                            "runtime": "node", "service_name": "Aaa", "environment": "prod",
                            "enabled": false, "applied_at": "0001-01-01T00:00:00Z",
                            "last_error": "old failure"},
    "weird:x": {"target_kind": "weird", "target_name": "X", "service_name": "X",
                "environment": "prod", "enabled": true, "applied_at": "0001-01-01T00:00:00Z"},
    "iis_app_pool:orders": {"target_kind": "iis_app_pool", "target_name": "Orders",
                            "service_name": "orders-web", "environment": "prod", "enabled": true,
                            "applied_at": "0001-01-01T00:00:00Z"}
  }
})";

// A missing file and a file with only a version both count zero rather than failing. kManagedState
// gives 4: SvcB through pending_restart, and Zeta, X and Orders through enabled, while Aaa counts
// for neither.
TEST(ManagedInstrumentationCountTest, CountsEnabledOrPendingRestart) {
  TempDir dir;
  Result<int> none = ManagedInstrumentationCount(dir.Join("missing.json"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  Result<int> version_only =
      ManagedInstrumentationCount(dir.WriteFile("v.json", R"({"version":1})"));
  ASSERT_TRUE(version_only.ok());
  EXPECT_EQ(*version_only, 0);

  Result<int> four = ManagedInstrumentationCount(dir.WriteFile("s.json", kManagedState));
  ASSERT_TRUE(four.ok()) << four.error().message();
  EXPECT_EQ(*four, 4);

  Result<int> bad = ManagedInstrumentationCount(dir.WriteFile("bad.json", "not json"));
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 returning 0 is a starts-with test on the message.
  EXPECT_EQ(bad.error().message().rfind("parse instrumentation state: ", 0), 0u)
      << bad.error().message();
}

// Targets are visited in key order (orders, zeta, weird:x, svcb), and Aaa is skipped as unmanaged.
// Orders fails through the injected error and the weird kind never reaches the changer, so there
// are 3 calls and two errors joined by a newline.
TEST(RollbackAllTest, RestoresEveryManagedTargetInKeyOrder) {
  TempDir dir;
  const std::string state = dir.WriteFile("state/apm-instrumentation.json", kManagedState);
  const std::string install = PathToUtf8(dir.path() / "install");
  FakeChanger fake;
  const Error pool_failure = Error::New("recycle failed");
  fake.fail["Orders"] = pool_failure;

  Error err = RollbackAll(Context::Background(), state, install, true, fake);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "restore iis_app_pool \"Orders\": recycle failed\n"
            "restore weird \"X\": unsupported managed target kind \"weird\"");
  // The joined error still matches the injected cause.
  EXPECT_TRUE(Is(err, pool_failure));

  ASSERT_EQ(fake.calls.size(), 3u);
  const auto& orders = fake.calls[0];
  EXPECT_EQ(orders.kind, "iis");
  EXPECT_EQ(orders.state_path, state);
  EXPECT_EQ(orders.bundle_path, InstrumentationBundlePath(install, "iis"));
  // A rollback request is disabled and carries restart=true. Runtime, process key, service and
  // environment come from the stored target, and a pool with no stored runtime is sent as "iis".
  InstrumentationRequest want_orders{false,    "iis",        "",     "iis_app_pool",
                                     "Orders", "orders-web", "prod", true};
  EXPECT_EQ(orders.req, want_orders);
  // Zeta is still restored after Orders failed before it.
  EXPECT_EQ(fake.calls[1].req.target_name, "Zeta");
  const auto& svc = fake.calls[2];
  // Service targets go through the service path with the bundle of their stored runtime.
  EXPECT_EQ(svc.kind, "service");
  EXPECT_EQ(svc.bundle_path, InstrumentationBundlePath(install, "java"));
  InstrumentationRequest want_svc{false,  "java",  "pk-b", "windows_service",
                                  "SvcB", "b-api", "qa",   true};
  EXPECT_EQ(svc.req, want_svc);

  // The restart flag is passed through.
  FakeChanger quiet;
  // quiet injects no failures, so only the unsupported kind's error remains.
  EXPECT_EQ(RollbackAll(Context::Background(), state, install, false, quiet).message(),
            "restore weird \"X\": unsupported managed target kind \"weird\"");
  for (const auto& call : quiet.calls) EXPECT_FALSE(call.req.restart);
}

// A missing state file means nothing to roll back. An unparsable one fails with the parse prefix
// before any changer call.
TEST(RollbackAllTest, NothingToDoAndUnreadableState) {
  TempDir dir;
  FakeChanger fake;
  EXPECT_FALSE(RollbackAll(Context::Background(), dir.Join("none.json"), "C", true, fake));
  Error bad = RollbackAll(Context::Background(), dir.WriteFile("bad.json", "{"), "C", true, fake);
  EXPECT_EQ(bad.message().rfind("parse instrumentation state: ", 0), 0u) << bad.message();
  EXPECT_TRUE(fake.calls.empty());
}

TEST(RollbackAllTest, HonoursTheContext) {
  TempDir dir;
  const std::string state = dir.WriteFile("s.json", kManagedState);
  auto [ctx, cancel] = WithCancel(Context::Background());
  FakeChanger fake;
  // The first change takes so long that the caller gives up.
  fake.on_call = [&cancel = cancel](const InstrumentationRequest&) { cancel(); };
  Error err = RollbackAll(ctx, state, "C", true, fake);
  EXPECT_EQ(fake.calls.size(), 1u);
  // The Orders change itself succeeds. Every later target, including the unsupported kind, is
  // reported as canceled without reaching the changer, so the call count stays at one.
  EXPECT_EQ(err.message(),
            "restore iis_app_pool \"Zeta\": context canceled\n"
            "restore weird \"X\": context canceled\n"
            "restore windows_service \"SvcB\": context canceled");
  EXPECT_TRUE(Is(err, ContextCanceled()));
}

TEST(RollbackAllTest, TheDefaultChangesReachPowerShell) {
  TempDir dir;
  const std::string state = dir.WriteFile("s.json", kManagedState);
  // Without a real PowerShell (no system folder on Linux, a silent stand-in
  // under Wine) the pool's restore fails in the IIS step itself.
  Error err = RollbackAll(Context::Background(), state, "C", true);
  ASSERT_TRUE(err);
  const std::string& text = err.message();
  EXPECT_TRUE(
      text.starts_with("restore iis_app_pool \"Orders\": configure IIS application pool: ") ||
      text.starts_with("restore iis_app_pool \"Orders\": decode IIS configuration result: "))
      << text;
}

// Folders get 755 and the jar 644, so only the owner can write. Each case then adds one group or
// other write bit and expects an error naming that exact path.
TEST(BundleProtectionTest, OnlyAdministratorsMayChangeTheBundle) {
  TempDir dir;
  const std::string install = PathToUtf8(dir.path() / "install");
  const std::string jar = InstrumentationBundlePath(install, "java");
  std::filesystem::create_directories(std::filesystem::path(jar).parent_path());
  dir.WriteFile("install/apm/instrumentation/java/opentelemetry-javaagent.jar", "jar");
  namespace fs = std::filesystem;
  for (const auto& p :
       {fs::path(install), fs::path(install) / "apm", fs::path(install) / "apm" / "instrumentation",
        fs::path(jar).parent_path()}) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  fs::permissions(jar, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  // The check only runs when the process SID equals the value the skip message ties to root-owned
  // files.
  if (!platform::ProcessUserSID().ok() || *platform::ProcessUserSID() != "S-1-22-1-0") {
    GTEST_SKIP() << "the stand-in rule needs files owned by root";
  }
  EXPECT_FALSE(CheckBundleProtected(install, jar));

  struct Case {
    fs::path path;
    fs::perms add;
  } cases[] = {
      {fs::path(jar), fs::perms::group_write},
      {fs::path(jar).parent_path(), fs::perms::others_write},
      {fs::path(install), fs::perms::group_write},
  };
  for (const Case& c : cases) {
    fs::permissions(c.path, c.add, fs::perm_options::add);
    Error err = CheckBundleProtected(install, jar);
    EXPECT_EQ(err.message().rfind(std::string(kErrBundleNotProtected) + ": " + PathToUtf8(c.path) +
                                      " can be changed by ",
                                  0),
              0u)
        << err.message();
    // The bit is removed again so that the next case sees only its own change.
    fs::permissions(c.path, c.add, fs::perm_options::remove);
  }
  // The folder above the installation is not the bundle's business.
  fs::permissions(dir.path(), fs::perms::others_write, fs::perm_options::add);
  // A trailing slash on the install root is accepted, and write access on the folder above the
  // root is not checked.
  EXPECT_FALSE(CheckBundleProtected(install + "/", jar));

  // A link in place of the bundle is refused.
  fs::rename(jar, jar + ".real");
  // The jar is replaced by a symlink to the real file.
  fs::create_symlink(jar + ".real", jar);
  EXPECT_TRUE(CheckBundleProtected(install, jar));
}

}  // namespace
}  // namespace tavrune::apm
