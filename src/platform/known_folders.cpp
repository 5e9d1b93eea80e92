// The same on every system: the choice between the system's answer and the
// fallbacks.
#include "platform/known_folders.h"

#include <mutex>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/nativepath.h"

namespace tavrune::platform {
namespace {

// Picks each known folder from the system's answer, or from a test source set in its place, when
// that answer is a non-empty absolute path, and otherwise from environment variables and fixed
// defaults. One mutex guards reading and replacing the source.
std::mutex g_source_mu;
KnownFolderSource g_source;

std::optional<std::string> Ask(KnownFolder id) {
  {
    std::lock_guard<std::mutex> lock(g_source_mu);
    // The test source runs with the lock held, so it must not call SetKnownFolderSourceForTesting
    // itself.
    if (g_source) return g_source(id);
  }
  return SystemKnownFolder(id);
}

std::string NonEmptyEnv(const char* name) {
  return GetEnv(name).value_or("");
}

std::string UserFolderFallback(const char* variable, const char* leaf) {
  std::string value = NonEmptyEnv(variable);
  if (!value.empty()) return value;
  std::string profile = NonEmptyEnv("USERPROFILE");
  // With the folder's variable unset, USERPROFILE is joined with AppData and the leaf; with
  // neither set, the result is relative.
  if (!profile.empty()) return nativepath::Join(profile, "AppData", leaf);
  return nativepath::Join("AppData", leaf);
}

}  // namespace

std::string KnownFolderPath(KnownFolder id) {
  std::optional<std::string> system = Ask(id);
  if (system && !system->empty() && nativepath::IsAbs(*system)) return *system;
  switch (id) {
    case KnownFolder::kProgramFiles: {
      std::string value = NonEmptyEnv("ProgramFiles");
      return value.empty() ? "C:\\Program Files" : value;
    }
    case KnownFolder::kProgramData: {
      // Only ProgramData is trimmed: a value of white space alone falls to the fixed default.
      std::string value(TrimSpace(NonEmptyEnv("ProgramData")));
      return value.empty() ? "C:\\ProgramData" : value;
    }
    case KnownFolder::kLocalAppData:
      return UserFolderFallback("LOCALAPPDATA", "Local");
    case KnownFolder::kRoamingAppData:
      return UserFolderFallback("APPDATA", "Roaming");
  }
  return "";
}

std::optional<std::string> ProgramDataIfKnown() {
  std::optional<std::string> system = Ask(KnownFolder::kProgramData);
  // The variable is returned untrimmed, with no fixed default.
  if (system && !system->empty() && nativepath::IsAbs(*system)) return system;
  return GetEnv("ProgramData");
}

void SetKnownFolderSourceForTesting(KnownFolderSource source) {
  std::lock_guard<std::mutex> lock(g_source_mu);
  g_source = std::move(source);
}

}  // namespace tavrune::platform
