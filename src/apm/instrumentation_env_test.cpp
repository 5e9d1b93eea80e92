/*
 * Checks the environment builders and the NAME=VALUE list editors by their results. It covers the
 * .NET set with and without its 32-bit profiler pair, and the per-runtime sets with how their
 * launch options join a service's current value. It also covers find, set and remove, and a
 * capture, set and restore round trip over a list holding odd and duplicate entries.
 */
#include "apm/instrumentation_env.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrune::apm {
namespace {

using tavrune::testing::TempDir;

TEST(InstrumentationEnvTest, DotnetSetAndItsOptionalPair) {
  EnvironmentSet set = DotnetEnvironment("C:\\Program Files\\Tavrune\\apm\\instrumentation\\dotnet",
                                         "orders", "prod");
  // The bundle path here is not expected to exist on disk, so the 32-bit library is not found and
  // the set holds 20 entries; the two 32-bit variables raise it to 22 further down.
  EXPECT_EQ(set.size(), 20u);
  EXPECT_EQ(set.count("COR_PROFILER_PATH_32"), 0u);
  EXPECT_EQ(set.count("CORECLR_PROFILER_PATH_32"), 0u);
  // Paths are joined with backslashes: the bundle folder, then "win-x64", then the library name.
  EXPECT_EQ(set["COR_PROFILER_PATH_64"],
            "C:\\Program Files\\Tavrune\\apm\\instrumentation\\dotnet\\win-x64\\"
            "OpenTelemetry.AutoInstrumentation.Native.dll");
  EXPECT_EQ(set["CORECLR_PROFILER_PATH_64"], set["COR_PROFILER_PATH_64"]);
  EXPECT_EQ(set["COR_PROFILER"], "{918728DD-259F-4A6A-AC2B-B85E1B658318}");
  EXPECT_EQ(set["CORECLR_PROFILER"], set["COR_PROFILER"]);
  EXPECT_EQ(set["DOTNET_STARTUP_HOOKS"],
            "C:\\Program Files\\Tavrune\\apm\\instrumentation\\dotnet\\net\\"
            "OpenTelemetry.AutoInstrumentation.StartupHook.dll");
  EXPECT_EQ(set["DOTNET_ADDITIONAL_DEPS"],
            "C:\\Program Files\\Tavrune\\apm\\instrumentation\\dotnet\\AdditionalDeps");
  EXPECT_EQ(set["OTEL_DOTNET_AUTO_HOME"],
            "C:\\Program Files\\Tavrune\\apm\\instrumentation\\dotnet");
  EXPECT_EQ(set["OTEL_EXPORTER_OTLP_ENDPOINT"], "http://127.0.0.1:4318");
  EXPECT_EQ(set["OTEL_SERVICE_NAME"], "orders");
  // The environment argument becomes the deployment.environment resource attribute: "prod" gives
  // "deployment.environment=prod".
  EXPECT_EQ(set["OTEL_RESOURCE_ATTRIBUTES"], "deployment.environment=prod");

  // With the 32-bit library in the bundle the pair joins the set.
  TempDir dir;
  // A one-byte placeholder is enough, since the pair is added on the library's existence alone and
  // its content plays no part.
  dir.WriteFile("win-x86/OpenTelemetry.AutoInstrumentation.Native.dll", "x");
  set = DotnetEnvironment(dir.path().string(), "orders", "qa");
  EXPECT_EQ(set.size(), 22u);
  // Only a substring is compared because the temporary folder's path varies from run to run; the
  // backslash before the library name is still required.
  EXPECT_NE(set["COR_PROFILER_PATH_32"].find("win-x86\\OpenTelemetry"), std::string::npos);
  EXPECT_EQ(set["CORECLR_PROFILER_PATH_32"], set["COR_PROFILER_PATH_32"]);
}

// Sizes: 9 for Java and Node.js is the 8 common settings plus one launch option, 20 for either
// .NET runtime, and 8 for a runtime with no hooks. "dotnet_framework" still gets the CORECLR
// family, so both families are set whichever .NET runtime is named.
TEST(InstrumentationEnvTest, RuntimeSetsAppendLaunchOptionsOnce) {
  const std::string jar = "C:\\T\\apm\\instrumentation\\java\\opentelemetry-javaagent.jar";
  const std::string agent = "-javaagent:\"" + jar + "\"";
  const std::string node = "C:\\T\\apm\\instrumentation\\node";
  const std::string require = "--require=\"" + node + "\\bootstrap.js\"";
  struct Case {
    const char* name;
    std::string runtime;
    std::string bundle;
    std::vector<std::string> current;
    size_t size;
    std::string var;
    std::string want;  // the launch option's value
  } cases[] = {
      {"java alone", "java", jar, {}, 9, "JAVA_TOOL_OPTIONS", agent},
      {"java after options",
       "java",
       jar,
       {" java_tool_options = -Xmx1g  "},
       9,
       "JAVA_TOOL_OPTIONS",
       "-Xmx1g " + agent},
      // Only the value after the first "=" counts; the name is trimmed.
      {"java present in other case",
       "java",
       jar,
       {"JAVA_TOOL_OPTIONS= -Xss1m -JAVAAGENT:\"" + jar + "\" "},
       9,
       "JAVA_TOOL_OPTIONS",
       "-Xss1m -JAVAAGENT:\"" + jar + "\""},
      {"node alone", "node", node, {"PATH=C:\\x"}, 9, "NODE_OPTIONS", require},
      {"node after options",
       "node",
       node,
       {"NODE_OPTIONS=--max-old-space-size=512"},
       9,
       "NODE_OPTIONS",
       "--max-old-space-size=512 " + require},
      {"dotnet",
       "dotnet",
       "C:\\T\\apm\\instrumentation\\dotnet",
       {},
       20,
       "COR_ENABLE_PROFILING",
       "1"},
      {"framework",
       "dotnet_framework",
       "C:\\T\\apm\\instrumentation\\dotnet",
       {},
       20,
       "CORECLR_ENABLE_PROFILING",
       "1"},
      {"other runtime", "python", "", {}, 8, "OTEL_TRACES_EXPORTER", "otlp"},
  };
  // Every runtime, including one with no hooks, must still carry the resource attribute built from
  // "qa".
  for (const Case& c : cases) {
    EnvironmentSet set = RuntimeServiceEnvironment(c.runtime, c.bundle, "svc", "qa", c.current);
    EXPECT_EQ(set.size(), c.size) << c.name;
    EXPECT_EQ(set[c.var], c.want) << c.name;
    EXPECT_EQ(set["OTEL_RESOURCE_ATTRIBUTES"], "deployment.environment=qa") << c.name;
  }
}

TEST(InstrumentationEnvTest, ListEditingKeepsOrderAndForeignEntries) {
  // An entry with no "=", a mixed-case name followed by an upper-case duplicate, and an entry with
  // an empty name; none may be lost or reordered by an edit of another name.
  const std::vector<std::string> list = {
      "NOEQUALS", "path=C:\\a", "Otel_Service_Name=old", "X=1", "OTEL_SERVICE_NAME=dup", "=odd"};
  // The first case-insensitive match wins: "Otel_Service_Name=old" comes before
  // "OTEL_SERVICE_NAME=dup".
  EXPECT_EQ(FindEnvironmentValue(list, "OTEL_SERVICE_NAME"), "old");
  // An entry with no "=" has no name to compare, so even its own text does not match.
  EXPECT_EQ(FindEnvironmentValue(list, "NOEQUALS"), std::nullopt);
  // The split is at the first "=" only, so "A=b=c" looked up as "a" yields "b=c".
  EXPECT_EQ(FindEnvironmentValue({"A=b=c"}, "a"), "b=c");

  // Set: the first match in place, later matches dropped.
  EXPECT_EQ(
      SetEnvironmentValue(list, "OTEL_SERVICE_NAME", "new"),
      (std::vector<std::string>{"NOEQUALS", "path=C:\\a", "OTEL_SERVICE_NAME=new", "X=1", "=odd"}));
  // An absent name is appended at the end, after the entries already there, including the one with
  // no "=".
  EXPECT_EQ(SetEnvironmentValue({"NOEQUALS"}, "Y", "2"),
            (std::vector<std::string>{"NOEQUALS", "Y=2"}));
  EXPECT_EQ(RemoveEnvironmentValue(list, "otel_service_name"),
            (std::vector<std::string>{"NOEQUALS", "path=C:\\a", "X=1", "=odd"}));

  // Capture, set and restore: back to the list without the duplicate.
  EnvironmentSet set = {{"OTEL_SERVICE_NAME", "svc"}, {"PATH", "C:\\b"}, {"Z", "9"}};
  // PATH is found through "path=C:\a" and recorded under the set's spelling; Z is absent and
  // recorded as none, so restoring it means removing it.
  PreviousValues previous = CaptureEnvironmentValues(list, set);
  EXPECT_EQ(previous,
            (PreviousValues{{"OTEL_SERVICE_NAME", "old"}, {"PATH", "C:\\a"}, {"Z", std::nullopt}}));
  // Names are applied in byte order (OTEL_SERVICE_NAME, PATH, Z). The two present names are
  // rewritten in place with the set's spelling, the duplicate is dropped, and Z is appended.
  std::vector<std::string> applied = SetEnvironmentValues(list, set);
  EXPECT_EQ(applied, (std::vector<std::string>{"NOEQUALS", "PATH=C:\\b", "OTEL_SERVICE_NAME=svc",
                                               "X=1", "=odd", "Z=9"}));
  // PATH comes back under the upper-case spelling rather than the original "path", and Z is
  // removed because it was recorded as none.
  EXPECT_EQ(
      RestoreEnvironmentValues(applied, previous),
      (std::vector<std::string>{"NOEQUALS", "PATH=C:\\a", "OTEL_SERVICE_NAME=old", "X=1", "=odd"}));
}

}  // namespace
}  // namespace tavrune::apm
