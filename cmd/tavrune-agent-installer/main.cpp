// Tavrune Agent setup program (also the installed uninstaller, built without
// its payload). The package flavour and the payload come from the build
// variant (TAVRUNE_INSTALLER_FLAVOR and the payload source linked in).
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "payload_source.h"
#include "platform/object_security.h"
#include "platform/process.h"
#include "setup_cli.h"

#include "platform/dll_search.h"

int main(int argc, char** argv) {
  (void)tavrune::platform::RestrictDllSearchToSystemFolder();
  std::vector<std::string> args = tavrune::platform::ProcessArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  std::set<std::string> trusted_parent_accounts;
#ifdef TAVRUNE_SETUP_TRUSTS_OWN_ACCOUNT
  // The test build for Wine, which keeps no owner on files: every folder
  // reads as owned by the running account, never by Administrators.
  if (auto self = tavrune::platform::ProcessUserSID(); self.ok()) {
    trusted_parent_accounts.insert(*self);
  }
#endif
  auto ops = tavrune::setupcli::DefaultOperations(
      TAVRUNE_INSTALLER_FLAVOR, tavrune::setupcli::EmbeddedPayload, trusted_parent_accounts);
  return tavrune::setupcli::Main(args, ops, std::cerr);
}
