/*
 * Table tests for Clean, Join, Dir and Base. They cover empty input, the root, redundant
 * separators and "..", and check that backslashes stay ordinary characters.
 */
#include "base/posixpath.h"

#include <gtest/gtest.h>

namespace tavrune::posixpath {
namespace {

TEST(PosixPathTest, CleanAndJoin) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"a/", "a"},     {"a//b/./c/", "a/b/c"},
      {"a/../..", ".."}, {"/../x", "/x"}, {"a/b/../../../c", "../c"},
      {"/", "/"},        {"./a/.", "a"},  {"a\\b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
  EXPECT_EQ(Join({"data", "logs", "agent.log"}), "data/logs/agent.log");
  // Empty elements are skipped, and cleaning the joined "data///./state" removes the extra slashes
  // and the "./".
  EXPECT_EQ(Join({"data/", "", "./state"}), "data/state");
  EXPECT_EQ(Join({"", ""}), "");
}

TEST(PosixPathTest, DirAndBase) {
  const struct {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"/a/b", "/a", "b"}, {"/a/b/", "/a", "b"}, {"/", "/", "/"},    {"a", ".", "a"},
      {"", ".", "."},      {"/a", "/", "a"},     {"a//b", "a", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
}

}  // namespace
}  // namespace tavrune::posixpath
