#include "platform/program_version.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/system_programs.h"
#include "support/temp_dir.h"

namespace tavrune::platform {
namespace {

[[maybe_unused]] bool DottedNumbers(const std::string& v) {
  int dots = 0;
  for (char c : v) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 2 || dots == 3;
}

// A program's version comes from its version resource; a file without one
// (or, on a system without version resources, any file) is refused.
TEST(PackageFileVersionTest, ReadsTheVersionResourceAndRefusesFilesWithoutOne) {
  testing::TempDir dir;
  for (const char* name : {"Setup.exe", "Setup.msi"}) {
    const std::string plain = dir.WriteFile(name, "MZ no resources here");
    EXPECT_FALSE(PackageFileVersion(plain).ok()) << name;
  }
  Result<std::string> kernel = SystemProgramPath("kernel32.dll");
  ASSERT_TRUE(kernel.ok());
  Result<std::string> v = PackageFileVersion(*kernel);
#ifdef _WIN32
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(DottedNumbers(*v)) << *v;
#else
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(IsKind(v.error(), ErrorKind::kUnavailable));
#endif
}

}  // namespace
}  // namespace tavrune::platform
