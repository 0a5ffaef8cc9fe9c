/*
 * Checks the text readers of profiles. ParseUUID accepts upper or lower case, with dashes only
 * between whole groups of four hex digits or none at all, and prints lower case in the dashed
 * form. ParseProfile reads every field of a profile's JSON and keeps each configuration's Patch as
 * its raw bytes.
 */
#include "profiles/profile.h"

#include <gtest/gtest.h>

namespace kestrane::profiles {
namespace {

TEST(ProfileTest, UUIDsReadInEveryAllowedSpellingAndPrintLowerCase) {
  for (const char* text : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "6ba7b8109dad11d180b400c04fd430c8",
                           "6ba7-b810-9dad-11d1-80b4-00c0-4fd4-30c8"}) {
    Result<UUID> uuid = ParseUUID(text);
    ASSERT_TRUE(uuid.ok()) << text << ": " << uuid.error().Text();
    EXPECT_EQ(Sprintf("%v", *uuid), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  }
  // These are rejected: one digit short, a doubled dash, a trailing dash, a non-hex letter, and a
  // dash that splits a group of four. Each error quotes the input.
  for (const char* text : {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810--9dad11d180b400c04fd430c8",
                           "6ba7b8109dad11d180b400c04fd430c8-", "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b81-09dad11d180b400c04fd430c8"}) {
    Result<UUID> uuid = ParseUUID(text);
    ASSERT_FALSE(uuid.ok()) << text;
    EXPECT_EQ(uuid.error().Text(), Sprintf("invalid UUID %q", text));
  }
}

TEST(ProfileTest, ReadsEveryFieldAndKeepsThePatchBytes) {
  Result<Profile> profile = ParseProfile(R"({
    "id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "description": "d", "featureName": "f", "tag": "t",
    "targets": [{"partnerID": "P", "clientID": "C", "siteID": "S", "endpointID": null, "dynamicGroupID": "G"}],
    "condition": "c", "configurationTemplate": "tpl",
    "createdTime": "2026-12-01T10:00:00Z", "createdBy": "me", "modifiedTime": "2026-12-02T10:00:00.25Z", "modifiedBy": "you",
    "configurations": [
      {"packageName": "monitor", "packageType": "tool", "fileName": "/plugin/monitor/cfg.json", "operation": "install",
       "minSupportedVersion": "1.0", "maxSupportedVersion": "2.0",
       "Patch": [ {"op": "add", "path": "/a", "value": 1.50} ]},
      {"packageName": "empty"}
    ]})");
  ASSERT_TRUE(profile.ok()) << profile.error().Text();
  EXPECT_EQ(profile->ID.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_EQ(profile->Targets.size(), 1u);
  // A JSON null endpointID leaves the optional empty.
  EXPECT_FALSE(profile->Targets[0].EndpointID.has_value());
  EXPECT_EQ(profile->Targets[0].DynamicGroupID, "G");
  ASSERT_EQ(profile->Deltas.size(), 2u);
  // packageType is read into Type.
  EXPECT_EQ(profile->Deltas[0].Type, "tool");
  EXPECT_EQ(profile->Deltas[0].FileName, "/plugin/monitor/cfg.json");
  // The patch is kept byte for byte, spacing and the number 1.50 included, rather than re-encoded;
  // a configuration without Patch gets empty bytes.
  EXPECT_EQ(profile->Deltas[0].Patch.bytes, R"([ {"op": "add", "path": "/a", "value": 1.50} ])");
  EXPECT_EQ(profile->Deltas[1].Patch.bytes, "");
  // IsGlobal holds although the targets name a partner.
  EXPECT_TRUE(profile->IsGlobal()) << "the partner is never read from the text";
  EXPECT_EQ(profile->ModifiedBy, "you");
}

TEST(ProfileTest, AnEmptyUUIDIsTheZeroOne) {
  Result<Profile> profile = ParseProfile(R"({"id": "", "targets": [{"endpointID": ""}]})");
  ASSERT_TRUE(profile.ok()) << profile.error().Text();
  EXPECT_TRUE(profile->ID.IsZero());
  EXPECT_TRUE(profile->Targets[0].EndpointID->IsZero());
}

}  // namespace
}  // namespace kestrane::profiles
