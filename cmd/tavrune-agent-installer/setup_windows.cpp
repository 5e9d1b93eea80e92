/*
 * Builds the agent's install and uninstall windows as declarative form trees and drives each one
 * from the form's GUI thread, while a worker thread does the actual work through the injected
 * `Operations` table. `RunSetupUI` or `RunUninstallUI` creates a shared window. `Page::Run` turns
 * it into a `Spec`, wires the form handlers through weak pointers and blocks in `run_form`. The
 * action button's `Act` validates the choices and starts one worker. The worker reports only
 * through `Ui`, whose posted functions call the `*Direct` methods on the GUI thread, so
 * `working_`, `finished_`, `started_` and `result_` are touched by that thread alone. When the
 * form closes, `Run` joins the worker and any auto-start timer and returns the display error or
 * the operation's failure.
 */
#include "setup_windows.h"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "base/version.h"
#include "brand/brand.h"
#include "config/config.h"
#include "platform/fs.h"
#include "setup/layout.h"
#include "setup/shell_registration.h"

namespace tavrune::setupcli {

namespace setupui {

// Compares the trimmed flavor exactly, so " core" matches but "Core" does not.
bool IsCoreFlavor(std::string_view flavor) {
  return TrimSpace(flavor) == "core";
}

}  // namespace setupui

namespace {

using dashui::Margins;
using dashui::Rgb;
using dashui::Size;
using dashui::form::Form;
using dashui::form::Handlers;
using dashui::form::Kind;
using dashui::form::Node;
using dashui::form::Poster;
using dashui::form::Spec;
using namespace setupui;

// ---- the page ---------------------------------------------------------------

Node Container(Kind kind, Margins margins, int spacing, std::vector<Node> children) {
  // Sets only the layout fields; each caller adds its own background, stretch or title afterwards.
  Node n;
  n.kind = kind;
  n.margins = margins;
  n.spacing = spacing;
  n.children = std::move(children);
  return n;
}

// A titled group box on the panel background, its children kept at their
// own size from the top left.
Node Group(std::string title, Margins margins, int spacing, std::vector<Node> children) {
  Node n = Container(Kind::kColumn, margins, spacing, std::move(children));
  n.title = std::move(title);
  n.background = kPanel;
  n.align_top_left = true;
  return n;
}

// An id is passed only for nodes that later code addresses through the form (status, logs, policy
// text, scope note); the rest keep id 0.
Node Text(Kind kind, std::string text, Rgb color, dashui::form::FontFace font, Size min = {},
          int id = 0) {
  Node n;
  n.kind = kind;
  n.id = id;
  n.text = std::move(text);
  n.foreground = color;
  n.font = std::move(font);
  n.min = min;
  return n;
}

// A wrapping note in the muted colour.
Node Note(std::string text, Size min, int id = 0) {
  return Text(Kind::kNote, std::move(text), kMutedText, dashui::form::SegoeUI(9), min, id);
}

// Leaves colours and font at their defaults, so controls take the form's own styling unless the
// caller overrides them.
Node Control(Kind kind, int id, std::string text, Size min = {}) {
  Node n;
  n.kind = kind;
  n.id = id;
  n.text = std::move(text);
  n.min = min;
  return n;
}

// A missing mark yields an empty image, so the header and window icon are still built.
brand::Image BrandImage(int size) {
  auto mark = brand::Mark(size);
  return mark ? *mark : brand::Image();
}

// The dark band at the top: the brand mark, the title and the subtitle.
Node SetupHeader(std::string title, std::string subtitle) {
  // A 50x50 box on the header colour holds the 48-pixel mark, leaving a one-pixel margin on each
  // side.
  Node image;
  image.kind = Kind::kImage;
  image.min = {50, 50};
  image.background = kHeader;
  image.image = BrandImage(48);

  Node column =
      Container(Kind::kColumn, {0, 4, 0, 0}, 3,
                {Text(Kind::kLabel, std::move(title), kWhite, dashui::form::SegoeUI(16, true)),
                 Text(Kind::kNote, std::move(subtitle), kHeaderSubtitle, dashui::form::SegoeUI(9),
                      {430, 22})});
  column.background = kHeader;
  // Stretch 1 lets the text column take all the width the fixed-size image leaves.
  column.stretch = 1;

  Node band = Container(Kind::kRow, {18, 13, 18, 12}, 12, {std::move(image), std::move(column)});
  band.background = kHeader;
  // A fixed height keeps the band the same size however the window is resized.
  band.fixed_height = 78;
  return band;
}

// The scrolling middle of the page.
Node ScrollArea(std::vector<Node> children) {
  // The scroll node is the only child of the root with stretch, so it absorbs all vertical
  // resizing between the fixed header and footer.
  Node column = Container(Kind::kColumn, {16, 14, 16, 12}, 10, std::move(children));
  column.background = kPage;
  Node scroll;
  scroll.kind = Kind::kScroll;
  scroll.background = kPage;
  scroll.stretch = 1;
  scroll.children.push_back(std::move(column));
  return scroll;
}

Node ProgressPanel(std::string status, std::string first_log_line, int log_height) {
  // The status label, progress bar and log box carry the ids `kStatus`, `kProgress` and `kLogs`
  // that every `*Direct` method writes to; `log_height` is 70 in setup and 90 in uninstall.
  Node progress = Control(Kind::kProgress, kProgress, "", {0, 18});
  Node logs = Text(Kind::kTextBox, std::move(first_log_line), kMutedText, dashui::form::Consolas(8),
                   {0, log_height}, kLogs);
  logs.background = kField;
  logs.scroll_v = true;
  Node panel = Container(Kind::kColumn, {12, 10, 12, 10}, 7,
                         {Text(Kind::kLabel, std::move(status), kMutedText,
                               dashui::form::SegoeUI(9, true), {}, kStatus),
                          std::move(progress), std::move(logs)});
  panel.background = kPanel;
  return panel;
}

Node Footer(std::string action) {
  // The stretch spacer pushes the two buttons to the right edge and leaves the publisher note on
  // the left.
  Node stretch;
  stretch.kind = Kind::kStretch;
  stretch.stretch = 1;
  // The ids `kCancel` and `kAction` are what `Page::Command` routes on, and what
  // `SetWorkingDirect`, `CompleteDirect` and `FailDirect` relabel, enable or hide.
  Node band = Container(Kind::kRow, {16, 10, 16, 10}, 8,
                        {Note(std::string(setup::kPublisher), {210, 25}), std::move(stretch),
                         Control(Kind::kButton, kCancel, "Cancel", {88, 30}),
                         Control(Kind::kButton, kAction, std::move(action), {104, 30})});
  band.background = kPanel;
  band.fixed_height = 58;
  return band;
}

Spec Window(std::string title, Size min, Size initial, Node header, Node scroll, Node footer) {
  Spec spec;
  spec.title = std::move(title);
  spec.icon = BrandImage(64);
  spec.background = kPage;
  spec.min = min;
  spec.initial = initial;
  // The root stacks header, scroll area and footer with no margins or spacing, so the bands meet
  // edge to edge.
  spec.root =
      Container(Kind::kColumn, {}, 0, {std::move(header), std::move(scroll), std::move(footer)});
  spec.root.background = kPage;
  return spec;
}

// ---- what both windows share ------------------------------------------------

// The texts that differ between the two windows.
struct Wording {
  // Shown by `MayClose` when a close is refused during work.
  const char* closing_refused;
  // Prepended to the error message in the status line by `FailDirect`.
  const char* failed_prefix;
  // Logged by `CompleteDirect` as the final log line.
  const char* completed_log;
};

// The state and changes of a window, owned by its GUI thread. The worker
// reaches them only through Posted functions; each holds the window by
// shared ownership, and the form drops them once it is gone.
class Page : public std::enable_shared_from_this<Page> {
 public:
  // The operations are copied into a shared pointer so the worker lambda can keep its own
  // reference while it runs.
  Page(const Operations& ops, bool elevated, Wording words)
      : ops_(std::make_shared<const Operations>(ops)), elevated_(elevated), words_(words) {}
  // Joining here as well covers a window dropped without `Run` having reached its own `Join`.
  virtual ~Page() { Join(); }

