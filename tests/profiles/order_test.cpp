/*
 * Checks how profiles are ranked for one endpoint. getTheMostSpecificTarget gives the level of a
 * target list, and SortProfilesForEndpoint parses each row's JSON details. Rows that fail to parse
 * go into the status map as failures. The rest are ordered from global to endpoint level, oldest
 * modification first within a level. Target builds ExtendedEndpointID values by hand, while Row
 * builds the JSON text the sorter reads, so ranking is tested both directly and through parsing.
 */
#include "profiles/order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/seam.h"

namespace kestrane::profiles {
namespace {

constexpr const char* kEndpoint = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The fourth field is always left empty. An endpoint text, when given, must parse as a UUID, since
// the ParseUUID result is dereferenced without a check.
ExtendedEndpointID Target(std::string partner, std::string client = "", std::string site = "",
                          std::string dynamicGroup = "", std::optional<std::string> endpoint = std::nullopt) {
  ExtendedEndpointID target{std::move(partner), std::move(client), std::move(site), std::nullopt, std::move(dynamicGroup)};
  if (endpoint) target.EndpointID = *ParseUUID(*endpoint);
  return target;
}

// The level a list of targets ranks at.
std::string LevelOf(const std::vector<ExtendedEndpointID>& targets) {
  const EndpointMeta meta = getTheMostSpecificTarget(targets);
  // The checks run from most to least specific and the first match wins, so client is tested
  // before dynamic group, matching the ranking asserted below.
  if (meta.IsEndpointLevel()) return "endpoint";
  if (meta.IsSiteLevel()) return "site";
  if (meta.IsClientLevel()) return "client";
  if (meta.IsDGLevel()) return "dynamic group";
  if (meta.IsPartnerLevel()) return "partner";
  return "none";
}

TEST(OrderTest, TheMostSpecificTargetDecidesTheLevel) {
  const auto partner = Target("P");
  const auto site = Target("P", "C", "S");
  const auto client = Target("P", "C");
  const auto group = Target("P", "", "", "G");
  // List order does not matter: the site wins although the partner comes first and a client comes
  // after it.
  EXPECT_EQ(LevelOf({partner, site, client}), "site") << "a client does not replace a site";
  EXPECT_EQ(LevelOf({client, group}), "client");
  // Both orders give the group, so a group outranks a bare partner whichever is listed first.
  EXPECT_EQ(LevelOf({group, partner}), "dynamic group");
  EXPECT_EQ(LevelOf({partner, group}), "dynamic group");
  EXPECT_EQ(LevelOf({Target("P", "C", "S", "", "00000000-0000-0000-0000-000000000000")}), "site");
  // An endpoint ID with a client but no site does not even rank as client; the target counts for
  // nothing.
  EXPECT_EQ(LevelOf({Target("P", "C", "", "", kEndpoint)}), "none") << "an endpoint without its site";
  EXPECT_EQ(LevelOf({site, Target("P", "C", "S", "", kEndpoint), client}), "endpoint");
  // Without a partner a target ranks nowhere, even with client and site set.
  EXPECT_EQ(LevelOf({Target("", "C", "S")}), "none");
  EXPECT_EQ(LevelOf({}), "none");
}

// A profile row whose text names its targets and modification time.
store::ProfileInstallationStatuses Row(const std::string& id, const std::string& targets, const std::string& modified) {
  store::ProfileInstallationStatuses row;
  row.ProfileID = id;
  // Only targets and modifiedTime vary; the fixed id and empty configurations parse, so a row
  // fails only through those two unless a test overwrites the details.
  row.ProfileDetails = R"({"id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "targets": )" + targets +
                       R"(, "modifiedTime": ")" + modified + R"(", "configurations": []})";
  return row;
}

std::vector<std::string> IDs(const ProfilesByID& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.ProfileID);
  return ids;
}

