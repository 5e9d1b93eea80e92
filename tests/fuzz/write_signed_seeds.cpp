// Writes valid signed configuration replies (signed with the fixed test
// key) into a folder, as seeds of the signed-configuration fuzz target:
//   fuzz-signed-seeds <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "configpoller/configpoller.h"
#include "fuzz_key.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using nlohmann::ordered_json;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::vector<ordered_json> configs = {
      ordered_json::object(),
      {{"heartbeat_interval_seconds", 30}, {"upload_interval_seconds", 60}},
      {{"collectors",
        {{"cpu", {{"enabled", true}, {"interval_seconds", 15}}},
         {"event_log",
          {{"enabled", true},
           {"channels", {"System", "Application"}},
           {"filters", {{{"channel", "System"}, {"ids", {7036, 41}}}}}}}}},
       {"labels", {{"env", "prod <&> \u2028"}, {"site", "b\u00e9"}}}},
      {{"config_interval_seconds", 300}, {"update_ring", "early"}},
  };
  fs::create_directories(argv[1]);
  int n = 0;
  for (const ordered_json& cfg_doc : configs) {
    ordered_json body = {{"config", cfg_doc}};
    tavrune::config::Config signed_cfg = tavrune::configpoller::ZeroConfig();
    if (tavrune::Error err = tavrune::config::DecodeYamlMember(body.dump(), "config", signed_cfg)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    const std::string message = tavrune::configpoller::SignedConfigMessage(signed_cfg, body.dump());
    body["signature"] = tavrune::fuzzing::Base64(tavrune::fuzzing::SignWithTestKey(message));
    body["etag"] = "seed-" + std::to_string(n);
    // A seed that the agent would refuse teaches the fuzzer nothing.
    tavrune::config::Config current = tavrune::config::Default();
    current.security.require_signed_config = true;
    current.security.config_public_key =
        tavrune::fuzzing::Base64(tavrune::fuzzing::TestPublicKey());
    auto applied = tavrune::configpoller::DecodeReply(body.dump(), current);
    if (!applied.ok()) {
      std::fprintf(stderr, "seed %d is refused: %s\n", n, applied.error().message().c_str());
      return 1;
    }
    std::ofstream out(fs::path(argv[1]) / ("valid-" + std::to_string(n++) + ".json"),
                      std::ios::binary | std::ios::trunc);
    out << body.dump();
  }
  return 0;
}
