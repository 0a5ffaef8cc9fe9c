// kestrane-pack lint on real package folders and archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "tests/files/zip_builder.h"
#include "tests/pack/pack_tool.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/shell.h"
#include "tests/support/test_files.h"

namespace kestrane::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Sha256(const std::string& path) { return Shell("sha256sum '" + path + "' | cut -c1-64").out.substr(0, 64); }

// A package with one fault of every kind the lint knows, each on its own operation.
const Json kFaulty = Json::parse(R"({
  "manifest_version": "1.0", "name": "faulty", "minimumAgentVersion": "2.0.0",
  "backup": ["monitor/monitor.conf", "elsewhere/kept.conf"],
  "notes": "kept by the author",
  "operations": [
    {"type": "File", "action": "execute", "name": "setup.sh"},
    {"type": "File", "action": "Execute", "name": "plain.sh", "environmentVariable": "X"},
    {"type": "File", "action": "Add", "name": "monitor.conf", "installationPath": "monitor",
     "fileHash": "0000000000000000000000000000000000000000000000000000000000000000", "fileHashType": "SHA256"},
    {"type": "File", "action": "Add", "name": "gone.conf", "installationPath": "monitor"},
    {"type": "File", "action": "Add", "name": "monitor.conf", "templateFields": {"installationPath": "TARGET"}},
    {"type": "service", "action": "Start", "name": "monitor-agent"},
    {"type": "Configuration", "action": "Add", "name": "patch.json", "installationPath": "config/a.json"},
    {"type": "Configuration", "action": "Add", "name": "broken.json", "installationPath": "config/a.json",
     "webFunction": {"Nmae": "f"}}
  ]
})");

const std::map<std::string, std::string> kFaultyFiles = {
    {"setup.sh", "#!/bin/sh\n"},
    {"plain.txt", ""},
    {"monitor.conf", "interval = 30\n"},
    {"patch.json", R"([{"op": "add", "path": "/a", "value": 1}])"},
    {"broken.json", "{\"a\": "},
};

void WriteFaulty(const std::string& dir) {
  WritePackage(dir, kFaulty, kFaultyFiles);
  WriteFile(dir + "/plain.sh", "#!/bin/sh\n");
  ::chmod((dir + "/plain.sh").c_str(), 0644);
}

// What lint says of every package that carries no signature.
const char* const kUnsignedLine =
    "manifest.json.sig: warning: the package is unsigned: endpoints whose PackageSignature Policy is Require refuse it";

// Each line names the place and says what the installer would do with it.
const std::vector<std::string> kFaultyLines = {
    kUnsignedLine,
    "notes: warning: unknown key \"notes\" is ignored",
    "operations[0].action: error: \"execute\" differs from \"Execute\" only in letter case",
    "operations[1].environmentVariable: error: unknown key \"environmentVariable\" is ignored; did you mean "
    "\"invironmentVariable\"?",
    "operations[1].name: error: \"plain.sh\" is not executable",
    "operations[2].fileHash: error: does not match \"monitor.conf\"",
    "operations[3].name: error: \"gone.conf\" is not in the package",
    "operations[4].templateFields.installationPath: error: \"installationPath\" names no field of the operation; the "
    "field is \"InstallationPath\"",
    "operations[5].type: error: \"service\" differs from \"Service\" only in letter case",
    "operations[6].name: error: holds a JSON patch (a list), but manifest_version \"1.0\" merges it as a delta",
    "operations[7].webFunction.Nmae: error: unknown key \"Nmae\" is ignored; did you mean \"Name\"?",
    "operations[7].name: error: the delta does not parse",
    "backup[1]: warning: \"elsewhere/kept.conf\" is saved, but no operation touches it",
};

void ExpectFaultyReport(const ToolRun& run) {
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), kFaultyLines.size()) << run.out;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(kFaultyLines[i])) << i;
}

TEST(PackLint, CleanPackageOnlyWarnsThatItIsUnsignedAndExitsZero) {
  ScopedTempDir tmp;
  const std::string dir = tmp / "monitor";
  WritePackage(dir, Json::object(), {{"monitor.conf", "interval = 30\n"}, {"install.sh", "#!/bin/sh\n"}});
  const Json manifest = {
      {"manifest_version", "1.0"},
      {"name", "monitor"},
      {"minimumAgentVersion", "2.0.0"},
      {"backup", {"monitor/monitor.conf"}},
      {"operations",
       {{{"type", "File"}, {"action", "Add"}, {"name", "monitor.conf"}, {"installationPath", "monitor"},
         {"fileHash", Sha256(dir + "/monitor.conf")}, {"fileHashType", "SHA256"}},
        {{"type", "File"}, {"action", "Execute"}, {"name", "install.sh"}},
        {{"type", "Service"}, {"action", "Start"}, {"name", "monitor-agent"}}}}};
  WriteFile(dir + "/manifest.json", manifest.dump());
  ToolRun run = RunPack({"lint", dir});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, std::string(kUnsignedLine) + "\n");
}

TEST(PackLint, EachFaultIsOneLineWithTheOperationAndKey) {
  ScopedTempDir tmp;
  WriteFaulty(tmp / "faulty");
  ExpectFaultyReport(RunPack({"lint", tmp / "faulty"}));
}

