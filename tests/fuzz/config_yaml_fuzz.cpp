// The YAML configuration file as an admin (or anyone with write access to
// it) may leave it: reading and validating never crash, and every
// configuration that validates is written and read back to the same
// identity.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"
#include "platform/process.h"

namespace {

// One file per process, reused by every input; its folder goes at exit.
class Scratch {
 public:
  Scratch()
      : dir_(std::filesystem::temp_directory_path() /
             ("tavrune-config-fuzz-" + std::to_string(tavrune::platform::CurrentProcessId()))),
        file_((dir_ / "agent.yaml").string()) {
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& file() const { return file_; }

 private:
  std::filesystem::path dir_;
  std::string file_;
};

const std::string& ScratchFile() {
  static const Scratch scratch;
  return scratch.file();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = tavrune::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  config::Config cfg = config::Default();
  if (tavrune::Error err = config::DecodeYaml(text, cfg); !err.ok()) return 0;
  if (tavrune::Error err = config::Validate(cfg); !err.ok()) return 0;

  const std::string hash = config::Hash(cfg);
  const std::string& path = ScratchFile();
  tavrune::Error saved = config::Save(path, cfg);
  FUZZ_CHECK(saved.ok(), saved.message().c_str());
  auto loaded = config::LoadForEdit(path);
  FUZZ_CHECK(loaded.ok(), loaded.ok() ? "" : loaded.error().message().c_str());
  FUZZ_CHECK(config::Hash(*loaded) == hash, "the saved configuration reads back differently");
  return 0;
}
