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
  tavrune::setup::DataRootValidator validate_data_root;
#ifdef TAVRUNE_SETUP_TRUSTS_OWN_ACCOUNT
  // The test build for Wine, which keeps no owner on files: every folder
  // reads as owned by the running account, never by Administrators.
  if (auto self = tavrune::platform::ProcessUserSID(); self.ok()) {
    trusted_parent_accounts.insert(*self);
  }
  // Nor access lists: the machine data folder counts as the installation's
  // when it is a real folder that such an account owns.
  validate_data_root = [trusted = trusted_parent_accounts](const std::string& root) {
    using tavrune::Error;
    using tavrune::platform::SecuredObject;
    auto obj = SecuredObject::Open(root, SecuredObject::Access::kInspect);
    if (!obj.ok()) return obj.error();
    if (obj->kind() != tavrune::platform::ObjectKind::kDirectory) {
      return Error::New("validate machine data root: not a plain folder: " + root);
    }
    auto security = obj->ReadSecurity();
    if (!security.ok()) return security.error();
    if (trusted.count(security->owner) == 0) {
      return Error::New("validate machine data root: not owned by a trusted account: " + root);
    }
    return Error();
  };
#endif
  auto ops = tavrune::setupcli::DefaultOperations(TAVRUNE_INSTALLER_FLAVOR,
                                                  tavrune::setupcli::EmbeddedPayload,
                                                  trusted_parent_accounts, validate_data_root);
  return tavrune::setupcli::Main(args, ops, std::cerr);
}