  // Runs the form until it closes, then waits for the threads it started
  // (the closing guard keeps the form open while a worker runs, so they
  // have ended or are ending); returns the operation's failure.
  Error Run(const FormRunner& run_form) {
    // The handlers capture a weak pointer, so the form never keeps the page alive; once the page
    // is gone, commands are ignored and closing is always allowed.
    Spec spec = BuildSpec();
    Handlers h;
    std::weak_ptr<Page> weak = weak_from_this();
    h.opened = [weak](Form& f) {
      if (auto self = weak.lock()) self->Opened(f);
    };
    h.command = [weak](Form& f, int id) {
      if (auto self = weak.lock()) self->Command(f, id);
    };
    h.may_close = [weak](Form& f) {
      auto self = weak.lock();
      return !self || self->MayClose(f);
    };
    // A failure to show the form takes precedence over `result_`, which stays empty unless
    // `FailDirect` ran.
    Error shown = run_form(spec, h);
    Join();
    if (!shown.ok()) return shown;
    return result_;
  }

 protected:
  virtual Spec BuildSpec() = 0;
  virtual void Opened(Form& f) = 0;
  // The action button's work when not finished.
  virtual void Act(Form& f) = 0;
  virtual void CommandOther(Form&, int) {}
  // The inputs that a running operation disables.
  virtual std::vector<int> Inputs() const = 0;

