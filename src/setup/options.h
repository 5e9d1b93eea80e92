// The setup program's command line: slash or dash switches and Windows
// Installer style KEY=VALUE properties, turned into one Options record; the
// process exit code of an outcome; and the command lines of relaunched
// copies.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrune::setup {

inline constexpr char kProductName[] = "Tavrune Agent";

// Exit codes of the setup process (Windows Installer conventions).
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitBadCommandLine = 1639;  // ERROR_INVALID_COMMAND_LINE
inline constexpr int kExitInstallFailure = 1603;  // ERROR_INSTALL_FAILURE
inline constexpr int kExitAnotherInstall = 1618;  // ERROR_INSTALL_ALREADY_RUNNING
inline constexpr int kExitElevationRequired = 740;

// The parsed switches; every on/off field defaults to false and every text
// to empty (not given).
struct Options {
  bool quiet = false;
  bool verifyPayload = false;
  bool uninstall = false;
  bool purge = false;
  bool noStartMenu = false;
  bool noRestart = false;
  bool machine = false;
  bool user = false;
  bool fromTemp = false;
  bool autoUninstall = false;
  bool managedByMSI = false;
  // The agent's own switch on the setup it starts for its update: the run
  // installs only over an installation that is there.
  bool agentUpdate = false;
  std::string controllerURL;
  std::string controllerCA;
  std::string apmMode;  // "", "enabled" or "disabled"
  std::string profile;  // "", "infrastructure", "apm" or "combined"
  std::string logPath;

  bool operator==(const Options&) const = default;
};

// Normalises and parses the arguments after the program name. The flag
// parser's own failures (and help) also write the message and the usage
// listing to `err`.
Result<Options> ParseOptions(const std::vector<std::string>& args, std::ostream& err);

// Whether the raw arguments ask for a silent run, without parsing them.
bool HasQuietArg(const std::vector<std::string>& args);

// An error that carries the process exit code `code`; its message is err's
// and err stays its cause. No error for no error.
Error WithExitCode(const Error& err, int64_t code);

// The process exit code for a run's outcome: 0 for no error; else the code
// of the first exit-code error among the causes and joined errors; else the
// exit code of a failed child when above 0; else 1603.
int ExitCodeFor(const Error& err);

// The arguments of a relaunched copy, rebuilt from `opts` (removal and
// silence come from the caller).
std::vector<std::string> CommandArgsFromOptions(bool uninstall, bool quiet, const Options& opts);

// `args` with `arg` appended unless an argument that names the same switch
// (letter case and leading "-" or "/" aside) is there already.
std::vector<std::string> EnsureArg(std::vector<std::string> args, const std::string& arg);

// One command-line text for a shortcut's arguments: "--" arguments as they
// are, every other one in double quotes with its quotes escaped.
std::string QuoteArgs(const std::vector<std::string>& args);

}  // namespace tavrune::setup
