/*
 * Shows an ownerless, modal OK box after converting the UTF-8 title and text to UTF-16; error
 * chooses the error icon, otherwise the information icon is used.
 */
#include <windows.h>

#include "base/utf8.h"
#include "platform/message_box.h"

namespace tavrune::platform {

void ShowMessage(const std::string& title, const std::string& text, bool error) {
  std::u16string wtitle = Utf8ToUtf16(title);
  std::u16string wtext = Utf8ToUtf16(text);
  UINT flags = MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION);
  // The casts hold because char16_t and wchar_t are both 16-bit on Windows.
  MessageBoxW(nullptr, reinterpret_cast<LPCWSTR>(wtext.c_str()),
              reinterpret_cast<LPCWSTR>(wtitle.c_str()), flags);
}

}  // namespace tavrune::platform