  // After completion the action button reads "Finish" and only closes; before that it runs the
  // subclass's `Act`. Any other id goes to `CommandOther`.
  void Command(Form& f, int id) {
    if (id == kCancel) {
      f.RequestClose();
    } else if (id == kAction) {
      if (finished_) {
        f.RequestClose();
      } else {
        Act(f);
      }
    } else {
      CommandOther(f, id);
    }
  }

  // The state changes, on the GUI thread (the worker posts them).
 public:
  // Refuses the close only while `working_` is set; it stays set from the posted
  // `SetWorking(true)` until completion, failure or an explicit `SetWorkingDirect(false)`.
  bool MayClose(Form& f) {
    if (!working_) return true;
    SetStatusDirect(f, words_.closing_refused, kWarning);
    return false;
  }

  void SetStatusDirect(Form& f, std::string_view text, Rgb color) {
    f.SetText(kStatus, text);
    f.SetForeground(kStatus, color);
  }
  void AppendLogDirect(Form& f, std::string_view text) {
    // Each appended entry starts with CRLF because the log box already holds a first line from
    // `ProgressPanel`.
    f.AppendText(kLogs, "\r\n" + ops_->timestamped(text));
  }
  // The action button is disabled in both directions. Only `CompleteDirect` enables it again, so
  // after a failure the only way out is the relabelled Close button.
  void SetWorkingDirect(Form& f, bool on) {
    working_ = on;
    for (int id : Inputs()) f.Enable(id, !on);
    f.Enable(kCancel, !on);
    f.Enable(kAction, false);
  }
  void StepDirect(Form& f, std::string_view text, int percent) {
    SetStatusDirect(f, text, kAccent);
    f.SetProgress(kProgress, percent);
    AppendLogDirect(f, text);
  }
  // Setting `finished_` turns the next action press into a close, and Cancel is hidden, so
  // "Finish" is the only exit.
  void CompleteDirect(Form& f, std::string_view message) {
    working_ = false;
    SetStatusDirect(f, message, kSuccess);
    f.SetProgress(kProgress, 100);
    AppendLogDirect(f, words_.completed_log);
    f.SetText(kAction, "Finish");
    f.Enable(kAction, true);
    finished_ = true;
    f.Show(kCancel, false);
  }
  // Stores the error so `Run` returns it after the form closes; the action button stays disabled
  // and Cancel becomes an enabled "Close".
  void FailDirect(Form& f, const Error& err) {
    working_ = false;
    result_ = err;
    SetStatusDirect(f, std::string(words_.failed_prefix) + err.message(), kErrorColor);
    f.SetProgress(kProgress, 100);
    AppendLogDirect(f, "Error: " + err.message());
    f.SetText(kCancel, "Close");
    f.Enable(kCancel, true);
  }

 protected:
  // Starts `work` on the worker thread, once per window: the Install or
  // Uninstall button is disabled only when the posted SetWorking runs, so a
  // second press before that starts nothing.
  void StartWorker(Form& f, std::function<void()> work) {
    // `started_` is set on the GUI thread before any posting, so a repeated press or a late
    // auto-start finds it set and returns.
    if (started_) return;
    started_ = true;
    PostSetWorking(f, true);
    worker_ = std::thread(std::move(work));
  }

  // Joins both the worker and the timer. When the last owner of the page is released on one of
  // those threads, the destructor runs on that thread, and joining it there would throw
  // `std::system_error`, so it is detached instead.
  void Join() {
    for (std::thread* t : {&worker_, &timer_}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();  // its last owner: the thread is ending
      } else {
        t->join();
      }
    }
  }

  // ---- from any thread ----

  // The posting side of a window, which the worker holds: every change is
  // posted in order and dropped when the form is gone.
  class Ui {
   public:
    Ui(std::shared_ptr<Poster> poster, std::shared_ptr<Page> page)
        : poster_(std::move(poster)), page_(std::move(page)) {}
    // Each posted function holds the page by shared pointer until it runs or the poster drops it,
    // so a queued update never reaches a destroyed page.
    void Post(std::function<void(Page&, Form&)> fn) const {
      poster_->Post([page = page_, fn = std::move(fn)](Form& f) { fn(*page, f); });
    }
    void SetStatus(std::string text, Rgb color) const {
      Post(
          [text = std::move(text), color](Page& p, Form& f) { p.SetStatusDirect(f, text, color); });
    }
    void AppendLog(std::string text) const {
      Post([text = std::move(text)](Page& p, Form& f) { p.AppendLogDirect(f, text); });
    }
    void Step(std::string text, int percent) const {
      Post([text = std::move(text), percent](Page& p, Form& f) { p.StepDirect(f, text, percent); });
    }
    void Complete(std::string message) const {
      Post([message = std::move(message)](Page& p, Form& f) { p.CompleteDirect(f, message); });
    }
    void Fail(Error err) const {
      Post([err = std::move(err)](Page& p, Form& f) { p.FailDirect(f, err); });
    }
    void SetWorking(bool on) const {
      Post([on](Page& p, Form& f) { p.SetWorkingDirect(f, on); });
    }

