#include "client/client.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "client/endpoints.h"
#include "model/control.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "platform/tls_trust.h"
#include "support/fake_controller.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrune::client {
namespace {

using testing::FakeController;
using testing::FakeControllerOptions;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;

constexpr char kKey[] = "secret-api-key";
constexpr char kAgent[] = "agent-7";

Client MustClient(const std::string& base, std::string_view agent = kAgent,
                  std::string_view key = kKey, std::string_view ca_file = "", bool verify = true,
                  std::string_view proxy = "") {
  auto c = Client::NewWithControllerCA(base, proxy, verify, ca_file, agent, key);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return std::move(c).value();
}

std::unique_ptr<FakeController> StartFake(bool tls = false) {
  FakeControllerOptions opts;
  opts.tls = tls;
  auto fc = std::make_unique<FakeController>(opts);
  Error err = fc->Start();
  EXPECT_TRUE(err.ok()) << err.message();
  return fc;
}

// --- construction and URLs --------------------------------------------------

TEST(ClientNew, RefusesBadSettings) {
  TempDir dir;
  std::string no_pem = dir.WriteFile("none.pem", "not a certificate\n");
  struct Case {
    std::string base, proxy;
    bool verify;
    std::string ca;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"", "", true, "", "base URL is required"},
      {"::not a url", "", true, "", "parse \"::not a url\": "},
      {"https://c.example", "http://user:pw@[bad", true, "", "invalid proxy URL: "},
      {"https://c.example", "", false, "  /some/ca.pem ",
       "controller CA file cannot be used when TLS verification is disabled"},
      {"https://c.example", "", true, dir.Join("missing.pem"), "read controller CA file: "},
      {"https://c.example", "", true, no_pem,
       "controller CA file " + Quote(no_pem) + " contains no PEM certificates"},
  };
  for (const auto& c : cases) {
    auto r = Client::NewWithControllerCA(c.base, c.proxy, c.verify, c.ca, kAgent, kKey);
    ASSERT_FALSE(r.ok()) << c.base << " " << c.proxy << " " << c.ca;
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
    // Proxy credentials never reach an error text.
    EXPECT_EQ(r.error().message().find("pw"), std::string::npos);
  }
}

