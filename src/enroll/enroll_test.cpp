#include "enroll/enroll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fspath.h"
#include "base/strings.h"
#include "base/version.h"
#include "client/client.h"
#include "client/endpoints.h"
#include "platform/fs.h"
#include "platform/host_info.h"
#include "platform/machine_guid.h"
#include "secrets/secrets.h"
#include "secrets/test_env.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace tavrune::enroll {
namespace {

namespace fs = std::filesystem;
using testing::FakeController;
using testing::RecordedRequest;
using testing::ScriptedReply;

const std::string kEnroll(client::kEnrollPath);
const std::string kAPIKey = "tvk_live_Zq81mXv4Rw0sYt7uPb2nLc9dKe6fHg3j";

std::string Authorized(const std::string& api_key = kAPIKey) {
  return R"({"agent_id":"agt_100","server_id":"srv_200","api_key":")" + api_key +
         R"(","heartbeat_interval_s":15,"config_poll_interval_s":90,"upload_interval_s":45,)"
         R"("policy_id":"pol-7"})";
}

bool Exists(const std::string& path) {
  return fs::exists(PathFromUtf8(path));
}

// One enrollment setting: a private machine key and ProgramData, a data
// directory, a fake controller and the captured log.
class Harness {
 public:
  Harness() : paths_(runtime::NewPaths(env_.dir().Join("data"))) {
    EXPECT_TRUE(fc_.Start().ok());
    EXPECT_TRUE(paths_.Ensure().ok());
    cfg_ = config::Default();
    cfg_.controller_url = fc_.base_url();
  }

  Error Ensure(Result* out) {
    return enroll::Ensure(Context::Background(), LogTo(), cfg_, paths_, out);
  }
  Error RegisterAgain(Result* out) {
    return enroll::RegisterAgain(Context::Background(), LogTo(), cfg_, paths_, out);
  }
  std::string StoredKey() const {
    auto stored = secrets::UnprotectFromFile(paths_.CredentialFile);
    return stored.ok() ? *stored : std::string();
  }
  // After the controller refused `refused`, by default the stored key.
  Error Recover(Result* out, std::optional<std::string> refused = std::nullopt) {
    if (!refused) refused = StoredKey();
    return enroll::Recover(Context::Background(), LogTo(), cfg_, paths_, *refused, out);
  }
  LogFunc LogTo() {
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }

  void Reply(ScriptedReply reply) { fc_.Enqueue("POST", kEnroll, std::move(reply)); }
  void ReplyJson(int status, std::string body) { Reply(ScriptedReply::Json(status, body)); }

