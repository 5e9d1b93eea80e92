/*
 * Runs the dashboard's update check and install on detached worker threads, and brings each result
 * back to the GUI thread through the host's post. CheckForUpdates reserves update_in_flight and
 * fetches the public manifest on a worker; ApplyCheck then sets the tile, may show a balloon, and
 * for an interactive check opens ShowUpdateResult's dialog. Choosing Install there leads to
 * InstallUpdate, whose modal dialog starts the download worker once it has opened. FinishInstall
 * either opens Setup from the verified package or reports the failure in that same dialog.
 * InstallSession's form pointer and HeldPackage tie a late worker result to the dialog's lifetime,
 * so a closed dialog only discards what was downloaded.
 */
#include "dashui/update_check.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "appstate/display.h"
#include "base/strings.h"
#include "base/version.h"
#include "dashui/dialog_parts.h"
#include "selfupdate/apply.h"

namespace tavrune::dashui {
namespace {

// Byte limits handed to CompactMiddle, so a long error message is shortened to fit the result
// dialog or the install dialog.
constexpr size_t kResultErrorBytes = 180;
constexpr size_t kInstallErrorBytes = 240;

// The comparison ignores ASCII case; any other status, including an empty one, counts as unsigned
// and keeps Install disabled.
bool ValidSignature(const selfupdate::Manifest& m) {
  return EqualFoldAscii(m.signature_status, "Valid");
}

std::string SignatureNote(const selfupdate::Manifest& m) {
  return ValidSignature(m)
             ? "Signed release. The downloaded installer will be verified before opening Setup."
             : "Publisher signature: not verified (automatic installation is blocked)";
}

using dialog::Button;
using dialog::Stretch;

// The heading, a message note that takes the spare height, and a button row. Install is disabled
// unless can_install is set, and the dialog's cancel action maps to Close.
form::Spec ResultSpec(const std::string& message, bool can_install) {
  form::Spec spec;
  spec.title = "Tavrune Agent Updates";
  spec.background = kColorPage;
  spec.min = {500, 230};
  spec.initial = {520, 250};
  spec.cancel_button = kResultClose;

  form::Node& root = spec.root;
  root = dialog::Column({16, 16, 16, 14}, 12);

  form::Node heading;
  heading.kind = form::Kind::kLabel;
  heading.text = "Software updates";
  heading.foreground = kColorText;
  heading.font = form::SegoeUI(14, true);
  root.children.push_back(std::move(heading));

  form::Node note;
  note.kind = form::Kind::kNote;
  note.id = kResultMessage;
  note.text = message;
  note.foreground = kColorMuted;
  note.min = {0, 100};
  note.stretch = 1;
  root.children.push_back(std::move(note));

  form::Node row = dialog::ButtonRow();
  row.children.push_back(Stretch());
  form::Node install = Button(kResultInstall, "Install update", {118, 30});
  install.enabled = can_install;
  row.children.push_back(std::move(install));
  row.children.push_back(Button(kResultClose, "Close", {86, 30}));
  root.children.push_back(std::move(row));
  return spec;
}

// Has only the progress note and one button. FinishInstall later rewrites both through
// kInstallText and kInstallCancel, relabelling the button Close after a failure.
form::Spec InstallSpec(const std::string& version) {
  form::Spec spec;
  spec.title = "Tavrune Agent Update";
  spec.background = kColorPage;
  spec.initial = {520, 220};
  spec.cancel_button = kInstallCancel;

  form::Node& root = spec.root;
  root = dialog::Column({16, 16, 16, 16}, 12);

  form::Node note;
  note.kind = form::Kind::kNote;
  note.id = kInstallText;
  note.text = "Downloading version " + version +
              " from Bramoth and verifying its signature.\r\n\r\nSetup will open when the "
              "download is verified. Windows may ask for administrator approval.";
  note.foreground = kColorText;
  note.min = {0, 110};
  note.stretch = 1;
  root.children.push_back(std::move(note));

  form::Node row = dialog::ButtonRow();
  row.children.push_back(Stretch());
  row.children.push_back(Button(kInstallCancel, "Cancel", {86, 30}));
  root.children.push_back(std::move(row));
  return spec;
}

}  // namespace

// The install dialog while it is open; touched on the GUI thread only.
struct Updater::InstallSession {
  // Set by the opened handler before the worker starts. Cleared by Cancel, by may_close, after
  // run_modal returns and on success, so FinishInstall reads null as "discard only".
  form::Form* form = nullptr;  // null once the dialog has closed
};

// A verified package on its way from the worker to the GUI thread. Whoever
// lets go of it last without handing it to Setup removes its folder: a
// result that is dropped (the window gone) never leaves a package behind.
struct Updater::HeldPackage {
  // Empty when preparation failed, after Discard, or once the package has been released to Setup.
  std::optional<selfupdate::PreparedPackage> package;
  ~HeldPackage() { Discard(); }
  void Discard() {
    if (package) package->Discard();
    package.reset();
  }
};

Result<client::Client> PublicUpdateClient(const std::string& config_path, config::Config* used) {
  Result<config::Config> loaded = config::Load(config_path);
  config::Config cfg = loaded.ok() ? std::move(loaded).value() : config::Default();
  if (!loaded.ok()) {
    // The defaults have no proxy: a file that was read but refused (for
    // its proxy or any other setting) still names the proxy every request
    // takes, or the check cannot know it and fails saying why.
    Result<std::optional<std::string>> stated = config::StatedProxyURL(config_path);
    // If even the proxy cannot be read, that error is returned instead of making a client that
    // would bypass the stated proxy.
    if (!stated.ok()) return stated.error();
    if (stated->has_value()) cfg.proxy_url = **stated;
  }
  Result<client::Client> c = client::Client::NewWithControllerCA(
      selfupdate::PublicUpdateBaseURL(), cfg.proxy_url, /*verify_tls=*/true, /*ca_file=*/"",
      /*agent_id=*/"", /*api_key=*/"");
  // The configuration is handed back even when client creation failed.
  if (used != nullptr) *used = std::move(cfg);
  return c;
}

std::shared_ptr<Updater> Updater::Create(UpdateDeps deps) {
  return std::make_shared<Updater>(std::move(deps));
}

Updater::Updater(UpdateDeps deps) : deps_(std::move(deps)) {
  // Each missing dependency falls back to the real selfupdate call. is_machine_config stays null,
  // which FinishInstall treats as a per-user install.
  if (!deps_.fetch) deps_.fetch = selfupdate::FetchPublicManifest;
  if (!deps_.installed_flavor) deps_.installed_flavor = selfupdate::InstalledFlavor;
  if (!deps_.prepare) {
    deps_.prepare = [](const Context& ctx, const client::Client& c, const selfupdate::Manifest& m) {
      return selfupdate::PreparePackage(ctx, c, m);
    };
  }
  if (!deps_.open_installer) {
    deps_.open_installer = [](const std::string& path, bool machine) {
      return selfupdate::OpenInstaller(path, machine);
    };
  }
}

// The count rises before the thread exists, and the thread holds a shared_ptr to the Updater, so
// the object outlives the detached worker. If thread creation throws, the count is undone and the
// exception goes back to the caller, which reports it.
void Updater::StartWorker(std::function<void()> work) {
  ++workers_;
  auto self = shared_from_this();
  try {
    std::thread([self, work = std::move(work)]() mutable {
      work();
      work = nullptr;  // what it held goes before the worker counts as ended
      --self->workers_;
    }).detach();
  } catch (const std::system_error&) {
    --workers_;
    throw;
  }
}

// Does nothing while an install dialog is open or a check is already running. The button stays
// disabled and the tile reads "Checking..." until ApplyCheck runs.
void Updater::CheckForUpdates(const DialogHost& host, bool interactive) {
  if (install_in_flight.Busy() || !update_in_flight.TryStart()) return;
  host.enable_updates_button(false);
  host.set_update_tile({"Checking...", kColorMuted});

  auto self = shared_from_this();
  // The host is copied once into a shared_ptr, so the worker and the posted callback do not depend
  // on the caller's reference.
  auto h = std::make_shared<const DialogHost>(host);
  auto work = [self, h, interactive] {
    // Releases update_in_flight when the worker body returns on any path. That happens after the
    // result has been posted, not after it has been applied.
    struct Finish {
      Updater* u;
      ~Finish() { u->update_in_flight.Finish(); }
    } finish{self.get()};
    config::Config cfg;
    Result<client::Client> c = PublicUpdateClient(h->config, &cfg);
    // Shared so that each copy of the posted callback refers to one result instead of copying the
    // manifest.
    std::shared_ptr<Result<selfupdate::Manifest>> result;
    if (c.ok()) {
      // The fetch is bounded by kManifestFetchLimit; ScopedCancel releases the timeout context
      // when this branch ends.
      auto [ctx, cancel] = WithTimeout(Context::Background(), kManifestFetchLimit);
      ScopedCancel end(cancel);
      result = std::make_shared<Result<selfupdate::Manifest>>(
          self->deps_.fetch(ctx, *c, cfg.update_ring, self->deps_.installed_flavor()));
    } else {
      result = std::make_shared<Result<selfupdate::Manifest>>(c.error());
    }
    // Dropped when the window has gone.
    h->post([self, h, interactive, result] { self->ApplyCheck(*h, interactive, *result); });
  };
  // If no thread can start, the flight is released here and the failure is applied at once on this
  // thread, including the dialog of an interactive check.
  try {
    StartWorker(std::move(work));
  } catch (const std::system_error& e) {
    update_in_flight.Finish();
    ApplyCheck(host, interactive, Error::New(std::string("start update check: ") + e.what()));
  }
}

// The tile picks one of four states. A newer version with a valid signature shows "available", a
// newer unsigned one "blocked", a valid non-newer one "Up to date", and an unsigned non-newer one
// "Signing pending". For example, published 2.4.0 over installed 2.3.1 with a valid signature
// gives "v2.4.0 available".
void Updater::ApplyCheck(const DialogHost& host, bool interactive,
                         const Result<selfupdate::Manifest>& result) {
  host.enable_updates_button(true);
  if (!result.ok()) {
    host.set_update_tile({"Unavailable", kColorWarn});
    if (interactive) ShowUpdateResult(host, result.error(), {});
    return;
  }
  const selfupdate::Manifest& m = *result;
  const bool valid = ValidSignature(m);
  if (selfupdate::IsNewer(m.latest_version, kAgentVersion)) {
    if (valid) {
      host.set_update_tile({"v" + m.latest_version + " available", kColorAccent});
      // A balloon appears once per newer version. notified_version changes only when host.balloon
      // reports success, so a balloon that failed is retried on the next check.
      if ((notified_version.empty() ||
           !selfupdate::SameVersion(notified_version, m.latest_version)) &&
          host.balloon &&
          host.balloon(kUpdateBalloonTitle,
                       "Version " + m.latest_version + " is ready to download from Bramoth.")) {
        notified_version = m.latest_version;
      }
    } else {
      host.set_update_tile({"v" + m.latest_version + " blocked", kColorBad});
    }
  } else if (valid) {
    host.set_update_tile({"Up to date", kColorOK});
  } else {
    host.set_update_tile({"Signing pending", kColorBad});
  }
  if (interactive) ShowUpdateResult(host, Error(), m);
}

void Updater::ShowUpdateResult(const DialogHost& host, const Error& err,
                               const selfupdate::Manifest& m) {
  const std::string installed = kAgentVersion;
  // Without an error the three messages are: unreachable channel, newer version, or up to date. An
  // empty channel is shown as kDefaultChannel.
  const bool newer = !err && selfupdate::IsNewer(m.latest_version, installed);
  std::string message;
  if (err) {
    message = "The Bramoth update channel could not be reached.\r\n\r\n" +
              appstate::CompactMiddle(err.message(), kResultErrorBytes);
  } else if (newer) {
    message = "Version " + m.latest_version +
              " is available.\r\n\r\nCurrent version: " + installed + "\r\n" + SignatureNote(m) +
              "\r\nChannel: " +
              (m.channel.empty() ? std::string(selfupdate::kDefaultChannel) : m.channel);
  } else {
    message = "Tavrune Agent is up to date.\r\n\r\nInstalled version: " + installed +
              "\r\nPublished version: " + m.latest_version + "\r\n" + SignatureNote(m);
  }
  // Install needs a newer version, a valid signature and a download URL; otherwise the button
  // stays disabled.
  const bool can_install = newer && ValidSignature(m) && !m.download_url.empty();

  bool install = false;
  form::Handlers handlers;
  // The handler only records the choice. InstallUpdate runs after run_modal has returned, so the
  // result dialog is gone before the install dialog opens.
  handlers.command = [&install](form::Form& f, int id) {
    if (id == kResultInstall) install = true;
    if (id == kResultInstall || id == kResultClose) f.Close();
  };
  // A dialog that cannot be created shows nothing.
  if (host.run_modal(ResultSpec(message, can_install), handlers)) return;
  if (install && can_install) InstallUpdate(host, m);
}

void Updater::InstallUpdate(const DialogHost& host, const selfupdate::Manifest& manifest) {
  // The version is checked again here. Holding install_in_flight also makes CheckForUpdates refuse
  // until this dialog ends.
  if (!selfupdate::IsNewer(manifest.latest_version, kAgentVersion) ||
      !install_in_flight.TryStart()) {
    return;
  }
  // One timeout context covers download, verification and the start of Setup (install_limit, 15
  // minutes by default). Calling cancel ends it early.
  auto [limit, cancel] = WithTimeout(Context::Background(), deps_.install_limit);
  auto self = shared_from_this();
  auto h = std::make_shared<const DialogHost>(host);
  auto session = std::make_shared<InstallSession>();
  // The manifest is copied so the closures own it beyond the caller's reference.
  const selfupdate::Manifest m = manifest;

  form::Handlers handlers;
  handlers.opened = [self, h, session, limit, m](form::Form& f) {
    session->form = &f;
    auto work = [self, h, session, limit, m] {
      // Shared between the worker and the posted callback; if the post is dropped, the last
      // owner's destructor discards the package.
      auto held = std::make_shared<HeldPackage>();
      Error err;
      config::Config cfg;
      Result<client::Client> c = PublicUpdateClient(h->config, &cfg);
      if (!c.ok()) {
        err = c.error();
      } else if (Result<selfupdate::PreparedPackage> p = self->deps_.prepare(limit, *c, m);
                 p.ok()) {
        held->package.emplace(std::move(p).value());
      } else {
        err = p.error();
      }
      // When the window has gone the result is dropped and `held` removes
      // the package's folder.
      h->post([self, h, session, limit, m, held, err] {
        self->FinishInstall(*h, *session, limit, m, *held, err);
      });
    };
    try {
      self->StartWorker(std::move(work));
    } catch (const std::system_error& e) {
      // An empty holder, so FinishInstall shows the start failure in the open dialog.
      HeldPackage none;
      self->FinishInstall(*h, *session, limit, m, none,
                          Error::New(std::string("start update download: ") + e.what()));
    }
  };
  // Cancel and closing the window both cancel the download and clear the session; may_close always
  // allows the close.
  auto end_dialog = [session, cancel] {
    cancel();
    session->form = nullptr;
  };
  handlers.command = [end_dialog](form::Form& f, int id) {
    if (id != kInstallCancel) return;
    end_dialog();
    f.Close();
  };
  handlers.may_close = [end_dialog](form::Form&) {
    end_dialog();
    return true;
  };

  // After the modal dialog returns, the session is cleared and the context cancelled again, so a
  // worker still running finds a closed dialog. Only then is install_in_flight released.
  Error err = h->run_modal(InstallSpec(m.latest_version), handlers);
  session->form = nullptr;
  cancel();
  install_in_flight.Finish();
  if (err) {
    // run_modal only gives an error when the dialog could not be opened; it is shown as the host's
    // action message.
    h->set_action(dialog::ActionError("Unable to open update: ", err));
  }
}

void Updater::FinishInstall(const DialogHost& host, InstallSession& session, const Context& limit,
                            const selfupdate::Manifest& m, HeldPackage& held, const Error& err) {
  if (session.form == nullptr) {
    // The dialog has closed (Cancel, or the window): the late result only
    // removes what it downloaded.
    held.Discard();
    return;
  }
  // A cancelled or expired limit takes precedence over the worker's own error. With neither error
  // set and no package, the failure is "no package was prepared".
  Error failure = limit.Err() ? limit.Err() : err;
  if (!failure && !held.package) failure = Error::New("no package was prepared");
  if (!failure) {
    // machine is true only when is_machine_config is set and accepts host.config.
    const bool machine = deps_.is_machine_config && deps_.is_machine_config(host.config);
    // The package stays open, so that nothing can replace it, until Setup
    // has been started from it.
    failure = deps_.open_installer(held.package->path(), machine);
  }
  form::Form& f = *session.form;
  // On failure the package folder is removed and the dialog stays open with kInstallFailed, the
  // shortened reason, and the button relabelled Close.
  if (failure) {
    held.Discard();
    f.SetText(kInstallText, std::string(kInstallFailed) + "\r\n\r\n" +
                                appstate::CompactMiddle(failure.message(), kInstallErrorBytes));
    f.SetText(kInstallCancel, "Close");
    return;
  }
  // Setup runs from the package's folder: it stays.
  held.package->Release();
  held.package.reset();
  host.set_action({"Verified update opened in Setup. Complete Setup to install version " +
                       m.latest_version + ".",
                   kColorOK});
  // Closing also runs may_close, which cancels limit; by then Setup has already been started.
  session.form = nullptr;
  f.Close();
}

}  // namespace tavrune::dashui
