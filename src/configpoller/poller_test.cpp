#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "client/client.h"
#include "client/endpoints.h"
#include "configpoller/configpoller.h"
#include "configpoller/test_keys_test.h"
#include "platform/fs.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace tavrune::configpoller {
namespace {

using tavrune::testing::FakeController;
using tavrune::testing::ReadFile;
using tavrune::testing::ScriptedReply;
using tavrune::testing::TempDir;

const std::string kPath(client::kConfigPath);

ScriptedReply JsonReply(std::string body, std::string etag = "") {
  ScriptedReply r = ScriptedReply::Json(200, std::move(body));
  if (!etag.empty()) r.headers.emplace_back("ETag", std::move(etag));
  return r;
}

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fc_.Start().ok());
    auto c = client::Client::New(fc_.base_url(), "", true, "agent-1", "key-1");
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::make_shared<client::Client>(std::move(c).value());
    cache_ = dir_.Join("config/last-known-good.yaml");
    poller_ = Poller::New(client_, cache_, "uid-1", "agent-1", "server-1");
    cfg_ = config::Default();
    cfg_.controller_url = fc_.base_url();
    cfg_.data_dir = dir_.Join("data");
    ASSERT_TRUE(config::Validate(cfg_).ok());
  }

  Result<PollResult> Poll(bool force = false) {
    return poller_->Poll(Context::Background(), force, cfg_);
  }

  std::vector<std::string> CacheFolderEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "config", ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  FakeController fc_;
  TempDir dir_;
  std::shared_ptr<client::Client> client_;
  std::string cache_;
  std::shared_ptr<Poller> poller_;
  config::Config cfg_;
};

TEST_F(PollerTest, NotModifiedKeepsTheConfigurationAndSendsTheStoredETag) {
  cfg_.config_etag = "etag-1";
  fc_.Enqueue("GET", kPath, ScriptedReply::Text(304, ""));
  Result<PollResult> r = Poll();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->config, cfg_);
  EXPECT_EQ(r->hash, "etag-1");
  EXPECT_EQ(poller_->etag(), "etag-1");
  auto reqs = fc_.RequestsTo("GET", kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("If-None-Match"), "etag-1");
  EXPECT_FALSE(std::filesystem::exists(cache_)) << "a 304 leaves the cache alone";
}

TEST_F(PollerTest, ForcedPollSendsNoETag) {
  cfg_.config_etag = "etag-1";
  fc_.Enqueue("GET", kPath, JsonReply(R"({"config_version":2,"etag":"etag-2"})"));
  Result<PollResult> r = Poll(/*force=*/true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->changed);
  auto reqs = fc_.RequestsTo("GET", kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("If-None-Match"));
  EXPECT_EQ(poller_->etag(), "etag-2");
}

TEST_F(PollerTest, AnETagWithLineBreaksIsNeverSentBack) {
  // The flat form's "etag" becomes the stored ETag, line breaks and all.
  fc_.Enqueue("GET", kPath,
              JsonReply(R"({"config_version":2,"etag":"e2\r\nX-Injected: 1"})", "ignored"));
  Result<PollResult> first = Poll();
  ASSERT_TRUE(first.ok()) << first.error().message();
  cfg_ = first->config;
  fc_.Enqueue("GET", kPath, JsonReply(R"({"config_version":3,"etag":"e3"})"));
  Result<PollResult> second = Poll();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->config.config_etag, "e3");
  auto reqs = fc_.RequestsTo("GET", kPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].HasHeader("If-None-Match"));
  EXPECT_FALSE(reqs[1].HasHeader("X-Injected"));
}

TEST_F(PollerTest, DeeplyNestedRepliesAreRefused) {
  const std::string arrays = std::string(200000, '[') + std::string(200000, ']');
  const std::string in_config =
      R"({"config":{"disk_ignore":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  for (const std::string& body : {arrays, in_config}) {
    fc_.Enqueue("GET", kPath, JsonReply(body, "deep"));
    Result<PollResult> r = Poll();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid JSON: nesting deeper than 64 levels");
    EXPECT_EQ(poller_->etag(), "");
    EXPECT_FALSE(std::filesystem::exists(cache_));
  }
}

