/*
 * Tests the dashboard's update check and install flow: each test builds an Updater from UpdateDeps
 * whose fetch, prepare and open_installer callbacks are scripted lambdas, drives CheckForUpdates
 * or InstallUpdate through a FakeDialogHost, and inspects the tiles, button states, balloons,
 * dialog specs and action lines the host recorded. The scripted callbacks share FetchScript or
 * PrepareScript state with the test thread under a mutex and condition variable, and their gates
 * can hold a background worker mid-call. This lets tests observe concurrent requests,
 * cancellation, vanished windows and time limits. Make always waits for the previous updater's
 * workers before building the next. A few tests skip the scripts and go through the real
 * public-channel client, manifest reader, download and installer start against a local HTTP
 * controller.
 */
#include "dashui/update_check.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/fspath.h"
#include "base/version.h"
#include "digest/digest.h"
#include "platform/fs.h"
#include "selfupdate/apply.h"
#include "selfupdate/settings.h"
#include "support/dashui/fake_host.h"
#include "support/fake_controller.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrune::dashui {
namespace {

using selfupdate::Manifest;
using testing::FakeDialogHost;
using testing::FakeForm;
namespace fs = std::filesystem;

// Dialog titles; host scripts compare f.spec().title with these to tell the result dialog from the
// install dialog.
const std::string kUpdates = "Tavrune Agent Updates";
const std::string kInstall = "Tavrune Agent Update";
// The signature line of the result message: per the cases below, "Valid" in any letter case yields
// kSigned, while an empty or "Pending" status yields kUnsigned.
const std::string kSigned =
    "Signed release. The downloaded installer will be verified before opening Setup.";
const std::string kUnsigned =
    "Publisher signature: not verified (automatic installation is blocked)";

// Sets latest_version and version to the same string; the default URL lies in the download_domain
// that SetUp configures, and an empty channel appears as "Channel: stable" in the result message.
Manifest Published(const std::string& version, const std::string& signature,
                   const std::string& url = "https://downloads.example.test/TavruneAgentSetup.exe",
                   const std::string& channel = "") {
  Manifest m;
  m.latest_version = version;
  m.version = version;
  m.signature_status = signature;
  m.download_url = url;
  m.channel = channel;
  m.file_name = "TavruneAgentSetup.exe";
  return m;
}

// Whether this process holds the file open.
bool Held(const std::string& path) {
#ifdef _WIN32
  // The package is held with read sharing only: nobody may write to it.
  FILE* f = _wfopen(PathFromUtf8(path).c_str(), L"ab");
  // Opening for append fails while a handle elsewhere shares the file for reading only, so a
  // failed open is taken as held; a successful open means nothing holds it, and the handle is
  // closed at once.
  if (f == nullptr) return true;
  fclose(f);
  return false;
#else
  // Lists every descriptor this process has open and compares each link target with the path; a
  // listing error or an unreadable link simply yields no match.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec) == PathFromUtf8(path)) return true;
  }
  return false;
#endif
}

// The manifest fetch the tests script: the reply, and what it was asked.
struct FetchScript {
  // Guards every field below; both the fetch lambda on a worker thread and the test thread lock
  // it.
  std::mutex mu;
  std::condition_variable cv;
  // Starts as an error, so a case that scripts no reply sees a failed check rather than a result.
  Result<Manifest> reply = Error::New("no reply scripted");
  // A closed gate keeps the worker inside the fetch, so the updater stays in the middle of a check
  // until Open is called.
  bool gate_open = true;  // false: the fetch waits (a check in progress)
  int calls = 0;
  std::string channel, flavor;
  // Holds ctx.Deadline() of the last call; with asked_at it gives the time the fetch was allowed,
  // checked to be over 15 and at most 20 seconds.
  std::optional<Context::Clock::time_point> deadline;
  Context::Clock::time_point asked_at;

  // Releases a fetch blocked on gate_open; notify_all wakes it along with any test waiting on
  // calls.
  void Open() {
    std::lock_guard lk(mu);
    gate_open = true;
    cv.notify_all();
  }
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // Every test gets build settings with a public base URL and download domain, an agent.yaml with
  // update_ring beta, and a fresh fetch script.
  void SetUp() override {
    selfupdate::BuildSettings s;
    s.public_base_url = "https://updates.example.test/agent";
    s.download_domain = "example.test";
    selfupdate::SetSettingsForTesting(s);
    config_ = WriteConfig("update_ring: beta\n");
    fetch_ = std::make_shared<FetchScript>();
  }
  void TearDown() override {
    // Workers are drained before the settings are cleared so no background check reads them after
    // the reset.
    WaitForWorkers();
    selfupdate::SetSettingsForTesting(std::nullopt);
  }

  // Always rewrites agent.yaml with a controller URL and a data_dir under the temp folder, then
  // appends extra; the returned path is what Host(config_) is given.
  std::string WriteConfig(const std::string& extra) {
    return dir_.WriteFile("agent.yaml", "controller_url: https://controller.example\ndata_dir: '" +
                                            dir_.Join("data") + "'\n" + extra);
  }

  UpdateDeps Deps() {
    UpdateDeps d;
    // The lambda copies the shared_ptr, so the script lives as long as any worker holding the
    // callback.
    auto f = fetch_;
    d.fetch = [f](const Context& ctx, const client::Client&, std::string_view channel,
                  std::string_view flavor) -> Result<Manifest> {
      std::unique_lock lk(f->mu);
      ++f->calls;
      f->channel = channel;
      f->flavor = flavor;
      f->deadline = ctx.Deadline();
      f->asked_at = Context::Clock::now();
      // Notifies before blocking so a test waiting for calls == 1 wakes while the gate is still
      // closed.
      f->cv.notify_all();
      f->cv.wait(lk, [&] { return f->gate_open; });
      return f->reply;
    };
    // A fixed flavor, checked as the flavor the fetch is asked for.
    d.installed_flavor = [] { return std::string("core"); };
    return d;
  }

