// Windows only: a held file cannot be written, renamed or deleted by anyone
// else while it is held, but can still be read; a tree removal never follows
// a junction swapped into the tree.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "base/fspath.h"
#include "platform/fs.h"
#include "platform/fs_internal.h"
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
