/*
 * Reads, sets, unsets and lists the process environment through the C library.
 */
#include <unistd.h>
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
  // An absent value unsets the variable; setenv is told to overwrite an existing one, and both
  // paths give true on success.
  if (!value) return ::unsetenv(n.c_str()) == 0;
  return ::setenv(n.c_str(), value->c_str(), 1) == 0;
}

std::vector<std::string> EnvNames() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    // Keeps the text before the first '='; an entry without one is kept whole, because find
    // returns npos.
    names.push_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace tavrune::platform
