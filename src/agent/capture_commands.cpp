/*
 * Turns the controller's start_network_capture and stop_network_capture commands into calls on the
 * process's CaptureManager. Each answer is a CommandOutcome whose output echoes the capture id,
 * its state and whether the request repeated a known one.
 */
#include "agent/capture.h"
#include "agent/profile.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace tavrune::agent {

CommandOutcome StartNetworkCaptureCommand(HeartbeatDeps& deps, std::string_view id,
                                          const nlohmann::json& params) {
  // Taken untrimmed because Start trims; when absent, the command's own id names the capture.
  std::string capture_id = TextParam(params, "capture_id", /*trim=*/false);
  if (capture_id.empty()) capture_id = std::string(id);
  netcapture::Options opts;
  // Seconds beyond what the engine's spans hold stop at their end rather
  // than wrapping to a negative span, which would read as "use the default".
  opts.duration = SaturatingSeconds(NumericParam(params, "duration_s", 0));
  opts.sample_interval = SaturatingSeconds(NumericParam(params, "sample_interval_s", 0));
  opts.flush_interval = SaturatingSeconds(NumericParam(params, "flush_interval_s", 0));
  opts.max_flows = NumericParam(params, "max_flows", 0);
  opts.interface_name = TextParam(params, "interface");
  // Normalized before validation and before starting, so the interface checked and the duration
  // echoed are those the capture uses.
  opts = netcapture::NormalizeOptions(opts);
  if (Error err = netcapture::ValidateInterface(opts.interface_name)) {
    return {false, nullptr, err.message()};
  }
  Result<CaptureAnswer> started = CaptureManager::Process().Start(
      deps.ctx, capture_id, UploaderCaptureSender(deps.clients.uploader), deps.log, opts);
  if (!started.ok()) return {false, nullptr, started.error().message()};
  return {true,
          {{"capture_id", started->capture_id},
           {"duration_s", std::chrono::duration_cast<std::chrono::seconds>(opts.duration).count()},
           {"interface", opts.interface_name},
           {"status", started->state},
           {"duplicate", started->duplicate}},
          ""};
}

CommandOutcome StopNetworkCaptureCommand(HeartbeatDeps& deps, const nlohmann::json& params) {
  Result<CaptureAnswer> stopped =
      CaptureManager::Process().Stop(deps.ctx, TextParam(params, "capture_id", /*trim=*/false));
  if (!stopped.ok()) return {false, nullptr, stopped.error().message()};
  return {true,
          {{"capture_id", stopped->capture_id},
           {"status", stopped->state},
           {"duplicate", stopped->duplicate}},
          ""};
}

}  // namespace tavrune::agent
