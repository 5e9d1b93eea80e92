/*
 * Drives Main through a Recorder whose Operations lambdas note which operation ran, with which
 * config and flag values, and hand back a preset Error, status or service snapshot. RunMain puts a
 * program path in front of the arguments and captures both streams, so each test checks the exit
 * code, what was called and the exact text on out and err. Table tests cover command words, help
 * requests and refused flag values; the status tests compare PrintStatus output byte for byte,
 * including the escaping of stored texts. The last two tests use DefaultOperations against a fake
 * controller and against the platform's service manager.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fspath.h"
#include "base/version.h"
#include "client/endpoints.h"
#include "model/json_helpers.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/service_manager.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace tavrune::agentcli {
namespace {

using namespace std::chrono_literals;

// Records which operation ran with which arguments.
struct Recorder {
  // Stays empty when no operation ran, which is how help requests and refused flags are shown to
  // run nothing.
  std::string called;
  std::string config;
  bool once = false;
  std::chrono::nanoseconds duration{};
  std::chrono::nanoseconds timeout{};
  // Returned by every operation that returns an Error; read_status returns it instead of `status`
  // when it is set.
  Error result;
  // What read_status hands back when `result` holds no error.
  model::Status status;
  appstate::ServiceSnapshot service;
  // Returned by ops.program_data; InstalledConfigPath turns it into the default config of service
  // and install-service, and nullopt gives "config/agent.yaml".
  std::optional<std::string> program_data;

  // Every lambda captures `this`, so the Recorder must outlive the returned Operations; RunMain
  // builds them inside the Main call, where that holds.
  Operations Ops() {
    Operations ops;
    ops.run = [this](const std::string& c, bool o, std::chrono::nanoseconds d) {
      // The comma operator sets several fields in one statement; `called` uses the command word,
      // except "service" for run_service.
      called = "run", config = c, once = o, duration = d;
      return result;
    };
    ops.run_service = [this](const std::string& c) {
      called = "service", config = c;
      return result;
    };
    ops.install_service = [this](const std::string& c, std::ostream&) {
      called = "install-service", config = c;
      return result;
    };
    ops.uninstall_service = [this](std::ostream&) {
      called = "uninstall-service";
      return result;
    };
    ops.register_now = [this](const std::string& c, std::chrono::nanoseconds t, std::ostream&) {
      called = "register", config = c, timeout = t;
      return result;
    };
    ops.collect_now = [this](const std::string& c, std::chrono::nanoseconds t) {
      called = "collect-now", config = c, timeout = t;
      return result;
    };
    // The explicit return type is needed because the two returns have different types, an Error
    // and a Status, and both must become one Result.
    ops.read_status = [this](const std::string& c) -> Result<model::Status> {
      called = "status", config = c;
      // An Error tests true when it carries a failure, the same test Finish uses, so a set
      // `result` turns status into a failed command.
      if (result) return result;
      return status;
    };
    ops.print_config = [this](const std::string& c, std::ostream&) {
      called = "print-config", config = c;
      return result;
    };
    // Cannot fail: a snapshot carries its own error text, which PrintServiceStatus shows.
    ops.read_service_snapshot = [this] {
      called = "service-status";
      return service;
    };
    ops.reset_enrollment = [this](const std::string& c) {
      called = "reset-enrollment", config = c;
      return result;
    };
    ops.program_data = [this] { return program_data; };
    return ops;
  }
};

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Taken by value so the insert does not change the caller's list; the path has a directory so the
// usage line shows only "tavrune-agent.exe".
Outcome RunMain(Recorder& rec, std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/tavrune/tavrune-agent.exe");
  std::ostringstream out, err;
  int code = Main(args, rec.Ops(), out, err);
  return {code, out.str(), err.str()};
}

// An empty argument list means run; any other unknown word, including "" or "STATUS" in the wrong
// case, exits 1 with nothing called.
TEST(CliTest, CommandTable) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string called;
    std::string config;
  } cases[] = {
      {{}, 0, "run", "config/agent.yaml"},
      {{"run", "-once", "-duration", "2m"}, 0, "run", "config/agent.yaml"},
      {{"run", "--config=x.yaml"}, 0, "run", "x.yaml"},
      {{"service"}, 0, "service", "config/agent.yaml"},
      {{"install-service", "-config", "c.yaml"}, 0, "install-service", "c.yaml"},
      {{"uninstall-service", "--bogus"}, 0, "uninstall-service", ""},
      {{"register"}, 0, "register", "config/agent.yaml"},
      {{"collect-now", "-timeout", "10s"}, 0, "collect-now", "config/agent.yaml"},
      {{"status"}, 0, "status", "config/agent.yaml"},
      {{"print-config", "-config", "p.yaml"}, 0, "print-config", "p.yaml"},
      {{"service-status", "anything"}, 0, "service-status", ""},
      {{"reset-enrollment", "-force"}, 0, "reset-enrollment", "config/agent.yaml"},
      {{"reset-enrollment"}, 1, "", ""},
      {{"reset-enrollment", "-force=false"}, 1, "", ""},
      {{"version", "extra", "--args"}, 0, "", ""},
      {{"STATUS"}, 1, "", ""},
      {{""}, 1, "", ""},
      // Only no argument at all means run: flags need their command word.
      {{"--config", "x.yaml"}, 1, "", ""},
      {{"run", "-nope"}, 2, "", ""},
      {{"collect-now", "-timeout", "soon"}, 2, "", ""},
      // A time limit that has passed before the start changes nothing.
      {{"register", "-timeout", "0s"}, 2, "", ""},
      {{"register", "-timeout=-5s"}, 2, "", ""},
      {{"collect-now", "--timeout", "0"}, 2, "", ""},
      {{"register", "-timeout", "1ms"}, 0, "register", "config/agent.yaml"},
      {{"register", "-h"}, 0, "", ""},
      {{"status", "--help"}, 0, "", ""},
  };
  // The label joins the arguments in brackets, so a failing case names itself, e.g.
  // "[run][-nope]".
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    Recorder rec;
    Outcome o = RunMain(rec, c.args);
    EXPECT_EQ(o.code, c.code) << label << " err=" << o.err;
    EXPECT_EQ(rec.called, c.called) << label;
    EXPECT_EQ(rec.config, c.config) << label;
  }
}

// A help request after any command word prints that command's help, exits
// 0 and runs nothing: not even a command that takes no flags, nor a request
// written after an argument that ends the flags.
TEST(CliTest, HelpAfterAnyCommandWordChangesNothing) {
  // Main scans every argument for a help request before parsing, so "/?" after "--" or after a
  // non-flag word still counts; commands with flags then parse just "-h".
  const struct {
    std::vector<std::string> args;
    const char* help;  // in the printed help
  } cases[] = {
      {{"uninstall-service", "-h"}, "Usage of uninstall-service:"},
      {{"uninstall-service", "/?"}, "Usage of uninstall-service:"},
      {{"uninstall-service", "now", "--help"}, "Usage of uninstall-service:"},
      {{"service-status", "--help"}, "Usage of service-status:"},
      {{"version", "-h"}, "Usage of version:"},
      {{"run", "/?"}, "-duration duration"},
      {{"run", "extra", "-h"}, "-once\n"},
      {{"service", "-h"}, "Usage of service:"},
      {{"install-service", "/?"}, "Usage of install-service:"},
      {{"register", "-config", "c.yaml", "/?"}, "registration timeout"},
      {{"collect-now", "-help"}, "collection timeout"},
      {{"status", "-json", "/?"}, "print raw JSON"},
      {{"print-config", "-h"}, "Usage of print-config:"},
      {{"reset-enrollment", "-force", "-h"}, "reset without confirmation"},
      {{"reset-enrollment", "--force", "--", "/?"}, "reset without confirmation"},
  };
  // Help goes to err only; out must stay empty and nothing may run.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    Recorder rec;
    Outcome o = RunMain(rec, c.args);
    EXPECT_EQ(o.code, 0) << label << " err=" << o.err;
    EXPECT_EQ(rec.called, "") << label;
    EXPECT_NE(o.err.find(c.help), std::string::npos) << label << " err=" << o.err;
    EXPECT_EQ(o.out, "") << label;
  }
}

// run refuses a negative duration after parsing, with the flag package's message form and exit 2,
// while 0s means no limit and runs.
TEST(CliTest, BadRunDurationIsRefusedAsAFlagValue) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* err;
  } cases[] = {
      {{"run", "--duration", "-5s"},
       2,
       "invalid value \"-5s\" for flag -duration: must not be negative\n"},
      {{"run", "-duration=-1ns"}, 2, "invalid value \"-1ns\" for flag -duration"},
      {{"run", "-duration", "0s"}, 0, ""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Outcome o = RunMain(rec, c.args);
    EXPECT_EQ(o.code, c.code) << c.args.back();
    EXPECT_EQ(rec.called, c.code == 0 ? "run" : "") << c.args.back();
    // rfind with position 0 only matches at the start, so this checks that err begins with the
    // expected text.
    EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
  }
}

// register takes the 45s default from Main when -timeout is not given.
TEST(CliTest, FlagsReachTheOperation) {
  Recorder rec;
  EXPECT_EQ(RunMain(rec, {"run", "-once", "-duration", "90s"}).code, 0);
  EXPECT_TRUE(rec.once);
  EXPECT_EQ(rec.duration, 90s);
  Recorder reg;
  EXPECT_EQ(RunMain(reg, {"register"}).code, 0);
  EXPECT_EQ(reg.timeout, 45s);
}

// The empty word is quoted as "" and the program name is cut at its last slash or backslash by
// LastPathElement.
TEST(CliTest, VersionAndUnknownCommandTexts) {
  Recorder rec;
  Outcome v = RunMain(rec, {"version", "x"});
  EXPECT_EQ(v.out, std::string(kAgentVersion) + "\n");
  Outcome u = RunMain(rec, {""});
  EXPECT_EQ(u.err,
            "unknown command \"\"\nusage: tavrune-agent.exe [run|service|install-service|"
            "uninstall-service|status|collect-now|print-config|service-status|reset-enrollment|"
            "register|version]\n");
  // reset-enrollment without -force fails through Finish, so the message is one line and the exit
  // code is 1.
  Outcome r = RunMain(rec, {"reset-enrollment"});
  EXPECT_EQ(r.err, "reset-enrollment requires --force\n");
}

// A value that is not a duration fails in FlagSet::Parse; ParseFlags prints the problem, then the
// flag list with the 45s default, and returns 2.
TEST(CliTest, BadFlagPrintsProblemAndFlagList) {
  Recorder rec;
  Outcome o = RunMain(rec, {"collect-now", "-timeout", "soon"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("invalid value \"soon\" for flag -timeout"), std::string::npos);
  EXPECT_NE(o.err.find("-timeout duration\n    \tcollection timeout (default 45s)"),
            std::string::npos);
  EXPECT_TRUE(o.out.empty());
}

// 0s passes parsing but fails the check for a positive timeout, so the message comes first and the
// usage after it.
TEST(CliTest, TimeoutMustBePositive) {
  Recorder rec;
  Outcome o = RunMain(rec, {"register", "-timeout", "0s"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(rec.called, "");
  EXPECT_EQ(o.err.rfind("invalid value \"0s\" for flag -timeout: must be positive\n", 0), 0u)
      << o.err;
  EXPECT_NE(o.err.find("registration timeout (default 45s)"), std::string::npos) << o.err;
}

// read_status returns the preset error, Finish prints its message on one line and exits 1, and
// PrintStatus never runs.
TEST(CliTest, FailedCommandPrintsErrorAndExitsOne) {
  Recorder rec;
  rec.result = Error::New("open status: no such file");
  Outcome o = RunMain(rec, {"status"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "open status: no such file\n");
  EXPECT_TRUE(o.out.empty());
}

// Forward slashes and the trailing slash of "D:/Data/" come out as single backslashes, as
// winpath::Join builds the path.
TEST(CliTest, InstalledConfigPathFollowsProgramData) {
  EXPECT_EQ(InstalledConfigPath(std::nullopt), "config/agent.yaml");
  EXPECT_EQ(InstalledConfigPath(std::string()), "config/agent.yaml");
  EXPECT_EQ(InstalledConfigPath(std::string("C:\\ProgramData")),
            "C:\\ProgramData\\Tavrune\\Agent\\config\\agent.yaml");
  EXPECT_EQ(InstalledConfigPath(std::string("D:/Data/")),
            "D:\\Data\\Tavrune\\Agent\\config\\agent.yaml");
  Recorder rec;
  rec.program_data = "C:\\ProgramData";
  RunMain(rec, {"service"});
  EXPECT_EQ(rec.config, "C:\\ProgramData\\Tavrune\\Agent\\config\\agent.yaml");
}

// With no times set, Started prints kZeroTimeText and the others a dash; "%-12s " pads
// "Collection:" (11 chars) to 12, giving two spaces before the dash, while the 13-char "Upload
// retry:" gets no padding.
TEST(CliTest, StatusLinesWithoutTimesOrErrors) {
  Recorder rec;
  rec.status.agent_version = "1.14.2";
  rec.status.queue_depth = 3;
  rec.status.spool_bytes = 1200;
  Outcome o = RunMain(rec, {"status"});
  EXPECT_EQ(o.out,
            "Tavrune Agent 1.14.2\n"
            "Agent ID:     -\n"
            "Server ID:    -\n"
            "Controller:   -\n"
            "Started:      0001-01-01T00:00:00Z\n"
            "Queue depth:  3\n"
            "Spool bytes:  1200\n"
            "Quarantined:  0 batch(es), 0 metadata bytes (0 original payload bytes)\n"
            "Upload retry: -\n"
            "Collection:  -\n"
            "Heartbeat:   -\n"
            "Upload:      -\n");
}

// The .5 second of started_at is not printed, an empty update kind prints as "upgrade", and with
// no offsets stored every time shows as Z.
TEST(CliTest, StatusLinesWithTimesErrorsAndCollectorErrors) {
  Recorder rec;
  model::Status& s = rec.status;
  s.agent_version = "1.14.2";
  s.agent_id = "agt-1";
  s.server_id = "srv-9";
  s.controller_url = "https://ctl.example";
  s.started_at = ParseRFC3339("2026-12-14T09:00:00.5Z");
  s.last_collection = ParseRFC3339("2026-12-14T09:01:00Z");
  s.last_heartbeat = ParseRFC3339("2026-12-14T09:02:00Z");
  s.last_heartbeat_error = "clock skew 130s";
  s.last_upload = ParseRFC3339("2026-12-14T09:03:00Z");
  s.last_upload_error = "controller returned 503";
  s.next_upload_retry_at = ParseRFC3339("2026-12-14T09:04:00Z");
  s.quarantined_batches = 2;
  s.quarantined_bytes = 300;
  s.quarantined_original_bytes = 9000;
  s.collector_errors = {{"cpu", "boom"}};
  model::UpdateStatus update;
  update.state = "failed";
  update.target_version = "9.9.9";
  update.error = "package signature verification failed: untrusted";
  s.update = update;
  Outcome o = RunMain(rec, {"status"});
  EXPECT_EQ(o.out,
            "Tavrune Agent 1.14.2\n"
            "Agent ID:     agt-1\n"
            "Server ID:    srv-9\n"
            "Controller:   https://ctl.example\n"
            "Started:      2026-12-14T09:00:00Z\n"
            "Queue depth:  0\n"
            "Spool bytes:  0\n"
            "Quarantined:  2 batch(es), 300 metadata bytes (9000 original payload bytes)\n"
            "Upload retry: 2026-12-14T09:04:00Z\n"
            "Collection:  2026-12-14T09:01:00Z\n"
            "Heartbeat:   2026-12-14T09:02:00Z\n"
            "Heartbeat err: clock skew 130s\n"
            "Upload:      2026-12-14T09:03:00Z\n"
            "Upload err:   controller returned 503\n"
            "Update:       upgrade to 9.9.9: failed\n"
            "Update err:   package signature verification failed: untrusted\n"
            "Collector errors:\n"
            "  cpu: boom\n");
}

// Decoding records each time's offset in time_offsets, and PrintStatus shows the time at that
// offset; "+00:00" has offset 0 and so prints as Z.
TEST(CliTest, StatusTimesKeepTheirOwnOffset) {
  Recorder rec;
  Result<model::Status> decoded = model::Decode<model::Status>(R"({
    "agent_version": "1.14.2",
    "started_at": "2026-12-14T11:00:00.5+02:00",
    "last_collection": "2026-12-14T04:01:00-05:30",
    "last_heartbeat": "2026-12-14T09:02:00Z",
    "last_upload": "2026-12-14T09:03:00+00:00",
    "next_upload_retry_at": "2026-12-14T23:04:00+14:00"
  })");
  // Decoding must succeed, or every later check would test an empty status.
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  rec.status = *decoded;
  Outcome o = RunMain(rec, {"status"});
  EXPECT_NE(o.out.find("Started:      2026-12-14T11:00:00+02:00\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Upload retry: 2026-12-14T23:04:00+14:00\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Collection:  2026-12-14T04:01:00-05:30\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Heartbeat:   2026-12-14T09:02:00Z\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Upload:      2026-12-14T09:03:00Z\n"), std::string::npos) << o.out;
}

// Stored texts (a proxy's 5xx body, a controller's reply) print as the log
// writes them: each on its own one line, no raw control byte reaching the
// terminal and no forged line.
TEST(CliTest, StatusTextsPrintEscapedOnOneLine) {
  // The JSON escapes decode to raw control bytes; OneLogLine prints them as \x1b, \x07, \r and \n,
  // so each value stays on its own line.
  Recorder rec;
  Result<model::Status> decoded = model::Decode<model::Status>(R"({
    "agent_id": "agt\u001b]0;owned\u0007-1",
    "server_id": "srv\r9",
    "controller_url": "https://ctl.example/\u001b[2J",
    "agent_version": "1.14.2\u0007",
    "started_at": "2026-12-14T09:00:00Z",
    "last_heartbeat_error": "bad gateway\u001b[2J\u001b[H\u0007",
    "last_upload": "2026-12-14T09:03:00Z",
    "last_upload_error": "controller returned 502: <html>\r\nUpload:      2099-01-01T00:00:00Z",
    "collector_errors": {"cpu\u001b[31m": "boom\nDisk:  fine\u0007"},
    "update": {"kind": "upgrade\u0007", "state": "failed\r", "target_version": "9.9.9\u001b[1m",
               "error": "bad\u001b[0m\nsignature", "updated_at": "2026-12-14T09:00:00Z"}
  })");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  rec.status = *decoded;
  Outcome o = RunMain(rec, {"status"});
  EXPECT_EQ(o.code, 0);
  // The expected text spells every escape out, so the forged "Upload:" line inside the upload
  // error stays part of the "Upload err:" line.
  EXPECT_EQ(o.out,
            "Tavrune Agent 1.14.2\\x07\n"
            "Agent ID:     agt\\x1b]0;owned\\x07-1\n"
            "Server ID:    srv\\r9\n"
            "Controller:   https://ctl.example/\\x1b[2J\n"
            "Started:      2026-12-14T09:00:00Z\n"
            "Queue depth:  0\n"
            "Spool bytes:  0\n"
            "Quarantined:  0 batch(es), 0 metadata bytes (0 original payload bytes)\n"
            "Upload retry: -\n"
            "Collection:  -\n"
            "Heartbeat:   -\n"
            "Heartbeat err: bad gateway\\x1b[2J\\x1b[H\\x07\n"
            "Upload:      2026-12-14T09:03:00Z\n"
            "Upload err:   controller returned 502: <html>\\r\\nUpload:      2099-01-01T00:00:00Z\n"
            "Update:       upgrade\\x07 to 9.9.9\\x1b[1m: failed\\r\n"
            "Update err:   bad\\x1b[0m\\nsignature\n"
            "Collector errors:\n"
            "  cpu\\x1b[31m: boom\\nDisk:  fine\\x07\n");
  // No control byte but the line feeds that end the lines.
  for (char c : o.out) {
    // Every byte of the output must be a line feed or a printable byte, with DEL (0x7F) excluded
    // as well.
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (b >= 0x20 && b != 0x7F)) << "raw byte " << int(b) << " in " << o.out;
  }
  // Only the real upload time starts a line.
  EXPECT_EQ(o.out.find("\nUpload:      2099"), std::string::npos);
}

// -json dumps model::ToJson indented by 2; an unset time such as last_upload is left out, while a
// zero count like quarantined_batches is kept.
TEST(CliTest, StatusJsonIsIndentedRecord) {
  Recorder rec;
  rec.status.agent_version = "1.14.2";
  rec.status.started_at = ParseRFC3339("2026-12-14T09:00:00Z");
  Outcome o = RunMain(rec, {"status", "-json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.substr(0, 4), "{\n  ");
  EXPECT_NE(o.out.find("\"agent_version\": \"1.14.2\""), std::string::npos);
  EXPECT_EQ(o.out.find("last_upload"), std::string::npos);
  EXPECT_NE(o.out.find("\"quarantined_batches\": 0"), std::string::npos);
}

// With installed set, state and start mode are printed, or dashes, and the error is not; without
// it, an error gives "unavailable (...)", and no error gives "not installed".
TEST(CliTest, ServiceStatusLayouts) {
  struct Case {
    appstate::ServiceSnapshot snap;
    std::string want;
  } cases[] = {
      {{"TavruneAgent", "Not installed", "", false, false, ""},
       "Service:   TavruneAgent\nStatus:    not installed\n"},
      {{"TavruneAgent", "Running", "Automatic", true, true, ""},
       "Service:   TavruneAgent\nStatus:    Running\nStart:     Automatic\n"},
      {{"TavruneAgent", "", "", true, false, "query service: denied"},
       "Service:   TavruneAgent\nStatus:    -\nStart:     -\n"},
      {{"TavruneAgent", "", "", false, false, "connect service manager: denied"},
       "Service:   TavruneAgent\nStatus:    unavailable (connect service manager: denied)\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    PrintServiceStatus(out, c.snap);
    EXPECT_EQ(out.str(), c.want);
  }
}

// What a controller or a proxy in front of it says reaches the terminal as
// the log writes it: one line, no escape sequence, no bell, no forged line.
TEST(CliTest, ControllerTextsArePrintedOnOneEscapedLine) {
  // Holds escape sequences, a bell and a line feed followed by a forged result line, all of which
  // must print escaped.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\nregistration_state=authorized";
  struct Case {
    const char* name;
    testing::ScriptedReply reply;
    int code;
    std::string want;  // a part of the output (exit 0) or the error (exit 1)
  };
  // The 200 reply puts the text in authorization_state, which register prints as its result line
  // on out; the 502 page makes register fail, and its body shows in the error on err.
  const Case cases[] = {
      {"pending state",
       testing::ScriptedReply::Json(
           200, nlohmann::json{{"agent_id", "agt_1"}, {"authorization_state", hostile}}.dump()),
       0, "registration_state=\\x1b]0;owned\\x07\\x1b[2J\\nregistration_state=authorized"},
      {"proxy error page", testing::ScriptedReply::Text(502, "<html>" + hostile + "</html>"), 1,
       "returned 502 Bad Gateway: <html>\\x1b]0;owned\\x07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    platform::SetEnv("TAVRUNE_MACHINE_KEY_FILE", dir.Join("machine.key"));
    testing::FakeController controller;
    controller.InstallAgentDefaults();
    // The scripted reply answers the agent's POST to the enroll path; InstallAgentDefaults is
    // called for the controller's other requests.
    controller.Enqueue("POST", std::string(client::kEnrollPath), c.reply);
    ASSERT_TRUE(controller.Start().ok());
    // A minimal config pointing at the fake controller, with data_dir relative to the file and apm
    // disabled.
    const std::string config =
        dir.WriteFile("agent.yaml", "controller_url: " + controller.base_url() +
                                        "\ndata_dir: data\napm:\n  enabled: false\n");
    std::ostringstream out, err;
    int code =
        Main({"tavrune-agent", "register", "--config", config}, DefaultOperations(), out, err);
    EXPECT_EQ(code, c.code) << err.str();
    const std::string printed = c.code == 0 ? out.str() : err.str();
    // The stream not used for the result must stay empty: out on failure, err on success.
    EXPECT_TRUE(c.code == 0 ? err.str().empty() : out.str().empty());
    EXPECT_NE(printed.find(c.want), std::string::npos) << printed;
    ASSERT_FALSE(printed.empty());
    // Exactly one line feed, at the very end, so the printed text cannot end early or add a line
    // of its own.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
    // Every byte before the final line feed must be printable, with no control byte and no DEL.
    for (char ch : printed.substr(0, printed.size() - 1)) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << printed;
    }
  }
}

// Without a service control manager the service commands fail before
// anything is written.
TEST(CliTest, ServiceInstallationIsWindowsOnly) {
  // The test expects both commands to fail, which only holds where no service control manager is
  // present.
  if (platform::ServiceManagerAvailable()) GTEST_SKIP() << "this system has a service manager";
  testing::TempDir dir;
  std::string config = dir.Join("config/agent.yaml");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"install-service", "--config", config},
        std::vector<std::string>{"uninstall-service"}}) {
    args.insert(args.begin(), "tavrune-agent");
    std::ostringstream out, err;
    int code = Main(args, DefaultOperations(), out, err);
    // install-service and uninstall-service each fail with exit 1, and their message names the
    // command.
    EXPECT_EQ(code, 1) << args[1];
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find(args[1] + " is a Windows service operation"), std::string::npos)
        << err.str();
  }
  // The failure comes before anything is written, so the config file in the temporary directory
  // must not exist.
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(config)));
}

}  // namespace
}  // namespace tavrune::agentcli
