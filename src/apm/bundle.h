// Presence of the optional APM bundle: the file bundle-manifest.json in the
// apm folder of the installation.
#pragma once

#include <string>
#include <string_view>

namespace tavrune::apm {

inline constexpr std::string_view kBundleFolderName = "apm";
inline constexpr std::string_view kBundleManifestName = "bundle-manifest.json";

// True when `folder`\apm\bundle-manifest.json exists (any kind of entry).
bool BundleInstalled(std::string_view folder);

// BundleInstalled of the running executable's folder, worked out at each
// call; false when the executable's path cannot be determined.
bool BundleInstalledWithAgent();

// The running executable's folder, or "." when its path cannot be determined.
std::string ExecutableFolder();

}  // namespace tavrune::apm
