// Instrumentation of one IIS application pool: a fixed PowerShell script,
// whose only variable part is a Base64 JSON payload, sets or restores the
// pool's environment variables through the IIS administration library and
// reports the values it replaced on a marked line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apm/instrumentation.h"
#include "apm/instrumentation_env.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace tavrune::apm {

inline constexpr std::string_view kIISResultMarker = "__TAVRUNE_IIS_RESULT__";
inline constexpr std::string_view kIISPayloadPlaceholder = "__PAYLOAD__";

// The script; it holds the payload placeholder exactly once.
std::string_view IISConfigurationScript();

struct IISDeps {
  // Full path of PowerShell; empty: WindowsPowerShell\v1.0\powershell.exe in
  // the Windows system folder (never looked up through the search path).
  std::string powershell;
  std::function<Time()> now;
  // Where a corrupt state file that was copied aside is reported; may be empty.
  std::function<void(std::string_view)> log;
};

struct IISScriptResult {
  PreviousValues previous;
  bool restarted = false;
  std::string restart_error;
};

// The payload's compact JSON.
std::string IISScriptPayload(std::string_view mode, std::string_view target,
                             const EnvironmentSet& managed, const PreviousValues& previous,
                             bool restart);
// The script with the payload in place, as UTF-16LE in Base64: the argument
// of -EncodedCommand.
std::string EncodeIISCommand(std::string_view payload_json);
// Reads the result from the script's output: the first line that starts
// with the marker, else the whole output.
Result<IISScriptResult> DecodeIISConfigurationResult(std::string_view output);
// Runs the script for one pool and decodes its result.
Result<IISScriptResult> RunIISConfigurationScript(const Context& ctx, const IISDeps& deps,
                                                  std::string_view mode, std::string_view target,
                                                  const EnvironmentSet& managed,
                                                  const PreviousValues& previous, bool restart);

// One change of one pool; `req` is normalised and validated already.
Result<InstrumentationResult> ApplyIISInstrumentation(const Context& ctx, const IISDeps& deps,
                                                      const std::string& state_path,
                                                      const std::string& bundle_path,
                                                      const InstrumentationRequest& req);

// Standard Base64 (with padding) and its decoding, for the payload.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tavrune::apm