// Global (no targets) comes first, then partner, client, site and endpoint, each level oldest
// first. partner-old at 07:00:00.5+01:00 is 06:00:00.5Z, so it precedes partner-new at 12:00Z.
TEST(OrderTest, LevelsFromGlobalToEndpointOldestFirst) {
  const std::string site = R"([{"partnerID": "P", "clientID": "C", "siteID": "S"}])";
  const std::string partner = R"([{"partnerID": "P"}])";
  const std::string endpoint =
      R"([{"partnerID": "P", "clientID": "C", "siteID": "S", "endpointID": ")" + std::string(kEndpoint) + R"("}])";
  const std::string client = R"([{"partnerID": "P", "clientID": "C"}])";
  ProfileStatusMap statuses;
  const ProfilesByID ordered = SortProfilesForEndpoint(
      {Row("site", site, "2026-12-01T10:00:00Z"), Row("partner-new", partner, "2026-12-01T12:00:00Z"),
       Row("endpoint", endpoint, "2026-12-01T09:00:00Z"), Row("global", "[]", "2026-12-01T11:00:00Z"),
       Row("client", client, "2026-12-01T08:00:00Z"), Row("partner-old", partner, "2026-12-01T07:00:00.5+01:00")},
      statuses);
  EXPECT_EQ(IDs(ordered), (std::vector<std::string>{"global", "partner-old", "partner-new", "client", "site", "endpoint"}));
  EXPECT_TRUE(statuses.empty());
  using namespace std::chrono;
  // The global row's 11:00Z reads back as an instant on the UTC clock.
  EXPECT_EQ(ordered[0].ModifiedTime, sys_days{2026y / 12 / 1} + 11h);
}

TEST(OrderTest, EqualTimesKeepTheRowOrder) {
  const std::string partner = R"([{"partnerID": "P"}])";
  // Two input orders with identical times each come back unchanged, so equal rows keep their
  // relative order.
  for (const auto& ids : std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"c", "a", "b"}}) {
    ProfilesByID rows;
    for (const auto& id : ids) rows.push_back(Row(id, partner, "2026-12-01T10:00:00Z"));
    ProfileStatusMap statuses;
    EXPECT_EQ(IDs(SortProfilesForEndpoint(rows, statuses)), ids);
  }
}

// Each bad row gets an entry keyed by its ProfileID whose message is the parse error prefixed with
// "ErrUnmarshling, reason : ". The row is dropped from the result while the good row still sorts.
TEST(OrderTest, UnreadableProfilesFailAndTheOthersGoOn) {
  store::ProfileInstallationStatuses longID = Row("long-id", "[]", "2026-12-01T10:00:00Z");
  // Forty hex digits, more than a UUID holds, fails the id and so the whole row.
  longID.ProfileDetails = R"({"id": "0123456789012345678901234567890123456789"})";
  store::ProfileInstallationStatuses empty = Row("empty", "[]", "2026-12-01T10:00:00Z");
  empty.ProfileDetails = "";
  ProfileStatusMap statuses;
  const ProfilesByID ordered = SortProfilesForEndpoint(
      {longID, empty, Row("not-json", "[", "x"), Row("bad-time", "[]", "yesterday"),
       Row("targets-not-list", R"({"partnerID": "P"})", "2026-12-01T10:00:00Z"), Row("fine", "[]", "2026-12-01T10:00:00Z")},
      statuses);
  EXPECT_EQ(IDs(ordered), std::vector<std::string>{"fine"});
  ASSERT_EQ(statuses.size(), 5u);
  EXPECT_EQ(statuses["long-id"].Status, "FAILURE");
  EXPECT_EQ(statuses["long-id"].ErrorMessage.Text(),
            "ErrUnmarshling, reason : invalid JSON UUID \"0123456789012345678901234567890123456789\"");
  EXPECT_EQ(statuses["empty"].ErrorMessage.Text(), "ErrUnmarshling, reason : unexpected end of JSON input");
  EXPECT_EQ(statuses["bad-time"].ErrorMessage.Text(),
            "ErrUnmarshling, reason : parsing time \"yesterday\" as RFC 3339: cannot parse");
  EXPECT_TRUE(statuses["not-json"].ErrorMessage.Text().starts_with("ErrUnmarshling, reason : invalid character")) << statuses["not-json"].ErrorMessage.Text();
  EXPECT_TRUE(statuses["targets-not-list"].ErrorMessage.Text().starts_with("ErrUnmarshling, reason : "));
}

// A row with ten thousand targets still parses and is returned rather than failed.
TEST(OrderTest, TenThousandTargetsAreRead) {
  std::string targets = "[";
  for (int i = 0; i < 10000; ++i) targets += std::string(i ? "," : "") + R"({"partnerID": "P", "clientID": "C"})";
  targets += "]";
  ProfileStatusMap statuses;
  EXPECT_EQ(IDs(SortProfilesForEndpoint({Row("many", targets + "", "2026-12-01T10:00:00Z")}, statuses)),
            std::vector<std::string>{"many"});
}

}  // namespace
}  // namespace kestrane::profiles
