/*
 * Turns setup's raw arguments into Options in two stages: Normalize rewrites slash or dash
 * switches, aliases and KEY=VALUE properties into dash flags and refuses settings split by blanks
 * around "=", then ParseOptions hands that list to a FlagSet bound to the Options fields and
 * checks scope and values. HasQuietArg scans the raw words on its own, without either stage.
 * CommandArgsFromOptions writes a command line that ParseOptions reads back to the same options,
 * EnsureArg adds a switch once, QuoteArgs joins arguments into one text, and WithExitCode and
 * ExitCodeFor carry and recover the process exit code.
 */
#include "setup/options.h"

#include <algorithm>
#include <array>

#include "base/flags.h"
#include "base/strings.h"

namespace tavrune::setup {
namespace {

// Drops every leading "/" and "-", so "/S", "-S" and "--S" all give "S", and "/=x" gives "=x".
std::string StripSwitchPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == '/' || s[i] == '-')) ++i;
  return std::string(s.substr(i));
}

// Maps an already lowered switch name to the name the FlagSet defines, e.g. "allusers" to
// "machine"; a name with no entry comes back unchanged.
std::string ResolveAlias(const std::string& name) {
  static const std::array<std::pair<const char*, const char*>, 9> kAliases = {{
      {"s", "quiet"},
      {"silent", "quiet"},
      {"verysilent", "quiet"},
      {"allusers", "machine"},
      {"currentuser", "user"},
      {"controller", "controller-url"},
      {"controller_url", "controller-url"},
      {"controller_ca_file", "controller-ca-file"},
      {"install_profile", "profile"},
  }};
  for (const auto& [from, to] : kAliases) {
    if (name == from) return to;
  }
  return name;
}

// Switches that, written without "=", take the next argument as their value whatever it looks
// like.
bool TakesValue(const std::string& name) {
  return name == "log" || name == "profile" || name == "apm-enabled" || name == "controller-url" ||
         name == "controller-ca-file";
}

// The upper-case property names Normalize accepts; any other KEY=VALUE is refused.
bool IsPropertyKey(const std::string& key) {
  return key == "LOG" || key == "PURGE" || key == "APM_ENABLED" || key == "CONTROLLER_URL" ||
         key == "INSTALL_PROFILE" || key == "CONTROLLER_CA_FILE";
}

// A word that is neither a switch nor a property.
bool IsStrayWord(std::string_view arg) {
  return !arg.empty() && arg[0] != '/' && arg[0] != '-' && arg.find('=') == std::string::npos;
}

// A setting whose "=" stands apart: the command line splits at blanks, so
// "CONTROLLER_URL = https://c" arrives as "CONTROLLER_URL", "=",
// "https://c". `where` says on which side of "=" the blanks are.
Error BlanksAroundEquals(std::string_view kind, const std::string& name, std::string_view where) {
  return Error::New("installer " + std::string(kind) + " " + Quote(name) + " is written with " +
                    std::string(where) + " \"=\"; write it as " + name + "=value, without blanks");
}

