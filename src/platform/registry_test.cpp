// The registry on both platforms: the current user's hive under Windows (a
// key of its own, removed afterwards), the stand-in's folder under Linux.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/env.h"
#include "support/temp_dir.h"

namespace tavrune::platform {
namespace {

// Every key the tests make lies below this path, which SetUp and TearDown delete.
constexpr std::string_view kRoot = "Software\\TavruneAgentTests\\RegistryUser";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetEnv(kRegistryDirEnv);
    SetEnv(kRegistryDirEnv, dir_.Join("registry"));
    (void)DeleteRegistryKey(RegistryHive::kCurrentUser, kRoot);
  }
  // The key is deleted while the variable still points at the temporary folder, and only then is
  // the saved value restored.
  void TearDown() override {
    (void)DeleteRegistryKey(RegistryHive::kCurrentUser, kRoot);
    SetEnv(kRegistryDirEnv, saved_);
  }
  static std::string Path(std::string_view below) {
    return std::string(kRoot) + "\\" + std::string(below);
  }

  testing::TempDir dir_;
  std::optional<std::string> saved_;
};

// An Error converts to true only when it holds a failure, so ASSERT_FALSE on a write means it
// succeeded.
TEST_F(RegistryTest, TypedValuesInTheUserHive) {
  // Before creation the key is missing, with kind kNotExist.
  auto missing = OpenRegistryKey(RegistryHive::kCurrentUser, Path("Entry"), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsKind(missing.error(), ErrorKind::kNotExist)) << missing.error().message();

  auto key = CreateRegistryKey(RegistryHive::kCurrentUser, Path("Entry"));
  ASSERT_TRUE(key.ok()) << key.error().message();
  // A backslash, an apostrophe, a tab and non-ASCII characters must all survive the round trip.
  const std::string text = "C:\\Users\\O'Brien\\AppData\\Local\\Tavrune Agent\t’ü";
  ASSERT_FALSE((*key)->WriteString("DisplayName", text));
  ASSERT_FALSE((*key)->WriteString("Empty", ""));
  ASSERT_FALSE((*key)->WriteDword("NoModify", 1));
  // The largest 32-bit value must come back unchanged.
  ASSERT_FALSE((*key)->WriteDword("EstimatedSize", 0xFFFFFFFFu));
  // An entry may contain a newline and still comes back as one entry.
  ASSERT_FALSE((*key)->WriteMultiString("List", {"a", "b\nc"}));

  // Created again: the same key, the values kept; names ignore letter case.
  auto again = CreateRegistryKey(RegistryHive::kCurrentUser, Path("ENTRY"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  auto reader = OpenRegistryKey(RegistryHive::kCurrentUser, Path("entry"), false);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  auto s = (*reader)->ReadString("displayname");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*s, std::optional<std::string>(text));
  EXPECT_EQ(*(*reader)->ReadString("Empty"), std::optional<std::string>(""));
  EXPECT_EQ(*(*reader)->ReadDword("NoModify"), std::optional<uint32_t>(1));
  EXPECT_EQ(*(*reader)->ReadDword("EstimatedSize"), std::optional<uint32_t>(0xFFFFFFFFu));
  EXPECT_EQ(**(*reader)->ReadMultiString("List"), (std::vector<std::string>{"a", "b\nc"}));
  // An absent value reads as success with no value, unlike a value of the wrong type.
  EXPECT_FALSE((*reader)->ReadDword("Absent")->has_value());

  // A value of another type is an error, not a missing value.
  EXPECT_FALSE((*reader)->ReadDword("DisplayName").ok());
  EXPECT_FALSE((*reader)->ReadString("NoModify").ok());
  EXPECT_FALSE((*reader)->ReadMultiString("DisplayName").ok());
  // A key opened for reading refuses changes.
  EXPECT_TRUE((*reader)->WriteDword("NoRepair", 1));

  // The value is deleted under a name in different case, and a second delete reports kNotExist.
  ASSERT_FALSE((*again)->DeleteValue("empty"));
  EXPECT_FALSE((*reader)->ReadString("Empty")->has_value());
  EXPECT_TRUE(IsKind((*again)->DeleteValue("Empty"), ErrorKind::kNotExist));
}

TEST_F(RegistryTest, KeyDeletionTakesTheKeysBelow) {
  auto leaf = CreateRegistryKey(RegistryHive::kCurrentUser, Path("Entry\\Below\\Leaf"));
  ASSERT_TRUE(leaf.ok()) << leaf.error().message();
  ASSERT_FALSE((*leaf)->WriteString("X", "1"));
  // The open leaf key is released before its tree is deleted.
  leaf->reset();
  // The sibling shows that deletion stays inside the named key.
  ASSERT_TRUE(CreateRegistryKey(RegistryHive::kCurrentUser, Path("Sibling")).ok());

  ASSERT_FALSE(DeleteRegistryKey(RegistryHive::kCurrentUser, Path("Entry")));
  for (const char* gone : {"Entry", "Entry\\Below", "Entry\\Below\\Leaf"}) {
    auto key = OpenRegistryKey(RegistryHive::kCurrentUser, Path(gone), false);
    ASSERT_FALSE(key.ok()) << gone;
    EXPECT_TRUE(IsKind(key.error(), ErrorKind::kNotExist)) << gone;
  }
  EXPECT_TRUE(OpenRegistryKey(RegistryHive::kCurrentUser, Path("Sibling"), false).ok());
  // Deleting a key that is already gone reports kNotExist.
  Error again = DeleteRegistryKey(RegistryHive::kCurrentUser, Path("Entry"));
  EXPECT_TRUE(IsKind(again, ErrorKind::kNotExist)) << again.message();
  // The root of a hive is never deleted.
  EXPECT_TRUE(DeleteRegistryKey(RegistryHive::kCurrentUser, ""));
}

}  // namespace
}  // namespace tavrune::platform
