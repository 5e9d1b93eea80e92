// Command-line flags of one command, shared by the three programs.
//
// Syntax: a flag is written with one or two leading dashes before its name,
// its value either after "=" or as the next argument; a boolean flag alone
// means true ("-once", "--once=false"). Parsing stops at the first argument
// that is not a flag ("-" alone and everything after "--" are not flags).
// An undefined flag or a bad value is an error; "-h", "-help" and "--help"
// ask for help. Usage() lists the flags, sorted by name, each with its help
// text and its default.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tavrune {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string* target, const std::string& def,
              const std::string& help);
  void Bool(const std::string& name, bool* target, bool def, const std::string& help);
  void Duration(const std::string& name, std::chrono::nanoseconds* target,
                std::chrono::nanoseconds def, const std::string& help);

  // Parses `args` (the arguments after the command word). On kError,
  // error() holds the problem ("flag provided but not defined: -x").
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // Arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // Whether the flag appeared on the command line.
  bool IsSet(const std::string& name) const;

  // "Usage of <name>:\n" and one entry per flag:
  //   "  -config string\n    \tagent config path (default \"config/agent.yaml\")\n"
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kDuration };
  struct Flag {
    Kind kind;
    void* target;
    std::string def_text;
    std::string help;
    bool zero_default;
  };
  bool Set(const std::string& name, Flag& flag, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> set_;
  std::string error_;
};

}  // namespace tavrune
