/*
 * Runs the setup program again, either elevated or from a copy in a fresh temporary folder when
 * the running executable lies in an install folder, and runs other programs hidden with their
 * output captured. MakeTempCopy creates the folder, protected when elevated, then copies the
 * executable's bytes into it and sets its mode. The temp relaunches first call LeaveFolders, so
 * that the working folder does not pin the install folder. They then either run the copy hidden
 * and wait, with FolderGuard removing the folder, or start it shown and detached and leave it
 * behind. RelaunchOps hooks replace the self path, the temporary folder and the elevation check.
 * Failures keep their cause through Error::WithCause.
 */
#include "setup/relaunch.h"

#include <cstdint>
#include <cstdio>

#include "base/context.h"
#include "base/strings.h"
#include "base/win_cmdline.h"
#include "base/winpath.h"
#include "platform/child_process.h"
#include "platform/elevation.h"
#include "platform/fs.h"
#include "platform/nativepath.h"
#include "platform/object_security.h"
#include "platform/process.h"
#include "platform/system_dir.h"
#include "platform/system_programs.h"
#include "setup/options.h"

namespace tavrune::setup {
namespace {

// Caps captured child output at 1 << 20 = 1048576 bytes, for both the hidden copy runs and
// RunCommand.
constexpr size_t kMaxCapturedOutput = 1 << 20;

// Only SYSTEM and Administrators, inherited by the copy inside.
const platform::ProtectionPolicy kElevatedTempPolicy = {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                        0700, 0700};

Result<std::string> SelfPath(const RelaunchOps& ops) {
  return ops.self_path ? ops.self_path() : platform::SelfExecutablePath();
}

// The child's exit code as an error (the system's unsigned value on Windows).
Error ExitError(int code) {
  // The round trip through uint32_t turns a negative int such as -1 into 4294967295, so the error
  // shows the unsigned status.
  return platform::ChildExitError(static_cast<int64_t>(static_cast<uint32_t>(code)));
}

Result<std::string> CreateTempCopyFolder(const RelaunchOps& ops) {
  Result<std::string> temp = ops.temp_dir ? ops.temp_dir() : platform::TempDirectory();
  if (!temp.ok()) return temp.error();
  bool elevated = ops.elevated ? ops.elevated() : platform::ProcessIsElevated();
  if (!elevated) return platform::CreateTempDirectory(*temp, kTempCopyPrefix, 0700);
  // Tries up to 100 random names. A name that already exists is retried, and any other error
  // returns at once. Creating the folder as new means a folder someone else made at that name is
  // never reused.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = nativepath::Join(*temp, std::string(kTempCopyPrefix) + RandomHexName());
    Error err = platform::CreateNewProtectedDirectory(path, kElevatedTempPolicy);
    if (!err) return path;
    if (!Is(err, platform::ErrFileExists())) return err;
  }
  return Error::New("create temporary folder in " + *temp + ": too many attempts");
}

// The copy and its folder; the folder is empty when it was never made.
struct TempCopy {
  std::string folder;
  // Starts as an error, so a TempCopy that stops at any step reports failure.
  Result<std::string> exe = Error::New("no temporary copy");
};

TempCopy MakeTempCopy(const RelaunchOps& ops) {
  TempCopy copy;
  Result<std::string> self = SelfPath(ops);
  if (!self.ok()) {
    copy.exe = self.error();
    return copy;
  }
  Result<std::string> folder = CreateTempCopyFolder(ops);
  if (!folder.ok()) {
    copy.exe = folder.error();
    return copy;
  }
  // The folder is recorded before the copy steps, so callers can remove it when reading or writing
  // the executable fails.
  copy.folder = *folder;
  Result<std::string> data = platform::ReadWholeFile(*self);
  if (!data.ok()) {
    copy.exe = data.error();
    return copy;
  }
  std::string exe = nativepath::Join(*folder, kTempCopyName);
  Error err = platform::WriteFileInPlace(exe, *data, 0755);
  // Mode 0755 is set again by a separate call after the write. A failure of either call becomes
  // the copy's error.
  if (!err) err = platform::SetFileMode(exe, 0755);
  if (err) {
    copy.exe = err;
    return copy;
  }
  copy.exe = exe;
  return copy;
}

// Removes the temporary folder on every way out.
class FolderGuard {
 public:
  explicit FolderGuard(std::string folder) : folder_(std::move(folder)) {}
  ~FolderGuard() {
    // An empty folder means nothing was created. Removal failures are ignored.
    if (!folder_.empty()) (void)platform::RemoveTree(folder_);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  std::string folder_;
};

// Runs the copy hidden, waits, and words a failure with `what`.
Error RunHiddenCopy(const std::string& exe, const std::vector<std::string>& args,
                    std::string_view what) {
  platform::ChildOptions options;
  options.program = exe;
  options.args = args;
  options.hidden = true;
  options.capture = platform::CaptureMode::kErrorString;
  options.max_output_bytes = kMaxCapturedOutput;
  Error failure;
  std::string errors;
  Result<std::unique_ptr<platform::ChildProcess>> child =
      platform::ChildProcess::Start(std::move(options));
  if (!child.ok()) {
    failure = child.error();
  } else {
    // Background context: the wait has no deadline. Output is read after the wait, so it holds all
    // the child wrote up to the cap.
    Result<int> code = (*child)->Wait(Context::Background());
    errors = (*child)->Output();
    if (!code.ok()) {
      failure = code.error();
    } else if (*code != 0) {
      failure = ExitError(*code);
    }
  }
  if (!failure) return {};
  // For example, with what "temporary setup failed" and failure "exit status 3", the message is
  // "temporary setup failed: exit status 3". Captured standard error is appended after another ":
  // ". WithCause keeps the exit error findable.
  std::string text(TrimSpace(errors));
  std::string message = std::string(what) + ": " + failure.message();
  if (!text.empty()) message += ": " + text;
  return Error::WithCause(message, failure);
}

bool Inside(const std::string& folder, const std::string& path) {
  // A blank or whitespace-only folder contains nothing, so entries such as "" in an install list
  // never match.
  return !TrimSpace(folder).empty() && winpath::IsInside(folder, path);
}

}  // namespace

Result<std::string> LeaveFolders(const std::vector<std::string>& folders,
                                 const platform::PathResolver& resolve) {
  auto cwd = platform::WorkingDirectory();
  // An unreadable working folder counts as lying elsewhere: the result is empty text, not an
  // error.
  if (!cwd.ok()) return std::string();
  for (const std::string& folder : folders) {
    // The first listed folder that contains the working folder decides; later ones are not
    // checked.
    if (TrimSpace(folder).empty() || !platform::IsInsideMachinePath(folder, *cwd, resolve)) {
      continue;
    }
    auto system = platform::SystemDirectory();
    // Without a system folder, the parent of the cleaned folder is used instead.
    const std::string to = system.ok() ? *system : nativepath::Dir(nativepath::Clean(folder));
    if (Error e = platform::SetWorkingDirectory(to)) {
      return Wrap("move the working folder out of " + Quote(folder), e);
    }
    return *cwd;
  }
  return std::string();
}

Result<std::string> CopySelfToTemp(const RelaunchOps& ops) {
  // Only the path is returned, so a folder created before a failed step stays.
  return MakeTempCopy(ops).exe;
}

Error RelaunchElevated(const std::vector<std::string>& args, const RelaunchOps& ops) {
  Result<std::string> self = SelfPath(ops);
  if (!self.ok()) return self.error();
  std::string parameters;
  // Each argument is quoted by wincmd::QuoteArg and joined with spaces, so "a b" reaches the
  // elevated process as one argument.
  for (const auto& arg : args) {
    if (!parameters.empty()) parameters += ' ';
    parameters += wincmd::QuoteArg(arg);
  }
  // RunElevatedAndWait advances step to show where it failed; the switch words each stage's
  // failure differently.
  platform::ElevatedRunStep step = platform::ElevatedRunStep::kStart;
  Result<uint32_t> code = platform::RunElevatedAndWait(*self, parameters, &step);
  if (!code.ok()) {
    Error err = code.error();
    switch (step) {
      case platform::ElevatedRunStep::kStart:
        return Wrap("administrator approval is required", err);
      case platform::ElevatedRunStep::kNoProcess:
        return Error::New("elevated setup did not return a process handle");
      case platform::ElevatedRunStep::kWait:
        // Generic wait failures show the raw status in hex, e.g. 258 prints as "0x102".
        if (err.kind() == ErrorKind::kGeneric) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(err.code()));
          return Error::New(std::string("wait for elevated setup returned status 0x") + hex);
        }
        return Wrap("wait for elevated setup", err);
      case platform::ElevatedRunStep::kExitCode:
        return Wrap("read elevated setup result", err);
    }
    // A step value the switch does not name returns the error unchanged.
    return err;
  }
  if (*code != 0) {
    // WithExitCode attaches the code, e.g. 7, so callers find it under ErrorKind::kExitCode.
    return WithExitCode(Error::New("elevated setup failed with exit code " + std::to_string(*code)),
                        static_cast<int64_t>(*code));
  }
  return {};
}

