/*
 * Builds the environment variables that point a process at the local OTLP collector and load each
 * runtime's agent, and edits NAME=VALUE lists so these can be applied and later undone.
 * RuntimeServiceEnvironment starts from CommonEnvironment and adds either Java or Node launch
 * options, appended to the service's current value, or the .NET profiler set. Before
 * SetEnvironmentValues applies a set, CaptureEnvironmentValues records each name's prior value or
 * absence, and RestoreEnvironmentValues replays that record. Names are matched after trimming
 * spaces, through winpath::EqualFoldText, and every list edit takes the list by value and returns
 * the new one.
 */
#include "apm/instrumentation_env.h"

#include <filesystem>
#include <system_error>

#include "base/fspath.h"
#include "base/strings.h"
#include "base/winpath.h"

namespace tavrune::apm {

namespace {

// The name part of a NAME=VALUE entry; none for an entry without "=".
std::optional<std::string_view> EntryName(std::string_view entry) {
  // Only the first "=" splits, so "A=b=c" has name "A" and value "b=c", and " A =x" still matches
  // A.
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return TrimSpace(entry.substr(0, eq));
}

bool Matches(std::string_view entry, std::string_view name) {
  std::optional<std::string_view> n = EntryName(entry);
  return n && winpath::EqualFoldText(*n, name);
}

bool Exists(std::string_view path) {
  std::error_code ec;
  // An error while testing counts as missing instead of throwing.
  return std::filesystem::exists(PathFromUtf8(path), ec);
}

}  // namespace

// Only traces are exported, to the collector on the loopback address. For service "Shop" in "prod"
// the set holds OTEL_SERVICE_NAME=Shop and OTEL_RESOURCE_ATTRIBUTES=deployment.environment=prod.
EnvironmentSet CommonEnvironment(std::string_view service_name, std::string_view environment) {
  return {
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"},
      {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
      {"OTEL_TRACES_EXPORTER", "otlp"},
      {"OTEL_METRICS_EXPORTER", "none"},
      {"OTEL_LOGS_EXPORTER", "none"},
      {"OTEL_INSTRUMENTATION_COMMON_DB_STATEMENT_SANITIZER_ENABLED", "true"},
      {"OTEL_SERVICE_NAME", std::string(service_name)},
      {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=" + std::string(environment)},
  };
}

// The COR_ and CORECLR_ profiler variables get the same class id and native library, so one set
// covers both profiler families. The paths are built with winpath, in Windows form.
EnvironmentSet DotnetEnvironment(std::string_view bundle_dir, std::string_view service_name,
                                 std::string_view environment) {
  EnvironmentSet set = CommonEnvironment(service_name, environment);
  const std::string native64 =
      winpath::Join(bundle_dir, "win-x64", "OpenTelemetry.AutoInstrumentation.Native.dll");
  set["COR_ENABLE_PROFILING"] = "1";
  set["COR_PROFILER"] = std::string(kDotnetProfilerClassId);
  set["CORECLR_ENABLE_PROFILING"] = "1";
  set["CORECLR_PROFILER"] = std::string(kDotnetProfilerClassId);
  set["OTEL_DOTNET_AUTO_TRACES_ENABLED"] = "true";
  set["OTEL_DOTNET_AUTO_SQLCLIENT_SET_DBSTATEMENT_FOR_TEXT"] = "false";
  set["COR_PROFILER_PATH_64"] = native64;
  set["CORECLR_PROFILER_PATH_64"] = native64;
  // The existence check uses the folder as this system names it; the value
  // is the Windows form.
  if (Exists(PathToUtf8(PathFromUtf8(bundle_dir) / "win-x86" /
                        "OpenTelemetry.AutoInstrumentation.Native.dll"))) {
    // The 32-bit profiler paths are set only when that library exists in the bundle.
    const std::string native32 =
        winpath::Join(bundle_dir, "win-x86", "OpenTelemetry.AutoInstrumentation.Native.dll");
    set["COR_PROFILER_PATH_32"] = native32;
    set["CORECLR_PROFILER_PATH_32"] = native32;
  }
  set["DOTNET_ADDITIONAL_DEPS"] = winpath::Join(bundle_dir, "AdditionalDeps");
  set["DOTNET_SHARED_STORE"] = winpath::Join(bundle_dir, "store");
  set["DOTNET_STARTUP_HOOKS"] =
      winpath::Join(bundle_dir, "net", "OpenTelemetry.AutoInstrumentation.StartupHook.dll");
  // OTEL_DOTNET_AUTO_HOME holds the cleaned bundle folder itself, while the other paths point
  // below it.
  set["OTEL_DOTNET_AUTO_HOME"] = winpath::Clean(bundle_dir);
  return set;
}

EnvironmentSet RuntimeServiceEnvironment(std::string_view runtime, std::string_view bundle_path,
                                         std::string_view service_name,
                                         std::string_view environment,
                                         const std::vector<std::string>& current) {
  EnvironmentSet set = CommonEnvironment(service_name, environment);
  if (runtime == "java") {
    set["JAVA_TOOL_OPTIONS"] =
        AppendLaunchOption(FindEnvironmentValue(current, "JAVA_TOOL_OPTIONS").value_or(""),
                           "-javaagent:\"" + winpath::Clean(bundle_path) + "\"");
  } else if (runtime == "node") {
    set["NODE_OPTIONS"] =
        AppendLaunchOption(FindEnvironmentValue(current, "NODE_OPTIONS").value_or(""),
                           "--require=\"" + winpath::Join(bundle_path, "bootstrap.js") + "\"");
  } else if (runtime == "dotnet" || runtime == "dotnet_framework") {
    for (auto& [name, value] : DotnetEnvironment(bundle_path, service_name, environment)) {
      set[name] = value;
    }
  }
  return set;
}

std::optional<std::string> FindEnvironmentValue(const std::vector<std::string>& list,
                                                std::string_view name) {
  for (const std::string& entry : list) {
    // The value is the first match's text after its first "=", untrimmed; later duplicates are
    // ignored.
    if (Matches(entry, name)) return entry.substr(entry.find('=') + 1);
  }
  return std::nullopt;
}

std::string AppendLaunchOption(std::string_view current, std::string_view option) {
  const std::string trimmed(TrimSpace(current));
  // The case-insensitive substring test makes a repeated apply add nothing: a value that already
  // contains the option comes back trimmed but otherwise unchanged. Otherwise "  -Xmx1g " with
  // option "-Da" gives "-Xmx1g -Da".
  if (ToLowerAscii(trimmed).find(ToLowerAscii(option)) != std::string::npos) return trimmed;
  if (trimmed.empty()) return std::string(option);
  return trimmed + " " + std::string(option);
}

PreviousValues CaptureEnvironmentValues(const std::vector<std::string>& list,
                                        const EnvironmentSet& set) {
  PreviousValues previous;
  // Names absent from the list are recorded as nullopt, so a restore tells "NAME=" (empty value)
  // apart from no entry at all.
  for (const auto& [name, value] : set) previous[name] = FindEnvironmentValue(list, name);
  return previous;
}

// Rewrites the first matching entry in place, keeping its position, drops later duplicates, and
// appends the entry at the end when none matched. The new entry uses `name` as passed, not the
// spelling found in the list.
std::vector<std::string> SetEnvironmentValue(std::vector<std::string> list, std::string_view name,
                                             std::string_view value) {
  std::vector<std::string> out;
  out.reserve(list.size() + 1);
  bool placed = false;
  for (std::string& entry : list) {
    if (!Matches(entry, name)) {
      out.push_back(std::move(entry));
    } else if (!placed) {
      out.push_back(std::string(name) + "=" + std::string(value));
      placed = true;
    }
  }
  if (!placed) out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

std::vector<std::string> RemoveEnvironmentValue(std::vector<std::string> list,
                                                std::string_view name) {
  // Removes every matching entry, duplicates included.
  std::erase_if(list, [name](const std::string& entry) { return Matches(entry, name); });
  return list;
}

std::vector<std::string> SetEnvironmentValues(std::vector<std::string> list,
                                              const EnvironmentSet& set) {
  // Names not yet in the list are appended in the set's iteration order.
  for (const auto& [name, value] : set) list = SetEnvironmentValue(std::move(list), name, value);
  return list;
}

std::vector<std::string> RestoreEnvironmentValues(std::vector<std::string> list,
                                                  const PreviousValues& previous) {
  // A nullopt means the name was absent before, so it is removed; otherwise the captured value is
  // written back, so a captured JAVA_TOOL_OPTIONS of -Xmx1g replaces the value that carried the
  // agent option.
  for (const auto& [name, value] : previous) {
    list = value ? SetEnvironmentValue(std::move(list), name, *value)
                 : RemoveEnvironmentValue(std::move(list), name);
  }
  return list;
}

}  // namespace tavrune::apm
