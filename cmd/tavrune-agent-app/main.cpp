// Tavrune Agent dashboard. For now it only reports its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc <= 1 || std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", TAVRUNE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "tavrune-agent-app: unknown argument %s\n", argv[1]);
  return 2;
}