TEST_F(PollerTest, FlatReplyIsMergedCachedAndItsETagAdopted) {
  fc_.Enqueue(
      "GET", kPath,
      JsonReply(R"({"config_version":3,"policy_id":"pol-1","etag":"etag-3",)"
                R"("metric_interval_s":30,"upload_interval_s":15,"process_top_n":50,)"
                R"("cardinality_limits":{"max_processes":20},)"
                R"("service_watchlist":[],"process_watchlist":["sqlservr"],)"
                R"("event_log_filters":[{"channel":"System","levels":["Error"],"ids":[7]}],)"
                R"("update_ring":"beta",)"
                R"("feature_flags":{"cpu":false,"collect_cpu":true,"memory":false,)"
                R"("collect_inventory":false,"unknown":false}})",
                "header-etag"));
  Result<PollResult> r = Poll();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->changed);
  const config::Config& c = r->config;
  EXPECT_EQ(c.config_version, 3);
  EXPECT_EQ(c.config_etag, "etag-3") << "the reply's own etag wins over the header";
  EXPECT_EQ(r->hash, "etag-3");
  EXPECT_EQ(poller_->etag(), "etag-3");
  EXPECT_EQ(c.policy_id, "pol-1");
  EXPECT_EQ(c.collect_interval_seconds, 30);
  for (int64_t s :
       {c.collectors.cpu.interval_seconds, c.collectors.memory.interval_seconds,
        c.collectors.filesystem.interval_seconds, c.collectors.disk_io.interval_seconds,
        c.collectors.network.interval_seconds, c.collectors.processes.interval_seconds,
        c.collectors.services.interval_seconds, c.collectors.event_log.interval_seconds}) {
    EXPECT_EQ(s, 30);
  }
  EXPECT_EQ(c.collectors.inventory.interval_seconds, 21600);
  EXPECT_EQ(c.upload_interval_seconds, 15);
  EXPECT_EQ(c.collectors.processes.top_n, 20);
  EXPECT_EQ(c.limits.max_process_count, 20);
  EXPECT_TRUE(c.collectors.services.watchlist.empty()) << "an empty list replaces";
  EXPECT_EQ(c.collectors.processes.watchlist, std::vector<std::string>{"sqlservr"});
  ASSERT_TRUE(c.collectors.event_log.filters.has_value());
  EXPECT_EQ(*c.collectors.event_log.filters,
            (std::vector<config::EventLogFilter>{{"System", {"Error"}, {7}}}));
  EXPECT_TRUE(c.collectors.event_log.channels.empty());
  EXPECT_TRUE(c.collectors.event_log.levels.empty());
  EXPECT_EQ(c.update_ring, "beta");
  EXPECT_TRUE(c.collectors.cpu.enabled) << "the collect_ key wins";
  EXPECT_FALSE(c.collectors.memory.enabled);
  EXPECT_FALSE(c.collectors.inventory.enabled);
  EXPECT_TRUE(c.collectors.network.enabled);
  EXPECT_EQ(c.disk_ignore, cfg_.disk_ignore) << "absent lists change nothing";

  // The cache holds the bound envelope with the reply embedded compactly.
  const std::string cached = ReadFile(cache_);
  EXPECT_TRUE(StartsWith(cached, R"({"version":2,"controller_url":")" +
                                     NormalizeControllerBinding(fc_.base_url()) +
                                     R"(","agent_uid":"uid-1","agent_id":"agent-1",)"
                                     R"("server_id":"server-1","etag":"etag-3",)"
                                     R"("response":{"config_version":3,)"))
      << cached;
  EXPECT_EQ(CacheFolderEntries(), std::vector<std::string>{"last-known-good.yaml"});
  auto info = platform::StatNoFollow(cache_);
  ASSERT_TRUE(info.ok());
#ifndef _WIN32
  EXPECT_EQ(info->mode & 0777u, 0600u);
#endif
}

TEST_F(PollerTest, FlatReplyWithoutIntervalsOrOwnETagKeepsThemAndTakesTheHeaderETag) {
  fc_.Enqueue("GET", kPath, JsonReply(R"({"policy_id":"pol-2","metric_interval_s":0})", "hdr-1"));
  Result<PollResult> r = Poll();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->config.config_etag, "hdr-1");
  EXPECT_EQ(r->config.collect_interval_seconds, cfg_.collect_interval_seconds);
  EXPECT_EQ(r->config.collectors.cpu.interval_seconds, cfg_.collectors.cpu.interval_seconds);
  EXPECT_EQ(poller_->etag(), "hdr-1");
}

