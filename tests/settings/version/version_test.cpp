#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/records/json.h"
#include "common/seam.h"
#include "settings/version/metadata.h"
#include "settings/version/reader.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane::settings::version {
namespace {

using namespace std::chrono_literals;
using testing::ScopedTempDir;
using testing::WriteScript;

const clock::Time kNow = clock::Time(std::chrono::seconds(1797223534) + 123456789ns);

BuildFacts Facts(std::string_view time) {
  return {time, "0123456789abcdef0123456789abcdef01234567", CompiledInFacts().document};
}

// What the Version command reports is the version document of the source tree the program was
// built from, with that tree's revision: never a stale or partial copy.
TEST(MetadataTest, CompiledInFactsCarryTheSourceVersionDocument) {
  ScopedOverride now(clock::Now, [] { return kNow; });
  const BuildFacts facts = CompiledInFacts();
  EXPECT_EQ(facts.sha.size(), 40u);
  EXPECT_EQ(facts.sha.find_first_not_of("0123456789abcdef"), std::string_view::npos) << facts.sha;
  const char* sourceDir = std::getenv("KESTRANE_SOURCE_DIR");
  ASSERT_NE(sourceDir, nullptr) << "run by ctest, which names the source tree";
  const std::string document = testing::ReadFile(std::string(sourceDir) + "/src/settings/version/versioninfo.json");
  ASSERT_FALSE(document.empty());

  auto [compiled, err] = BuildMetadata(facts);
  ASSERT_TRUE(err.ok()) << err.Text();
  auto [fromSource, sourceErr] = BuildMetadata({facts.time, facts.sha, document});
  ASSERT_TRUE(sourceErr.ok()) << sourceErr.Text();
  EXPECT_EQ(Sprintf("%+v", compiled), Sprintf("%+v", fromSource));
}

TEST(MetadataTest, BuildTimeParsesWithItsZone) {
  ScopedOverride now(clock::Now, [] { return kNow; });
  auto [metadata, err] = BuildMetadata(Facts("Mon, 14 Dec 2026 06:30:00 +0130"));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(ToString(metadata.CompiledOn), "2026-12-14 05:00:00 +0000 UTC");
  EXPECT_EQ(metadata.RunningSince, kNow);
}

TEST(MetadataTest, UnparsableBuildTimeIsPrintedAndNowUsed) {
  ScopedOverride now(clock::Now, [] { return kNow; });
  ::testing::internal::CaptureStdout();
  auto [metadata, err] = BuildMetadata(Facts("yesterday"));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(metadata.CompiledOn, kNow);
  EXPECT_NE(printed.find("parsing time \"yesterday\""), std::string::npos) << printed;
}

TEST(MetadataTest, UnreadableDocumentIsTheError) {
  BuildFacts facts = Facts("Mon, 14 Dec 2026 06:30:00 +0000");
  facts.document = R"({"FixedFileInfo": {"FileVersion": {"Major": "one"}}})";
  EXPECT_FALSE(BuildMetadata(facts).second.ok());
}

TEST(MetadataTest, VersionRecordIsCompactJsonInKeyOrder) {
  ScopedOverride now(clock::Now, [] { return kNow; });
  const Metadata metadata = GetMetadata().first;
  std::ostringstream out;
  ASSERT_TRUE(WriteVersion(out, metadata).ok());
  const std::string text = out.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\n "), std::string::npos) << text;
  const nlohmann::ordered_json record = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(testing::KeysInOrder(record), testing::kVersionKeys);
  EXPECT_EQ(record["name"], "platform-kestrane");
  EXPECT_EQ(record["file_version"], "1.0.927.0");
  EXPECT_EQ(record["product_version"], "1.0.927");
  EXPECT_EQ(record["lastModifiedOn"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(record["build_sha"], std::string(CompiledInFacts().sha));
  EXPECT_EQ(record["running_since"], "2026-12-14T04:45:34.123456789Z");
  EXPECT_EQ(record["compiled_on"], records::ToJson(Timestamp{metadata.CompiledOn}));
}

TEST(TimestampTest, ZeroTimeAndOutOfRangeYears) {
  struct Case {
    std::string json;
    std::string result;  // "%v" of the decoded value, or the start of the error
  } cases[] = {
      {R"("0001-01-01T00:00:00Z")", "0001-01-01 00:00:00 +0000 UTC"},
      {R"("2026-12-14T05:25:34.5+01:00")", "2026-12-14 04:25:34.5 +0000 UTC"},
      {R"("0001-01-02T00:00:00Z")", "parsing time \"0001-01-02T00:00:00Z\": year outside"},
      {R"("9999-12-31T23:59:59Z")", "parsing time \"9999-12-31T23:59:59Z\": year outside"},
      {R"("soon")", "parsing time \"soon\" as RFC 3339"},
      {"17", "json: cannot unmarshal number"},
  };
  for (const Case& c : cases) {
    Timestamp value;
    Error err = JsonDecode(nlohmann::json::parse(c.json), value);
    const std::string result = err ? err.Text() : ToString(value);
    EXPECT_EQ(result.rfind(c.result, 0), 0u) << c.json << " gave " << result;
  }
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Config logConfig;
    logConfig.FileName = dir_.File("test.log");
    ASSERT_TRUE(log::Create(logConfig).second.ok());
  }

  std::string Script(const std::string& body) {
    const std::string path = dir_.File("platform-agent-core");
    WriteScript(path, body);
    return path;
  }

  static std::string Missing(const std::string& path) {
    return "MissingVersionImplementation for Application : " + path;
  }

  testing::ScopedTempDir dir_;
};

TEST_F(ReaderTest, ProductVersionOfAnAnsweringExecutable) {
  const std::string path = Script(
      R"(test "$*" = Version || exit 9
printf '{"name":"platform-agent-core","product_version":"3.4.5","lastModifiedOn":"0001-01-01T00:00:00Z"} tail')");
  Result<std::string> version = GetExecutableVersion("tx", path);
  ASSERT_TRUE(version.ok()) << version.error().Text();
  EXPECT_EQ(*version, "3.4.5");

  // A relative path is made absolute and cleaned before it runs.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.Path());
  Result<std::string> relative = GetExecutableVersion("tx", "./sub/../platform-agent-core");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative.ok() ? *relative : relative.error().Text(), "3.4.5");
}

TEST_F(ReaderTest, FailingVersionCommandsGiveTheMissingText) {
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"exits non-zero", "echo '{\"product_version\":\"1.0\"}'; exit 3"},
      {"prints nothing", "exit 0"},
      {"prints no record", "echo 'not json'"},
      {"prints a wrong type", "echo '{\"product_version\": 7}'"},
      {"prints megabytes", "head -c 20000000 /dev/zero | tr '\\0' x"},
      {"killed by a signal", "kill -SEGV $$"},
  };
  for (const Case& c : cases) {
    const std::string path = Script(c.body);
    Result<std::string> version = GetExecutableVersion("tx", path);
    ASSERT_TRUE(version.ok()) << c.name;
    EXPECT_EQ(*version, Missing(path)) << c.name;
  }
}

