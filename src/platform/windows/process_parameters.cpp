/*
 * Reads another process's command line, current directory, environment block and parent id, using
 * the 64-bit layouts. NtQueryInformationProcess is resolved once from ntdll and returns basic
 * information. Its PEB address leads, through ReadProcessMemory, to the process-parameters block.
 * Fixed offsets into that block locate the UNICODE_STRING headers and the environment pointer and
 * size. ReadCommandLine first asks the system for the command line directly, and reads the
 * parameters block only when the caller says the handle allows memory reads. Each public function
 * makes its own queries, so they can be called in any order; they share only the cached function
 * pointer.
 */
#include "platform/windows/process_parameters.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/windows/win_error.h"

namespace tavrune::platform::winproc {

namespace {

constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kProcessCommandLineInformation = 60;
// RTL_USER_PROCESS_PARAMETERS of the 64-bit system.
constexpr ULONGLONG kPebProcessParameters = 0x20;
constexpr ULONGLONG kParamsCurrentDirectory = 0x38;
constexpr ULONGLONG kParamsCommandLine = 0x70;
constexpr ULONGLONG kParamsEnvironment = 0x80;
constexpr ULONGLONG kParamsEnvironmentSize = 0x3F0;
// Cap on the environment bytes read, used when the declared size is zero, unreadable or larger
// than this.
constexpr size_t kMaxEnvironmentBytes = 1024 * 1024;
// Reads are cut at multiples of this, so no single read spans two pages; see ReadEnvironmentBlock.
constexpr ULONGLONG kPage = 4096;

using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Resolves the export on the first call only; the static is initialized once even with concurrent
// callers. A null result (no ntdll or no export) is kept, and callers report it as Unavailable.
NtQueryInformationProcessFn QueryProcess() {
  static NtQueryInformationProcessFn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return NtQueryInformationProcessFn{};
    return reinterpret_cast<NtQueryInformationProcessFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  }();
  return fn;
}

// NTSTATUS values with the high bit set are failures, which is why callers test status < 0. The
// code is kept both in the text, as eight hex digits, and as the error's number.
Error StatusError(LONG status) {
  char text[64];
  std::snprintf(text, sizeof text, "NTSTATUS 0x%08lx", static_cast<unsigned long>(status));
  return Error::New(text, ErrorKind::kOs, static_cast<uint32_t>(status));
}

Error Unavailable() {
  return Error::New("NtQueryInformationProcess is not available", ErrorKind::kUnavailable);
}

// The UNICODE_STRING layout of the 64-bit system.
struct UnicodeString64 {
  // Length in bytes, not characters; readers divide by 2 to get wchar_t counts.
  USHORT length;
  USHORT maximum_length;
  ULONG padding;
  // Address of the text, held as 64 bits whatever the pointer size; for the command-line query it
  // points into the caller's own buffer.
  ULONGLONG buffer;
};

// Explicit padding fields pin each 64-bit field to an 8-byte offset, matching the structure the
// basic-information query fills.
struct ProcessBasicInfo64 {
  LONG exit_status;
  ULONG padding;
  ULONGLONG peb_base_address;
  ULONGLONG affinity_mask;
  LONG base_priority;
  ULONG padding2;
  ULONGLONG unique_process_id;
  ULONGLONG inherited_from_unique_process_id;
};

Result<ProcessBasicInfo64> BasicInfo(HANDLE process) {
  NtQueryInformationProcessFn query = QueryProcess();
  if (query == nullptr) return Unavailable();
  ProcessBasicInfo64 info{};
  ULONG needed = 0;
  LONG status = query(process, kProcessBasicInformation, &info, sizeof info, &needed);
  if (status < 0) return StatusError(status);
  return info;
}

// Succeeds only when the whole range was copied; a partial read counts as failure, so callers
// never use half-filled structs.
bool ReadRemote(HANDLE process, ULONGLONG address, void* out, size_t size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), out, size, &got) &&
         got == size;
}

// The address of the process parameters.
Result<ULONGLONG> Parameters(HANDLE process) {
  Result<ProcessBasicInfo64> info = BasicInfo(process);
  if (!info.ok()) return info.error();
  // A zero PEB address leaves nothing to follow, so it is an error.
  if (info->peb_base_address == 0) return Error::New("the process has no environment block");
  ULONGLONG params = 0;
  // The parameters pointer sits at a fixed offset in the PEB; a null pointer is treated like a
  // failed read.
  if (!ReadRemote(process, info->peb_base_address + kPebProcessParameters, &params,
                  sizeof params) ||
      params == 0) {
    return WinError("read process parameters", GetLastError());
  }
  return params;
}

// Reads a UNICODE_STRING header at offset in the parameters block, then copies its characters from
// wherever its buffer points in the target.
Result<std::wstring> ReadParameterString(HANDLE process, ULONGLONG offset, const char* what) {
  Result<ULONGLONG> params = Parameters(process);
  if (!params.ok()) return params.error();
  UnicodeString64 us{};
  if (!ReadRemote(process, *params + offset, &us, sizeof us)) {
    return WinError(std::string("read ") + what, GetLastError());
  }
  // An empty or bufferless string gives empty text, not an error.
  if (us.length == 0 || us.buffer == 0) return std::wstring();
  // Example: a length of 24 bytes gives 12 characters; an odd byte count drops its last byte.
  std::wstring text(us.length / 2, L'\0');
  if (!ReadRemote(process, us.buffer, text.data(), text.size() * sizeof(wchar_t))) {
    return WinError(std::string("read ") + what, GetLastError());
  }
  return text;
}

}  // namespace

