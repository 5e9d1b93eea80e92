// Forms need the Windows toolkit; here they report that they are not
// available, and no modal dialog is ever open.
#include "dashui/form.h"

namespace tavrune::dashui::form {
namespace {

Error NoToolkit() {
  return Error::New("windows and dialogs need the Windows desktop", ErrorKind::kUnavailable);
}

}  // namespace

Error Run(const Spec&, const Handlers&) {
  return NoToolkit();
}

Error RunModal(const Spec&, const Handlers&, void*) {
  return NoToolkit();
}

bool ModalOpen() {
  return false;
}

bool BringModalForward() {
  return false;
}

void CloseAllModal() {}

}  // namespace tavrune::dashui::form
