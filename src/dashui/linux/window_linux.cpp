#include "dashui/window.h"

namespace tavrune::dashui {

Error RunDashboard(const DashboardOptions&) {
  return Error::New("the dashboard window needs Windows", ErrorKind::kUnavailable);
}

void ShowExistingWindow() {}
bool CloseExistingWindow() {
  return false;
}
bool QuitExistingWindow() {
  return false;
}
bool ExistingWindow(bool*) {
  return false;
}

// No session messages here: the run ends when it ends by itself.
Error RunUntilSessionEnd(const std::function<Error(const Context&)>& run, std::chrono::seconds) {
  return run(Context::Background());
}

Result<Picture> RenderDashboard(const ViewModel&, int, Size, bool) {
  return Error::New("drawing the dashboard needs Windows", ErrorKind::kUnavailable);
}

}  // namespace tavrune::dashui
