// Shortcuts written and read back through the system's link object (under
// Windows) or the stand-in, with quotes in every path.
#include "platform/shortcut.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fspath.h"
#include "platform/nativepath.h"
#include "support/temp_dir.h"

namespace tavrune::platform {
namespace {

TEST(ShortcutTest, WritesOverwritesAndReadsBack) {
  testing::TempDir dir;
  // A profile folder with a straight and a typographic apostrophe.
  const std::string home = nativepath::Join(dir.path().string(), "O'Brien’s files");
  const std::string install = nativepath::Join(home, "Tavrune Agent");
  const std::string target = nativepath::Join(install, "tavrune-agent-app.exe");
  std::filesystem::create_directories(PathFromUtf8(install));
  dir.WriteFile("O'Brien’s files/Tavrune Agent/tavrune-agent-app.exe", "MZ");
  const std::string link = nativepath::Join(home, "Tavrune Agent Dashboard.lnk");

  ShortcutFields first;
  first.target = target;
  first.arguments = "--config \"" + nativepath::Join(home, "config", "agent.yaml") +
                    "\" --start-hidden '; Remove-Item x; '";
  first.working_dir = install;
  first.description = "Tavrune Agent";
  first.icon_path = target;
  first.icon_index = 0;
  ASSERT_FALSE(WriteShortcut(link, first));
  auto got = ReadShortcut(link);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, first);

  // Written again with other fields: one file, the new fields.
  ShortcutFields second = first;
  second.arguments = "--run-agent --config \"x’y\"";
  second.description = "Tavrune Agent Background";
  ASSERT_FALSE(WriteShortcut(link, second));
  got = ReadShortcut(link);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, second);
  int links = 0;
  for (const auto& e : std::filesystem::directory_iterator(PathFromUtf8(home))) {
    links += e.path().extension() == ".lnk" ? 1 : 0;
  }
  EXPECT_EQ(links, 1);

  EXPECT_FALSE(ReadShortcut(nativepath::Join(home, "missing.lnk")).ok());
  EXPECT_TRUE(WriteShortcut(nativepath::Join(home, "no such folder", "x.lnk"), first));
}

}  // namespace
}  // namespace tavrune::platform
