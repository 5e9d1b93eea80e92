/*
 * Starts and controls child processes on Windows. ChildProcess::Start checks the options and
 * builds the command line and an optional environment block. When output is captured, it makes an
 * inheritable pipe end and NUL devices; with tie_to_parent, it makes a kill-on-close job; then it
 * calls CreateProcessW. The shared Impl holds the process and job handles, the end state under its
 * mutex, and the OutputSink that a reader thread fills from the pipe. Wait records the exit code
 * and then waits for the reader to finish; the destructor kills and waits for a controlled child
 * before the reader is released.
 */
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread_start.h"
#include "base/win_cmdline.h"
#include "platform/child_process.h"
#include "platform/child_process_internal.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {

namespace {

// Owns one Windows handle. Close accepts both null and INVALID_HANDLE_VALUE as "nothing to close",
// and Release hands ownership out so the destructor no longer closes it.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  HANDLE Release() {
    HANDLE v = h;
    h = nullptr;
    return v;
  }
};

// Runs on the reader thread and reads the pipe in 8 KiB chunks until ReadFile fails or returns
// zero bytes. That happens once every write end is closed: the child's, and this process's copy,
// which Start closes right after creation. It then closes the pipe and marks the sink finished,
// which lets WaitFinished return.
void ReadAll(HANDLE pipe, CaptureMode mode, size_t max_bytes,
             std::function<Error(std::string_view)> callback, std::shared_ptr<OutputSink> out) {
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0) break;
    std::string_view chunk(buf, n);
    out->Take(chunk, mode, max_bytes, callback);
  }
  CloseHandle(pipe);
  out->Finish();
}

// Accepts a drive letter, a colon and a separator ("C:\x" or "c:/x"), or a leading pair of
// separators. "C:x", which is relative to that drive's current folder, and "\x" are both refused.
bool IsAbsolute(const std::string& p) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
      p[1] == ':' && sep(p[2])) {
    return true;
  }
  return p.size() >= 3 && sep(p[0]) && sep(p[1]);  // \\server\share or \\?\...
}

// For "PATH=a" the name is "PATH"; an entry with no later '=' is all name, since substr with npos
// takes the rest.
std::wstring NameOf(const std::wstring& entry) {
  // "=C:=C:\dir" entries keep their leading '='.
  size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

// Ordinal comparison that ignores case, mapped from CompareStringOrdinal's CSTR_LESS_THAN,
// CSTR_EQUAL and CSTR_GREATER_THAN (1, 2, 3) to -1, 0 and 1.
int CompareNames(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) -
         CSTR_EQUAL;
}

