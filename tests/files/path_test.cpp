// Resolving a path as the system does: links followed from where they really are.
#include "files/path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/files/support.h"

namespace kestrane::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(ResolvePathTest, FollowsLinksFromWhereTheyReallyAre) {
  testing::TempDir tmp;
  // The temporary folder itself may be reached through a link.
  const std::string base = fs::canonical(tmp.Path()).string();
  testing::WriteFile(base + "/deep/real/a.json", "{}");
  fs::create_symlink(base + "/deep/real", base + "/linked");
  fs::create_symlink("a.json", base + "/deep/real/alias");
  fs::create_symlink("../b.json", base + "/deep/real/up");
  fs::create_symlink(base + "/deep/real/later.json", base + "/dangling");
  fs::create_symlink("loop", base + "/loop");

  struct Case {
    std::string path;
    std::string want;  // the path resolved, or the error
  } cases[] = {
      {base + "/deep/real/a.json", base + "/deep/real/a.json"},
      {base + "/deep//real/./a.json", base + "/deep//real/./a.json"},  // no link: as given
      {base + "/missing/x.json", base + "/missing/x.json"},
      {base + "/deep/real/alias", base + "/deep/real/a.json"},
      {base + "/linked/a.json", base + "/deep/real/a.json"},
      // ".." climbs from where a link leads, not from where it stands.
      {base + "/linked/../x.json", base + "/deep/x.json"},
      {base + "/linked/up", base + "/deep/b.json"},
      {base + "/dangling", base + "/deep/real/later.json"},
      {base + "/loop", "open " + base + "/loop: too many levels of symbolic links"},
      {base + "/loop/x.json", "open " + base + "/loop/x.json: too many levels of symbolic links"},
      {base + "/deep/real/a.json/x", "lstat " + base + "/deep/real/a.json/x: not a directory"},
      {base + "/a\0b"s, "Internal | Operational | KSInvalidPathError : Refusing the path \"" + base +
                            "/a\\x00b\", it holds a NUL byte"},
  };
  for (const Case& c : cases) {
    Result<std::string> resolved = ResolvePath(c.path);
    EXPECT_EQ(resolved.ok() ? *resolved : resolved.error().Text(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace kestrane::files