// Rewrites the raw arguments into the flag parser's form.
Result<std::vector<std::string>> Normalize(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  // Starts past the end so that no argument counts as following a stray word until one has been
  // seen.
  size_t stray_at = raw.size();  // the last stray word's place
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& arg = raw[i];
    const bool has_next = i + 1 < raw.size();
    if (!arg.empty() && (arg[0] == '/' || arg[0] == '-')) {
      std::string body = StripSwitchPrefix(arg);
      std::string name = body;
      std::string value;
      bool has_value = false;
      if (auto eq = body.find('='); eq != std::string::npos) {
        name = body.substr(0, eq);
        value = body.substr(eq + 1);
        has_value = true;
      }
      // Only the name is lowered; the value keeps its case, so "/Controller=C.example" keeps
      // "C.example".
      name = ResolveAlias(ToLowerAscii(name));
      if (has_value) {
        // A switch with its value attached passes as one "-name=value" argument, which also sets
        // on/off flags from the value, as in "/quiet=false".
        out.push_back("-" + name + "=" + value);
        continue;
      }
      out.push_back("-" + name);
      // The next argument is consumed here so the FlagSet sees it only as this switch's value;
      // e.g. "/log" "/quiet" sets the log path to "/quiet" and leaves quiet false.
      if (TakesValue(name)) {
        if (!has_next) return Error::New(arg + " requires a value");
        const std::string& next = raw[++i];
        // "/log = C:\x.log" or "/log =C:\x.log": no value begins with "=".
        if (!next.empty() && next[0] == '=') {
          // A lone "=" with more arguments after it means blanks on both sides; "=value", or a
          // lone "=" at the end, means a blank only before it.
          return BlanksAroundEquals(
              "switch", arg,
              next.size() == 1 && i + 1 < raw.size() ? "blanks around" : "a blank before");
        }
        out.push_back(next);
      }
      continue;
    }
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      out.push_back(arg);  // a stray word: the parser stops here
      // Recorded so that a following "=value" argument can name this word as the property it
      // belongs to.
      stray_at = i;
      continue;
    }
    std::string key_written = arg.substr(0, eq);
    // The key is trimmed and upper-cased for matching, while key_written stays as typed for the
    // error messages.
    std::string key = ToUpperAscii(TrimSpace(key_written));
    std::string value = arg.substr(eq + 1);
    // Taken only when the text before "=" is blank and the argument just before was a stray word;
    // a leading "=" anywhere else, such as "=1" alone, falls through and is refused as an unknown
    // property named "".
    if (key.empty() && i > 0 && stray_at == i - 1) {
      // "CONTROLLER_URL = https://c" or "CONTROLLER_URL =https://c": the
      // word before is the property's name.
      const std::string name(TrimSpace(raw[i - 1]));
      // The earlier word is quoted as written, so "Bogus" "=" "1" reports "Bogus".
      if (!IsPropertyKey(ToUpperAscii(name))) {
        return Error::New("unknown installer property " + Quote(raw[i - 1]));
      }
      return BlanksAroundEquals("property", name,
                                value.empty() && has_next ? "blanks around" : "a blank before");
    }
    // A known property with an empty value counts as split only when the next argument is a stray
    // word; "PURGE=" followed by "/S" passes with PURGE empty.
    if (IsPropertyKey(key) && value.empty() && has_next && IsStrayWord(raw[i + 1])) {
      // "CONTROLLER_URL= https://c".
      return BlanksAroundEquals("property", std::string(TrimSpace(key_written)), "a blank after");
    }
    if (key == "LOG") {
      out.insert(out.end(), {"-log", value});
    } else if (key == "PURGE") {
      // PURGE binds an on/off flag, so it travels as "-purge=value" for the FlagSet to parse; an
      // empty PURGE is dropped and leaves purge false, while a value such as "yes" fails in the
      // FlagSet.
      if (!value.empty()) out.push_back("-purge=" + value);
    } else if (key == "APM_ENABLED") {
      out.insert(out.end(), {"-apm-enabled", value});
    } else if (key == "CONTROLLER_URL") {
      out.insert(out.end(), {"-controller-url", value});
    } else if (key == "INSTALL_PROFILE") {
      out.insert(out.end(), {"-profile", value});
    } else if (key == "CONTROLLER_CA_FILE") {
      out.insert(out.end(), {"-controller-ca-file", value});
    } else {
      // key_written keeps its blanks and case, e.g. " Bogus ".
      return Error::New("unknown installer property " + Quote(key_written));
    }
  }
  return out;
}

}  // namespace

// Normalize's refusals return without writing to err; only the FlagSet's own failures and help
// print the usage.
Result<Options> ParseOptions(const std::vector<std::string>& args, std::ostream& err) {
  auto normalized = Normalize(args);
  if (!normalized.ok()) return normalized.error();

  Options o;
  FlagSet fs("setup");
  fs.Bool("quiet", &o.quiet, false, "run without prompts");
  // "qn" is bound to the same field as "quiet", so either sets it; /S, /silent and /verysilent
  // arrive as "quiet" through ResolveAlias.
  fs.Bool("qn", &o.quiet, false, "run without prompts");
  fs.Bool("verify-payload", &o.verifyPayload, false,
          "verify the embedded installer payload and exit");
  fs.Bool("uninstall", &o.uninstall, false, "uninstall Tavrune Agent");
  fs.Bool("purge", &o.purge, false, "remove ProgramData state during uninstall");
  fs.Bool("no-start-menu", &o.noStartMenu, false, "skip Start Menu shortcut creation");
  fs.Bool("norestart", &o.noRestart, false, "accepted for deployment compatibility");
  fs.Bool("machine", &o.machine, false, "install for all users with the Windows service");
  fs.Bool("user", &o.user, false, "install for the current user without elevation");
  fs.Bool("from-temp", &o.fromTemp, false, "internal uninstall continuation");
  fs.Bool("auto-uninstall", &o.autoUninstall, false, "internal UI uninstall continuation");
  fs.Bool("managed-by-msi", &o.managedByMSI, false,
          "let Windows Installer own Apps and Features registration");
  fs.Bool("agent-update", &o.agentUpdate, false,
          "internal: the agent's own update, only over an existing installation");
  fs.String("controller-url", &o.controllerURL, "", "controller URL");
  fs.String("controller-ca-file", &o.controllerCA, "",
            "PEM CA bundle for the controller TLS certificate");
  fs.String("apm-enabled", &o.apmMode, "", "enable or disable local APM monitoring");
  fs.String("profile", &o.profile, "", "installation profile: infrastructure, apm, or combined");
  fs.String("log", &o.logPath, "", "append setup results to this existing-directory log path");

  switch (fs.Parse(*normalized)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      err << fs.Usage();
      return Error::New("flag: help requested");
    case FlagSet::Outcome::kError:
      err << fs.error() << "\n" << fs.Usage();
      return Error::New(fs.error());
  }
  // Whatever the FlagSet left unparsed, from a stray word onward, is refused by its first word.
  if (!fs.rest().empty()) {
    return Error::New("unexpected installer argument " + Quote(fs.rest().front()));
  }
  // Checked after parsing, so this refusal writes nothing to err.
  if (o.machine && o.user) return Error::New("select either machine or user installation scope");
  if (!o.apmMode.empty()) {
    // Accepted spellings fold to "enabled" or "disabled", e.g. " 0 " gives "disabled" and "Yes"
    // gives "enabled"; anything else, such as "on", is refused.
    std::string v = ToLowerAscii(TrimSpace(o.apmMode));
    if (v == "1" || v == "true" || v == "yes" || v == "enabled") {
      o.apmMode = "enabled";
    } else if (v == "0" || v == "false" || v == "no" || v == "disabled") {
      o.apmMode = "disabled";
    } else {
      return Error::New("apm-enabled must be true or false");
    }
  }
  if (!o.profile.empty()) {
    // The profile is stored trimmed and lowered, so " Combined " becomes "combined".
    o.profile = ToLowerAscii(TrimSpace(o.profile));
    if (o.profile != "infrastructure" && o.profile != "apm" && o.profile != "combined") {
      return Error::New("profile must be infrastructure, apm, or combined");
    }
  }
  return o;
}

