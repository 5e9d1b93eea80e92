// Runtime discovery: the application processes of the host that APM can
// serve (IIS workers, .NET, .NET Framework, Java, Node.js and Python
// processes, services hosted by a .NET runtime), whether OpenTelemetry is
// already at work in each, and the instrumentation state joined to them.
//
// Nothing of a command line is reported but its shape: option names from a
// fixed list, "[OPTION]", "[ARG]", "[VALUE]" and "[REDACTED]". The
// environment of another process is read only for the Java and Node.js
// detection tests and dropped right after them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apm/instrumentation_state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "platform/process_details.h"
#include "platform/process_table.h"
#include "platform/service_query.h"

namespace tavrune::apm {

// Where discovery reports.
inline constexpr std::string_view kDiscoveryPath = "/api/v1/agents/apm/discovery";
// The most processes one report holds.
inline constexpr size_t kMaxDiscoveredProcesses = 500;
// The gateway's OTLP/HTTP address that instrumented processes send to.
inline constexpr std::string_view kDiscoveryOTelEndpoint = "http://127.0.0.1:4318";

// Runtime words.
inline constexpr std::string_view kRuntimeIIS = "iis";
inline constexpr std::string_view kRuntimeDotnet = "dotnet";
inline constexpr std::string_view kRuntimeDotnetFramework = "dotnet_framework";
inline constexpr std::string_view kRuntimeJava = "java";
inline constexpr std::string_view kRuntimeNode = "node";
inline constexpr std::string_view kRuntimePython = "python";

// One reported process. JSON keys in brackets, in this order.
struct DiscoveredProcess {
  std::string process_key;            // "process_key": 32 lowercase hex characters
  int32_t pid = 0;                    // "pid"
  int32_t ppid = 0;                   // "ppid": 0 when unknown
  std::string exe_path;               // "exe_path"
  std::string cmdline;                // "cmdline": the shape, never the raw line
  std::string runtime;                // "runtime"
  std::string runtime_version;        // "runtime_version": always empty, always sent
  std::string service_name_guess;     // "service_name_guess"
  std::string windows_service;        // "windows_service", left out when empty
  std::string iis_app_pool;           // "iis_app_pool", left out when empty
  std::string instrumentation_state;  // "instrumentation_state": none/active/pending/failed
  bool otel_detected = false;         // "otel_detected"
  std::string otel_endpoint;          // "otel_endpoint", left out when empty
  std::string artifact_path;          // "artifact_path", left out when empty
  std::string artifact_fingerprint;   // "artifact_fingerprint", left out when empty
  OptionalTime artifact_modified_at;  // "artifact_modified_at", left out when absent
  bool operator==(const DiscoveredProcess&) const = default;
};

nlohmann::ordered_json ToJson(const DiscoveredProcess& p);
// The report body: {"processes": [...]}, an empty array when none.
nlohmann::ordered_json DiscoveryReportJson(const std::vector<DiscoveredProcess>& processes);

// The one running service that a process hosts.
struct WindowsServiceInfo {
  std::string name;  // the key name; empty when the process hosts several
  std::string display_name;
  bool operator==(const WindowsServiceInfo&) const = default;
};

// What the loaded modules tell.
struct ModuleFindings {
  bool otel_profiler = false;     // the OpenTelemetry .NET native profiler
  bool dotnet_core = false;       // coreclr.dll
  bool dotnet_framework = false;  // clr.dll or mscorwks.dll
};

// What discovery reads of the host; each fact reads as empty on failure.
class DiscoveryHost {
 public:
  virtual ~DiscoveryHost() = default;
  virtual Result<std::vector<platform::ProcessEntry>> Processes(const Context& ctx) = 0;
  // Process id -> the service it hosts (running services only).
  virtual std::map<int32_t, WindowsServiceInfo> ServicesByPID() = 0;
  virtual std::string ExecutablePath(int32_t pid) = 0;
  virtual std::string CommandLine(int32_t pid) = 0;
  virtual std::vector<std::string> Arguments(int32_t pid) = 0;
  virtual int32_t ParentPID(int32_t pid) = 0;
  virtual std::string WorkingDirectory(int32_t pid) = 0;
  virtual std::vector<platform::ProcessModule> Modules(int32_t pid) = 0;
  // Sensitive: used for the detection tests only, never kept.
  virtual std::vector<std::string> Environment(int32_t pid) = 0;
};

// The host itself, through the platform layer.
std::shared_ptr<DiscoveryHost> NewHostDiscovery();

// The services by process from a service listing: running services with a
// process id; a process that hosts two or more maps to an empty record.
std::map<int32_t, WindowsServiceInfo> ServicesByPIDFromList(
    const std::vector<platform::ServiceStatusEntry>& services);

// The runtime word of a process from its name, executable and command line
// (substring tests over all three, lower-cased), or empty.
std::string ClassifyRuntime(std::string_view name, std::string_view exe, std::string_view cmdline);

// True when the environment ("NAME=value" entries) loads the OpenTelemetry
// agent: JAVA_TOOL_OPTIONS for "java", NODE_OPTIONS for "node".
bool ManagedRuntimeDetected(std::string_view runtime, const std::vector<std::string>& environment);

ModuleFindings InspectModules(const std::vector<platform::ProcessModule>& modules);

// The application pool of an IIS worker's command line ("-ap <name>"), or empty.
std::string ExtractIISAppPool(std::string_view cmdline);

// A command line cut into tokens: double-quoted runs, single-quoted runs
// (quotes kept) and runs without white space.
std::vector<std::string> SplitDiscoveryArguments(std::string_view cmdline);

// The shape of one argument.
std::string DiscoveryArgumentShape(std::string_view arg);

// The reported command line: the base name of the process name and the
// shapes of up to 64 arguments after the program (from `args`, else from
// the command line's tokens), cut to 2048 bytes; empty for a blank name.
std::string SafeDiscoveryCommandLine(std::string_view name, const std::vector<std::string>& args,
                                     std::string_view cmdline);

// The deployment artifact of a service process: the first command-line token
// with one of the runtime's extensions that names an existing file (relative
// tokens taken against the working directory), else the executable; empty
// for IIS workers and when nothing exists.
std::string DeploymentArtifactPath(std::string_view runtime, std::string_view exe,
                                   std::string_view cmdline, std::string_view working_dir);

struct ArtifactFingerprint {
  std::string fingerprint;  // SHA-256 of lower-cased path, size and modification time
  OptionalTime modified_at;
};
// Empty for an empty, missing or directory path.
ArtifactFingerprint DeploymentArtifactFingerprint(const std::string& path);

// The process key: lowercase hex of the first 16 bytes of SHA-256(identity).
std::string DiscoveryProcessKey(std::string_view identity);

// One discovery of the host, joined with the instrumentation state; at most
// 500 processes, in the order of the process list.
std::vector<DiscoveredProcess> DiscoverProcessesWithState(const Context& ctx, DiscoveryHost& host,
                                                          const InstrumentationState& state);

}  // namespace tavrune::apm