  std::vector<nlohmann::json> Bodies() const {
    std::vector<nlohmann::json> out;
    for (const RecordedRequest& r : fc_.RequestsTo("POST", kEnroll)) {
      out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  bool Logged(std::string_view line) const {
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  int LoggedContaining(std::string_view part) const {
    int n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  identity::Identity StoredIdentity() const {
    auto text = platform::ReadWholeFile(paths_.IdentityFile);
    EXPECT_TRUE(text.ok());
    auto id = identity::Decode(text.ok() ? *text : "");
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : identity::Identity{};
  }

  secrets::MachineTestEnv env_;
  FakeController fc_;
  runtime::Paths paths_;
  config::Config cfg_;
  std::vector<std::string> lines_;
};

// ---- Registration ----------------------------------------------------------------

TEST(Ensure, PendingThenAuthorizedWithTheSameSecretThenStoredKey) {
  Harness h;
  h.ReplyJson(200,
              R"({"agent_id":"agt_100","server_id":"srv_200","authorization_state":"pending",)"
              R"("heartbeat_interval_s":20,"config_poll_interval_s":100,"upload_interval_s":50,)"
              R"("policy_id":"pol-1"})");
  Result r;
  ASSERT_TRUE(h.Ensure(&r).ok());
  EXPECT_FALSE(r.enrolled);
  EXPECT_FALSE(r.fresh);
  EXPECT_EQ(r.authorization_state, "pending");
  EXPECT_EQ(r.api_key, "");
  EXPECT_EQ(r.heartbeat_interval_seconds, 20);
  EXPECT_EQ(r.config_poll_interval_seconds, 100);
  EXPECT_EQ(r.upload_interval_seconds, 50);
  EXPECT_EQ(r.policy_id, "pol-1");
  EXPECT_EQ(r.identity.agent_id, "agt_100");
  EXPECT_EQ(r.identity.server_id, "srv_200");
  EXPECT_TRUE(
      h.Logged("registration state=pending agent_id=agt_100; waiting for appliance authorization"));
  // The identity file already holds the controller's ids; no credential yet.
  EXPECT_EQ(h.StoredIdentity(), r.identity);
  EXPECT_FALSE(Exists(h.paths_.CredentialFile));
  EXPECT_FALSE(Exists(h.paths_.CredentialMeta));
  EXPECT_TRUE(Exists(h.paths_.PendingSecret));

  h.ReplyJson(200, Authorized());
  ASSERT_TRUE(h.Ensure(&r).ok());
  EXPECT_TRUE(r.enrolled);
  EXPECT_TRUE(r.fresh);
  EXPECT_EQ(r.authorization_state, "authorized");
  EXPECT_EQ(r.api_key, kAPIKey);
  EXPECT_EQ(r.heartbeat_interval_seconds, 15);
  EXPECT_EQ(r.config_poll_interval_seconds, 90);
  EXPECT_EQ(r.upload_interval_seconds, 45);
  EXPECT_EQ(r.policy_id, "pol-7");
  EXPECT_TRUE(h.Logged("enrollment succeeded: agent_id=agt_100 server_id=srv_200"));
  auto stored = secrets::UnprotectFromFile(h.paths_.CredentialFile);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(*stored, kAPIKey);
  auto meta = platform::ReadWholeFile(h.paths_.CredentialMeta);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(nlohmann::json::parse(*meta).at("masked"), secrets::Mask(kAPIKey));

  // Both registrations sent the same pending secret and the identity's facts.
  std::vector<nlohmann::json> bodies = h.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string secret = bodies[0].at("pending_secret");
  EXPECT_EQ(bodies[1].at("pending_secret"), secret);
  EXPECT_EQ(secret.size(), 55u);
  EXPECT_TRUE(std::regex_match(secret, std::regex("tav_pending_[A-Za-z0-9_-]{43}"))) << secret;
  EXPECT_EQ(bodies[0].at("agent_uid"), r.identity.agent_uid);
  EXPECT_EQ(bodies[0].at("hostname"), r.identity.hostname);
  EXPECT_EQ(bodies[0].at("platform"), r.identity.platform);
  EXPECT_EQ(bodies[0].at("architecture"), r.identity.architecture);
  EXPECT_EQ(bodies[0].at("version"), kAgentVersion);
  EXPECT_FALSE(bodies[0].contains("install_id"));
  EXPECT_FALSE(bodies[0].contains("inventory"));
  for (const RecordedRequest& req : h.fc_.Requests()) {
    EXPECT_FALSE(req.HasHeader("Authorization"));
    EXPECT_FALSE(req.HasHeader("X-Agent-Id"));
  }

  // Now the stored key serves without any request.
  Result again;
  ASSERT_TRUE(h.Ensure(&again).ok());
  EXPECT_EQ(h.fc_.RequestCount(), 2u);
  EXPECT_TRUE(again.enrolled);
  EXPECT_FALSE(again.fresh);
  EXPECT_EQ(again.api_key, kAPIKey);
  EXPECT_EQ(again.authorization_state, "authorized");
  EXPECT_EQ(again.heartbeat_interval_seconds, 0);
  EXPECT_EQ(again.policy_id, "");
  EXPECT_EQ(again.identity.agent_id, "agt_100");
}

TEST(Ensure, OutcomesThatDoNotEnroll) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string want_error;  // "" = no error; else a part of the error text
    std::string want_state;
    std::string want_log;   // a part of a logged line, or ""
    bool deferred = false;  // the result says why (and nothing else does)
  };
  const std::string os = platform::PlatformName() == "windows" ? "Windows" : "Linux";
  const std::string no_key =
      R"({"agent_id":"agt_100","api_key":")" + kAPIKey + R"(","nested":{"api_key":"x"}})";
  const Case cases[] = {
      {"revoked",
       ScriptedReply::Json(200, R"({"agent_id":"agt_9","authorization_state":"revoked"})"), "",
       "revoked", "registration state=revoked agent_id=agt_9; waiting for appliance"},
      {"deferred on 404", ScriptedReply::Text(404, "no such route"), "", "",
       "enrollment deferred: controller does not currently accept " + os +
           " agent enrollment (404 Not Found)",
       true},
      {"refused with 401", ScriptedReply::Json(401, R"({"error":"nope"})"),
       "registration request rejected by controller (401 Unauthorized)", "", ""},
      {"refused with 403", ScriptedReply::Json(403, "{}"),
       "registration request rejected by controller (403 Forbidden)", "", ""},
      {"server failure", ScriptedReply::Text(500, "boom"), "returned 500 Internal Server Error", "",
       ""},
      {"reply without agent_id", ScriptedReply::Json(200, R"({"server_id":"srv_1"})"),
       R"(invalid enrollment response: "{\"server_id\":\"srv_1\"}")", "", ""},
      {"empty reply", ScriptedReply::Json(200, ""), R"(invalid enrollment response: "")", "", ""},
      {"authorized without api_key",
       ScriptedReply::Json(200, R"({"agent_id":"agt_100","server_id":"srv_200"})"),
       "invalid authorized enrollment response: ", "", ""},
      {"authorized without server_id", ScriptedReply::Json(200, no_key),
       R"(invalid authorized enrollment response: "{\"agent_id\":\"agt_100\",\"nested\":{}}")", "",
       ""},
      {"reply that is not JSON",
       ScriptedReply::Json(200, R"({"agent_id":"agt_100","api_key":")" + kAPIKey),
       R"(invalid enrollment response: "{\"agent_id\":\"agt_100\",\"[removed]")", "", ""},
      {"agent_id with a control character",
       ScriptedReply::Json(200, R"({"agent_id":"agt\u001b[31m","server_id":"srv_1"})"),
       "invalid enrollment response: agent_id: control characters are not allowed", "", ""},
      {"server_id with a line break",
       ScriptedReply::Json(200, R"({"agent_id":"agt_1","server_id":"srv\nforged line"})"),
       "invalid enrollment response: server_id: control characters are not allowed", "", ""},
      // A redirect is not followed for a registration; the error names the
      // status and the target, never an empty reply.
      {"moved permanently", ScriptedReply::Redirect(301, "/elsewhere/enroll"),
       "refusing 301 redirect to \"http://127.0.0.1:", "", ""},
      {"found, to another origin", ScriptedReply::Redirect(302, "http://127.0.0.1:1/enroll"),
       "refusing 302 redirect to \"http://127.0.0.1:1/enroll\": it would turn the POST into a GET",
       "", ""},
      {"temporary, to another origin", ScriptedReply::Redirect(307, "http://127.0.0.1:1/enroll"),
       "refusing 307 redirect to \"http://127.0.0.1:1/enroll\": it would send the POST and its "
       "request body to another origin",
       "", ""},
      {"to a long target",
       ScriptedReply::Redirect(302, "http://127.0.0.1:1/" + std::string(2000, 'x')),
       "refusing 302 redirect to \"http://127.0.0.1:1/xxx", "", ""},
      // A target with control characters is no target: the status says it.
      {"to a target with an escape sequence",
       ScriptedReply::Redirect(302, "http://127.0.0.1:1/\x1b[31mred"), "returned 302 Found", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Reply(c.reply);
    Result r;
    Error err = h.Ensure(&r);
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.message().find(c.want_error), std::string::npos) << err.message();
      EXPECT_EQ(err.message().find(kAPIKey), std::string::npos);
      // Controller text reaches the message bounded and escaped.
      EXPECT_FALSE(HasControlChars(err.message(), false)) << err.message();
      EXPECT_LT(err.message().size(), 1000u) << err.message();
      if (c.reply.status / 100 == 3) {
        EXPECT_EQ(err.message().find("invalid enrollment response"), std::string::npos)
            << err.message();
      }
    }
    EXPECT_FALSE(r.enrolled);
    EXPECT_FALSE(r.fresh);
    EXPECT_EQ(r.api_key, "");
    EXPECT_EQ(r.authorization_state, c.want_state);
    EXPECT_EQ(r.deferral, c.deferred
                              ? "enrollment deferred: POST " + h.fc_.base_url() +
                                    std::string(client::kEnrollPath) + " returned 404 Not Found"
                              : "");
    if (c.want_log.empty()) {
      EXPECT_EQ(h.LoggedContaining("waiting for appliance"), 0);
    } else {
      EXPECT_EQ(h.LoggedContaining(c.want_log), 1);
    }
    // The identity is there as far as it got; no credential was written.
    EXPECT_FALSE(r.identity.agent_uid.empty());
    EXPECT_FALSE(Exists(h.paths_.CredentialFile));
    EXPECT_EQ(h.fc_.RequestCount(), 1u);
    for (const std::string& line : h.lines_) {
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
  }
}

TEST(Ensure, StatusLineAndStateFromTheControllerCannotForgeLogLines) {
  Harness h;
  h.ReplyJson(200, R"({"agent_id":"agt_1","authorization_state":"pending\nenrollment succeeded"})");
  Result r;
  ASSERT_TRUE(h.Ensure(&r).ok());
  ASSERT_EQ(h.lines_.size(), 1u);
  EXPECT_EQ(h.lines_[0], R"(registration state="pending\nenrollment succeeded" agent_id=agt_1; )"
                         "waiting for appliance authorization");
}

TEST(Ensure, AssignedAgentUID) {
  struct Case {
    const char* name;
    std::string assigned;  // JSON string contents
    std::string want_error;
    bool replaces;
  };
  const Case cases[] = {
      {"separate identity", "win-clone-0001", "", true},
      {"7 characters", "abcdefg", "length must be between 8 and 128 characters", false},
      {"129 characters", std::string(129, 'u'), "length must be between 8 and 128 characters",
       false},
      {"trailing blank", "win-clone-0001 ", "leading or trailing whitespace is not allowed", false},
      {"leading tab", "\\twin-clone-0001", "leading or trailing whitespace is not allowed", false},
      {"inner tab", "win-clone\\t0001", "control characters are not allowed", false},
      {"inner line feed", "win-clone\\n0001", "control characters are not allowed", false},
      {"escape character", "win-clone\\u001b0001", "control characters are not allowed", false},
      {"unit separator", "win-clone\\u001f0001", "control characters are not allowed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ReplyJson(200, R"({"agent_id":"agt_1","server_id":"srv_1","api_key":")" + kAPIKey +
                         R"(","assigned_agent_uid":")" + c.assigned + R"("})");
    Result r;
    Error err = h.Ensure(&r);
    if (c.want_error.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_TRUE(r.enrolled);
      EXPECT_EQ(r.identity.agent_uid, c.assigned);
      EXPECT_EQ(h.StoredIdentity().agent_uid, c.assigned);
      EXPECT_TRUE(h.Logged("appliance assigned a separate identity to this cloned installation"));
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.message(), "invalid appliance-assigned agent identity: " + c.want_error);
      EXPECT_FALSE(r.enrolled);
      EXPECT_NE(h.StoredIdentity().agent_id, "agt_1");
      EXPECT_FALSE(Exists(h.paths_.CredentialFile));
    }
  }
}

TEST(Ensure, AssignedAgentUIDEqualToOursIsNotLogged) {
  Harness h;
  Result first;
  h.ReplyJson(200, R"({"agent_id":"agt_1","authorization_state":"pending"})");
  ASSERT_TRUE(h.Ensure(&first).ok());
  h.ReplyJson(200, R"({"agent_id":"agt_1","authorization_state":"pending","assigned_agent_uid":")" +
                       first.identity.agent_uid + R"("})");
  Result r;
  ASSERT_TRUE(h.Ensure(&r).ok());
  EXPECT_EQ(r.identity.agent_uid, first.identity.agent_uid);
  EXPECT_EQ(h.LoggedContaining("appliance assigned"), 0);
}

// ---- Stored credential -------------------------------------------------------------

TEST(Ensure, UnusableStoredCredentialRegistersAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    const char* reason;  // a part of the logged reason; nullptr = nothing logged
  };
  std::vector<Case> cases = {
      // The first start of a machine: nothing to say.
      {"no file", [](const std::string&) {}, nullptr},
      {"damaged file",
       [](const std::string& path) {
         ASSERT_TRUE(platform::WriteFileInPlace(path, "not a protected blob", 0600).ok());
       },
       ""},
  };
#ifndef _WIN32
  // The machine key of the Linux stand-in can be swapped; an empty key only
  // seals there.
  cases.push_back({"sealed under another machine key",
                   [](const std::string& path) {
                     testing::TempDir other;
                     secrets::ScopedEnv key(std::string(platform::kMachineKeyFileEnv),
                                            other.Join("k/machine.key"));
                     ASSERT_TRUE(secrets::ProtectToFile(path, "tvk_other_machine_key_0000").ok());
                   },
                   ""});
  cases.push_back(
      {"empty key",
       [](const std::string& path) { ASSERT_TRUE(secrets::ProtectToFile(path, "").ok()); },
       "it holds no key"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.prepare(h.paths_.CredentialFile);
    h.ReplyJson(200, Authorized());
    Result r;
    ASSERT_TRUE(h.Ensure(&r).ok());
    EXPECT_EQ(h.fc_.RequestCount(), 1u);
    EXPECT_TRUE(r.fresh);
    EXPECT_EQ(r.api_key, kAPIKey);
    auto stored = secrets::UnprotectFromFile(h.paths_.CredentialFile);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, kAPIKey);
    // A file that was there and could not serve is said before the new key
    // replaces it.
    const std::string head = "credential file " + h.paths_.CredentialFile + " cannot be used (";
    const std::string tail = "); registering again with the pending registration secret";
    if (c.reason == nullptr) {
      EXPECT_EQ(h.LoggedContaining("credential file"), 0);
      continue;
    }
    ASSERT_EQ(h.LoggedContaining(head), 1) << ::testing::PrintToString(h.lines_);
    for (const std::string& line : h.lines_) {
      if (line.rfind(head, 0) != 0) continue;
      EXPECT_GT(line.size(), head.size() + tail.size()) << line;
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << line;
      EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    }
  }
}

TEST(Ensure, ReadableStoredCredentialSendsNoRequest) {
  Harness h;
  ASSERT_TRUE(secrets::ProtectToFile(h.paths_.CredentialFile, "tvk_stored_key_123").ok());
  Result r;
  ASSERT_TRUE(h.Ensure(&r).ok());
  EXPECT_EQ(h.fc_.RequestCount(), 0u);
  EXPECT_TRUE(r.enrolled);
  EXPECT_FALSE(r.fresh);
  EXPECT_EQ(r.api_key, "tvk_stored_key_123");
  EXPECT_EQ(r.authorization_state, "authorized");
  EXPECT_EQ(r.heartbeat_interval_seconds, 0);
  EXPECT_EQ(r.config_poll_interval_seconds, 0);
  EXPECT_EQ(r.upload_interval_seconds, 0);
  EXPECT_FALSE(r.identity.agent_uid.empty());
  EXPECT_FALSE(Exists(h.paths_.PendingSecret));
  EXPECT_TRUE(h.lines_.empty());
}

TEST(Ensure, ControllerUnreachableReturnsTheTransportError) {
  Harness h;
  h.cfg_.controller_url = "http://127.0.0.1:1";
  Result r;
  Error err = h.Ensure(&r);
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(r.enrolled);
  EXPECT_FALSE(r.identity.agent_uid.empty());
  EXPECT_TRUE(Exists(h.paths_.PendingSecret));
}

TEST(Ensure, ClonedMachineDiscardsRegistrationState) {
  auto guid = platform::ReadMachineGuid();
  if (!guid.ok()) GTEST_SKIP() << "no machine GUID on this host";
  Harness h;
  // A first registration leaves an identity, a credential and a pending secret.
  h.ReplyJson(200, Authorized());
  Result first;
  ASSERT_TRUE(h.Ensure(&first).ok());
  const std::string old_secret = h.Bodies().at(0).at("pending_secret");

  // The image is copied to a machine with another GUID.
  identity::Identity cloned = first.identity;
  cloned.machine_guid = "11111111-2222-3333-4444-555555555555";
  ASSERT_TRUE(identity::Save(h.paths_.IdentityFile, cloned).ok());

  h.Reply(ScriptedReply::Text(404, ""));
  Result r;
  ASSERT_TRUE(h.Ensure(&r).ok());
  EXPECT_EQ(h.LoggedContaining("machine identity changed (cloned VM or golden image); "
                               "regenerated agent_uid=" +
                               r.identity.agent_uid + " and discarding stale registration state"),
            1);
  EXPECT_FALSE(r.enrolled);
  EXPECT_FALSE(Exists(h.paths_.CredentialFile));
  EXPECT_FALSE(Exists(h.paths_.CredentialMeta));
  std::vector<nlohmann::json> bodies = h.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].at("pending_secret"), old_secret);
  EXPECT_EQ(bodies[1].at("agent_uid"), r.identity.agent_uid);
  EXPECT_TRUE(Exists(h.paths_.PendingSecret));
}

