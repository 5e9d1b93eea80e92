/*
 * Runs the settings dialog and the saves behind it. ShowSettings reads the configuration for
 * editing, or for an unreadable all-users path the published machine snapshot, builds a
 * SettingsView, and hands SettingsDialogSpec with its handlers to the host's modal runner. On
 * Save, the local Save checks the form and then either writes the file through SaveSettingsFile
 * or, for an all-users path without elevation, runs this program elevated in apply-settings mode
 * through SaveElevatedSettings and turns its failure step into a message. Every system call goes
 * through SettingsDeps, and outcomes reach the host through set_action, which RunSettingsAlone
 * turns into a returned error.
 */
#include "dashui/settings_dialog.h"

#include <optional>
#include <utility>

#include "agent/agent.h"
#include "apm/bundle.h"
#include "apm/instrumentation.h"
#include "base/strings.h"
#include "base/win_cmdline.h"
#include "config/config.h"
#include "dashui/dialog_parts.h"
#include "model/status.h"
#include "platform/elevation.h"
#include "platform/fs.h"
#include "platform/machine_paths.h"
#include "platform/nativepath.h"
#include "platform/process.h"
#include "runtime/paths.h"

namespace tavrune::dashui {
namespace {

constexpr const char* kDialogTitle = "Tavrune Agent Settings";

// The data directory as the agent takes it: a relative one against the
// configuration file's folder.
std::string DataDirOf(const std::string& config_path, const config::Config& cfg) {
  std::string dir = cfg.data_dir;
  // A relative directory is joined to the folder of the configuration path, or of
  // config::kDefaultPath when the path is empty; e.g. a config at C:\cfg\agent.yaml with data_dir
  // "data" joins C:\cfg and data. An empty or absolute one is returned unchanged.
  if (dir.empty() || nativepath::IsAbs(dir)) return dir;
  std::string path = config_path.empty() ? std::string(config::kDefaultPath) : config_path;
  return nativepath::Join(nativepath::Dir(path), dir);
}

bool FileExists(const std::string& path) {
  // A failing stat counts as absent, the same as a missing file.
  auto info = platform::StatNoFollow(path);
  return info.ok() && info->exists;
}

std::string ProfileOfRadios(const form::Form& f) {
  // Infrastructure is tested first, then APM; with neither ticked the profile is combined.
  if (f.Checked(kSettingsInfrastructure)) return std::string(config::kProfileInfrastructure);
  if (f.Checked(kSettingsAPM)) return std::string(config::kProfileAPM);
  return std::string(config::kProfileCombined);
}

int RadioOfProfile(std::string_view profile) {
  // Any other profile, including an empty or unknown one, ticks the combined radio.
  if (profile == config::kProfileInfrastructure) return kSettingsInfrastructure;
  if (profile == config::kProfileAPM) return kSettingsAPM;
  return kSettingsCombined;
}

void EnableInputs(form::Form& f, bool on) {
  // Covers the address box, the three radios and both buttons; the message line and the read-only
  // notes are left as they are.
  for (int id : {kSettingsController, kSettingsCombined, kSettingsInfrastructure, kSettingsAPM,
                 kSettingsCancel, kSettingsSave}) {
    f.Enable(id, on);
  }
}

void SetAction(const DialogHost& host, std::string text, Rgb color) {
  // A host without set_action drops the outcome.
  if (host.set_action) host.set_action(Text{std::move(text), color});
}

void ActionError(const DialogHost& host, const Error& err) {
  if (host.set_action) host.set_action(dialog::ActionError("Unable to open settings: ", err));
}

// What the dialog starts from: the configuration as written, or the values
// the machine snapshot publishes.
struct Editable {
  config::Config cfg;
  std::optional<model::Status> fallback_status;  // from the snapshot
  bool from_snapshot = false;
};

Editable FromSnapshot(const runtime::DashboardSnapshot& snap) {
  // Starts from defaults and overlays the snapshot's address, policy, TLS check and data
  // directory, then its profile; from_snapshot makes ShowSettings judge the credential from the
  // snapshot's status instead of a credential file.
  Editable e;
  e.cfg = config::Default();
  e.cfg.controller_url = snap.Config.ControllerURL;
  e.cfg.policy_id = snap.Config.PolicyID;
  e.cfg.verify_tls = snap.Config.VerifyTLS;
  e.cfg.data_dir = snap.Config.DataDir;
  (void)config::ApplyProfile(e.cfg, snap.Config.MonitoringProfile);
  e.fallback_status = snap.Status;
  e.from_snapshot = true;
  return e;
}

// The dialog's Save: every check, then the save itself (elevated where the
// process lacks the rights). The error is the message line's text.
Error Save(const std::string& config_path, const Editable& editable, bool machine,
           const form::Form& f, const SettingsDeps& deps) {
  // Starts from the configuration the dialog opened with, so its other fields feed Validate; only
  // the form's address and profile are passed on to the write.
  config::Config cfg = editable.cfg;
  auto controller = config::NormalizeControllerURL(f.Text(kSettingsController));
  if (!controller.ok()) return Wrap("invalid controller URL", controller.error());
  cfg.controller_url = *controller;
  std::string profile = ProfileOfRadios(f);
  // Only a per-user path is checked here, and only when the opened configuration has APM on and
  // the form asks for infrastructure; an all-users save leaves this check to SaveSettingsFile, run
  // by the elevated copy or by this process when elevated.
  if (!machine && profile == config::kProfileInfrastructure && editable.cfg.apm.enabled) {
    std::string state =
        runtime::NewPaths(DataDirOf(config_path, editable.cfg)).APMInstrumentationState;
    // A count that cannot be read blocks the save, as does any count above zero.
    auto count = apm::ManagedInstrumentationCount(state);
    if (!count.ok()) return Wrap("cannot verify managed APM targets", count.error());
    if (*count > 0) {
      return Error::New(std::to_string(*count) +
                        " application target(s) are still instrumented; uninstrument them in APM "
                        "before disabling APM");
    }
  }
  // ApplyProfile and Validate run on the local copy, so a refused profile or setting stops the
  // save before the file or any elevated process is touched.
  if (Error err = config::ApplyProfile(cfg, profile)) {
    return Wrap("invalid monitoring profile", err);
  }
  if (Error err = config::Validate(cfg)) return Wrap("invalid settings", err);
  // Per-user paths and elevated processes write directly; an unelevated all-users save goes
  // through the elevated apply-settings run, which is waited for on this thread.
  Error saved = (!machine || deps.elevated())
                    ? SaveSettingsFile(config_path, *controller, profile, deps)
                    : SaveElevatedSettings(config_path, *controller, profile, deps);
  if (saved) return Wrap("save failed", saved);
  return {};
}

form::Node Label(std::string text, int min_width = 0) {
  // min_width is the label's smallest width; the controller caption passes 140.
  return form::Node{.kind = form::Kind::kLabel,
                    .text = std::move(text),
                    .foreground = kColorText,
                    .min = {min_width, 0}};
}

// A caption beside a wrapping value: drawn from the top of its row, as the
// value is.
form::Node Caption(std::string text) {
  return form::Node{.kind = form::Kind::kNote, .text = std::move(text), .foreground = kColorText};
}

form::Node Note(std::string text, Size min) {
  return form::Node{
      .kind = form::Kind::kNote, .text = std::move(text), .font = form::SegoeUI(9), .min = min};
}

}  // namespace

SettingsDeps SettingsDeps::System() {
  // Binds each dependency to the running machine; none of the lambdas captures anything, so the
  // returned struct can be copied and kept freely.
  SettingsDeps d;
  d.elevated = [] { return platform::ProcessIsElevated(); };
  d.executable_path = [] { return platform::SelfExecutablePath(); };
  d.bundle_installed = [] { return apm::BundleInstalledWithAgent(); };
  d.machine_config = [](const std::string& path) {
    return platform::IsInsideMachineDataRoot(path);
  };
  d.machine_snapshot = [](const std::string& path) {
    return runtime::ReadMachineDashboardSnapshot(path);
  };
  d.open_elevated = [](const std::string& file, const std::string& parameters) {
    return platform::OpenWithElevationPrompt(file, parameters);
  };
  // Keeps handling the GUI thread's messages while it waits, so the
  // dashboard keeps painting; the dialog fences off its own input meanwhile.
  d.run_elevated_and_wait = [](const std::string& file, const std::string& parameters,
                               platform::ElevatedRunStep* failed_step) {
    return platform::RunElevatedAndWait(file, parameters, failed_step,
                                        platform::ElevatedWait::kPumpMessages);
  };
  return d;
}

std::string RegistrationStateLabel(std::string_view auth_state) {
  if (auth_state == model::kAuthStateOK) return "Authorized";
  // "unenrolled" is matched as a literal and shown as pending, like kAuthStatePending.
  if (auth_state == model::kAuthStatePending || auth_state == "unenrolled") {
    return "Pending appliance approval";
  }
  if (auth_state == model::kAuthStateRevoked) return "Revoked by appliance";
  if (auth_state == model::kAuthStateUnauthorized) return "Authorization required";
  // Comparisons are exact, so an empty state, an unknown one or a differently cased one such as
  // "OK" falls through to this label.
  return "Starting registration";
}

std::string ApmPackageNote(bool bundle_installed) {
  return bundle_installed ? "" : " - requires the APM package";
}

Result<std::string> SettingsParameters(const std::vector<std::string>& args) {
  // Each argument is quoted by wincmd::QuoteArg and joined by single spaces; an empty list gives
  // an empty string.
  std::string out;
  for (const std::string& arg : args) {
    // A Windows command line is a NUL-terminated string, so such an argument is refused rather
    // than cut short.
    if (arg.find('\0') != std::string::npos) {
      return Error::New("settings command line: an argument holds a NUL character");
    }
    if (!out.empty()) out += ' ';
    out += wincmd::QuoteArg(arg);
  }
  return out;
}

Error SaveSettingsFile(const std::string& config_path, const std::string& controller,
                       const std::string& profile_in, const SettingsDeps& deps) {
  // Profile checks ignore case and surrounding blanks: " Infrastructure " becomes "infrastructure"
  // before any comparison.
  const std::string profile = ToLowerAscii(TrimSpace(profile_in));
  // Checked before the file is read, so an unelevated run on an all-users path fails without
  // touching it.
  if (deps.machine_config(config_path) && !deps.elevated()) {
    return Error::New("administrator approval is required to save all-users settings");
  }
  // A missing file is an error of kind kNotExist: this call edits an existing configuration and
  // never creates one.
  auto info = platform::StatNoFollow(config_path);
  if (!info.ok()) return Wrap("read installed configuration", info.error());
  if (!info->exists) {
    return Wrap(
        "read installed configuration",
        Error::New("stat " + config_path + ": the file does not exist", ErrorKind::kNotExist));
  }
  auto loaded = config::LoadForEdit(config_path);
  if (!loaded.ok()) return loaded.error();
  config::Config cfg = std::move(loaded).value();
  auto address = config::NormalizeControllerURL(controller);
  if (!address.ok()) return address.error();
  // Every profile but infrastructure, including an empty or unknown one, needs the APM bundle, so
  // without it this error comes before ApplyProfile could reject a bad profile.
  if (profile != config::kProfileInfrastructure && !deps.bundle_installed()) {
    return Error::New(
        "APM is enabled for this server, but its APM components are not installed. Install the "
        "Tavrune Agent package with APM to use it.");
  }
  // Turning APM off is refused while managed targets are instrumented; the data directory comes
  // from config::Load of the same file, not from the edit copy.
  if (cfg.apm.enabled && profile == config::kProfileInfrastructure) {
    auto running = config::Load(config_path);
    if (!running.ok()) return running.error();
    auto count = apm::ManagedInstrumentationCount(
        runtime::NewPaths(running->data_dir).APMInstrumentationState);
    if (!count.ok()) return Wrap("check managed APM targets", count.error());
    if (*count > 0) {
      return Error::New(std::to_string(*count) +
                        " application target(s) are instrumented; uninstrument them before "
                        "disabling APM");
    }
  }
  // The normalised address goes in before ApplyProfile and Validate, so Validate sees the
  // configuration as it will be written.
  cfg.controller_url = *address;
  if (Error err = config::ApplyProfile(cfg, profile)) return err;
  if (Error err = config::Validate(cfg)) return err;
  // On every earlier return the file is left as it was.
  return config::SaveAtomic(config_path, cfg);
}

Error OpenElevatedSettings(const std::string& config_path, const SettingsDeps& deps) {
  auto exe = deps.executable_path();
  if (!exe.ok()) return exe.error();
  // Re-runs this program with --settings --config and the path; the NUL check can still refuse the
  // path.
  auto parameters = SettingsParameters({"--settings", "--config", config_path});
  if (!parameters.ok()) return parameters.error();
  return deps.open_elevated(*exe, *parameters);
}

Error SaveElevatedSettings(const std::string& config_path, const std::string& controller,
                           const std::string& profile, const SettingsDeps& deps) {
  auto exe = deps.executable_path();
  if (!exe.ok()) return exe.error();
  // The elevated copy repeats every check of SaveSettingsFile with these values, including the
  // elevation and instrumentation checks.
  auto parameters = SettingsParameters({"--apply-settings", "--config", config_path, "--controller",
                                        controller, "--profile", profile});
  if (!parameters.ok()) return parameters.error();
  // Starts at kStart, so a runner that fails without setting the step is reported as a refused
  // approval.
  platform::ElevatedRunStep step = platform::ElevatedRunStep::kStart;
  Result<uint32_t> code = deps.run_elevated_and_wait(*exe, *parameters, &step);
  if (!code.ok()) {
    const Error& err = code.error();
    // kStart wraps the prompt's error, kNoProcess replaces it, kWait replaces a generic one and
    // keeps any other, kExitCode passes it on.
    switch (step) {
      case platform::ElevatedRunStep::kStart:
        return Wrap("administrator approval", err);
      case platform::ElevatedRunStep::kNoProcess:
        return Error::New("settings helper did not start");
      case platform::ElevatedRunStep::kWait:
        // A wait that ended with another status than the process's end
        // carries that status; a failing wait its own error.
        if (err.kind() == ErrorKind::kGeneric) {
          return Error::New("could not wait for settings save");
        }
        return err;
      case platform::ElevatedRunStep::kExitCode:
        return err;
    }
    // Reached only for a step value outside the four cases.
    return err;
  }
  // The helper reports failure only through its exit code, which is kept in the error as
  // kChildExit; e.g. exit 1 gives "... (helper exit 1) ...".
  if (*code != 0) {
    return Error::New("settings were not saved (helper exit " + std::to_string(*code) +
                          "); see the settings error dialog",
                      ErrorKind::kChildExit, static_cast<int64_t>(*code));
  }
  return {};
}

form::Spec SettingsDialogSpec(const SettingsView& view) {
  using form::Kind;
  using form::Node;
  // Lays out, top to bottom: the appliance grid, a note on saving, the profile radios with their
  // note, a note on authorization, the message line and the button row; Save is the default button
  // and Cancel the cancel button.
  form::Spec s;
  s.title = kDialogTitle;
  s.background = kColorPage;
  s.min = {580, 470};
  s.initial = {610, 500};
  s.default_button = kSettingsSave;
  s.cancel_button = kSettingsCancel;
  s.root = dialog::Column({14, 14, 14, 12}, 10);

  // Two columns pair each caption with its value: address, authorization and credential.
  Node appliance{.kind = Kind::kGrid,
                 .title = "Tavrune Appliance",
                 .background = kColorSurface,
                 .margins = {12, 10, 12, 10},
                 .spacing = 8,
                 .columns = 2};
  appliance.children.push_back(Label("Controller URL", 140));
  // Only the address is editable; the authorization and credential values are notes the dialog
  // never changes.
  appliance.children.push_back(Node{.kind = Kind::kEdit,
                                    .id = kSettingsController,
                                    .text = view.controller_url,
                                    .background = kColorInput,
                                    .foreground = kColorText,
                                    .min = {0, 28},
                                    .stretch = 1});
  // The captions of the two wrapping values start at the values' first line.
  appliance.children.push_back(Caption("Authorization"));
  appliance.children.push_back(Node{.kind = Kind::kNote,
                                    .id = kSettingsAuthorization,
                                    .text = view.registration,
                                    .foreground = kColorText,
                                    .min = {0, 24},
                                    .stretch = 1});
  appliance.children.push_back(Caption("Appliance credential"));
  appliance.children.push_back(Node{.kind = Kind::kNote,
                                    .id = kSettingsCredential,
                                    .text = view.credential,
                                    .foreground = kColorText,
                                    .min = {0, 24},
                                    .stretch = 1});
  s.root.children.push_back(std::move(appliance));

  s.root.children.push_back(
      Note("Save applies these settings directly. All-users changes require administrator "
           "approval. The running agent picks up changes within a few seconds. A different "
           "appliance may require authorization.",
           {520, 32}));

  Node profile{.kind = Kind::kColumn,
               .title = "Monitoring Profile",
               .background = kColorSurface,
               .margins = {12, 8, 12, 9},
               .spacing = 7};
  // view.apm_note is appended to both profiles that use APM, never to infrastructure.
  profile.children.push_back(Node{.kind = Kind::kRadio,
                                  .id = kSettingsCombined,
                                  .text = "Server monitoring + APM" + view.apm_note});
  profile.children.push_back(Node{.kind = Kind::kRadio,
                                  .id = kSettingsInfrastructure,
                                  .text = "Server monitoring only (recommended)"});
  profile.children.push_back(
      Node{.kind = Kind::kRadio,
           .id = kSettingsAPM,
           .text = "APM only (agent health and inventory remain enabled)" + view.apm_note});
  profile.children.push_back(
      Note("Server monitoring covers CPU, memory, storage, network, processes, services, Windows "
           "event logs, and inventory. APM uses the managed local OTLP gateway at "
           "127.0.0.1:4317/4318.",
           {520, 43}));
  s.root.children.push_back(std::move(profile));

  s.root.children.push_back(
      Note("New installations appear in Vorrel as Pending authorization. An appliance operator "
           "must approve them before monitoring data is accepted.",
           {500, 28}));

  // Wrapping, so that a long save error stays readable.
  s.root.children.push_back(Node{.kind = Kind::kNote,
                                 .id = kSettingsMessage,
                                 .foreground = kColorMuted,
                                 .font = form::SegoeUI(9),
                                 .min = {0, 32}});

  Node buttons = dialog::ButtonRow();
  // The stretch pushes Cancel and Save to the right end of the row.
  buttons.children.push_back(dialog::Stretch());
  buttons.children.push_back(dialog::Button(kSettingsCancel, "Cancel", {86, 30}));
  buttons.children.push_back(dialog::Button(kSettingsSave, "Save", {92, 30}));
  s.root.children.push_back(std::move(buttons));
  return s;
}

void ShowSettings(const DialogHost& host, const SettingsDeps& deps) {
  const std::string config_path = host.config;
  // Whether the path is all-users decides both the snapshot fallback and the elevated paths below.
  const bool machine = deps.machine_config(config_path);

  Editable editable;
  Error read_err;
  if (auto loaded = config::LoadForEdit(config_path); loaded.ok()) {
    editable.cfg = std::move(loaded).value();
  } else {
    read_err = loaded.error();
    // Only an all-users path falls back to the snapshot; a per-user read error goes straight to
    // the error branch.
    if (machine) {
      if (auto snap = deps.machine_snapshot(config_path); snap.ok()) {
        editable = FromSnapshot(*snap);
        // A readable snapshot clears the read error, so the dialog opens on the snapshot's values.
        read_err = {};
      }
    }
  }
  if (read_err) {
    // An unelevated process that cannot read an all-users file hands over to an elevated settings
    // copy and stops; if that launch fails, its error is reported instead of the read error.
    if (machine && !deps.elevated()) {
      Error opened = OpenElevatedSettings(config_path, deps);
      if (!opened) {
        SetAction(host, kSettingsOpenedElevatedText, kColorMuted);
        return;
      }
      read_err = opened;
    }
    ActionError(host, read_err);
    return;
  }

  SettingsView view;
  view.controller_url = editable.cfg.controller_url;
  std::string auth_state;
  // The live status file wins; the snapshot's status is used only when it cannot be read, and with
  // neither the state stays empty, giving "Starting registration".
  if (auto status = agent::ReadStatus(config_path); status.ok()) {
    auth_state = status->auth_state;
  } else if (editable.fallback_status) {
    auth_state = editable.fallback_status->auth_state;
  }
  view.registration = RegistrationStateLabel(auth_state);
  bool issued = false;
  if (editable.from_snapshot) {
    // from_snapshot is set only by FromSnapshot, which also fills fallback_status; the credential
    // counts as issued when the snapshot says enrolled or authorized.
    issued = editable.fallback_status->enrolled ||
             editable.fallback_status->auth_state == model::kAuthStateOK;
  } else {
    // Otherwise the credential file's presence under the resolved data directory decides.
    issued = FileExists(runtime::NewPaths(DataDirOf(config_path, editable.cfg)).CredentialFile);
  }
  view.credential = issued ? "Issued by appliance and protected by Windows" : "Not issued yet";
  view.apm_note = ApmPackageNote(deps.bundle_installed());

  form::Handlers handlers;
  // The radio follows the profile as written; an unknown one shows as combined.
  const int radio = RadioOfProfile(editable.cfg.apm.profile);
  // The spec ticks no radio, so the ticking happens once the form has opened.
  handlers.opened = [radio](form::Form& f) { f.SetChecked(radio, true); };
  // While a save runs (an elevated one is waited for on this thread) the
  // dialog takes no input and refuses to close, so that a wait that handles
  // the window's messages starts nothing else meanwhile.
  bool saving = false;
  // saving lives on this stack frame and is held by reference; that lasts because run_modal
  // returns before ShowSettings does.
  handlers.may_close = [&saving](form::Form&) { return !saving; };
  // host, deps, editable and config_path are captured by reference for the same reason: the modal
  // run ends inside this call.
  handlers.command = [&host, &deps, &editable, &config_path, machine, &saving](form::Form& f,
                                                                               int id) {
    // Any command arriving during a save is ignored, including a second Save pressed while a wait
    // handles messages.
    if (saving) return;
    if (id == kSettingsCancel) {
      f.Close();
      return;
    }
    if (id != kSettingsSave) return;
    // The flag and the disabled inputs are set before Save and cleared after it whatever it
    // returns, so a failed save leaves the dialog usable again.
    saving = true;
    EnableInputs(f, false);
    Error err = Save(config_path, editable, machine, f, deps);
    EnableInputs(f, true);
    saving = false;
    // A refusal stays inside the dialog in the bad colour; nothing reaches the host's action line.
    if (err) {
      f.SetText(kSettingsMessage, err.message());
      f.SetForeground(kSettingsMessage, kColorBad);
      return;
    }
    // On success the action is set first, then the dialog closes, then the host refreshes once.
    SetAction(host, kSettingsSavedText, kColorOK);
    f.Close();
    if (host.refresh) host.refresh();
  };
  // Without a runner the dialog cannot be shown; the error goes to the action line instead.
  if (!host.run_modal) {
    ActionError(host, Error::New("no window to show the dialog over", ErrorKind::kUnavailable));
    return;
  }
  // A failure of the runner itself, such as a window that cannot be created, is reported the same
  // way.
  if (Error err = host.run_modal(SettingsDialogSpec(view), handlers)) ActionError(host, err);
}

Error RunSettingsAlone(
    const std::string& config_path, const form::ModalRunner& run_modal,
    const std::function<void(const std::string& caption, const std::string& text)>& show_error,
    const SettingsDeps& deps) {
  DialogHost host;
  host.config = config_path;
  host.run_modal = run_modal;
  std::optional<Text> failure;
  // Keeps only the latest outcome: a text in the bad colour is remembered, any other (saved, or
  // opened elevated) clears it.
  host.set_action = [&failure](const Text& t) {
    if (t.color == kColorBad) {
      failure = t;
    } else {
      failure.reset();
    }
  };
  ShowSettings(host, deps);
  // No bad outcome covers a cancelled dialog, a save and a hand-over to an elevated copy; all
  // return no error.
  if (!failure) return {};
  // The message goes both to show_error, under the dialog title, and into the returned error.
  if (show_error) show_error(kDialogTitle, failure->text);
  return Error::New(failure->text);
}

}  // namespace tavrune::dashui