// The proxy variables, cleared for a test and restored after it; no_proxy
// (which a machine may set for 127.0.0.1) would send requests around them.
struct ProxyEnvironment {
  testing::ScopedEnv vars[8] = {
      {"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
      {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
      {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt},
  };
};

std::string BasicCredentials(const std::string& credentials) {
  std::string out(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(credentials.data()),
                                static_cast<int>(credentials.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

// A socket listening on a free loopback port, which goes to `port`; not
// open when that failed.
platform::Socket ListenOnLoopback(uint16_t* port) {
  EXPECT_TRUE(platform::InitSockets().ok());
  auto listener = platform::Socket::ListenLoopback(0);
  EXPECT_TRUE(listener.ok()) << listener.error().message();
  if (!listener.ok()) return {};
  auto local = listener->LocalPort();
  EXPECT_TRUE(local.ok());
  if (local.ok()) *port = *local;
  return std::move(listener).value();
}

// The user information of a proxy URL ends at its last "@": a password
// written with an "@" of its own reaches the proxy as written, as does a
// percent-encoded one. A "/", "?" or "#" ends the host part, so one left
// unencoded in a password is still refused.
TEST(ClientRequests, AProxyUserInfoEndsAtItsLastAtSign) {
  auto controller = StartFake();
  auto proxy = StartFake();
  proxy->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  const std::string at = "127.0.0.1:" + std::to_string(proxy->port());
  struct Case {
    std::string proxy;
    std::string credentials;  // user:password as the proxy gets them; "" = refused
    std::string refusal;
  };
  const Case cases[] = {
      {"http://ops:p@ss@" + at, "ops:p@ss", ""},
      {"http://ops:p@ss@word@" + at + "/", "ops:p@ss@word", ""},
      {"http://us@er:pw@" + at, "us@er:pw", ""},
      {"http://us%40er:p%3Aw%40d@" + at, "us@er:p:w@d", ""},
      {"ops:p@ss@" + at, "ops:p@ss", ""},
      {"http://ops:p#ss@" + at, "",
       "invalid proxy URL: Port number was not a decimal number between 0 and 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto made =
        Client::NewWithControllerCA(controller->base_url(), c.proxy, true, "", kAgent, kKey);
    if (c.credentials.empty()) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error().message();
    proxy->ClearRequests();
    Reply r = made->PostNoBody(Context(), kCommandsPollPath);
    ASSERT_TRUE(r.ok()) << r.err.message();
    auto reqs = proxy->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, controller->url(kCommandsPollPath));
    EXPECT_EQ(reqs[0].Header("Proxy-Authorization"), BasicCredentials(c.credentials));
  }
  EXPECT_EQ(controller->RequestCount(), 0u);
}

// A proxy that the environment names is checked as a configured one at
// every request: one the client cannot use fails the request, saying which
// variable and why, without its text; nothing goes around it to the
// controller (libcurl drops a proxy whose credentials decode to a control
// character and connects directly). One it can use carries the request,
// its user information read up to the last "@".
TEST(ClientRequests, AProxyFromTheEnvironmentIsUsedOrTheRequestFails) {
  ProxyEnvironment clean;
  auto controller = StartFake();
  auto proxy = StartFake();
  proxy->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  const std::string at = "127.0.0.1:" + std::to_string(proxy->port());
  const std::string bad_scheme =
      "the scheme \"htp\" is none a proxy can use (http, https, socks, socks4, socks4a, socks5, "
      "socks5h)";
  const std::string control =
      "its user name or password holds a control character (such as %0A or %00), which cannot be "
      "sent to a proxy";
  struct Case {
    std::string variable, value;
    std::string credentials;  // as the proxy gets them; "" = the request fails
    std::string why;
  };
  const Case cases[] = {
      {"http_proxy", "htp://ops:S3cret@" + at, "", bad_scheme},
      {"all_proxy", "htp://ops:S3cret@" + at, "", bad_scheme},
      {"http_proxy", "http://ops:pass S3cret@" + at, "", "Bad password"},
      {"http_proxy", "http://ops:2024/S3cret@" + at, "",
       "a path, query or fragment follows its host (write \"/\", \"?\" and \"#\" in a user name "
       "or password as %2F, %3F and %23)"},
      {"http_proxy", "http://ops:S3cret%0A@" + at, "", control},
      {"http_proxy", "http://ops:S3cret%0D%0A@" + at, "", control},
      {"http_proxy", "http://ops%00:S3cret@" + at, "", control},
      {"http_proxy", "http://ops:S3cret%zz@" + at, "",
       "its user name or password holds a \"%\" that does not begin an escape of two hexadecimal "
       "digits (write \"%\" as %25)"},
      {"http_proxy", "http://a@b:S3cret@" + at, "a@b:S3cret", ""},
      {"ALL_PROXY", "ops:S3cret@" + at, "ops:S3cret", ""},
  };
  Client c = MustClient(controller->base_url());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.variable + "=" + tc.value);
    testing::ScopedEnv env(tc.variable, tc.value);
    proxy->ClearRequests();
    Reply r = c.PostNoBody(Context(), kCommandsPollPath);
    if (tc.credentials.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err.message(), "Post " + Quote(controller->url(kCommandsPollPath)) +
                                     ": invalid proxy URL in the environment variable " +
                                     tc.variable + ": " + tc.why);
      EXPECT_EQ(proxy->RequestCount(), 0u);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err.message();
    auto reqs = proxy->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Proxy-Authorization"), BasicCredentials(tc.credentials));
  }
  EXPECT_EQ(controller->RequestCount(), 0u) << "a request went around the proxy";
}

// The client alone decides the proxy: a variable set empty means none, and
// libcurl, for which an empty variable is unset, is not left to take the
// next one (a usable proxy or one with a scheme it refuses). HTTP_PROXY is
// never read. Each later variable names a proxy stand-in that counts its
// connections; every request goes straight to the controller.
TEST(ClientRequests, AnEmptyProxyVariableMeansNoneWhateverTheNextOneSays) {
  ProxyEnvironment clean;
  auto plain = StartFake();
  auto tls = StartFake(/*tls=*/true);
  auto proxy = StartFake();
  for (auto* fake : {plain.get(), tls.get(), proxy.get()}) {
    fake->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  }
  const std::string at = "127.0.0.1:" + std::to_string(proxy->port());
  struct Case {
    bool https;
    std::string empty;  // the variable set empty; "" for none
    std::string later;  // the variable that names the proxy
  };
  std::vector<Case> cases = {
      {false, "http_proxy", "all_proxy"}, {false, "http_proxy", "ALL_PROXY"},
      {true, "https_proxy", "all_proxy"}, {true, "https_proxy", "ALL_PROXY"},
      {true, "HTTPS_PROXY", "all_proxy"}, {true, "HTTPS_PROXY", "ALL_PROXY"},
  };
#ifndef _WIN32
  // Names that differ in case alone are one variable on Windows.
  cases.insert(cases.end(), {
                                {false, "all_proxy", "ALL_PROXY"},
                                {true, "https_proxy", "HTTPS_PROXY"},
                                {true, "all_proxy", "ALL_PROXY"},
                                {false, "", "HTTP_PROXY"},
                                {false, "http_proxy", "HTTP_PROXY"},
                            });
#endif
  Client plain_client = MustClient(plain->base_url());
  Client tls_client = MustClient(tls->base_url(), kAgent, kKey, tls->ca_file());
  size_t direct = 0;
  for (const Case& tc : cases) {
    for (const std::string& value : {"http://" + at, "htp://ops:pa'ss@" + at}) {
      SCOPED_TRACE((tc.https ? "https: " : "http: ") + tc.empty + "= " + tc.later + "=" + value);
      std::optional<testing::ScopedEnv> empty;
      if (!tc.empty.empty()) empty.emplace(tc.empty, "");
      testing::ScopedEnv later(tc.later, value);
      const Client& c = tc.https ? tls_client : plain_client;
      Reply r = c.PostNoBody(Context(), kCommandsPollPath);
      EXPECT_TRUE(r.ok()) << r.err.message();
      ++direct;
      EXPECT_EQ(proxy->ConnectionCount(), 0u) << "libcurl took a proxy variable of its own";
    }
  }
  EXPECT_EQ(plain->RequestCount() + tls->RequestCount(), direct);
}

// no_proxy (else NO_PROXY) names the hosts that go around a proxy from the
// environment, read as the proxy variables are: the first one set decides,
// an empty one names none.
TEST(ClientRequests, NoProxyFromTheEnvironmentIsTheClientsToo) {
  ProxyEnvironment clean;
  auto controller = StartFake();
  auto proxy = StartFake();
  for (auto* fake : {controller.get(), proxy.get()}) {
    fake->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  }
  testing::ScopedEnv http_proxy("http_proxy", proxy->base_url());
  struct Case {
    std::optional<std::string> lower, upper;
    bool direct;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", std::nullopt, true},
      {"example.com", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
#ifndef _WIN32
  cases.insert(cases.end(), {
                                {std::nullopt, "127.0.0.1", true},
                                {"", "127.0.0.1", false},
                                {"example.com", "127.0.0.1", false},
                            });
#endif
  Client c = MustClient(controller->base_url());
  for (const Case& tc : cases) {
    SCOPED_TRACE("no_proxy=" + tc.lower.value_or("(unset)") +
                 " NO_PROXY=" + tc.upper.value_or("(unset)"));
    testing::ScopedEnv lower("no_proxy", tc.lower);
#ifndef _WIN32
    // On Windows the two names are one variable.
    testing::ScopedEnv upper("NO_PROXY", tc.upper);
#endif
    const size_t before = controller->RequestCount();
    const size_t via = proxy->RequestCount();
    Reply r = c.PostNoBody(Context(), kCommandsPollPath);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(controller->RequestCount() - before, tc.direct ? 1u : 0u);
    EXPECT_EQ(proxy->RequestCount() - via, tc.direct ? 0u : 1u);
  }
}

// "socks://" is libcurl's SOCKS4, as desktop proxy settings export it in
// all_proxy: accepted as a configured proxy and from the environment, and
// spoken as SOCKS4 to the proxy.
TEST(ClientRequests, ASocksProxyIsSocksFour) {
  ProxyEnvironment clean;
  // A SOCKS4 stand-in: grants each CONNECT and answers the HTTP request
  // itself; it keeps the head of each SOCKS request.
  class SocksFour {
   public:
    SocksFour() : listener_(ListenOnLoopback(&port_)) {
      if (listener_.is_open()) thread_ = std::thread([this] { Serve(); });
    }
    ~SocksFour() {
      stopping_ = true;
      { auto wake = platform::Socket::ConnectLoopback(port_); }
      if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> heads() {
      std::lock_guard<std::mutex> lock(mu_);
      return heads_;
    }

   private:
    void Serve() {
      while (!stopping_) {
        auto conn = listener_.Accept();
        if (!conn.ok() || stopping_) return;
        std::string in;
        char buf[1024];
        // Version, command, port, address, user id ending in NUL.
        while (in.size() < 9 || in.find('\0', 8) == std::string::npos) {
          auto n = conn->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          in.append(buf, *n);
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          heads_.push_back(in.substr(0, 8));
        }
        if (!conn->WriteAll(std::string("\0\x5a", 2) + std::string(6, '\0')).ok()) continue;
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          auto n = conn->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          request.append(buf, *n);
        }
        (void)conn->WriteAll(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
      }
    }
    uint16_t port_ = 0;
    platform::Socket listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> heads_;
  } socks;
  auto controller = StartFake();
  const std::string proxy_url = "socks://127.0.0.1:" + std::to_string(socks.port());
  const uint16_t port = static_cast<uint16_t>(controller->port());
  const std::string want = std::string("\x04\x01", 2) + static_cast<char>(port >> 8) +
                           static_cast<char>(port & 0xFF) + std::string("\x7f\0\0\x01", 4);
  EXPECT_TRUE(CheckProxyURL(proxy_url).ok());
  Client configured = MustClient(controller->base_url(), kAgent, kKey, "", true, proxy_url);
  Reply r = configured.PostNoBody(Context(), kCommandsPollPath);
  EXPECT_TRUE(r.ok()) << r.err.message();
  {
    testing::ScopedEnv all("all_proxy", proxy_url);
    Reply from_env = MustClient(controller->base_url()).PostNoBody(Context(), kCommandsPollPath);
    EXPECT_TRUE(from_env.ok()) << from_env.err.message();
  }
  EXPECT_EQ(socks.heads(), (std::vector<std::string>{want, want}));
  EXPECT_EQ(controller->RequestCount(), 0u);
}

// The CA file is read as the configuration file is: whatever a link leads
// to must be a regular file within the bound, and nothing waits for a
// writer or reads a device without end. Each refusal names the file.
TEST(ClientNew, ControllerCAFileIsARegularFileWithinTheBound) {
  TempDir dir;
  auto fc = StartFake(/*tls=*/true);
  const std::string good =
      dir.WriteFile("good.pem", testing::ReadFile(PathFromUtf8(fc->ca_file())));
  std::string big = testing::ReadFile(PathFromUtf8(good));
  while (big.size() <= kMaxControllerCAFileBytes) big += big;
  const std::string too_large = dir.WriteFile("big.pem", big);
  std::filesystem::create_directories(dir.path() / "folder.pem");
  struct Case {
    std::string name, path, want;  // want: the error's beginning, "" for success
  };
  std::vector<Case> cases = {
      {"folder", dir.Join("folder.pem"),
       "controller CA file " + Quote(dir.Join("folder.pem")) + " is not a regular file"},
      {"too large", too_large,
       "controller CA file " + Quote(too_large) + " is larger than " +
           std::to_string(kMaxControllerCAFileBytes) + " bytes"},
      {"missing", dir.Join("missing.pem"), "read controller CA file: "},
  };
#ifndef _WIN32
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto link = [&](const std::string& name, const std::string& target) {
    std::filesystem::create_symlink(PathFromUtf8(target), dir.path() / name);
    return dir.Join(name);
  };
  const std::string to_fifo = link("fifo-link.pem", fifo);
  const std::string to_zero = link("zero-link.pem", "/dev/zero");
  const std::string to_good = link("good-link.pem", good);
  cases.push_back({"link to a FIFO", to_fifo,
                   "controller CA file " + Quote(to_fifo) + " is not a regular file"});
  cases.push_back({"link to /dev/zero", to_zero,
                   "controller CA file " + Quote(to_zero) + " is not a regular file"});
  cases.push_back({"FIFO", fifo, "controller CA file " + Quote(fifo) + " is not a regular file"});
  cases.push_back({"link to a file", to_good, ""});
#endif
  cases.push_back({"file", good, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto certs = LoadControllerCAFile(c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(certs.ok()) << certs.error().message();
      EXPECT_FALSE(certs->empty());
      continue;
    }
    ASSERT_FALSE(certs.ok());
    EXPECT_EQ(certs.error().message().rfind(c.want, 0), 0u) << certs.error().message();
    const std::string& text = certs.error().message();
    EXPECT_TRUE(text.find(c.path) != std::string::npos ||
                text.find(Quote(c.path)) != std::string::npos)
        << text;
  }
}

TEST(ClientNew, NormalisesBaseURLAndResolvesFromTheHostRoot) {
  Client c = MustClient("https://c.example:8443/base/path///");
  EXPECT_EQ(c.base_url(), "https://c.example:8443/base/path");
  EXPECT_EQ(c.Resolve("/api/v1/agents/config"), "https://c.example:8443/api/v1/agents/config");
  EXPECT_EQ(c.Resolve("/api/v1/agents/packages/manifest?platform=windows&arch=amd64"),
            "https://c.example:8443/api/v1/agents/packages/manifest?platform=windows&arch=amd64");
  EXPECT_EQ(c.Resolve("https://downloads.example/pkg.msi"), "https://downloads.example/pkg.msi");
  EXPECT_EQ(MustClient("http://h.example/").base_url(), "http://h.example");
}

TEST(ClientOrigin, ControllerURLRule) {
  struct Case {
    std::string base, url;
    bool want;
  };
  const Case cases[] = {
      {"http://c.example", "https://c.example/x", true},        // upgrade on default ports
      {"http://c.example:8080", "https://c.example/x", false},  // not the default port
      {"http://c.example", "https://c.example:8443/x", false},
      {"https://C.Example:443", "https://c.example/x", true},
      {"https://c.example", "http://c.example/x", false},  // never a downgrade
      {"https://c.example:8443", "https://c.example:9443/x", false},
      {"https://c.example", "https://other.example/x", false},
      {"https://c.example", "https://c.example.evil.example/x", false},
      {"https://c.example", "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustClient(c.base).IsControllerURL(c.url), c.want) << c.base << " vs " << c.url;
  }
  EXPECT_EQ(EffectivePort("http://h"), "80");
  EXPECT_EQ(EffectivePort("HTTPS://h"), "443");
  EXPECT_EQ(EffectivePort("https://h:8443/x"), "8443");
}

TEST(Endpoints, CommandIdsCannotChangeThePath) {
  EXPECT_EQ(CommandResultPath("abc-1"), "/api/v1/agents/commands/abc-1/result");
  EXPECT_EQ(CommandResultPath(".."), "/api/v1/agents/commands/%2E%2E/result");
  EXPECT_EQ(CommandResultPath("."), "/api/v1/agents/commands/%2E/result");
  EXPECT_EQ(CommandResultPath("../../x?y#z"), "/api/v1/agents/commands/..%2F..%2Fx%3Fy%23z/result");
  ManifestQuery q;
  q.version = "1.2.3 beta";
  EXPECT_EQ(PackagesManifestPath(q),
            "/api/v1/agents/packages/manifest?platform=windows&channel=stable&arch=amd64&flavor="
            "full&version=1.2.3+beta");
  EXPECT_EQ(EscapeQueryValue("a b&c=d+e"), "a+b%26c%3Dd%2Be");
}

// --- requests ---------------------------------------------------------------

TEST(ClientRequests, HeadersPerRequestKind) {
  auto fc = StartFake();
  fc->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  fc->Enqueue("POST", std::string(kHeartbeatPath),
              ScriptedReply::Json(200, R"({"ok":true,"config_etag":"e1","has_commands":true})"));
  Client c = MustClient(fc->base_url());
  Context ctx;

  model::Heartbeat hb;
  hb.version = "1.14.2";
  model::HeartbeatResponse hr;
  Reply r = c.PostJSON(ctx, kHeartbeatPath, hb, &hr);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.status_code(), 200);
  EXPECT_EQ(hr.config_etag, "e1");
  EXPECT_TRUE(hr.has_commands);

  ASSERT_TRUE(c.PostNoBody(ctx, kCommandsPollPath).ok());
  ASSERT_TRUE(c.GetJSON(ctx, kConfigPath, "\"v7\"").ok());
  ASSERT_TRUE(c.PostGzipJSON(ctx, kResultsHostPath, hb, nullptr, "batch-1").ok());
  ASSERT_TRUE(c.PostGzipJSON(ctx, kResultsHostPath, hb, nullptr, "").ok());

  auto reqs = fc->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.Header("Authorization"), std::string("Bearer ") + kKey) << q.target;
    EXPECT_EQ(q.Header("X-Agent-Id"), kAgent);
    EXPECT_EQ(q.Header("Accept"), "application/json");
    EXPECT_EQ(q.Header("User-Agent").rfind("tavrune-agent/", 0), 0u);
    EXPECT_FALSE(q.HasHeader("Expect"));
  }
  const auto& post = reqs[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  EXPECT_EQ(post.body, EncodeJson(hb));
  EXPECT_FALSE(post.HasHeader("Content-Encoding"));

  const auto& poll = reqs[1];
  EXPECT_EQ(poll.method, "POST");
  EXPECT_FALSE(poll.HasHeader("Content-Type"));
  EXPECT_EQ(poll.Header("Content-Length"), "0");
  EXPECT_TRUE(poll.body.empty());

  const auto& get = reqs[2];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.Header("If-None-Match"), "\"v7\"");
  EXPECT_FALSE(get.HasHeader("Content-Type"));

  const auto& gz = reqs[3];
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.Header("Content-Type"), "application/json");
  EXPECT_EQ(gz.Header("Idempotency-Key"), "batch-1");
  EXPECT_NE(gz.raw_body, gz.body);
  EXPECT_EQ(gz.body, EncodeJson(hb));
  EXPECT_FALSE(reqs[4].HasHeader("Idempotency-Key"));
}

TEST(ClientRequests, CredentialsOnlyWhenConfigured) {
  auto fc = StartFake();
  Context ctx;
  MustClient(fc->base_url(), "", kKey).PostNoBody(ctx, kHeartbeatPath);
  MustClient(fc->base_url(), "", "").PostJSON(ctx, kEnrollPath, nlohmann::json::object());
  auto reqs = fc->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_FALSE(reqs[0].HasHeader("X-Agent-Id"));
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].HasHeader("X-Agent-Id"));
}

TEST(ClientRequests, CommandIdArrivesAsOneSegment) {
  auto fc = StartFake();
  fc->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  Client c = MustClient(fc->base_url());
  Context ctx;
  model::CommandResult res;
  res.success = true;
  ASSERT_TRUE(c.PostJSON(ctx, CommandResultPath(".."), res).ok());
  ASSERT_TRUE(c.PostJSON(ctx, CommandResultPath("../../heartbeat"), res).ok());
  auto reqs = fc->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/agents/commands/%2E%2E/result");
  EXPECT_EQ(reqs[1].target, "/api/v1/agents/commands/..%2F..%2Fheartbeat/result");
  EXPECT_EQ(reqs[0].body, R"({"success":true})");
}

TEST(ClientRequests, StatusErrorKeepsReplyAndBodyExcerpt) {
  auto fc = StartFake();
  std::string big = "  \n" + std::string(2000, 'x') + "\n";
  fc->Enqueue("POST", std::string(kHeartbeatPath), ScriptedReply::Text(404, big));
  // 3-byte characters: 500 bytes would split one.
  std::string euros;
  for (int i = 0; i < 400; ++i) euros += "\xE2\x82\xAC";
  ScriptedReply busy = ScriptedReply::Json(503, euros);
  busy.headers.emplace_back("Retry-After", "17");
  fc->Enqueue("POST", std::string(kResultsHostPath), busy);
  ScriptedReply not_modified;
  not_modified.status = 304;
  not_modified.headers.emplace_back("ETag", "\"v7\"");
  fc->Enqueue("GET", std::string(kConfigPath), not_modified);

  Client c = MustClient(fc->base_url());
  Context ctx;
  Reply r = c.PostNoBody(ctx, kHeartbeatPath);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.status_code(), 404);
  EXPECT_EQ(r.body, big);
  EXPECT_TRUE(IsStatus(r.err, 404));
  EXPECT_TRUE(IsStatus(Wrap("send heartbeat", r.err), {500, 404}));
  EXPECT_FALSE(IsUnauthorized(r.err));
  auto info = AsStatusError(Wrap("outer", r.err));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->body, std::string(500, 'x'));
  EXPECT_EQ(info->status, "404 Not Found");
  EXPECT_EQ(info->method, "POST");
  EXPECT_EQ(info->url, fc->url(kHeartbeatPath));
  EXPECT_EQ(r.err.message(), "POST " + fc->url(kHeartbeatPath) +
                                 " returned 404 Not Found: " + std::string(500, 'x'));
  EXPECT_EQ(r.err.message().find(kKey), std::string::npos);

