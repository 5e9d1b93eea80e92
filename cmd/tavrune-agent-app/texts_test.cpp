#include "texts.h"

#include <gtest/gtest.h>

namespace tavrune::dashboard {
namespace {

TEST(IsMachineConfigPathTest, Table) {
  const std::string cwd = "C:\\Users\\me";
  struct Case {
    const char* path;
    std::optional<std::string> program_data;
    bool want;
  } cases[] = {
      {"C:\\ProgramData\\Tavrune\\Agent\\config\\agent.yaml", "C:\\ProgramData", true},
      {"c:\\programdata\\TAVRUNE\\agent\\other.yaml", "C:\\ProgramData", true},
      {"C:\\ProgramData\\Tavrune\\Agent", "C:\\ProgramData", true},
      {"C:\\ProgramData\\Tavrune\\AgentDashboard\\x.yaml", "C:\\ProgramData", false},
      {"C:\\ProgramData\\Tavrune\\Agent\\..\\x.yaml", "C:\\ProgramData", false},
      {"D:\\ProgramData\\Tavrune\\Agent\\a.yaml", "C:\\ProgramData", false},
      {"config\\agent.yaml", "C:\\ProgramData", false},
      {"..\\..\\ProgramData\\Tavrune\\Agent\\a.yaml", "C:\\ProgramData", true},
      {"E:\\Data\\Tavrune\\Agent\\a.yaml", "E:\\Data", true},
      // Unset or empty: the usual folder.
      {"C:\\ProgramData\\Tavrune\\Agent\\a.yaml", std::nullopt, true},
      {"C:\\ProgramData\\Tavrune\\Agent\\a.yaml", "", true},
      {"", "C:\\ProgramData", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMachineConfigPath(c.path, c.program_data, cwd), c.want) << c.path;
  }
}

TEST(CompactMiddleTest, LengthsAndCuts) {
  EXPECT_EQ(CompactMiddle("", 90), "-");
  EXPECT_EQ(CompactMiddle("short", 90), "short");
  for (size_t max : {90u, 180u, 240u}) {
    std::string text(max + 50, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string got = CompactMiddle(text, max);
    ASSERT_EQ(got.size(), max) << max;
    size_t head = (max - 3) / 2;
    EXPECT_EQ(got.substr(0, head), text.substr(0, head));
    EXPECT_EQ(got.substr(head, 3), "...");
    EXPECT_EQ(got.substr(head + 3), text.substr(text.size() - (max - 3 - head)));
  }
  // 90 bytes of two-byte characters: neither cut splits one.
  std::string umlauts;
  for (int i = 0; i < 60; ++i) umlauts += "\xC3\xA4";
  std::string got = CompactMiddle(umlauts, 90);
  EXPECT_LE(got.size(), 90u);
  EXPECT_GE(got.size(), 88u);
  EXPECT_EQ(got.substr(0, 42), umlauts.substr(0, 42));
  EXPECT_NE(got.find("..."), std::string::npos);
  EXPECT_EQ(got.substr(got.find("...") + 3), umlauts.substr(umlauts.size() - 44));
}

}  // namespace
}  // namespace tavrune::dashboard
