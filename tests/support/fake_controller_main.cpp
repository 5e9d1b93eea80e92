// fake-controller: a stand-in controller on the loopback interface that
// answers the agent's endpoints with success replies and prints each request.
//
//   fake-controller [--port N] [--tls] [--keep-alive] [--quiet]
//
// With --tls the generated CA is written to a file whose path is printed; give
// it to the agent as its controller CA file. --keep-alive keeps connections
// open between requests, as real controllers do; --quiet prints no request.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/timeutil.h"
#include "support/fake_controller.h"

namespace {

using tavrune::testing::FakeController;
using tavrune::testing::FakeControllerOptions;
using tavrune::testing::RecordedRequest;
using tavrune::testing::ScriptedReply;

int Usage() {
  std::fprintf(stderr, "usage: fake-controller [--port N] [--tls] [--keep-alive] [--quiet]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FakeControllerOptions options;
  options.port = 8080;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      int port = std::atoi(argv[++i]);
      if (port < 0 || port > 65535) return Usage();
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--keep-alive") {
      options.keep_alive = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      return Usage();
    }
  }

  FakeController fc(options);
  if (!quiet) {
    fc.SetRequestLogger([](const RecordedRequest& r) {
      std::printf("%s %s (%zu bytes)\n", r.method.c_str(), r.target.c_str(), r.body.size());
      std::fflush(stdout);
    });
  }
  fc.InstallAgentDefaults();

  if (auto err = fc.Start(); !err.ok()) {
    std::fprintf(stderr, "fake-controller: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("fake-controller listening on %s\n", fc.base_url().c_str());
  if (options.tls) std::printf("controller CA file: %s\n", fc.ca_file().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
