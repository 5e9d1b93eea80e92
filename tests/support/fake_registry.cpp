#include "support/fake_registry.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/strings.h"

namespace tavrune::testing {

using platform::EditableRegistryKey;
using platform::RegistryHive;

struct FakeRegistry::State {
  struct Key {
    std::map<std::string, std::pair<std::string, Value>> values;  // lower name -> (name, value)
  };
  mutable std::mutex mu;
  std::map<std::string, Key> keys;  // "<hive>:<lower path>" -> key
  // Maps an operation name to the error it should return and an optional value-name filter; an
  // empty filter matches every value.
  std::map<std::string, std::pair<Error, std::string>> failures;
  // Counts changes made through Create, DeleteKey and key handles. AddKey and SetValue are not
  // counted, so tests can seed state without moving it.
  int writes = 0;

  // The failure for `op` on `value`, if one is set; needs mu.
  Error FailureOf(const std::string& op, std::string_view value) const {
    auto it = failures.find(op);
    // No entry for the operation, or an entry holding an ok Error, means no failure.
    if (it == failures.end() || !it->second.first) return {};
    // A filter limits the failure to one value name, compared without case. Fail("write", err,
    // "Path") fails WriteString("path") but not WriteString("Other"). Open, Create and DeleteKey
    // pass an empty name, so a filtered failure never fires for them.
    if (!it->second.second.empty() && !EqualFoldAscii(it->second.second, value)) return {};
    return it->second.first;
  }
};

namespace {

// The key's map name: hive, then the path's non-empty elements lower-cased.
std::string KeyName(RegistryHive hive, std::string_view path) {
  // Any hive other than kLocalMachine maps to HKCU. Empty elements are skipped, so
  // "Software\\Foo\\" and "software\\\\foo" both become "HKLM\\software\\foo".
  std::string out = hive == RegistryHive::kLocalMachine ? "HKLM" : "HKCU";
  for (const std::string& elem : Split(path, '\\')) {
    if (elem.empty()) continue;
    out += '\\';
    out += ToLowerAscii(elem);
  }
  return out;
}

Error Missing() {
  return Error::New("The system cannot find the file specified.", ErrorKind::kNotExist, 2);
}

// Refers to its key only by map name. After the key is deleted, reads report the value as absent,
// while writes and deletes fail with code 1018. A handle opened without write gets "Access is
// denied." on every change.
class FakeKey final : public EditableRegistryKey {
 public:
  FakeKey(std::shared_ptr<FakeRegistry::State> state, std::string key, bool write)
      : state_(std::move(state)), key_(std::move(key)), write_(write) {}

  Result<std::optional<std::vector<std::string>>> ReadMultiString(std::string_view name) override {
    return Read<std::vector<std::string>>(name, "multi-string");
  }
  Error WriteMultiString(std::string_view name, const std::vector<std::string>& values) override {
    return Write(name, values);
  }
  Result<std::optional<std::string>> ReadString(std::string_view name) override {
    return Read<std::string>(name, "string");
  }
  Error WriteString(std::string_view name, std::string_view value) override {
    return Write(name, std::string(value));
  }
  Result<std::optional<uint32_t>> ReadDword(std::string_view name) override {
    return Read<uint32_t>(name, "32-bit number");
  }
  Error WriteDword(std::string_view name, uint32_t value) override { return Write(name, value); }
  Error DeleteValue(std::string_view name) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Access is checked before any scripted failure, so a read-only handle reports the access
    // error even when a failure is set.
    if (!write_) return Error::New("Access is denied.", ErrorKind::kOs, 5);
    if (Error err = state_->FailureOf("delete-value", name)) return err;
    auto key = state_->keys.find(key_);
    if (key == state_->keys.end())
      return Error::New(
          "Illegal operation attempted on a registry key that has been marked for deletion.",
          ErrorKind::kOs, 1018);
    // A value that is not there gives Missing() and leaves writes unchanged.
    if (key->second.values.erase(ToLowerAscii(name)) == 0) return Missing();
    ++state_->writes;
    return {};
  }

 private:
  // Checks run in order: scripted failure, missing key, missing value, wrong type. Missing keys
  // and values yield an empty optional, not an error. One "read" failure covers reads of every
  // type.
  template <typename T>
  Result<std::optional<T>> Read(std::string_view name, const char* what) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (Error err = state_->FailureOf("read", name)) return err;
    auto key = state_->keys.find(key_);
    if (key == state_->keys.end()) return std::optional<T>();
    auto it = key->second.values.find(ToLowerAscii(name));
    if (it == key->second.values.end()) return std::optional<T>();
    const T* v = std::get_if<T>(&it->second.second);
    if (v == nullptr) return Error::New(std::string("the value is not a ") + what + " value");
    return std::optional<T>(*v);
  }

