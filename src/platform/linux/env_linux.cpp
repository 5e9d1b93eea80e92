#include <cstdlib>
#include <string>

#include "platform/env.h"

namespace tavrune::platform {

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool SetEnv(std::string_view name, const std::optional<std::string>& value) {
  std::string n(name);
  if (!value) return ::unsetenv(n.c_str()) == 0;
  return ::setenv(n.c_str(), value->c_str(), 1) == 0;
}

}  // namespace tavrune::platform
