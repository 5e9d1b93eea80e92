/*
 * Finds when the configuration file names a data folder other than the installation's own, and
 * which agent state files that folder holds. ConfiguredDataDirElsewhere reads the configuration,
 * and AgentStateIn probes the folder. RefuseMovedDataDir turns a moved folder that holds state
 * into an error for the setup. DataDirLeftByPurge turns it into a line explaining that a removal
 * left the folder in place.
 */
#include "setup/moved_data.h"

#include "base/strings.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/machine_paths.h"
#include "platform/nativepath.h"
#include "runtime/paths.h"

namespace tavrune::setup {
namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

// A stat failure or a config load failure is returned as an error; a missing config or a data_dir
// that SameMachinePath matches with layout.DataDir gives an empty optional; otherwise data_dir
// comes back as configured.
Result<std::optional<std::string>> ConfiguredDataDirElsewhere(const InstallLayout& layout) {
  auto info = platform::StatNoFollow(layout.ConfigPath);
  if (!info.ok()) return info.error();
  if (!info->exists) return std::optional<std::string>();
  auto cfg = config::Load(layout.ConfigPath);
  if (!cfg.ok()) return cfg.error();
  if (platform::SameMachinePath(cfg->data_dir, layout.DataDir)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(cfg->data_dir);
}

// Probes five runtime files under data_dir; a file whose stat fails counts as absent. Each hit is
// reported as its parent folder's name joined to its file name, never the full path.
std::vector<std::string> AgentStateIn(const std::string& data_dir) {
  const runtime::Paths paths = runtime::NewPaths(data_dir);
  std::vector<std::string> held;
  for (const std::string* file : {&paths.IdentityFile, &paths.CredentialFile, &paths.PendingSecret,
                                  &paths.APMCredential, &paths.SpoolDB}) {
    auto info = platform::StatNoFollow(*file);
    if (info.ok() && info->exists) {
      held.push_back(
          nativepath::Join(nativepath::Base(nativepath::Dir(*file)), nativepath::Base(*file)));
    }
  }
  return held;
}

// An unreadable config or a data_dir that matches the layout gives no error here, and a moved
// folder without state files is allowed too.
Error RefuseMovedDataDir(const InstallLayout& layout) {
  auto elsewhere = ConfiguredDataDirElsewhere(layout);
  if (!elsewhere.ok() || !elsewhere->has_value()) return Error();
  const std::string& moved = **elsewhere;
  const std::vector<std::string> held = AgentStateIn(moved);
  if (held.empty()) return Error();
  return Error::New(
      "agent.yaml names the data folder " + Quote(moved) + ", which holds agent state (" +
      JoinNames(held) + "), but this installation keeps its data in " + Quote(layout.DataDir) +
      " and an upgrade would leave that state behind; move the contents of " + Quote(moved) +
      " back to " + Quote(layout.DataDir) + ", or remove the data_dir line from " +
      Quote(layout.ConfigPath) + " to start afresh there, then run the setup again");
}

// Returns one line for the removal report, or nullopt when there is nothing to say. A config that
// cannot be read still yields a line, since the folder it might name is not removed.
std::optional<std::string> DataDirLeftByPurge(const InstallLayout& layout) {
  auto elsewhere = ConfiguredDataDirElsewhere(layout);
  if (!elsewhere.ok()) {
    return "Could not read " + Quote(layout.ConfigPath) +
           " to find a data folder it names outside " + Quote(layout.DataDir) +
           "; such a folder is not removed: " + elsewhere.error().message();
  }
  if (!elsewhere->has_value()) return std::nullopt;
  const std::string& moved = **elsewhere;
  // A data_dir inside layout.DataDir is deleted along with it, so nothing is left behind to
  // report.
  if (PathWithin(layout.DataDir, moved)) return std::nullopt;
  auto info = platform::StatNoFollow(moved);
  if (!info.ok() || !info->exists) return std::nullopt;
  const std::vector<std::string> held = AgentStateIn(moved);
  std::string line = "Left the configured data folder " + Quote(moved) +
                     " in place: the removal deletes only " + Quote(layout.DataDir) + ". ";
  if (held.empty()) return line + "It holds no agent identity, credential or queue.";
  return line + "It still holds " + JoinNames(held) +
         "; delete it when the agent's identity, credentials and unsent data there are no longer "
         "needed.";
}

}  // namespace tavrune::setup