  std::shared_ptr<Updater> Make(UpdateDeps deps) {
    // Drains the previous updater's workers first, so a worker from the old updater never runs
    // alongside the new one on the same fetch script.
    WaitForWorkers();
    updater_ = Updater::Create(std::move(deps));
    return updater_;
  }
  void WaitForWorkers() {
    if (updater_) {
      // A failed ASSERT here only returns from this helper; the calling test goes on.
      ASSERT_TRUE(host_.PumpUntil([&] { return !updater_->WorkersRunning(); }));
    }
  }
  // One check, run to its end.
  void Check(bool interactive) {
    updater_->CheckForUpdates(host_.Host(config_), interactive);
    // Pumps until no check is in flight and no worker runs, then pumps once more to deliver UI
    // work the worker posted at its end.
    ASSERT_TRUE(host_.PumpUntil(
        [&] { return !updater_->update_in_flight.Busy() && !updater_->WorkersRunning(); }));
    host_.Pump();
  }
  // Clears what the host recorded so each case counts only its own calls; host_.script and
  // host_.tray are left as they were.
  void Reset() {
    host_.tiles.clear();
    host_.button.clear();
    host_.balloons.clear();
    host_.shown.clear();
    host_.actions.clear();
  }

  testing::TempDir dir_;
  std::string config_;
  FakeDialogHost host_;
  std::shared_ptr<FetchScript> fetch_;
  std::shared_ptr<Updater> updater_;
};

TEST_F(UpdateCheckTest, TheTileTheBalloonAndTheResultDialogFollowTheManifest) {
  const std::string newer_msg =
      "Version 9.9.0 is available.\r\n\r\nCurrent version: " + std::string(kAgentVersion) + "\r\n";
  const std::string same_msg =
      "Tavrune Agent is up to date.\r\n\r\nInstalled version: " + std::string(kAgentVersion) +
      "\r\nPublished version: ";
  struct Case {
    const char* name;
    // Either the error the fetch returns or the manifest it publishes.
    Result<Manifest> reply;
    Text tile;
    bool balloon;
    std::string message;
    // Whether the result dialog's Install button is enabled: only for a newer, signed version with
    // a download address.
    bool install;
  } cases[] = {
      {"unreachable",
       Error::New("dial tcp 203.0.113.9:443: connection refused"),
       {"Unavailable", kColorWarn},
       false,
       "The Bramoth update channel could not be reached.\r\n\r\ndial tcp 203.0.113.9:443: "
       "connection refused",
       false},
      {"newer, signed",
       Published("9.9.0", "Valid"),
       {"v9.9.0 available", kColorAccent},
       true,
       newer_msg + kSigned + "\r\nChannel: stable",
       true},
      {"newer, signed in lower case, beta",
       Published("9.9.0", "valid", "x", "beta"),
       {"v9.9.0 available", kColorAccent},
       true,
       newer_msg + kSigned + "\r\nChannel: beta",
       true},
      {"newer, signed, no download address",
       Published("9.9.0", "Valid", ""),
       {"v9.9.0 available", kColorAccent},
       true,
       newer_msg + kSigned + "\r\nChannel: stable",
       false},
      {"newer, unsigned",
       Published("9.9.0", ""),
       {"v9.9.0 blocked", kColorBad},
       false,
       newer_msg + kUnsigned + "\r\nChannel: stable",
       false},
      {"newer, signature pending",
       Published("9.9.0", "Pending"),
       {"v9.9.0 blocked", kColorBad},
       false,
       newer_msg + kUnsigned + "\r\nChannel: stable",
       false},
      {"same, signed",
       Published(kAgentVersion, "Valid"),
       {"Up to date", kColorOK},
       false,
       same_msg + kAgentVersion + "\r\n" + kSigned,
       false},
      {"same, unsigned",
       Published(kAgentVersion, ""),
       {"Signing pending", kColorBad},
       false,
       same_msg + kAgentVersion + "\r\n" + kUnsigned,
       false},
      {"older",
       Published("1.13.9", "Valid"),
       {"Up to date", kColorOK},
       false,
       same_msg + "1.13.9\r\n" + kSigned,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Updater per case, so a version announced in an earlier case cannot hold back this
    // case's balloon.
    Make(Deps());
    fetch_->reply = c.reply;
    Reset();

    // Quiet: the tile (and maybe a balloon), no dialog.
    Check(false);
    // A quiet check always shows "Checking..." then the result tile, and disables the check button
    // before enabling it again.
    EXPECT_EQ(host_.tiles, (std::vector<Text>{{"Checking...", kColorMuted}, c.tile}));
    EXPECT_EQ(host_.button, (std::vector<bool>{false, true}));
    EXPECT_TRUE(host_.shown.empty());
    ASSERT_EQ(host_.balloons.size(), c.balloon ? 1u : 0u);
    if (c.balloon) {
      EXPECT_EQ(host_.balloons[0].first, "Tavrune Agent update available");
      EXPECT_EQ(host_.balloons[0].second,
                "Version " + c.reply->latest_version + " is ready to download from Bramoth.");
    }

    // Interactive: the same tile, then the result dialog.
    std::string message;
    // Starts true so a case expecting false proves the script actually read the button state.
    bool install_enabled = true;
    host_.script = [&](FakeForm& f) {
      message = f.Text(kResultMessage);
      install_enabled = f.Enabled(kResultInstall);
      EXPECT_TRUE(f.Press(kResultClose));
      EXPECT_TRUE(f.closed());
    };
    Check(true);
    EXPECT_EQ(host_.tiles.back(), c.tile);
    ASSERT_EQ(host_.shown.size(), 1u);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(install_enabled, c.install);
    EXPECT_EQ(host_.balloons.size(), c.balloon ? 1u : 0u) << "announced once per version";
    EXPECT_TRUE(host_.shown.size() == 1 && host_.actions.empty());
  }

  // The result dialog as built.
  const form::Spec& spec = host_.shown.at(0);
  EXPECT_EQ(spec.title, kUpdates);
  EXPECT_EQ(spec.background, kColorPage);
  EXPECT_EQ(spec.min, (Size{500, 230}));
  EXPECT_EQ(spec.initial, (Size{520, 250}));
  EXPECT_EQ(spec.cancel_button, kResultClose);
  EXPECT_EQ(spec.root.margins.left, 16);
  EXPECT_EQ(spec.root.margins.bottom, 14);
  EXPECT_EQ(spec.root.spacing, 12);
  ASSERT_EQ(spec.root.children.size(), 3u);
  EXPECT_EQ(spec.root.children[0].text, "Software updates");
  EXPECT_EQ(spec.root.children[0].font, form::SegoeUI(14, true));
  EXPECT_EQ(spec.root.children[0].foreground, kColorText);
  EXPECT_EQ(spec.root.children[1].foreground, kColorMuted);
  EXPECT_EQ(spec.root.children[1].min.h, 100);
  const auto& row = spec.root.children[2].children;
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[1].text, "Install update");
  EXPECT_EQ(row[1].min, (Size{118, 30}));
  EXPECT_EQ(row[2].text, "Close");
  EXPECT_EQ(row[2].min, (Size{86, 30}));
}