// A clone's first start, stopped after any of its writes as by a power cut,
// or with a removal that fails: the image's key is never taken up, and the
// next start registers the clone with a pending secret of its own.
TEST(Ensure, ClonedMachineStoppedAfterAnyWriteNeverTakesUpTheImagesKey) {
  auto guid = platform::ReadMachineGuid();
  if (!guid.ok()) GTEST_SKIP() << "no machine GUID on this host";
  struct Case {
    const char* name;
    int stop_after_removal;  // counted from 1; 0: none
    int stop_before_store;   // a registration's store, counted from 1; 0: none
    bool unreachable;        // the controller cannot be reached
    int fail_removal;        // a removal, counted from 1, that fails; 0: none
  };
  const Case cases[] = {
      {"after the image's key was removed", 1, 0, false, 0},
      {"after its metadata was removed", 2, 0, false, 0},
      {"after the pending secret was removed", 3, 0, false, 0},
      {"after the new identity and pending secret were written", 0, 0, true, 0},
      {"before the registration stores its identifiers", 0, 1, false, 0},
      {"before the registration stores its key", 0, 2, false, 0},
      {"before the registration's identifiers take their place", 0, 3, false, 0},
      {"the image's key cannot be removed", 0, 0, false, 1},
      {"the pending secret cannot be removed", 0, 0, false, 3},
  };
  const std::string clone_key = "tvk_live_key_of_the_clone_0123456789ab";
  const std::string clone_reply =
      R"({"agent_id":"agt_500","server_id":"srv_600","api_key":")" + clone_key + R"("})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ReplyJson(200, Authorized());
    Result image;
    ASSERT_TRUE(h.Ensure(&image).ok());
    const std::string image_secret = h.Bodies().at(0).at("pending_secret");
    h.fc_.ClearRequests();
    identity::Identity copied = image.identity;
    copied.machine_guid = "11111111-2222-3333-4444-555555555555";
    ASSERT_TRUE(identity::Save(h.paths_.IdentityFile, copied).ok());
    const std::string image_file = *platform::ReadWholeFile(h.paths_.IdentityFile);

    int removals = 0;
    internal::SetRemoveFileForTesting([&](const std::string& path) -> Error {
      ++removals;
      if (removals == c.fail_removal) return Error::New("file in use");
      Error err = platform::RemoveFile(path);
      if (removals == c.stop_after_removal) return Error::New("stopped");
      return err;
    });
    int stores = 0;
    internal::SetBeforeStoreForTesting([&](const std::string&) -> Error {
      return ++stores == c.stop_before_store ? Error::New("stopped") : Error();
    });
    struct Restore {
      ~Restore() {
        internal::SetRemoveFileForTesting(nullptr);
        internal::SetBeforeStoreForTesting(nullptr);
      }
    } restore;
    h.ReplyJson(200, clone_reply);
    if (c.unreachable) h.cfg_.controller_url = "http://127.0.0.1:1";
    Result first;
    const Error err = h.Ensure(&first);
    // (A stop before the last store is the crash; the start itself goes on
    // with the stored key and only logs the identity write it missed.)
    if (c.stop_before_store != 3) {
      EXPECT_FALSE(err.ok());
      EXPECT_FALSE(first.enrolled);
    }
    if (c.stop_after_removal > 0 || c.fail_removal > 0) {
      // Stopped before the new identity was written: the image's stays, and
      // nothing was sent.
      EXPECT_EQ(*platform::ReadWholeFile(h.paths_.IdentityFile), image_file);
      EXPECT_TRUE(h.Bodies().empty());
    }
    if (c.fail_removal > 0) {
      EXPECT_EQ(err.message(), "discard the image's registration state: file in use");
      EXPECT_EQ(h.LoggedContaining("the image's registration state could not be discarded (file "
                                   "in use); the identity file stays as it is and the next start "
                                   "tries again"),
                1);
    }
    internal::SetRemoveFileForTesting(nullptr);
    internal::SetBeforeStoreForTesting(nullptr);

    // The next start: the image's key is not used, under any identifiers.
    h.cfg_.controller_url = h.fc_.base_url();
    h.fc_.ClearRequests();
    h.ReplyJson(200, clone_reply);
    Result next;
    ASSERT_TRUE(h.Ensure(&next).ok());
    EXPECT_TRUE(next.enrolled);
    EXPECT_NE(next.api_key, kAPIKey);
    EXPECT_EQ(next.api_key, clone_key);
    EXPECT_EQ(next.identity.agent_id, "agt_500");
    EXPECT_EQ(h.StoredKey(), clone_key);
    EXPECT_EQ(h.StoredIdentity().agent_id, "agt_500");
    EXPECT_NE(h.StoredIdentity().machine_guid, copied.machine_guid);
    for (const nlohmann::json& body : h.Bodies()) {
      EXPECT_NE(body.at("pending_secret"), image_secret);
    }
  }
}

