// kestrane-pack build on real folders: the archive it writes, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/pack/pack_tool.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/shell.h"
#include "tests/support/test_files.h"

namespace kestrane::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const Json kManifest = Json::parse(R"({
  "manifest_version": "1.0", "name": "monitor", "minimumAgentVersion": "2.0.0",
  "operations": [
    {"type": "File", "action": "Add", "name": "conf/monitor.conf", "installationPath": "monitor",
     "FileHash": "stale", "fileHashType": "MD5"},
    {"type": "File", "action": "Execute", "name": "install.sh"},
    {"type": "Service", "action": "Start", "name": "monitor-agent"}
  ],
  "uninstallOperations": [
    {"type": "File", "action": "Add", "name": "conf/monitor.conf", "installationPath": "old"}
  ]
})");

const std::map<std::string, std::string> kFiles = {
    {"conf/monitor.conf", "interval = 30\n"}, {"install.sh", "#!/bin/sh\nexit 0\n"}, {"README", "notes\n"}};

std::string Sha256(const std::string& text) {
  ScopedTempDir tmp;
  WriteFile(tmp / "f", text);
  return Shell("sha256sum '" + (tmp / "f") + "' | cut -c1-64").out.substr(0, 64);
}

TEST(PackBuild, SameFolderGivesSameBytes) {
  ScopedTempDir tmp;
  const std::string dir = tmp / "monitor";
  WritePackage(dir, kManifest, kFiles);
  ToolRun run = RunPack({"build", dir, "-o", tmp / "first.zip"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "operations[0].fileHash: set to the file's SHA256\noperations[1].fileHash: set to the file's SHA256\n"
            "uninstallOperations[0].fileHash: set to the file's SHA256\nwrote " + (tmp / "first.zip") + " (4 files)\n");

  // New times on every file, and a copy of the folder elsewhere, change nothing.
  ::sleep(1);
  Shell("touch '" + dir + "' '" + dir + "'/* '" + dir + "'/conf/*");
  Shell("cp -r '" + dir + "' '" + (tmp / "copy") + "'");
  ASSERT_EQ(RunPack({"build", dir, "-o", tmp / "second.zip"}).status, 0);
  ASSERT_EQ(RunPack({"build", tmp / "copy", "-o", tmp / "third.zip"}, {{"TZ", "Asia/Tokyo"}}).status, 0);
  const std::string first = ReadFile(tmp / "first.zip");
  EXPECT_EQ(ReadFile(tmp / "second.zip"), first);
  EXPECT_EQ(ReadFile(tmp / "third.zip"), first);
  // The folder itself keeps its manifest.
  EXPECT_EQ(Json::parse(ReadFile(dir + "/manifest.json")), kManifest);
}

TEST(PackBuild, ArchiveIsSortedWithFixedTimesAndModesAndRefreshedHashes) {
  ScopedTempDir tmp;
  const std::string dir = tmp / "monitor";
  WritePackage(dir, kManifest, kFiles);
  ASSERT_EQ(RunPack({"build", dir, "-o", tmp / "pkg.zip"}).status, 0);
  // zipinfo: permissions, time and name of each entry.
  EXPECT_EQ(Shell("zipinfo -T '" + (tmp / "pkg.zip") + "' | awk 'NR>1 && /^-/ {print $1, $7, $8}'").out,
            "-rw-r--r-- 19800101.000000 README\n"
            "-rw-r--r-- 19800101.000000 conf/monitor.conf\n"
            "-rwxr-xr-x 19800101.000000 install.sh\n"
            "-rw-r--r-- 19800101.000000 manifest.json\n");
  Shell("mkdir '" + (tmp / "out") + "' && cd '" + (tmp / "out") + "' && unzip -q '" + (tmp / "pkg.zip") + "'");
  const Json manifest = Json::parse(ReadFile(tmp / "out/manifest.json"));
  const std::string conf = Sha256(kFiles.at("conf/monitor.conf"));
  // The key keeps the author's spelling; the installer reads it regardless of letter case.
  EXPECT_EQ(manifest["operations"][0]["FileHash"], conf);
  EXPECT_FALSE(manifest["operations"][0].contains("fileHash"));
  EXPECT_EQ(manifest["operations"][0]["fileHashType"], "SHA256");
  EXPECT_EQ(manifest["operations"][1]["fileHash"], Sha256(kFiles.at("install.sh")));
  EXPECT_FALSE(manifest["operations"][2].contains("fileHash"));
  EXPECT_EQ(manifest["uninstallOperations"][0]["fileHash"], conf);
  // The archive passes the lint, hashes included.
  ToolRun lint = RunPack({"lint", tmp / "pkg.zip"});
  EXPECT_EQ(lint.status, 0) << lint.out;
}

// An archive written into the folder it is built from leaves itself out the next time.
TEST(PackBuild, OutputInsideTheFolderIsLeftOut) {
  ScopedTempDir tmp;
  const std::string dir = tmp / "monitor";
  WritePackage(dir, kManifest, kFiles);
  ASSERT_EQ(RunPack({"build", dir, "-o", dir + "/monitor.zip"}).status, 0);
  const std::string first = ReadFile(dir + "/monitor.zip");
  ToolRun again = RunPack({"build", dir, "-o", dir + "/monitor.zip"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadFile(dir + "/monitor.zip"), first);
}

// A link inside the folder is packed as the file it points to, under its own name; one that
// leads out of the folder is refused by build and lint alike, and nothing outside is read.
TEST(PackBuild, LinksAreReadInsideTheFolderOnly) {
  ScopedTempDir tmp;
  const std::string dir = tmp / "monitor";
  WritePackage(dir, kManifest, kFiles);
  fs::rename(dir + "/manifest.json", dir + "/real-manifest.json");
  fs::create_symlink("real-manifest.json", dir + "/manifest.json");
  fs::create_symlink("conf/monitor.conf", dir + "/linked.conf");
  ToolRun run = RunPack({"build", dir, "-o", tmp / "pkg.zip"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Shell("mkdir '" + (tmp / "out") + "' && cd '" + (tmp / "out") + "' && unzip -q '" + (tmp / "pkg.zip") + "'");
  EXPECT_EQ(ReadFile(tmp / "out/linked.conf"), kFiles.at("conf/monitor.conf"));
  EXPECT_EQ(Json::parse(ReadFile(tmp / "out/manifest.json"))["name"], "monitor");

  WriteFile(tmp / "secret", "not for the package\n");
  fs::create_symlink(tmp / "secret", dir + "/innocent.txt");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"build", dir, "-o", tmp / "leak.zip"}, std::vector<std::string>{"lint", dir}}) {
    ToolRun refused = RunPack(command);
    EXPECT_EQ(refused.status, 2) << command[0] << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("innocent.txt is a link that leads outside the package folder (to " +
                                       (tmp / "secret") + ")"))
        << command[0];
  }
  EXPECT_FALSE(fs::exists(tmp / "leak.zip"));
}

