/*
 * Checks the JSON form of a package installation status: encoding keeps the record's field names
 * and writes map keys in sorted order, decoding that text gives back the same record, and a value
 * of the wrong type fails with a message naming the field and leaves the record as it held.
 */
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
  // The keys go in as b then a; the dump below expects a before b.
  p.InstallationVariables = {{"b", "2"}, {"a", "1"}};
  p.TimestampUTC = clock::Time{} + std::chrono::seconds(1797225685);
  const records::OrderedJson json = records::ToJson(p);
  EXPECT_EQ(json["Status"], "INSTALL_SUCCESS");
  EXPECT_EQ(json["InstallationVariables"].dump(), R"({"a":"1","b":"2"})");

  PackageInstallationStatus back;
  const Error err = records::DecodeJsonText(json.dump(), back);
  ASSERT_FALSE(err) << err.Text();
  // Comparing the "%+v" text of both records checks every field at once, the map and the timestamp
  // included.
  EXPECT_EQ(Sprintf("%+v", back), Sprintf("%+v", p));
}

// Each wrong type is refused with the field and the type it needed, and the record keeps what
// it held.
TEST(RecordsJsonTest, WrongTypesAreDecodeErrorsNamingTheField) {
  struct Case {
    std::string_view json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"Status": 5})", "json: cannot unmarshal number into field Status of type string"},
      {R"({"InstallationVariables": {"a": 1}})", "json: cannot unmarshal number into field InstallVariables of type string"},
      {R"({"InstallationVariables": ["a"]})", "json: cannot unmarshal array into field InstallVariables of type map"},
  };
  for (const Case& c : cases) {
    PackageInstallationStatus p;
    // A value the failing decode must not overwrite; each case checks it afterwards.
    p.Status = "INSTALL_SUCCESS";
    EXPECT_EQ(records::DecodeJsonText(c.json, p).Text(), c.error) << c.json;
    EXPECT_EQ(p.Status, "INSTALL_SUCCESS") << c.json;
  }
}

}  // namespace
}  // namespace kestrane::store