   private:
    std::shared_ptr<Poster> poster_;
    std::shared_ptr<Page> page_;
  };

  // Uses `shared_from_this`, so the page must already be owned by a `shared_ptr`, as both `Run*UI`
  // functions arrange with `make_shared`.
  Ui UiFor(Form& f) { return Ui(f.poster(), shared_from_this()); }
  void PostSetWorking(Form& f, bool on) { UiFor(f).SetWorking(on); }

  std::shared_ptr<const Operations> ops_;
  const bool elevated_;
  // Started only by the uninstall window's automatic start; `Join` waits for it alongside the
  // worker.
  std::thread timer_;  // the automatic start's wait

 private:
  Wording words_;
  bool working_ = false;
  bool finished_ = false;
  bool started_ = false;
  Error result_;
  std::thread worker_;
};

// ---- the setup window -------------------------------------------------------

constexpr char kPolicyFirst[] =
    "Tavrune Agent runs in the background to collect configured endpoint inventory, diagnostics, "
    "and activity logs for your organization.";
constexpr char kPolicySecond[] =
    "Install Tavrune Agent only on authorized devices. By continuing, you confirm that you are "
    "permitted to install the agent, allow it to start with Windows, and allow it to connect to "
    "the configured controller endpoint.";

class SetupWindow : public Page {
 public:
  SetupWindow(const setup::Options& opts, bool elevated, const Operations& ops)
      : Page(ops, elevated,
             {"Setup is applying changes and cannot be closed yet.",
              "Setup failed: ", "Installation completed successfully."}),
        opts_(opts),
        core_(IsCoreFlavor(ops.flavor)) {}

  // Completes the scope, the controller address and the profile from an
  // existing installation; anything unreadable leaves them as they are.
  void HydrateExistingInstall() {
    // When neither scope is given: an existing all-users install wins, then a current-user
    // install, and with neither present all-users is the default.
    if (!opts_.machine && !opts_.user) {
      if (ops_->machine_install_present()) {
        opts_.machine = true;
      } else if (ops_->user_install_present()) {
        opts_.user = true;
      } else {
        opts_.machine = true;
      }
    }
    // The layout follows the scope just chosen; if it cannot be built, the options keep only the
    // scope.
    auto layout = setup::NewLayout(elevated_, opts_, ops_->layout);
    if (!layout.ok()) return;
    // Loading is attempted only when the config path exists, so a first install leaves the
    // controller and profile untouched.
    auto info = platform::StatNoFollow(layout->ConfigPath);
    if (!info.ok() || !info->exists) return;
    auto cfg = config::LoadForEdit(layout->ConfigPath);
    if (!cfg.ok()) return;
    // Values already given on the command line are kept; only blank fields are filled from the
    // existing config.
    if (TrimSpace(opts_.controllerURL).empty()) opts_.controllerURL = cfg->controller_url;
    if (TrimSpace(opts_.profile).empty()) opts_.profile = cfg->apm.profile;
  }

 private:
  Spec BuildSpec() override {
    // After `HydrateExistingInstall`, one scope flag is always set; without either, an elevated
    // run preselects all-users, e.g. machine=false, user=false, elevated=true gives true.
    machine_preselected_ = opts_.machine || (elevated_ && !opts_.user);
    std::string subtitle = std::string("Version ") + kAgentVersion + " | " +
                           (core_ ? "Server monitoring" : "Server monitoring and APM");
    return Window(
        "Tavrune Agent Setup", {640, 680}, {670, 730},
        SetupHeader("Install Tavrune Agent", subtitle),
        ScrollArea({ScopePanel(), SettingsPanel(), PolicyPanel(),
                    ProgressPanel("Ready to install", ops_->timestamped("Setup is ready."), 70)}),
        Footer("Install"));
  }

