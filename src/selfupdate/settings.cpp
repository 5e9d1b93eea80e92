/*
 * Returns the build's self-update trust values, or a test's replacement for them. Settings checks
 * the override under the mutex on every call. Only when no override is set does it fall back to a
 * function-local static, which is built once from the TAVRUNE_UPDATE_* macros.
 */
#include "selfupdate/settings.h"

#include <mutex>

#include "base/strings.h"

namespace tavrune::selfupdate {

namespace {

std::mutex g_mu;
std::optional<BuildSettings> g_override;

}  // namespace

BuildSettings Settings() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The override is copied out while the lock is held. A later SetSettingsForTesting call
    // therefore cannot change a value a caller already has.
    if (g_override) return *g_override;
  }
  // The lock is released by the time this runs. C++ guarantees that this static is initialized
  // only once, even when several threads reach it at the same time.
  static const BuildSettings settings{
      TAVRUNE_UPDATE_PUBLIC_BASE_URL,  TAVRUNE_UPDATE_DOWNLOAD_DOMAIN,
      TAVRUNE_UPDATE_SIGNER_CN,        TAVRUNE_UPDATE_SIGNER_O,
      TAVRUNE_UPDATE_SIGNER_L,         TAVRUNE_UPDATE_SIGNER_ST,
      TAVRUNE_UPDATE_SIGNER_C,         TAVRUNE_UPDATE_IDENTITY_OIDS,
      TAVRUNE_UPDATE_ROOT_THUMBPRINTS,
  };
  return settings;
}

void SetSettingsForTesting(const std::optional<BuildSettings>& settings) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_override = settings;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& item : Split(text, ',')) {
    std::string_view t = TrimSpace(item);
    // Blank items are dropped, so " a, ,b ," gives {"a", "b"}. Text made only of commas or blanks
    // gives an empty vector.
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace tavrune::selfupdate