  Error Write(std::string_view name, FakeRegistry::Value value) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!write_) return Error::New("Access is denied.", ErrorKind::kOs, 5);
    if (Error err = state_->FailureOf("write", name)) return err;
    auto key = state_->keys.find(key_);
    if (key == state_->keys.end())
      return Error::New(
          "Illegal operation attempted on a registry key that has been marked for deletion.",
          ErrorKind::kOs, 1018);
    // operator[] makes a new slot with an empty name. Writing "Path" and then "PATH" keeps "Path"
    // as the listed name and replaces the value.
    auto& slot = key->second.values[ToLowerAscii(name)];
    if (slot.first.empty()) slot.first = std::string(name);
    slot.second = std::move(value);
    ++state_->writes;
    return {};
  }

  std::shared_ptr<FakeRegistry::State> state_;
  std::string key_;
  bool write_;
};

}  // namespace

FakeRegistry::FakeRegistry() : state_(std::make_shared<State>()) {}

// A scripted failure wins even when the key exists. Open never creates a key.
Result<std::unique_ptr<EditableRegistryKey>> FakeRegistry::Open(RegistryHive hive,
                                                                std::string_view path, bool write) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (Error err = state_->FailureOf("open", {})) return err;
  std::string key = KeyName(hive, path);
  if (!state_->keys.count(key)) return Missing();
  return std::unique_ptr<EditableRegistryKey>(std::make_unique<FakeKey>(state_, key, write));
}

Result<std::unique_ptr<EditableRegistryKey>> FakeRegistry::Create(RegistryHive hive,
                                                                  std::string_view path) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (Error err = state_->FailureOf("create", {})) return err;
  std::string key = KeyName(hive, path);
  // Creating a key that already exists still returns a writable handle but counts no write.
  if (state_->keys.emplace(key, State::Key{}).second) ++state_->writes;
  return std::unique_ptr<EditableRegistryKey>(std::make_unique<FakeKey>(state_, key, true));
}

Error FakeRegistry::DeleteKey(RegistryHive hive, std::string_view path) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (Error err = state_->FailureOf("delete-key", {})) return err;
  std::string key = KeyName(hive, path);
  if (!state_->keys.count(key)) return Missing();
  // The key and every key below it.
  for (auto it = state_->keys.begin(); it != state_->keys.end();) {
    // The appended backslash confines the match to subkeys. Deleting HKLM\\a removes HKLM\\a and
    // HKLM\\a\\b but not HKLM\\ab.
    if (it->first == key || StartsWith(it->first, key + "\\")) {
      it = state_->keys.erase(it);
    } else {
      ++it;
    }
  }
  ++state_->writes;
  return {};
}

std::function<Result<std::unique_ptr<EditableRegistryKey>>(std::string_view, bool)>
FakeRegistry::OpenMachineFunc() {
  // The copy is captured by value and the lambda is mutable because Open is not const.
  return [self = *this](std::string_view path, bool write) mutable {
    return self.Open(RegistryHive::kLocalMachine, path, write);
  };
}

std::function<Result<std::unique_ptr<EditableRegistryKey>>(RegistryHive, std::string_view, bool)>
FakeRegistry::OpenFunc() {
  return [self = *this](RegistryHive hive, std::string_view path, bool write) mutable {
    return self.Open(hive, path, write);
  };
}

std::function<Result<std::unique_ptr<EditableRegistryKey>>(RegistryHive, std::string_view)>
FakeRegistry::CreateFunc() {
  return [self = *this](RegistryHive hive, std::string_view path) mutable {
    return self.Create(hive, path);
  };
}

std::function<Error(RegistryHive, std::string_view)> FakeRegistry::DeleteKeyFunc() {
  return [self = *this](RegistryHive hive, std::string_view path) mutable {
    return self.DeleteKey(hive, path);
  };
}

void FakeRegistry::AddKey(RegistryHive hive, std::string_view path) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Does nothing for a key that already exists, and ignores scripted failures.
  state_->keys.emplace(KeyName(hive, path), State::Key{});
}

void FakeRegistry::SetValue(RegistryHive hive, std::string_view path, std::string_view name,
                            Value value) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Creates the key if it is missing, bypassing failures and the write count.
  auto& slot = state_->keys[KeyName(hive, path)].values[ToLowerAscii(name)];
  if (slot.first.empty()) slot.first = std::string(name);
  slot.second = std::move(value);
}

bool FakeRegistry::HasKey(RegistryHive hive, std::string_view path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->keys.count(KeyName(hive, path)) != 0;
}

std::optional<FakeRegistry::Value> FakeRegistry::GetValue(RegistryHive hive, std::string_view path,
                                                          std::string_view name) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto key = state_->keys.find(KeyName(hive, path));
  if (key == state_->keys.end()) return std::nullopt;
  auto it = key->second.values.find(ToLowerAscii(name));
  if (it == key->second.values.end()) return std::nullopt;
  return it->second.second;
}

std::vector<std::string> FakeRegistry::ValueNames(RegistryHive hive, std::string_view path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  auto key = state_->keys.find(KeyName(hive, path));
  if (key == state_->keys.end()) return out;
  // Names come out ordered by their lower-cased form but in their stored spelling.
  for (const auto& [lower, entry] : key->second.values) out.push_back(entry.first);
  return out;
}

int FakeRegistry::Writes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->writes;
}

void FakeRegistry::Fail(const std::string& op, Error err, std::string value) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Replaces any earlier failure for the operation. Passing an ok Error turns it off, since
  // FailureOf skips ok errors.
  state_->failures[op] = {std::move(err), std::move(value)};
}

}  // namespace tavrune::testing
