// The parser of the native process table buffer. Plain byte arithmetic on a
// buffer, no system call, so it is built and tested on every platform.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/utf8.h"
#include "platform/process_table.h"

namespace tavrune::platform {

namespace {

// Offsets inside one SYSTEM_PROCESS_INFORMATION record (64-bit layout).
constexpr size_t kNextEntryOffset = 0;
constexpr size_t kNumberOfThreads = 4;
constexpr size_t kCreateTime = 32;
constexpr size_t kUserTime = 40;
constexpr size_t kKernelTime = 48;
constexpr size_t kImageNameLength = 56;
constexpr size_t kImageNameBuffer = 64;
constexpr size_t kUniqueProcessId = 80;
constexpr size_t kHandleCount = 96;
constexpr size_t kWorkingSetSize = 144;

// The start of 1970 in 100-nanosecond units since 1601.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

// Copies the bytes out with memcpy, so a field is read at any alignment without reinterpreting the
// buffer's type.
template <typename T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Each failure names what went wrong and the offset of the record being read; snprintf cuts a
// longer text to 127 characters.
Error Malformed(const char* what, size_t offset) {
  char text[128];
  std::snprintf(text, sizeof text, "process information buffer: %s at offset %zu", what, offset);
  return Error::New(text);
}

}  // namespace

Result<std::vector<ProcessEntry>> ParseProcessSnapshot(const unsigned char* data, size_t size) {
  std::vector<ProcessEntry> out;
  // A null buffer is read as an empty one, so it fails the first length test as a record cut short
  // at offset 0.
  if (data == nullptr) size = 0;
  // The image-name pointers in the records are absolute addresses, so they are compared with the
  // buffer's own address.
  const uintptr_t base = reinterpret_cast<uintptr_t>(data);
  size_t offset = 0;
  for (;;) {
    // Testing size first keeps size - kProcessRecordSize from wrapping; a record needs all
    // kProcessRecordSize bytes from offset.
    if (size < kProcessRecordSize || offset > size - kProcessRecordSize) {
      return Malformed("record cut short", offset);
    }
    const unsigned char* rec = data + offset;
    uint32_t next = Load<uint32_t>(rec + kNextEntryOffset);
    // The id field is 8 bytes wide and only its low 32 bits are kept; a record with id 0 is
    // skipped, but its next offset is still followed.
    uint32_t pid = static_cast<uint32_t>(Load<uint64_t>(rec + kUniqueProcessId));
    if (pid != 0) {
      ProcessEntry e;
      e.pid = static_cast<int32_t>(pid);
      uint16_t name_bytes = Load<uint16_t>(rec + kImageNameLength);
      uint64_t name_ptr = Load<uint64_t>(rec + kImageNameBuffer);
      // A zero pointer or zero length leaves the name empty.
      if (name_ptr != 0 && name_bytes != 0) {
        // The name must lie whole inside the buffer.
        if (name_ptr < base || name_ptr - base > size || name_bytes > size - (name_ptr - base)) {
          return Malformed("image name outside the buffer for the record", offset);
        }
        const unsigned char* name = data + (name_ptr - base);
        // The length counts bytes, so an odd length drops its last byte.
        std::u16string wide(name_bytes / 2, u'\0');
        std::memcpy(wide.data(), name, wide.size() * 2);
        e.name = Utf16ToUtf8(wide);
      }
      // A nameless record with id 4 is given the name System.
      if (e.name.empty() && pid == 4) e.name = "System";
      e.threads = static_cast<int32_t>(Load<uint32_t>(rec + kNumberOfThreads));
      e.handles = static_cast<int32_t>(Load<uint32_t>(rec + kHandleCount));
      e.rss = Load<uint64_t>(rec + kWorkingSetSize);
      uint64_t user = Load<uint64_t>(rec + kUserTime);
      uint64_t kernel = Load<uint64_t>(rec + kKernelTime);
      // Both times count 100-nanosecond units: user 120000000 plus kernel 30000000 makes
      // 150000000, which is 15 seconds.
      e.cpu_seconds = (static_cast<double>(user) + static_cast<double>(kernel)) / 1e7;
      int64_t created = Load<int64_t>(rec + kCreateTime);
      // A creation time at or before 1970 leaves created_ms at 0, the value for unknown.
      if (created > static_cast<int64_t>(kUnixEpochTicks)) {
        e.created_ms = (created - static_cast<int64_t>(kUnixEpochTicks)) / 10000;
      }
      out.push_back(std::move(e));
    }
    if (next == 0) break;
    // offset never exceeds size here, so size - offset cannot wrap. A next that lands exactly on
    // size passes this test and then fails the record check on the following loop.
    if (next > size - offset)
      return Malformed("next entry outside the buffer for the record", offset);
    offset += next;
  }
  return out;
}

}  // namespace tavrune::platform
