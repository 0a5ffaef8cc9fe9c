/*
 * Checks that ParseOSRelease takes PRETTY_NAME and VERSION_ID out of os-release text however the
 * values are quoted. It also checks that ReadOSReleaseFile reads a real file and reports a missing
 * one by its path.
 */
#include "common/sysinfo/os_release.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/scoped_temp_dir.h"

namespace kestrane::sysinfo {
namespace {

// The cases pin down edge behaviour: spaces and a CR around an unquoted value are trimmed, and
// backslash escapes inside double quotes are undone. An unterminated quote is kept as text, a
// later duplicate key wins, and a key with no '=' is ignored.
TEST(OSReleaseTest, ParsesNameAndVersionWhateverTheQuoting) {
  struct Case {
    std::string text;
    std::string name;
    std::string version;
  } cases[] = {
      {"PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nVERSION_ID=\"22.04\"\n", "Ubuntu 22.04.4 LTS", "22.04"},
      {"PRETTY_NAME='CentOS Linux 7 (Core)'\nVERSION_ID=7", "CentOS Linux 7 (Core)", "7"},
      {"# comment\n\n  PRETTY_NAME = Alpine  \r\nNAME=\"Other\"\n", "Alpine", ""},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"", "Say \"hi\" $HOME", ""},
      {"PRETTY_NAME=\"unterminated\nVERSION_ID", "\"unterminated", ""},
      {"PRETTY_NAME=\"\"\nVERSION_ID=\"1\"\nVERSION_ID=\"2\"", "", "2"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const OSRelease release = ParseOSRelease(c.text);
    EXPECT_EQ(release.PrettyName, c.name) << c.text;
    EXPECT_EQ(release.VersionID, c.version) << c.text;
  }
}

TEST(OSReleaseTest, ReadsAFileAndReportsAMissingOne) {
  testing::ScopedTempDir dir;
  const std::string path = dir.File("os-release");
  std::ofstream(path) << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n";
  const Result<OSRelease> release = ReadOSReleaseFile(path);
  ASSERT_TRUE(release.ok()) << release.error().Text();
  EXPECT_EQ(release->PrettyName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(release->VersionID, "12");

  const Result<OSRelease> missing = ReadOSReleaseFile(dir.File("absent"));
  ASSERT_FALSE(missing.ok());
  // The error text must name the missing path, checked here by its last component.
  EXPECT_NE(missing.error().Text().find("absent"), std::string::npos) << missing.error().Text();
}

}  // namespace
}  // namespace kestrane::sysinfo