TEST(Ensure, DamagedIdentityDiscardsTheKeyAndRegistersAgainWithTheSameSecret) {
  Harness h;
  h.ReplyJson(200, Authorized());
  Result first;
  ASSERT_TRUE(h.Ensure(&first).ok());
  ASSERT_TRUE(first.enrolled);
  const std::string old_secret = h.Bodies().at(0).at("pending_secret");

  // The identity file is damaged; the stored key is still readable.
  const std::string damaged = "{\"agent_id\": \"agt_100\", \x9e";
  ASSERT_TRUE(platform::WriteFileInPlace(h.paths_.IdentityFile, damaged, 0600).ok());
  h.ReplyJson(200, Authorized("tvk_live_second_key_0123456789abcdef"));
  Result r;
  ASSERT_TRUE(h.Ensure(&r).ok());
  // Registered again, with the same pending secret and agent uid, and took
  // the controller's identifiers: the old key never went out beside others.
  std::vector<nlohmann::json> bodies = h.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].at("pending_secret"), old_secret);
  EXPECT_EQ(bodies[1].at("agent_uid"), first.identity.agent_uid);
  EXPECT_TRUE(r.enrolled);
  EXPECT_TRUE(r.fresh);
  EXPECT_EQ(r.api_key, "tvk_live_second_key_0123456789abcdef");
  EXPECT_EQ(r.identity.agent_id, "agt_100");
  EXPECT_EQ(h.StoredIdentity().agent_id, "agt_100");
  // Logged once with the file; the damaged bytes kept aside.
  EXPECT_EQ(h.LoggedContaining("identity file " + h.paths_.IdentityFile + " is damaged ("), 1);
  EXPECT_EQ(h.LoggedContaining("kept aside as " + h.paths_.IdentityFile + ".corrupt-"), 1);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(PathFromUtf8(h.paths_.StateDir))) {
    if (e.path().filename().string().rfind("identity.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(*platform::ReadWholeFile(PathToUtf8(e.path())), damaged);
    }
  }
  EXPECT_EQ(aside, 1);

  // A controller that cannot be reached: the key still is not used.
  ASSERT_TRUE(platform::WriteFileInPlace(h.paths_.IdentityFile, "", 0600).ok());
  h.cfg_.controller_url = "http://127.0.0.1:1";
  Result offline;
  EXPECT_FALSE(h.Ensure(&offline).ok());
  EXPECT_FALSE(offline.enrolled);
  EXPECT_TRUE(offline.api_key.empty());
  EXPECT_FALSE(Exists(h.paths_.CredentialFile));
  EXPECT_TRUE(Exists(h.paths_.PendingSecret));
  Result later;
  EXPECT_FALSE(h.Ensure(&later).ok());
  EXPECT_FALSE(later.enrolled);
  EXPECT_EQ(h.LoggedContaining(" is damaged ("), 2);
}