RelaunchResult RelaunchSetupFromTempIfInstalled(const std::vector<std::string>& install_dirs,
                                                const std::vector<std::string>& args, bool silent,
                                                const RelaunchOps& ops) {
  Result<std::string> self = SelfPath(ops);
  // Unlike RelaunchUninstallFromTemp, an unreadable self path means "not relaunched" with no
  // error.
  if (!self.ok()) return {false, Error()};  // an unreadable path is not inside
  bool installed = false;
  for (const auto& dir : install_dirs) installed = installed || Inside(dir, *self);
  if (!installed) return {false, Error()};
  // When the working folder cannot be moved, no copy is made.
  if (auto left = LeaveFolders(install_dirs); !left.ok()) return {false, left.error()};
  TempCopy copy = MakeTempCopy(ops);
  if (!copy.exe.ok()) {
    // The windowed copy keeps its folder; this one never ran.
    if (!copy.folder.empty()) (void)platform::RemoveTree(copy.folder);
    return {false, copy.exe.error()};
  }
  if (silent) {
    // The guard removes the folder when the hidden run returns, whether it succeeded or failed.
    FolderGuard guard(copy.folder);
    return {true, RunHiddenCopy(*copy.exe, args, "temporary setup failed")};
  }
  platform::ChildOptions options;
  options.program = *copy.exe;
  options.args = args;
  options.hidden = false;
  // Detached and not waited for; the folder stays because the running copy is inside it.
  options.detached = true;
  Result<std::unique_ptr<platform::ChildProcess>> child =
      platform::ChildProcess::Start(std::move(options));
  if (!child.ok()) {
    (void)platform::RemoveTree(copy.folder);
    return {false, child.error()};
  }
  // The started copy's own outcome is not known here.
  return {true, Error()};
}

