// The environment that instrumented applications are given: the OpenTelemetry
// settings that send their traces to the local gateway, and the runtime hooks
// that load the bundle's automatic instrumentation. Also the editing of a
// service's NAME=VALUE environment list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::apm {

// Variable name -> value.
using EnvironmentSet = std::map<std::string, std::string>;
// Variable name -> value before instrumentation, or none when it was absent.
using PreviousValues = std::map<std::string, std::optional<std::string>>;

// Class id of the .NET automatic instrumentation profiler.
inline constexpr std::string_view kDotnetProfilerClassId = "{918728DD-259F-4A6A-AC2B-B85E1B658318}";

// The settings every instrumented application gets.
EnvironmentSet CommonEnvironment(std::string_view service_name, std::string_view environment);

// The .NET set for the bundle folder: the common settings, both profiler
// families, the startup hook and the bundle's folders; the 32-bit profiler
// pair only when its library exists.
EnvironmentSet DotnetEnvironment(std::string_view bundle_dir, std::string_view service_name,
                                 std::string_view environment);

// The set of one service: the common settings plus, by runtime, the Java
// agent option, the Node.js preload option or the .NET set. The Java and
// Node.js options are appended to the service's current value in `current`.
EnvironmentSet RuntimeServiceEnvironment(std::string_view runtime, std::string_view bundle_path,
                                         std::string_view service_name,
                                         std::string_view environment,
                                         const std::vector<std::string>& current);

// The value of the first entry of `list` whose name (before the first "=",
// trimmed) equals `name` without regard to letter case.
std::optional<std::string> FindEnvironmentValue(const std::vector<std::string>& list,
                                                std::string_view name);

// `current` trimmed, with `option` appended after one blank unless it holds
// it already (letter case ignored).
std::string AppendLaunchOption(std::string_view current, std::string_view option);

// For each name of `set`, its value in `list`, or none when absent.
PreviousValues CaptureEnvironmentValues(const std::vector<std::string>& list,
                                        const EnvironmentSet& set);
// Replaces the first entry of `name` in place, drops later ones, or appends.
std::vector<std::string> SetEnvironmentValue(std::vector<std::string> list, std::string_view name,
                                             std::string_view value);
// Drops every entry of `name`.
std::vector<std::string> RemoveEnvironmentValue(std::vector<std::string> list,
                                                std::string_view name);
// SetEnvironmentValue for every name of `set`, in byte order of the names.
std::vector<std::string> SetEnvironmentValues(std::vector<std::string> list,
                                              const EnvironmentSet& set);
// Puts the recorded values back: set where a value was recorded, removed
// where the variable was absent.
std::vector<std::string> RestoreEnvironmentValues(std::vector<std::string> list,
                                                  const PreviousValues& previous);

}  // namespace tavrune::apm
