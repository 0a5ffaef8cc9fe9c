/*
 * Table tests for the lexical path helpers: CleanPath collapses repeated slashes, "." and "..",
 * JoinPath cleans the joined result, and IsWithin compares whole path components.
 */
#include "common/path/path.h"

#include <gtest/gtest.h>

namespace kestrane::path {
namespace {

TEST(PathTest, CleanResolvesLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"/", "/"},          {"//a//b/", "/a/b"},  {"a/./b/.", "a/b"},
      {"a/../b", "b"},    {"a/../..", ".."},   {"../../x", "../../x"}, {"/../x", "/x"},
      {"/a/b/../../..", "/"}, {"a/b/../../../c", "../c"}, {"./", "."}, {"x/..", "."},
  };
  // "/../x" gives "/x" because ".." at the root stays at the root, while "a/../.." keeps one ".."
  // because a relative path can climb above its start.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathTest, JoinDirAndBase) {
  // The joined result is cleaned, so "../x" climbs out of "/dest" to "/x", and an absolute base
  // "/etc/x" is nested under "/dest" rather than replacing it.
  EXPECT_EQ(JoinPath("/dest", "../x"), "/x");
  EXPECT_EQ(JoinPath("/dest", "/etc/x"), "/dest/etc/x");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName(""), ".");
}

TEST(PathTest, IsWithin) {
  struct Case {
    std::string root, inner;
    bool want;
  };
  const Case cases[] = {
      {"/dest", "/dest", true},      {"/dest", "/dest/a", true}, {"/dest", "/dest-sibling/a", false},
      {"/dest", "/", false},         {"/", "/anything", true},   {".", "a", true},
      {".", "..", false},            {".", "../a", false},       {"pkg", "pkg/a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWithin(c.root, c.inner), c.want) << c.root << " " << c.inner;
}

}  // namespace
}  // namespace kestrane::path
