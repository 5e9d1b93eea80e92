// A data folder that an installation's agent.yaml names outside the
// installation's own: an administrator moved the agent's data there. The
// installation's data folder is fixed (an install writes its own into the
// file), so an upgrade refuses to leave such a folder's state behind, and a
// purge, which deletes only the installation's own tree, names it in its log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "setup/layout.h"

namespace tavrune::setup {

// The data folder that the configuration at the layout's ConfigPath names,
// made absolute as the agent makes it (a relative one lies beside the file),
// when it is not the layout's DataDir; nullopt when there is no file or it
// names DataDir. The load error when the file does not load.
Result<std::optional<std::string>> ConfiguredDataDirElsewhere(const InstallLayout& layout);

// The agent state that `data_dir` holds, as paths relative to it: the
// identity, the credential, the pending registration secret, the APM
// credential and the upload queue, those of them that exist.
std::vector<std::string> AgentStateIn(const std::string& data_dir);

// Before an install changes anything: an error naming both folders and what
// to do when agent.yaml names another data folder that holds agent state.
// Nothing otherwise, also when the file does not load (the install reports
// that itself).
Error RefuseMovedDataDir(const InstallLayout& layout);

// For a purge: the line that names the configured data folder outside
// DataDir that the removal leaves, and what is in it; nullopt when there is
// none (or it is missing, or lies inside DataDir and goes with it).
std::optional<std::string> DataDirLeftByPurge(const InstallLayout& layout);

}  // namespace tavrune::setup
