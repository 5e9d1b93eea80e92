/*
 * Lists installed packages from the dpkg status file, returning an empty list where that file
 * cannot be read.
 */
#include "platform/fs.h"
#include "platform/installed_programs.h"
#include "platform/linux/inventory_parse.h"

namespace tavrune::platform {

std::vector<ProgramEntry> ReadInstalledPrograms() {
  Result<std::string> text = ReadWholeFile("/var/lib/dpkg/status");
  // Any read error, not only a missing file, gives an empty list.
  if (!text.ok()) return {};  // not a dpkg system
  return proc::ParseDpkgStatus(*text);
}

}  // namespace tavrune::platform
