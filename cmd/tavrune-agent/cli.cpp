#include "cli.h"

#include <algorithm>
#include <cstdio>

#include "base/flags.h"
#include "base/strings.h"
#include "base/version.h"
#include "base/winpath.h"
#include "model/json_helpers.h"
#include "runtime/logger.h"

namespace tavrune::agentcli {

namespace {

using namespace std::chrono_literals;

constexpr const char* kConfigHelp = "agent config path";
constexpr const char* kDefaultConfig = "config/agent.yaml";

std::string LastPathElement(const std::string& path) {
  size_t pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Parses a command's flags. Returns an exit code when the program must end
// here (help: 0, bad flag: 2).
std::optional<int> ParseFlags(FlagSet& fs, const std::vector<std::string>& args,
                              std::ostream& err) {
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::kOk:
      return std::nullopt;
    case FlagSet::Outcome::kHelp:
      err << fs.Usage();
      return 0;
    case FlagSet::Outcome::kError:
      err << fs.error() << "\n" << fs.Usage();
      return 2;
  }
  return 2;
}

// A request for a command's help, however written.
bool IsHelpRequest(const std::string& arg) {
  return arg == "-h" || arg == "--h" || arg == "-help" || arg == "--help" || arg == "/?";
}

// What a command that takes no flags prints for a help request.
std::optional<std::string> FlaglessHelp(const std::string& word) {
  const char* what = nullptr;
  if (word == "uninstall-service") what = "removes the agent's Windows service";
  if (word == "service-status") what = "shows the state of the agent's Windows service";
  if (word == "version") what = "prints the agent's version";
  if (what == nullptr) return std::nullopt;
  return "Usage of " + word + ":\n  " + what + "; takes no flags\n";
}

// An error carries outside text (a refused reply's body, a file name): it
// is printed as the log writes it, on one line, so that it can neither move
// the terminal nor forge a line of its own.
int Finish(const Error& e, std::ostream& err) {
  if (e) {
    err << runtime::OneLogLine(e.message()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

std::string InstalledConfigPath(const std::optional<std::string>& program_data) {
  if (!program_data || program_data->empty()) return kDefaultConfig;
  return winpath::Join({*program_data, "Tavrune", "Agent", "config", "agent.yaml"});
}

void PrintTime(std::ostream& out, const std::string& label, const OptionalTime& t,
               int offset_minutes) {
  char buf[64];
  std::string l = label + ":";
  if (t) {
    std::snprintf(buf, sizeof buf, "%-12s ", l.c_str());
    out << buf << FormatRFC3339AtOffset(*t, offset_minutes) << "\n";
  } else {
    std::snprintf(buf, sizeof buf, "%-12s -", l.c_str());
    out << buf << "\n";
  }
}

void PrintStatus(std::ostream& out, const model::Status& s) {
  // Every stored text as the log writes it: one line, no control bytes, so
  // that a controller's or a proxy's text can neither move the terminal nor
  // forge a line of its own.
  auto text = [](const std::string& v) { return runtime::OneLogLine(v); };
  auto or_dash = [&](const std::string& v) { return v.empty() ? std::string("-") : text(v); };
  out << "Tavrune Agent " << text(s.agent_version) << "\n";
  out << "Agent ID:     " << or_dash(s.agent_id) << "\n";
  out << "Server ID:    " << or_dash(s.server_id) << "\n";
  out << "Controller:   " << or_dash(s.controller_url) << "\n";
  // Each time as it was written: Z for UTC, else with its own offset.
  auto offset = [&](const char* key) {
    auto it = s.time_offsets.find(key);
    return it == s.time_offsets.end() ? 0 : it->second;
  };
  out << "Started:      "
      << (s.started_at ? FormatRFC3339AtOffset(*s.started_at, offset("started_at"))
                       : std::string(kZeroTimeText))
      << "\n";
  out << "Queue depth:  " << s.queue_depth << "\n";
  out << "Spool bytes:  " << s.spool_bytes << "\n";
  out << "Quarantined:  " << s.quarantined_batches << " batch(es), " << s.quarantined_bytes
      << " metadata bytes (" << s.quarantined_original_bytes << " original payload bytes)\n";
  PrintTime(out, "Upload retry", s.next_upload_retry_at, offset("next_upload_retry_at"));
  PrintTime(out, "Collection", s.last_collection, offset("last_collection"));
  PrintTime(out, "Heartbeat", s.last_heartbeat, offset("last_heartbeat"));
  if (!s.last_heartbeat_error.empty()) {
    out << "Heartbeat err: " << text(s.last_heartbeat_error) << "\n";
  }
  PrintTime(out, "Upload", s.last_upload, offset("last_upload"));
  if (!s.last_upload_error.empty()) out << "Upload err:   " << text(s.last_upload_error) << "\n";
  if (s.update) {
    out << "Update:       " << (s.update->kind.empty() ? "upgrade" : text(s.update->kind)) << " to "
        << or_dash(s.update->target_version) << ": " << or_dash(s.update->state) << "\n";
    if (!s.update->error.empty()) out << "Update err:   " << text(s.update->error) << "\n";
  }
  if (!s.collector_errors.empty()) {
    out << "Collector errors:\n";
    for (const auto& [name, error] : s.collector_errors) {
      out << "  " << text(name) << ": " << text(error) << "\n";
    }
  }
}

void PrintServiceStatus(std::ostream& out, const appstate::ServiceSnapshot& s) {
  auto or_dash = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
  out << "Service:   " << or_dash(s.name) << "\n";
  if (s.installed) {
    out << "Status:    " << or_dash(s.state) << "\n";
    out << "Start:     " << or_dash(s.start_mode) << "\n";
  } else if (!s.error.empty()) {
    out << "Status:    unavailable (" << s.error << ")\n";
  } else {
    out << "Status:    not installed\n";
  }
}

namespace {

// The four console commands: `handled` is false for any other word.
struct CtlOutcome {
  bool handled = false;
  int exit_code = 0;
};

CtlOutcome RunCtlCommand(const std::string& word, const std::vector<std::string>& args,
                         const Operations& ops, std::ostream& out, std::ostream& err) {
  if (word == "status") {
    FlagSet fs("status");
    std::string config;
    bool json = false;
    fs.String("config", &config, kDefaultConfig, kConfigHelp);
    fs.Bool("json", &json, false, "print raw JSON");
    if (auto code = ParseFlags(fs, args, err)) return {true, *code};
    Result<model::Status> st = ops.read_status(config);
    if (!st.ok()) return {true, Finish(st.error(), err)};
    if (json) {
      out << model::Dump(model::ToJson(*st), 2) << "\n";
    } else {
      PrintStatus(out, *st);
    }
    return {true, 0};
  }
  if (word == "print-config") {
    FlagSet fs("print-config");
    std::string config;
    fs.String("config", &config, kDefaultConfig, kConfigHelp);
    if (auto code = ParseFlags(fs, args, err)) return {true, *code};
    return {true, Finish(ops.print_config(config, out), err)};
  }
  if (word == "service-status") {
    PrintServiceStatus(out, ops.read_service_snapshot());
    return {true, 0};
  }
  if (word == "reset-enrollment") {
    FlagSet fs("reset-enrollment");
    std::string config;
    bool force = false;
    fs.String("config", &config, kDefaultConfig, kConfigHelp);
    fs.Bool("force", &force, false, "reset without confirmation");
    if (auto code = ParseFlags(fs, args, err)) return {true, *code};
    if (!force) return {true, Finish(Error::New("reset-enrollment requires --force"), err)};
    return {true, Finish(ops.reset_enrollment(config), err)};
  }
  return {};
}

}  // namespace

int Main(const std::vector<std::string>& argv, const Operations& ops, std::ostream& out,
         std::ostream& err) {
  std::string word = argv.size() > 1 ? argv[1] : "run";
  std::vector<std::string> args;
  if (argv.size() > 2) args.assign(argv.begin() + 2, argv.end());

  // A help request after the command word only prints help, even where it
  // would not be read as a flag (after the first argument that is not one,
  // or by a command that takes no flags).
  const bool help = std::any_of(args.begin(), args.end(), IsHelpRequest);
  if (help) {
    if (auto text = FlaglessHelp(word)) {
      err << *text;
      return 0;
    }
    // The commands with flags print their flag list.
    args = {"-h"};
  }

  if (word == "run") {
    FlagSet fs("run");
    std::string config;
    bool once = false;
    std::chrono::nanoseconds duration{};
    fs.String("config", &config, kDefaultConfig, kConfigHelp);
    fs.Bool("once", &once, false, "collect, heartbeat/upload once, then exit");
    fs.Duration("duration", &duration, 0s, "optional run duration, for example 2m");
    if (auto code = ParseFlags(fs, args, err)) return *code;
    // Zero means no limit; a limit in the past is a mistake, not "forever".
    if (duration < std::chrono::nanoseconds::zero()) {
      err << "invalid value " << Quote(FormatDuration(duration))
          << " for flag -duration: must not be negative\n"
          << fs.Usage();
      return 2;
    }
    return Finish(ops.run(config, once, duration), err);
  }
  if (word == "service" || word == "install-service") {
    FlagSet fs(word);
    std::string config;
    fs.String("config", &config, InstalledConfigPath(ops.program_data()), kConfigHelp);
    if (auto code = ParseFlags(fs, args, err)) return *code;
    return Finish(word == "service" ? ops.run_service(config) : ops.install_service(config, out),
                  err);
  }
  if (word == "register" || word == "collect-now") {
    FlagSet fs(word);
    std::string config;
    std::chrono::nanoseconds timeout{};
    fs.String("config", &config, kDefaultConfig, kConfigHelp);
    fs.Duration("timeout", &timeout, 45s,
                word == "register" ? "registration timeout" : "collection timeout");
    if (auto code = ParseFlags(fs, args, err)) return *code;
    // A limit that has passed already would end the command before it
    // could do anything.
    if (timeout <= std::chrono::nanoseconds::zero()) {
      err << "invalid value " << Quote(FormatDuration(timeout))
          << " for flag -timeout: must be positive\n"
          << fs.Usage();
      return 2;
    }
    if (word == "register") return Finish(ops.register_now(config, timeout, out), err);
    return Finish(ops.collect_now(config, timeout), err);
  }
  if (word == "uninstall-service") return Finish(ops.uninstall_service(out), err);
  if (word == "version") {
    out << kAgentVersion << "\n";
    return 0;
  }
  CtlOutcome ctl = RunCtlCommand(word, args, ops, out, err);
  if (ctl.handled) return ctl.exit_code;
  std::string program = argv.empty() ? "tavrune-agent" : LastPathElement(argv[0]);
  // Two lines of the program's own; the word is quoted, the program name
  // escaped.
  err << "unknown command " << Quote(word) << "\n"
      << "usage: " << runtime::OneLogLine(program)
      << " [run|service|install-service|uninstall-service|status|collect-now|"
         "print-config|service-status|reset-enrollment|register|version]\n";
  return 1;
}

}  // namespace tavrune::agentcli
