/*
 * Starts a program as the user signed in at the desktop, borrowing the token of the shell process
 * behind the desktop window. It refuses as unavailable when there is no shell or the shell runs as
 * another user. It then copies the shell's token as a primary token and starts the program with
 * it, hidden and detached. The new process's id is returned, and no handle to it is kept.
 */
#include <windows.h>

#include <vector>

#include "base/win_cmdline.h"
#include "platform/desktop_launch.h"
#include "platform/nativepath.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handle.h"

namespace tavrune::platform {
namespace {

// The user SID of a token, as bytes.
Result<std::vector<BYTE>> TokenUser(HANDLE token) {
  DWORD size = 0;
  // Called first with no buffer only to learn the needed size; the failure it reports is expected.
  GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  if (size == 0) return WinError("read token user", GetLastError());
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token, ::TokenUser, buf.data(), size, &size)) {
    return WinError("read token user", GetLastError());
  }
  return buf;
}

bool SameUser(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
  // Each buffer begins with a TOKEN_USER whose Sid points inside the same buffer, so both vectors
  // must outlive the compare.
  auto* ua = reinterpret_cast<const TOKEN_USER*>(a.data());
  auto* ub = reinterpret_cast<const TOKEN_USER*>(b.data());
  return EqualSid(ua->User.Sid, ub->User.Sid) != FALSE;
}

}  // namespace

Result<int> StartAsDesktopUser(const std::string& program, const std::vector<std::string>& args,
                               const std::string& working_dir) {
  // Only absolute programs are allowed, so the name is never resolved through a search path.
  if (!nativepath::IsAbs(program)) {
    return Error::New("start " + program + ": program must be an absolute path");
  }
  HWND shell = GetShellWindow();
  if (shell == nullptr) return Error::New("no desktop shell is running", ErrorKind::kUnavailable);
  DWORD shell_pid = 0;
  // A process id of zero means the window's owner could not be read, which is treated the same as
  // no shell.
  GetWindowThreadProcessId(shell, &shell_pid);
  if (shell_pid == 0) return Error::New("no desktop shell is running", ErrorKind::kUnavailable);

  // Limited query access is enough to open the shell's token.
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shell_pid));
  if (!process.valid()) return WinError("open the desktop shell's process", GetLastError());
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_DUPLICATE | TOKEN_QUERY, &raw)) {
    return WinError("open the desktop shell's token", GetLastError());
  }
  OwnedHandle shell_token(raw);
  raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return WinError("open this process's token", GetLastError());
  }
  OwnedHandle own_token(raw);
  auto shell_user = TokenUser(shell_token.get());
  if (!shell_user.ok()) return shell_user.error();
  auto own_user = TokenUser(own_token.get());
  if (!own_user.ok()) return own_user.error();
  // Only the process's own user may launch as the desktop user; otherwise the start is refused.
  if (!SameUser(*shell_user, *own_user)) {
    return Error::New("the desktop shell runs as another user", ErrorKind::kUnavailable);
  }

  raw = nullptr;
  // A primary token is needed to create a process with it; the shell's own token is left
  // unchanged.
  if (!DuplicateTokenEx(shell_token.get(),
                        TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY |
                            TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                        nullptr, SecurityImpersonation, TokenPrimary, &raw)) {
    return WinError("copy the desktop shell's token", GetLastError());
  }
  OwnedHandle primary(raw);

  std::wstring wprogram = Wide(program);
  // The first word of the command line is the program itself, joined with the arguments under
  // Windows quoting rules.
  std::wstring cmdline = Wide(wincmd::JoinCommandLine(program, args));
  std::wstring wdir = Wide(working_dir);
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  // No console, a new process group and a hidden window; an empty working directory inherits the
  // caller's.
  if (!CreateProcessWithTokenW(primary.get(), 0, wprogram.c_str(), cmdline.data(),
                               DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW,
                               nullptr, wdir.empty() ? nullptr : wdir.c_str(), &si, &pi)) {
    return WinError("start " + program + " as the desktop user", GetLastError());
  }
  // Both handles are closed at once; the caller gets only the process id.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

}  // namespace tavrune::platform
