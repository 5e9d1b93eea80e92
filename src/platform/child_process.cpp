#include "platform/child_process.h"

#include <string>

namespace tavrune::platform {

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& program,
                                                          const std::vector<std::string>& args) {
  ChildOptions options;
  options.program = program;
  options.args = args;
  options.hidden = false;
  return Start(std::move(options));
}

Result<int> ChildProcess::Wait(const Context& ctx) {
  // The kill happens on this thread: the context's end is noticed within one
  // short wait.
  for (;;) {
    if (ctx.Done()) {
      (void)Kill();
      // The child ends at once; its output is of no use now, and a pipe that
      // something else still holds (a grandchild, Wine's console host) must
      // not keep the caller waiting.
      (void)Wait(std::chrono::milliseconds(2000));
      return ctx.Err();
    }
    auto code = Wait(std::chrono::milliseconds(50));
    if (code.ok() || !IsKind(code.error(), ErrorKind::kTimeout)) return code;
  }
}

Error ChildExitError(int64_t exit_code) {
  return Error::New("exit status " + std::to_string(exit_code), ErrorKind::kChildExit, exit_code);
}

Result<CaptureResult> RunAndCapture(const Context& ctx, ChildOptions options, size_t max_bytes) {
  if (ctx.Done()) return ctx.Err();
  options.capture = CaptureMode::kString;
  options.max_output_bytes = max_bytes;
  options.detached = false;
  auto child = ChildProcess::Start(std::move(options));
  if (!child.ok()) return child.error();
  auto code = (*child)->Wait(ctx);
  if (!code.ok()) return code.error();
  CaptureResult result;
  result.exit_code = *code;
  result.output = (*child)->Output();
  result.truncated = (*child)->OutputTruncated();
  return result;
}

}  // namespace tavrune::platform
