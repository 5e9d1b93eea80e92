// Shell shortcuts (".lnk" files): written through the shell's own link
// object (IShellLinkW saved by IPersistFile), never through a script, so no
// character of a path or an argument can change what is run.
//
// Linux stand-in: the fields as a text file at the shortcut's path, one
// "name=value" a line (backslashes, line ends and NULs escaped).
#pragma once

#include <string>

#include "base/error.h"

namespace tavrune::platform {

struct ShortcutFields {
  std::string target;       // the program, a full path
  std::string arguments;    // one command-line text
  std::string working_dir;  // empty: none
  std::string description;
  std::string icon_path;  // empty: none
  int icon_index = 0;
  bool operator==(const ShortcutFields&) const = default;
};

// Writes the shortcut at `path` (its folder must exist), replacing one that
// is there.
Error WriteShortcut(const std::string& path, const ShortcutFields& fields);

// Reads a shortcut's fields back, the target as stored (not resolved).
Result<ShortcutFields> ReadShortcut(const std::string& path);

}  // namespace tavrune::platform
