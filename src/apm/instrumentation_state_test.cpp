/*
 * Exercises the state file end to end. It covers key normalization, the exact text the writer
 * produces and its round trip through both readers, and write failures. It also covers the copy
 * made of a corrupt file before a change, and how the strict and lenient readers treat missing,
 * partial and mistyped content.
 */
#include "apm/instrumentation_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/fspath.h"
#include "support/temp_dir.h"

namespace tavrune::apm {
namespace {

using tavrune::testing::ReadFile;
using tavrune::testing::TempDir;

TEST(InstrumentationStateTest, TargetKeyIgnoresCaseAndBlanks) {
  // Tabs count as blanks to trim, and case is folded in both the kind and the name.
  EXPECT_EQ(InstrumentationTargetKey(" IIS_App_Pool ", "  Orders\t"), "iis_app_pool:orders");
  EXPECT_EQ(InstrumentationTargetKey("windows_service", "MySvc"), "windows_service:mysvc");
}

TEST(InstrumentationStateTest, WritesTheFileFormat) {
  TempDir dir;
  std::string path = dir.Join("state/apm-instrumentation.json");  // folder created on write
  InstrumentationState state;
  state.version = 2;
  InstrumentationTarget svc;
  svc.target_kind = "windows_service";
  svc.target_name = "Billing";
  svc.runtime = "java";
  svc.process_key = "svc:billing";
  svc.service_name = "billing-api";
  svc.environment = "prod";
  svc.enabled = true;
  // A half-second fraction is kept and written back as ".5Z".
  svc.applied_at = ParseRFC3339("2026-03-01T10:00:00.5Z");
  svc.restarted_at = svc.applied_at;
  svc.previous = {{"JAVA_TOOL_OPTIONS", std::nullopt}, {"A_VAR", std::string("old")}};
  svc.managed = {{"OTEL_SERVICE_NAME", "billing-api"}};
  svc.last_pid = 4242;
  svc.restart_history = {*ParseRFC3339("2026-03-01T10:01:00Z")};
  state.targets["windows_service:billing"] = svc;
  // With applied_at empty and enabled false, this record shows the omissions: no runtime,
  // process_key, pending_restart, previous or managed keys, while applied_at is still written as
  // the zero time.
  InstrumentationTarget failed;  // a record made by a failure alone
  failed.target_kind = "iis_app_pool";
  failed.target_name = "Orders";
  failed.service_name = "Orders";
  failed.environment = "prod";
  // The line break must be escaped as \n in the file.
  failed.last_error = "line one\nline two";
  state.targets["iis_app_pool:orders"] = failed;

  ASSERT_FALSE(WriteInstrumentationState(path, state));
  // Expects targets sorted by key, each target's keys in the writer's fixed order, and previous
  // sorted by name. The text uses a two-space indent and has no final line break.
  EXPECT_EQ(ReadFile(path), R"({
  "version": 2,
  "targets": {
    "iis_app_pool:orders": {
      "target_kind": "iis_app_pool",
      "target_name": "Orders",
      "service_name": "Orders",
      "environment": "prod",
      "enabled": false,
      "applied_at": "0001-01-01T00:00:00Z",
      "last_error": "line one\nline two"
    },
    "windows_service:billing": {
      "target_kind": "windows_service",
      "target_name": "Billing",
      "runtime": "java",
      "process_key": "svc:billing",
      "service_name": "billing-api",
      "environment": "prod",
      "enabled": true,
      "applied_at": "2026-03-01T10:00:00.5Z",
      "restarted_at": "2026-03-01T10:00:00.5Z",
      "previous": {
        "A_VAR": "old",
        "JAVA_TOOL_OPTIONS": null
      },
      "managed": {
        "OTEL_SERVICE_NAME": "billing-api"
      },
      "last_pid": 4242,
      "restart_history": [
        "2026-03-01T10:01:00Z"
      ]
    }
  }
})");
  // The temporary file must be gone once it has been renamed over the path.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));

  Result<InstrumentationState> back = ReadInstrumentationState(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Equality after reading back also shows the zero time decoding to an empty applied_at.
  EXPECT_EQ(*back, state);
  EXPECT_EQ(LoadInstrumentationState(path), state);
}

TEST(InstrumentationStateTest, WriteFailureIsReturnedAndLeavesTheOldFile) {
  TempDir dir;
  const std::string blocker = dir.WriteFile("blocker", "a file, not a folder");
  // The parent "folder" is a regular file, so creating the state folder fails and an error is
  // returned.
  EXPECT_TRUE(WriteInstrumentationState(blocker + "/apm-instrumentation.json", {}));

  // A rename that fails (the target is a non-empty folder) keeps that folder.
  dir.WriteFile("taken/inside", "x");
  // Here path + ".new" can be written beside the folder; it is the final replace that fails, and
  // the folder's content must survive.
  EXPECT_TRUE(WriteInstrumentationState(dir.Join("taken"), {}));
  EXPECT_EQ(ReadFile(dir.path() / "taken" / "inside"), "x");
}

TEST(InstrumentationStateTest, ACorruptFileIsCopiedAsideBeforeAChange) {
  TempDir dir;
  // Cut-off JSON: readable, but not parsable.
  const std::string path =
      dir.WriteFile("apm-instrumentation.json", "{\"version\":2,\"targets\":{");
  std::vector<std::string> logged;
  // Passing a fixed time makes the copy's name predictable.
  const Time at = *ParseRFC3339("2026-12-14T10:11:12.5Z");
  InstrumentationState st = LoadInstrumentationStateForChange(
      path, [&logged](std::string_view line) { logged.emplace_back(line); }, at);
  // The corrupt file yields the default state: version 1 and no targets.
  EXPECT_EQ(st, InstrumentationState{});
  // The stamp is compact UTC and keeps the fractional second.
  const std::string copy = path + ".corrupt-20261214T101112.5Z";
  EXPECT_EQ(ReadFile(PathFromUtf8(copy)), "{\"version\":2,\"targets\":{");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("does not parse"), std::string::npos) << logged[0];