  Reply busy_reply = c.PostNoBody(ctx, kResultsHostPath);
  EXPECT_TRUE(IsStatus(busy_reply.err, 503));
  EXPECT_EQ(busy_reply.header("Retry-After"), "17");
  EXPECT_EQ(AsStatusError(busy_reply.err)->body.size(), 498u);

  model::AgentConfigResponse cfg;
  cfg.policy_id = "unchanged";
  Reply nm = c.GetJSON(ctx, kConfigPath, "\"v7\"", &cfg);
  EXPECT_TRUE(IsStatus(nm.err, 304));
  EXPECT_EQ(nm.header("etag"), "\"v7\"");
  EXPECT_EQ(cfg.policy_id, "unchanged");
}

TEST(ClientRequests, EmptyBodyLeavesRecordAndBadJSONIsReported) {
  auto fc = StartFake();
  fc->Enqueue("POST", std::string(kHeartbeatPath), ScriptedReply::Json(200, ""));
  fc->Enqueue("POST", std::string(kHeartbeatPath), ScriptedReply::Json(200, "{\"ok\":"));
  Client c = MustClient(fc->base_url());
  Context ctx;
  model::HeartbeatResponse hr;
  hr.config_etag = "kept";
  Reply r = c.PostNoBody(ctx, kHeartbeatPath, &hr);
  EXPECT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(hr.config_etag, "kept");

  Reply bad = c.PostNoBody(ctx, kHeartbeatPath, &hr);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(IsKind(bad.err, ErrorKind::kStatus));
  EXPECT_EQ(bad.status_code(), 200);
  EXPECT_EQ(bad.body, "{\"ok\":");
}

