/*
 * Reads details of another process by its id: image path, command line, parent id, working
 * directory, loaded modules and environment. Open asks for query and memory-read rights and falls
 * back to query-only rights when memory is not needed. The handle sits in a shared_ptr that closes
 * it when the last copy goes. Command line, parent, directory and environment come from the
 * winproc helpers, and modules come from a toolhelp snapshot.
 */
#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/process_details.h"
#include "platform/windows/process_parameters.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handle.h"

namespace tavrune::platform {

namespace {

// The process opened for querying and, when allowed, reading its memory;
// closed when the last copy goes.
struct Opened {
  std::shared_ptr<void> owner;
  bool can_read_memory = false;
  HANDLE get() const { return owner.get(); }
};

// can_read_memory is true only when the first open, with memory-read rights, succeeds. With
// need_memory true there is no fallback, and the first open's error is returned.
Result<Opened> Open(int32_t pid, bool need_memory) {
  if (pid <= 0) return Error::New("no process with id " + std::to_string(pid));
  const DWORD id = static_cast<DWORD>(pid);
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, id);
  const bool can_read = h != nullptr;
  if (h == nullptr && !need_memory) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (h == nullptr) return WinError("open process " + std::to_string(pid), GetLastError());
  return Opened{std::shared_ptr<void>(h, [](HANDLE raw) { CloseHandle(raw); }), can_read};
}

}  // namespace

Result<std::string> ProcessExecutablePath(int32_t pid) {
  Result<Opened> p = Open(pid, false);
  if (!p.ok()) return p.error();
  // 32768 wide characters covers the longest extended-length path. size goes in as the capacity
  // and comes back as the characters written, without the terminator.
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(p->get(), 0, path.data(), &size)) {
    return WinError("QueryFullProcessImageName", GetLastError());
  }
  path.resize(size);
  return Narrow(path);
}

Result<std::string> ProcessCommandLine(int32_t pid) {
  Result<Opened> p = Open(pid, false);
  if (!p.ok()) return p.error();
  Result<std::wstring> line = winproc::ReadCommandLine(p->get(), p->can_read_memory);
  if (!line.ok()) return line.error();
  return Narrow(*line);
}

Result<int32_t> ProcessParentId(int32_t pid) {
  Result<Opened> p = Open(pid, false);
  if (!p.ok()) return p.error();
  return winproc::ReadParentId(p->get());
}

Result<std::string> ProcessWorkingDirectory(int32_t pid) {
  Result<Opened> p = Open(pid, true);
  if (!p.ok()) return p.error();
  Result<std::wstring> dir = winproc::ReadCurrentDirectory(p->get());
  if (!dir.ok()) return dir.error();
  // Kept with a trailing separator ("C:\\app\\"), except for a drive's root.
  std::wstring text = std::move(dir).value();
  // Examples: "C:\app\" becomes "C:\app", while "C:\" (3 characters) is kept as is.
  if (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  return Narrow(text);
}

Result<std::vector<ProcessModule>> ProcessModules(int32_t pid) {
  if (pid <= 0) return Error::New("no process with id " + std::to_string(pid));
  // Both flags together list 64-bit and 32-bit modules.
  OwnedHandle snap(
      CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, static_cast<DWORD>(pid)));
  if (!snap.valid()) return WinError("CreateToolhelp32Snapshot", GetLastError());
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Module32FirstW(snap.get(), &entry)) return WinError("Module32First", GetLastError());
  std::vector<ProcessModule> modules;
  std::set<std::string> seen;
  do {
    ProcessModule m{Narrow(entry.szModule), Narrow(entry.szExePath)};
    // The key joins path and name, so a module listed twice appears once, in first-seen order.
    if (seen.insert(m.path + '\n' + m.name).second) modules.push_back(std::move(m));
    // dwSize is reset before each Module32NextW call.
    entry.dwSize = sizeof entry;
  } while (Module32NextW(snap.get(), &entry));
  return modules;
}

Result<std::vector<std::string>> ProcessEnvironment(int32_t pid) {
  Result<Opened> p = Open(pid, true);
  if (!p.ok()) return p.error();
  Result<std::wstring> block = winproc::ReadEnvironmentBlock(p->get());
  if (!block.ok()) return block.error();
  std::vector<std::string> entries;
  size_t start = 0;
  // The block is split at each null and empty pieces are skipped; for example, L"A=1\0B=2\0\0"
  // gives "A=1" and "B=2".
  while (start < block->size()) {
    size_t end = block->find(L'\0', start);
    if (end == std::wstring::npos) end = block->size();
    if (end > start)
      entries.push_back(Narrow(std::wstring_view(*block).substr(start, end - start)));
    start = end + 1;
  }
  return entries;
}

}  // namespace tavrune::platform