TEST_F(UpdateCheckTest, EachSignedVersionIsAnnouncedOncePerRun) {
  Make(Deps());
  struct Step {
    std::string version;
    bool tray;
    // Expected balloon: only with a tray icon and a version other than the last one announced.
    bool balloon;
  } steps[] = {
      {"9.9.0", true, true},     {"9.9.0", true, false},
      {"9.10.0", true, true},    {"9.11.0", false, false},  // no tray icon: nothing announced yet
      {"9.11.0", true, true},    {"9.10.0", true, true},    // another version than the last
      {"9.10.0.0", true, false},                            // the same version written otherwise
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.version);
    fetch_->reply = Published(s.version, "Valid");
    host_.tray = s.tray;
    host_.balloons.clear();
    Check(false);
    EXPECT_EQ(host_.balloons.size(), s.balloon ? 1u : 0u);
  }
  // The equal-but-differently-written step leaves the recorded spelling as it was.
  EXPECT_EQ(updater_->notified_version, "9.10.0");
}

TEST_F(UpdateCheckTest, TheChecksClientComesFromTheConfiguration) {
  struct Case {
    const char* name;
    // A folder in the config's place makes reading fail, and the check then uses the defaults'
    // stable channel.
    std::optional<std::string> config;  // none: a folder in the file's place
    std::string channel;                // empty: the fetch is never asked
    std::string error_start;
  } cases[] = {
      {"ring", "update_ring: beta\n", "beta", ""},
      {"empty ring", "update_ring: ''\n", "", ""},
      {"unreadable configuration: defaults", std::nullopt, "stable", ""},
      {"bad proxy", "proxy_url: 'http://[::1'\n", "", "invalid proxy_url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(Deps());
    fetch_->reply = Published(kAgentVersion, "Valid");
    // Reset per case because the same fetch script serves all cases.
    fetch_->calls = 0;
    if (c.config) {
      config_ = WriteConfig(*c.config);
    } else {
      config_ = dir_.Join("folder.yaml");
      fs::create_directories(PathFromUtf8(config_));
    }
    Reset();
    std::string message;
    host_.script = [&](FakeForm& f) { message = f.Text(kResultMessage); };
    Check(true);
    if (c.error_start.empty()) {
      EXPECT_EQ(fetch_->calls, 1);
      EXPECT_EQ(fetch_->channel, c.channel);
      EXPECT_EQ(fetch_->flavor, "core");
      ASSERT_TRUE(fetch_->deadline.has_value());
      // Time from the call to its deadline: over 15 s and at most 20 s.
      auto left = *fetch_->deadline - fetch_->asked_at;
      EXPECT_GT(left, std::chrono::seconds{15});
      EXPECT_LE(left, std::chrono::seconds{20});
      EXPECT_EQ(host_.tiles.back().text, "Up to date");
    } else {
      EXPECT_EQ(fetch_->calls, 0);
      EXPECT_EQ(host_.tiles.back(), (Text{"Unavailable", kColorWarn}));
      const std::string head = "The Bramoth update channel could not be reached.\r\n\r\n";
      EXPECT_EQ(message.rfind(head + c.error_start, 0), 0u) << message;
    }
  }
  // A long error is shortened in the middle to 180 bytes.
  Make(Deps());
  config_ = WriteConfig("");
  // A 300-byte error becomes 88 'a', "...", 89 'z': 88 + 3 + 89 = 180 bytes, split in the middle.
  fetch_->reply = Error::New(std::string(150, 'a') + std::string(150, 'z'));
  std::string message;
  host_.script = [&](FakeForm& f) { message = f.Text(kResultMessage); };
  Check(true);
  EXPECT_EQ(message, "The Bramoth update channel could not be reached.\r\n\r\n" +
                         std::string(88, 'a') + "..." + std::string(89, 'z'));
}

// A file that was read but refused for another setting still names the
// proxy the check takes: never the defaults' none. One whose proxy cannot
// be known fails the check saying why. Requests go to a stand-in of the
// channel, through a proxy stand-in that counts them.
TEST_F(UpdateCheckTest, ARefusedFileStillNamesTheChecksProxy) {
  // The proxy variables are cleared so only the config's proxy_url decides whether requests go
  // through the proxy.
  testing::ScopedEnv vars[] = {
      {"http_proxy", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
      {"no_proxy", std::nullopt},   {"NO_PROXY", std::nullopt},
  };
  testing::FakeController channel;
  testing::FakeController proxy;
  // Both servers answer any request with 200 and "{}"; only their request counts tell which one
  // received the GET.
  channel.SetDefaultHandler(
      [](const testing::RecordedRequest&) { return testing::ScriptedReply::Json(200, "{}"); });
  proxy.SetDefaultHandler(
      [](const testing::RecordedRequest&) { return testing::ScriptedReply::Json(200, "{}"); });
  ASSERT_TRUE(channel.Start().ok());
  ASSERT_TRUE(proxy.Start().ok());
  const std::string through = "proxy_url: '" + proxy.base_url() + "'\n";
  // A file that is no certificate, so a config naming it is refused for that setting while its
  // proxy still applies.
  const std::string ca = dir_.WriteFile("ca.pem", "not a certificate");
  struct Case {
    const char* name;
    std::string config;
    bool via_proxy;
    // Empty means PublicUpdateClient must succeed; otherwise its error must start with this text.
    std::string error_start;  // "" for a client
  } cases[] = {
      {"good file", through, true, ""},
      {"refused interval", through + "heartbeat_interval_seconds: 0\n", true, ""},
      {"refused CA file",
       through + "verify_tls: false\nsecurity:\n  controller_ca_file: '" + ca + "'\n", true, ""},
      {"refused, no proxy", "heartbeat_interval_seconds: 0\n", false, ""},
      {"refused and its proxy too", "heartbeat_interval_seconds: 0\nproxy_url: 'htp://p:1'\n",
       false, "invalid proxy_url: "},
      {"not YAML", through + "collectors: [\n", false, "parse config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = WriteConfig(c.config);
    // Builds the checks' client from the config path alone, with no other source passed.
    Result<client::Client> made = PublicUpdateClient(config_, nullptr);
    if (!c.error_start.empty()) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().message().rfind(c.error_start, 0), 0u) << made.error().message();
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error().message();
    // Counts are read before the request so earlier cases' traffic does not count.
    const size_t direct = channel.RequestCount();
    const size_t via = proxy.RequestCount();
    // The channel URL is asked for directly; via_proxy decides whether the proxy or the channel
    // records the request.
    client::Reply r = made->GetJSON(Context(), channel.url("/manifest.json"), "");
    EXPECT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(proxy.RequestCount() - via, c.via_proxy ? 1u : 0u);
    EXPECT_EQ(channel.RequestCount() - direct, c.via_proxy ? 0u : 1u);
  }
}

TEST_F(UpdateCheckTest, OneCheckAtATimeAndNoneDuringAnInstall) {
  Make(Deps());
  fetch_->reply = Published("9.9.0", "Valid");
  // A closed gate keeps this first check inside the fetch.
  fetch_->gate_open = false;
  DialogHost h = host_.Host(config_);
  updater_->CheckForUpdates(h, false);
  {
    std::unique_lock lk(fetch_->mu);
    // Waits under the script's lock, up to 30 seconds, until the worker has entered the fetch.
    ASSERT_TRUE(
        fetch_->cv.wait_for(lk, std::chrono::seconds{30}, [&] { return fetch_->calls == 1; }));
  }
  // Dropped without a trace, quiet or interactive.
  updater_->CheckForUpdates(h, true);
  updater_->CheckForUpdates(h, false);
  EXPECT_EQ(host_.tiles.size(), 1u);
  EXPECT_EQ(host_.button, (std::vector<bool>{false}));
  fetch_->Open();
  // Once the gate opens, the first check completes with its second tile and no dialog, as it was
  // quiet.
  ASSERT_TRUE(host_.PumpUntil([&] { return host_.tiles.size() == 2; }));
  WaitForWorkers();
  host_.Pump();
  EXPECT_EQ(fetch_->calls, 1);
  EXPECT_TRUE(host_.shown.empty());
  EXPECT_EQ(host_.tiles.back().text, "v9.9.0 available");

  // While an install dialog is open no check starts.
  ASSERT_TRUE(updater_->install_in_flight.TryStart());
  updater_->CheckForUpdates(h, true);
  EXPECT_EQ(host_.tiles.size(), 2u);
  // The refused check never even marks itself in flight.
  EXPECT_FALSE(updater_->update_in_flight.Busy());
  // After the install ends, checks run again: this one is the second fetch.
  updater_->install_in_flight.Finish();
  Check(false);
  EXPECT_EQ(fetch_->calls, 2);
}

TEST_F(UpdateCheckTest, AResultForAWindowThatHasGoneIsDropped) {
  Make(Deps());
  fetch_->reply = Published("9.9.0", "Valid");
  fetch_->gate_open = false;
  updater_->CheckForUpdates(host_.Host(config_), true);
  // The window goes before the fetch returns, so the finished result has nowhere to go.
  host_.Gone();
  fetch_->Open();
  WaitForWorkers();
  // The check's busy mark is still cleared, but only the "Checking..." tile was shown, with no
  // dialog and no balloon.
  EXPECT_FALSE(updater_->update_in_flight.Busy());
  EXPECT_EQ(host_.tiles, (std::vector<Text>{{"Checking...", kColorMuted}}));
  EXPECT_TRUE(host_.shown.empty());
  EXPECT_TRUE(host_.balloons.empty());
}

// The check through the real public-channel client and manifest reader, on a
// local channel.
TEST_F(UpdateCheckTest, ChecksTheLocalPublicChannelWithoutCredentials) {
  testing::FakeController fc;
  ASSERT_TRUE(fc.Start().ok());
  selfupdate::BuildSettings s;
  // The channel's base ends in a slash; the manifest is still requested at
  // /public/beta/manifest.json, the ring joining it.
  s.public_base_url = fc.base_url() + "/public/";
  s.download_domain = "example.test";
  selfupdate::SetSettingsForTesting(s);
  auto entry = [](const std::string& url) {
    // One flavor entry: version 9.9.0, a 64-character checksum and the given download address,
    // signed, on the beta channel.
    return R"({"latest_version":"9.9.0","file_name":"TavruneAgentSetup.exe","file_size":10,)"
           R"("sha256":")" +
           std::string(64, 'a') + R"(","download_url":")" + url +
           R"(","signature_status":"Valid","channel":"beta"})";
  };
  std::string served;
  fc.Handle("GET", "/public/beta/manifest.json", [&](const testing::RecordedRequest&) {
    return testing::ScriptedReply::Json(200, served);
  });
  // The config names an agent, yet the public channel must be asked with no Authorization or
  // X-Agent-Id header.
  config_ = WriteConfig("update_ring: beta\nagent_id: agt-1\n");

  struct Case {
    const char* name;
    std::string url;
    Text tile;
    std::string message_part;
  } cases[] = {
      {"published",
       "https://downloads.example.test/a/TavruneAgentSetup.exe",
       {"v9.9.0 available", kColorAccent},
       "Channel: beta"},
      {"no download address",
       "",
       {"Unavailable", kColorWarn},
       "public update manifest is invalid: missing version, file, checksum, or download URL"},
      {"download elsewhere",
       "https://downloads.example.org/TavruneAgentSetup.exe",
       {"Unavailable", kColorWarn},
       "public update manifest is invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same entry under both the core and full flavors.
    served = R"({"flavors":{"core":)" + entry(c.url) + R"(,"full":)" + entry(c.url) + "}}";
    // Default deps only: the real fetch and manifest reader are used.
    Make(UpdateDeps{});
    Reset();
    std::string message;
    host_.script = [&](FakeForm& f) { message = f.Text(kResultMessage); };
    Check(true);
    EXPECT_EQ(host_.tiles.back(), c.tile);
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
  // One request per case, three in all.
  auto reqs = fc.RequestsTo("GET", "/public/beta/manifest.json");
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_FALSE(r.HasHeader("X-Agent-Id"));
  }
}

