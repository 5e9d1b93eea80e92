// A registry in memory that keeps the rules of platform/registry.h, for
// tests of code written against it: two hives, key and value names compared
// without regard to ASCII letter case, typed values (a read of another type
// is an error), kNotExist for a missing key or value, a read-only key that
// refuses writes, and failures injected per operation.
//
//   FakeRegistry reg;
//   deps.open_key = reg.OpenMachineFunc();
//   reg.SetValue(platform::RegistryHive::kLocalMachine, "SYSTEM\\...\\Svc", "Environment",
//                std::vector<std::string>{"A=1"});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/registry.h"

namespace tavrune::testing {

class FakeRegistry {
 public:
  // REG_SZ, REG_MULTI_SZ or REG_DWORD.
  using Value = std::variant<std::string, std::vector<std::string>, uint32_t>;

  FakeRegistry();

  // The platform calls; copies of the fake share one registry.
  Result<std::unique_ptr<platform::EditableRegistryKey>> Open(platform::RegistryHive hive,
                                                              std::string_view path, bool write);
  Result<std::unique_ptr<platform::EditableRegistryKey>> Create(platform::RegistryHive hive,
                                                                std::string_view path);
  Error DeleteKey(platform::RegistryHive hive, std::string_view path);

  std::function<Result<std::unique_ptr<platform::EditableRegistryKey>>(std::string_view, bool)>
  OpenMachineFunc();
  std::function<Result<std::unique_ptr<platform::EditableRegistryKey>>(platform::RegistryHive,
                                                                       std::string_view, bool)>
  OpenFunc();
  std::function<Result<std::unique_ptr<platform::EditableRegistryKey>>(platform::RegistryHive,
                                                                       std::string_view)>
  CreateFunc();
  std::function<Error(platform::RegistryHive, std::string_view)> DeleteKeyFunc();

  // Test set-up and inspection (thread-safe).
  void AddKey(platform::RegistryHive hive, std::string_view path);
  void SetValue(platform::RegistryHive hive, std::string_view path, std::string_view name,
                Value value);
  bool HasKey(platform::RegistryHive hive, std::string_view path) const;
  // The value; none when the key or the value is missing.
  std::optional<Value> GetValue(platform::RegistryHive hive, std::string_view path,
                                std::string_view name) const;
  // The names of a key's values as first written, in lower-case order.
  std::vector<std::string> ValueNames(platform::RegistryHive hive, std::string_view path) const;
  // Successful changes made through the interface (value writes and
  // deletions, key creations and deletions).
  int Writes() const;

  // Makes every later call of `op` fail with `err` until cleared with an
  // empty error: "open", "create", "delete-key", "read", "write",
  // "delete-value". With `value`, only operations on that value fail.
  void Fail(const std::string& op, Error err, std::string value = {});

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrune::testing
