// The per-machine and per-user folders that the programs install into and
// keep data in, for the setup program, the agent and the dashboard alike.
//
// They come from the system's known-folder call, never from the caller's
// environment first: an elevated process inherits the user's variables, which
// could otherwise point all-users data into a folder the user can write. The
// environment and fixed defaults apply only when the call fails.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavrune::platform {

enum class KnownFolder {
  kProgramFiles,    // C:\Program Files
  kProgramData,     // C:\ProgramData
  kLocalAppData,    // the user's AppData\Local
  kRoamingAppData,  // the user's AppData\Roaming
};

// The folder as the system reports it (Windows: SHGetKnownFolderPath), or
// nothing when the call fails. Linux has no such folders: always nothing.
std::optional<std::string> SystemKnownFolder(KnownFolder id);

// The folder to use: the system's answer when it is an absolute path, else
// the fallback:
//   kProgramFiles    variable ProgramFiles, else "C:\Program Files"
//   kProgramData     variable ProgramData trimmed of white space, else
//                    "C:\ProgramData"
//   kLocalAppData    variable LOCALAPPDATA, else USERPROFILE\AppData\Local,
//                    else the relative AppData\Local
//   kRoamingAppData  variable APPDATA, else USERPROFILE\AppData\Roaming,
//                    else the relative AppData\Roaming
// Callers refuse or skip a relative result as their use demands.
std::string KnownFolderPath(KnownFolder id);

// For callers that treat an unknown ProgramData apart from the fixed
// default (the service program's default configuration path): the system's
// answer when it is an absolute path, else the variable ProgramData as set
// (nothing when it is not set).
std::optional<std::string> ProgramDataIfKnown();

// Replaces the system's answer for this process (tests); an empty function
// restores the system call.
using KnownFolderSource = std::function<std::optional<std::string>(KnownFolder)>;
void SetKnownFolderSourceForTesting(KnownFolderSource source);

}  // namespace tavrune::platform
