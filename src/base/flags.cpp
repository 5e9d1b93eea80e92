/*
 * Implements FlagSet. String, Bool and Duration register a flag by name, write its default into
 * the caller's variable at once, and store a kind tag with the raw target pointer. Parse then
 * walks the arguments and writes each parsed value straight through that pointer, recording which
 * names appeared. Set converts one text value by kind, while Usage renders entries in map order,
 * that is sorted by name. Flags must be registered before Parse, because an unregistered name is
 * an error.
 */
#include "base/flags.h"

#include <algorithm>

#include "base/strings.h"

namespace tavrune {

void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& help) {
  *target = def;
  // zero_default suppresses the "(default ...)" note in Usage when the default is empty.
  // Registering the same name again replaces the earlier entry.
  flags_[name] = Flag{Kind::kString, target, def, help, def.empty()};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& help) {
  *target = def;
  flags_[name] = Flag{Kind::kBool, target, def ? "true" : "false", help, !def};
}

void FlagSet::Duration(const std::string& name, std::chrono::nanoseconds* target,
                       std::chrono::nanoseconds def, const std::string& help) {
  *target = def;
  flags_[name] = Flag{Kind::kDuration, target, FormatDuration(def), help, def.count() == 0};
}

// On failure the target keeps its previous value, and error_ names the flag and quotes the
// rejected text.
bool FlagSet::Set(const std::string& name, Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      return true;
    case Kind::kBool: {
      static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      for (const char* t : kTrue) {
        if (value == t) {
          *static_cast<bool*>(flag.target) = true;
          return true;
        }
      }
      for (const char* f : kFalse) {
        if (value == f) {
          *static_cast<bool*>(flag.target) = false;
          return true;
        }
      }
      error_ = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
      return false;
    }
    case Kind::kDuration: {
      std::chrono::nanoseconds d{};
      if (!ParseDuration(value, &d)) {
        error_ = "invalid value " + Quote(value) + " for flag -" + name + ": parse error";
        return false;
      }
      *static_cast<std::chrono::nanoseconds*>(flag.target) = d;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-", or any argument that does not start with '-', ends the flags and begins rest().
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string body = arg.substr(dashes);
    // Rejects "---x", "-=v" and "--=v", because a name must follow the dashes.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    ++i;
    std::string name = body;
    std::string value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h request help only when no flag of that name is registered.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::kBool) {
      // A boolean never takes the next argument, so "-once false" sets true and stops at "false",
      // leaving it as the first rest argument.
      if (!Set(name, flag, has_value ? value : "true")) return Outcome::kError;
    } else {
      if (!has_value) {
        if (i >= args.size()) {
          error_ = "flag needs an argument: -" + name;
          return Outcome::kError;
        }
        // A non-boolean flag consumes the following argument even if it starts with '-', so
        // "-config -once" sets config to "-once".
        value = args[i++];
      }
      if (!Set(name, flag, value)) return Outcome::kError;
    }
    // set_ keeps names in first-seen order, each once; a repeated flag just overwrites the target.
    if (std::find(set_.begin(), set_.end(), name) == set_.end()) set_.push_back(name);
  }
  // Reached only on success. After an error, rest_ stays cleared from the start of this call.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

bool FlagSet::IsSet(const std::string& name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.kind == Kind::kString) out += " string";
    if (flag.kind == Kind::kDuration) out += " duration";
    out += "\n    \t" + flag.help;
    if (!flag.zero_default) {
      if (flag.kind == Kind::kString) {
        out += " (default " + Quote(flag.def_text) + ")";
      } else {
        out += " (default " + flag.def_text + ")";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace tavrune