// A reply that carries no ETag (here "{}", which changes nothing for the
// running agent) is cached without one: after a restart its body alone lies
// over the file's settings, so the restarted agent asks without
// If-None-Match and gets its policy back instead of a 304 for settings it no
// longer runs.
TEST_F(PollerTest, APolicyComesBackAfterARestartFollowingAReplyWithoutETag) {
  const std::string policy = R"({"config_version":7,"policy_id":"pol-7","metric_interval_s":30})";
  const config::Config file_settings = cfg_;
  fc_.Enqueue("GET", kPath, JsonReply(policy, "e7"));
  Result<PollResult> first = Poll();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->config.config_etag, "e7");
  cfg_ = first->config;

  fc_.Enqueue("GET", kPath, JsonReply("{}"));
  Result<PollResult> second = Poll();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(fc_.RequestsTo("GET", kPath).back().Header("If-None-Match"), "e7");
  // The running agent still runs policy e7.
  EXPECT_EQ(second->config.policy_id, "pol-7");
  EXPECT_EQ(second->config.collect_interval_seconds, 30);
  EXPECT_EQ(second->config.config_etag, "e7");

  // Restart: the file's settings, the cache, a new poller; the controller
  // answers 304 to e7 and gives the policy to any other request.
  Result<Restored> restored = Restore(cache_, "uid-1", "agent-1", "server-1", file_settings);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_NE(restored->config.config_etag, "e7") << "an ETag beside settings it does not describe";
  fc_.Handle("GET", kPath, [&](const tavrune::testing::RecordedRequest& req) -> ScriptedReply {
    if (req.Header("If-None-Match") == "e7") return ScriptedReply::Text(304, "");
    return JsonReply(policy, "e7");
  });
  poller_ = Poller::New(client_, cache_, "uid-1", "agent-1", "server-1");
  cfg_ = restored->config;
  Result<PollResult> after = Poll();
  ASSERT_TRUE(after.ok()) << after.error().message();
  ASSERT_TRUE(after->changed);
  EXPECT_EQ(after->config.policy_id, "pol-7");
  EXPECT_EQ(after->config.collect_interval_seconds, 30);
  EXPECT_EQ(after->config.config_etag, "e7");
}

TEST_F(PollerTest, WholeConfigurationKeepsAbsentKeys) {
  cfg_.update_ring = "stable";
  fc_.Enqueue("GET", kPath,
              JsonReply(R"({"collect_interval_seconds":45,"labels":{"site":"north"},)"
                        R"("controller_url":")" +
                            ToUpperAscii(fc_.base_url()) + R"(/"})",
                        "W/\"whole-1\""));
  Result<PollResult> r = Poll();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->config.collect_interval_seconds, 45);
  EXPECT_EQ(r->config.labels.at("site"), "north");
  EXPECT_EQ(r->config.update_ring, "stable");
  EXPECT_EQ(r->config.config_etag, "W/\"whole-1\"");
  EXPECT_EQ(poller_->etag(), "W/\"whole-1\"");
}

TEST_F(PollerTest, RefusedRepliesLeaveConfigurationETagAndCacheAlone) {
  // An earlier accepted reply.
  fc_.Enqueue("GET", kPath, JsonReply(R"({"config_version":1,"etag":"good-1"})"));
  ASSERT_TRUE(Poll().ok());
  cfg_.config_etag = "good-1";
  const std::string cached = ReadFile(cache_);
  ASSERT_FALSE(cached.empty());

  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"local-only settings",
       JsonReply(R"({"proxy_url":"http://proxy:3128","spool":{"max_bytes":1}})", "bad-1"),
       "controller config attempted to change local-only settings: proxy_url, spool"},
      {"envelope moving the data directory",
       JsonReply(R"({"config":{"data_dir":"/elsewhere"},"signature":""})", "bad-2"),
       "controller config attempted to change local-only settings: data_dir"},
      {"invalid whole configuration", JsonReply(R"({"heartbeat_interval_seconds":0})", "bad-3"),
       "heartbeat_interval_seconds must be positive"},
      {"not decodable", JsonReply(R"({"collect_interval_seconds":"soon"})", "bad-4"), ""},
      {"flat reply whose interval overflows the clock",
       JsonReply(R"({"config_version":3,"etag":"bad-5","metric_interval_s":1000000000000})"),
       "collect_interval_seconds is 1000000000000, more than the 4611686018 seconds allowed"},
      {"flat reply whose watchlist would overfill every batch",
       JsonReply(R"({"config_version":3,"etag":"bad-6","service_watchlist":[")" +
                 std::string(300, 's') + R"("]})"),
       "collectors.services.watchlist entry 1 is 300 bytes long, more than the 256 allowed"},
      {"ETag header beyond its bound", JsonReply(R"({"config_version":3})", std::string(300, 'h')),
       "config_etag is 300 bytes long, more than the 256 allowed"},
      {"YAML that is not JSON", ScriptedReply::Text(200, "collect_interval_seconds: 45\n"),
       "cache controller config: "},
      {"not offered", ScriptedReply::Json(404, R"({"error":"not found"})"), ""},
      {"rejected credentials", ScriptedReply::Json(401, R"({"error":"unauthorized"})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fc_.Enqueue("GET", kPath, c.reply);
    Result<PollResult> r = Poll();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(StartsWith(r.error().message(), c.want_prefix)) << r.error().message();
    EXPECT_EQ(poller_->etag(), "good-1");
    EXPECT_EQ(ReadFile(cache_), cached);
    EXPECT_EQ(CacheFolderEntries(), std::vector<std::string>{"last-known-good.yaml"});
  }
  EXPECT_TRUE(client::IsStatus(Poll().error(), 404)) << "no scripted reply: the endpoint is absent";
}

