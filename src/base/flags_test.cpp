/*
 * Table-driven tests of FlagSet parsing through a fixture that registers a run command's config,
 * once and duration flags. Further tests check the exact error texts and the layout of Usage.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace tavrune {
namespace {

using namespace std::chrono_literals;

// Snapshot of everything one parse leaves behind, copied out before the FlagSet in ParseRun goes
// away.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string config;
  bool once;
  std::chrono::nanoseconds duration;
  std::vector<std::string> rest;
  std::string error;
};

Parsed ParseRun(const std::vector<std::string>& args) {
  FlagSet fs("run");
  // Value-initialised so every field is defined; registration then overwrites the targets with the
  // defaults.
  Parsed p{};
  fs.String("config", &p.config, "config/agent.yaml", "agent config path");
  fs.Bool("once", &p.once, false, "collect, heartbeat/upload once, then exit");
  fs.Duration("duration", &p.duration, 0s, "optional run duration, for example 2m");
  p.outcome = fs.Parse(args);
  p.rest = fs.rest();
  p.error = fs.error();
  return p;
}

TEST(FlagsTest, SyntaxTable) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string config;
    bool once;
    std::chrono::nanoseconds duration;
    // Expected number of rest() arguments, not their content. For example, "-once extra -config x"
    // stops at "extra" and leaves three.
    size_t rest;
  } cases[] = {
      {{}, O::kOk, "config/agent.yaml", false, 0s, 0},
      {{"-config", "a.yaml"}, O::kOk, "a.yaml", false, 0s, 0},
      {{"--config=b.yaml"}, O::kOk, "b.yaml", false, 0s, 0},
      {{"-once"}, O::kOk, "config/agent.yaml", true, 0s, 0},
      {{"--once=false"}, O::kOk, "config/agent.yaml", false, 0s, 0},
      {{"-duration", "2m", "-once"}, O::kOk, "config/agent.yaml", true, 2min, 0},
      {{"-once", "extra", "-config", "x"}, O::kOk, "config/agent.yaml", true, 0s, 3},
      {{"--", "-once"}, O::kOk, "config/agent.yaml", false, 0s, 1},
      {{"-h"}, O::kHelp, "config/agent.yaml", false, 0s, 0},
      {{"--help"}, O::kHelp, "config/agent.yaml", false, 0s, 0},
      {{"-nope"}, O::kError, "config/agent.yaml", false, 0s, 0},
      {{"-duration", "soon"}, O::kError, "config/agent.yaml", false, 0s, 0},
      {{"-config"}, O::kError, "config/agent.yaml", false, 0s, 0},
      {{"-once=maybe"}, O::kError, "config/agent.yaml", false, 0s, 0},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments label each failure, so a broken row can be identified.
    for (const auto& a : c.args) joined += a + " ";
    Parsed p = ParseRun(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << joined;
    // For help and error rows only the outcome is compared.
    if (c.outcome != O::kOk) continue;
    EXPECT_EQ(p.config, c.config) << joined;
    EXPECT_EQ(p.once, c.once) << joined;
    EXPECT_EQ(p.duration, c.duration) << joined;
    EXPECT_EQ(p.rest.size(), c.rest) << joined;
  }
}

TEST(FlagsTest, ErrorTextsNameTheFlag) {
  EXPECT_EQ(ParseRun({"-nope"}).error, "flag provided but not defined: -nope");
  EXPECT_EQ(ParseRun({"-duration", "soon"}).error,
            "invalid value \"soon\" for flag -duration: parse error");
  EXPECT_EQ(ParseRun({"-config"}).error, "flag needs an argument: -config");
}

TEST(FlagsTest, UsageListsFlagsSortedWithDefaults) {
  FlagSet fs("register");
  std::string config;
  std::chrono::nanoseconds timeout{};
  bool json = false;
  fs.String("config", &config, "config/agent.yaml", "agent config path");
  fs.Duration("timeout", &timeout, 45s, "registration timeout");
  // json is registered last but printed between config and timeout, because Usage follows name
  // order. Its false default gets no note, while timeout shows "(default 45s)".
  fs.Bool("json", &json, false, "print raw JSON");
  EXPECT_EQ(fs.Usage(),
            "Usage of register:\n"
            "  -config string\n    \tagent config path (default \"config/agent.yaml\")\n"
            "  -json\n    \tprint raw JSON\n"
            "  -timeout duration\n    \tregistration timeout (default 45s)\n");
}

}  // namespace
}  // namespace tavrune