TEST(ClientRequests, ReplyIsCutAtFourMiB) {
  auto fc = StartFake();
  std::string body(kMaxReplyBytes + 1, 'a');
  fc->Enqueue("GET", "/big", ScriptedReply::Text(200, body));
  fc->Enqueue("GET", "/big",
              ScriptedReply::Text(200, "[" + std::string(kMaxReplyBytes, ' ') + "]"));
  fc->Enqueue("POST", "/big", ScriptedReply::OversizedToken(kMaxReplyBytes + 1));
  fc->Enqueue("POST", "/big", ScriptedReply::Text(400, std::string(kMaxReplyBytes + 1, 'b')));
  Client c = MustClient(fc->base_url());
  Context ctx;
  // A 2xx body over the cap is cut there and refused as too large, with or
  // without a record to decode into: never parsed.
  Reply r = c.GetJSON(ctx, "/big", "");
  EXPECT_TRUE(Is(r.err, ErrReplyTooLarge())) << r.err.message();
  EXPECT_EQ(r.status_code(), 200);
  EXPECT_EQ(r.body.size(), kMaxReplyBytes);

  nlohmann::json out;
  Reply cut = c.GetJSON(ctx, "/big", "", &out);
  EXPECT_TRUE(Is(cut.err, ErrReplyTooLarge())) << cut.err.message();
  EXPECT_FALSE(Is(cut.err, ErrMalformedReply()));
  EXPECT_EQ(cut.body.size(), kMaxReplyBytes);

  // A token longer than the cap: the error text stays short.
  model::HeartbeatResponse hr;
  Reply token = c.PostNoBody(ctx, "/big", &hr);
  EXPECT_TRUE(Is(token.err, ErrReplyTooLarge()));
  EXPECT_LT(token.err.message().size(), 200u) << token.err.message().substr(0, 300);

  // Outside 2xx: a status error whose body is its short excerpt.
  Reply status = c.PostNoBody(ctx, "/big", &hr);
  EXPECT_TRUE(IsStatus(status.err, 400));
  EXPECT_LT(status.err.message().size(), 700u);
}

TEST(ClientRequests, MalformedRepliesAreNamedSoAndQuoteAShortExcerpt) {
  auto fc = StartFake();
  fc->Enqueue("POST", "/hb", ScriptedReply::Text(200, "[\"" + std::string(100000, 'x')));
  fc->Enqueue("POST", "/hb", ScriptedReply::Json(200, R"({"server_time":17})"));
  Client c = MustClient(fc->base_url());
  Context ctx;
  for (int i = 0; i < 2; ++i) {
    model::HeartbeatResponse hr;
    Reply r = c.PostNoBody(ctx, "/hb", &hr);
    EXPECT_TRUE(Is(r.err, ErrMalformedReply())) << r.err.message();
    EXPECT_EQ(r.err.message().rfind("decode JSON reply: ", 0), 0u) << r.err.message();
    EXPECT_LT(r.err.message().size(), 500u) << r.err.message().substr(0, 600);
  }
}

TEST(ClientRequests, ThroughTheConfiguredProxy) {
  auto controller = StartFake();
  auto proxy = StartFake();
  proxy->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  Client c = MustClient(controller->base_url(), kAgent, kKey, "", true, proxy->base_url());
  Context ctx;
  Reply r = c.PostNoBody(ctx, kCommandsPollPath);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(controller->RequestCount(), 0u);
  auto reqs = proxy->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, controller->url(kCommandsPollPath));
}

// A proxy that cannot be reached is named in the error by its own host and
// port, after the controller's address that was asked for.
TEST(ClientRequests, AnUnreachableProxyIsNamedByItsHostAndPort) {
  auto controller = StartFake();
  auto gone = StartFake();
  const uint16_t port = gone->port();
  gone->Stop();
  Client c = MustClient(controller->base_url(), kAgent, kKey, "", true,
                        "http://127.0.0.1:" + std::to_string(port));
  Context ctx;
  Reply r = c.PostNoBody(ctx, kCommandsPollPath);
  ASSERT_FALSE(r.ok());
  const std::string want = "Post " + Quote(controller->url(kCommandsPollPath)) +
                           ": Failed to connect to 127.0.0.1 port " + std::to_string(port);
  EXPECT_EQ(r.err.message().rfind(want, 0), 0u) << r.err.message();
  EXPECT_EQ(controller->RequestCount(), 0u);
}

TEST(ClientRequests, ConfiguredProxyCarriesRequestsThatNoProxyNames) {
  auto controller = StartFake();
  auto proxy = StartFake();
  proxy->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  Client c = MustClient(controller->base_url(), kAgent, kKey, "", true, proxy->base_url());
  const auto saved_upper = platform::GetEnv("NO_PROXY");
  const auto saved_lower = platform::GetEnv("no_proxy");
  for (const char* value : {"127.0.0.1,localhost", "*"}) {
    platform::SetEnv("NO_PROXY", std::string(value));
    platform::SetEnv("no_proxy", std::string(value));
    Context ctx;
    Reply r = c.PostNoBody(ctx, kCommandsPollPath);
    EXPECT_TRUE(r.ok()) << value << ": " << r.err.message();
  }
  platform::SetEnv("NO_PROXY", saved_upper);
  platform::SetEnv("no_proxy", saved_lower);
  EXPECT_EQ(controller->RequestCount(), 0u) << "NO_PROXY sent a request around the proxy";
  EXPECT_EQ(proxy->RequestCount(), 2u);
}

TEST(ClientRequests, HeaderValuesWithControlCharactersAreRefused) {
  auto fc = StartFake();
  // A controller whose ETag smuggles a second header behind a bare CR.
  ScriptedReply tricky = ScriptedReply::Json(200, "{}");
  tricky.headers.push_back({"ETag", "\"v1\"\rX-Injected: 1"});
  tricky.headers.push_back({"Retry-After", "5"});
  fc->Enqueue("GET", std::string(kConfigPath), tricky);
  fc->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  Client c = MustClient(fc->base_url());
  Context ctx;
  Reply first = c.GetJSON(ctx, kConfigPath, "");
  ASSERT_TRUE(first.ok()) << first.err.message();
  EXPECT_EQ(first.header("ETag"), "") << "a header value with a CR was kept";
  EXPECT_EQ(first.header("Retry-After"), "5");

  for (const char* etag : {"\"v1\"\r\nX-Injected: 1", "\"v1\"\nX-Injected: 1", "a\rb", "nul\x01"}) {
    Reply r = c.GetJSON(ctx, kConfigPath, etag);
    ASSERT_FALSE(r.ok()) << Quote(etag);
    EXPECT_NE(r.err.message().find("header \"If-None-Match\" holds control characters"),
              std::string::npos)
        << r.err.message();
  }
  Client bad_id = MustClient(fc->base_url(), "agent\r\nX-Injected: 1");
  EXPECT_FALSE(bad_id.PostNoBody(ctx, kCommandsPollPath).ok());
  Client bad_key = MustClient(fc->base_url(), kAgent, "key\nX-Injected: 1");
  Reply r = bad_key.PostNoBody(ctx, kCommandsPollPath);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message().find("X-Injected"), std::string::npos) << r.err.message();
  EXPECT_EQ(fc->RequestCount(), 1u) << "a request with a forged header line was sent";
  for (const auto& req : fc->Requests()) EXPECT_FALSE(req.HasHeader("X-Injected"));
}