// Works on the raw words, without Normalize or the FlagSet, so it answers even for a command line
// that fails to parse; each word is trimmed, lowered and stripped of its prefix, so a bare "quiet"
// counts too.
bool HasQuietArg(const std::vector<std::string>& args) {
  for (const std::string& raw : args) {
    std::string body = StripSwitchPrefix(ToLowerAscii(TrimSpace(raw)));
    std::string name = body;
    std::string value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name != "quiet" && name != "qn" && name != "s" && name != "silent" &&
        name != "verysilent") {
      continue;
    }
    // A false or other value does not end the scan: "/quiet=false" then "/s" still gives true.
    if (!has_value || value == "true" || value == "1") return true;
  }
  return false;
}

Error WithExitCode(const Error& err, int64_t code) {
  if (err.ok()) return Error();
  return Error::WithCause(err.message(), err, ErrorKind::kExitCode, code);
}

// Find searches the whole chain, so an exit-code error anywhere wins over a failed child's code,
// even when the child comes first in a join.
int ExitCodeFor(const Error& err) {
  if (err.ok()) return kExitSuccess;
  if (Error coded = Find(err, ErrorKind::kExitCode); !coded.ok()) {
    return static_cast<int>(coded.code());
  }
  if (Error child = Find(err, ErrorKind::kChildExit); !child.ok()) {
    // Read as unsigned so a code such as 0xFFFFFFFF counts as above 0 and is returned as its int
    // value; a child exit of 0 falls through to kExitInstallFailure.
    auto code = static_cast<uint32_t>(child.code());
    if (code > 0) return static_cast<int>(code);
  }
  return kExitInstallFailure;
}

// Text values go as KEY=VALUE properties so a value with blanks stays one argument; verifyPayload
// is not passed on, and removal and silence come from the parameters, not from o.uninstall or
// o.quiet.
std::vector<std::string> CommandArgsFromOptions(bool uninstall, bool quiet, const Options& o) {
  std::vector<std::string> args;
  if (uninstall) args.push_back("/uninstall");
  if (quiet) args.push_back("/quiet");
  // Only one scope is written; machine wins when both are set.
  if (o.machine) {
    args.push_back("/machine");
  } else if (o.user) {
    args.push_back("/user");
  }
  if (o.purge) args.push_back("/purge");
  if (o.noStartMenu) args.push_back("/no-start-menu");
  if (o.noRestart) args.push_back("/norestart");
  if (o.managedByMSI) args.push_back("/managed-by-msi");
  if (o.fromTemp) args.push_back("/from-temp");
  if (o.autoUninstall) args.push_back("/auto-uninstall");
  if (o.agentUpdate) args.push_back("/agent-update");
  if (!o.controllerURL.empty()) args.push_back("CONTROLLER_URL=" + o.controllerURL);
  if (!o.controllerCA.empty()) args.push_back("CONTROLLER_CA_FILE=" + o.controllerCA);
  // An apmMode other than "enabled" or "disabled" writes no APM_ENABLED at all.
  if (o.apmMode == "enabled") args.push_back("APM_ENABLED=1");
  if (o.apmMode == "disabled") args.push_back("APM_ENABLED=0");
  if (!o.profile.empty()) args.push_back("INSTALL_PROFILE=" + o.profile);
  if (!o.logPath.empty()) args.push_back("LOG=" + o.logPath);
  return args;
}

std::vector<std::string> EnsureArg(std::vector<std::string> args, const std::string& arg) {
  // Whole arguments are compared after lowering and prefix stripping, so "/FROM-TEMP" matches
  // "/from-temp" but "/from-temp=true" does not, and the switch is appended.
  std::string want = StripSwitchPrefix(ToLowerAscii(arg));
  for (const std::string& have : args) {
    if (StripSwitchPrefix(ToLowerAscii(have)) == want) return args;
  }
  args.push_back(arg);
  return args;
}

// Backslashes are left as they are; only double quotes get a backslash before them.
std::string QuoteArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    if (StartsWith(a, "--")) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace tavrune::setup
