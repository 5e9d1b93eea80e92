/*
 * Locates the running executable's folder and checks for the APM bundle manifest under it, asking
 * the platform for the executable path afresh at each call. An unknown or empty path gives false,
 * or ".".
 */
#include "apm/bundle.h"

#include <filesystem>
#include <system_error>

#include "base/fspath.h"
#include "platform/process.h"

namespace tavrune::apm {

bool BundleInstalled(std::string_view folder) {
  std::filesystem::path manifest =
      PathFromUtf8(folder) / PathFromUtf8(kBundleFolderName) / PathFromUtf8(kBundleManifestName);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present, while any
  // error reading the entry counts as absent.
  std::filesystem::file_status st = std::filesystem::symlink_status(manifest, ec);
  return !ec && std::filesystem::exists(st);
}

bool BundleInstalledWithAgent() {
  Result<std::string> exe = platform::SelfExecutablePath();
  if (!exe.ok() || exe->empty()) return false;
  return BundleInstalled(PathToUtf8(PathFromUtf8(*exe).parent_path()));
}

std::string ExecutableFolder() {
  Result<std::string> exe = platform::SelfExecutablePath();
  if (!exe.ok() || exe->empty()) return ".";
  std::string dir = PathToUtf8(PathFromUtf8(*exe).parent_path());
  return dir.empty() ? "." : dir;
}

}  // namespace tavrune::apm