// A stored key that cannot be removed after the identity file was damaged
// (the file held open, or the service stopped in between) leaves the damage
// in place: the next start discards the key and registers again, and the old
// key is never handed out beside identifiers the controller did not assign.
TEST(Ensure, DamagedIdentityStaysUntilTheStoredKeyIsGone) {
  Harness h;
  h.ReplyJson(200, Authorized());
  Result first;
  ASSERT_TRUE(h.Ensure(&first).ok());
  ASSERT_TRUE(first.enrolled);
  const std::string damaged = "{\"agent_id\": \"agt_100\", \x9e";
  ASSERT_TRUE(platform::WriteFileInPlace(h.paths_.IdentityFile, damaged, 0600).ok());

  int failures = 1;
  internal::SetRemoveFileForTesting([&](const std::string& path) -> Error {
    if (path == h.paths_.CredentialFile && failures-- > 0) return Error::New("file in use");
    return platform::RemoveFile(path);
  });
  struct Restore {
    ~Restore() { internal::SetRemoveFileForTesting(nullptr); }
  } restore;

  Result r;
  Error err = h.Ensure(&r);
  EXPECT_EQ(err.message(), "discard stored credentials: file in use");
  EXPECT_FALSE(r.enrolled);
  EXPECT_TRUE(r.api_key.empty());
  EXPECT_EQ(*platform::ReadWholeFile(h.paths_.IdentityFile), damaged);
  EXPECT_TRUE(Exists(h.paths_.CredentialFile));
  EXPECT_EQ(h.fc_.RequestCount(), 1u);
  EXPECT_EQ(h.LoggedContaining("identity file " + h.paths_.IdentityFile + " is damaged ("), 1);
  EXPECT_EQ(h.LoggedContaining("the stored credentials could not be discarded (file in use)"), 1);

  // The next start finds the same damage, discards the key and registers.
  const std::string second_key = "tvk_live_second_key_0123456789abcdef";
  h.ReplyJson(200, Authorized(second_key));
  Result next;
  ASSERT_TRUE(h.Ensure(&next).ok());
  EXPECT_TRUE(next.fresh);
  EXPECT_EQ(next.api_key, second_key);
  EXPECT_EQ(h.Bodies().size(), 2u);
  Result later;
  ASSERT_TRUE(h.Ensure(&later).ok());
  EXPECT_EQ(later.api_key, second_key);
  EXPECT_EQ(h.fc_.RequestCount(), 2u);
}

