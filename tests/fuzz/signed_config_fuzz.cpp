// Signed configuration replies on an agent that requires them: nothing is
// applied unless the reply's signature verifies, with the fixed test key,
// over the signed form of its "config", and what is applied is exactly that
// "config" over the current settings.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "configpoller/configpoller.h"
#include "fuzz_check.h"
#include "fuzz_key.h"

namespace {

namespace config = tavrune::config;
namespace configpoller = tavrune::configpoller;

const config::Config& Current() {
  static const config::Config current = [] {
    config::Config c = config::Default();
    c.security.require_signed_config = true;
    c.security.config_public_key = tavrune::fuzzing::Base64(tavrune::fuzzing::TestPublicKey());
    return c;
  }();
  return current;
}

// The top-level "signature" text of the reply, read on its own.
bool SignatureOf(std::string_view body, std::string* out) {
  try {
    YAML::Node root = YAML::Load(std::string(body));
    if (!root.IsMap()) return false;
    for (const auto& entry : root) {
      if (entry.first.IsScalar() && entry.first.Scalar() == "signature" &&
          entry.second.IsScalar()) {
        *out = entry.second.Scalar();
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return !out->empty();
}

bool DecodeBase64(std::string text, std::string* out) {
  std::erase(text, '\r');
  std::erase(text, '\n');
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string raw(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  raw.resize(len);
  *out = std::move(raw);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const config::Config& current = Current();
  tavrune::Result<config::Config> applied = configpoller::DecodeReply(body, current);
  if (!applied.ok()) return 0;

  // Something was accepted: the signature must verify over the signed form
  // of the reply's own "config".
  std::string signature_text, signature;
  FUZZ_CHECK(SignatureOf(body, &signature_text), "accepted without a signature");
  FUZZ_CHECK(DecodeBase64(signature_text, &signature), "accepted with an unreadable signature");
  config::Config signed_cfg = configpoller::ZeroConfig();
  tavrune::Error decoded = config::DecodeYamlMember(body, "config", signed_cfg);
  FUZZ_CHECK(decoded.ok(), decoded.message().c_str());
  FUZZ_CHECK(tavrune::fuzzing::VerifyWithTestKey(
                 signature, configpoller::SignedConfigMessage(signed_cfg, body)),
             "accepted a configuration its signature does not cover");

  // And what is applied is that "config" over the current settings.
  config::Config expected = current;
  decoded = config::DecodeYamlMember(body, "config", expected);
  FUZZ_CHECK(decoded.ok(), decoded.message().c_str());
  auto accepted = configpoller::AcceptFullConfig(expected, current);
  FUZZ_CHECK(accepted.ok(), accepted.ok() ? "" : accepted.error().message().c_str());
  FUZZ_CHECK(*accepted == *applied, "the applied configuration is not the signed one");
  return 0;
}
