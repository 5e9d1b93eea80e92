// Tavrune Agent dashboard and per-user runner.
#include <iostream>
#include <string>
#include <vector>

#include "app.h"
#include "platform/dll_search.h"

// Passes every argv entry, program path included, because Main skips the first one. The result of
// restricting the DLL search is discarded.
int main(int argc, char** argv) {
  (void)tavrune::platform::RestrictDllSearchToSystemFolder();
  std::vector<std::string> args(argv, argv + argc);
  return tavrune::dashboard::Main(args, tavrune::dashboard::DefaultOperations(), std::cerr);
}
