#include "agent/agent.h"
#include "apm/bundle.h"
#include "app.h"
#include "dashui/logs_dialog.h"
#include "dashui/update_check.h"
#include "dashui/window.h"
#include "platform/named_mutex.h"
#include "texts.h"

namespace tavrune::dashboard {
namespace {

Error NotAvailable(const std::string& what) {
  return Error::New(what + " is not available in this build", ErrorKind::kUnavailable);
}

struct MutexLock : InstanceLock {
  std::unique_ptr<platform::NamedMutex> mutex;
};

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
  ops.save_settings = [](const std::string&, const std::string&, const std::string&) {
    return NotAvailable("saving settings (apply-settings)");
  };
  // Until the settings dialog exists the failure reaches the caller through
  // the exit code and standard error only.
  ops.show_error = [](const std::string&, const std::string&) {};
  ops.settings_window = [](const std::string&) {
    return NotAvailable("the settings window (settings)");
  };
  ops.dashboard_window = [](const std::string& config, bool start_hidden) {
    dashui::DashboardOptions o;
    o.config = config;
    o.start_hidden = start_hidden;
    o.load = [](const Context& ctx, const std::string& path) { return appstate::Load(ctx, path); };
    o.apm_bundle_installed = [] { return apm::BundleInstalledWithAgent(); };
    auto is_machine = [](const std::string& path) { return IsMachineConfigPath(path); };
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
