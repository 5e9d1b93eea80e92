/*
 * Tests that pin SignedConfigMessage byte for byte, check HashConfig against ConfigHash, and run
 * VerifySignature over a table of envelopes. Signed bodies are made as a signer would: a probe
 * envelope is decoded into ZeroConfig, its message is built and then signed with a fresh
 * Ed25519Key. Each table case expects success, an exact error text, or, for wrapped decode errors,
 * a prefix ending in ": ".
 */
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "configpoller/configpoller.h"
#include "configpoller/test_keys_test.h"

namespace tavrune::configpoller {
namespace {

using testing::Ed25519Key;

// The bytes a controller signs for {"config":{"collect_interval_seconds":45}}:
// every key of the record in order, absent keys at their zero values, the
// always-written lists that were never given as null.
constexpr char kSignedMessage45[] =
    R"({"version":0,"controller_url":"","verify_tls":false,"data_dir":"",)"
    R"("heartbeat_interval_seconds":0,"upload_interval_seconds":0,"config_interval_seconds":0,)"
    R"("collect_interval_seconds":45,"collector_timeout_seconds":0,"apm":{"enabled":false},)"
    R"("collectors":{"cpu":{"enabled":false},"memory":{"enabled":false},)"
    R"("filesystem":{"enabled":false},"disk_io":{"enabled":false},"network":{"enabled":false},)"
    R"("processes":{"enabled":false,"top_n":0},"services":{"enabled":false},)"
    R"("event_log":{"enabled":false,"channels":null,"levels":null,"lookback_minutes":0},)"
    R"("inventory":{"enabled":false}},"spool":{"max_bytes":0,"max_age_hours":0},)"
    R"("security":{"require_signed_config":false},)"
    R"("limits":{"max_process_count":0,"max_payload_bytes":0}})";

// The envelope is built by plain concatenation, and config_json is spliced in unchecked. An empty
// signature leaves the key out, so Envelope("{}", "") gives {"config":{}}.
std::string Envelope(const std::string& config_json, const std::string& signature) {
  std::string body = R"({"config":)" + config_json;
  if (!signature.empty()) body += R"(,"signature":")" + signature + "\"";
  return body + "}";
}

TEST(SignedConfigMessage, IsTheCompactZeroBasedJsonOfTheSignedConfig) {
  // The placeholder signature "x" does not affect the message, which depends only on the config
  // member.
  const std::string body = Envelope(R"({"collect_interval_seconds": 45})", "x");
  config::Config cfg = ZeroConfig();
  ASSERT_TRUE(config::DecodeYamlMember(body, "config", cfg).ok());
  EXPECT_EQ(SignedConfigMessage(cfg, body), kSignedMessage45);

  // Given lists keep their form; texts escape <, >, & and the two separators.
  const std::string body2 =
      Envelope(R"({"labels":{"k":"<a>&b\u2028c\u2029"},"collectors":{"event_log":{"channels":[],)"
               R"("levels":["Error"],"filters":[{"channel":"System"}]}}})",
               "x");
  config::Config cfg2 = ZeroConfig();
  ASSERT_TRUE(config::DecodeYamlMember(body2, "config", cfg2).ok());
  const std::string msg = SignedConfigMessage(cfg2, body2);
  // A filter given without levels gets "levels":null after its channel. The given empty channels
  // list stays [].
  EXPECT_NE(
      msg.find(R"("event_log":{"enabled":false,"filters":[{"channel":"System","levels":null}],)"
               R"("channels":[],"levels":["Error"],"lookback_minutes":0})"),
      std::string::npos)
      << msg;
  EXPECT_NE(msg.find(R"("labels":{"k":"\u003ca\u003e\u0026b\u2028c\u2029"})"), std::string::npos)
      << msg;
}

TEST(HashConfig, IsPrefixedSha256OfTheJsonForm) {
  config::Config cfg = config::Default();
  const std::string h = HashConfig(cfg);
  // The length is 7 prefix characters plus 64 hex digits.
  ASSERT_EQ(h.size(), 7u + 64u);
  EXPECT_TRUE(StartsWith(h, "sha256:"));
  EXPECT_EQ(ConfigHash(cfg), h);
  cfg.update_ring = "beta";
  EXPECT_NE(HashConfig(cfg), h);
  // Once config_etag is set, ConfigHash returns the etag itself instead of the computed hash.
  cfg.config_etag = "etag-5";
  EXPECT_EQ(ConfigHash(cfg), "etag-5");
}

TEST(VerifySignature, TableOfEnvelopes) {
  Ed25519Key key;
  ASSERT_TRUE(key.ok());
  Ed25519Key other;
  ASSERT_TRUE(other.ok());
  const std::string pub = key.PublicKeyBase64();
  const std::string config_json = R"({"collect_interval_seconds":45,"update_ring":"beta"})";
  // The probe's placeholder signature is dropped and the real envelope is rebuilt from the same
  // config text. This works because the signature never enters the message.
  auto signed_body = [&](const Ed25519Key& k, const std::string& cfg_json) {
    const std::string probe = Envelope(cfg_json, "x");
    config::Config zero = ZeroConfig();
    EXPECT_TRUE(config::DecodeYamlMember(probe, "config", zero).ok());
    return Envelope(cfg_json, k.SignBase64(SignedConfigMessage(zero, probe)));
  };
  const std::string good = signed_body(key, config_json);
  std::string tampered = good;
  // Four tabs keep the length a multiple of four; the decoder must refuse
  // them, not skip them.
  std::string tabbed = good;
  // "signature":" is 13 characters long, so +13 lands on the first signature character and +8 puts
  // the tabs inside the base64 text.
  tabbed.insert(tabbed.find(R"("signature":")") + 13 + 8, "\t\t\t\t");
  // Config precedes the signature in Envelope, so the first "45" found is the collect interval and
  // not part of the signature.
  tampered.replace(tampered.find("45"), 2, "46");
  // Signed over the exact golden bytes: what any signer produces.
  const std::string golden =
      Envelope(R"({"collect_interval_seconds":45})", key.SignBase64(kSignedMessage45));
  // The 31 bytes are valid base64 but one byte short of an Ed25519 key. This yields a verification
  // failure, not a decode error.
  const std::string short_key = testing::Base64(std::string(31, 'k'));

  struct Case {
    const char* name;
    std::string body;
    std::string key;
    std::string want;  // "" = verifies; else the error text or its prefix
  };
  const Case cases[] = {
      {"valid", good, pub, ""},
      {"golden message", golden, pub, ""},
      {"same config, formatted differently", signed_body(key, config_json).replace(1, 0, "\n  "),
       pub, ""},
      {"tampered config", tampered, pub, "config signature verification failed"},
      {"other key", signed_body(other, config_json), pub, "config signature verification failed"},
      {"no signature", Envelope(config_json, ""), pub,
       "signed config required but signature is missing"},
      {"no public key", good, "", "signed config required but no public key is configured"},
      {"public key not base64", good, "not*base64!", "decode config public key: "},
      {"public key of 31 bytes", good, short_key, "config signature verification failed"},
      {"signature not base64", Envelope(config_json, "@@@@"), pub, "decode config signature: "},
      {"signature with tabs inside", tabbed, pub, "decode config signature: "},
      {"signature too short", Envelope(config_json, testing::Base64("abc")), pub,
       "config signature verification failed"},
      {"flat reply", R"({"config_version":3,"policy_id":"p"})", pub,
       "signed config required but signature is missing"},
      {"whole config with a signature",
       R"({"collect_interval_seconds":45,"signature":")" + key.SignBase64("x") + "\"}", pub,
       "config signature verification failed"},
      {"config not an object", R"({"config":null,"signature":")" + key.SignBase64("x") + "\"}", pub,
       "config signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = VerifySignature(c.body, c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_TRUE(StartsWith(err.message(), c.want)) << err.message();
      // Wanted texts ending in ": " are prefixes of wrapped decode errors whose tail is the
      // decoder's message. All other wanted texts must match in full.
      if (!EndsWith(c.want, ": ")) {
        EXPECT_EQ(err.message(), c.want);
      }
    }
  }
}

}  // namespace
}  // namespace tavrune::configpoller
