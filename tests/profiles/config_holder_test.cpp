/*
 * Tests PackageConfigHolder, which gives out per-package copies of configuration files, read from
 * a freshly extracted package archive, an existing extraction, or the installed agent tree. Copies
 * are keyed by generatePackageConfigKey on package and normalised path, so letter case, doubled
 * slashes and "./" all reach one copy. Get adds the asking profile to the copy it returns, Set
 * stores an edited copy, and GetUpdatedConfig returns only what Set stored. Failing reads store
 * nothing and remove any half-made extraction.
 */
#include "profiles/config_holder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "settings/config.h"
#include "tests/files/support.h"
#include "tests/files/zip_builder.h"
#include "tests/support/check_error.h"

namespace kestrane::profiles {
namespace {

using testing::WriteFile;

class ConfigHolderTest : public ::testing::Test {
 protected:
  // The agent root must exist before any Get that falls back to the installed tree.
  ConfigHolderTest() { std::filesystem::create_directories(root_); }

  // Makes `name` a package of the manifest version with the archive `archive`.
  void AddPackage(const std::string& name, const std::string& archive) {
    (*records_)[name].Name = name;
    (*records_)[name].InstallerPath = archive;
  }

  testing::TempDir tmp_;
  const std::string root_ = tmp_ / "agent";
  // Shared with holder_, so packages added through AddPackage after holder_ is built are still
  // seen by it.
  std::shared_ptr<PackageRecordMap> records_ = std::make_shared<PackageRecordMap>();
  testing::LogCapture log_{kestrane::log::kTrace};
  files::LocalFileSystem fileSystem_;
  // Declared last so that records_, root_ and fileSystem_ already exist when it is constructed.
  PackageConfigHolder holder_{records_, root_, settings::kDefaultMaxExtractedSize, fileSystem_};
};

TEST_F(ConfigHolderTest, OneCopyPerPackageAndFileWhateverTheLetterCase) {
  const std::string archive = tmp_ / "monitor.zip";
  ASSERT_TRUE(testing::ZipBuilder().File("agent/cfg.json", R"({"a": 1})").Write(archive));
  AddPackage("monitor", archive);

  // The leading "/plugin" is dropped before the archive is searched, so this path finds
  // agent/cfg.json inside monitor.zip. The archive is extracted beside itself into tmp_/monitor.
  auto [first, err] = holder_.Get("tx", "p1", "monitor", "/plugin/agent/cfg.json");
  ASSERT_NO_ERROR(err);
  EXPECT_EQ(first.ConfigJson, R"({"a": 1})");
  EXPECT_EQ(first.ConfigFilePath, "/plugin/agent/cfg.json");
  EXPECT_EQ(first.PackageExtractedPath, tmp_ / "monitor");
  EXPECT_TRUE(first.IsExtractedFromZip);
  first.ConfigJson = R"({"a": 2})";
  first.NeedUpdate = true;
  // Stores the edited copy, with ConfigJson {"a": 2} and NeedUpdate set, under the key
  // "monitor:plugin/agent/cfg.json".
  holder_.Set("monitor", "/plugin/agent/cfg.json", first);

  // Uppercase names, a doubled slash and "./" all normalise to the same key. This Get therefore
  // returns the stored copy, and p2 is added to its profiles.
  auto [second, again] = holder_.Get("tx", "p2", "MONITOR", "PLUGIN//Agent/./CFG.JSON");
  ASSERT_NO_ERROR(again);
  EXPECT_EQ(second.ConfigJson, R"({"a": 2})");
  EXPECT_EQ(second.ProfileIDs, (std::vector<std::string>{"p1", "p2"}));
  // A file of the same name in another folder is another file.
  auto [other, missing] = holder_.Get("tx", "p3", "monitor", "/plugin/other/cfg.json");
  EXPECT_NE(missing.Text().find("no such file or directory"), std::string::npos) << missing.Text();
  ASSERT_EQ(holder_.GetUpdatedConfig().size(), 1u);
  // The stored copy still lists only p1, because adding p2 happened on the copy Get returned.
  EXPECT_EQ(holder_.GetUpdatedConfig()[0].ProfileIDs, std::vector<std::string>{"p1"}) << "Get alone stores nothing";
}

TEST_F(ConfigHolderTest, AnExistingExtractionIsReadWithoutExtractingAgain) {
  WriteFile(tmp_ / "monitor/cfg.json", R"({"extracted": true})");
  // The archive path names no file at all. The read can only succeed from the existing folder
  // tmp_/monitor.
  AddPackage("monitor", tmp_ / "monitor.zip");  // no archive at all
  auto [copy, err] = holder_.Get("tx", "p", "monitor", "cfg.json");
  ASSERT_NO_ERROR(err);
  EXPECT_EQ(copy.ConfigJson, R"({"extracted": true})");
}

TEST_F(ConfigHolderTest, APackageOfAnotherVersionIsReadFromTheInstallation) {
  WriteFile(root_ + "/plugin/agent/cfg.json", R"({"installed": true})");
  // "agent" is not in records_. The file is therefore read from the agent root, and no extraction
  // path or zip flag is set.
  auto [copy, err] = holder_.Get("tx", "p", "agent", "plugin/agent/cfg.json");
  ASSERT_NO_ERROR(err);
  EXPECT_EQ(copy.ConfigJson, R"({"installed": true})");
  EXPECT_EQ(copy.PackageExtractedPath, "");
  EXPECT_FALSE(copy.IsExtractedFromZip);
}

TEST_F(ConfigHolderTest, FailuresStoreNothingAndLeaveNoExtractionBehind) {
  // An empty InstallerPath gives the database-path error before any extraction is tried.
  AddPackage("nopath", "");
  const std::string corrupt = tmp_ / "corrupt.zip";
  WriteFile(corrupt, "PK\x03\x04 this is not a zip archive");
  AddPackage("corrupt", corrupt);
  WriteFile(tmp_ / "secret.json", "{}");
  // Each expected message only has to be a prefix of the error text.
  for (const auto& [package, file, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"nopath", "cfg.json", "failed to get package download path from db, packageName: nopath, empty installation path"},
           {"corrupt", "cfg.json", "KSFailedToUnzipError : failed to unzip " + corrupt + "; error "},
           {"absent", "absent/cfg.json", "error reading configs from file: " + root_ + "/absent/cfg.json with error: open " +
                                             root_ + "/absent/cfg.json: no such file or directory"},
           {"absent", "../secret.json", "error reading configs from file: ../secret.json with error: ../secret.json leads outside " + root_},
       }) {
    auto [copy, err] = holder_.Get("tx", "p", package, file);
    EXPECT_TRUE(err.Text().starts_with(message)) << err.Text();
    EXPECT_TRUE(copy.ConfigJson.empty());
  }
  // The failed unzip of corrupt.zip must not leave a tmp_/corrupt folder.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "corrupt")) << "a failed extraction is removed";
  EXPECT_TRUE(holder_.GetUpdatedConfig().empty());
}

TEST_F(ConfigHolderTest, KeysAndPrefixes) {
  // Keys are lowercased, with leading slashes stripped and "//" and "./" collapsed. Both spellings
  // here give the same key.
  EXPECT_EQ(generatePackageConfigKey("Monitor", "/plugin/Agent/CFG.json"), "monitor:plugin/agent/cfg.json");
  EXPECT_EQ(generatePackageConfigKey("Monitor", "//plugin/./Agent//CFG.json"), "monitor:plugin/agent/cfg.json");
  EXPECT_EQ(generatePackageConfigKey("monitor", "plugin/other/cfg.json"), "monitor:plugin/other/cfg.json");
  // The prefix is removed only as a whole "plugin/" component, even after doubled slashes.
  // "plugins/" and other folders are kept.
  EXPECT_EQ(trimPluginPrefixFromFilePath("//plugin/x/y.json"), "x/y.json");
  EXPECT_EQ(trimPluginPrefixFromFilePath("config/a.json"), "config/a.json");
  EXPECT_EQ(trimPluginPrefixFromFilePath("plugins/a.json"), "plugins/a.json");
}

}  // namespace
}  // namespace kestrane::profiles
