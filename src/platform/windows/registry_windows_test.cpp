#include <windows.h>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/windows/win_error.h"

namespace tavrune::platform {
namespace {

// A key of its own under the machine's software branch, removed afterwards.
class RegistryWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(kPath).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
  }
  void TearDown() override {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, Wide(kPath).c_str(), KEY_WOW64_64KEY, 0);
  }
  static constexpr const char* kPath = "SOFTWARE\\TavruneAgentTests\\Registry";
};

TEST_F(RegistryWindowsTest, MultiStringRoundTripAndDeletion) {
  auto writer = OpenMachineRegistryKey(kPath, /*write=*/true);
  ASSERT_TRUE(writer.ok()) << writer.error().message();
  auto missing = (*writer)->ReadMultiString("Environment");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  const std::vector<std::string> values = {"OTEL_SERVICE_NAME=Bestellungen-Ü", "PLAIN",
                                           "PATH=C:\\Program Files\\x"};
  ASSERT_FALSE((*writer)->WriteMultiString("Environment", values));
  auto reader = OpenMachineRegistryKey(kPath, /*write=*/false);
  ASSERT_TRUE(reader.ok());
  auto got = (*reader)->ReadMultiString("Environment");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, values);

  // A value of another type is an error, not an empty list.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(kPath).c_str(), 0,
                          KEY_SET_VALUE | KEY_WOW64_64KEY, &h),
            ERROR_SUCCESS);
  const wchar_t text[] = L"x";
  RegSetValueExW(h, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
  RegCloseKey(h);
  EXPECT_FALSE((*reader)->ReadMultiString("Text").ok());

  ASSERT_FALSE((*writer)->DeleteValue("Environment"));
  got = (*reader)->ReadMultiString("Environment");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  Error again = (*writer)->DeleteValue("Environment");
  EXPECT_TRUE(IsKind(again, ErrorKind::kNotExist)) << again.message();

  auto absent = OpenMachineRegistryKey("SOFTWARE\\TavruneAgentTests\\NoSuchKey", false);
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(IsKind(absent.error(), ErrorKind::kNotExist));
}

}  // namespace
}  // namespace tavrune::platform