  // The note text depends only on elevation: without it, the all-users choice needs administrator
  // approval, which `Work` obtains by relaunching.
  Node ScopePanel() const {
    std::string note =
        elevated_ ? "The all-users Windows service is recommended for reliable server and managed "
                    "APM monitoring. Current-user mode is intended for evaluation."
                  : "The all-users Windows service is recommended for server monitoring and "
                    "requires administrator approval. Current-user mode is intended for "
                    "evaluation only.";
    Node start_menu =
        Control(Kind::kCheck, kStartMenu, "Create Start Menu shortcut for Tavrune Agent Dashboard");
    Node launch = Control(Kind::kCheck, kLaunchAfter, "Launch Tavrune Agent after setup");
    return Group(
        "Installation Scope", {12, 8, 12, 10}, 5,
        {Note(note, {560, 34}, kScopeNote),
         Control(Kind::kRadio, kUserScope, "Current user - evaluation only (no Windows service)"),
         Control(Kind::kRadio, kMachineScope,
                 "All users - Windows service (recommended for servers)"),
         std::move(start_menu), std::move(launch)});
  }

  Node SettingsPanel() {
    Node address = Control(Kind::kEdit, kControllerURL, "", {0, 30});
    // Shows the typed address if non-blank, otherwise the config default; the cue text appears
    // only once the field is emptied.
    std::string typed(TrimSpace(opts_.controllerURL));
    address.text = typed.empty() ? config::Default().controller_url : typed;
    address.cue = config::DefaultControllerURL();
    address.background = kField;
    address.foreground = kStrongText;

    std::vector<Node> rows;
    rows.push_back(Text(Kind::kLabel, "Controller URL or IP address", kStrongText,
                        dashui::form::SegoeUI(9, true)));
    rows.push_back(std::move(address));
    rows.push_back(
        Text(Kind::kLabel, "Monitoring profile", kStrongText, dashui::form::SegoeUI(9, true)));
    // Runs during `BuildSpec`, before `Opened` reads `opts_.profile` to tick a radio, which is why
    // this method is not const. An empty profile becomes "combined" when `apmMode` is "enabled",
    // else "infrastructure".
    if (opts_.profile.empty()) {
      opts_.profile = opts_.apmMode == "enabled" ? "combined" : "infrastructure";
    }
    // The core package always forces "infrastructure" and builds no profile radios, so `Opened`
    // and `OptionsFromUI` must skip them.
    if (core_) {
      opts_.profile = "infrastructure";
      rows.push_back(Text(Kind::kLabel, "Server monitoring (this package does not include APM)",
                          kStrongText, dashui::form::SegoeUI(9)));
      rows.push_back(
          Note("This lightweight package monitors the server only. To add application "
               "performance monitoring (APM), install the Tavrune Agent package with APM over "
               "this installation at any time.",
               {560, 34}));
    } else {
      rows.push_back(Control(Kind::kRadio, kProfileCombined, "Server monitoring + APM"));
      rows.push_back(
          Control(Kind::kRadio, kProfileInfrastructure, "Server monitoring only (recommended)"));
      rows.push_back(
          Control(Kind::kRadio, kProfileAPM, "APM only (keeps agent health and inventory)"));
      rows.push_back(
          Note("This package includes the managed OpenTelemetry gateway plus offline .NET, Java, "
               "Node.js, and Python assets. Tavrune can manage IIS/.NET, Java, and Node "
               "Windows-service instrumentation; Python and other applications can send OTLP to "
               "127.0.0.1:4317/4318.",
               {560, 48}));
    }
    rows.push_back(
        Note("During an upgrade or removal, Setup briefly stops only application pools and "
             "Windows services already managed by Tavrune, then restores their prior running "
             "state. Windows itself is never restarted.",
             {560, 34}));
    rows.push_back(
        Note("After installation, this computer registers with the appliance as Pending "
             "authorization. An administrator approves it in Vorrel; the appliance then issues "
             "and manages its protected credential and policy.",
             {560, 46}));
    return Group("Connect to Tavrune", {12, 10, 12, 10}, 8, std::move(rows));
  }

  Node PolicyPanel() const {
    // The two policy paragraphs are joined with a blank line in one read-only-looking scrolling
    // box with its own id.
    Node policy = Text(Kind::kTextBox, std::string(kPolicyFirst) + "\r\n\r\n" + kPolicySecond,
                       kStrongText, dashui::form::SegoeUI(9), {0, 78}, kPolicyText);
    policy.background = kField;
    policy.scroll_v = true;
    Node accept = Control(Kind::kCheck, kAccept,
                          "I accept the Tavrune Agent installation and data collection policy.");
    Node group = Group("Acceptance Policy", {12, 8, 12, 10}, 7, {std::move(policy), accept});
    // Turns off the top-left alignment `Group` sets, so the policy box and checkbox are laid out
    // across the group's width.
    group.align_top_left = false;
    return group;
  }