// ---- Install ----------------------------------------------------------------

// The package preparation the tests script: a real folder with a held file.
struct PrepareScript {
  // Guards every field; the prepare lambda and the test thread both lock it.
  std::mutex mu;
  std::condition_variable cv;
  // Folder under which prepare creates each package folder.
  std::string temp_root;
  bool gate_open = true;     // false: waits for Open() or the limit's end
  // When true, only the context ending (its limit or a cancel) releases prepare, which then goes
  // on and returns a package.
  bool until_limit = false;  // waits for the limit to end, then succeeds anyway
  // A set error makes prepare remove its folder and return this error.
  Error fail;
  int calls = 0;
  // Set once prepare has created its folder and is about to return, whatever the outcome.
  bool returned = false;
  Error limit_end;  // why the limit had ended when it returned
  // The last package folder and file; tests check the folder is gone after failures and still
  // there after success.
  std::string folder, path;

  void Open() {
    std::lock_guard lk(mu);
    gate_open = true;
    cv.notify_all();
  }
};

struct InstallerCall {
  // What open_installer was given and whether the package was held at that moment.
  std::string path;
  bool machine = false;
  bool held = false;
};

class InstallTest : public UpdateCheckTest {
 protected:
  void SetUp() override {
    UpdateCheckTest::SetUp();
    prep_ = std::make_shared<PrepareScript>();
    // Package folders go under tmp in the test's own folder, created here so prepare can use it.
    prep_->temp_root = dir_.Join("tmp");
    fs::create_directories(PathFromUtf8(prep_->temp_root));
    calls_ = std::make_shared<std::vector<InstallerCall>>();
  }