// ---- Recover -----------------------------------------------------------------------

TEST(Recover, DeletesTheCredentialAndRegistersAgainWithTheSameSecret) {
  Harness h;
  h.ReplyJson(200, Authorized());
  Result r;
  ASSERT_TRUE(h.Ensure(&r).ok());

  const std::string new_key = "tvk_live_second_key_after_recovery_000";
  h.ReplyJson(200, Authorized(new_key));
  ASSERT_TRUE(h.Recover(&r).ok());
  EXPECT_TRUE(r.fresh);
  EXPECT_EQ(r.api_key, new_key);
  std::vector<nlohmann::json> bodies = h.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].at("pending_secret"), bodies[1].at("pending_secret"));
  EXPECT_EQ(bodies[0].at("agent_uid"), bodies[1].at("agent_uid"));
  auto stored = secrets::UnprotectFromFile(h.paths_.CredentialFile);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, new_key);

  // A controller that now holds the registration: nothing stored remains.
  h.ReplyJson(200, R"({"agent_id":"agt_100","authorization_state":"pending"})");
  ASSERT_TRUE(h.Recover(&r).ok());
  EXPECT_FALSE(r.enrolled);
  EXPECT_FALSE(Exists(h.paths_.CredentialFile));
  EXPECT_FALSE(Exists(h.paths_.CredentialMeta));
}

TEST(Recover, AFailedDeletionEndsWithAnEmptyResult) {
  Harness h;
  // A folder with content where the credential file belongs cannot be deleted.
  ASSERT_TRUE(fs::create_directories(PathFromUtf8(h.paths_.CredentialFile + "/inner")));
  Result r;
  r.api_key = "left over";
  Error err = h.Recover(&r);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(h.fc_.RequestCount(), 0u);
  EXPECT_EQ(r.identity, identity::Identity{});
  EXPECT_EQ(r.api_key, "");
}

// A key stored since the refused one was read (register beside the running
// agent, with a controller that revokes the old key as it issues the new)
// is taken up: nothing is deleted and nothing registers.
TEST(Recover, TakesUpAStoredKeyOtherThanTheRefusedOne) {
  Harness h;
  h.ReplyJson(200, Authorized("tvk_live_old_key_refused_by_controller"));
  Result r;
  ASSERT_TRUE(h.Ensure(&r).ok());
  const std::string refused = r.api_key;
  h.ReplyJson(200,
              R"({"agent_id":"agt_300","server_id":"srv_400","api_key":")" + kAPIKey + R"("})");
  ASSERT_TRUE(h.RegisterAgain(&r).ok());
  ASSERT_EQ(h.StoredKey(), kAPIKey);

  Result recovered;
  ASSERT_TRUE(h.Recover(&recovered, refused).ok());
  EXPECT_TRUE(recovered.enrolled);
  EXPECT_FALSE(recovered.fresh);
  EXPECT_EQ(recovered.api_key, kAPIKey);
  EXPECT_EQ(recovered.identity.agent_id, "agt_300");
  EXPECT_EQ(recovered.identity.server_id, "srv_400");
  EXPECT_EQ(h.Bodies().size(), 2u);
  EXPECT_EQ(h.StoredKey(), kAPIKey);
  EXPECT_TRUE(Exists(h.paths_.CredentialMeta));
  EXPECT_EQ(
      h.LoggedContaining("the stored API key is not the one the controller refused; taking it up"),
      1);

  // Refused in turn, it goes, and the machine registers again.
  h.ReplyJson(200, Authorized());
  ASSERT_TRUE(h.Recover(&recovered).ok());
  EXPECT_TRUE(recovered.fresh);
  EXPECT_EQ(h.Bodies().size(), 3u);
}

// Set on the thread of a registration run by hand.
thread_local bool t_by_hand = false;

// Flags that threads of a test raise and wait for.
class Signals {
 public:
  void Raise(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    raised_[name] = true;
    cv_.notify_all();
  }
  // Waits until one of `names` is raised; false when none is within a
  // minute (a guard against a hang, not a timing).
  bool WaitAny(std::initializer_list<std::string> names) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      for (const std::string& n : names) {
        if (raised_[n]) return true;
      }
      return false;
    });
  }
  bool Raised(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return raised_[name];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> raised_;
};