  // Both shortcut checkboxes start ticked; both scope radios are set explicitly, because
  // `CommandOther` keeps them exclusive by hand.
  void Opened(Form& f) override {
    f.SetChecked(kStartMenu, true);
    f.SetChecked(kLaunchAfter, true);
    f.SetChecked(machine_preselected_ ? kMachineScope : kUserScope, true);
    f.SetChecked(machine_preselected_ ? kUserScope : kMachineScope, false);
    if (!core_) {
      // Any profile other than "combined" or "apm" ticks the infrastructure radio.
      int tick = opts_.profile == "combined" ? kProfileCombined
                 : opts_.profile == "apm"    ? kProfileAPM
                                             : kProfileInfrastructure;
      f.SetChecked(tick, true);
    }
    UpdateInstallEnabled(f);
  }

  // Accepting or clearing the policy re-evaluates the Install button; a scope radio click clears
  // the other scope radio.
  void CommandOther(Form& f, int id) override {
    if (id == kAccept) UpdateInstallEnabled(f);
    if (id == kUserScope) f.SetChecked(kMachineScope, false);
    if (id == kMachineScope) f.SetChecked(kUserScope, false);
  }

  void UpdateInstallEnabled(Form& f) { f.Enable(kAction, f.Checked(kAccept)); }

  // Every control a running install disables; the profile radios are listed even when core mode
  // never created them.
  std::vector<int> Inputs() const override {
    return {kUserScope,  kMachineScope,    kControllerURL, kProfileInfrastructure,
            kProfileAPM, kProfileCombined, kStartMenu,     kLaunchAfter,
            kAccept};
  }

  setup::Options OptionsFromUI(Form& f) const {
    // Starts from the hydrated options, so fields the window does not show pass through unchanged.
    setup::Options o = opts_;
    o.quiet = true;
    o.user = f.Checked(kUserScope);
    // The machine scope is simply "not user", so exactly one scope is ever requested.
    o.machine = !o.user;
    // Only sets `noStartMenu`; an unticked box never clears a value already true in `opts_`.
    if (f.Exists(kStartMenu) && !f.Checked(kStartMenu)) o.noStartMenu = true;
    o.controllerURL = std::string(TrimSpace(f.Text(kControllerURL)));
    // Core, or the infrastructure radio, gives infrastructure with APM disabled; otherwise APM is
    // enabled and the profile is "apm" if that radio is ticked, else "combined".
    if (core_ || f.Checked(kProfileInfrastructure)) {
      o.profile = "infrastructure";
      o.apmMode = "disabled";
    } else {
      o.apmMode = "enabled";
      o.profile = f.Checked(kProfileAPM) ? "apm" : "combined";
    }
    return o;
  }

  // The Install button.
  void Act(Form& f) override {
    Ui ui = UiFor(f);
    // Checked again even though the button is disabled without acceptance, and reported as a
    // warning instead of starting work.
    if (!f.Checked(kAccept)) {
      ui.SetStatus("Accept the policy to continue.", kWarning);
      return;
    }
    setup::Options o = OptionsFromUI(f);
    // A normalization error and a preflight error both end in the same status line, with the
    // specific reason in the log.
    auto url = config::NormalizeControllerURL(o.controllerURL);
    Error invalid = url.ok() ? Error() : url.error();
    if (url.ok()) {
      o.controllerURL = *url;
      // What the install's preflight would refuse (such as a plain-http
      // address to another host) is refused here, while the window is ready.
      invalid = setup::PreflightSettings(o);
    }
    if (!invalid.ok()) {
      ui.SetStatus("Enter a valid HTTPS controller URL before continuing.", kErrorColor);
      ui.AppendLog("Controller validation failed: " + invalid.message());
      return;
    }
    // Controls are read here on the GUI thread; the worker gets copies of the options and the
    // launch flag and never touches the form.
    bool launch = f.Checked(kLaunchAfter);
    StartWorker(f, [ui, ops = ops_, elevated = elevated_, o, launch] {
      Work(ui, *ops, elevated, o, launch);
    });
  }

  // A failed dashboard launch is logged but never fails the install; `log_success` is false after
  // the elevated relaunch, where only failures are reported.
  static void LaunchDashboard(const Ui& ui, const Operations& ops,
                              const setup::InstallLayout& layout, bool log_success) {
    Error err = ops.launch_dashboard(layout);
    if (!err.ok()) {
      ui.AppendLog("Dashboard launch failed: " + err.message());
    } else if (log_success) {
      ui.AppendLog("Tavrune Agent dashboard launched.");
    }
  }

