#include "texts.h"

#include <filesystem>

#include "base/fspath.h"
#include "base/utf8.h"
#include "base/winpath.h"
#include "platform/env.h"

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
  return IsMachineConfigPath(path, platform::GetEnv("ProgramData"), cwd);
}

std::string CompactMiddle(std::string_view text, size_t max) {
  if (text.empty()) return "-";
  if (text.size() <= max) return std::string(text);
  if (max <= 3) return std::string(TruncateUtf8(text, max));
  size_t head_len = (max - 3) / 2;
  size_t tail_len = max - 3 - head_len;
  std::string out(TruncateUtf8(text, head_len));
  out += "...";
  size_t from = text.size() - tail_len;
  // Start the tail at a character's first byte.
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  out += text.substr(from);
  return out;
}

}  // namespace tavrune::dashboard