TEST(ClientRequests, UserInformationOfTheBaseUrlStaysOutOfErrors) {
  auto fc = StartFake();
  fc->Enqueue("GET", "/missing", ScriptedReply::Json(404, R"({"error":"nope"})"));
  const std::string base = "http://admin:s3cret@127.0.0.1:" + std::to_string(fc->port());
  Client c = MustClient(base);
  Context ctx;
  Reply r = c.GetJSON(ctx, "/missing", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message().find("s3cret"), std::string::npos) << r.err.message();
  EXPECT_NE(r.err.message().find("http://127.0.0.1:"), std::string::npos) << r.err.message();
  auto status = AsStatusError(r.err);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->url.find("s3cret"), std::string::npos) << status->url;

  // A transport failure names the URL too.
  fc->Stop();
  Reply down = c.GetJSON(ctx, "/missing", "");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.err.message().find("s3cret"), std::string::npos) << down.err.message();
  EXPECT_EQ(down.err.message().find("admin"), std::string::npos) << down.err.message();

  auto bad = Client::New("http://admin:s3cret@[bad", "", true, kAgent, kKey);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("s3cret"), std::string::npos) << bad.error().message();
}

TEST(ClientRequests, DeeplyNestedReplyIsRefusedNotFollowed) {
  auto fc = StartFake();
  // About 300 KB of nested arrays in a command's params: copying or writing
  // such a value recursed once per level and overflowed the stack.
  std::string deep = R"({"commands":[{"id":"c1","command":"noop","params":{"a":)";
  deep += std::string(150000, '[') + std::string(150000, ']') + "}}]}";
  fc->Enqueue("POST", std::string(kCommandsPollPath), ScriptedReply::Json(200, deep));
  Client c = MustClient(fc->base_url());
  Context ctx;
  model::CommandPoll poll;
  Reply r = c.PostNoBody(ctx, kCommandsPollPath, &poll);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "decode JSON reply: invalid JSON: nesting deeper than 64 levels");
}

// --- redirects --------------------------------------------------------------

TEST(ClientRedirects, CredentialsFollowOnlyTheControllerOrigin) {
  auto fc = StartFake();
  auto other = StartFake();
  auto ok = [](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); };
  fc->Handle("GET", "/landing", ok);
  other->SetDefaultHandler(ok);
  fc->Enqueue("GET", "/a", ScriptedReply::Redirect(302, "/landing"));        // same origin
  fc->Enqueue("GET", "/a", ScriptedReply::Redirect(302, other->url("/p")));  // other port
  fc->Enqueue("GET", "/a", ScriptedReply::Redirect(302, fc->localhost_url() + "/landing"));
  // Away and on to another hop there.
  fc->Enqueue("GET", "/a", ScriptedReply::Redirect(307, other->url("/hop")));
  other->Enqueue("GET", "/hop", ScriptedReply::Redirect(302, "/p2"));

  Client c = MustClient(fc->base_url());
  Context ctx;
  for (int i = 0; i < 4; ++i) {
    Reply r = c.GetJSON(ctx, "/a", "");
    ASSERT_TRUE(r.ok()) << i << ": " << r.err.message();
  }
  auto landed = fc->RequestsTo("GET", "/landing");
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(landed[0].Header("X-Agent-Id"), kAgent);
  // "localhost" is another host name than the controller's 127.0.0.1.
  EXPECT_FALSE(landed[1].HasHeader("Authorization"));
  EXPECT_FALSE(landed[1].HasHeader("X-Agent-Id"));
  auto away = other->Requests();
  ASSERT_EQ(away.size(), 3u);
  for (const auto& q : away) {
    EXPECT_FALSE(q.HasHeader("Authorization")) << q.target;
    EXPECT_FALSE(q.HasHeader("X-Agent-Id")) << q.target;
    EXPECT_EQ(q.Header("Accept"), "application/json");
  }
}

TEST(ClientRedirects, PostFollowsOnly307And308ToItsOwnOriginAndKeepsItsBody) {
  auto fc = StartFake();
  auto other = StartFake();
  const std::string accepted = R"({"agent_id":"a1"})";
  fc->Handle("GET", "/moved",
             [&](const RecordedRequest&) { return ScriptedReply::Json(200, accepted); });
  other->SetDefaultHandler(
      [&](const RecordedRequest&) { return ScriptedReply::Json(200, accepted); });
  fc->Handle("POST", "/kept",
             [](const RecordedRequest& q) { return ScriptedReply::Json(200, q.body); });
  struct Row {
    int code;
    std::string location;
    const char* error;  // "" = followed
  };
  const Row rows[] = {
      {301, "/moved", "refusing 301 redirect"},
      {302, "/moved", "refusing 302 redirect"},
      {303, "/moved", "refusing 303 redirect"},
      {301, other->url("/x"), "refusing 301 redirect"},
      {303, other->url("/x"), "refusing 303 redirect"},
      {307, other->url("/x"), "to another origin"},
      {308, other->url("/x"), "to another origin"},
      {307, "/kept", ""},
      {308, "/kept", ""},
  };
  Client c = MustClient(fc->base_url(), kAgent, kKey);
  Context ctx;
  model::EnrollmentRequest er;
  er.pending_secret = "pending";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.code) + " " + row.location);
    fc->Enqueue("POST", std::string(kEnrollPath), ScriptedReply::Redirect(row.code, row.location));
    model::EnrollmentResponse resp;
    Reply r = c.PostJSON(ctx, kEnrollPath, er, &resp);
    if (*row.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.err.message();
      continue;
    }
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(IsKind(r.err, ErrorKind::kStatus));
    EXPECT_NE(r.err.message().find(row.error), std::string::npos) << r.err.message();
    EXPECT_EQ(r.status_code(), row.code);
    EXPECT_TRUE(resp.agent_id.empty());
  }
  // The same for a POST without a body.
  fc->Enqueue("POST", "/poll", ScriptedReply::Redirect(307, other->url("/poll")));
  Reply poll = c.PostNoBody(ctx, "/poll");
  EXPECT_NE(poll.err.message().find("to another origin"), std::string::npos) << poll.err.message();

  EXPECT_TRUE(fc->RequestsTo("GET", "/moved").empty());
  EXPECT_EQ(other->RequestCount(), 0u);
  auto kept = fc->RequestsTo("POST", "/kept");
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& q : kept) {
    EXPECT_EQ(q.body, EncodeJson(er));
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    EXPECT_EQ(q.Header("X-Agent-Id"), kAgent);
  }
}

TEST(ClientRedirects, RefusedRedirects) {
  auto fc = StartFake();
  auto other = StartFake();
  auto tls = StartFake(/*tls=*/true);
  other->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  // A body never travels to another origin with 307/308.
  fc->Enqueue("POST", std::string(kEnrollPath), ScriptedReply::Redirect(307, other->url("/x")));
  fc->Enqueue("POST", std::string(kResultsHostPath),
              ScriptedReply::Redirect(308, other->url("/x")));
  // Never from https to http.
  tls->Enqueue("GET", std::string(kConfigPath), ScriptedReply::Redirect(302, other->url("/x")));

  Context ctx;
  Client c = MustClient(fc->base_url());
  model::EnrollmentRequest er;
  er.pending_secret = "pending-secret";
  Reply r1 = c.PostJSON(ctx, kEnrollPath, er);
  EXPECT_FALSE(r1.ok());
  EXPECT_NE(r1.err.message().find("307"), std::string::npos) << r1.err.message();
  Reply r2 = c.PostGzipJSON(ctx, kResultsHostPath, er, nullptr, "");
  EXPECT_FALSE(r2.ok());
  EXPECT_EQ(r2.status_code(), 308);

  Client tc = MustClient(tls->base_url(), kAgent, kKey, tls->ca_file());
  Reply r3 = tc.GetJSON(ctx, kConfigPath, "");
  EXPECT_FALSE(r3.ok());
  EXPECT_NE(r3.err.message().find("https to"), std::string::npos) << r3.err.message();
  EXPECT_EQ(other->RequestCount(), 0u);
}

TEST(ClientRedirects, AtMostTenRedirects) {
  auto fc = StartFake();
  fc->SetDefaultHandler([](const RecordedRequest& q) {
    int n = std::stoi(q.path.substr(q.path.rfind('/') + 1));
    int stop = std::stoi(q.query.substr(q.query.find('=') + 1));
    if (n >= stop) return ScriptedReply::Json(200, "{}");
    return ScriptedReply::Redirect(
        302, "/loop/" + std::to_string(n + 1) + "?stop=" + std::to_string(stop));
  });
  Client c = MustClient(fc->base_url());
  Context ctx;
  Reply ten = c.GetJSON(ctx, "/loop/0?stop=10", "");
  EXPECT_TRUE(ten.ok()) << ten.err.message();
  fc->ClearRequests();
  Reply eleven = c.GetJSON(ctx, "/loop/0?stop=11", "");
  ASSERT_FALSE(eleven.ok());
  EXPECT_NE(eleven.err.message().find("stopped after 10 redirects"), std::string::npos)
      << eleven.err.message();
  EXPECT_EQ(fc->RequestCount(), 11u);  // the 11th redirect is not followed
}

