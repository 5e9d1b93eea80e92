// The controller's agent endpoints.
#pragma once

#include <string>
#include <string_view>

namespace tavrune::client {

inline constexpr std::string_view kEnrollPath = "/api/v1/agents/enroll";
inline constexpr std::string_view kHeartbeatPath = "/api/v1/agents/heartbeat";
inline constexpr std::string_view kCommandsPollPath = "/api/v1/agents/commands/poll";
inline constexpr std::string_view kResultsHostPath = "/api/v1/agents/results/host";
inline constexpr std::string_view kNetworkCapturePath = "/api/v1/agents/network-capture";
inline constexpr std::string_view kDiagnosticsPath = "/api/v1/agents/diagnostics";
inline constexpr std::string_view kConfigPath = "/api/v1/agents/config";
inline constexpr std::string_view kPackagesManifestPath = "/api/v1/agents/packages/manifest";

// One path segment from outside input: every byte outside the unreserved
// characters (A-Z a-z 0-9 - . _ ~) is percent-encoded, and a segment that is
// "." or ".." is written with "%2E", so the text can never change the path.
std::string EscapePathSegment(std::string_view segment);
// A query component: unreserved bytes as they are, everything else
// percent-encoded.
std::string EscapeQueryComponent(std::string_view text);
// A query value in form encoding: as EscapeQueryComponent, but a blank is
// written as "+".
std::string EscapeQueryValue(std::string_view text);

// "/api/v1/agents/commands/<escaped id>/result".
std::string CommandResultPath(std::string_view command_id);

// The manifest query of the controller's packages endpoint.
struct ManifestQuery {
  std::string platform = "windows";
  std::string channel = "stable";
  std::string arch = "amd64";
  std::string flavor = "full";
  std::string version;  // only when one version is wanted
};
// "/api/v1/agents/packages/manifest?platform=...&channel=...&arch=...&flavor=...[&version=...]"
// (keys in this order, values form-encoded).
std::string PackagesManifestPath(const ManifestQuery& query);

}  // namespace tavrune::client
