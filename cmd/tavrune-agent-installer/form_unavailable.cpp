// Built only while the dashboard package has no Windows realisation of
// forms (see CMakeLists.txt): the windows then report that they are not
// available, as on systems without the toolkit.
#include "dashui/form.h"

namespace tavrune::dashui::form {

Error Run(const Spec&, const Handlers&) {
  return Error::New("windows are not available in this build", ErrorKind::kUnavailable);
}

}  // namespace tavrune::dashui::form