// --- TLS and cancellation ---------------------------------------------------

TEST(ClientTLS, ControllerCAAndVerificationOff) {
  auto fc = StartFake(/*tls=*/true);
  fc->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  Context ctx;
  for (const auto& base : {fc->base_url(), fc->localhost_url()}) {
    Reply r = MustClient(base, kAgent, kKey, fc->ca_file()).PostNoBody(ctx, kHeartbeatPath);
    EXPECT_TRUE(r.ok()) << base << ": " << r.err.message();
  }
  Reply untrusted = MustClient(fc->base_url()).PostNoBody(ctx, kHeartbeatPath);
  EXPECT_FALSE(untrusted.ok());
  EXPECT_FALSE(untrusted.response.has_value());
  Reply unverified = MustClient(fc->base_url(), kAgent, kKey, "", /*verify=*/false)
                         .PostNoBody(ctx, kHeartbeatPath);
  EXPECT_TRUE(unverified.ok()) << unverified.err.message();
  EXPECT_EQ(fc->RequestCount(), 3u);
}

std::unique_ptr<FakeController> StartKeepAliveFake(bool tls) {
  FakeControllerOptions opts;
  opts.tls = tls;
  opts.keep_alive = true;
  auto fc = std::make_unique<FakeController>(opts);
  Error err = fc->Start();
  EXPECT_TRUE(err.ok()) << err.message();
  fc->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  return fc;
}

// Requests of one client (and its copies, as the uploader and the poller hold
// them) share one handle: one TLS connection to a controller that keeps it
// open, and one trust store built from the system's certificates also when
// the controller closes every connection. Another controller address is
// another client with handles of its own.
TEST(ClientTLS, OneHandleConnectionAndTrustStoreForManyRequests) {
  auto fc = StartKeepAliveFake(/*tls=*/true);
  Context ctx;
  Client c = MustClient(fc->base_url(), kAgent, kKey, fc->ca_file());
  Client shared = c;
  for (int i = 0; i < 3; ++i) {
    Reply hb = c.PostNoBody(ctx, kHeartbeatPath);
    EXPECT_TRUE(hb.ok()) << hb.err.message();
    Reply cfg = shared.GetJSON(ctx, "/api/v1/agents/config", "\"v1\"");
    EXPECT_TRUE(cfg.ok()) << cfg.err.message();
    Reply up = shared.PostGzipJSON(ctx, "/api/v1/agents/results/host", nlohmann::json{{"n", i}},
                                   nullptr, "");
    EXPECT_TRUE(up.ok()) << up.err.message();
  }
  EXPECT_EQ(fc->RequestCount(), 9u);
  EXPECT_EQ(fc->ConnectionCount(), 1u);
  TransportStats st = c.transport_stats();
  EXPECT_EQ(st.handles, 1);
  EXPECT_EQ(st.tls_connections, 1);
  EXPECT_EQ(st.trust_stores, 1);
  // Credentials went with every request to the controller.
  for (const auto& r : fc->Requests())
    EXPECT_EQ(r.Header("Authorization"), "Bearer secret-api-key");

  // A controller that closes each connection: a handshake per request, but
  // the system's roots (its certificate files, or on Windows its store) are
  // still read once.
  auto closing = StartFake(/*tls=*/true);
  closing->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  Client moved = MustClient(closing->base_url(), kAgent, kKey, closing->ca_file());
  for (int i = 0; i < 3; ++i) {
    Reply r = moved.PostNoBody(ctx, kHeartbeatPath);
    EXPECT_TRUE(r.ok()) << r.err.message();
  }
  EXPECT_EQ(closing->ConnectionCount(), 3u);
  TransportStats after = moved.transport_stats();
  EXPECT_EQ(after.handles, 1);  // a handle of its own, not the first client's
  EXPECT_EQ(after.tls_connections, 3);
  EXPECT_EQ(after.trust_stores, 1);
  EXPECT_EQ(c.transport_stats().handles, 1);
  EXPECT_EQ(fc->ConnectionCount(), 1u);
}

// Where the system's roots live in its own store (Windows), the client reads
// them itself, once per client: certificates the TLS library can read. Elsewhere
// they are the TLS library's files and the store has none to give.
TEST(ClientTLS, SystemRootsComeFromTheSystemStoreOnlyWhereTheyLiveThere) {
  Result<std::vector<std::string>> roots = platform::SystemRootCertificates();
  if (!platform::SystemRootsInNativeStore()) {
    ASSERT_FALSE(roots.ok());
    EXPECT_TRUE(IsKind(roots.error(), ErrorKind::kUnavailable)) << roots.error().message();
    return;
  }
  ASSERT_TRUE(roots.ok()) << roots.error().message();
  ASSERT_FALSE(roots->empty());
  size_t readable = 0;
  for (const std::string& der : *roots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert != nullptr) ++readable;
    X509_free(cert);
  }
  EXPECT_EQ(readable, roots->size());
}

// --- where the trusted roots come from --------------------------------------

// The trust seams of one test, restored when it ends: the system's roots, the
// HTTP library's built-in bundle and folder, SSL_CERT_FILE / SSL_CERT_DIR and
// the trust store's clock.
class TrustSeams {
 public:
  TrustSeams()
      : cert_file_(platform::GetEnv("SSL_CERT_FILE")),
        cert_dir_(platform::GetEnv("SSL_CERT_DIR")) {}
  ~TrustSeams() {
    platform::SetSystemRootSourceForTesting(std::nullopt);
    SetBuiltInTrustFilesForTesting(std::nullopt);
    SetTrustClockForTesting(nullptr);
    platform::SetEnv("SSL_CERT_FILE", cert_file_);
    platform::SetEnv("SSL_CERT_DIR", cert_dir_);
  }
  TrustSeams(const TrustSeams&) = delete;
  TrustSeams& operator=(const TrustSeams&) = delete;

 private:
  std::optional<std::string> cert_file_;
  std::optional<std::string> cert_dir_;
};

// The certificate of a PEM file.
std::shared_ptr<X509> ReadPemCertificate(const std::string& path) {
  const std::string pem = testing::ReadFile(PathFromUtf8(path));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::shared_ptr<X509>(cert, X509_free);
}

std::string DerOf(const std::string& pem_path) {
  std::shared_ptr<X509> cert = ReadPemCertificate(pem_path);
  if (!cert) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<const char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  return out;
}

// Where the system's roots are files, a bundle or folder that is missing
// costs only what it would have given: the controller CA file, SSL_CERT_FILE
// and SSL_CERT_DIR still anchor the chain. Only a store left with nothing
// fails, and the request's error names every source it tried.
TEST(ClientTLS, SystemRootsAreBestEffortAndNamedWhenAllAreMissing) {
  TrustSeams seams;
  platform::SetSystemRootSourceForTesting(platform::SystemRootSource{false, nullptr});
  auto fc = StartFake(/*tls=*/true);
  fc->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  TempDir dir;
  const std::string missing_bundle = dir.Join("no-bundle.crt");
  const std::string missing_folder = dir.Join("no-certs");
  const std::string missing_file = dir.Join("no-cert.pem");
  const std::string missing_dir = dir.Join("no-cert-dir");
  const std::string not_pem = dir.WriteFile("empty-bundle.crt", "no certificates here\n");
  // A folder as the TLS library searches it: the CA under its subject hash.
  std::shared_ptr<X509> ca = ReadPemCertificate(fc->ca_file());
  ASSERT_TRUE(ca);
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(ca.get()));
  dir.WriteFile(std::string("hashed/") + hashed, testing::ReadFile(PathFromUtf8(fc->ca_file())));
  const std::string hashed_dir = dir.Join("hashed");

  struct Case {
    const char* name;
    std::string bundle;  // the HTTP library's built-in bundle
    std::string cert_file, cert_dir;
    std::string ca_file;     // the controller CA file
    std::string want_error;  // "" = the request succeeds
  };
  const Case cases[] = {
      {"controller CA file alone", missing_bundle, missing_file, missing_dir, fc->ca_file(), ""},
      {"SSL_CERT_FILE", missing_bundle, fc->ca_file(), missing_dir, "", ""},
      {"SSL_CERT_DIR", missing_bundle, missing_file, hashed_dir, "", ""},
      {"built-in bundle", fc->ca_file(), missing_file, missing_dir, "", ""},
      {"nothing at all", missing_bundle, missing_file, missing_dir, "",
       "no trusted root certificates: CA bundle " + Quote(missing_bundle) +
           " is missing; CA folder " + Quote(missing_folder) + " is missing; SSL_CERT_FILE " +
           Quote(missing_file) + " is missing; SSL_CERT_DIR " + Quote(missing_dir) +
           " is missing; and no controller CA file is configured"},
      {"a bundle without certificates", not_pem, missing_file, missing_dir, "",
       "no trusted root certificates: CA bundle " + Quote(not_pem) +
           " holds no readable certificate; CA folder " + Quote(missing_folder) + " is missing"},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBuiltInTrustFilesForTesting(TrustFiles{c.bundle, missing_folder});
    platform::SetEnv("SSL_CERT_FILE", c.cert_file);
    platform::SetEnv("SSL_CERT_DIR", c.cert_dir);
    Client cl = MustClient(fc->base_url(), kAgent, kKey, c.ca_file);
    Reply r = cl.PostNoBody(ctx, kHeartbeatPath);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(cl.transport_stats().trust_stores, 1);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.response.has_value());
    EXPECT_NE(r.err.message().find(c.want_error), std::string::npos) << r.err.message();
    EXPECT_EQ(r.err.message().find("ssl ctx callback"), std::string::npos) << r.err.message();
    EXPECT_EQ(cl.transport_stats().trust_stores, 0);
  }
}

