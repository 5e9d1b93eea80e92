/*
 * Tests the script's fixed form, the payload and command encoding, result decoding, and the whole
 * apply flow against the executable named kFakePowerShell beside the test binary. That executable
 * works on a JSON file named by TAVRUNE_FAKE_IIS_STATE, whose pools, runs, recycles,
 * restart_errors and warnings fields the tests seed and inspect.
 */
#include "apm/iis_instrumentation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "apm/bundle.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace tavrune::apm {
namespace {

using nlohmann::json;
using tavrune::testing::TempDir;

#ifdef _WIN32
constexpr const char* kFakePowerShell = "apm_fake_powershell.exe";
#else
constexpr const char* kFakePowerShell = "apm_fake_powershell";
#endif

TEST(IISScriptTest, FixedScriptWithOnePlaceholderAndNoDynamicCode) {
  const std::string script(IISConfigurationScript());
  size_t first = script.find(kIISPayloadPlaceholder);
  ASSERT_NE(first, std::string::npos);
  // Searching again from one past the first match would find any second placeholder.
  EXPECT_EQ(script.find(kIISPayloadPlaceholder, first + 1), std::string::npos);
  EXPECT_NE(script.find(kIISResultMarker), std::string::npos);
  const std::string lower = ToLowerAscii(script);
  // Checked against the lower-cased script, so any letter case of these commands is caught.
  for (const char* banned : {"invoke-expression", "iex ", "scriptblock", "invoke-command",
                             "start-process", "$executioncontext"}) {
    EXPECT_EQ(lower.find(banned), std::string::npos) << banned;
  }
  // The payload sits inside a single-quoted literal, where Base64 needs no escaping.
  EXPECT_NE(script.find("FromBase64String('__PAYLOAD__')"), std::string::npos);
  EXPECT_NE(script.find("system.applicationHost/applicationPools"), std::string::npos);
}

TEST(IISScriptTest, PayloadAndEncodedCommand) {
  const std::string payload =
      IISScriptPayload("disable", "Orders", {}, {{"B", std::nullopt}, {"A", "1"}}, true);
  EXPECT_EQ(payload,
            R"({"mode":"disable","target":"Orders","previous":{"A":"1","B":null},"restart":true})");
  EXPECT_EQ(IISScriptPayload("enable", "Ü", {{"Z", "z"}}, {}, false),
            R"({"mode":"enable","target":"Ü","managed":{"Z":"z"},"restart":false})");

  // Decodes the command, pairs the bytes little-endian into UTF-16 units and compares the text
  // with the script after inserting the payload's Base64 by hand.
  Result<std::string> raw = Base64Decode(EncodeIISCommand(payload));
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->size() % 2, 0u);
  std::u16string wide;
  for (size_t i = 0; i < raw->size(); i += 2) {
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>((*raw)[i]) |
                                         (static_cast<unsigned char>((*raw)[i + 1]) << 8)));
  }
  std::string script(IISConfigurationScript());
  script.replace(script.find(kIISPayloadPlaceholder), kIISPayloadPlaceholder.size(),
                 Base64Encode(payload));
  EXPECT_EQ(Utf16ToUtf8(wide), script);
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(*Base64Decode("YWI="), "ab");
  // Three characters are not a multiple of 4, so the text is rejected.
  EXPECT_FALSE(Base64Decode("YWI").ok());
}

TEST(IISScriptTest, DecodesTheResult) {
  const std::string line = std::string(kIISResultMarker) +
                           R"({"previous":{"A":"1","B":null},"restarted":true,"restart_error":""})";
  struct Case {
    const char* name;
    std::string output;
    bool ok;
  } cases[] = {
      {"marked line after warnings", "WARNING: slow\r\n  " + line + "  \r\nmore\r\n", true},
      {"bare result", R"( {"previous":{"A":"1","B":null},"restarted":true} )", true},
      {"neither", "something went wrong", false},
      {"broken marked line", std::string(kIISResultMarker) + "{", false},
  };
  for (const Case& c : cases) {
    Result<IISScriptResult> r = DecodeIISConfigurationResult(c.output);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_TRUE(r->restarted) << c.name;
    EXPECT_EQ(r->previous, (PreviousValues{{"A", "1"}, {"B", std::nullopt}})) << c.name;
  }
}

class IISInstrumentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state file sits in a subdirectory that does not exist yet, so the first write must
    // create it.
    deps_.powershell = PathToUtf8(PathFromUtf8(ExecutableFolder()) / kFakePowerShell);
    fake_state_ = dir_.Join("pools.json");
    platform::SetEnv("TAVRUNE_FAKE_IIS_STATE", fake_state_);
    state_path_ = dir_.Join("state/apm-instrumentation.json");
    // Orders is started and has two variables, one of them also managed; Idle is stopped; the
    // third name holds quotes and a command.
    Pools(json::parse(R"({"pools": {
        "Orders": {"state": "Started", "vars": {"OTEL_SERVICE_NAME": "mine", "KEEP": "1"}},
        "Idle": {"state": "Stopped"},
        "x'; Remove-Item C:\\ -Recurse; '": {"state": "Started"}}})"));
  }
  // Unsetting the variable keeps later tests from reaching this fixture's file.
  void TearDown() override { platform::SetEnv("TAVRUNE_FAKE_IIS_STATE", std::nullopt); }

  void Pools(const json& j) {
    ASSERT_FALSE(platform::WriteFileInPlace(fake_state_, j.dump(), 0600));
  }
  json Fake() const { return json::parse(*platform::ReadWholeFile(fake_state_)); }

  Result<InstrumentationResult> Apply(bool enable, const std::string& pool, bool restart) {
    InstrumentationRequest req;
    req.enabled = enable;
    req.runtime = "iis";
    req.target_kind = "iis_app_pool";
    req.target_name = pool;
    req.service_name = "orders-web";
    req.environment = "prod";
    req.restart = restart;
    return ApplyIISInstrumentation(Context::Background(), deps_, state_path_,
                                   "C:\\T\\apm\\instrumentation\\dotnet", req);
  }
  // Yields a default target when the pool has no record.
  InstrumentationTarget Record(const std::string& pool) {
    return LoadInstrumentationState(state_path_)
        .targets[InstrumentationTargetKey("iis_app_pool", pool)];
  }

  TempDir dir_;
  std::string fake_state_;
  std::string state_path_;
  IISDeps deps_;
};

TEST_F(IISInstrumentationTest, EnableTwiceThenRemoveInTwoSteps) {
  // The pool is found whatever the letter case of the request.
  Result<InstrumentationResult> r = Apply(true, "orders", true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, "active");
  EXPECT_TRUE(r->restarted);
  EXPECT_EQ(r->message, "OpenTelemetry settings applied and the application pool recycled");
  json fake = Fake();
  // 2 original variables plus 20 managed ones, minus the OTEL_SERVICE_NAME they share, gives 21.
  EXPECT_EQ(fake["pools"]["Orders"]["vars"].size(), 21u);
  EXPECT_EQ(fake["pools"]["Orders"]["vars"]["OTEL_SERVICE_NAME"], "orders-web");
  EXPECT_EQ(fake["recycles"]["Orders"], 1);
  InstrumentationTarget rec = Record("Orders");
  EXPECT_TRUE(rec.enabled);
  EXPECT_EQ(rec.previous["OTEL_SERVICE_NAME"], "mine");
  EXPECT_EQ(rec.previous["COR_PROFILER"], std::nullopt);
  // All 20 managed names are recorded: the one that existed keeps its value, the other 19 are
  // null.
  EXPECT_EQ(rec.previous.size(), 20u);
  EXPECT_TRUE(rec.restarted_at);
  EXPECT_EQ(LoadInstrumentationState(state_path_).version, 1);

  // Enabling again keeps the values from before the first enabling.
  r = Apply(true, "Orders", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, "pending");
  EXPECT_TRUE(r->rollback);
  EXPECT_EQ(Record("Orders").previous["OTEL_SERVICE_NAME"], "mine");

  // Removal without recycle: configuration restored, recycle still owed.
  r = Apply(false, "Orders", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, "pending");
  EXPECT_EQ(r->message,
            "OpenTelemetry settings removed; recycle the application pool to unload the managed "
            "profiler");
  fake = Fake();
  // Restoring put back the original value and removed every variable that was absent before.
  EXPECT_EQ(fake["pools"]["Orders"]["vars"],
            json::parse(R"({"OTEL_SERVICE_NAME": "mine", "KEEP": "1"})"));
  rec = Record("Orders");
  EXPECT_TRUE(rec.pending_restart);
  EXPECT_EQ(rec.managed.size(), 20u);
  EXPECT_TRUE(rec.previous.empty());

  // The owed recycle: no previous entries left to restore.
  r = Apply(false, "Orders", true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, "none");
  fake = Fake();
  EXPECT_EQ(fake["runs"].back(),
            json::parse(R"({"mode":"disable","target":"Orders","restart":true})"));
  EXPECT_EQ(fake["recycles"]["Orders"], 2);
  EXPECT_FALSE(Record("Orders").Managed());

  // Now unmanaged: no PowerShell run at all.
  const size_t runs = fake["runs"].size();
  r = Apply(false, "Orders", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->message, "IIS application pool is not managed by Tavrune");
  EXPECT_EQ(Fake()["runs"].size(), runs);
}

