// Tavrune Agent setup program (also the installed uninstaller, built without
// its payload). The package flavour and the payload come from the build
// variant (TAVRUNE_INSTALLER_FLAVOR and the payload source linked in).
#include <iostream>
#include <string>
#include <vector>

#include "payload_source.h"
#include "platform/process.h"
#include "setup_cli.h"

#include "platform/dll_search.h"

int main(int argc, char** argv) {
  (void)tavrune::platform::RestrictDllSearchToSystemFolder();
  std::vector<std::string> args = tavrune::platform::ProcessArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  auto ops = tavrune::setupcli::DefaultOperations(TAVRUNE_INSTALLER_FLAVOR,
                                                  tavrune::setupcli::EmbeddedPayload);
  return tavrune::setupcli::Main(args, ops, std::cerr);
}
