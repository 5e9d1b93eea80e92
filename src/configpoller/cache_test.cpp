/*
 * Tests of WriteCache and Restore inside a temporary folder. Each test puts a cache file at
 * config/last-known-good.yaml, either through WriteCache or as raw text, then restores it under a
 * chosen identity. It then checks either the restored configuration or the exact error text. The
 * fixture gives a validated default configuration bound to kURL. RestoreAs passes the fixture's
 * cache path and configuration, and FolderEntries lists the cache folder so a test can show that
 * only the cache file is left after a write. The signature test signs with a test Ed25519 key and
 * rebuilds the signed bytes from the same probe document.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "configpoller/configpoller.h"
#include "configpoller/test_keys_test.h"
#include "support/temp_dir.h"

namespace tavrune::configpoller {
namespace {

using tavrune::testing::ReadFile;
using tavrune::testing::TempDir;

// Already in normalized form, so it matches what WriteCache stores.
constexpr char kURL[] = "https://ctl.example.com";
// Reads as a flat reply because config_version is non-zero and policy_id is non-empty.
constexpr char kFlat[] = R"({"config_version":5,"policy_id":"pol-5","metric_interval_s":90})";

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Restore ignores the extension and reads the file's content, whatever its form.
    cache_ = dir_.Join("config/last-known-good.yaml");
    cfg_ = config::Default();
    cfg_.controller_url = kURL;
    cfg_.data_dir = dir_.Join("data");
    // Every restore decodes over cfg_, so the base itself must pass validation.
    ASSERT_TRUE(config::Validate(cfg_).ok());
  }

  Result<Restored> RestoreAs(std::string_view uid, std::string_view agent_id = "agent-1",
                             std::string_view server_id = "server-1") {
    return Restore(cache_, uid, agent_id, server_id, cfg_);
  }

  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload gives an empty list for a missing folder instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "config", ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  std::string cache_;
  config::Config cfg_;
};

TEST_F(CacheTest, WrittenCacheIsRestored) {
  // The padded uid and the upper-case URL with a trailing slash check that WriteCache trims and
  // normalizes. The body loses its newlines and indentation but keeps the space inside "pol 5".
  ASSERT_TRUE(WriteCache(cache_, " HTTPS://CTL.example.com/ ", " uid-1 ", "agent-1", "server-1",
                         "etag-5", "{\n  \"config_version\": 5,\n  \"policy_id\": \"pol 5\"\n}")
                  .ok());
  EXPECT_EQ(ReadFile(cache_),
            R"({"version":2,"controller_url":"https://ctl.example.com","agent_uid":"uid-1",)"
            R"("agent_id":"agent-1","server_id":"server-1","etag":"etag-5",)"
            R"("response":{"config_version":5,"policy_id":"pol 5"}})");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"last-known-good.yaml"});

  // A version 2 cache is bound by uid only, so different agent and server ids still restore.
  Result<Restored> r = RestoreAs("uid-1", "other-agent", "other-server");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->restored);
  EXPECT_EQ(r->config.policy_id, "pol 5");
  EXPECT_EQ(r->config.config_version, 5);
  EXPECT_EQ(r->config.config_etag, "etag-5") << "an empty etag of the reply takes the cached one";
}

TEST_F(CacheTest, ETagOfTheEnvelopeFillsAnEmptyConfigETag) {
  // The body has no config_version, policy_id or etag, so it is decoded as a whole configuration
  // over the current one and carries no config_etag of its own.
  ASSERT_TRUE(
      WriteCache(cache_, kURL, "uid-1", "a", "s", "etag-w", R"({"collect_interval_seconds":45})")
          .ok());
  Result<Restored> r = RestoreAs("uid-1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->config.config_etag, "etag-w");
  EXPECT_EQ(r->config.collect_interval_seconds, 45);
}

TEST_F(CacheTest, NothingToRestore) {
  Result<Restored> r = RestoreAs("uid-1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->restored);
  // When nothing is restored, the returned configuration equals the current one.
  EXPECT_EQ(r->config, cfg_);
  // A path made only of spaces counts as blank.
  Result<Restored> blank = Restore("  ", "uid-1", "a", "s", cfg_);
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->restored);
}

TEST_F(CacheTest, BindingAndFormChecks) {
  struct Case {
    const char* name;
    std::string file;
    std::string uid, agent_id, server_id;
    std::string want;  // "" = restored; else the error text or its prefix
  };
  const std::string flat = kFlat;
  // The cases cover binding per version, with a missing stored uid refused even for an empty
  // caller uid and a caller's " a " trimmed to match. They also cover unknown or empty envelopes
  // and the bare-body fallback. A string version makes ParseEnvelope fail. A data_dir key turns a
  // version-1 object into a bare reply that passes because data_dir equals the current one.
  const Case cases[] = {
      {"url differs in case and slash",
       R"({"version":2,"controller_url":"HTTPS://ctl.EXAMPLE.com/","agent_uid":"uid-1",)"
       R"("agent_id":"x","server_id":"y","response":)" +
           flat + "}",
       "uid-1", "a", "s", ""},
      {"another controller",
       R"({"version":2,"controller_url":"https://other.example.com","agent_uid":"uid-1",)"
       R"("agent_id":"a","server_id":"s","response":)" +
           flat + "}",
       "uid-1", "a", "s", "cached controller config belongs to a different appliance"},
      {"v2 other uid",
       R"({"version":2,"controller_url":"https://ctl.example.com","agent_uid":"uid-2",)"
       R"("agent_id":"a","server_id":"s","response":)" +
           flat + "}",
       "uid-1", "a", "s", "cached controller config belongs to a different machine identity"},
      {"v2 without uid",
       R"({"version":2,"controller_url":"https://ctl.example.com",)"
       R"("agent_id":"a","server_id":"s","response":)" +
           flat + "}",
       "", "a", "s", "cached controller config belongs to a different machine identity"},
      {"v1 matching ids",
       R"({"version":1,"controller_url":"https://ctl.example.com",)"
       R"("agent_id":"a","server_id":"s","response":)" +
           flat + "}",
       "", " a ", "s", ""},
      {"v1 other server id",
       R"({"version":1,"controller_url":"https://ctl.example.com",)"
       R"("agent_id":"a","server_id":"s2","response":)" +
           flat + "}",
       "", "a", "s", "cached controller config belongs to a different agent identity"},
      {"v3",
       R"({"version":3,"controller_url":"https://ctl.example.com","agent_uid":"uid-1",)"
       R"("agent_id":"a","server_id":"s","response":)" +
           flat + "}",
       "uid-1", "a", "s", "cached controller config has an unsupported format"},
      {"null response",
       R"({"version":2,"controller_url":"https://ctl.example.com","agent_uid":"uid-1",)"
       R"("agent_id":"a","server_id":"s","response":null})",
       "uid-1", "a", "s", "cached controller config has an unsupported format"},
      {"binding without response",
       R"({"version":2,"controller_url":"https://ctl.example.com","agent_uid":"uid-1"})", "uid-1",
       "a", "s", "cached controller config has an unsupported format"},
      {"ill-typed envelope",
       R"({"version":"2","controller_url":"https://ctl.example.com","response":{}})", "uid-1", "a",
       "s", "parse cached controller config: "},
      {"bare whole configuration in YAML", "collect_interval_seconds: 45\nupdate_ring: beta\n", "",
       "", "", ""},
      {"bare flat reply", flat, "", "", "", ""},
      {"bare whole configuration with binding-like keys",
       R"({"version":1,"controller_url":"https://ctl.example.com","data_dir":)" +
           nlohmann::json(cfg_.data_dir).dump() +
           R"(,"agent_id":"","server_id":"","collect_interval_seconds":45})",
       "uid-1", "a", "s", ""},
      {"bare reply moving the data directory", R"({"data_dir":"/elsewhere"})", "", "", "",
       "decode cached controller config: controller config attempted to change local-only "
       "settings: data_dir"},
      {"bare invalid YAML", "a: [b\n", "", "", "", "decode cached controller config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, so no case sees an earlier one's cache.
    dir_.WriteFile("config/last-known-good.yaml", c.file);
    Result<Restored> r = RestoreAs(c.uid, c.agent_id, c.server_id);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(r->restored);
    } else {
      ASSERT_FALSE(r.ok());
      // A prefix match lets wrapped errors be checked by their context alone.
      EXPECT_TRUE(StartsWith(r.error().message(), c.want)) << r.error().message();
    }
  }
}

TEST_F(CacheTest, SignatureIsCheckedAgainWhenRequired) {
  testing::Ed25519Key key;
  ASSERT_TRUE(key.ok());
  // Once signing is required, even the flat reply is read only as a signed envelope, and it fails
  // for lack of a signature.
  cfg_.security.require_signed_config = true;
  cfg_.security.config_public_key = key.PublicKeyBase64();

  ASSERT_TRUE(WriteCache(cache_, kURL, "uid-1", "a", "s", "e", kFlat).ok());
  Result<Restored> flat = RestoreAs("uid-1");
  ASSERT_FALSE(flat.ok());
  EXPECT_EQ(flat.error().message(),
            "verify cached controller config: signed config required but signature is missing");

  const std::string cfg_json = R"({"update_ring":"beta"})";
  const std::string probe = R"({"config":)" + cfg_json + "}";
  config::Config zero = ZeroConfig();
  // The probe is decoded over ZeroConfig to build the configuration being signed, and passing the
  // probe document lets SignedConfigMessage write unset lists as null.
  ASSERT_TRUE(config::DecodeYamlMember(probe, "config", zero).ok());
  const std::string body = R"({"config":)" + cfg_json + R"(,"signature":")" +
                           key.SignBase64(SignedConfigMessage(zero, probe)) + "\"}";
  ASSERT_TRUE(WriteCache(cache_, kURL, "uid-1", "a", "s", "e", body).ok());
  Result<Restored> ok = RestoreAs("uid-1");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->config.update_ring, "beta");

  // Unsigned keys beside the signed config in the cache are not applied.
  std::string beside = body;
  // Inserted right after the opening brace, so the extra keys sit beside "config" outside the
  // signed part.
  beside.insert(1, R"("etag":"forged","feature_flags":{"cpu":false},"update_ring":"forged",)");
  ASSERT_TRUE(WriteCache(cache_, kURL, "uid-1", "a", "s", "e", beside).ok());
  Result<Restored> only_config = RestoreAs("uid-1");
  ASSERT_TRUE(only_config.ok()) << only_config.error().message();
  EXPECT_EQ(only_config->config.update_ring, "beta");
  // The cpu collector stays enabled and the ETag stays "e" because only the verified "config" is
  // applied.
  EXPECT_TRUE(only_config->config.collectors.cpu.enabled);
  EXPECT_EQ(only_config->config.config_etag, "e");

  // A cache whose signed config was changed on disk is ignored.
  std::string tampered = body;
  // Changes the signed content without signing it again.
  tampered.replace(tampered.find("beta"), 4, "gamma");
  ASSERT_TRUE(WriteCache(cache_, kURL, "uid-1", "a", "s", "e", tampered).ok());
  Result<Restored> changed = RestoreAs("uid-1");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(),
            "verify cached controller config: config signature verification failed");

  testing::Ed25519Key other;
  // The cache file is unchanged; only the expected public key differs.
  cfg_.security.config_public_key = other.PublicKeyBase64();
  Result<Restored> wrong = RestoreAs("uid-1");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "verify cached controller config: config signature verification failed");
}

TEST_F(CacheTest, FailedWriteKeepsTheEarlierCacheAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(WriteCache(cache_, kURL, "uid-1", "a", "s", "e1", kFlat).ok());
  const std::string before = ReadFile(cache_);
  EXPECT_FALSE(
      WriteCache(cache_, kURL, "uid-1", "a", "s", "e2", "collect_interval_seconds: 45\n").ok());
  EXPECT_EQ(ReadFile(cache_), before);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"last-known-good.yaml"});

  // An empty body is stored as null, which no restore accepts.
  ASSERT_TRUE(WriteCache(cache_, kURL, "uid-1", "a", "s", "", "").ok());
  EXPECT_EQ(ReadFile(cache_),
            R"({"version":2,"controller_url":"https://ctl.example.com","agent_uid":"uid-1",)"
            R"("agent_id":"a","server_id":"s","response":null})");
  EXPECT_EQ(RestoreAs("uid-1").error().message(),
            "cached controller config has an unsupported format");
}

TEST_F(CacheTest, AFolderInTheWayFailsTheWrite) {
  // A folder with content at the cache path makes the final rename fail, and the listing then
  // shows that no temporary file was left.
  std::filesystem::create_directories(dir_.path() / "config" / "last-known-good.yaml" / "x");
  EXPECT_FALSE(WriteCache(cache_, kURL, "uid-1", "a", "s", "", kFlat).ok());
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"last-known-good.yaml"});
}

}  // namespace
}  // namespace tavrune::configpoller