TEST_F(IISInstrumentationTest, StoppedPoolHostileNameAndMissingPool) {
  // Only a started pool is recycled, so the stopped pool reports pending and restarted stays
  // false.
  Result<InstrumentationResult> r = Apply(true, "Idle", true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state, "pending");
  EXPECT_FALSE(r->restarted);

  // The fake checks that the script is the fixed one: the name travels only
  // inside the payload.
  const std::string hostile = "x'; Remove-Item C:\\ -Recurse; '";
  r = Apply(true, hostile, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The hostile pool gains exactly the 20 managed variables and nothing else happens.
  EXPECT_EQ(Fake()["pools"][hostile]["vars"].size(), 20u);

  r = Apply(true, "Nope", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "configure IIS application pool: exit status 1: IIS application pool 'Nope' was not "
            "found");
  // A failed run leaves no record; the key is the one InstrumentationTargetKey builds for that
  // pool.
  EXPECT_FALSE(LoadInstrumentationState(state_path_).targets.count("iis_app_pool:nope"));

  // Warnings before the result line do not disturb it.
  json fake = Fake();
  // Lines printed ahead of the result line are skipped when decoding.
  fake["warnings"] = {"WARNING: the module is old", "second line"};
  Pools(fake);
  r = Apply(false, "Idle", false);
  ASSERT_TRUE(r.ok()) << r.error().message();
}

TEST_F(IISInstrumentationTest, FailedRecycles) {
  // Enabling whose recycle fails is undone and the pool recycled again.
  json fake = Fake();
  // Each queued error fails one recycle attempt: the enable's recycle fails, the rollback's
  // recycle succeeds, so one recycle is counted.
  fake["restart_errors"] = {"the pool is busy"};
  Pools(fake);
  Result<InstrumentationResult> r = Apply(true, "Orders", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "IIS instrumentation activation failed and changes were rolled back: the pool is busy");
  fake = Fake();
  EXPECT_EQ(fake["pools"]["Orders"]["vars"],
            json::parse(R"({"OTEL_SERVICE_NAME": "mine", "KEEP": "1"})"));
  EXPECT_EQ(fake["recycles"]["Orders"], 1) << "the rollback run recycled";
  InstrumentationTarget rec = Record("Orders");
  EXPECT_FALSE(rec.enabled);
  EXPECT_TRUE(rec.previous.empty());
  EXPECT_EQ(rec.last_error,
            "instrumentation activation failed and was rolled back: the pool is busy");

  // Both recycles fail: the second failure is reported too.
  fake["restart_errors"] = {"busy", "still busy"};
  Pools(fake);
  r = Apply(true, "Orders", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "IIS instrumentation activation failed and changes were rolled back: busy\n"
            "recycle IIS application pool after rollback: still busy");

  // A removal whose recycle fails keeps the removal and owes the recycle.
  ASSERT_TRUE(Apply(true, "Orders", false).ok());
  fake = Fake();
  fake["restart_errors"] = {"nope"};
  Pools(fake);
  r = Apply(false, "Orders", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "IIS environment was restored but the application pool could not be recycled: nope");
  rec = Record("Orders");
  EXPECT_TRUE(rec.pending_restart);
  EXPECT_EQ(rec.managed.size(), 20u);
  // The two original variables are back even though the recycle failed.
  EXPECT_EQ(Fake()["pools"]["Orders"]["vars"].size(), 2u);
}

TEST_F(IISInstrumentationTest, PowerShellByFullPathOnly) {
  // With no path given, the system folder's PowerShell is used: Linux has no
  // such folder and says so instead of searching PATH; Wine's stand-in
  // PowerShell prints nothing, which is no result.
  IISDeps plain;
  Result<IISScriptResult> r =
      RunIISConfigurationScript(Context::Background(), plain, "enable", "Orders", {}, {}, false);
  ASSERT_FALSE(r.ok());
  const std::string& text = r.error().message();
  EXPECT_TRUE(text.starts_with("configure IIS application pool: ") ||
              text.starts_with("decode IIS configuration result: "))
      << text;
}

}  // namespace
}  // namespace tavrune::apm
