// Windows only: a held file cannot be written, renamed or deleted by anyone
// else while it is held, but can still be read.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/windows/win_error.h"
#include "support/temp_dir.h"

namespace tavrune::platform {
namespace {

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