  // An empty open_error makes the installer start succeed; machine is what is_machine_config
  // reports.
  UpdateDeps InstallDeps(Error open_error = {}, bool machine = false) {
    UpdateDeps d = Deps();
    auto p = prep_;
    d.prepare = [p](const Context& ctx, const client::Client&,
                    const Manifest&) -> Result<selfupdate::PreparedPackage> {
      // Registered before the lock is taken and released after it is let go:
      // the callback takes the lock itself.
      DoneRegistration wake = ctx.OnDone([p] {
        std::lock_guard lk2(p->mu);
        p->cv.notify_all();
      });
      std::unique_lock lk(p->mu);
      ++p->calls;
      p->cv.notify_all();
      // Wakes once the gate is open and until_limit is off, or once the context is done; with
      // until_limit set only the context ending releases it.
      p->cv.wait(lk, [&] { return (p->gate_open && !p->until_limit) || ctx.Done(); });
      // Copied under the lock, since the test may change fail between cases.
      Error fail = p->fail;
      // The folder is created even on failure or cancel, so tests can prove the updater leaves
      // none behind.
      Result<std::string> folder =
          platform::CreateTempDirectory(p->temp_root, selfupdate::kUpdateFolderPrefix, 0700);
      if (!folder.ok()) return folder.error();
      p->folder = *folder;
      p->path = *folder + "/TavruneAgentSetup.exe";
      // Records why the context had ended, if it had, when prepare returned; the cancel case
      // expects a cancel here.
      p->limit_end = ctx.Err();
      p->returned = true;
      p->cv.notify_all();
      std::ofstream(PathFromUtf8(p->path), std::ios::binary) << "MZ-setup";
      // A scripted failure removes the folder before returning, as a real failed download leaves
      // none.
      if (fail) {
        (void)platform::RemoveTree(*folder);
        return fail;
      }
      // The package owns its folder, its path and the held file; releasing it lets the file go.
      Result<platform::HeldFile> held = platform::HeldFile::Open(p->path);
      if (!held.ok()) return held.error();
      return selfupdate::PreparedPackage(*folder, p->path, std::move(held).value());
    };
    auto calls = calls_;
    d.open_installer = [calls, open_error](const std::string& path, bool m) {
      // Held(path) is recorded at call time to show the package is still held while Setup starts.
      calls->push_back({path, m, Held(path)});
      return open_error;
    };
    d.is_machine_config = [machine](const std::string&) { return machine; };
    return d;
  }
  // False when no folder was ever created.
  bool FolderExists() { return !prep_->folder.empty() && fs::exists(PathFromUtf8(prep_->folder)); }
  void WaitForPrepare() {
    std::unique_lock lk(prep_->mu);
    // Waits up to 30 seconds until prepare has been entered at least once.
    ASSERT_TRUE(prep_->cv.wait_for(lk, std::chrono::seconds{30}, [&] { return prep_->calls > 0; }));
  }