RelaunchResult RelaunchUninstallFromTemp(const std::string& install_dir,
                                         const std::vector<std::string>& args,
                                         const RelaunchOps& ops) {
  Result<std::string> self = SelfPath(ops);
  // An unreadable self path is reported as an error here.
  if (!self.ok()) return {false, self.error()};
  if (!Inside(install_dir, *self)) return {false, Error()};
  if (auto left = LeaveFolders({install_dir}); !left.ok()) return {false, left.error()};
  TempCopy copy = MakeTempCopy(ops);
  // The guard is made before the exe check, so a folder created before a failed step is removed
  // too.
  FolderGuard guard(copy.folder);
  if (!copy.exe.ok()) return {false, copy.exe.error()};
  return {true, RunHiddenCopy(*copy.exe, args, "temporary uninstaller failed")};
}

Error RelaunchUninstallUIFromTemp(const std::vector<std::string>& args, const RelaunchOps& ops) {
  // The shown copy runs detached, so its folder is never removed here.
  Result<std::string> exe = CopySelfToTemp(ops);
  if (!exe.ok()) return exe.error();
  platform::ChildOptions options;
  options.program = *exe;
  options.args = args;
  options.hidden = false;
  options.detached = true;
  Result<std::unique_ptr<platform::ChildProcess>> child =
      platform::ChildProcess::Start(std::move(options));
  if (!child.ok()) return child.error();
  return {};
}

Error RunCommand(const std::string& program, const std::vector<std::string>& args) {
  platform::ChildOptions options;
  options.program = program;
  options.args = args;
  options.hidden = true;
  // Standard output and standard error are captured together, up to kMaxCapturedOutput.
  Result<platform::CaptureResult> run =
      platform::RunAndCapture(Context::Background(), std::move(options), kMaxCapturedOutput);
  Error failure;
  std::string output;
  if (!run.ok()) {
    failure = run.error();
  } else if (run->exit_code != 0) {
    failure = ExitError(run->exit_code);
    // Output is kept only for a nonzero exit; a start failure has none.
    output = run->output;
  }
  if (!failure) return {};
  std::string joined;
  for (const auto& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  // Arguments are joined unquoted, e.g. "test-child bogus x y failed: exit status 2", with the
  // captured output on its own following line.
  std::string message = nativepath::Base(program) + " " + joined + " failed: " + failure.message();
  std::string text(TrimSpace(output));
  if (!text.empty()) message += "\n" + text;
  return Error::WithCause(message, failure);
}

}  // namespace tavrune::setup
