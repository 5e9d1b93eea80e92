/*
 * Linux has no system known folders here, so every folder yields nullopt.
 */
#include "platform/known_folders.h"

namespace tavrune::platform {

std::optional<std::string> SystemKnownFolder(KnownFolder) {
  return std::nullopt;
}

}  // namespace tavrune::platform