// A root added to the system's store after the client read it is trusted
// without a restart: a certificate that fails for want of its issuer has the
// store read again (once the store is kTrustStoreRetryAfter old, and the
// request is tried once more), and the store is read again after a day in
// any case. A store that cannot be read again is kept.
TEST(ClientTLS, TrustStoreIsReadAgainAfterAnUnknownIssuerAndDaily) {
  TrustSeams seams;
  auto fc = StartFake(/*tls=*/true);  // a connection per request
  fc->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  auto stranger = StartFake(/*tls=*/true);  // another CA
  const std::string controller_root = DerOf(fc->ca_file());
  const std::string other_root = DerOf(stranger->ca_file());
  ASSERT_FALSE(controller_root.empty());
  ASSERT_FALSE(other_root.empty());

  struct Store {
    std::mutex mu;
    std::vector<std::string> roots;
    bool unreadable = false;
    int reads = 0;
  };
  auto store = std::make_shared<Store>();
  store->roots = {other_root};
  platform::SetSystemRootSourceForTesting(
      platform::SystemRootSource{true, [store]() -> Result<std::vector<std::string>> {
                                   std::lock_guard<std::mutex> lock(store->mu);
                                   ++store->reads;
                                   if (store->unreadable) return Error::New("the store is busy");
                                   return store->roots;
                                 }});
  auto set_roots = [&](std::vector<std::string> roots, bool unreadable = false) {
    std::lock_guard<std::mutex> lock(store->mu);
    store->roots = std::move(roots);
    store->unreadable = unreadable;
  };
  auto reads = [&] {
    std::lock_guard<std::mutex> lock(store->mu);
    return store->reads;
  };
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::make_shared<std::atomic<int64_t>>(0);  // minutes
  SetTrustClockForTesting(
      [start, elapsed] { return start + std::chrono::minutes(elapsed->load()); });
  auto at = [&](std::chrono::minutes t) { elapsed->store(t.count()); };
  using std::chrono::hours;
  using std::chrono::minutes;

  Client c = MustClient(fc->base_url());
  Context ctx;
  Reply untrusted = c.PostNoBody(ctx, kHeartbeatPath);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(reads(), 1);

  struct Step {
    const char* what;
    minutes at;
    std::vector<std::string> roots;
    bool unreadable;
    bool want_ok;
    int want_reads;
  };
  const Step steps[] = {
      {"root added, the store too young to read again",
       minutes(4),
       {other_root, controller_root},
       false,
       false,
       1},
      {"the store old enough: read again and the request tried again",
       minutes(5),
       {other_root, controller_root},
       false,
       true,
       2},
      {"trusted since", minutes(6), {other_root, controller_root}, false, true, 2},
      {"within the day",
       minutes(5) + hours(24) - minutes(1),
       {other_root, controller_root},
       false,
       true,
       2},
      {"a day on: read again",
       minutes(5) + hours(24),
       {other_root, controller_root},
       false,
       true,
       3},
      {"another day on, the store cannot be read: the one read before stays",
       minutes(5) + hours(48),
       {},
       true,
       true,
       4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    set_roots(s.roots, s.unreadable);
    at(s.at);
    Reply r = c.PostNoBody(ctx, kHeartbeatPath);
    EXPECT_EQ(r.ok(), s.want_ok) << r.err.message();
    EXPECT_EQ(reads(), s.want_reads);
  }
  EXPECT_EQ(c.transport_stats().trust_stores, 3);
  EXPECT_EQ(c.transport_stats().trust_reads, 4);
}

// Windows fetches many public roots only when its own chain building meets
// them: a controller whose root the store does not list yet has the system
// build the chain it presented, and when that ends at a trusted root (the
// root fetched into the store) the store is read again at once, however
// young, and the request tried once more. A chain the system cannot anchor
// either fails as before, and the system is not asked again within
// kTrustStoreRetryAfter.
TEST(ClientTLS, AnUnknownIssuerHasTheSystemBuildThePresentedChainFirst) {
  TrustSeams seams;
  auto fc = StartFake(/*tls=*/true);
  fc->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  auto stranger = StartFake(/*tls=*/true);  // another CA
  const std::string controller_root = DerOf(fc->ca_file());
  const std::string other_root = DerOf(stranger->ca_file());
  ASSERT_FALSE(controller_root.empty());

  struct System {
    std::mutex mu;
    std::vector<std::string> roots;
    bool fetchable = false;  // automatic root update supplies the root
    std::vector<std::vector<std::string>> builds;
    int reads = 0;
  };
  auto sys = std::make_shared<System>();
  sys->roots = {other_root};
  platform::SetSystemRootSourceForTesting(
      platform::SystemRootSource{true,
                                 [sys]() -> Result<std::vector<std::string>> {
                                   std::lock_guard<std::mutex> lock(sys->mu);
                                   ++sys->reads;
                                   return sys->roots;
                                 },
                                 [sys, controller_root](const std::vector<std::string>& presented) {
                                   std::lock_guard<std::mutex> lock(sys->mu);
                                   sys->builds.push_back(presented);
                                   if (!sys->fetchable) return false;
                                   sys->roots.push_back(controller_root);
                                   return true;
                                 }});
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::make_shared<std::atomic<int64_t>>(0);  // minutes
  SetTrustClockForTesting(
      [start, elapsed] { return start + std::chrono::minutes(elapsed->load()); });
  auto state = [&] {
    std::lock_guard<std::mutex> lock(sys->mu);
    return std::make_pair(static_cast<int>(sys->builds.size()), sys->reads);
  };

  Client c = MustClient(fc->base_url());
  Context ctx;
  // Windows cannot anchor the chain either: it fails as before.
  Reply r = c.PostNoBody(ctx, kHeartbeatPath);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(state(), std::make_pair(1, 1));
  {
    std::lock_guard<std::mutex> lock(sys->mu);
    ASSERT_EQ(sys->builds.size(), 1u);
    ASSERT_FALSE(sys->builds[0].empty());
    // The server's own certificate comes first: the one the controller's CA
    // issued, not the CA itself.
    const std::string& der = sys->builds[0][0];
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::shared_ptr<X509> own(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    std::shared_ptr<X509> ca = ReadPemCertificate(fc->ca_file());
    ASSERT_TRUE(own && ca);
    EXPECT_NE(der, controller_root);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(own.get()), X509_get_subject_name(ca.get())), 0);
    sys->fetchable = true;
  }
  // Within kTrustStoreRetryAfter the system is not asked again.
  elapsed->store(4);
  EXPECT_FALSE(c.PostNoBody(ctx, kHeartbeatPath).ok());
  EXPECT_EQ(state(), std::make_pair(1, 1));
  // Then it builds the chain, fetching the root: the young store is read
  // again at once and the request succeeds.
  elapsed->store(5);
  {
    std::lock_guard<std::mutex> lock(sys->mu);
    sys->reads = 0;
  }
  Client fresh = MustClient(fc->base_url());
  Reply first = fresh.PostNoBody(ctx, kHeartbeatPath);
  EXPECT_TRUE(first.ok()) << first.err.message();
  EXPECT_EQ(state(), std::make_pair(2, 2));
  EXPECT_EQ(fresh.transport_stats().trust_stores, 2);
}

