// A modal message for the person who started a program.
#pragma once

#include <string>

namespace tavrune::platform {

// Windows: a message box with an OK button and no owner window, with the
// error icon when `error` is set, else the information icon; returns when it
// is closed. Linux has no desktop session to show it in: nothing is shown
// (callers also write the text to standard error).
void ShowMessage(const std::string& title, const std::string& text, bool error);

}  // namespace tavrune::platform
