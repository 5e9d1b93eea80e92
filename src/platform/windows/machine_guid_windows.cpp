/*
 * Reads the MachineGuid value under SOFTWARE\Microsoft\Cryptography through the machine registry
 * reader, trims surrounding whitespace, and rejects an empty result.
 */
#include <string>

#include "base/strings.h"
#include "platform/machine_guid.h"
#include "platform/windows/registry_read.h"

namespace tavrune::platform {

Result<std::string> ReadMachineGuid() {
  Result<std::string> v =
      ReadMachineRegistryString(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  if (!v.ok()) return Wrap("read machine GUID", v.error());
  // A value of only whitespace trims to empty and takes the error below.
  std::string guid(TrimSpace(*v));
  if (guid.empty()) return Error::New("read machine GUID: the value is empty");
  return guid;
}

}  // namespace tavrune::platform
