#include <gtest/gtest.h>

#include "common/records/json.h"
#include "store/records.h"

namespace kestrane::store {
namespace {

TEST(RecordsJsonTest, StatusRowsRoundTrip) {
  PackageInstallationStatus p;
  p.ManifestVersion = "1.0";
  p.Name = "plugin";
  p.Status = "INSTALL_SUCCESS";
  p.SkipRestart = true;
  p.InstallationVariables = {{"b", "2"}, {"a", "1"}};
  p.TimestampUTC = clock::Time{} + std::chrono::seconds(1797225685);
  const records::OrderedJson json = records::ToJson(p);
  EXPECT_EQ(json["Status"], "INSTALL_SUCCESS");
  EXPECT_EQ(json["InstallationVariables"].dump(), R"({"a":"1","b":"2"})");

  PackageInstallationStatus back;
  const Error err = records::DecodeJsonText(json.dump(), back);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Sprintf("%+v", back), Sprintf("%+v", p));
}

TEST(RecordsJsonTest, WrongTypesAreDecodeErrors) {
  PackageInstallationStatus p;
  EXPECT_TRUE(records::DecodeJsonText(R"({"Status": 5})", p));
  EXPECT_TRUE(records::DecodeJsonText(R"({"InstallationVariables": {"a": 1}})", p));
  EXPECT_TRUE(records::DecodeJsonText(R"({"InstallationVariables": ["a"]})", p));
}

}  // namespace
}  // namespace kestrane::store