// The service recovers from a refused key while a registration run by hand
// is storing its pair; the controller revokes the old key as it issues each
// new one. The hand's registration is held before it stores its key until
// the service's registration is under way (or waits for its turn), and
// before it moves its identifiers in until the service is done (or waits):
// whatever the order, the stored identifiers are those of the stored key.
TEST(Recover, BesideARegistrationByHandLeavesOnePairWhole) {
  Harness h;
  std::mutex issued_mu;
  std::map<std::string, std::string> issued;  // key -> agent_id
  int requests = 0;
  Signals s;
  h.fc_.Handle("POST", kEnroll, [&](const RecordedRequest&) {
    std::string agent_id, key;
    {
      std::lock_guard<std::mutex> lock(issued_mu);
      ++requests;
      agent_id = "agt_" + std::to_string(100 * requests);
      key = "tvk_live_key_number_" + std::to_string(requests) + "_0123456789abcdef";
      issued[key] = agent_id;
    }
    const int n = requests;  // written on this thread only
    if (n == 3) {
      // The service's registration: answered once the hand's key is stored.
      s.Raise("service registering");
      EXPECT_TRUE(s.WaitAny({"hand storing identifiers"}));
    }
    return ScriptedReply::Json(200, R"({"agent_id":")" + agent_id +
                                        R"(","server_id":"srv_1","api_key":")" + key + R"("})");
  });
  Result first;
  ASSERT_TRUE(h.Ensure(&first).ok());
  const std::string refused = first.api_key;

  internal::SetLockWaitForTesting([&] { s.Raise("service waiting"); });
  int hand_stores = 0;
  internal::SetBeforeStoreForTesting([&](const std::string&) -> Error {
    if (!t_by_hand) return Error();
    ++hand_stores;
    if (hand_stores == 2) {  // the key
      s.Raise("hand storing key");
      EXPECT_TRUE(s.WaitAny({"service registering", "service waiting"}));
    } else if (hand_stores == 3) {  // the identifiers, moved in
      s.Raise("hand storing identifiers");
      EXPECT_TRUE(s.WaitAny({"service done", "service waiting"}));
    }
    return Error();
  });
  struct Restore {
    ~Restore() {
      internal::SetLockWaitForTesting(nullptr);
      internal::SetBeforeStoreForTesting(nullptr);
    }
  } restore;

  Result by_hand, by_service;
  Error hand_err, service_err;
  std::thread hand([&] {
    t_by_hand = true;
    hand_err = enroll::RegisterAgain(Context::Background(), nullptr, h.cfg_, h.paths_, &by_hand);
  });
  ASSERT_TRUE(s.WaitAny({"hand storing key"}));
  std::thread service([&] {
    service_err =
        enroll::Recover(Context::Background(), nullptr, h.cfg_, h.paths_, refused, &by_service);
    s.Raise("service done");
  });
  hand.join();
  service.join();
  ASSERT_TRUE(hand_err.ok()) << hand_err.message();
  ASSERT_TRUE(service_err.ok()) << service_err.message();

  // One pair, whole, in the files and in the next start.
  const std::string stored_key = h.StoredKey();
  std::lock_guard<std::mutex> lock(issued_mu);
  ASSERT_EQ(issued.count(stored_key), 1u);
  EXPECT_EQ(h.StoredIdentity().agent_id, issued[stored_key]);
  EXPECT_FALSE(h.StoredIdentity().pending.has_value());
  EXPECT_EQ(by_service.identity.agent_id, issued[by_service.api_key]);
  Result next;
  ASSERT_TRUE(h.Ensure(&next).ok());
  EXPECT_EQ(next.api_key, stored_key);
  EXPECT_EQ(next.identity.agent_id, issued[stored_key]);
  // The service took up the hand's key, and sent nothing of its own.
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(s.Raised("service waiting"));
}

// A registration under other identifiers stopped at any point, as by a
// crash, leaves the old identifiers with the old key or the new with the
// new: the identifiers wait beside the ones in use until their key is
// stored, and a load after the key was stored takes them up.
TEST(RegisterAgain, StoppedAtAnyPointLeavesOnePairWhole) {
  struct Case {
    const char* name;
    int stop_at;  // the store, counted from 1, at which the registration stops
    bool new_pair;
  };
  const Case cases[] = {
      {"before the identifiers are stored beside", 1, false},
      {"before the key is stored", 2, false},
      {"before the identifiers take their place", 3, true},
  };
  const std::string new_key = "tvk_live_new_key_of_the_other_record_01";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ReplyJson(200, Authorized());
    Result r;
    ASSERT_TRUE(h.Ensure(&r).ok());
    h.ReplyJson(200,
                R"({"agent_id":"agt_300","server_id":"srv_400","api_key":")" + new_key + R"("})");
    int stores = 0;
    internal::SetBeforeStoreForTesting([&](const std::string&) -> Error {
      if (++stores >= c.stop_at) return Error::New("stopped");
      return Error();
    });
    (void)h.RegisterAgain(&r);
    internal::SetBeforeStoreForTesting(nullptr);
    ASSERT_GE(stores, c.stop_at);

    // The next start: one pair, whole, and no request.
    Result next;
    ASSERT_TRUE(h.Ensure(&next).ok());
    EXPECT_EQ(h.Bodies().size(), 2u);
    EXPECT_TRUE(next.enrolled);
    EXPECT_EQ(next.api_key, c.new_pair ? new_key : kAPIKey);
    EXPECT_EQ(next.identity.agent_id, c.new_pair ? "agt_300" : "agt_100");
    EXPECT_EQ(next.identity.server_id, c.new_pair ? "srv_400" : "srv_200");
    EXPECT_EQ(h.StoredIdentity().agent_id, next.identity.agent_id);
    EXPECT_EQ(h.StoredIdentity().pending.has_value(), !c.new_pair && c.stop_at > 1);
  }
}

// Without a key in use, a registration waiting for approval names the
// server at once; beside a key in use its identifiers wait, and the
// authorized registration that brings their key moves them in.
TEST(RegisterAgain, PendingIdentifiersWaitBesideAKeyInUse) {
  Harness h;
  h.ReplyJson(200, Authorized());
  Result r;
  ASSERT_TRUE(h.Ensure(&r).ok());
  h.ReplyJson(200,
              R"({"agent_id":"agt_300","server_id":"srv_400","authorization_state":"pending"})");
  ASSERT_TRUE(h.RegisterAgain(&r).ok());
  EXPECT_FALSE(r.enrolled);
  EXPECT_EQ(r.identity.agent_id, "agt_100");
  ASSERT_TRUE(r.identity.pending.has_value());
  EXPECT_EQ(r.identity.pending->agent_id, "agt_300");
  EXPECT_EQ(r.identity.pending->server_id, "srv_400");
  EXPECT_EQ(h.StoredIdentity(), r.identity);
  EXPECT_EQ(h.StoredKey(), kAPIKey);

  Result next;
  ASSERT_TRUE(h.Ensure(&next).ok());
  EXPECT_EQ(next.api_key, kAPIKey);
  EXPECT_EQ(next.identity.agent_id, "agt_100");

  const std::string new_key = "tvk_live_new_key_of_the_other_record_01";
  h.ReplyJson(200,
              R"({"agent_id":"agt_300","server_id":"srv_400","api_key":")" + new_key + R"("})");
  ASSERT_TRUE(h.RegisterAgain(&r).ok());
  EXPECT_TRUE(r.enrolled);
  ASSERT_TRUE(r.replaced_identity.has_value());
  EXPECT_EQ(r.replaced_identity->agent_id, "agt_100");
  EXPECT_EQ(h.StoredIdentity().agent_id, "agt_300");
  EXPECT_EQ(h.StoredIdentity().server_id, "srv_400");
  EXPECT_FALSE(h.StoredIdentity().pending.has_value());
  EXPECT_EQ(h.StoredKey(), new_key);
}

