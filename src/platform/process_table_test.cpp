/*
 * Checks ParseProcessSnapshot against buffers built in memory the way the system fills them.
 * Buffer writes each record's fields at the offsets the parser reads, chains the records by
 * next-entry offsets, and points each image name at its own bytes inside the buffer. The tests
 * check the decoded fields, the dropping of id 0 and the "System" fallback. They also check that
 * each kind of short or out-of-range buffer fails with its own message.
 */
#include "platform/process_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tavrune::platform {
namespace {

// Builds SYSTEM_PROCESS_INFORMATION records (64-bit layout) into one buffer
// whose image-name pointers point into the buffer itself, as the system
// fills it.
class Buffer {
 public:
  // Every field defaults to 0, so a test lists only what it checks. The id is 64 bits wide, the
  // width the parser loads.
  struct Record {
    uint64_t pid = 0;
    std::u16string name;
    uint32_t threads = 0;
    uint32_t handles = 0;
    uint64_t working_set = 0;
    uint64_t user = 0;
    uint64_t kernel = 0;
    int64_t create_time = 0;
  };

  // Each record takes 256 bytes followed by its name (rounded up to 8).
  explicit Buffer(const std::vector<Record>& records) {
    // The total size is summed first so bytes is allocated once. The name pointers written below
    // are addresses inside bytes and would dangle if it were reallocated later.
    size_t size = 0;
    for (const auto& r : records) size += kProcessRecordSize + Round8(r.name.size() * 2);
    bytes.assign(size, 0);
    size_t offset = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& r = records[i];
      size_t len = kProcessRecordSize + Round8(r.name.size() * 2);
      offsets.push_back(offset);
      // The last record gets next 0 to end the chain; any other record gets its own length. For
      // example, an empty name gives 256, so the second record starts at offset 256.
      Put<uint32_t>(offset + 0, i + 1 < records.size() ? static_cast<uint32_t>(len) : 0);
      Put<uint32_t>(offset + 4, r.threads);
      Put<int64_t>(offset + 32, r.create_time);
      Put<uint64_t>(offset + 40, r.user);
      Put<uint64_t>(offset + 48, r.kernel);
      if (!r.name.empty()) {
        size_t at = offset + kProcessRecordSize;
        std::memcpy(bytes.data() + at, r.name.data(), r.name.size() * 2);
        // The parser reads only the length at 56; the field at 58 is given the same value.
        Put<uint16_t>(offset + 56, static_cast<uint16_t>(r.name.size() * 2));
        Put<uint16_t>(offset + 58, static_cast<uint16_t>(r.name.size() * 2));
        // This stores the name's absolute address inside bytes, as the system does. An empty name
        // leaves pointer and length at 0, so the parser keeps no name.
        Put<uint64_t>(offset + 64, reinterpret_cast<uintptr_t>(bytes.data() + at));
      }
      Put<uint64_t>(offset + 80, r.pid);
      Put<uint32_t>(offset + 96, r.handles);
      Put<uint64_t>(offset + 144, r.working_set);
      offset += len;
    }
  }

  template <typename T>
  void Put(size_t at, T v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
  }

  // A size below bytes.size() makes the parser see a buffer cut short while the bytes stay in
  // place.
  Result<std::vector<ProcessEntry>> Parse(size_t size) const {
    return ParseProcessSnapshot(bytes.data(), size);
  }
  Result<std::vector<ProcessEntry>> Parse() const { return Parse(bytes.size()); }

  std::vector<unsigned char> bytes;
  std::vector<size_t> offsets;

 private:
  // Rounds up to a multiple of 8: 14 becomes 16, 16 stays 16 and 0 stays 0.
  static size_t Round8(size_t n) { return (n + 7) / 8 * 8; }
};

// 100-nanosecond units since 1601 of a time in milliseconds since 1970.
int64_t FileTime(int64_t ms) {
  // This is the inverse of the parser's conversion, so FileTime(1700000000123) parses back to
  // 1700000000123.
  return 116444736000000000LL + ms * 10000;
}