// This process's environment with the overrides applied, sorted by name
// without regard to case, as the double-NUL-terminated UTF-16 block that
// CreateProcessW takes.
Result<std::wstring> EnvironmentBlock(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  // names holds the overrides' names for matching inherited entries. entries starts with the
  // overrides, so duplicate override names stay in their given order through the stable sort.
  std::vector<std::wstring> entries;
  std::vector<std::wstring> names;
  for (const auto& [name, value] : overrides) {
    // A name that is empty or holds '=' could not be told apart from its value in the block, so it
    // is refused before the environment is read.
    if (name.empty() || name.find('=') != std::string::npos) {
      return Error::New("invalid environment variable name \"" + name + "\"");
    }
    names.push_back(Wide(name));
    entries.push_back(Wide(name) + L"=" + Wide(value));
  }
  // If the environment cannot be read, the block holds only the overrides.
  wchar_t* block = GetEnvironmentStringsW();
  if (block != nullptr) {
    // The block is a run of NUL-terminated strings ending with an empty one; each step skips a
    // string and its NUL.
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring entry(p);
      std::wstring name = NameOf(entry);
      // An inherited variable is dropped when an override has the same name in any case, so PATH
      // replaces Path.
      bool overridden = std::any_of(names.begin(), names.end(), [&](const std::wstring& n) {
        return CompareNames(n, name) == 0;
      });
      if (!overridden) entries.push_back(std::move(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  // CreateProcessW expects the block sorted by name without regard to case. Only the names are
  // compared, so "A=1" and "A_B=2" are ordered by "A" against "A_B".
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return CompareNames(NameOf(a), NameOf(b)) < 0;
                   });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  // With entries, the last entry's NUL plus the final NUL make the double terminator; with none,
  // this NUL and the final one give the two NULs an empty block needs.
  if (entries.empty()) out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

}  // namespace

// The state of one child. It holds the process and job handles, closed in the destructor; process
// is null when a detached, unwatched child's handle was closed at start. It also holds the end
// state that Wait records, and the sink the reader fills.
struct ChildProcess::Impl {
  std::mutex mu;  // guards ended and exit_code
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD pid = 0;
  bool detached = false;
  bool watched = false;
  bool ended = false;
  int exit_code = 0;
  bool capturing = false;
  // The reader thread holds its own reference to the sink, so the sink stays valid for it whatever
  // happens to the Impl.
  std::shared_ptr<OutputSink> output = std::make_shared<OutputSink>();
  std::thread reader;

  ~Impl() {
    if (process != nullptr) CloseHandle(process);
    if (job != nullptr) CloseHandle(job);
  }
};

OutputSink& SinkOf(ChildProcess::Impl& impl) {
  return *impl.output;
}

// Ends the child with exit code 137. If it has a job, the job is terminated, which also ends
// processes the child started inside the job; otherwise the process handle is used.
Error KillChild(const std::shared_ptr<ChildProcess::Impl>& impl) {
  if (impl->detached) return Error::New("a detached child is not controlled by its launcher");
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    // Once Wait has seen the end, a child without a job needs nothing more; with a job, processes
    // left in the job are still terminated.
    if (impl->ended && impl->job == nullptr) return {};
  }
  if (impl->job != nullptr) {
    if (!TerminateJobObject(impl->job, 137))
      return WinError("kill child process job", GetLastError());
    return {};
  }
  if (!TerminateProcess(impl->process, 137)) {
    DWORD e = GetLastError();
    // A process that has already ended refuses with access denied.
    if (WaitForSingleObject(impl->process, 0) == WAIT_OBJECT_0) return {};
    return WinError("kill child process", e);
  }
  return {};
}

