// Tavrune Agent setup program. For now it only reports its version.
#include <cstdio>
#include <cstring>

#include "platform/dll_search.h"

int main(int argc, char** argv) {
  (void)tavrune::platform::RestrictDllSearchToSystemFolder();
  if (argc <= 1 || std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", TAVRUNE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "TavruneAgentSetup: unknown argument %s\n", argv[1]);
  return 2;
}