TEST_F(ReaderTest, SlowExecutableIsKilledAtOneSecond) {
  const std::string path = Script("sleep 2\necho '{\"product_version\":\"1.0\"}'");
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> version = GetExecutableVersion("tx", path);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, Missing(path));
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 1900ms);
}

TEST_F(ReaderTest, FailureTexts) {
  const std::string failing = Script("exit 3");
  Result<Version> version = readApplicationVersion(failing, {}, "tx");
  EXPECT_EQ(version.error().Text(), "InvocationFailed for Application : " + failing + ": exit status 3");

  const std::string garbage = Script("printf 'garbage'");
  version = readApplicationVersion(garbage, {}, "tx");
  EXPECT_EQ(version.error().Text().rfind("DeserializationFailed for : garbage: JSONFailedToDeserialize", 0), 0u)
      << version.error().Text();

  const std::string flood = Script("head -c 5000 /dev/zero | tr '\\0' x");
  version = readApplicationVersion(flood, {}, "tx");
  EXPECT_LT(version.error().Text().size(), 1500u);
}

TEST_F(ReaderTest, DirectoryOpensButDoesNotRun) {
  std::filesystem::create_directory(dir_.File("core"));
  Result<std::string> version = GetExecutableVersion("tx", dir_.File("core/"));
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, Missing(dir_.File("core")));
}

TEST_F(ReaderTest, MissingFileIsTheError) {
  Result<std::string> version = GetExecutableVersion("tx", dir_.File("absent"));
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().Text(), "open " + (dir_.File("absent")) + ": no such file or directory");
}

TEST_F(ReaderTest, ComponentCarriesNameAndModificationTime) {
  const std::string path = Script("echo '{\"product_version\":\"2.0\"}'");
  const FileInfo info{"platform-agent-core", kNow, false};
  const Component component = ExecutableVersion(path, info, "tx");
  EXPECT_EQ(Sprintf("%+v", component),
            "{Name:platform-agent-core Version:2.0 IsVendorComponent:false Status: "
            "LastModifiedOn:2026-12-14 04:45:34.123456789 +0000 UTC}");
}

}  // namespace
}  // namespace kestrane::settings::version