// A controlled child is killed and then waited for without limit, so it has ended before the Impl
// goes; after that, the reader thread and its sink are handed to ReleaseReader.
ChildProcess::~ChildProcess() {
  if (!impl_) return;
  if (!impl_->detached) {
    (void)KillChild(impl_);
    WaitForSingleObject(impl_->process, INFINITE);
  }
  ReleaseReader(impl_->reader, impl_->output);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(ChildOptions options) {
  const std::string& program = options.program;
  // A relative name such as "cmd.exe" is refused before any handle is made.
  if (!IsAbsolute(program)) {
    return Error::New("start " + program + ": program must be an absolute path");
  }
  if (Error err = CheckStartOptions(options)) return err;
  bool capture = options.capture != CaptureMode::kNone;
  std::wstring wprogram = Wide(program);
  // JoinCommandLine gets the program as well as args, so the program becomes the child's first
  // argument. CreateProcessW may write into the command line, hence the mutable buffer passed
  // through data().
  std::wstring cmdline = Wide(wincmd::JoinCommandLine(program, options.args));
  std::wstring wdir = Wide(options.working_dir);

  // An empty env passes null to CreateProcessW, so the child inherits this process's environment
  // unchanged.
  std::wstring env;
  if (!options.env_overrides.empty()) {
    auto block = EnvironmentBlock(options.env_overrides);
    if (!block.ok()) return Error::WithCause("start " + program, block.error());
    env = std::move(*block);
  }

  Handle read_end, write_end, null_in, null_out;
  if (capture) {
    // The pipe is created non-inheritable and only the write end is then marked inheritable, so
    // the child never holds the read end.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return WinError("create output pipe", GetLastError());
    read_end.h = r;
    write_end.h = w;
    if (!SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return WinError("create output pipe", GetLastError());
    }
    SECURITY_ATTRIBUTES isa{sizeof isa, nullptr, TRUE};
    // The NUL handles are inheritable from creation; standard input always reads from NUL while
    // capturing.
    null_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &isa,
                            OPEN_EXISTING, 0, nullptr);
    // CreateFileW fails with INVALID_HANDLE_VALUE; the member is reset to null because later
    // checks treat null as "no handle".
    if (null_in.h == INVALID_HANDLE_VALUE) {
      null_in.h = nullptr;
      return WinError("open NUL", GetLastError());
    }
    // With kErrorString, standard output goes to NUL, so only standard error reaches the pipe.
    if (options.capture == CaptureMode::kErrorString) {
      null_out.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &isa,
                               OPEN_EXISTING, 0, nullptr);
      if (null_out.h == INVALID_HANDLE_VALUE) {
        null_out.h = nullptr;
        return WinError("open NUL", GetLastError());
      }
    }
  }

  Handle job;
  // With tie_to_parent the child goes into a job that kills its processes when its last handle
  // closes. Impl keeps that handle, so the job ends along with the Impl or with this process.
  if (options.tie_to_parent) {
    job.h = CreateJobObjectW(nullptr, nullptr);
    if (job.h == nullptr) return WinError("create job object", GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
    ZeroMemory(&info, sizeof info);
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      return WinError("set job object limits", GetLastError());
    }
  }

  STARTUPINFOEXW si;
  ZeroMemory(&si, sizeof si);
  si.StartupInfo.cb = sizeof si;
  DWORD flags = options.windows_creation_flags;
  if (options.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  if (!env.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
  // The child starts suspended so that it is in the job before it runs any code; it is resumed
  // after the assignment below.
  if (options.tie_to_parent) flags |= CREATE_SUSPENDED;

  // Only the pipe's write end and the null devices are inherited.
  std::vector<char> attr_storage;
  // The count leaves out the third slot when it is null, so without kErrorString the list holds
  // only the pipe's write end and NUL input.
  HANDLE inherit[3] = {write_end.h, null_in.h, null_out.h};
  const size_t inherit_count = null_out.h != nullptr ? 3 : 2;
  bool attr_ready = false;
  if (capture) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.h;
    // Standard error always goes to the pipe; standard output joins it unless kErrorString sent it
    // to NUL.
    si.StartupInfo.hStdOutput = null_out.h != nullptr ? null_out.h : write_end.h;
    si.StartupInfo.hStdError = write_end.h;
    SIZE_T size = 0;
    // This first call only reports the size the list needs and fails by design, so its result is
    // not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_storage.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
      return WinError("prepare handle list", GetLastError());
    }
    // From here on the list must be deleted on every path; attr_ready records that for after
    // CreateProcessW.
    attr_ready = true;
    if (!UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherit, inherit_count * sizeof(HANDLE), nullptr, nullptr)) {
      DWORD e = GetLastError();
      DeleteProcThreadAttributeList(si.lpAttributeList);
      return WinError("prepare handle list", e);
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  // Handles are inherited only when capturing, and then the handle list limits inheritance to the
  // listed handles.
  BOOL ok = CreateProcessW(
      wprogram.c_str(), cmdline.data(), nullptr, nullptr, capture ? TRUE : FALSE, flags,
      env.empty() ? nullptr : static_cast<void*>(env.data()), wdir.empty() ? nullptr : wdir.c_str(),
      reinterpret_cast<STARTUPINFOW*>(&si), &pi);
  // The error is saved before DeleteProcThreadAttributeList can change the last error.
  DWORD create_error = ok ? 0 : GetLastError();
  if (attr_ready) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return WinError("start " + program, create_error);
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // This process's copies of the child's ends are closed at once; if the write end stayed open
  // here, the reader would never see the pipe end.
  write_end.Close();
  null_in.Close();
  null_out.Close();

  if (options.tie_to_parent) {
    // If the assignment fails, the suspended child is terminated and waited for, so no stray
    // process is left behind.
    if (!AssignProcessToJobObject(job.h, process.h)) {
      DWORD e = GetLastError();
      TerminateProcess(process.h, 137);
      WaitForSingleObject(process.h, INFINITE);
      return WinError("assign child process to job object", e);
    }
    // ResumeThread returns (DWORD)-1 on failure; the child is then ended through its job.
    if (ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
      DWORD e = GetLastError();
      TerminateJobObject(job.h, 137);
      WaitForSingleObject(process.h, INFINITE);
      return WinError("resume child process", e);
    }
  }
  thread.Close();
  // A detached child's handle is released at once (only its id is kept),
  // unless its end is watched.
  if (options.detached && !options.watched) process.Close();

  auto impl = std::make_shared<Impl>();
  impl->pid = pi.dwProcessId;
  // Release hands the handles to the Impl, whose destructor closes them.
  impl->process = process.Release();
  impl->job = job.Release();
  impl->detached = options.detached;
  impl->watched = options.watched;
  impl->capturing = capture;
  if (capture) {
    HANDLE pipe = read_end.Release();
    // The reader thread receives the pipe, which it owns and closes, along with the capture mode,
    // the byte limit, the output callback and its own sink reference.
    Result<std::thread> reader =
        StartThread(kOutputReaderThread,
                    [pipe, mode = options.capture, max = options.max_output_bytes,
                     on_output = std::move(options.on_output), sink = impl->output]() mutable {
                      ReadAll(pipe, mode, max, std::move(on_output), std::move(sink));
                    });
    if (!reader.ok()) {
      CloseHandle(pipe);
      // Unread, its output would block the child: it ends here (killed and
      // waited for by the destructor).
      ChildProcess ended(std::move(impl));
      return Wrap("start " + program, reader.error());
    }
    impl->reader = std::move(reader).value();
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

// Waits up to timeout for the process and records its exit code under the mutex, which tells
// KillChild the child has ended. When capturing, it then waits for the reader to finish the
// output.
Result<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (impl_->detached && !impl_->watched) {
    return Error::New("a detached child cannot be waited for");
  }
  // The deadline is taken before the process wait, so the reader's wait gets only what is left of
  // the same timeout.
  auto deadline = WaitDeadline(timeout);
  // Timeouts at or above INFINITE (0xFFFFFFFF ms) wait forever, and negative ones become a 0 ms
  // poll; 1500 ms passes as 1500.
  DWORD ms = timeout.count() >= static_cast<long long>(INFINITE)
                 ? INFINITE
                 : static_cast<DWORD>(std::max<long long>(0, timeout.count()));
  DWORD r = WaitForSingleObject(impl_->process, ms);
  // A timeout leaves the child running and the recorded state unchanged, so Wait can be called
  // again.
  if (r == WAIT_TIMEOUT) return Error::New("child process still running", ErrorKind::kTimeout);
  if (r != WAIT_OBJECT_0) return WinError("wait for child process", GetLastError());
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process, &code)) {
    return WinError("read child exit code", GetLastError());
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->ended = true;
    // Exit codes above INT_MAX, such as 0xC0000005, become negative ints.
    impl_->exit_code = static_cast<int>(code);
  }
  if (impl_->capturing) {
    if (Error err = impl_->output->WaitFinished(deadline)) return err;
  }
  return static_cast<int>(code);
}

int ChildProcess::pid() const {
  return static_cast<int>(impl_->pid);
}

// Opens the id with SYNCHRONIZE only and polls it. An id that cannot be opened, whether gone or
// refused, counts as not running.
bool ProcessRunning(int pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

// An id that cannot be opened is treated as gone and gives no error. A refused TerminateProcess is
// an error only while the process still runs, since a process that has already ended refuses too.
Error KillProcessById(int pid) {
  if (pid <= 0) return Error::New("invalid process id");
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return {};
  Error err;
  if (!TerminateProcess(h, 137) && WaitForSingleObject(h, 0) != WAIT_OBJECT_0) {
    err = WinError("kill process", GetLastError());
  }
  CloseHandle(h);
  return err;
}

}  // namespace tavrune::platform