  std::shared_ptr<PrepareScript> prep_;
  std::shared_ptr<std::vector<InstallerCall>> calls_;
};

TEST_F(InstallTest, AVerifiedPackageOpensSetupOnceWhileStillHeld) {
  // The same flow for a per-user and an all-users configuration.
  for (bool machine : {false, true}) {
    SCOPED_TRACE(machine ? "all users" : "current user");
    Make(InstallDeps({}, machine));
    calls_->clear();
    Reset();
    std::string text;
    host_.script = [&](FakeForm& f) {
      text = f.Text(kInstallText);
      EXPECT_EQ(f.Text(kInstallCancel), "Cancel");
      // The script does not press anything; the dialog must close on its own once Setup has
      // opened.
      ASSERT_TRUE(host_.PumpUntil([&] { return f.closed(); }));
    };
    // InstallUpdate returns only after the dialog and its script have finished, so the results can
    // be read at once.
    updater_->InstallUpdate(host_.Host(config_), Published("9.9.0", "Valid"));
    EXPECT_FALSE(updater_->install_in_flight.Busy());
    EXPECT_EQ(text,
              "Downloading version 9.9.0 from Bramoth and verifying its signature.\r\n\r\nSetup "
              "will open when the download is verified. Windows may ask for administrator "
              "approval.");
    ASSERT_EQ(calls_->size(), 1u);
    EXPECT_EQ((*calls_)[0].path, prep_->path);
    EXPECT_EQ((*calls_)[0].machine, machine);
    EXPECT_TRUE((*calls_)[0].held) << "the package is held until Setup has started";
    // After opening Setup the package is no longer held, yet its folder stays for Setup to run
    // from.
    EXPECT_FALSE(Held(prep_->path)) << "and let go of afterwards";
    EXPECT_TRUE(FolderExists()) << "Setup runs from the package's folder";
    ASSERT_EQ(host_.actions.size(), 1u);
    EXPECT_EQ(host_.actions[0],
              (Text{"Verified update opened in Setup. Complete Setup to install version 9.9.0.",
                    kColorOK}));
  }
  // The install dialog's layout, from the last iteration.
  const form::Spec& spec = host_.shown.at(0);
  EXPECT_EQ(spec.title, kInstall);
  EXPECT_EQ(spec.initial, (Size{520, 220}));
  EXPECT_EQ(spec.cancel_button, kInstallCancel);
  EXPECT_EQ(spec.root.margins.top, 16);
  EXPECT_EQ(spec.root.children.at(0).min.h, 110);
}

