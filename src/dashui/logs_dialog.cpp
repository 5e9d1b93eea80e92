/*
 * Builds and runs the logs dialog. ShowLogs decides through LogsDeps whether the configuration
 * belongs to the all-users installation. For a per-user configuration it loads the configuration
 * to find the log and shows its last kLogDialogLines lines; for the all-users one it shows only
 * kMachineLogNotice. LogsSpec turns that text into the form, and the command handler maps button
 * ids to ClearLogFile, OpenMachineLogElevated or closing. Failures before the dialog opens, and
 * those of the elevated open, go to the host's action line; a failed clear is written into the
 * text box instead.
 */
#include "dashui/logs_dialog.h"

#include <utility>
#include <vector>

#include "appstate/snapshot.h"
#include "config/config.h"
#include "dashui/dialog_parts.h"
#include "platform/fs.h"
#include "platform/system_programs.h"
#include "runtime/paths.h"

namespace tavrune::dashui {
namespace {

using dialog::ActionError;
using dialog::Button;

// Puts CR LF between lines and none after the last, so {"a", "b"} becomes "a\r\nb" and an empty
// list becomes an empty string.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// The two states differ only in the button row: the administrator button is visible, and Clear is
// disabled, only for the all-users configuration, and each button carries a tooltip giving the
// reason.
form::Spec LogsSpec(const std::string& text, bool machine) {
  form::Spec spec;
  spec.title = "Tavrune Agent Logs";
  spec.background = kColorPage;
  spec.min = {600, 340};
  spec.initial = {650, 380};
  spec.cancel_button = kLogsClose;

  form::Node& root = spec.root;
  root = dialog::Column({12, 12, 12, 12}, 8);

  form::Node box;
  box.kind = form::Kind::kTextBox;
  box.id = kLogsText;
  box.text = text;
  box.font = form::Consolas(9);
  box.background = kColorInput;
  box.foreground = kColorText;
  box.scroll_h = true;
  box.scroll_v = true;
  box.stretch = 1;
  root.children.push_back(std::move(box));

  form::Node row = dialog::ButtonRow();
  form::Node admin = Button(kLogsOpenAsAdmin, "Open as administrator", {150, 30});
  admin.visible = machine;
  admin.tooltip = "Open the protected service log in Notepad after Windows administrator approval.";
  row.children.push_back(std::move(admin));
  form::Node clear = Button(kLogsClear, "Clear", {82, 30});
  clear.enabled = !machine;
  clear.tooltip = machine ? "All-users service logs are read-only in the desktop app."
                          : "Clear the local agent log.";
  row.children.push_back(std::move(clear));
  row.children.push_back(dialog::Stretch());
  row.children.push_back(Button(kLogsClose, "Close", {86, 30}));
  root.children.push_back(std::move(row));
  return spec;
}

// The parameter Notepad gets: the path without any quotation mark, quoted,
// so that the path is always exactly one argument.
std::string QuotedArgument(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c != '"') out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// The all-users log path comes from the data directory in the published machine snapshot, not from
// the configuration file. A failed snapshot read is wrapped with "read machine status", while
// errors from the Notepad lookup and from the prompt are returned as they are.
Error OpenMachineLogElevated(const std::string& config_path, const LogsDeps& deps) {
  Result<runtime::DashboardSnapshot> snapshot =
      deps.read_machine_snapshot ? deps.read_machine_snapshot(config_path)
                                 : runtime::ReadMachineDashboardSnapshot(config_path);
  if (!snapshot.ok()) return Wrap("read machine status", snapshot.error());
  const std::string log = runtime::NewPaths(snapshot->Config.DataDir).LogFile;
  Result<std::string> notepad = platform::SystemProgramPath("notepad.exe");
  if (!notepad.ok()) return notepad.error();
  const std::string parameter = QuotedArgument(log);
  return deps.open_elevated ? deps.open_elevated(*notepad, parameter)
                            : platform::OpenWithElevationPrompt(*notepad, parameter);
}

// Loads the configuration again on every press, so the log path follows the configuration as it is
// at that moment. Creating the folder first (0700 when new) lets the clear work even after the
// logs folder was deleted.
Error ClearLogFile(const std::string& config_path) {
  Result<config::Config> cfg = config::Load(config_path);
  if (!cfg.ok()) return cfg.error();
  const runtime::Paths paths = runtime::NewPaths(cfg->data_dir);
  if (Error err = platform::CreateDirectories(paths.LogDir, 0700)) return err;
  return platform::WriteFileInPlace(paths.LogFile, "", 0600);
}

void ShowLogs(const DialogHost& host, const LogsDeps& deps) {
  // A null is_machine_config counts as per-user.
  const bool machine = deps.is_machine_config && deps.is_machine_config(host.config);
  std::string text;
  if (machine) {
    // The protected log is never read here, not even by an elevated dashboard.
    text = kMachineLogNotice;
  } else {
    Result<config::Config> cfg = config::Load(host.config);
    if (!cfg.ok()) {
      host.set_action(ActionError("Unable to read logs: ", cfg.error()));
      return;
    }
    // A missing log yields no lines, so kNoLogLines is shown instead of an empty box.
    std::vector<std::string> lines =
        appstate::TailLines(runtime::NewPaths(cfg->data_dir).LogFile, kLogDialogLines);
    text = lines.empty() ? std::string(kNoLogLines) : JoinLines(lines);
  }

  // The handler keeps its own copies of the path, the action setter and deps, so it holds no
  // reference to the host or to this call's arguments.
  const std::string config_path = host.config;
  const auto set_action = host.set_action;
  form::Handlers handlers;
  handlers.command = [config_path, set_action, deps](form::Form& f, int id) {
    switch (id) {
      case kLogsOpenAsAdmin:
        if (Error err = OpenMachineLogElevated(config_path, deps)) {
          set_action(ActionError("Unable to open protected log: ", err));
        }
        break;
      case kLogsClear:
        if (Error err = ClearLogFile(config_path)) {
          // A failed clear is reported inside the text box and the dialog stays open; the action
          // line changes only on success.
          f.SetText(kLogsText, "Unable to clear logs: " + err.message());
        } else {
          f.SetText(kLogsText, "");
          set_action({"Logs cleared.", kColorMuted});
        }
        break;
      case kLogsClose:
        f.Close();
        break;
      default:
        break;
    }
  };
  if (Error err = host.run_modal(LogsSpec(text, machine), handlers)) {
    host.set_action(ActionError("Unable to open logs: ", err));
  }
}

}  // namespace tavrune::dashui
