#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"

namespace tavrune::config {
namespace {

struct BadCase {
  const char* name;
  std::function<void(Config&)> change;
  const char* message;  // nullptr: passes
};

TEST(ValidateTest, FirstFailingRuleInFixedOrder) {
  const BadCase cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"empty url and zero heartbeat",
       [](Config& c) {
         c.controller_url = "";
         c.heartbeat_interval_seconds = 0;
       },
       "controller_url is required"},
      {"scheme only", [](Config& c) { c.controller_url = "ftp://files.example.com"; },
       "controller_url must use http or https"},
      {"path only", [](Config& c) { c.controller_url = "/api"; },
       "controller_url must use http or https"},
      {"no host", [](Config& c) { c.controller_url = "https://"; },
       "controller_url must include a host"},
      {"http remote", [](Config& c) { c.controller_url = "http://ctl.example.com"; },
       "controller_url must use https for non-loopback connections"},
      {"http remote allowed",
       [](Config& c) {
         c.controller_url = "http://ctl.example.com";
         c.security.allow_insecure_transport = true;
       },
       nullptr},
      {"http loopback without tls check",
       [](Config& c) {
         c.controller_url = "http://127.0.0.1:8080";
         c.verify_tls = false;
       },
       nullptr},
      {"http localhost without tls check",
       [](Config& c) {
         c.controller_url = "http://LOCALHOST:8080/";
         c.verify_tls = false;
       },
       nullptr},
      {"https without tls check", [](Config& c) { c.verify_tls = false; },
       "verify_tls cannot be disabled unless security.allow_insecure_transport is explicitly "
       "enabled"},
      {"https without tls check allowed",
       [](Config& c) {
         c.verify_tls = false;
         c.security.allow_insecure_transport = true;
       },
       nullptr},
      {"ca file without tls check",
       [](Config& c) {
         c.verify_tls = false;
         c.security.allow_insecure_transport = true;
         c.security.controller_ca_file = " ca.pem ";
       },
       "security.controller_ca_file requires verify_tls to be enabled"},
      {"blank ca file without tls check",
       [](Config& c) {
         c.verify_tls = false;
         c.security.allow_insecure_transport = true;
         c.security.controller_ca_file = "  ";
       },
       nullptr},
      {"heartbeat", [](Config& c) { c.heartbeat_interval_seconds = -1; },
       "heartbeat_interval_seconds must be positive"},
      {"upload", [](Config& c) { c.upload_interval_seconds = 0; },
       "upload_interval_seconds must be positive"},
      {"config interval zero passes", [](Config& c) { c.config_interval_seconds = 0; }, nullptr},
      {"collect", [](Config& c) { c.collect_interval_seconds = 0; },
       "collect_interval_seconds must be positive"},
      {"collector timeout", [](Config& c) { c.collector_timeout_seconds = 0; },
       "collector_timeout_seconds must be positive"},
      {"profile capital", [](Config& c) { c.apm.profile = "Combined"; },
       "apm.profile must be infrastructure, apm, or combined"},
      {"profile empty passes", [](Config& c) { c.apm.profile = ""; }, nullptr},
      {"bind localhost", [](Config& c) { c.apm.bind_address = "localhost"; },
       "apm.bind_address must be 127.0.0.1"},
      {"bind all interfaces", [](Config& c) { c.apm.bind_address = "0.0.0.0"; },
       "apm.bind_address must be 127.0.0.1"},
      {"spool bytes", [](Config& c) { c.spool.max_bytes = 0; }, "spool.max_bytes must be positive"},
      {"spool age", [](Config& c) { c.spool.max_age_hours = -3; },
       "spool.max_age_hours must be positive"},
      {"other settings pass as they are",
       [](Config& c) {
         c.collectors.cpu.interval_seconds = -5;
         c.collectors.processes.top_n = -1;
         c.limits.max_payload_bytes = 0;
         c.collectors.event_log.lookback_minutes = 0;
       },
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Default();
    tc.change(c);
    Error err = Validate(c);
    if (tc.message == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), tc.message);
    }
  }
}