Result<std::wstring> ReadCommandLine(HANDLE process, bool can_read_memory) {
  NtQueryInformationProcessFn query = QueryProcess();
  if (query == nullptr) return Unavailable();
  // ULONGLONG elements keep the buffer 8-byte aligned for the 64-bit header the query writes at
  // its start; 1024 elements are 8192 bytes.
  std::vector<ULONGLONG> buf(1024);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ULONG size = static_cast<ULONG>(buf.size() * sizeof(ULONGLONG));
    ULONG needed = 0;
    LONG status = query(process, kProcessCommandLineInformation, buf.data(), size, &needed);
    if (status >= 0) {
      UnicodeString64 us;
      std::memcpy(&us, buf.data(), sizeof us);
      // On success the text follows the header inside this same buffer, so the header's pointer
      // must lie between base and base + size.
      uintptr_t base = reinterpret_cast<uintptr_t>(buf.data());
      if (us.length == 0 || us.buffer == 0) return std::wstring();
      // Checks the pointer is inside our buffer and the text fits in the bytes left after it.
      // Example: with size 8192 and a pointer at base + 16, up to 8176 bytes are allowed.
      if (us.buffer < base || us.buffer - base > size || us.length > size - (us.buffer - base)) {
        break;  // not a layout we know: read the process's own parameters
      }
      return std::wstring(reinterpret_cast<const wchar_t*>(us.buffer), us.length / 2);
    }
    // Retries only when the system asked for more room than was offered, and at most 1 MiB;
    // otherwise it falls back to the memory read.
    if (needed <= size || needed > 1024 * 1024) break;
    // Rounds up to whole elements. Example: needed 9000 bytes gives 1126 elements, which is 9008
    // bytes.
    buf.assign(needed / sizeof(ULONGLONG) + 1, 0);
  }
  // The fallback reads the target's memory, so it needs a handle opened with read rights.
  if (!can_read_memory) return Error::New("the process memory cannot be read");
  return ReadParameterString(process, kParamsCommandLine, "command line");
}

Result<std::wstring> ReadCurrentDirectory(HANDLE process) {
  return ReadParameterString(process, kParamsCurrentDirectory, "current directory");
}

// Finds the environment pointer and declared size in the parameters block, then reads the block
// from the target in page-bounded chunks until two nulls in a row.
Result<std::wstring> ReadEnvironmentBlock(HANDLE process) {
  Result<ULONGLONG> params = Parameters(process);
  if (!params.ok()) return params.error();
  ULONGLONG address = 0;
  if (!ReadRemote(process, *params + kParamsEnvironment, &address, sizeof address) ||
      address == 0) {
    return WinError("read environment", GetLastError());
  }
  ULONGLONG declared = 0;
  if (!ReadRemote(process, *params + kParamsEnvironmentSize, &declared, sizeof declared)) {
    // An unreadable size counts as 0, so limit falls back to the 1 MiB cap.
    declared = 0;
  }
  // Read page by page up to the empty entry that ends the block, within the
  // declared size when there is one.
  const size_t limit = declared > 0 && declared <= kMaxEnvironmentBytes
                           ? static_cast<size_t>(declared)
                           : kMaxEnvironmentBytes;
  std::vector<wchar_t> block;
  ULONGLONG at = address;
  size_t total = 0;
  size_t scanned = 1;
  while (total < limit) {
    // Takes the bytes left to the end of the current page, so no read reaches into a page that may
    // be unmapped. Example: an address ending in 0xF00 gives 256 bytes, then whole 4096-byte pages
    // follow.
    size_t chunk = static_cast<size_t>(kPage - (at % kPage));
    if (chunk > limit - total) chunk = limit - total;
    // Keeps each chunk to whole wchar_t, so the text stays aligned.
    chunk -= chunk % sizeof(wchar_t);
    if (chunk == 0) break;
    std::vector<wchar_t> part(chunk / sizeof(wchar_t));
    // A failed read ends the loop but keeps what was read so far.
    if (!ReadRemote(process, at, part.data(), chunk)) break;
    block.insert(block.end(), part.begin(), part.end());
    at += chunk;
    total += chunk;
    // scanned persists between chunks, so each character is checked once and a null pair split
    // across two chunks is still found. It starts at 1 because each check also looks at the
    // previous character.
    for (; scanned < block.size(); ++scanned) {
      if (block[scanned] == L'\0' && block[scanned - 1] == L'\0') {
        // Example: for the characters A, =, 1, null, null, the match is at index 4 and 4
        // characters come back, keeping the last entry's null but not the closing one.
        return std::wstring(block.data(), scanned);
      }
    }
  }
  // With no terminator found, whatever was read is returned; only a read that got nothing is an
  // error.
  if (block.empty()) return WinError("read environment", GetLastError());
  return std::wstring(block.data(), block.size());
}

Result<int32_t> ReadParentId(HANDLE process) {
  Result<ProcessBasicInfo64> info = BasicInfo(process);
  if (!info.ok()) return info.error();
  // The 64-bit id is narrowed to int32_t.
  return static_cast<int32_t>(info->inherited_from_unique_process_id);
}

}  // namespace tavrune::platform::winproc
