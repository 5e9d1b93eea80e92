// Stand-in for the Windows registry: a folder per key, its values in one
// text file, one value a line ("<type>\t<name>\t<item>..."; tabs, line ends
// and backslashes escaped with a backslash).
#include <charconv>
#include <map>
#include <utility>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/linux/line_escape.h"
#include "platform/nativepath.h"
#include "platform/registry.h"

namespace tavrune::platform {
namespace {

constexpr std::string_view kValuesFile = "values.txt";
constexpr std::string_view kMachineDefault = "/var/lib/tavrune-agent/registry";
constexpr std::string_view kUserBelowHome = ".local/state/tavrune-agent/registry";

enum class ValueType { kString, kMultiString, kDword };

struct Value {
  std::string name;  // as first written
  ValueType type = ValueType::kString;
  std::vector<std::string> items;
};

// Values by lower-cased name.
using Values = std::map<std::string, Value>;

Error NotExist(std::string what) {
  return Error::New("The system cannot find the file specified. (" + what + ")",
                    ErrorKind::kNotExist);
}

Result<std::string> HiveDir(RegistryHive hive) {
  std::string base(TrimSpace(GetEnv(kRegistryDirEnv).value_or("")));
  if (!base.empty()) {
    return nativepath::Join(base, hive == RegistryHive::kLocalMachine ? "machine" : "user");
  }
  if (hive == RegistryHive::kLocalMachine) return std::string(kMachineDefault);
  std::string home(TrimSpace(GetEnv("HOME").value_or("")));
  if (!nativepath::IsAbs(home)) {
    return Error::New("the current user's registry has no home folder", ErrorKind::kUnavailable);
  }
  return nativepath::Join(home, kUserBelowHome);
}

// The folder of a key: each element lower-cased, "%" and "/" encoded.
Result<std::string> KeyDir(RegistryHive hive, std::string_view path, bool allow_root) {
  auto dir = HiveDir(hive);
  if (!dir.ok()) return dir.error();
  std::string out = *dir;
  bool any = false;
  for (const std::string& elem : Split(path, '\\')) {
    if (elem.empty()) continue;
    if (elem == "." || elem == "..") {
      return Error::New("invalid registry key name " + Quote(elem));
    }
    std::string name;
    for (char c : ToLowerAscii(elem)) {
      if (c == '%') {
        name += "%25";
      } else if (c == '/') {
        name += "%2f";
      } else if (c == '\0') {
        name += "%00";
      } else {
        name.push_back(c);
      }
    }
    out = nativepath::Join(out, name);
    any = true;
  }
  if (!any && !allow_root) {
    return Error::New("a registry key path is required");
  }
  return out;
}

const char* TypeName(ValueType t) {
  switch (t) {
    case ValueType::kString:
      return "REG_SZ";
    case ValueType::kMultiString:
      return "REG_MULTI_SZ";
    case ValueType::kDword:
      return "REG_DWORD";
  }
  return "";
}

Result<Values> ReadValues(const std::string& file) {
  auto text = ReadWholeFile(file);
  if (!text.ok()) {
    if (IsKind(text.error(), ErrorKind::kNotExist)) return Values();
    return text.error();
  }
  Values values;
  for (const std::string& line : Split(*text, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() < 2) return Error::New("damaged registry value file " + Quote(file));
    Value v;
    if (fields[0] == "REG_SZ") {
      v.type = ValueType::kString;
    } else if (fields[0] == "REG_MULTI_SZ") {
      v.type = ValueType::kMultiString;
    } else if (fields[0] == "REG_DWORD") {
      v.type = ValueType::kDword;
    } else {
      return Error::New("damaged registry value file " + Quote(file));
    }
    v.name = linefmt::Unescape(fields[1]);
    for (size_t i = 2; i < fields.size(); ++i) v.items.push_back(linefmt::Unescape(fields[i]));
    if (v.type != ValueType::kMultiString && v.items.size() != 1) {
      return Error::New("damaged registry value file " + Quote(file));
    }
    values[ToLowerAscii(v.name)] = std::move(v);
  }
  return values;
}

Error WriteValues(const std::string& file, const Values& values) {
  std::string text;
  for (const auto& [key, v] : values) {
    text += TypeName(v.type);
    text += '\t';
    text += linefmt::Escape(v.name);
    for (const std::string& item : v.items) {
      text += '\t';
      text += linefmt::Escape(item);
    }
    text += '\n';
  }
  AtomicWriteOptions opts;
  opts.temp_prefix = ".values-";
  return WriteFileAtomic(file, text, opts);
}

class FileRegistryKey final : public EditableRegistryKey {
 public:
  FileRegistryKey(std::string dir, bool write)
      : file_(nativepath::Join(dir, kValuesFile)), write_(write) {}

