#include "texts.h"

#include <filesystem>

#include "base/fspath.h"
#include "base/winpath.h"
#include "platform/known_folders.h"

namespace tavrune::dashboard {

bool IsMachineConfigPath(std::string_view path, const std::optional<std::string>& program_data,
                         std::string_view cwd) {
  std::string base = program_data.value_or("");
  if (base.empty()) base = "C:\\ProgramData";
  std::string root = winpath::Join(base, "Tavrune", "Agent");
  if (path.empty()) return false;
  std::string abs_root = winpath::IsAbs(root) ? winpath::Clean(root) : winpath::Abs(root, cwd);
  std::string abs_path = winpath::IsAbs(path) ? winpath::Clean(path) : winpath::Abs(path, cwd);
  if (!winpath::IsAbs(abs_root) || !winpath::IsAbs(abs_path)) return false;
  return winpath::IsInside(abs_root, abs_path);
}

bool IsMachineConfigPath(std::string_view path) {
  std::error_code ec;
  std::string cwd = PathToUtf8(std::filesystem::current_path(ec));
  return IsMachineConfigPath(path, platform::ProgramDataIfKnown(), cwd);
}

}  // namespace tavrune::dashboard
