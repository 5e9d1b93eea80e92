/*
 * Reads /etc/machine-id and trims its surrounding whitespace. Fails when the file is unreadable or
 * holds only blanks.
 */
#include <string>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/machine_guid.h"

namespace tavrune::platform {

Result<std::string> ReadMachineGuid() {
  Result<std::string> text = ReadWholeFile("/etc/machine-id");
  if (!text.ok()) return Wrap("read machine id", text.error());
  std::string id(TrimSpace(*text));
  if (id.empty()) return Error::New("read machine id: /etc/machine-id is empty");
  return id;
}

}  // namespace tavrune::platform