TEST(ParseProcessSnapshotTest, ReadsEveryRecordButTheIdleProcess) {
  Buffer buf({
      {0, u"", 8, 0, 0, 0, 0, 0},                    // idle
      {4, u"", 200, 3000, 1 << 20, 0, 50000000, 0},  // System, no name
      {1234, u"w3wp.exe", 31, 812, 256ull << 20, 120000000, 30000000, FileTime(1700000000123)},
      {88, u"early.exe", 1, 2, 3, 0, 0, 1000},  // created before 1970
  });
  auto entries = buf.Parse();
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  // There are four records but three entries, because the idle record with id 0 is dropped.
  ASSERT_EQ(entries->size(), 3u);

  const ProcessEntry& system = (*entries)[0];
  EXPECT_EQ(system.pid, 4);
  EXPECT_EQ(system.name, "System");
  EXPECT_EQ(system.threads, 200);
  EXPECT_EQ(system.handles, 3000);
  // 50000000 kernel units divided by 1e7 give 5 seconds.
  EXPECT_DOUBLE_EQ(system.cpu_seconds, 5.0);
  EXPECT_EQ(system.created_ms, 0);

  const ProcessEntry& w3wp = (*entries)[1];
  EXPECT_EQ(w3wp.pid, 1234);
  EXPECT_EQ(w3wp.name, "w3wp.exe");
  EXPECT_EQ(w3wp.threads, 31);
  EXPECT_EQ(w3wp.handles, 812);
  EXPECT_EQ(w3wp.rss, 256ull << 20);
  // 120000000 plus 30000000 units give 15 seconds.
  EXPECT_DOUBLE_EQ(w3wp.cpu_seconds, 15.0);
  EXPECT_EQ(w3wp.created_ms, 1700000000123);

  EXPECT_EQ((*entries)[2].name, "early.exe");
  // The create time 1000 lies before 1970, so created_ms stays 0.
  EXPECT_EQ((*entries)[2].created_ms, 0);
}

TEST(ParseProcessSnapshotTest, MalformedBuffersAreErrors) {
  // The first record has an empty name and takes 256 bytes; the second starts at offsets[1], which
  // is 256.
  const std::vector<Buffer::Record> two = {
      {4, u"", 1, 1, 1, 0, 0, 0},
      {1234, u"app.exe", 1, 1, 1, 0, 0, 0},
  };
  struct Case {
    const char* name;
    std::function<void(Buffer&)> spoil;
    std::function<size_t(const Buffer&)> size;
    const char* error;
  };
  // Most cases parse the whole buffer, so only the spoiled field can make them fail.
  auto whole = [](const Buffer& b) { return b.bytes.size(); };
  // Cutting the second record to 248 bytes fails at offset 256. A next equal to the total size
  // moves offset to the end, where no record fits. A name length of 0xFFFE runs from a valid
  // pointer past the end.
  const std::vector<Case> cases = {
      {"empty buffer", [](Buffer&) {}, [](const Buffer&) { return size_t{0}; },
       "record cut short at offset 0"},
      {"first record cut short", [](Buffer&) {},
       [](const Buffer&) { return kProcessRecordSize - 1; }, "record cut short at offset 0"},
      {"second record cut short", [](Buffer&) {},
       [](const Buffer& b) { return b.offsets[1] + kProcessRecordSize - 8; },
       "record cut short at offset 256"},
      {"next entry past the end",
       [](Buffer& b) { b.Put<uint32_t>(0, static_cast<uint32_t>(b.bytes.size() + 8)); }, whole,
       "next entry outside the buffer for the record at offset 0"},
      {"next entry at the very end",
       [](Buffer& b) { b.Put<uint32_t>(0, static_cast<uint32_t>(b.bytes.size())); }, whole,
       "record cut short at offset"},
      {"name before the buffer",
       [](Buffer& b) {
         // A pointer 64 bytes before the buffer fails the name_ptr < base test.
         b.Put<uint64_t>(b.offsets[1] + 64, reinterpret_cast<uintptr_t>(b.bytes.data()) - 64);
       },
       whole, "image name outside the buffer for the record at offset 256"},
      {"name after the buffer",
       [](Buffer& b) {
         // A pointer 16 bytes past the end fails the test that the name starts inside the buffer.
         b.Put<uint64_t>(b.offsets[1] + 64,
                         reinterpret_cast<uintptr_t>(b.bytes.data()) + b.bytes.size() + 16);
       },
       whole, "image name outside the buffer"},
      {"name running past the end", [](Buffer& b) { b.Put<uint16_t>(b.offsets[1] + 56, 0xFFFE); },
       whole, "image name outside the buffer"},
  };
  for (const auto& c : cases) {
    // Each case builds a fresh Buffer, because spoil writes into it and its name pointers hold
    // that buffer's address.
    Buffer b(two);
    c.spoil(b);
    auto r = b.Parse(c.size(b));
    ASSERT_FALSE(r.ok()) << c.name;
    // The expected text is matched as a substring, since the messages end with an offset that some
    // cases leave out.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

TEST(ParseProcessSnapshotTest, NullBufferIsAnError) {
  // The parser treats a null buffer as size 0 whatever size is passed.
  EXPECT_FALSE(ParseProcessSnapshot(nullptr, 4096).ok());
}

}  // namespace
}  // namespace tavrune::platform
