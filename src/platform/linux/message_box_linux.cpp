/*
 * Message boxes do nothing on Linux, and every argument is ignored.
 */
#include "platform/message_box.h"

namespace tavrune::platform {

void ShowMessage(const std::string&, const std::string&, bool) {}

}  // namespace tavrune::platform
