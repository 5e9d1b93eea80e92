// The instrumentation state file (apm-instrumentation.json): every target that
// the agent has instrumented, with the values it replaced, so that any later
// process can undo the change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timeutil.h"

namespace tavrune::apm {

// Target kinds.
inline constexpr std::string_view kTargetIISAppPool = "iis_app_pool";
inline constexpr std::string_view kTargetWindowsService = "windows_service";

// One instrumented (or once-instrumented) target. JSON keys in brackets.
struct InstrumentationTarget {
  std::string target_kind;   // "target_kind"
  std::string target_name;   // "target_name", as the request carried it (trimmed)
  std::string runtime;       // "runtime", left out when empty
  std::string process_key;   // "process_key", left out when empty
  std::string service_name;  // "service_name"
  std::string environment;   // "environment"
  bool enabled = false;      // "enabled"
  // "pending_restart", left out when false: a removal still waits for the
  // target's restart or recycle.
  bool pending_restart = false;
  // "applied_at": when a change last wrote the record; empty = the zero time
  // (a record made only by a failure).
  OptionalTime applied_at;
  OptionalTime restarted_at;  // "restarted_at", left out when absent
  // "previous": variable name -> its value before instrumentation, or
  // nothing when the variable did not exist. Left out when empty.
  std::map<std::string, std::optional<std::string>> previous;
  // "managed": variable name -> the value instrumentation set. Left out when empty.
  std::map<std::string, std::string> managed;
  std::string last_error;             // "last_error", left out when empty
  int32_t last_pid = 0;               // "last_pid", left out when 0
  std::vector<Time> restart_history;  // "restart_history", left out when empty

  // Instrumentation applied, or a removal still waiting for a restart.
  bool Managed() const { return enabled || pending_restart; }
  bool operator==(const InstrumentationTarget&) const = default;
};

struct InstrumentationState {
  int64_t version = 1;                                   // "version"
  std::map<std::string, InstrumentationTarget> targets;  // "targets": target key -> record
  bool operator==(const InstrumentationState&) const = default;
};

// The key of a target: kind and name, each trimmed and lower-cased, joined by
// a colon ("iis_app_pool:orders").
std::string InstrumentationTargetKey(std::string_view kind, std::string_view name);

// Strict read. A missing file gives version 1 and no targets; another read
// failure gives "read instrumentation state: <cause>", a file that does not
// decode "parse instrumentation state: <cause>". Missing or null `targets`
// read as no targets.
Result<InstrumentationState> ReadInstrumentationState(const std::string& path);

// Lenient read: a file that is missing, unreadable or not JSON, or that has
// no `targets`, gives version 1 and no targets; a value of the wrong type is
// skipped and everything else that decodes is kept. Never fails.
InstrumentationState LoadInstrumentationState(const std::string& path);

// The lenient read that a change starts from. A file that is there but is
// not a JSON object is first copied aside to "<path>.corrupt-<UTC time>" (and
// `log` told), so the restore values it may still hold are not lost when the
// change writes its own record.
InstrumentationState LoadInstrumentationStateForChange(
    const std::string& path, const std::function<void(std::string_view)>& log = nullptr,
    std::optional<Time> now = std::nullopt);

// Creates the state folder when missing, writes the JSON (two-space indent,
// no final line break) to path + ".new", flushes it to stable storage and
// renames it over `path`. Errors are returned unchanged.
Error WriteInstrumentationState(const std::string& path, const InstrumentationState& state);

// The file's JSON form, and its decoding (strict: the first mistyped value is
// an error; lenient: mistyped values are skipped).
nlohmann::ordered_json ToJson(const InstrumentationState& state);
Error FromJson(const nlohmann::json& j, InstrumentationState* out, bool lenient = false);

}  // namespace tavrune::apm
