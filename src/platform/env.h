// Process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::platform {

// The variable's value, or nothing when it is not set. Values are UTF-8.
std::optional<std::string> GetEnv(std::string_view name);
// Sets (or, with nullopt, removes) a variable of this process; for tests and
// for preparing child environments.
bool SetEnv(std::string_view name, const std::optional<std::string>& value);
// The names of this process's variables, in the order the system keeps them.
std::vector<std::string> EnvNames();

}  // namespace tavrune::platform
