#include "platform/nativepath.h"

#include <gtest/gtest.h>

#include "base/winpath.h"

namespace tavrune::nativepath {
namespace {

// Writes a test path with "/" and gives it in the platform's separator.
std::string N(std::string p) {
  for (char& c : p) {
    if (c == '/') c = kSeparator;
  }
  return p;
}

TEST(NativePathTest, CleanAndJoin) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "."},         {"a/", "a"},     {"a//b/./c/", "a/b/c"},
      {"a/../..", ".."}, {"/../x", "/x"}, {"a/b/../../../c", "../c"},
      {"/", "/"},        {"./a/.", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(N(c.in)), N(c.want)) << c.in;
  }
  EXPECT_EQ(Join("data", "logs", "agent.log"), N("data/logs/agent.log"));
  EXPECT_EQ(Join(N("data/"), "", N("./state")), N("data/state"));
  EXPECT_EQ(Join("", ""), "");
}

}  // namespace
}  // namespace tavrune::nativepath