TEST_F(PollerTest, StatusErrorsKeepTheirCode) {
  fc_.Enqueue("GET", kPath, ScriptedReply::Json(401, R"({"error":"unauthorized"})"));
  Result<PollResult> r = Poll();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(client::IsUnauthorized(r.error()));
  EXPECT_NE(r.error().message().find("401"), std::string::npos) << r.error().message();
}

class SignedPollerTest : public PollerTest {
 protected:
  void SetUp() override {
    PollerTest::SetUp();
    ASSERT_TRUE(key_.ok());
    cfg_.security.require_signed_config = true;
    cfg_.security.config_public_key = key_.PublicKeyBase64();
  }

  std::string SignedBody(const std::string& config_json) const {
    const std::string probe = R"({"config":)" + config_json + "}";
    config::Config zero = ZeroConfig();
    EXPECT_TRUE(config::DecodeYamlMember(probe, "config", zero).ok());
    return R"({"config":)" + config_json + R"(,"signature":")" +
           key_.SignBase64(SignedConfigMessage(zero, probe)) + "\"}";
  }

  testing::Ed25519Key key_;
};

TEST_F(SignedPollerTest, ValidSignatureIsAppliedAndCached) {
  fc_.Enqueue("GET", kPath, JsonReply(SignedBody(R"({"collect_interval_seconds":45})"), "s-1"));
  Result<PollResult> r = Poll();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->config.collect_interval_seconds, 45);
  EXPECT_EQ(r->config.security, cfg_.security) << "absent keys keep the local values";
  EXPECT_EQ(poller_->etag(), "s-1");
  EXPECT_FALSE(ReadFile(cache_).empty());
}

TEST_F(SignedPollerTest, EveryReplyWithoutAValidSignatureIsRefused) {
  std::string tampered = SignedBody(R"({"collect_interval_seconds":45})");
  tampered.replace(tampered.find("45"), 2, "46");
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"tampered", tampered, "config signature verification failed"},
      {"flat", R"({"config_version":9,"etag":"x"})",
       "signed config required but signature is missing"},
      {"whole", R"({"collect_interval_seconds":45})",
       "signed config required but signature is missing"},
      {"envelope without signature", R"({"config":{"collect_interval_seconds":45}})",
       "signed config required but signature is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fc_.Enqueue("GET", kPath, JsonReply(c.body, "e"));
    Result<PollResult> r = Poll();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(std::filesystem::exists(cache_));
    EXPECT_EQ(poller_->etag(), "");
  }

  // A bad public key refuses even a good signature.
  cfg_.security.config_public_key = "%%%";
  fc_.Enqueue("GET", kPath, JsonReply(SignedBody(R"({"collect_interval_seconds":45})")));
  Result<PollResult> r = Poll();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(StartsWith(r.error().message(), "decode config public key: "));
  cfg_.security.config_public_key.clear();
  fc_.Enqueue("GET", kPath, JsonReply(SignedBody(R"({"collect_interval_seconds":45})")));
  EXPECT_EQ(Poll().error().message(), "signed config required but no public key is configured");
  EXPECT_FALSE(std::filesystem::exists(cache_));
}

