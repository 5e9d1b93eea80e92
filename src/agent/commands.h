// Controller commands: fetched when a heartbeat reply says commands are
// waiting, run one after another on the main loop's thread, and each answered
// right after it ran.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/heartbeat.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "model/control.h"

namespace tavrune::agent {

// Fixed answers.
inline constexpr std::string_view kErrCommandExpired = "command expired before execution";
inline constexpr std::string_view kErrUnsupportedCommandPrefix = "unsupported command: ";
inline constexpr std::string_view kErrCommandUndecodablePrefix = "command could not be decoded: ";
inline constexpr std::string_view kErrRestartAgentRefused =
    "restart_agent requires service-manager integration and is not enabled in this foreground "
    "command handler";
inline constexpr std::string_view kErrAPMSetConfigRefused =
    "per-process APM sampling and log-source controls are planned for P2";
inline constexpr std::string_view kErrRotateCertificateRefused =
    "rotate_certificate is reserved for the future mTLS contract and is not enabled in this build";
inline constexpr std::string_view kErrInstrumentationProfileDisabled =
    "managed instrumentation is unavailable while the agent monitoring profile has APM disabled";
inline constexpr std::string_view kErrInstrumentationNotElevated =
    "managed instrumentation requires the all-users Windows service installation";
inline constexpr std::string_view kErrNoAPMManager = "local APM manager is unavailable";

// Answers of commands whose components this build does not have.
inline constexpr std::string_view kErrConfigPollUnavailable =
    "controller configuration polling is not available in this build";
inline constexpr std::string_view kErrSelfUpdateUnavailable =
    "self-update is unavailable in this run mode";
inline constexpr std::string_view kErrManifestUnavailablePrefix = "package manifest unavailable: ";

// What one command produced: the result posted for it.
struct CommandOutcome {
  bool success = false;
  nlohmann::json output;  // an object, or null for none
  std::string error;

  model::CommandResult ToResult() const;
};

// Polls the controller for commands and runs and answers each in the order
// given. A failed poll or result post is logged and otherwise dropped.
void HandleCommands(HeartbeatDeps& deps);

// Runs one command. `params` is the command's parameter object (null or
// another non-object value reads as no parameters).
CommandOutcome ExecuteCommand(HeartbeatDeps& deps, std::string_view id, std::string_view name,
                              const nlohmann::json& params, const OptionalTime& expires_at);

// Parameter reading. A text counts only when it is a JSON string (trimmed
// unless `trim` is false); a boolean only when it is JSON true; a number when
// it is an integer of at least 1 or a floating-point value above 0
// (truncated toward zero), else `fallback`.
std::string TextParam(const nlohmann::json& params, std::string_view key, bool trim = true);
bool BoolParam(const nlohmann::json& params, std::string_view key);
int64_t NumericParam(const nlohmann::json& params, std::string_view key, int64_t fallback);

// The diagnostics registration for the agent log: its file name, size and
// SHA-256 (the log's content is never sent).
Result<model::DiagnosticsRequest> DiagnosticsRequestFor(const runtime::Paths& paths,
                                                        std::string_view agent_id,
                                                        const nlohmann::json& params);

// SHA-256 of a whole file as 64 lowercase hexadecimal digits.
Result<std::string> Sha256File(const std::string& path);

}  // namespace tavrune::agent