  // The worker.
  static void Work(const Ui& ui, const Operations& ops, bool elevated, const setup::Options& o,
                   bool launch) {
    // Progress moves 10, then 30 for the elevated relaunch or 45 then 82 for a local install, and
    // `Complete` sets 100.
    ui.Step("Preparing installation layout", 10);
    auto layout = setup::NewLayout(elevated, o, ops.layout);
    if (!layout.ok()) return ui.Fail(layout.error());
    ui.AppendLog("Install location: " + layout->InstallDir);
    // The install removes the other scope's shortcuts; the window names
    // those that went, and the other installation, as the setup log does.
    const std::vector<setup::ShellEntry> other_shortcuts =
        setup::OppositeScopeShortcutsPresent(*layout);
    // Captures the layout and snapshot by reference; it is only called within this function, while
    // both are alive.
    auto tell_other_scope = [&] {
      for (const std::string& line :
           setup::OtherScopeNotices(*layout, setup::OtherScopeInstallation(*layout),
                                    setup::ShellEntriesGone(other_shortcuts))) {
        ui.AppendLog(line);
      }
    };
    // An all-users install without elevation is handed to an elevated relaunch; once that relaunch
    // call returns without error, this window reports success.
    if (layout->Scope == "machine" && !elevated) {
      ui.Step("Opening administrator approval", 30);
      Error err = ops.relaunch_elevated(setup::CommandArgsFromOptions(false, true, o));
      if (!err.ok()) return ui.Fail(err);
      tell_other_scope();
      if (launch) LaunchDashboard(ui, ops, *layout, false);
      return ui.Complete("Tavrune Agent was installed successfully for all users.");
    }
    ui.Step("Installing files and configuration", 45);
    // Any install error ends the worker through `Fail`, skipping the other-scope notices and the
    // dashboard launch.
    if (Error err = ops.install(*layout, o); !err.ok()) return ui.Fail(err);
    tell_other_scope();
    ui.Step("Finalizing shortcuts and startup registration", 82);
    if (launch) LaunchDashboard(ui, ops, *layout, true);
    ui.Complete("Tavrune Agent is installed. Its authorization request will appear in Vorrel.");
  }

  setup::Options opts_;
  const bool core_;
  bool machine_preselected_ = false;
};

// ---- the uninstall window ---------------------------------------------------

constexpr std::chrono::milliseconds kAutoUninstallDelay{250};

class UninstallWindow : public Page {
 public:
  UninstallWindow(const setup::Options& opts, bool elevated, const Operations& ops)
      : Page(ops, elevated,
             {"Uninstall is applying changes and cannot be closed yet.",
              "Uninstall failed: ", "Uninstall completed successfully."}),
        opts_(opts) {}

 private:
  Spec BuildSpec() override {
    // Explicit flags win; otherwise all-users is preselected only when it alone is installed, e.g.
    // both present gives current-user.
    bool user_present = ops_->user_install_present();
    bool machine_present = ops_->machine_install_present();
    if (opts_.machine) {
      machine_preselected_ = true;
    } else if (opts_.user) {
      machine_preselected_ = false;
    } else {
      machine_preselected_ = !user_present && machine_present;
    }
    return Window(
        "Tavrune Agent Uninstall", {580, 390}, {610, 430},
        SetupHeader("Uninstall Tavrune Agent",
                    "Remove the agent, shortcuts, and background components"),
        ScrollArea({ScopePanel(), ProgressPanel("Ready to uninstall",
                                                ops_->timestamped("Uninstall is ready."), 90)}),
        Footer("Uninstall"));
  }

  Node ScopePanel() const {
    // Fresh probes: what is installed now.
    bool user_present = ops_->user_install_present();
    bool machine_present = ops_->machine_install_present();
    std::string note = "Choose the installed copy to remove. ";
    // No all-users install takes precedence in the note, even when a current-user copy is also
    // present.
    if (!machine_present) {
      note += "No all-users install was detected in Program Files.";
    } else if (user_present) {
      note += "A current-user install and an all-users install were detected.";
    } else {
      note += "All-users removal requires administrator approval.";
    }
    return Group(
        "Remove Installation", {12, 8, 12, 10}, 7,
        {Note(note, {530, 34}, kScopeNote),
         Control(Kind::kRadio, kUserScope, "Current user installation"),
         Control(Kind::kRadio, kMachineScope, "All-users installation in Program Files"),
         Control(Kind::kCheck, kPurge,
                 "Reset enrollment and remove credentials, buffered telemetry, settings, and logs"),
         Note("Leave this clear to retain the endpoint identity for a safe reinstall. Select it "
              "only when permanently decommissioning this agent; the server-side registration "
              "may also need removal in Vorrel.",
              {530, 38}),
         Note("Before removing runtime files, Setup restores every IIS pool and Windows service "
              "instrumented by Tavrune and restarts only targets that were running.",
              {530, 34})});
  }

