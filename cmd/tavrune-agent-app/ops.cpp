#include "agent/agent.h"
#include "apm/bundle.h"
#include "app.h"
#include "dashui/form.h"
#include "dashui/logs_dialog.h"
#include "dashui/settings_dialog.h"
#include "dashui/update_check.h"
#include "dashui/window.h"
#include "platform/message_box.h"
#include "platform/named_mutex.h"
#include "texts.h"

namespace tavrune::dashboard {
namespace {

struct MutexLock : InstanceLock {
  std::unique_ptr<platform::NamedMutex> mutex;
};

// The settings dialog's system, with the program's rule for all-users
// configuration paths.
dashui::SettingsDeps SettingsDeps() {
  dashui::SettingsDeps deps = dashui::SettingsDeps::System();
  deps.machine_config = [](const std::string& path) { return IsMachineConfigPath(path); };
  return deps;
}

}  // namespace

Operations DefaultOperations() {
  Operations ops;
  ops.acquire_instance = [](const std::string& name,
                            bool* running) -> Result<std::unique_ptr<InstanceLock>> {
    auto m = platform::NamedMutex::Create(name, running);
    if (!m.ok()) return m.error();
    auto lock = std::make_unique<MutexLock>();
    lock->mutex = std::move(m).value();
    return std::unique_ptr<InstanceLock>(std::move(lock));
  };
  ops.run_agent = [](const std::string& config) {
    // The agent logs to its own file only; a windowed program has no console
    // and learns of logoff and shutdown through its session messages.
    return dashui::RunUntilSessionEnd([config](const Context& ctx) {
      return agent::Run(ctx, config, /*once=*/false, std::chrono::nanoseconds{0},
                        /*console=*/false);
    });
  };
  ops.load = [](const std::string& config) {
    return appstate::Load(Context::Background(), config);
  };
  ops.save_settings = [](const std::string& config, const std::string& controller,
                         const std::string& profile) {
    return dashui::SaveSettingsFile(config, controller, profile, SettingsDeps());
  };
  ops.show_error = [](const std::string& caption, const std::string& text) {
    platform::ShowMessage(caption, text, /*error=*/true);
  };
  // The dialog alone, as a top-level modal window of its own class: no
  // dashboard window, no tray icon, nothing to refresh.
  ops.settings_window = [](const std::string& config) {
    dashui::form::ModalRunner run = [](const dashui::form::Spec& spec,
                                       const dashui::form::Handlers& handlers) {
      dashui::form::Spec own = spec;
      own.window_class = dashui::kSettingsWindowClass;
      return dashui::form::RunModal(own, handlers, /*owner=*/nullptr);
    };
    auto show_error = [](const std::string& caption, const std::string& text) {
      platform::ShowMessage(caption, text, /*error=*/true);
    };
    return dashui::RunSettingsAlone(config, run, show_error, SettingsDeps());
  };
  ops.dashboard_window = [](const std::string& config, bool start_hidden) {
    dashui::DashboardOptions o;
    o.config = config;
    o.start_hidden = start_hidden;
    o.load = [](const Context& ctx, const std::string& path) { return appstate::Load(ctx, path); };
    o.apm_bundle_installed = [] { return apm::BundleInstalledWithAgent(); };
    auto is_machine = [](const std::string& path) { return IsMachineConfigPath(path); };
    o.show_settings = [](const dashui::DialogHost& host) {
      dashui::ShowSettings(host, SettingsDeps());
    };
    o.show_logs = [is_machine](const dashui::DialogHost& host) {
      dashui::ShowLogs(host, dashui::LogsDeps{.is_machine_config = is_machine});
    };
    // One updater per window: its flags keep one check and one install at a time.
    auto updater = dashui::Updater::Create(dashui::UpdateDeps{.is_machine_config = is_machine});
    o.check_for_updates = [updater](const dashui::DialogHost& host, bool interactive) {
      updater->CheckForUpdates(host, interactive);
    };
    return dashui::RunDashboard(o);
  };
  ops.show_existing_window = [] { dashui::ShowExistingWindow(); };
  return ops;
}

}  // namespace tavrune::dashboard
