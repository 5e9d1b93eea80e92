#include "base/win_cmdline.h"

namespace tavrune::wincmd {

std::string QuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string JoinCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = QuoteArg(program);
  for (const auto& a : args) {
    out += ' ';
    out += QuoteArg(a);
  }
  return out;
}

}  // namespace tavrune::wincmd
