// The services collector: "service_state" metrics and the "services"
// inventory section.
//
// Each pass lists every service of the service manager. The first pass
// reports every service; later passes report the watched services and those
// whose state signature (state, start mode, process id, exit code) changed.
// A watched name that the host lacks is reported as "not_found" on every
// pass. Start modes and descriptions are cached for ten minutes per service.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/engine.h"
#include "platform/service_query.h"

namespace tavrune::collectors {

// One service as the collector reports it.
struct ServiceInfo {
  std::string service_name;
  std::string display_name;
  std::string state;       // the raw state word ("Running", "Stop Pending") or "not_found"
  std::string start_mode;  // "Boot", "System", "Auto", "Manual", "Disabled" or empty
  int64_t pid = 0;
  int64_t exit_code = 0;
  std::string description;
};

using ServiceListerOpener = std::function<Result<std::unique_ptr<platform::ServiceLister>>()>;

// How long a service's start mode and description are reused.
inline constexpr std::chrono::seconds kServiceConfigMaxAge{600};

class ServicesCollector final : public ServiceCollector {
 public:
  // Empty arguments mean the host's service manager and the monotonic clock.
  explicit ServicesCollector(ServiceListerOpener open = {}, std::function<MonoTime()> now = {});
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
               InventoryMap& inventory, const std::vector<std::string>& watchlist) override;

  // Every service with its cached configuration, in enumeration order.
  Result<std::vector<ServiceInfo>> ListServices();

 private:
  struct CachedConfig {
    std::string start_mode;
    std::string description;
    MonoTime fetched;
  };

  ServiceListerOpener open_;
  std::function<MonoTime()> now_;

  std::mutex config_mu_;  // guards config_cache_
  std::map<std::string, CachedConfig> config_cache_;

  std::mutex signatures_mu_;  // guards signatures_
  std::map<std::string, std::string> signatures_;
};

// The raw words of the service manager's numbers.
std::string ServiceStateWord(uint32_t current_state);
std::string ServiceStartModeWord(std::optional<uint32_t> start_type);

// "stop_pending", "running", "pause pending", "unknown" ...
std::string NormalizeServiceState(std::string_view state);
// "auto", "manual", "disabled", "boot", "" ...
std::string NormalizeStartMode(std::string_view mode);
// state|start mode|pid|exit code, normalized.
std::string ServiceSignature(const ServiceInfo& s);
// The list with a "not_found" placeholder for each watched name it lacks.
std::vector<ServiceInfo> AppendMissingWatchedServices(std::vector<ServiceInfo> list,
                                                      const std::vector<std::string>& watchlist);
// The "services" inventory section.
nlohmann::json ServiceInventory(const std::vector<ServiceInfo>& list);

}  // namespace tavrune::collectors
