// The dashboard's update check and install: the public update channel's
// manifest, shown in the window's update tile (and a tray balloon once per
// newer, validly signed version), the result dialog of an interactive
// check, and the install dialog that downloads and verifies the package and
// opens the setup program. Only the public channel is asked, without the
// agent's credentials. Everything here but the workers runs on the GUI
// thread; the workers reach it through DialogHost::post.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "config/config.h"
#include "dashui/dialog_host.h"
#include "dashui/refresh.h"
#include "selfupdate/manifest.h"
#include "selfupdate/package.h"

namespace tavrune::dashui {

inline constexpr std::chrono::seconds kManifestFetchLimit{20};
inline constexpr std::chrono::minutes kInstallLimit{15};

inline constexpr const char* kUpdateBalloonTitle = "Tavrune Agent update available";
inline constexpr const char* kInstallFailed =
    "Update could not start. Your installed agent is unchanged.";

// Control ids of the result dialog and the install dialog.
enum UpdateControl : int {
  kResultMessage = 1,
  kResultInstall = 2,
  kResultClose = 3,
  kInstallText = 11,
  kInstallCancel = 12,
};

// What the update check uses of the program and the host; null members are
// the real ones.
struct UpdateDeps {
  // Whether a configuration path belongs to the all-users installation (the
  // program's own test; null: never).
  std::function<bool(const std::string& config_path)> is_machine_config;
  // selfupdate::FetchPublicManifest
  std::function<Result<selfupdate::Manifest>(const Context&, const client::Client&,
                                             std::string_view channel, std::string_view flavor)>
      fetch;
  // selfupdate::InstalledFlavor
  std::function<std::string()> installed_flavor;
  // selfupdate::PreparePackage with its default options
  std::function<Result<selfupdate::PreparedPackage>(const Context&, const client::Client&,
                                                    const selfupdate::Manifest&)>
      prepare;
  // selfupdate::OpenInstaller
  std::function<Error(const std::string& package_path, bool machine)> open_installer;
  // The time limit of the download, its checks and the start of Setup.
  std::chrono::milliseconds install_limit = kInstallLimit;
};

// The client of the public update channel for a configuration file: its
// proxy, TLS verification on, no extra certificate authority, no agent
// credentials. A file that cannot be read gives the built-in defaults; one
// that was read but refused for another setting gives the defaults with the
// file's proxy_url (config::StatedProxyURL), and its parse error or its
// refused proxy_url is the error. Also returns the configuration used, for
// its update ring.
Result<client::Client> PublicUpdateClient(const std::string& config_path, config::Config* used);

// One per dashboard run, held by shared_ptr (its workers share it).
class Updater : public std::enable_shared_from_this<Updater> {
 public:
  static std::shared_ptr<Updater> Create(UpdateDeps deps = {});

  // Starts a check unless one runs or an install dialog is open. The
  // interactive form ends in the result dialog.
  void CheckForUpdates(const DialogHost& host, bool interactive);
  // The result dialog of an interactive check (`err` set: the check failed).
  void ShowUpdateResult(const DialogHost& host, const Error& err,
                        const selfupdate::Manifest& manifest);
  // The install dialog: download, verification and the start of Setup.
  void InstallUpdate(const DialogHost& host, const selfupdate::Manifest& manifest);

  // Set while a check runs, and while an install dialog is open.
  SingleFlight update_in_flight;
  SingleFlight install_in_flight;
  // The last version a tray balloon announced in this run (GUI thread).
  std::string notified_version;

  // Whether a worker thread is still running (tests).
  bool WorkersRunning() const { return workers_.load() > 0; }

  explicit Updater(UpdateDeps deps);

 private:
  struct InstallSession;
  struct HeldPackage;

  void StartWorker(std::function<void()> work);
  void ApplyCheck(const DialogHost& host, bool interactive,
                  const Result<selfupdate::Manifest>& result);
  void FinishInstall(const DialogHost& host, InstallSession& session, const Context& limit,
                     const selfupdate::Manifest& manifest, HeldPackage& held, const Error& err);

  UpdateDeps deps_;
  std::atomic<int> workers_{0};
};

}  // namespace tavrune::dashui