TEST(PackLint, WarningsAloneExitZero) {
  ScopedTempDir tmp;
  WritePackage(tmp / "p", {{"minimumAgentVersion", "1.0"}, {"notes", "x"}, {"backup", {"unused"}}});
  ToolRun run = RunPack({"lint", tmp / "p"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(Lines(run.out).size(), 3u) << run.out;
}

TEST(PackLint, JsonReportCountsAndPlacesFindings) {
  ScopedTempDir tmp;
  WriteFaulty(tmp / "faulty");
  ToolRun run = RunPack({"lint", "--json", tmp / "faulty"});
  EXPECT_EQ(run.status, 1);
  const Json report = Json::parse(run.out);
  EXPECT_EQ(report["errors"], 10);
  EXPECT_EQ(report["warnings"], 3);
  ASSERT_EQ(report["findings"].size(), kFaultyLines.size());
  const Json& action = report["findings"][2];
  EXPECT_EQ(action["severity"], "error");
  EXPECT_EQ(action["list"], "operations");
  EXPECT_EQ(action["index"], 0);
  EXPECT_EQ(action["key"], "action");
  EXPECT_EQ(action["check"], "action-case");
}

// The archive is read as the installer extracts it, permissions included.
TEST(PackLint, ArchiveIsLintedLikeItsFolder) {
  ScopedTempDir tmp;
  ZipBuilder zip;
  zip.File("manifest.json", kFaulty.dump());
  for (const auto& [name, content] : kFaultyFiles) zip.File(name, content, name.ends_with(".sh") ? 0755 : 0644);
  zip.File("plain.sh", "#!/bin/sh\n", 0644);
  ASSERT_TRUE(zip.Write(tmp / "faulty.zip"));
  ExpectFaultyReport(RunPack({"lint", tmp / "faulty.zip"}));
}

TEST(PackLint, ConfigurationFilesMustFitTheManifestVersion) {
  ScopedTempDir tmp;
  const Json manifest = {
      {"manifest_version", "2.0"},
      {"minimumAgentVersion", "2.0"},
      {"operations",
       {{{"type", "Configuration"}, {"name", "delta.json"}, {"installationPath", "config/a.json"}},
        {{"type", "Configuration"}, {"name", "odd.json"}, {"installationPath", "config/a.json"}},
        {{"type", "Configuration"}, {"name", "good.json"}, {"installationPath", "config/a.json"}}}}};
  WritePackage(tmp / "p", manifest,
               {{"delta.json", R"({"a": 1})"},
                {"odd.json", R"([{"op": "merge", "path": "/a"}])"},
                {"good.json", R"([{"op": "replace", "path": "/plugins/{'name':'b'}/on", "value": false}])"}});
  ToolRun run = RunPack({"lint", tmp / "p"});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_THAT(lines[1], HasSubstr("operations[0].name: error: holds a delta (an object), but manifest_version \"2.0\" "
                                  "applies it as a JSON patch"));
  EXPECT_THAT(lines[2], HasSubstr("operations[1].name: error: patch operation 0: Unexpected kind: merge"));
}

// What cannot be read exits 2 with one clear line, and nothing is written beside the input.
TEST(PackLint, UnreadablePackagesExitTwo) {
  ScopedTempDir tmp;
  std::filesystem::create_directories(tmp / "empty");
  WritePackage(tmp / "notjson", Json::object());
  WriteFile(tmp / "notjson/manifest.json", "{\"name\": ");
  WritePackage(tmp / "wrongshape", {{"operations", 5}});
  ZipBuilder good;
  good.File("manifest.json", R"({"minimumAgentVersion": "1.0"})").File("big.bin", std::string(100000, 'x'), 0644, false);
  ASSERT_TRUE(good.Write(tmp / "good.zip"));
  const std::string bytes = ReadFile(tmp / "good.zip");
  WriteFile(tmp / "truncated.zip", bytes.substr(0, bytes.size() / 2));
  ZipBuilder escape;
  escape.File("manifest.json", "{}").File("../../escaped.txt", "x");
  ASSERT_TRUE(escape.Write(tmp / "escape.zip"));
  ASSERT_EQ(::mkfifo((tmp / "fifo.zip").c_str(), 0644), 0);

  struct Case {
    std::string source, message;
  } cases[] = {
      {tmp / "missing", "No such file or directory"},
      {tmp / "empty", "has no manifest.json at its root"},
      {tmp / "notjson", "manifest.json is not JSON"},
      {tmp / "wrongshape", "the installer cannot read manifest.json"},
      {tmp / "truncated.zip", "is not a readable package archive"},
      {tmp / "escape.zip", "is not a readable package archive"},
      {tmp / "fifo.zip", "is not a readable package archive"},
  };
  // The tool's own scratch space, to see that it is left empty.
  const std::string scratch = tmp / "scratch";
  std::filesystem::create_directories(scratch);
  const auto listing = [&] { return Shell("find '" + tmp.Path().string() + "' | sort").out; };
  const std::string before = listing();
  for (const Case& c : cases) {
    ToolRun run = RunPack({"lint", c.source}, {{"TMPDIR", scratch}});
    EXPECT_EQ(run.status, 2) << c.source << run.out;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.source;
    EXPECT_EQ(run.out, "") << c.source;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.Path().parent_path() / "escaped.txt"));
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace kestrane::testing