  void Opened(Form& f) override {
    // The purge box starts from the options, so a relaunched copy shows the choice made in the
    // first window.
    f.SetChecked(kPurge, opts_.purge);
    f.SetChecked(machine_preselected_ ? kMachineScope : kUserScope, true);
    f.SetChecked(machine_preselected_ ? kUserScope : kMachineScope, false);
    // The timer waits 250 ms and posts `Act` to the GUI thread, where it reads the controls as a
    // button press would; a window already gone is skipped through the weak pointer. The cast
    // holds because only this class starts the timer.
    if (opts_.autoUninstall) {
      // The start is posted to the GUI thread, where it reads the choices
      // the controls show then, as the button would.
      std::weak_ptr<Page> weak = weak_from_this();
      timer_ = std::thread([poster = f.poster(), weak] {
        std::this_thread::sleep_for(kAutoUninstallDelay);
        poster->Post([weak](Form& form) {
          if (auto self = weak.lock()) static_cast<UninstallWindow&>(*self).Act(form);
        });
      });
    }
  }

  void CommandOther(Form& f, int id) override {
    if (id == kUserScope) f.SetChecked(kMachineScope, false);
    if (id == kMachineScope) f.SetChecked(kUserScope, false);
  }

  std::vector<int> Inputs() const override { return {kUserScope, kMachineScope, kPurge}; }

  // The `Exists` checks keep the options well defined if a control is absent; any missing scope
  // control means all-users.
  setup::Options OptionsFromUI(Form& f) const {
    setup::Options o = opts_;
    o.quiet = true;
    o.uninstall = true;
    o.purge = f.Exists(kPurge) && f.Checked(kPurge);
    o.user = f.Exists(kUserScope) && f.Checked(kUserScope);
    o.machine = !o.user;
    return o;
  }

  // The Uninstall button, and the automatic start.
  void Act(Form& f) override {
    // Unlike setup, there is no acceptance or address check; the choices go straight to the
    // worker.
    setup::Options o = OptionsFromUI(f);
    StartWorker(
        f, [ui = UiFor(f), ops = ops_, elevated = elevated_, o] { Work(ui, *ops, elevated, o); });
  }

  static void Work(const Ui& ui, const Operations& ops, bool elevated, const setup::Options& o) {
    constexpr char kDone[] = "Tavrune Agent was uninstalled successfully.";
    ui.Step("Preparing uninstall", 15);
    auto layout = setup::NewLayout(elevated, o, ops.layout);
    if (!layout.ok()) return ui.Fail(layout.error());
    ui.AppendLog("Install location: " + layout->InstallDir);
    // Non-elevated all-users removal is handed to an elevated relaunch, and success is reported
    // once that call returns without error.
    if (layout->Scope == "machine" && !elevated) {
      ui.Step("Opening administrator approval", 35);
      Error err = ops.relaunch_elevated(setup::CommandArgsFromOptions(true, true, o));
      if (!err.ok()) return ui.Fail(err);
      return ui.Complete(kDone);
    }
    // When this program runs from the install directory, a copy started from a temporary location
    // with `quiet` off and `autoUninstall` on reopens this window and removes the installation by
    // itself.
    if (!o.fromTemp && ops.self_inside(layout->InstallDir)) {
      ui.Step("Moving uninstaller to a temporary location", 45);
      // The removal deletes the file this program runs from: a temporary
      // copy reopens this window and removes the installation by itself.
      setup::Options copy = o;
      copy.quiet = false;
      copy.fromTemp = true;
      copy.autoUninstall = true;
      Error err =
          ops.relaunch_uninstall_ui_from_temp(setup::CommandArgsFromOptions(true, false, copy));
      if (!err.ok()) return ui.Fail(err);
      // Clearing `working_` first is what lets `MayClose` allow this close; `result_` stays empty,
      // so `Run` returns success.
      return ui.Post([](Page& p, Form& f) {
        p.SetWorkingDirect(f, false);
        f.Close();
      });
    }
    ui.Step("Stopping background components and removing files", 55);
    // The uninstall's error ends in `Fail`; otherwise progress jumps from 55 to 100.
    if (Error err = ops.uninstall(*layout, o); !err.ok()) return ui.Fail(err);
    ui.Complete(kDone);
  }

  setup::Options opts_;
  bool machine_preselected_ = false;
};

}  // namespace

Error RunSetupUI(const setup::Options& opts, bool elevated, const Operations& ops,
                 const FormRunner& run_form) {
  // The window must be shared-owned before `Run` uses `weak_from_this`. Hydration runs before
  // `Run`, so `BuildSpec` sees the completed scope, address and profile.
  auto window = std::make_shared<SetupWindow>(opts, elevated, ops);
  window->HydrateExistingInstall();
  return window->Run(run_form);
}

Error RunUninstallUI(const setup::Options& opts, bool elevated, const Operations& ops,
                     const FormRunner& run_form) {
  // Uninstall needs no hydration: `BuildSpec` probes both installations itself.
  auto window = std::make_shared<UninstallWindow>(opts, elevated, ops);
  return window->Run(run_form);
}

}  // namespace tavrune::setupcli