// A proxy_url that the client cannot use is refused at load, saying why and
// never quoting the address, which holds the password.
TEST(ValidateTest, ProxyURLsTheClientCannotUseAreRefused) {
  const std::string scheme_list =
      " is none a proxy can use (http, https, socks, socks4, socks4a, "
      "socks5, socks5h)";
  const std::string path =
      "invalid proxy_url: a path, query or fragment follows its host (write \"/\", \"?\" and "
      "\"#\" in a user name or password as %2F, %3F and %23)";
  const std::string control =
      "invalid proxy_url: its user name or password holds a control character (such as %0A or "
      "%00), which cannot be sent to a proxy";
  const struct {
    std::string proxy;
    std::string message;  // "" = accepted
  } cases[] = {
      {"http://proxy.example.com:8080", ""},
      {"http://ops:S3cret@proxy.example.com:3128/", ""},
      {"http://ops:p@S3cret@proxy.example.com:3128", ""},
      {"http://us%40er:p%3AS3cret%25@proxy.example.com:8080", ""},
      {"proxy.example.com:3128", ""},
      {"ftp.example.com:3128", ""},
      {"HTTPS://proxy.example.com", ""},
      {"socks5h://ops:S3cret@proxy.example.com:1080", ""},
      {"socks://proxy.example.com:1080", ""},
      {"htp://ops:S3cret@proxy.example.com:3128",
       "invalid proxy_url: the scheme \"htp\"" + scheme_list},
      {"ftp://ops:S3cret@proxy.example.com:3128",
       "invalid proxy_url: the scheme \"ftp\"" + scheme_list},
      {"http://ops:2024/S3cret@proxy.example.com:3128", path},
      {"http://proxy.example.com:3128/S3cret", path},
      {"http://proxy.example.com:3128?S3cret", path},
      {"http://ops:S3cret%0A@proxy.example.com:3128", control},
      {"http://ops:S3cret%0d%0a@proxy.example.com:3128", control},
      {"http://ops%00:S3cret@proxy.example.com:3128", control},
      {"http://ops:S3cret%7f@proxy.example.com:3128", control},
      {"http://ops:S3cret%4@proxy.example.com:3128",
       "invalid proxy_url: its user name or password holds a \"%\" that does not begin an escape "
       "of two hexadecimal digits (write \"%\" as %25)"},
      {"http://ops:S3c#ret@proxy.example.com:3128",
       "invalid proxy_url: Port number was not a decimal number between 0 and 65535"},
      {"http://ops:S3c/ret@proxy.example.com:3128",
       "invalid proxy_url: Port number was not a decimal number between 0 and 65535"},
      {"http://ops:pass S3cret@proxy.example.com:3128", "invalid proxy_url: Bad password"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.proxy);
    Config c = Default();
    c.proxy_url = tc.proxy;
    const std::string got = Validate(c).message();
    EXPECT_EQ(got, tc.message);
    EXPECT_EQ(got.find("S3c"), std::string::npos);
  }
}

TEST(ValidateTest, UnparsableAddressKeepsTheParserCause) {
  Config c = Default();
  c.controller_url = "https://bad host/";
  Error err = Validate(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("invalid controller_url: ", 0), 0u) << err.message();
  ASSERT_FALSE(err.cause().ok());
  EXPECT_EQ(err.message(), "invalid controller_url: " + err.cause().message());
}

TEST(ValidateTest, FillsVersionAndBindAddressEvenWhenFailing) {
  for (const char* bind : {"", "  ", "::1", " ::1 ", "\t127.0.0.1\n"}) {
    Config c = Default();
    c.version = 0;
    c.apm.bind_address = bind;
    c.spool.max_age_hours = 0;
    EXPECT_EQ(Validate(c).message(), "spool.max_age_hours must be positive");
    EXPECT_EQ(c.version, 1);
    EXPECT_EQ(c.apm.bind_address, "127.0.0.1") << "from " << bind;
  }
  EXPECT_EQ(Validate(nullptr).message(), "config is required");
  EXPECT_EQ(ApplyProfile(nullptr, "apm").message(), "config is required");
}