  Result<std::optional<std::vector<std::string>>> ReadMultiString(std::string_view name) override {
    auto v = Get(name, ValueType::kMultiString, "multi-string");
    if (!v.ok()) return v.error();
    if (!*v) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>((*v)->items);
  }
  Error WriteMultiString(std::string_view name, const std::vector<std::string>& values) override {
    return Put(name, ValueType::kMultiString, values);
  }
  Result<std::optional<std::string>> ReadString(std::string_view name) override {
    auto v = Get(name, ValueType::kString, "string");
    if (!v.ok()) return v.error();
    if (!*v) return std::optional<std::string>();
    return std::optional<std::string>((*v)->items.front());
  }
  Error WriteString(std::string_view name, std::string_view value) override {
    return Put(name, ValueType::kString, {std::string(value)});
  }
  Result<std::optional<uint32_t>> ReadDword(std::string_view name) override {
    auto v = Get(name, ValueType::kDword, "32-bit number");
    if (!v.ok()) return v.error();
    if (!*v) return std::optional<uint32_t>();
    const std::string& text = (*v)->items.front();
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Error::New("damaged registry value file " + Quote(file_));
    }
    return std::optional<uint32_t>(n);
  }
  Error WriteDword(std::string_view name, uint32_t value) override {
    return Put(name, ValueType::kDword, {std::to_string(value)});
  }
  Error DeleteValue(std::string_view name) override {
    if (Error err = Writable()) return err;
    auto values = ReadValues(file_);
    if (!values.ok()) return values.error();
    if (values->erase(ToLowerAscii(name)) == 0) return NotExist(std::string(name));
    return WriteValues(file_, *values);
  }

 private:
  Error Writable() const {
    if (!write_) return Error::New("Access is denied.", ErrorKind::kOs);
    return {};
  }

  Result<std::optional<Value>> Get(std::string_view name, ValueType type, const char* what) {
    auto values = ReadValues(file_);
    if (!values.ok()) return values.error();
    auto it = values->find(ToLowerAscii(name));
    if (it == values->end()) return std::optional<Value>();
    if (it->second.type != type) {
      return Error::New(std::string("the value is not a ") + what + " value");
    }
    return std::optional<Value>(it->second);
  }

  Error Put(std::string_view name, ValueType type, std::vector<std::string> items) {
    if (Error err = Writable()) return err;
    auto values = ReadValues(file_);
    if (!values.ok()) return values.error();
    Value& v = (*values)[ToLowerAscii(name)];
    if (v.name.empty()) v.name = std::string(name);
    v.type = type;
    v.items = std::move(items);
    return WriteValues(file_, *values);
  }

  std::string file_;
  bool write_;
};

}  // namespace

Result<std::unique_ptr<EditableRegistryKey>> OpenRegistryKey(RegistryHive hive,
                                                             std::string_view path, bool write) {
  auto dir = KeyDir(hive, path, /*allow_root=*/true);
  if (!dir.ok()) return dir.error();
  auto info = StatNoFollow(*dir);
  if (!info.ok()) return info.error();
  if (!info->exists || !info->is_directory) return NotExist(std::string(path));
  return std::unique_ptr<EditableRegistryKey>(std::make_unique<FileRegistryKey>(*dir, write));
}

Result<std::unique_ptr<EditableRegistryKey>> CreateRegistryKey(RegistryHive hive,
                                                               std::string_view path) {
  auto dir = KeyDir(hive, path, /*allow_root=*/false);
  if (!dir.ok()) return dir.error();
  if (Error err = CreateDirectories(*dir, 0700)) return err;
  return std::unique_ptr<EditableRegistryKey>(std::make_unique<FileRegistryKey>(*dir, true));
}

Error DeleteRegistryKey(RegistryHive hive, std::string_view path) {
  auto dir = KeyDir(hive, path, /*allow_root=*/false);
  if (!dir.ok()) return dir.error();
  auto info = StatNoFollow(*dir);
  if (!info.ok()) return info.error();
  if (!info->exists || !info->is_directory) return NotExist(std::string(path));
  return RemoveTree(*dir);
}

Result<std::unique_ptr<EditableRegistryKey>> OpenMachineRegistryKey(std::string_view path,
                                                                    bool write) {
  return OpenRegistryKey(RegistryHive::kLocalMachine, path, write);
}

}  // namespace tavrune::platform
