#include "runtime/paths.h"

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/nativepath.h"

namespace tavrune::runtime {
namespace {

constexpr uint32_t kDirMode = 0700;

}  // namespace

Paths NewPaths(std::string_view data_dir) {
  std::string d = data_dir.empty() ? std::string("data") : std::string(data_dir);
  using nativepath::Join;
  Paths p;
  p.DataDir = d;
  p.StateDir = Join(d, "state");
  p.SpoolDB = Join(d, "state", "spool.db");
  p.LogDir = Join(d, "logs");
  p.LogFile = Join(d, "logs", "agent.log");
  p.DiagDir = Join(d, "diag");
  p.ConfigCache = Join(d, "config", "last-known-good.yaml");
  p.IdentityFile = Join(d, "state", "identity.json");
  p.StatusFile = Join(d, "state", "status.json");
  p.CredentialFile = Join(d, "state", "credential.dpapi");
  p.CredentialMeta = Join(d, "state", "credential.json");
  p.PendingSecret = Join(d, "state", "pending-secret.dpapi");
  p.EnrollmentLock = Join(d, "state", "enrollment.lock");
  p.APMCredential = Join(d, "state", "apm-credential.dpapi");
  p.APMCredentialMeta = Join(d, "state", "apm-credential.json");
  p.APMDir = Join(d, "apm");
  p.APMConfig = Join(d, "apm", "collector.yaml");
  p.APMStorage = Join(d, "apm", "storage");
  p.APMLog = Join(d, "logs", "telemetry-gateway.log");
  p.APMInstrumentationState = Join(d, "state", "apm-instrumentation.json");
  return p;
}

Error Paths::Ensure() const {
  const std::string spool_dir = nativepath::Join(SpoolDB, "..");
  const std::string config_dir = nativepath::Join(ConfigCache, "..");
  for (const std::string* dir :
       {&DataDir, &StateDir, &spool_dir, &LogDir, &DiagDir, &APMDir, &APMStorage, &config_dir}) {
    // The system's "not a directory" says little about what is wrong.
    Result<platform::FileInfo> info = platform::StatNoFollow(*dir);
    if (info.ok() && info->exists && !info->is_directory && !info->is_symlink) {
      return Error::New("cannot create the folder " + Quote(*dir) +
                        ": a file of that name is in the way");
    }
    if (Error err = platform::CreateDirectories(*dir, kDirMode)) return err;
  }
  return {};
}

bool IsMachineDataRoot(std::string_view data_dir) {
  return SameMachinePath(data_dir, MachineDataRoot());
}

}  // namespace tavrune::runtime
