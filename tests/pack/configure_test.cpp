// kestrane-pack patch and merge: the engine's result on a file, printed and never written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/pack/pack_tool.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane::testing {
namespace {

using ::testing::HasSubstr;

const char* kPlugins = R"({"plugins": [{"name": "a", "on": true}, {"name": "b"}], "level": "INFO"})";

class PackConfigure : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(target_, kPlugins); }

  // Runs the tool and checks that the target is as it was.
  ToolRun Run(const std::vector<std::string>& args) {
    ToolRun run = RunPack(args);
    EXPECT_EQ(ReadFile(target_), kPlugins);
    return run;
  }

  ScopedTempDir tmp_;
  std::string target_ = tmp_ / "plugins.json";
};

TEST_F(PackConfigure, PatchPrintsTheFileAsTheInstallerWritesIt) {
  WriteFile(tmp_ / "patch.json", R"([{"op": "replace", "path": "/plugins/{'name':'b'}/on", "value": false}])");
  ToolRun run = Run({"patch", target_, tmp_ / "patch.json"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Four blanks of indent, sorted keys, no line feed at the end.
  EXPECT_EQ(run.out,
            "{\n    \"level\": \"INFO\",\n    \"plugins\": [\n        {\n            \"name\": \"a\",\n"
            "            \"on\": true\n        },\n        {\n            \"name\": \"b\",\n"
            "            \"on\": false\n        }\n    ]\n}");
  run = Run({"patch", "--diff", target_, tmp_ / "patch.json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "+ /plugins/1/on: false\n");
}

TEST_F(PackConfigure, RemovingAMissingPathFollowsAllowMissing) {
  WriteFile(tmp_ / "patch.json", R"([{"op": "remove", "path": "/plugins/{'name':'c'}"}])");
  struct Case {
    std::vector<std::string> flag;
    int status;
  } cases[] = {{{}, 0}, {{"--allow-missing=true"}, 0}, {{"--allow-missing=false"}, 1}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"patch"};
    args.insert(args.end(), c.flag.begin(), c.flag.end());
    args.insert(args.end(), {target_, tmp_ / "patch.json", "--diff"});
    ToolRun run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    if (c.status == 1) {
      EXPECT_THAT(run.err, HasSubstr("No documents found matching search expression"));
    }
  }
}

TEST_F(PackConfigure, MergeAddsAndRemovesByKeyedLists) {
  WriteFile(tmp_ / "delta.json", R"({"plugins": [{"name": "z"}, {"name": "a", "on": false}], "level": "DEBUG"})");
  ToolRun run = Run({"merge", target_, tmp_ / "delta.json", "--add", "--diff"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "~ /level: \"INFO\" -> \"DEBUG\"\n~ /plugins/0/on: true -> false\n+ /plugins/2: {\"name\":\"z\"}\n");
  run = Run({"merge", target_, tmp_ / "delta.json", "--add"});
  EXPECT_EQ(run.out,
            "{\n\t\"level\": \"DEBUG\",\n\t\"plugins\": [\n\t\t{\n\t\t\t\"name\": \"a\",\n\t\t\t\"on\": false\n\t\t},\n"
            "\t\t{\n\t\t\t\"name\": \"b\"\n\t\t},\n\t\t{\n\t\t\t\"name\": \"z\"\n\t\t}\n\t]\n}\n");

  WriteFile(tmp_ / "less.json", R"({"plugins": [{"name": "b"}], "level": 0})");
  run = Run({"merge", target_, tmp_ / "less.json", "--remove", "--diff"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "- /level: \"INFO\"\n- /plugins/1: {\"name\":\"b\"}\n");
}

// Failures of the engine exit 1 with its own words; misuse of the command line exits 2.
TEST_F(PackConfigure, FailuresExitWithTheEnginesError) {
  WriteFile(tmp_ / "mismatch.json", R"({"plugins": 7})");
  WriteFile(tmp_ / "broken.json", R"([{"op": "add", )");
  WriteFile(tmp_ / "big.json", "[" + std::string(100 << 20, ' ') + "]");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"merge", target_, tmp_ / "mismatch.json", "--add"}, 1, "Not supported format for delta file"},
      {{"merge", target_, tmp_ / "missing.json", "--remove"}, 1, "Config operation Parse File for"},
      {{"merge", target_, tmp_ / "mismatch.json"}, 2, "--add or --remove"},
      {{"merge", target_, tmp_ / "mismatch.json", "--add", "--remove"}, 2, "excludes"},
      {{"patch", target_, tmp_ / "broken.json"}, 1, "error while decoding patch JSON"},
      {{"patch", target_, tmp_ / "big.json"}, 1, "file is larger than"},
      {{"patch", tmp_ / "missing.json", tmp_ / "broken.json"}, 1, "error reading file"},
      {{"patch", "--allow-missing=maybe", target_, tmp_ / "broken.json"}, 2, "allow-missing"},
  };
  for (const Case& c : cases) {
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args.back() << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.args.back();
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace kestrane::testing
