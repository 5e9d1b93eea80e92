#include "base/win_cmdline.h"

#include <gtest/gtest.h>

namespace tavrune::wincmd {
namespace {

TEST(WinCmdlineTest, QuoteArg) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\Tavrune\\agent.exe", "\"C:\\Program Files\\Tavrune\\agent.exe\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"back\\\\slashes", "back\\\\slashes"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArg(c.in), c.want) << c.in;
}

TEST(WinCmdlineTest, JoinCommandLine) {
  EXPECT_EQ(JoinCommandLine("C:\\Program Files\\a.exe", {"service", "--config", "C:\\x y\\a.yaml"}),
            "\"C:\\Program Files\\a.exe\" service --config \"C:\\x y\\a.yaml\"");
  EXPECT_EQ(JoinCommandLine("a.exe", {}), "a.exe");
  EXPECT_EQ(JoinCommandLine("a.exe", {""}), "a.exe \"\"");
}

}  // namespace
}  // namespace tavrune::wincmd