TEST_F(InstallTest, FailuresLeaveTheInstalledAgentAndNoDownload) {
  const std::string head = std::string(kInstallFailed) + "\r\n\r\n";
  struct Case {
    const char* name;
    Error prepare_error;
    Error open_error;
    std::string config_extra;
    // When empty, the check is that the text starts with shown_start and prepare was never called.
    std::string shown;  // empty: starts with `head` + shown_start
    std::string shown_start;
  } cases[] = {
      {"download failed",
       Error::New("download package: connection reset"),
       {},
       "",
       head + "download package: connection reset",
       ""},
      {"prompt refused",
       {},
       Error::New("The operation was canceled by the user."),
       "",
       head + "The operation was canceled by the user.",
       ""},
      {"long error",
       Error::New(std::string(150, 'a') + std::string(150, 'z')),
       {},
       "",
       head + std::string(118, 'a') + "..." + std::string(119, 'z'),
       ""},
      {"bad proxy", {}, {}, "proxy_url: 'http://[::1'\n", "", head + "invalid proxy_url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = WriteConfig(c.config_extra);
    // The prepare script is shared across cases, so its failure, folder and count are reset each
    // time.
    prep_->fail = c.prepare_error;
    prep_->folder.clear();
    prep_->calls = 0;
    Make(InstallDeps(c.open_error));
    calls_->clear();
    Reset();
    std::string text;
    host_.script = [&](FakeForm& f) {
      // A failure turns the Cancel button into Close; the dialog stays open until it is pressed.
      ASSERT_TRUE(host_.PumpUntil([&] { return f.Text(kInstallCancel) == "Close"; }));
      text = f.Text(kInstallText);
      EXPECT_FALSE(f.closed());
      EXPECT_TRUE(f.Press(kInstallCancel));
      EXPECT_TRUE(f.closed());
    };
    updater_->InstallUpdate(host_.Host(config_), Published("9.9.0", "Valid"));
    if (c.shown.empty()) {
      EXPECT_EQ(text.rfind(c.shown_start, 0), 0u) << text;
      EXPECT_EQ(prep_->calls, 0);
    } else {
      EXPECT_EQ(text, c.shown);
    }
    // No package folder remains after any failure, including a refused Setup prompt.
    EXPECT_FALSE(FolderExists());
    // The installer start is attempted only in the case where it itself fails.
    EXPECT_EQ(calls_->size(), c.open_error ? 1u : 0u);
    EXPECT_TRUE(host_.actions.empty());
    EXPECT_FALSE(updater_->install_in_flight.Busy());
  }
}

TEST_F(InstallTest, TheTimeLimitEndsTheInstall) {
  // Prepare waits for the context's end, then returns a package anyway.
  prep_->until_limit = true;
  UpdateDeps d = InstallDeps();
  // A 300 ms limit ends the install while prepare is still waiting.
  d.install_limit = std::chrono::milliseconds{300};
  Make(d);
  std::string text;
  host_.script = [&](FakeForm& f) {
    ASSERT_TRUE(host_.PumpUntil([&] { return f.Text(kInstallCancel) == "Close"; }));
    text = f.Text(kInstallText);
  };
  updater_->InstallUpdate(host_.Host(config_), Published("9.9.0", "Valid"));
  EXPECT_EQ(text, std::string(kInstallFailed) + "\r\n\r\ncontext deadline exceeded");
  // The package that arrives after the limit is never opened, and its folder is removed.
  EXPECT_TRUE(calls_->empty());
  EXPECT_FALSE(prep_->folder.empty());
  EXPECT_FALSE(FolderExists());
}

TEST_F(InstallTest, CancelAndAVanishedWindowDiscardTheLateResult) {
  for (bool window_gone : {false, true}) {
    SCOPED_TRACE(window_gone ? "window gone" : "cancel");
    prep_->gate_open = false;
    // Cancel case: until_limit makes prepare wait for the cancel; window case: Open lets prepare
    // finish normally after the window has gone.
    prep_->until_limit = !window_gone;
    prep_->returned = false;
    prep_->folder.clear();
    Make(InstallDeps());
    Reset();
    host_.script = [&](FakeForm& f) {
      // The script waits until prepare has been entered before cancelling or removing the window.
      WaitForPrepare();
      if (window_gone) {
        host_.Gone();
        prep_->Open();
      } else {
        EXPECT_TRUE(f.Press(kInstallCancel));
        // The dialog closes without waiting for prepare to return.
        EXPECT_TRUE(f.closed()) << "the dialog closes at once";
      }
    };
    updater_->InstallUpdate(host_.Host(config_), Published("9.9.0", "Valid"));
    EXPECT_FALSE(updater_->install_in_flight.Busy());
    // Prepare returns on a worker after InstallUpdate has returned, so the workers are drained
    // before the late result is checked.
    WaitForWorkers();
    host_.Pump();
    EXPECT_TRUE(prep_->returned);
    if (!window_gone) {
      // Prepare saw its context cancelled by the Cancel press.
      EXPECT_TRUE(Is(prep_->limit_end, ContextCanceled()));
    }
    // In both cases the late package is discarded: its folder removed, no Setup opened, no action
    // line.
    EXPECT_FALSE(FolderExists());
    EXPECT_TRUE(calls_->empty());
    EXPECT_TRUE(host_.actions.empty());
  }
}

TEST_F(InstallTest, OneInstallAtATimeOnlyOfANewerVersion) {
  Make(InstallDeps());
  // Not newer: nothing opens.
  updater_->InstallUpdate(host_.Host(config_), Published(kAgentVersion, "Valid"));
  EXPECT_TRUE(host_.shown.empty());

  prep_->gate_open = false;
  int inner_dialogs = -1;
  host_.script = [&](FakeForm& f) {
    // The script runs for every dialog; only the install dialog does the nested requests.
    if (f.spec().title != kInstall) return;
    WaitForPrepare();
    const size_t before = host_.shown.size();
    // With an install running and prepare blocked, neither a second install nor an interactive
    // check opens a dialog or shows a tile.
    updater_->InstallUpdate(host_.Host(config_), Published("9.9.0", "Valid"));
    updater_->CheckForUpdates(host_.Host(config_), true);
    inner_dialogs = static_cast<int>(host_.shown.size() - before);
    EXPECT_TRUE(host_.tiles.empty());
    prep_->Open();
    ASSERT_TRUE(host_.PumpUntil([&] { return f.closed(); }));
  };
  updater_->InstallUpdate(host_.Host(config_), Published("9.9.0", "Valid"));
  EXPECT_EQ(inner_dialogs, 0);
  EXPECT_EQ(calls_->size(), 1u);
  // One prepare and one installer start for the whole test.
  EXPECT_EQ(prep_->calls, 1);
}

TEST_F(InstallTest, ADialogThatCannotOpenStartsNoDownload) {
  Make(InstallDeps());
  // The dialog runner fails, so no install dialog ever opens.
  host_.runner = [](const form::Spec&, const form::Handlers&) {
    return Error::New("no window for the dialog");
  };
  updater_->InstallUpdate(host_.Host(config_), Published("9.9.0", "Valid"));
  ASSERT_EQ(host_.actions.size(), 1u);
  // The runner's error appears as an action line, and no download starts.
  EXPECT_EQ(host_.actions[0], (Text{"Unable to open update: no window for the dialog", kColorBad}));
  EXPECT_EQ(prep_->calls, 0);
  EXPECT_FALSE(updater_->install_in_flight.Busy());
}

TEST_F(InstallTest, TheResultDialogLeadsToTheInstall) {
  Make(InstallDeps());
  fetch_->reply = Published("9.9.0", "Valid");
  host_.script = [&](FakeForm& f) {
    if (f.spec().title == kUpdates) {
      // Pressing Install in the result dialog closes it and opens the install dialog.
      EXPECT_TRUE(f.Press(kResultInstall));
      EXPECT_TRUE(f.closed());
    } else {
      ASSERT_TRUE(host_.PumpUntil([&] { return f.closed(); }));
    }
  };
  Check(true);
  // The result dialog and then the install dialog, with one installer start.
  ASSERT_EQ(host_.shown.size(), 2u);
  EXPECT_EQ(host_.shown[0].title, kUpdates);
  EXPECT_EQ(host_.shown[1].title, kInstall);
  EXPECT_EQ(calls_->size(), 1u);
  EXPECT_EQ(host_.actions.size(), 1u);
}

// The install through the real download, checks and installer start, from
// a local server: Setup opens in its package's folder, and only a package
// whose own version is the offered one opens at all.
TEST_F(InstallTest, DownloadsVerifiesAndOpensSetupFromALocalServer) {
  testing::FakeController fc;
  ASSERT_TRUE(fc.Start().ok());
  const std::string body = "MZ-a-setup-program";
  fc.Handle("GET", "/dl/TavruneAgentSetup.exe", [&](const testing::RecordedRequest&) {
    return testing::ScriptedReply::Text(200, body);
  });
  selfupdate::BuildSettings s;
  // Only the base URL is set here; the relative download path is served by the local controller.
  s.public_base_url = fc.base_url();
  selfupdate::SetSettingsForTesting(s);

  struct Row {
    std::string package_version;
    bool opened;
  };
  // A package whose own version matches the offered 9.9.0 opens Setup; one reporting 1.14.1 is
  // refused.
  for (const Row& row : {Row{"9.9.0", true}, Row{"1.14.1", false}}) {
    SCOPED_TRACE(row.package_version);
    auto launched = std::make_shared<std::vector<selfupdate::LaunchSpec>>();
    auto held = std::make_shared<bool>(false);
    UpdateDeps d;
    const std::string temp_root = prep_->temp_root;
    const std::string version = row.package_version;
    d.prepare = [temp_root, version](const Context& ctx, const client::Client& c,
                                     const Manifest& m) {
      selfupdate::PrepareOptions o;
      o.temp_root = temp_root;
      // Signature check always passes and the version reader returns the row's version, so only
      // the version match decides.
      o.verifier = [](const platform::HeldFile&) { return Error(); };
      o.version_reader = [version](const platform::HeldFile&) {
        return Result<std::string>(version);
      };
      return selfupdate::PreparePackage(ctx, c, m, o);
    };
    d.open_installer = [launched, held](const std::string& path, bool machine) {
      return selfupdate::OpenInstaller(
          path, machine,
          [&](const selfupdate::LaunchSpec& spec) -> Result<selfupdate::InstallerWait> {
            launched->push_back(spec);
            *held = Held(spec.program);
            return selfupdate::InstallerWait();
          });
    };
    Make(d);

    Manifest m = Published("9.9.0", "Valid", "/dl/TavruneAgentSetup.exe");
    // Size and checksum match the served body, so the download's own checks pass.
    m.file_size = static_cast<int64_t>(body.size());
    m.sha256 = digest::Sha256Hex(body);
    std::string text;
    host_.script = [&](FakeForm& f) {
      // Pumps until the dialog closes on success or shows the failure text, then closes it if
      // still open.
      ASSERT_TRUE(host_.PumpUntil([&] {
        text = f.Text(kInstallText);
        return f.closed() || text.rfind(kInstallFailed, 0) == 0;
      }));
      if (!f.closed()) f.Close();
    };
    host_.actions.clear();
    updater_->InstallUpdate(host_.Host(config_), m);

    if (!row.opened) {
      EXPECT_TRUE(launched->empty());
      EXPECT_NE(text.find("package version 1.14.1 does not match the offered 9.9.0"),
                std::string::npos)
          << text;
      // A refused package leaves nothing under temp_root.
      EXPECT_TRUE(std::filesystem::is_empty(PathFromUtf8(temp_root)));
      continue;
    }
    ASSERT_EQ(launched->size(), 1u);
    const selfupdate::LaunchSpec& spec = (*launched)[0];
    // The launch arguments for this configuration, which sets no all-users flag.
    EXPECT_EQ(spec.args, (std::vector<std::string>{"/user", "/norestart"}));
    EXPECT_TRUE(*held);
    // The program lies one folder below temp_root, and Setup starts in that folder.
    EXPECT_EQ(PathToUtf8(PathFromUtf8(spec.program).parent_path().parent_path()),
              PathToUtf8(PathFromUtf8(temp_root)));
    EXPECT_EQ(spec.working_dir, PathToUtf8(PathFromUtf8(spec.program).parent_path()));
    std::ifstream in(PathFromUtf8(spec.program), std::ios::binary);
    // The file launched has exactly the bytes that were served.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
    in.close();
    ASSERT_EQ(host_.actions.size(), 1u);
    EXPECT_EQ(host_.actions[0].color, kColorOK);
    std::error_code ec;
    // On success the folder is left for Setup, so the test removes it itself before the next row.
    std::filesystem::remove_all(PathFromUtf8(spec.program).parent_path(), ec);
  }
}

}  // namespace
}  // namespace tavrune::dashui