TEST_F(SignedPollerTest, OnlyTheSignedConfigIsAppliedWhateverStandsBesideIt) {
  const std::string signed_body = SignedBody(R"({"collect_interval_seconds":45})");
  // Unsigned keys beside a valid envelope: each would change something if
  // the body were read as the flat form.
  const struct {
    const char* name;
    std::string extra;
  } cases[] = {
      {"etag and feature flags", R"("etag":"forged","feature_flags":{"cpu":false,"memory":false})"},
      {"version and policy", R"("config_version":99,"policy_id":"forged","metric_interval_s":5)"},
      {"watchlists and ring",
       R"("policy_id":"p","service_watchlist":["evil"],"process_watchlist":["evil"],)"
       R"("update_ring":"forged","process_top_n":1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = signed_body;
    body.insert(1, c.extra + ",");
    fc_.Enqueue("GET", kPath, JsonReply(body, "s-2"));
    Result<PollResult> r = Poll(/*force=*/true);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const config::Config& got = r->config;
    EXPECT_EQ(got.collect_interval_seconds, 45);
    EXPECT_TRUE(got.collectors.cpu.enabled);
    EXPECT_TRUE(got.collectors.memory.enabled);
    EXPECT_EQ(got.config_version, cfg_.config_version);
    EXPECT_EQ(got.policy_id, cfg_.policy_id);
    EXPECT_EQ(got.update_ring, cfg_.update_ring);
    EXPECT_EQ(got.collectors.cpu.interval_seconds, cfg_.collectors.cpu.interval_seconds);
    EXPECT_EQ(got.collectors.services.watchlist, cfg_.collectors.services.watchlist);
    EXPECT_EQ(got.collectors.processes.top_n, cfg_.collectors.processes.top_n);
    EXPECT_EQ(got.config_etag, "s-2") << "the reply's ETag header, not the body's key";
  }
}

TEST(RejectLocalOverrides, NamesEveryDifferingSettingInOrder) {
  const config::Config base = [] {
    config::Config c = config::Default();
    c.controller_url = "https://ctl.example.com";
    c.data_dir = "/var/lib/agent/data";
    return c;
  }();
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string want;  // "" = accepted
  };
  const std::string prefix = "controller config attempted to change local-only settings: ";
  const Case cases[] = {
      {"url case and slash", [](auto& c) { c.controller_url = " HTTPS://CTL.example.com/ "; }, ""},
      {"data dir spelled differently", [](auto& c) { c.data_dir = "/var/lib//agent/./data/"; }, ""},
      {"other keys", [](auto& c) { c.update_ring = "beta", c.labels["a"] = "b"; }, ""},
      {"controller", [](auto& c) { c.controller_url = "https://other.example.com"; },
       "controller_url"},
      {"data dir", [](auto& c) { c.data_dir = "/tmp"; }, "data_dir"},
      {"proxy", [](auto& c) { c.proxy_url = "http://p:1"; }, "proxy_url"},
      {"tls", [](auto& c) { c.verify_tls = false; }, "verify_tls"},
      {"signing key", [](auto& c) { c.security.config_public_key = "k"; }, "security"},
      {"insecure transport", [](auto& c) { c.security.allow_insecure_transport = true; },
       "security"},
      {"apm profile", [](auto& c) { c.apm.profile = "combined"; }, "apm"},
      {"spool age", [](auto& c) { c.spool.max_age_hours = 1; }, "spool"},
      {"server id", [](auto& c) { c.server_id = "s"; }, "agent identity"},
      {"all",
       [](auto& c) {
         c.server_id = "s";
         c.spool.max_bytes = 1;
         c.apm.enabled = true;
         c.security.require_signed_config = true;
         c.verify_tls = false;
         c.proxy_url = "x";
         c.data_dir = "y";
         c.controller_url = "z";
       },
       "controller_url, data_dir, proxy_url, verify_tls, security, apm, spool, agent identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cand = base;
    c.change(cand);
    Error err = RejectLocalOverrides(cand, base);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.message(), prefix + c.want);
    }
  }
}

TEST(ApplyControllerConfig, AMergeThatFailsValidationKeepsTheCurrentConfiguration) {
  config::Config current = config::Default();
  current.collector_timeout_seconds = 0;  // already invalid
  model::AgentConfigResponse reply;
  reply.config_version = 4;
  reply.etag = "e4";
  reply.update_ring = "beta";
  EXPECT_EQ(ApplyControllerConfig(current, reply), current);

  current.collector_timeout_seconds = 20;
  config::Config merged = ApplyControllerConfig(current, reply);
  EXPECT_EQ(merged.config_version, 4);
  EXPECT_EQ(merged.config_etag, "e4");
  EXPECT_EQ(merged.update_ring, "beta");
}

TEST(NormalizeControllerBinding, TrimsSlashesAndCase) {
  EXPECT_EQ(NormalizeControllerBinding("  HTTPS://Ctl.Example.com// \n"),
            "https://ctl.example.com");
  EXPECT_EQ(NormalizeControllerBinding(""), "");
}

}  // namespace
}  // namespace tavrune::configpoller