TEST(ApplyProfileTest, Switches) {
  struct Case {
    const char* name;
    std::function<void(Config&)> before;
    const char* word;
    const char* error;  // nullptr: succeeds
    std::function<void(const Config&)> check;
  };
  auto server_all = [](const Config& c, bool on) {
    const auto& k = c.collectors;
    for (bool e :
         {k.cpu.enabled, k.memory.enabled, k.filesystem.enabled, k.disk_io.enabled,
          k.network.enabled, k.processes.enabled, k.services.enabled, k.event_log.enabled}) {
      EXPECT_EQ(e, on);
    }
  };
  const Case cases[] = {
      {"capital and blanks", [](Config&) {}, "  Combined ", nullptr,
       [&](const Config& c) {
         EXPECT_EQ(c.apm.profile, "combined");
         EXPECT_TRUE(c.apm.enabled);
         server_all(c, true);
       }},
      {"apm switches server collectors off", [](Config&) {}, "apm", nullptr,
       [&](const Config& c) {
         EXPECT_TRUE(c.apm.enabled);
         server_all(c, false);
         EXPECT_TRUE(c.collectors.inventory.enabled);
         EXPECT_TRUE(InfrastructureCollectorsDisabled(c));
       }},
      {"apm turns inventory on", [](Config& c) { c.collectors.inventory.enabled = false; }, "apm",
       nullptr, [&](const Config& c) { EXPECT_TRUE(c.collectors.inventory.enabled); }},
      {"combined after infrastructure keeps a single collector off",
       [](Config& c) { c.collectors.cpu.enabled = false; }, "combined", nullptr,
       [&](const Config& c) {
         EXPECT_FALSE(c.collectors.cpu.enabled);
         EXPECT_TRUE(c.collectors.memory.enabled);
       }},
      {"combined after apm switches everything back",
       [](Config& c) {
         ASSERT_FALSE(ApplyProfile(c, "apm"));
         c.collectors.inventory.enabled = false;
       },
       "combined", nullptr,
       [&](const Config& c) {
         server_all(c, true);
         EXPECT_TRUE(c.collectors.inventory.enabled);
       }},
      {"previous profile read loosely",
       [](Config& c) {
         c.apm.profile = " APM ";
         c.collectors.cpu.enabled = false;
       },
       "infrastructure", nullptr, [&](const Config& c) { server_all(c, true); }},
      {"all server collectors off",
       [](Config& c) {
         c.collectors.cpu.enabled = c.collectors.memory.enabled = false;
         c.collectors.filesystem.enabled = c.collectors.disk_io.enabled = false;
         c.collectors.network.enabled = c.collectors.processes.enabled = false;
         c.collectors.services.enabled = c.collectors.event_log.enabled = false;
       },
       "infrastructure", nullptr, [&](const Config& c) { server_all(c, true); }},
      {"infrastructure switches apm off only",
       [](Config& c) {
         c.apm = {true, "combined", "staging", "127.0.0.1"};
         c.collectors.services.interval_seconds = 5;
       },
       "infrastructure", nullptr,
       [&](const Config& c) {
         EXPECT_FALSE(c.apm.enabled);
         EXPECT_EQ(c.apm.profile, "infrastructure");
         EXPECT_EQ(c.apm.environment, "staging");
         EXPECT_EQ(c.apm.bind_address, "127.0.0.1");
         EXPECT_EQ(c.collectors.services.interval_seconds, 5);
       }},
      {"unknown word changes nothing", [](Config& c) { c.apm.profile = "apm"; }, "full",
       "profile must be infrastructure, apm, or combined",
       [&](const Config& c) {
         Config want = Default();
         want.apm.profile = "apm";
         EXPECT_EQ(c, want);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Default();
    tc.before(c);
    Error err = ApplyProfile(c, tc.word);
    if (tc.error == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), tc.error);
    }
    tc.check(c);
  }
}

TEST(InfrastructureCollectorsDisabledTest, InventoryDoesNotCount) {
  Config c = Default();
  EXPECT_FALSE(InfrastructureCollectorsDisabled(c));
  ASSERT_FALSE(ApplyProfile(c, "apm"));
  EXPECT_TRUE(InfrastructureCollectorsDisabled(c));
  c.collectors.inventory.enabled = false;
  EXPECT_TRUE(InfrastructureCollectorsDisabled(c));
  c.collectors.event_log.enabled = true;
  EXPECT_FALSE(InfrastructureCollectorsDisabled(c));
}

}  // namespace
}  // namespace tavrune::config
