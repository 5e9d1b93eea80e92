// The managed telemetry gateway process. Starting it waits for the shared
// child-process facility; until then a start fails plainly.
#include <atomic>

#include "apm/manager.h"
#include "base/fspath.h"
#include "platform/fs.h"

namespace tavrune::apm {

namespace internal {

struct GatewayRun {
  std::atomic<bool> ended{false};
};

void KillGateway(GatewayRun&) {}

}  // namespace internal

std::string Manager::GatewayExecutable() const {
  return PathToUtf8(PathFromUtf8(install_dir_) / "apm" / "gateway" /
                    "tavrune-telemetry-gateway.exe");
}

Error Manager::EnsureStarted(const Context&, const BoundCredential&, const ConfigOutcome&, bool) {
  const std::string exe = GatewayExecutable();
  Result<platform::FileInfo> info = platform::StatNoFollow(exe);
  if (!info.ok() || !info->exists) {
    return Error::New("managed telemetry gateway is not installed: " + exe);
  }
  return Error::New("start managed telemetry gateway: not available in this build");
}

void Manager::OnGatewayExit(const internal::GatewayRun*, bool, const std::string&) {}

}  // namespace tavrune::apm
