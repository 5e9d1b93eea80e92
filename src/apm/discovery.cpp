/*
 * Finds the application processes on the host and describes each one for the APM discovery report.
 * DiscoverProcessesWithState reads the process list and the running services once through a
 * DiscoveryHost. For each process it then classifies the runtime from its names, falls back to the
 * loaded .NET modules for service hosts, and looks for OpenTelemetry in the command line, the
 * modules and, for Java and Node.js only, the environment. It picks an identity from the IIS pool
 * or the service name, joins the instrumentation state and fingerprints the deployment artifact of
 * service processes. HostDiscovery backs all of this with the platform layer, turning each failed
 * per-process read into an empty value, and ToJson writes the result with a fixed key order.
 */
#include "apm/discovery.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <re2/re2.h>

#include "apm/unicode_case.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "collectors/processes.h"
#include "digest/digest.h"
#include "platform/fs.h"
#include "platform/nativepath.h"

namespace tavrune::apm {

namespace {

// These are byte limits passed to Cut for the name fields and the artifact path.
constexpr size_t kNameLimit = 255;
constexpr size_t kPathLimit = 4096;

// A double-quoted run, a single-quoted run (quotes kept) or a run without
// white space, tried in this order at each position.
const RE2& ArgumentPattern() {
  // Example: `run "C:\a b\x.exe" 'y z' -v` gives the tokens `run`, `"C:\a b\x.exe"`, `'y z'` and
  // `-v`. A quote that is never closed falls through to the last alternative, so `"abc` becomes
  // one token. The static local is compiled only once.
  static const RE2 re(R"re(("[^"]*"|'[^']*'|\S+))re");
  return re;
}

// "-ap" at the start or after white space, then the pool: quoted or not.
const RE2& AppPoolPattern() {
  // The (?i) flag also accepts "-AP". Group 1 holds a quoted pool and group 2 an unquoted one, and
  // at least one white-space character must follow "-ap", so "-app" does not match.
  static const RE2 re(R"re((?i)(?:^|\s)-ap\s+(?:"([^"]+)"|(\S+)))re");
  return re;
}

// Trims white space, then any leading and trailing quote characters.
std::string_view StripQuotes(std::string_view s) {
  // This strips runs of quotes, not matched pairs: `"'x'"` becomes `x`, and `"abc` becomes `abc`.
  s = TrimSpace(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The last element of a path written with either separator.
std::string_view BaseName(std::string_view path) {
  // "C:\a/b.exe" gives "b.exe"; a path with no separator is returned whole.
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The name without its extension (from the last dot, unless a separator
// follows that dot).
std::string WithoutExtension(std::string_view name) {
  // "w3wp.exe" gives "w3wp", ".hidden" gives "", and "a.b\c" stays as it is because a separator
  // follows the dot.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string Cut(std::string_view text, size_t limit) {
  return std::string(TruncateUtf8(text, limit));
}

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Facts about a file, following links; nothing for a missing path.
struct FileFacts {
  bool regular = false;  // exists and is not a directory
  uint64_t size = 0;
  Time modified{};
};
// std::filesystem::canonical resolves links and fails for a missing path, which leaves every fact
// at its default.
FileFacts StatFollowing(const std::string& path) {
  FileFacts f;
  std::error_code ec;
  const std::filesystem::path p = PathFromUtf8(path);
  const std::filesystem::path target = std::filesystem::canonical(p, ec);
  if (ec) return f;
  // The path is already resolved, so a stat that does not follow links still reports on the
  // target.
  Result<platform::FileInfo> info = platform::StatNoFollow(PathToUtf8(target));
  if (!info.ok() || !info->exists || info->is_directory) return f;
  f.regular = true;
  f.size = info->size;
  f.modified = info->modified;
  return f;
}

bool IsAbsolute(std::string_view path) {
  return PathFromUtf8(path).is_absolute();
}

// The artifact extensions of a runtime, in the order they are tried.
std::vector<std::string_view> ArtifactExtensions(std::string_view runtime) {
  // Any runtime not listed here, such as IIS or Python, gets no extensions, so
  // DeploymentArtifactPath goes straight to the executable.
  if (runtime == kRuntimeDotnet) return {".dll", ".exe"};
  if (runtime == kRuntimeDotnetFramework) return {".exe"};
  if (runtime == kRuntimeJava) return {".jar"};
  if (runtime == kRuntimeNode) return {".js", ".cjs", ".mjs"};
  return {};
}

// The state of a process joined from its target's record.
std::string JoinState(const InstrumentationState& state, std::string_view kind,
                      std::string_view name, bool detected, std::string fallback) {
  auto it = state.targets.find(InstrumentationTargetKey(kind, name));
  // A process with no target record keeps the state derived from detection, either "active" or
  // "none".
  if (it == state.targets.end()) return fallback;
  const InstrumentationTarget& t = it->second;
  // A recorded error wins over everything else, even when the target is enabled.
  if (!t.last_error.empty()) return "failed";
  // An enabled target reads "pending" until OpenTelemetry is actually seen in the process.
  if (t.enabled) return detected ? "active" : "pending";
  if (t.pending_restart) return "pending";
  return "none";
}

class HostDiscovery final : public DiscoveryHost {
 public:
  Result<std::vector<platform::ProcessEntry>> Processes(const Context& ctx) override {
    // The process table is the only read whose failure is passed on to the caller; every other
    // read is flattened by Or.
    return platform::ReadProcessTable(ctx);
  }
  std::map<int32_t, WindowsServiceInfo> ServicesByPID() override {
    Result<std::unique_ptr<platform::ServiceLister>> lister = platform::OpenServiceLister();
    // A null lister is treated like a failure: no services.
    if (!lister.ok() || *lister == nullptr) return {};
    Result<std::vector<platform::ServiceStatusEntry>> list = (*lister)->Enumerate();
    if (!list.ok()) return {};
    return ServicesByPIDFromList(*list);
  }
  std::string ExecutablePath(int32_t pid) override {
    return Or(platform::ProcessExecutablePath(pid));
  }
  std::string CommandLine(int32_t pid) override { return Or(platform::ProcessCommandLine(pid)); }
  std::vector<std::string> Arguments(int32_t pid) override {
    Result<std::unique_ptr<platform::LiveProcess>> live = platform::OpenLiveProcess(pid);
    if (!live.ok() || *live == nullptr) return {};
    return Or((*live)->Arguments());
  }
  int32_t ParentPID(int32_t pid) override { return Or(platform::ProcessParentId(pid)); }
  std::string WorkingDirectory(int32_t pid) override {
    return Or(platform::ProcessWorkingDirectory(pid));
  }
  std::vector<platform::ProcessModule> Modules(int32_t pid) override {
    return Or(platform::ProcessModules(pid));
  }
  std::vector<std::string> Environment(int32_t pid) override {
    return Or(platform::ProcessEnvironment(pid));
  }

 private:
  template <typename T>
  static T Or(Result<T> r) {
    return r.ok() ? std::move(r).value() : T{};
  }
};

}  // namespace

std::shared_ptr<DiscoveryHost> NewHostDiscovery() {
  return std::make_shared<HostDiscovery>();
}

std::map<int32_t, WindowsServiceInfo> ServicesByPIDFromList(
    const std::vector<platform::ServiceStatusEntry>& services) {
  std::map<int32_t, WindowsServiceInfo> out;
  for (const platform::ServiceStatusEntry& s : services) {
    // Stopped services, and services without a process ID, are skipped.
    if (s.current_state != platform::kServiceRunning || s.process_id == 0) continue;
    const auto pid = static_cast<int32_t>(s.process_id);
    // The first running service seen for a PID stores its name and trimmed display name.
    auto [it, fresh] = out.try_emplace(pid);
    if (fresh) {
      it->second = WindowsServiceInfo{s.name, std::string(TrimSpace(s.display_name))};
    } else {
      // A second service for the same PID clears the record. Any later one finds the entry already
      // present and leaves it empty, so hosts_service reads false for that process.
      it->second = WindowsServiceInfo{};  // a shared host names no one service
    }
  }
  return out;
}

std::string ClassifyRuntime(std::string_view name, std::string_view exe, std::string_view cmdline) {
  // The three strings are joined with spaces, lower-cased and tested in order, so a line that
  // mentions both "w3wp.exe" and "dotnet.exe" is classed as IIS. "dotnet_framework" is never
  // returned here; only the module check can assign it.
  std::string text(name);
  text += ' ';
  text += exe;
  text += ' ';
  text += cmdline;
  text = ToLowerUnicode(text);
  if (Contains(text, "w3wp.exe")) return std::string(kRuntimeIIS);
  if (Contains(text, "dotnet.exe")) return std::string(kRuntimeDotnet);
  if (Contains(text, "java.exe") || Contains(text, "javaw.exe")) return std::string(kRuntimeJava);
  if (Contains(text, "node.exe")) return std::string(kRuntimeNode);
  if (Contains(text, "python.exe") || Contains(text, "pythonw.exe")) {
    return std::string(kRuntimePython);
  }
  return "";
}

bool ManagedRuntimeDetected(std::string_view runtime, const std::vector<std::string>& environment) {
  // Every other runtime reports false without the environment being looked at.
  if (runtime != kRuntimeJava && runtime != kRuntimeNode) return false;
  for (const std::string& entry : environment) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // The name is trimmed and upper-cased and the value lower-cased, so "java_tool_options" and
    // "-JavaAgent:" still match.
    const std::string name = ToUpperAscii(TrimSpace(std::string_view(entry).substr(0, eq)));
    const std::string value = ToLowerUnicode(std::string_view(entry).substr(eq + 1));
    if (runtime == kRuntimeJava) {
      if (name == "JAVA_TOOL_OPTIONS" && Contains(value, "-javaagent:") &&
          Contains(value, "opentelemetry-javaagent.jar")) {
        return true;
      }
    } else if (name == "NODE_OPTIONS" && Contains(value, "--require")) {
      // Forward slashes become backslashes, so "c:/x/apm/instrumentation/node/bootstrap.js"
      // matches as well. The "--require" only has to appear somewhere in the value.
      std::string back = value;
      for (char& c : back) {
        if (c == '/') c = '\\';
      }
      if (Contains(back, "\\apm\\instrumentation\\node\\bootstrap.js")) return true;
    }
  }
  return false;
}

ModuleFindings InspectModules(const std::vector<platform::ProcessModule>& modules) {
  ModuleFindings f;
  for (const platform::ProcessModule& m : modules) {
    const std::string name = ToLowerUnicode(m.name);
    const std::string path = ToLowerUnicode(m.path);
    constexpr std::string_view kProfiler = "opentelemetry.autoinstrumentation.native";
    // The profiler may match by module name or by path, while the runtime DLLs must match the
    // lower-cased name exactly. One module list can set several flags.
    if (Contains(name, kProfiler) || Contains(path, kProfiler)) f.otel_profiler = true;
    if (name == "coreclr.dll") f.dotnet_core = true;
    if (name == "clr.dll" || name == "mscorwks.dll") f.dotnet_framework = true;
  }
  return f;
}

std::string ExtractIISAppPool(std::string_view cmdline) {
  std::string quoted, plain;
  // The first "-ap" match is used. Only one of the two groups is filled; the other stays empty.
  // Example: `-ap "My Pool "` gives "My Pool".
  if (!RE2::PartialMatch(cmdline, AppPoolPattern(), &quoted, &plain)) return "";
  return std::string(TrimSpace(!quoted.empty() ? quoted : plain));
}

std::vector<std::string> SplitDiscoveryArguments(std::string_view cmdline) {
  std::vector<std::string> tokens;
  re2::StringPiece input(cmdline.data(), cmdline.size());
  std::string token;
  while (RE2::FindAndConsume(&input, ArgumentPattern(), &token)) tokens.push_back(token);
  return tokens;
}

std::string DiscoveryArgumentShape(std::string_view arg) {
  const std::string_view text = StripQuotes(arg);
  // An argument that is blank or only quotes becomes "[ARG]" instead of being handed to the
  // collector as empty text.
  if (text.empty()) return "[ARG]";
  // The same option tables and shapes as the process collector.
  return collectors::ProcessArgumentShape(text);
}

std::string SafeDiscoveryCommandLine(std::string_view name, const std::vector<std::string>& args,
                                     std::string_view cmdline) {
  // " C:\app\svc.exe " gives "svc.exe": trimmed, reduced to its base name, then trimmed again.
  const std::string_view first = TrimSpace(BaseName(TrimSpace(name)));
  if (first.empty()) return "";
  // The host's argument vector is preferred. When it is empty, for example after a failed read,
  // the raw line is tokenised instead.
  const std::vector<std::string> tokens = args.empty() ? SplitDiscoveryArguments(cmdline) : args;
  // The collector's shaping over arguments already stripped of their quotes.
  std::vector<std::string> stripped;
  stripped.reserve(tokens.size());
  for (const std::string& t : tokens) stripped.emplace_back(StripQuotes(t));
  return collectors::SafeProcessCommandLine(first, stripped);
}

std::string DeploymentArtifactPath(std::string_view runtime, std::string_view exe,
                                   std::string_view cmdline, std::string_view working_dir) {
  // IIS workers never report an artifact.
  if (runtime == kRuntimeIIS) return "";
  const std::vector<std::string_view> extensions = ArtifactExtensions(runtime);
  if (!extensions.empty()) {
    for (const std::string& token : SplitDiscoveryArguments(cmdline)) {
      const std::string_view value = StripQuotes(token);
      if (value.empty()) continue;
      // The comparison is lower-cased, so "APP.DLL" also counts as a ".dll".
      const std::string lower = ToLowerUnicode(value);
      bool match = false;
      for (std::string_view ext : extensions) match = match || EndsWith(lower, ext);
      if (!match) continue;
      std::string path(value);
      if (!IsAbsolute(path)) {
        // A relative token is skipped when the working directory is unknown.
        if (working_dir.empty()) continue;
        path = nativepath::Join(working_dir, path);
      }
      // The first matching token that names an existing file wins. Example: java with `-jar
      // app.jar` and working directory `D:\svc` gives the joined `D:\svc\app.jar` if that file
      // exists.
      if (StatFollowing(path).regular) return nativepath::Clean(path);
    }
  }
  // This is the fallback when no token qualifies, and the only path for runtimes without artifact
  // extensions.
  if (!exe.empty() && StatFollowing(std::string(exe)).regular) return nativepath::Clean(exe);
  return "";
}

ArtifactFingerprint DeploymentArtifactFingerprint(const std::string& path) {
  if (path.empty()) return {};
  const FileFacts f = StatFollowing(path);
  if (!f.regular) return {};
  const std::string clean = nativepath::Clean(path);
  // The input is the lower-cased clean path, NUL, the size, NUL and the modification time in clock
  // ticks. The NUL separators keep the fields from running into each other. A change in size or
  // time changes the fingerprint; a change in letter case alone does not.
  std::string text = ToLowerUnicode(clean);
  text += '\0';
  text += std::to_string(f.size);
  text += '\0';
  text += std::to_string(f.modified.time_since_epoch().count());
  return ArtifactFingerprint{digest::Sha256Hex(text), f.modified};
}

std::string DiscoveryProcessKey(std::string_view identity) {
  // This keeps the first 16 digest bytes, which gives 32 hex characters.
  return HexEncode(digest::Sha256(identity).substr(0, 16));
}

std::vector<DiscoveredProcess> DiscoverProcessesWithState(const Context& ctx, DiscoveryHost& host,
                                                          const InstrumentationState& state) {
  std::vector<DiscoveredProcess> out;
  Result<std::vector<platform::ProcessEntry>> processes = host.Processes(ctx);
  // When the process table cannot be read, the report is empty.
  if (!processes.ok()) return out;
  const std::map<int32_t, WindowsServiceInfo> services = host.ServicesByPID();

  for (const platform::ProcessEntry& entry : *processes) {
    // On cancellation the loop stops but still returns the processes found so far.
    if (ctx.Err()) break;
    const int32_t pid = entry.pid;
    const std::string& name = entry.name;
    // These reads run for every process, including those dropped later as unclassified.
    const std::string exe = host.ExecutablePath(pid);
    const std::string cmdline = host.CommandLine(pid);
    const std::vector<std::string> args = host.Arguments(pid);
    WindowsServiceInfo service;
    if (auto it = services.find(pid); it != services.end()) service = it->second;
    const bool hosts_service = !service.name.empty();

    std::string runtime = ClassifyRuntime(name, exe, cmdline);
    ModuleFindings modules;
    // Modules are read only where they matter: for profiler detection in .NET and IIS processes,
    // and for the runtime fallback of service hosts.
    if (runtime == kRuntimeIIS || runtime == kRuntimeDotnet || hosts_service) {
      modules = InspectModules(host.Modules(pid));
    }
    if (runtime.empty() && hosts_service) {
      // When both runtime DLLs are loaded, coreclr.dll wins.
      if (modules.dotnet_core) {
        runtime = std::string(kRuntimeDotnet);
      } else if (modules.dotnet_framework) {
        runtime = std::string(kRuntimeDotnetFramework);
      }
    }
    if (runtime.empty()) continue;

    DiscoveredProcess p;
    p.pid = pid;
    p.ppid = host.ParentPID(pid);
    p.exe_path = exe;
    p.runtime = runtime;

    const std::string lower_cmdline = ToLowerUnicode(cmdline);
    // Any one of these lower-cased substrings, or the native profiler, counts as detection.
    bool detected = Contains(lower_cmdline, "opentelemetry") || Contains(lower_cmdline, "otel_") ||
                    Contains(lower_cmdline, "javaagent") || modules.otel_profiler;
    // Only the two runtimes whose test looks at it read the environment.
    if (!detected && (runtime == kRuntimeJava || runtime == kRuntimeNode)) {
      detected = ManagedRuntimeDetected(runtime, host.Environment(pid));
    }
    p.otel_detected = detected;

    std::string instrumentation = detected ? "active" : "none";
    // The default identity is the lower-cased executable, NUL, command line. IIS workers with a
    // pool and service hosts replace it, so their key follows the pool or service name rather than
    // the process line.
    std::string identity = ToLowerUnicode(exe + '\0' + cmdline);
    // "java.exe" gives the guess "java".
    std::string guess = WithoutExtension(name);
    std::string pool;
    std::string service_name;
    if (runtime == kRuntimeIIS) {
      pool = ExtractIISAppPool(cmdline);
      if (!pool.empty()) {
        // The NUL is added as a one-character string because a NUL inside a string literal would
        // end the literal.
        identity = "iis" + std::string(1, '\0') + ToLowerUnicode(pool);
        guess = pool;
        // An IIS worker without a pool keeps the default identity and state and gets no join.
        instrumentation = JoinState(state, kTargetIISAppPool, pool, detected, instrumentation);
      }
    } else if (hosts_service) {
      service_name = service.name;
      identity = std::string(kTargetWindowsService) + '\0' + ToLowerUnicode(service.name);
      guess = service.name;
      instrumentation =
          JoinState(state, kTargetWindowsService, service.name, detected, instrumentation);
    }
    p.instrumentation_state = instrumentation;
    // The endpoint is reported when OpenTelemetry is already running, or when it is expected once
    // a restart or a first detection happens.
    if (detected || instrumentation == "pending") p.otel_endpoint = kDiscoveryOTelEndpoint;

    // Only non-IIS service hosts get an artifact, so the working directory is read only for them.
    if (runtime != kRuntimeIIS && hosts_service) {
      const std::string artifact =
          DeploymentArtifactPath(runtime, exe, cmdline, host.WorkingDirectory(pid));
      const ArtifactFingerprint fp = DeploymentArtifactFingerprint(artifact);
      p.artifact_path = Cut(artifact, kPathLimit);
      p.artifact_fingerprint = fp.fingerprint;
      p.artifact_modified_at = fp.modified_at;
    }

    p.process_key = DiscoveryProcessKey(identity);
    p.cmdline = SafeDiscoveryCommandLine(name, args, cmdline);
    p.service_name_guess = Cut(guess, kNameLimit);
    p.windows_service = Cut(service_name, kNameLimit);
    p.iis_app_pool = Cut(pool, kNameLimit);
    out.push_back(std::move(p));
    // The size is checked after each push, so a report holds at most kMaxDiscoveredProcesses (500)
    // entries.
    if (out.size() >= kMaxDiscoveredProcesses) break;
  }
  return out;
}

nlohmann::ordered_json ToJson(const DiscoveredProcess& p) {
  // ordered_json keeps insertion order, which fixes the key order of the report. runtime_version
  // is always written, even though it is empty.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["process_key"] = p.process_key;
  o["pid"] = p.pid;
  o["ppid"] = p.ppid;
  o["exe_path"] = p.exe_path;
  o["cmdline"] = p.cmdline;
  o["runtime"] = p.runtime;
  o["runtime_version"] = p.runtime_version;
  o["service_name_guess"] = p.service_name_guess;
  if (!p.windows_service.empty()) o["windows_service"] = p.windows_service;
  if (!p.iis_app_pool.empty()) o["iis_app_pool"] = p.iis_app_pool;
  o["instrumentation_state"] = p.instrumentation_state;
  o["otel_detected"] = p.otel_detected;
  if (!p.otel_endpoint.empty()) o["otel_endpoint"] = p.otel_endpoint;
  if (!p.artifact_path.empty()) o["artifact_path"] = p.artifact_path;
  if (!p.artifact_fingerprint.empty()) o["artifact_fingerprint"] = p.artifact_fingerprint;
  if (p.artifact_modified_at)
    o["artifact_modified_at"] = FormatRFC3339Nano(*p.artifact_modified_at);
  return o;
}

nlohmann::ordered_json DiscoveryReportJson(const std::vector<DiscoveredProcess>& processes) {
  // With no processes, the body is {"processes": []}.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const DiscoveredProcess& p : processes) list.push_back(ToJson(p));
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["processes"] = std::move(list);
  return o;
}

}  // namespace tavrune::apm
