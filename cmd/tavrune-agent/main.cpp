#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/dll_search.h"

int main(int argc, char** argv) {
  (void)tavrune::platform::RestrictDllSearchToSystemFolder();
  std::vector<std::string> args(argv, argv + argc);
  return tavrune::agentcli::Main(args, tavrune::agentcli::DefaultOperations(), std::cout,
                                 std::cerr);
}
