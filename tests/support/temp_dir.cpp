#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "base/fspath.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tavrune::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto name = "tavrune-test-" + std::to_string(platform::CurrentProcessId()) + "-" +
                std::to_string(counter++) + "-" + std::to_string(rd() % 100000);
    path_ = base / name;
    std::error_code ec;
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // Never through a link planted inside (MinGW's remove_all follows one).
  (void)platform::RemoveTree(PathToUtf8(path_));
}

std::string TempDir::Join(const std::string& name) const {
  return PathToUtf8(path_ / PathFromUtf8(name));
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  auto p = path_ / PathFromUtf8(name);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return PathToUtf8(p);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tavrune::testing