  // A change then writes its record; the copy stays, and a file that parses
  // is not copied again.
  st.targets["iis_app_pool:web"].target_name = "Web";
  ASSERT_FALSE(WriteInstrumentationState(path, st));
  LoadInstrumentationStateForChange(
      path, [&logged](std::string_view line) { logged.emplace_back(line); },
      at + std::chrono::seconds(1));
  EXPECT_EQ(logged.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(PathFromUtf8(copy)));
  // A copy made on the second call would carry this later stamp; its absence shows no copy was
  // attempted.
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(path + ".corrupt-20261214T101113Z")));
  // A missing file is no corruption either.
  LoadInstrumentationStateForChange(
      dir.Join("none.json"), [&logged](std::string_view line) { logged.emplace_back(line); });
  EXPECT_EQ(logged.size(), 1u);
}

// Error cases are checked by message prefix only; their version and target counts are not used.
// The "one target" case also shows an unknown key such as "extra" being ignored rather than
// rejected.
TEST(InstrumentationStateTest, StrictRead) {
  TempDir dir;
  struct Case {
    const char* label;
    const char* content;  // nullptr: no file
    const char* error_prefix;
    int64_t version;
    size_t targets;
  } cases[] = {
      {"missing file", nullptr, nullptr, 1, 0},
      {"version only", R"({"version": 7})", nullptr, 7, 0},
      {"null targets", R"({"version": 3, "targets": null})", nullptr, 3, 0},
      {"one target", R"({"version":1,"targets":{"k":{"enabled":true,"extra":1}}})", nullptr, 1, 1},
      {"not json", "{oops", "parse instrumentation state: ", 0, 0},
      {"array", "[]", "parse instrumentation state: ", 0, 0},
      {"mistyped field", R"({"version":1,"targets":{"k":{"enabled":"yes"}}})",
       "parse instrumentation state: ", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string path = dir.Join(std::string(c.label) + ".json");
    // The missing-file case writes nothing, so its path never exists.
    if (c.content) dir.WriteFile(std::string(c.label) + ".json", c.content);
    Result<InstrumentationState> got = ReadInstrumentationState(path);
    if (c.error_prefix) {
      ASSERT_FALSE(got.ok());
      // rfind from position 0 matches only a prefix.
      EXPECT_EQ(got.error().message().rfind(c.error_prefix, 0), 0u) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Unlike the lenient reader, the strict reader keeps the version even when there are no
    // targets.
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->targets.size(), c.targets);
  }

  // A path that cannot be read as a file.
  Result<InstrumentationState> folder = ReadInstrumentationState(PathToUtf8(dir.path()));
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message().rfind("read instrumentation state: ", 0), 0u)
      << folder.error().message();
}

TEST(InstrumentationStateTest, LenientReadKeepsWhatDecodes) {
  TempDir dir;
  EXPECT_EQ(LoadInstrumentationState(dir.Join("none.json")), InstrumentationState{});
  EXPECT_EQ(LoadInstrumentationState(dir.WriteFile("bad.json", "{oops")), InstrumentationState{});
  // No targets at all: the defaults, whatever the version said.
  InstrumentationState no_targets =
      LoadInstrumentationState(dir.WriteFile("v.json", R"({"version":7})"));
  EXPECT_EQ(no_targets.version, 1);
  EXPECT_TRUE(no_targets.targets.empty());

  // One target has a mistyped "enabled", and another target is a plain number.
  InstrumentationState got = LoadInstrumentationState(dir.WriteFile("mixed.json", R"({
    "version": 7,
    "targets": {
      "windows_service:a": {"target_kind": "windows_service", "target_name": "A",
                            "enabled": "yes", "last_pid": 12, "last_error": "boom"},
      "broken": 5
    }
  })"));
  // With targets present, the version is kept.
  EXPECT_EQ(got.version, 7);
  ASSERT_EQ(got.targets.size(), 1u);
  const InstrumentationTarget& a = got.targets.at("windows_service:a");
  EXPECT_EQ(a.target_name, "A");
  // The mistyped "yes" is skipped, leaving enabled at its default false, while the target's other
  // fields are kept.
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.last_pid, 12);
  EXPECT_EQ(a.last_error, "boom");
}

}  // namespace
}  // namespace tavrune::apm
