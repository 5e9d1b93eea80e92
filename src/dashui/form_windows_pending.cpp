// Stand-in for the Win32 forms until they are built: on Windows, forms report
// that they are not available yet. Remove this file together with the
// arrival of the Windows form toolkit (src/dashui/windows), which defines
// these functions.
#if defined(_WIN32)
#include "dashui/form.h"

namespace tavrune::dashui::form {

Error Run(const Spec&, const Handlers&) {
  return Error::New("windows and dialogs are not available in this build", ErrorKind::kUnavailable);
}

Error RunModal(const Spec& spec, const Handlers& handlers, void*) {
  return Run(spec, handlers);
}

bool ModalOpen() {
  return false;
}

bool BringModalForward() {
  return false;
}

void CloseAllModal() {}

}  // namespace tavrune::dashui::form
#endif
