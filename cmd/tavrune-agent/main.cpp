#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tavrune::agentcli::Main(args, tavrune::agentcli::DefaultOperations(), std::cout,
                                 std::cerr);
}
