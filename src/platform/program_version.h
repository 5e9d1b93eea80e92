// The version a program package carries inside itself: an executable's
// version resource, or a Windows Installer package's ProductVersion.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrune::platform {

// Windows: for a ".msi" file (any letter case) the ProductVersion property of
// the package, read-only; for any other file the file version of its
// VS_FIXEDFILEINFO (GetFileVersionInfoW, VerQueryValueW of version.dll from
// the system folder), as "major.minor.build", with ".revision" added when the
// revision is not 0. A file without a version is an error.
// Linux images and packages carry no such version: always an error of kind
// kUnavailable, so no package is ever accepted there.
Result<std::string> PackageFileVersion(const std::string& path);

}  // namespace tavrune::platform
