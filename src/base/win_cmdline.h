// Windows command lines as plain text: how one argument is quoted so that
// CommandLineToArgvW and the C runtime's parser give it back unchanged, and a
// whole command line built from a program and its arguments. Used for child
// processes and for the binary path of a service, on every build platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrune::wincmd {

// `arg` unchanged when it is non-empty and holds no blank, tab, newline,
// vertical tab or double quote; otherwise in double quotes, with every quote
// escaped and the backslashes before a quote (or before the closing quote)
// doubled. An empty argument gives "".
std::string QuoteArg(std::string_view arg);

// The program and each argument quoted with QuoteArg, separated by one blank.
std::string JoinCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace tavrune::wincmd