// Bad input: a clear message, a non-zero exit, and no archive.
TEST(PackBuild, RefusesWhatCannotTravelAndWritesNothing) {
  ScopedTempDir tmp;
  const auto package = [&](const std::string& name) {
    WritePackage(tmp / name, kManifest, kFiles);
    return tmp / name;
  };
  ::mkfifo((package("fifo") + "/pipe").c_str(), 0644);
  fs::create_symlink("nowhere", package("dangling") + "/link");
  fs::create_directories(tmp / "nomanifest");
  WriteFile(package("notjson") + "/manifest.json", "{");
  WritePackage(tmp / "errors", {{"minimumAgentVersion", "1.0"}, {"operations", {{{"type", "File"}, {"action", "add"}}}}});

  struct Case {
    std::string dir;
    int status;
    std::string message;
  } cases[] = {
      {tmp / "fifo", 2, "pipe is a FIFO; a package cannot carry it"},
      {tmp / "dangling", 2, "link is a dangling link (to nowhere)"},
      {tmp / "nomanifest", 2, "has no manifest.json at its root"},
      {tmp / "notjson", 2, "manifest.json is not JSON"},
      {tmp / "missing", 2, "is not a folder"},
      {tmp / "errors", 1, "not written: the package has errors"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunPack({"build", c.dir, "-o", tmp / "out.zip"});
    EXPECT_EQ(run.status, c.status) << c.dir << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.dir;
    EXPECT_FALSE(fs::exists(tmp / "out.zip")) << c.dir;
  }
}

}  // namespace
}  // namespace kestrane::testing
