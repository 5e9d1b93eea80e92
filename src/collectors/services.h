// The services collector: "service_state" metrics and the "services"
// inventory section.
//
// Each pass lists every service of the service manager. The first pass
// reports every service; later passes report the watched services and those
// whose state signature (state, start mode, process id, exit code) changed.
// A watched name that the host lacks is reported as "not_found" on every
// pass. Start modes and descriptions are cached for ten minutes per service;
// one that could not be read is not cached, and is asked again on the next
// pass.
//
// A service manager that does not answer (Linux's system bus): each listing
// gives it a limit (ServiceAnswerLimit) well inside the pass's, and after it
// did not answer within it the manager is left alone for
// kServiceManagerRetry: every pass meanwhile names it at once ("...: the
// system bus did not answer within 5s; asked again after 60s") and the first
// pass after that asks again.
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

using ServiceListerOpener = std::function<Result<std::unique_ptr<platform::ServiceLister>>(
    const platform::ServiceListOptions&)>;
// An opener that takes no options (a stand-in manager).
using PlainServiceListerOpener = std::function<Result<std::unique_ptr<platform::ServiceLister>>()>;

// How long a service's start mode and description are reused.
inline constexpr std::chrono::seconds kServiceConfigMaxAge{600};

// How long the service manager may take to answer a listing's connect and
// each of its calls: a third of the time the context leaves, in whole
// seconds, at least kServiceAnswerLimitMin and at most kServiceAnswerLimitMax
// (the latter also without a deadline).
inline constexpr std::chrono::seconds kServiceAnswerLimitMin{1};
inline constexpr std::chrono::seconds kServiceAnswerLimitMax{5};
std::chrono::seconds ServiceAnswerLimit(std::optional<MonoTime> deadline, MonoTime now);
// How long a service manager that did not answer in time is left alone.
inline constexpr std::chrono::seconds kServiceManagerRetry{60};

class ServicesCollector final : public ServiceCollector {
 public:
  // Empty arguments mean the host's service manager and the monotonic clock.
  // `now` also times the pause after a service manager did not answer.
  explicit ServicesCollector(ServiceListerOpener open = {}, std::function<MonoTime()> now = {});
  explicit ServicesCollector(PlainServiceListerOpener open, std::function<MonoTime()> now = {});
  void Collect(const Context& ctx, const MetricSink& emit, ErrorMap& errors,
               InventoryMap& inventory, const std::vector<std::string>& watchlist) override;

  // Every service with its cached configuration, in enumeration order. The
  // context's deadline sets how long the service manager may take to answer.
  Result<std::vector<ServiceInfo>> ListServices(const Context& ctx = Context::Background());

 private:
  struct CachedConfig {
    std::string start_mode;
    std::string description;
    MonoTime fetched;
  };

  Result<std::vector<ServiceInfo>> ReadServices(platform::ServiceLister& lister);

  ServiceListerOpener open_;
  std::function<MonoTime()> now_;
  // What the listings keep from one to the next (platform::ServiceListMemory).
  std::shared_ptr<platform::ServiceListMemory> memory_;

  std::mutex quiet_mu_;  // guards quiet_until_ and quiet_text_
  // Set after the service manager did not answer in time: until then it is
  // not asked, and every listing fails with quiet_text_.
  std::optional<MonoTime> quiet_until_;
  std::string quiet_text_;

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
