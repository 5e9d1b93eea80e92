#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/dll_search.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  (void)tavrune::platform::RestrictDllSearchToSystemFolder();
  // The wide command line: a configuration path outside the ANSI code page
  // (a user folder "Zoë") reaches the commands whole.
  std::vector<std::string> args = tavrune::platform::ProcessArguments(argc, argv);
  return tavrune::agentcli::Main(args, tavrune::agentcli::DefaultOperations(), std::cout,
                                 std::cerr);
}
