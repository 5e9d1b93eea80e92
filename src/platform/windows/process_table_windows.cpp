/*
 * Lists the system's processes and opens single live processes for detail queries.
 * ReadProcessTable takes a whole-system snapshot through NtQuerySystemInformation into a growing
 * buffer, and hands the filled bytes to ParseProcessSnapshot. OpenLiveProcess opens a handle, with
 * memory-read rights when the system grants them, and wraps it in WinLiveProcess. Its methods
 * query the creation time, the account SID and the arguments, the last through
 * winproc::ReadCommandLine. ResolveAccountName turns a SID string from AccountId into a
 * domain\name account.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/utf8.h"
#include "platform/process_table.h"
#include "platform/windows/ntdll_function.h"
#include "platform/windows/process_parameters.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handle.h"

namespace tavrune::platform {

namespace {

constexpr ULONG kSystemProcessInformation = 5;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
// Starting buffer size; the retry loop grows it from the size the system reports.
constexpr size_t kFirstBufferSize = 512 * 1024;
// Most snapshot attempts before giving up.
constexpr int kTries = 8;

using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// Resolved once on the first call and cached; it is null when unavailable.
NtQuerySystemInformationFn QuerySystem() {
  static NtQuerySystemInformationFn fn =
      NtdllFunction<NtQuerySystemInformationFn>("NtQuerySystemInformation");
  return fn;
}

Error StatusError(LONG status) {
  char text[64];
  std::snprintf(text, sizeof text, "NTSTATUS 0x%08lx", static_cast<unsigned long>(status));
  return Error::New(text, ErrorKind::kOs, static_cast<uint32_t>(status));
}

// FILETIME (100 ns since 1601) as milliseconds since 1970; 0 before 1970.
int64_t FiletimeMs(const FILETIME& ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  // kEpoch is 1970 in FILETIME units. Dividing the difference by 10000 turns 100 ns ticks into ms,
  // so kEpoch + 10000 gives 1.
  constexpr uint64_t kEpoch = 116444736000000000ULL;
  // Times at or before 1970 map to 0, which callers treat as unknown.
  if (v.QuadPart <= kEpoch) return 0;
  return static_cast<int64_t>((v.QuadPart - kEpoch) / 10000);
}

// Owns one process handle. can_read_memory_ records whether the handle has memory-read rights,
// which decides whether the command line may fall back to reading the target's memory.
class WinLiveProcess final : public LiveProcess {
 public:
  WinLiveProcess(HANDLE h, bool can_read_memory) : handle_(h), can_read_memory_(can_read_memory) {}

  Result<int64_t> CreatedMs() override {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(handle_.get(), &created, &exited, &kernel, &user)) {
      return WinError("GetProcessTimes", GetLastError());
    }
    int64_t ms = FiletimeMs(created);
    // Zero from FiletimeMs (no time, or a pre-1970 time) is reported as unknown rather than as the
    // epoch.
    if (ms <= 0) return Error::New("process creation time is unknown");
    return ms;
  }

  Result<std::string> AccountId() override {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(handle_.get(), TOKEN_QUERY, &raw)) {
      return WinError("OpenProcessToken", GetLastError());
    }
    OwnedHandle token(raw);
    DWORD needed = 0;
    // The first call only measures: with a null buffer it is expected to fail and report the size
    // in needed. A needed of 0 means a real failure.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
    if (needed == 0) return WinError("GetTokenInformation", GetLastError());
    std::vector<unsigned char> buf(needed);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), needed, &needed)) {
      return WinError("GetTokenInformation", GetLastError());
    }
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      return WinError("ConvertSidToStringSid", GetLastError());
    }
    // Copied to UTF-8 before LocalFree releases the system-allocated text.
    std::string sid = Narrow(text);
    LocalFree(text);
    return sid;
  }

  Result<std::vector<std::string>> Arguments() override {
    auto line = CommandLine();
    if (!line.ok()) return line.error();
    // An empty command line is an error here, so the split sees only real text.
    if (line->empty()) return Error::New("the process has no command line");
    int argc = 0;
    // Split by the system's command-line rules; argv is one block owned through LocalFree, freed
    // after the strings are copied.
    LPWSTR* argv = CommandLineToArgvW(line->c_str(), &argc);
    if (argv == nullptr) return WinError("CommandLineToArgvW", GetLastError());
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
    LocalFree(argv);
    return args;
  }

 private:
  Result<std::wstring> CommandLine() {
    return winproc::ReadCommandLine(handle_.get(), can_read_memory_);
  }

  OwnedHandle handle_;
  bool can_read_memory_;
};

}  // namespace

Result<std::vector<ProcessEntry>> ReadProcessTable(const Context& ctx) {
  NtQuerySystemInformationFn query = QuerySystem();
  if (query == nullptr) {
    return Error::New("query process information: NtQuerySystemInformation is not available",
                      ErrorKind::kUnavailable);
  }
  size_t size = kFirstBufferSize;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // Checked before each attempt, so a cancelled context stops the retries.
    if (Error err = ctx.Err()) return err;
    // 8-byte aligned, as the records' 64-bit fields need.
    std::vector<ULONGLONG> buf(size / sizeof(ULONGLONG) + 1);
    ULONG capacity = static_cast<ULONG>(buf.size() * sizeof(ULONGLONG));
    ULONG needed = 0;
    LONG status = query(kSystemProcessInformation, buf.data(), capacity, &needed);
    if (status == kStatusInfoLengthMismatch) {
      // The process list can grow between calls, so 64 KiB of headroom is added to the reported
      // need.
      size = static_cast<size_t>(needed) + 65536;
      continue;
    }
    if (status < 0) return Wrap("query process information", StatusError(status));
    // Parses only the bytes the system says it wrote, or the whole buffer if it reported 0 or more
    // than fits.
    size_t filled = needed > 0 && needed <= capacity ? needed : capacity;
    auto entries = ParseProcessSnapshot(reinterpret_cast<const unsigned char*>(buf.data()), filled);
    if (!entries.ok()) return Wrap("query process information", entries.error());
    return entries;
  }
  // Reached after kTries length mismatches in a row.
  return Error::New("query process information: buffer kept growing");
}

Result<std::unique_ptr<LiveProcess>> OpenLiveProcess(int32_t pid) {
  // Ids 0 and below are rejected before any system call.
  if (pid <= 0) return Error::New("no process with id " + std::to_string(pid));
  DWORD id = static_cast<DWORD>(pid);
  bool can_read = true;
  // Asks for memory-read rights first and, if refused, retries with query rights only; can_read
  // records which open succeeded.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, id);
  if (h == nullptr) {
    can_read = false;
    h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  }
  if (h == nullptr) return WinError("open process " + std::to_string(pid), GetLastError());
  // Ownership of the handle passes to WinLiveProcess.
  return std::unique_ptr<LiveProcess>(std::make_unique<WinLiveProcess>(h, can_read));
}

Result<std::string> ResolveAccountName(const std::string& account_id) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(Wide(account_id).c_str(), &sid)) {
    return WinError("ConvertStringSidToSid", GetLastError());
  }
  // Fixed 256-character buffers; the lengths go in as capacities and come back as character
  // counts.
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_len = 256, domain_len = 256;
  SID_NAME_USE use;
  const bool found = LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use);
  // Captured before LocalFree, so the lookup's error is not replaced.
  const DWORD error = GetLastError();
  LocalFree(sid);
  if (!found) return WinError("LookupAccountSid", error);
  std::wstring account(domain, domain_len);
  account += L'\\';
  account.append(name, name_len);
  return Narrow(account);
}

}  // namespace tavrune::platform