// ---- Secrets stay protected --------------------------------------------------------

TEST(Ensure, NeitherTheKeyNorThePendingSecretAppearInTheClear) {
  Harness h;
  h.ReplyJson(200, R"({"agent_id":"agt_1","authorization_state":"pending"})");
  h.ReplyJson(200, Authorized());
  h.ReplyJson(200, R"({"agent_id":"agt_1","server_id":"srv_1","api_key":")" + kAPIKey +
                       R"(","authorization_state":"authorized","extra":{"api_key":")" + kAPIKey +
                       R"("}})");
  Result r;
  ASSERT_TRUE(h.Ensure(&r).ok());
  ASSERT_TRUE(h.Ensure(&r).ok());
  ASSERT_TRUE(r.enrolled);
  Result again;
  Error err = h.Recover(&again);  // the third reply is accepted and stored again
  ASSERT_TRUE(err.ok()) << err.message();
  const std::string secret = h.Bodies().at(0).at("pending_secret");
  ASSERT_FALSE(secret.empty());

  // Every file under the data directory, protected forms included.
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(h.paths_.DataDir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string content = testing::ReadFile(e.path());
    EXPECT_EQ(content.find(kAPIKey), std::string::npos) << e.path();
    EXPECT_EQ(content.find(secret), std::string::npos) << e.path();
    EXPECT_EQ(content.find(secret.substr(12)), std::string::npos) << e.path();
  }
  EXPECT_GE(files, 4);  // identity, credential, metadata, pending secret
  ASSERT_FALSE(h.lines_.empty());
  for (const std::string& line : h.lines_) {
    EXPECT_EQ(line.find(kAPIKey), std::string::npos) << line;
    EXPECT_EQ(line.find(secret.substr(12)), std::string::npos) << line;
  }
}

// ---- Helpers -----------------------------------------------------------------------

TEST(EnsurePendingSecret, KeepsAStoredSecretAndReplacesAShortOne) {
  secrets::MachineTestEnv env;
  const std::string path = env.dir().Join("pending-secret.dpapi");
  auto first = internal::EnsurePendingSecret(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(std::regex_match(*first, std::regex("tav_pending_[A-Za-z0-9_-]{43}"))) << *first;
  auto stored = secrets::UnprotectFromFile(path);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, *first);
  auto second = internal::EnsurePendingSecret(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);

  ASSERT_TRUE(secrets::ProtectToFile(path, std::string(31, 's')).ok());
  auto replaced = internal::EnsurePendingSecret(path);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->size(), 55u);
  EXPECT_NE(*replaced, *first);

  ASSERT_TRUE(secrets::ProtectToFile(path, std::string(32, 's')).ok());
  auto kept = internal::EnsurePendingSecret(path);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, std::string(32, 's'));
}

TEST(EnsurePendingSecret, WriteFailureIsReported) {
  secrets::MachineTestEnv env;
  auto r = internal::EnsurePendingSecret(env.dir().Join("missing-folder/pending-secret.dpapi"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(StartsWith(r.error().message(), "protect pending registration secret: "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("tav_pending_"), std::string::npos);
}

TEST(ValidateAssignedAgentUID, AcceptsBoundaryLengths) {
  for (const std::string& uid :
       {std::string(8, 'a'), std::string(128, 'b'), std::string("a b c d e")}) {
    auto r = internal::ValidateAssignedAgentUID(uid);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, uid);
  }
}

TEST(SafeJSON, RemovesEveryAPIKeyAndQuotes) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"top level", R"({"b":1,"api_key":"k1","a":"x"})", R"("{\"a\":\"x\",\"b\":1}")"},
      {"nested and in arrays",
       R"({"data":{"api_key":"k2","list":[{"api_key":"k3","n":1}]},"api_key":"k4"})",
       R"("{\"data\":{\"list\":[{\"n\":1}]}}")"},
      {"not JSON", "oops\r\nline", R"("oops\r\nline")"},
      {"cut-off JSON with a key", R"({"a":1,"API_KEY":"k5)", R"("{\"a\":1,\"[removed]")"},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::SafeJSON(c.body), c.want);
  }
  // Cut to 300 bytes before quoting.
  std::string big = std::string(1000, 'z');
  EXPECT_EQ(internal::SafeJSON(big), Quote(std::string(300, 'z')));
}

TEST(ContextWithEnrollmentTimeout, LimitsToFortyFiveSecondsAndFollowsTheParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  const auto before = Context::Clock::now();
  auto [ctx, cancel] = ContextWithEnrollmentTimeout(parent);
  const auto after = Context::Clock::now();
  ScopedCancel done(cancel);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GE(*ctx.Deadline(), before + std::chrono::seconds(45));
  EXPECT_LE(*ctx.Deadline(), after + std::chrono::seconds(45));
  EXPECT_FALSE(ctx.Done());
  cancel_parent();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ContextCanceled()));
}

TEST(Ensure, EndsWhenTheContextIsCancelled) {
  Harness h;
  ScriptedReply slow = ScriptedReply::Json(200, Authorized());
  slow.delay = std::chrono::seconds(30);
  h.Reply(slow);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result r;
  Error err = enroll::Ensure(ctx, h.LogTo(), h.cfg_, h.paths_, &r);
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(r.enrolled);
  EXPECT_FALSE(Exists(h.paths_.CredentialFile));
}

}  // namespace
}  // namespace tavrune::enroll
