// Windows only: a held file cannot be written, renamed or deleted by anyone
// else while it is held, but can still be read; a tree removal never follows
// a junction swapped into the tree.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/fspath.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
#include "platform/windows/file_disposition.h"
#include "platform/windows/win_error.h"
#include "support/temp_dir.h"

namespace tavrune::platform {
namespace {

namespace fs = std::filesystem;

// Makes `link` a junction (mount point) to the folder `target`; false where
// the file system has none.
bool MakeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(Wide(link).c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + Wide(target);
  const std::wstring print = Wide(target);
  // The mount point record: tag, data length, reserved; then the offsets and
  // lengths of both names, and both names, each ending in a null.
  const WORD sub_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const WORD print_bytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
  const WORD data_bytes = static_cast<WORD>(8 + sub_bytes + 2 + print_bytes + 2);
  std::vector<unsigned char> buf(8 + data_bytes);
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  WORD header[6] = {data_bytes, 0, 0, sub_bytes, static_cast<WORD>(sub_bytes + 2), print_bytes};
  std::memcpy(buf.data(), &tag, 4);
  std::memcpy(buf.data() + 4, header, sizeof header);
  std::memcpy(buf.data() + 16, substitute.data(), sub_bytes);
  std::memcpy(buf.data() + 16 + sub_bytes + 2, print.data(), print_bytes);
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                            nullptr, 0, &got, nullptr);
  CloseHandle(h);
  auto info = StatNoFollow(link);
  return ok && info.ok() && info->is_symlink;
}

// A folder of the tree swapped for a junction after the walk listed it is
// removed as the junction; nothing in the junction's target goes.
TEST(RemoveTreeWindowsTest, NeverFollowsAFolderSwappedForAJunction) {
  testing::TempDir dir;
  const std::string victim = dir.WriteFile("victim/keep.txt", "keep");
  dir.WriteFile("tree/a.txt", "a");
  dir.WriteFile("tree/sub/b.txt", "b");
  const std::string sub = PathToUtf8(dir.path() / "tree" / "sub");
  const std::string victim_dir = PathToUtf8(dir.path() / "victim");
  if (!MakeJunction(PathToUtf8(dir.path() / "probe"), victim_dir)) {
    GTEST_SKIP() << "no junctions here";
  }
  ASSERT_TRUE(RemoveDirectoryW(Wide(PathToUtf8(dir.path() / "probe")).c_str()));

  bool swapped = false;
  bool refused = false;
  auto swap = [&](const std::string& path) {
    if (swapped || PathFromUtf8(path).filename() != "sub") return;
    swapped = true;
    // The walk holds the folder above without delete sharing: the swap may
    // be refused outright, which is as good.
    if (!MoveFileW(Wide(sub).c_str(), Wide(PathToUtf8(dir.path() / "moved")).c_str())) {
      refused = true;
      return;
    }
    ASSERT_TRUE(MakeJunction(sub, victim_dir));
  };
  Error err = internal::RemoveTreeWith(PathToUtf8(dir.path() / "tree"), swap);
  EXPECT_TRUE(swapped);
  EXPECT_EQ(testing::ReadFile(victim), "keep");
  if (!refused) {
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "tree")));
  }
}

// Each entry is deleted with the extended disposition (the name goes at
// once, also while another program holds the entry open, and a read-only
// entry needs no attribute change); only where the system refuses it does
// the old disposition follow.
TEST(RemoveTreeWindowsTest, DeletesWithPosixSemanticsAndFallsBackWhereRefused) {
  struct Row {
    const char* what;
    DWORD ex_error;  // 0: the extended disposition is accepted
    std::vector<std::string> calls;
    bool removed;
  };
  const std::string ex =
      "ex " + std::to_string(internal::kDispositionDelete | internal::kDispositionPosixSemantics |
                             internal::kDispositionIgnoreReadOnly);
  const std::vector<Row> rows = {
      {"accepted", 0, {ex, ex, ex, ex}, true},
      {"unknown to the system",
       ERROR_INVALID_PARAMETER,
       {ex, "delete", ex, "attributes", "delete", ex, "delete", ex, "delete"},
       true},
      {"unknown to the file system",
       ERROR_NOT_SUPPORTED,
       {ex, "delete", ex, "attributes", "delete", ex, "delete", ex, "delete"},
       true},
      // Another failure is reported as it is.
      {"denied", ERROR_ACCESS_DENIED, {ex, ex}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::TempDir dir;
    dir.WriteFile("tree/a.txt", "a");
    const std::string read_only = dir.WriteFile("tree/sub/b.txt", "b");
    ASSERT_TRUE(SetFileAttributesW(Wide(read_only).c_str(), FILE_ATTRIBUTE_READONLY));
    std::vector<std::string> calls;
    internal::SetFileInformationForTesting([&](HANDLE h, FILE_INFO_BY_HANDLE_CLASS info_class,
                                               void* info, DWORD size) -> BOOL {
      if (info_class != internal::kFileDispositionInfoEx) {
        calls.push_back(info_class == FileDispositionInfo ? "delete"
                        : info_class == FileBasicInfo     ? "attributes"
                                                          : "other");
        return SetFileInformationByHandle(h, info_class, info, size);
      }
      calls.push_back("ex " +
                      std::to_string(static_cast<internal::FileDispositionInfoEx*>(info)->Flags));
      if (row.ex_error != 0) {
        SetLastError(row.ex_error);
        return FALSE;
      }
      // What the extended disposition does, by the old means.
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      BY_HANDLE_FILE_INFORMATION current{};
      if (GetFileInformationByHandle(h, &current) &&
          (current.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
      }
      FILE_DISPOSITION_INFO disposition{TRUE};
      return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
    });
    Error err = RemoveTree(dir.Join("tree"));
    internal::SetFileInformationForTesting(nullptr);
    // The listing's order is the file system's.
    std::vector<std::string> want = row.calls;
    std::sort(calls.begin(), calls.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(calls, want);
    EXPECT_EQ(err.ok(), row.removed) << err.message();
    EXPECT_EQ(fs::exists(dir.path() / "tree"), !row.removed);
    if (!row.removed) {
      SetFileAttributesW(Wide(read_only).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
  }
}

TEST(HeldFileWindowsTest, OthersCannotWriteRenameOrDelete) {
  testing::TempDir dir;
  std::string path = dir.WriteFile("setup.exe", "MZ package");
  Result<HeldFile> held = HeldFile::Open(path);
  ASSERT_TRUE(held.ok()) << held.error().message();

  std::wstring w = Wide(path);
  HANDLE writer =
      CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(DeleteFileW(w.c_str()));
  EXPECT_FALSE(MoveFileW(w.c_str(), Wide(dir.Join("other.exe")).c_str()));

  HANDLE reader = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);

  char buf[16] = {};
  Result<size_t> n = held->ReadAt(3, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "package");
  ASSERT_FALSE(held->Close());
  EXPECT_TRUE(DeleteFileW(w.c_str()));
}

}  // namespace
}  // namespace tavrune::platform
