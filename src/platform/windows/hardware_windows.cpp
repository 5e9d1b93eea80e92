/*
 * Reads processor facts on Windows. Model strings come from the registry's per-processor subkeys.
 * The logical count covers the active processors of all processor groups. The physical core count
 * comes from walking the variable-length records that GetLogicalProcessorInformationEx writes into
 * a byte buffer. Block disk listing always returns an unavailable error, and other failures come
 * back as Result errors naming what was being read.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/hardware.h"
#include "platform/windows/registry_key.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {

const wchar_t kCentralProcessor[] = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor";

// The processor relations of one kind, as GetLogicalProcessorInformationEx
// returns them, in one buffer.
Result<std::vector<unsigned char>> ProcessorInformation(LOGICAL_PROCESSOR_RELATIONSHIP kind) {
  DWORD size = 0;
  // With a null buffer this call only asks for the needed size; it fails but sets size, so a size
  // still zero means the query itself went wrong.
  GetLogicalProcessorInformationEx(kind, nullptr, &size);
  if (size == 0) return WinError("processor information", GetLastError());
  std::vector<unsigned char> buf(size);
  if (!GetLogicalProcessorInformationEx(
          kind, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buf.data()), &size)) {
    return WinError("processor information", GetLastError());
  }
  // The second call may report fewer bytes than were asked for, so the buffer is cut to what was
  // written.
  buf.resize(size);
  return buf;
}

}  // namespace

Result<std::vector<CpuRecord>> ReadCpuRecords() {
  Result<RegistryKey> root =
      RegistryKey::Open(HKEY_LOCAL_MACHINE, kCentralProcessor, KEY_ENUMERATE_SUB_KEYS);
  if (!root.ok()) return Wrap("processor records", root.error());
  Result<std::vector<std::wstring>> names = root->SubKeyNames();
  if (!names.ok()) return Wrap("processor records", names.error());
  std::vector<CpuRecord> out;
  for (const std::wstring& name : *names) {
    Result<RegistryKey> key = RegistryKey::Open(
        HKEY_LOCAL_MACHINE, std::wstring(kCentralProcessor) + L"\\" + name, KEY_QUERY_VALUE);
    // A subkey that cannot be opened is skipped rather than failing the whole read, and missing
    // values become empty strings.
    if (!key.ok()) continue;
    CpuRecord r;
    r.model_name = key->String(L"ProcessorNameString").value_or("");
    r.model = key->String(L"Identifier").value_or("");
    out.push_back(std::move(r));
  }
  return out;
}

Result<int64_t> LogicalCpuCount() {
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n == 0) return WinError("logical processor count", GetLastError());
  return static_cast<int64_t>(n);
}

Result<int64_t> PhysicalCpuCount() {
  Result<std::vector<unsigned char>> buf = ProcessorInformation(RelationProcessorCore);
  if (!buf.ok()) return Wrap("physical processor count", buf.error());
  int64_t cores = 0;
  // Each record starts with its Relationship and Size DWORDs, so two DWORDs must remain before a
  // header can be read; stepping by info->Size crosses records of differing length, and a zero
  // Size would never advance, hence the break.
  for (size_t at = 0; at + sizeof(DWORD) * 2 <= buf->size();) {
    auto* info = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buf->data() + at);
    if (info->Size == 0) break;
    if (info->Relationship == RelationProcessorCore) ++cores;
    at += info->Size;
  }
  return cores;
}

Result<std::vector<BlockDisk>> ListBlockDisks() {
  return Error::New("Windows lists its disks through CIM", ErrorKind::kUnavailable);
}

}  // namespace tavrune::platform
