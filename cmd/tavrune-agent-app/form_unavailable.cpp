// Built only while the dashboard package has no Windows realisation of
// modal forms (see CMakeLists.txt): the settings-only mode then reports that
// its dialog is not available, as on systems without the toolkit.
#include "dashui/form.h"

namespace tavrune::dashui::form {

Error RunModal(const Spec&, const Handlers&, void*) {
  return Error::New("dialogs are not available in this build", ErrorKind::kUnavailable);
}

}  // namespace tavrune::dashui::form
