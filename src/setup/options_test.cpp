/*
 * Table-driven checks of the setup command line: ParseOptions over switches, aliases, properties
 * and split settings, each row with the expected Options or exact error message; that parser
 * failures print the usage while later checks print nothing; HasQuietArg on raw words; ExitCodeFor
 * across wrapped and joined errors; and that CommandArgsFromOptions output parses back to the same
 * Options, with EnsureArg and QuoteArgs results.
 */
#include "setup/options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/child_process.h"

namespace tavrune::setup {
namespace {

// Builds an Options from defaults through a captureless lambda, which converts to this function
// pointer, so each table row states only the fields it changes.
Options With(void (*edit)(Options&)) {
  Options o;
  edit(o);
  return o;
}

// Each row gives raw arguments and either the Options expected or, when error is not empty, the
// exact message; an empty argument list yields default Options.
TEST(ParseOptionsTest, CommandLines) {
  const struct {
    std::vector<std::string> args;
    Options want;
    std::string error;  // empty: success
  } cases[] = {
      {{}, Options{}, ""},
      {{"/S"}, With([](Options& o) { o.quiet = true; }), ""},
      {{"-silent"}, With([](Options& o) { o.quiet = true; }), ""},
      {{"--VERYSILENT"}, With([](Options& o) { o.quiet = true; }), ""},
      {{"/qn"}, With([](Options& o) { o.quiet = true; }), ""},
      {{"/S", "/quiet=false"}, Options{}, ""},
      {{"/qb"}, {}, "flag provided but not defined: -qb"},
      {{"/log", "C:\\x\\setup.log", "/quiet"},
       With([](Options& o) {
         // Only the argument right after /log is taken as its value, so the /quiet after it still
         // sets quiet and the backslashes stay.
         o.logPath = "C:\\x\\setup.log";
         o.quiet = true;
       }),
       ""},
      // A value switch takes the next argument whatever it looks like.
      {{"/log", "/quiet"}, With([](Options& o) { o.logPath = "/quiet"; }), ""},
      {{"/log"}, {}, "/log requires a value"},
      {{"-Profile"}, {}, "-Profile requires a value"},
      {{"PURGE="}, Options{}, ""},
      {{"PURGE=1"}, With([](Options& o) { o.purge = true; }), ""},
      {{"PURGE=yes"}, {}, "invalid boolean value \"yes\" for -purge: parse error"},
      {{"allusers=1"}, {}, "unknown installer property \"allusers\""},
      {{" Bogus =1", "/S"}, {}, "unknown installer property \" Bogus \""},
      {{"/ALLUSERS=1"}, With([](Options& o) { o.machine = true; }), ""},
      {{"/CurrentUser"}, With([](Options& o) { o.user = true; }), ""},
      {{"log=C:\\x.log"}, With([](Options& o) { o.logPath = "C:\\x.log"; }), ""},
      {{"/quiet", "yes"}, {}, "unexpected installer argument \"yes\""},
      {{"/quiet", "--"}, {}, "unexpected installer argument \"-\""},
      {{"/=x"}, {}, "bad flag syntax: -=x"},
      {{"/machine", "/user"}, {}, "select either machine or user installation scope"},
      {{"APM_ENABLED=Yes"}, With([](Options& o) { o.apmMode = "enabled"; }), ""},
      {{"/apm-enabled", " 0 "}, With([](Options& o) { o.apmMode = "disabled"; }), ""},
      {{"/apm-enabled=on"}, {}, "apm-enabled must be true or false"},
      {{"INSTALL_PROFILE= Combined "}, With([](Options& o) { o.profile = "combined"; }), ""},
      {{"/install_profile", "full"}, {}, "profile must be infrastructure, apm, or combined"},
      {{"/controller", "c.example:8443", "CONTROLLER_CA_FILE=C:\\ca.pem"},
       With([](Options& o) {
         // /controller is an alias of controller-url and takes the next argument as its value; the
         // CA file arrives as a property, kept as written.
         o.controllerURL = "c.example:8443";
         o.controllerCA = "C:\\ca.pem";
       }),
       ""},
      // Property values stay exactly as written; switch values keep case.
      {{"CONTROLLER_URL= https://C.example "},
       With([](Options& o) { o.controllerURL = " https://C.example "; }),
       ""},
      {{"/Uninstall", "/PURGE", "/no-start-menu", "/norestart", "/from-temp", "/auto-uninstall",
        "/managed-by-msi", "/verify-payload", "/Agent-Update"},
       With([](Options& o) {
         // Switch names match without regard to case, so /Uninstall, /PURGE and /Agent-Update set
         // their fields just as lower-case ones do.
         o.uninstall = o.purge = o.noStartMenu = o.noRestart = o.fromTemp = o.autoUninstall =
             o.managedByMSI = o.verifyPayload = o.agentUpdate = true;
       }),
       ""},
      {{"/help"}, {}, "flag: help requested"},
      // Blanks around "=" split a setting into several arguments: the
      // refusal names the word the administrator wrote.
      {{"/quiet", "CONTROLLER_URL", "=", "https://c.example"},
       {},
       "installer property \"CONTROLLER_URL\" is written with blanks around \"=\"; write it "
       "as CONTROLLER_URL=value, without blanks"},
      {{"controller_url", "=https://c.example", "/quiet"},
       {},
       "installer property \"controller_url\" is written with a blank before \"=\"; write it "
       "as controller_url=value, without blanks"},
      {{"CONTROLLER_URL=", "https://c.example"},
       {},
       "installer property \"CONTROLLER_URL\" is written with a blank after \"=\"; write it "
       "as CONTROLLER_URL=value, without blanks"},
      {{"LOG", "="},
       {},
       "installer property \"LOG\" is written with a blank before \"=\"; write it as "
       "LOG=value, without blanks"},
      {{"Bogus", "=", "1"}, {}, "unknown installer property \"Bogus\""},
      {{"=1"}, {}, "unknown installer property \"\""},
      {{"/log", "=", "C:\\x.log"},
       {},
       "installer switch \"/log\" is written with blanks around \"=\"; write it as "
       "/log=value, without blanks"},
      {{"/Controller-URL", "=https://c.example"},
       {},
       "installer switch \"/Controller-URL\" is written with a blank before \"=\"; write it "
       "as /Controller-URL=value, without blanks"},
      // An empty property before a switch is no blank.
      {{"PURGE=", "/S"}, With([](Options& o) { o.quiet = true; }), ""},
  };
  // The label joins the arguments in brackets so a failing row shows blanks and empty strings, as
  // in "[PURGE=][/S]".
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    std::ostringstream err;
    auto got = ParseOptions(c.args, err);
    if (c.error.empty()) {
      // A success row that fails prints the error message; Options compares field by field through
      // its defaulted operator==.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// An undefined switch reaches the FlagSet, whose message and usage listing go to err.
TEST(ParseOptionsTest, ParserFailuresPrintTheUsage) {
  std::ostringstream err;
  ASSERT_FALSE(ParseOptions({"/bogus"}, err).ok());
  std::string text = err.str();
  // rfind starting at 0 checks that the text begins with the message followed by the usage header.
  EXPECT_EQ(text.rfind("flag provided but not defined: -bogus\nUsage of setup:\n", 0), 0u) << text;
  for (const char* line :
       {"  -quiet\n    \trun without prompts\n",
        "  -log string\n    \tappend setup results to this existing-directory log path\n",
        "  -managed-by-msi\n", "  -verify-payload\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Checks after the parser print nothing.
  std::ostringstream quiet;
  // Machine and user together fail only after the FlagSet succeeded, so err stays empty.
  ASSERT_FALSE(ParseOptions({"/machine", "/user"}, quiet).ok());
  EXPECT_EQ(quiet.str(), "");
}

// Rows cover aliases with any prefix and case, blanks around the word, values that do and do not
// count, and a later switch that overrides an earlier false.
TEST(HasQuietArgTest, Table) {
  const struct {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{}, false},
      {{"/S"}, true},
      {{" --VerySilent "}, true},
      {{"quiet"}, true},  // a bare word counts too
      {{"/quiet=false"}, false},
      {{"/quiet=1"}, true},
      {{"/qn=TRUE"}, true},
      {{"/log", "x", "/qb"}, false},
      {{"/quiet=false", "/s"}, true},
  };
  for (const auto& c : cases) {
    // The first argument labels a failing row.
    EXPECT_EQ(HasQuietArg(c.args), c.want) << (c.args.empty() ? "" : c.args.front());
  }
}

// WithExitCode keeps the message; the table then walks wrapped chains, joins and child exit codes,
// including 0 and 0xFFFFFFFF.
TEST(ExitCodeForTest, WalksCausesAndJoinedErrors) {
  Error coded = WithExitCode(Error::New("elevated setup failed with exit code 1618"), 1618);
  EXPECT_EQ(coded.message(), "elevated setup failed with exit code 1618");
  // Wrapping no error gives no error, whatever the code.
  EXPECT_TRUE(WithExitCode(Error(), 1639).ok());
  const struct {
    Error err;
    int want;
  } cases[] = {
      {Error(), 0},
      {Error::New("x"), 1603},
      {coded, 1618},
      {Wrap("a", Wrap("b", coded)), 1618},
      {Join({Error::New("first"), Wrap("b", coded)}), 1618},
      {platform::ChildExitError(3), 3},
      {Wrap("temporary setup failed", platform::ChildExitError(0xFFFFFFFFu)),
       static_cast<int>(0xFFFFFFFFu)},
      {platform::ChildExitError(0), 1603},
      // An exit-code error wins over a child's code anywhere in the chain.
      {Join({platform::ChildExitError(7), WithExitCode(Error::New("x"), 740)}), 740},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitCodeFor(c.err), c.want) << c.err.message();
  }
  // The cause stays reachable.
  Error inner = Error::New("inner");
  // Is finds the original error as the cause of the coded one.
  EXPECT_TRUE(Is(WithExitCode(inner, 1), inner));
}

// Two option sets exercise each argument CommandArgsFromOptions can write, in its order, and the
// second is parsed back.
TEST(CommandArgsTest, FromOptionsEnsureAndQuote) {
  Options o;
  o.machine = true;
  o.user = true;  // machine wins
  o.purge = true;
  o.controllerURL = "https://c.example";
  o.apmMode = "disabled";
  o.verifyPayload = true;  // never passed on
  EXPECT_EQ(CommandArgsFromOptions(true, true, o),
            (std::vector<std::string>{"/uninstall", "/quiet", "/machine", "/purge",
                                      "CONTROLLER_URL=https://c.example", "APM_ENABLED=0"}));
  Options all;
  all.user = all.noStartMenu = all.noRestart = all.managedByMSI = all.fromTemp = all.autoUninstall =
      all.agentUpdate = true;
  all.controllerCA = "C:\\ca b.pem";
  all.apmMode = "enabled";
  all.profile = "apm";
  all.logPath = "C:\\l.log";
  // Uninstall and quiet come from the parameters here, both false, so neither appears.
  std::vector<std::string> args = CommandArgsFromOptions(false, false, all);
  EXPECT_EQ(args, (std::vector<std::string>{
                      "/user", "/no-start-menu", "/norestart", "/managed-by-msi", "/from-temp",
                      "/auto-uninstall", "/agent-update", "CONTROLLER_CA_FILE=C:\\ca b.pem",
                      "APM_ENABLED=1", "INSTALL_PROFILE=apm", "LOG=C:\\l.log"}));
  // The rebuilt command line parses back to the same options.
  std::ostringstream err;
  // The round trip holds because every written value is a property or bare switch that
  // ParseOptions reads the same way, including the CA path with a blank.
  auto back = ParseOptions(args, err);
  ASSERT_TRUE(back.ok()) << back.error().message();
  Options want = all;
  EXPECT_EQ(*back, want);

  // EnsureArg ignores case but compares whole arguments, so a switch written with a value does not
  // count as present.
  EXPECT_EQ(EnsureArg({"/S", "/FROM-TEMP"}, "/from-temp"),
            (std::vector<std::string>{"/S", "/FROM-TEMP"}));
  EXPECT_EQ(EnsureArg({"/from-temp=true"}, "/from-temp"),
            (std::vector<std::string>{"/from-temp=true", "/from-temp"}));
  EXPECT_EQ(EnsureArg({}, "/from-temp"), (std::vector<std::string>{"/from-temp"}));

  // Arguments beginning with "--" stay bare; the others are quoted, and their inner quotes get a
  // backslash.
  EXPECT_EQ(QuoteArgs({"--run-agent", "--config", "C:\\Users\\a b\\agent.yaml", "say \"hi\""}),
            "--run-agent --config \"C:\\Users\\a b\\agent.yaml\" \"say \\\"hi\\\"\"");
  // No arguments give empty text.
  EXPECT_EQ(QuoteArgs({}), "");
}

}  // namespace
}  // namespace tavrune::setup