// Connections of many threads share the store while it is replaced under
// them: each holds a reference of its own.
TEST(ClientTLS, StoreReplacedWhileConnectionsUseIt) {
  TrustSeams seams;
  auto fc = StartFake(/*tls=*/true);
  fc->SetDefaultHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); });
  const std::string root = DerOf(fc->ca_file());
  platform::SetSystemRootSourceForTesting(platform::SystemRootSource{
      true,
      [root]() -> Result<std::vector<std::string>> { return std::vector<std::string>{root}; }});
  const auto start = std::chrono::steady_clock::now();
  auto days = std::make_shared<std::atomic<int64_t>>(0);
  SetTrustClockForTesting([start, days] { return start + std::chrono::hours(24 * days->load()); });

  Client c = MustClient(fc->base_url());
  constexpr int kThreads = 4;
  constexpr int kEach = 6;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&c, &failed, days] {
      Context ctx;
      for (int j = 0; j < kEach; ++j) {
        days->fetch_add(1);  // every request finds a store a day old
        if (!c.PostNoBody(ctx, kHeartbeatPath).ok()) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(c.transport_stats().trust_stores, 1);
}

// Requests from several threads at once each hold a handle of their own and
// give it back; later requests reuse them.
TEST(ClientRequests, ConcurrentRequestsShareTheHandlePool) {
  auto fc = StartKeepAliveFake(/*tls=*/false);
  Client c = MustClient(fc->base_url());
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, &failed] {
      Context ctx;
      for (int i = 0; i < kEach; ++i) {
        if (!c.PostNoBody(ctx, kHeartbeatPath).ok()) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(fc->RequestCount(), static_cast<size_t>(kThreads * kEach));
  EXPECT_LE(c.transport_stats().handles, kThreads);
  EXPECT_LE(fc->ConnectionCount(), static_cast<size_t>(kThreads));
  const int64_t handles = c.transport_stats().handles;
  Context ctx;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.PostNoBody(ctx, kHeartbeatPath).ok());
  EXPECT_EQ(c.transport_stats().handles, handles);
}

TEST(ClientContext, CancellationAbortsASlowReply) {
  auto fc = StartFake();
  ScriptedReply slow = ScriptedReply::Json(200, "{}");
  slow.delay = std::chrono::minutes(5);
  fc->Enqueue("POST", std::string(kHeartbeatPath), slow);
  Client c = MustClient(fc->base_url());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  Reply r = c.PostNoBody(ctx, kHeartbeatPath);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err, ContextCanceled())) << r.err.message();
  EXPECT_FALSE(r.response.has_value());

  // An ended context sends nothing.
  fc->ClearRequests();
  EXPECT_TRUE(Is(c.PostNoBody(ctx, kHeartbeatPath).err, ContextCanceled()));
  EXPECT_EQ(fc->RequestCount(), 0u);
}

// A peer on the loopback interface that takes one connection and then stops
// answering at a chosen point, so that a request stays in one phase until
// its context ends: kNeverReads takes the connection and reads nothing (a
// large body stays unsent); kReadsOnly reads whatever comes and never
// writes (a TLS handshake or a proxy's CONNECT waits for its answer, a
// request for its reply); kStartsReply reads the request head, sends a
// reply head and the first byte of a longer body, and goes silent.
class SilentPeer {
 public:
  enum class Mode { kNeverReads, kReadsOnly, kStartsReply };

  explicit SilentPeer(Mode mode) : mode_(mode) {
    listener_ = ListenOnLoopback(&port_);
    if (listener_.is_open()) thread_ = std::thread([this] { Serve(); });
  }
  ~SilentPeer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      if (conn_) conn_->Shutdown();
    }
    cv_.notify_all();
    // Wakes an accept that is still waiting.
    { auto wake = platform::Socket::ConnectLoopback(port_); }
    if (thread_.joinable()) thread_.join();
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::string url(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // Waits until the request has reached the point where the peer goes
  // silent; the bound only keeps a broken test from hanging.
  bool WaitSilent() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [this] { return silent_; });
  }

 private:
  void Serve() {
    auto accepted = listener_.Accept();
    if (!accepted.ok()) return;
    auto conn = std::make_shared<platform::Socket>(std::move(accepted).value());
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      conn_ = conn;
    }
    std::string head;
    char buf[4096];
    bool silent = mode_ == Mode::kNeverReads;
    if (silent) Signal();
    while (mode_ != Mode::kNeverReads) {
      auto n = conn->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      if (silent) continue;
      if (mode_ == Mode::kReadsOnly) {
        silent = true;
        Signal();
        continue;
      }
      head.append(buf, *n);
      if (head.find("\r\n\r\n") == std::string::npos) continue;
      if (!conn->WriteAll("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          "Content-Length: 100\r\n\r\n{")
               .ok()) {
        break;
      }
      silent = true;
      Signal();
    }
    // Kept open until the peer is destroyed.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stopping_; });
  }
  void Signal() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      silent_ = true;
    }
    cv_.notify_all();
  }

  const Mode mode_;
  platform::Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool silent_ = false;                     // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::shared_ptr<platform::Socket> conn_;  // guarded by mu_
};

// A request whose peer stops answering ends when its context is cancelled,
// whichever phase it is in, not at its own time limit (made long here, so
// that a phase that saw the cancellation only at its end would far exceed
// the bound, which only guards against that fault).
TEST(ClientContext, CancellationEndsTheRequestInEveryPhase) {
  using Mode = SilentPeer::Mode;
  SetRequestTimeoutForTesting(std::chrono::minutes(10));
  struct RestoreTimeout {
    ~RestoreTimeout() { SetRequestTimeoutForTesting(std::chrono::milliseconds(0)); }
  } restore;
  constexpr auto kGuard = std::chrono::minutes(1);
  struct Case {
    std::string phase;
    Mode mode;
    std::string scheme = "http";
    bool via_proxy = false;  // the peer is the proxy of an https request
    size_t body_bytes = 16;
  };
  const Case cases[] = {
      {"TLS handshake", Mode::kReadsOnly, "https"},
      {"proxy CONNECT", Mode::kReadsOnly, "https", true},
      // More than any socket buffers hold: the body cannot all be sent.
      {"sending the request body", Mode::kNeverReads, "http", false, 64u << 20},
      {"waiting for the reply head", Mode::kReadsOnly},
      {"reading the reply body", Mode::kStartsReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    SilentPeer peer(c.mode);
    const std::string base = c.via_proxy ? "https://127.0.0.1:1" : peer.url(c.scheme);
    const std::string proxy = c.via_proxy ? peer.url("http") : "";
    Client client = MustClient(base, kAgent, kKey, "", true, proxy);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::chrono::steady_clock::time_point cancelled{};
    std::thread canceller([&, cancel = cancel] {
      EXPECT_TRUE(peer.WaitSilent());
      cancelled = std::chrono::steady_clock::now();
      cancel();
    });
    Request req;
    req.method = "POST";
    req.path = std::string(kHeartbeatPath);
    req.body = std::string(c.body_bytes, ' ');
    Reply r = client.Do(ctx, req);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_TRUE(Is(r.err, ContextCanceled())) << r.err.message();
    EXPECT_LT(ended - cancelled, kGuard);
  }
}

// --- downloads --------------------------------------------------------------

TEST(ClientDownload, SizeLimitStatusAndCredentials) {
  auto fc = StartFake();
  auto other = StartFake();
  fc->Enqueue("GET", "/pkg", ScriptedReply::Text(200, "0123456789"));
  fc->Enqueue("GET", "/pkg", ScriptedReply::Text(200, "0123456789A"));
  fc->Enqueue("GET", "/pkg", ScriptedReply::Text(404, "no such package"));
  other->Enqueue("GET", "/pkg", ScriptedReply::Text(200, "abc"));
  Client c = MustClient(fc->base_url());
  Context ctx;
  TempDir dir;
  std::string dest = dir.Join("pkg.bin");

  EXPECT_EQ(c.Download(ctx, "/pkg", dest, 0).message(), "download size limit must be positive");
  Error ok = c.Download(ctx, "/pkg", dest, 10);
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(testing::ReadFile(dir.path() / "pkg.bin"), "0123456789");

  std::string dest2 = dir.Join("pkg2.bin");
  Error big = c.Download(ctx, "/pkg", dest2, 10);
  EXPECT_TRUE(Is(big, ErrDownloadTooLarge()));
  EXPECT_EQ(big.message(), "download exceeds the maximum allowed size (limit 10 bytes)");
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(dest2)));

  Error missing = c.Download(ctx, "/pkg", dest2, 100);
  EXPECT_TRUE(IsStatus(missing, 404));
  EXPECT_EQ(AsStatusError(missing)->body, "no such package");
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(dest2)));

  Error away = c.Download(ctx, other->url("/pkg"), dest2, 100);
  ASSERT_TRUE(away.ok()) << away.message();
  auto reqs = fc->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  ASSERT_EQ(other->RequestCount(), 1u);
  EXPECT_FALSE(other->Requests()[0].HasHeader("Authorization"));
  EXPECT_FALSE(other->Requests()[0].HasHeader("X-Agent-Id"));
}

}  // namespace
}  // namespace tavrune::client
