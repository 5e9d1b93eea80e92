// A process environment variable set (or removed) for one scope of a test.
#pragma once

#include <optional>
#include <string>

#include "platform/env.h"

namespace tavrune::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(platform::GetEnv(name_)) {
    platform::SetEnv(name_, value);
  }
  ~ScopedEnv() { platform::SetEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tavrune::testing
