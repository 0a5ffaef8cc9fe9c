// Configuration profiles as the management service defines them: sets of JSON patches for the
// configuration files of agent packages, targeted at a partner, a dynamic group, a client, a
// site or one endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/format/format.h"
#include "common/fields/fields.h"

namespace kestrane::profiles {

// A UUID. Read from a JSON string of at most 36 characters holding 32 hexadecimal digits of
// either case, a hyphen allowed before any digit pair; printed as 36 lower-case characters in
// the groups 8-4-4-4-12.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  bool IsZero() const;
  std::string String() const;
  void FormatTo(std::string& out, const FormatSpec& spec) const;
  bool operator==(const UUID&) const = default;
};

// Fails with "invalid UUID %q" for text of another form.
Result<UUID> ParseUUID(std::string_view text);

// JSON decoding: a string longer than 36 characters fails with "invalid JSON UUID %s" (the JSON
// text), other malformed text as ParseUUID does. An empty string reads as the zero UUID, as an
// absent one would.
Error JsonDecode(const nlohmann::json& j, UUID& out);

// Raw JSON kept as the bytes it was written with.
struct RawJSON {
  std::string bytes;
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};
Error JsonDecode(const nlohmann::json& j, RawJSON& out);

// One target of a profile.
struct ExtendedEndpointID {
  std::string PartnerID;
  std::string ClientID;
  std::string SiteID;
  std::optional<UUID> EndpointID;
  std::string DynamicGroupID;
};

constexpr auto FieldTable(const ExtendedEndpointID*) {
  using records::Field;
  using E = ExtendedEndpointID;
  return records::Table("ExtendedEndpointID", Field{"PartnerID", "partnerID", &E::PartnerID},
                        Field{"ClientID", "clientID", &E::ClientID}, Field{"SiteID", "siteID", &E::SiteID},
                        Field{"EndpointID", "endpointID", &E::EndpointID},
                        Field{"DynamicGroupID", "dynamicGroupID", &E::DynamicGroupID});
}

// One configuration patch of a profile.
struct Delta {
  std::string PackageName;
  std::string Type;
  std::string FileName;  // relative to the agent platform directory
  std::string MinSupportedVersion;
  std::string MaxSupportedVersion;
  std::string Operation;
  RawJSON Patch;  // the JSON patch, its bytes as the profile holds them
};

constexpr auto FieldTable(const Delta*) {
  using records::Field;
  return records::Table("Delta", Field{"PackageName", "packageName", &Delta::PackageName},
                        Field{"Type", "packageType", &Delta::Type}, Field{"FileName", "fileName", &Delta::FileName},
                        Field{"MinSupportedVersion", "minSupportedVersion", &Delta::MinSupportedVersion},
                        Field{"MaxSupportedVersion", "maxSupportedVersion", &Delta::MaxSupportedVersion},
                        Field{"Operation", "operation", &Delta::Operation}, Field{"Patch", "patch", &Delta::Patch});
}

struct Profile {
  std::string PartnerID;  // never read from JSON
  UUID ID;
  std::string Description;
  std::string FeatureName;
  std::string Tag;
  std::vector<ExtendedEndpointID> Targets;
  std::string Condition;
  std::vector<Delta> Deltas;
  std::string ConfigurationTemplate;
  clock::Time CreatedTime{};
  std::string CreatedBy;
  clock::Time ModifiedTime{};
  std::string ModifiedBy;

  // An empty PartnerID or "GLOBAL" in any letter case.
  bool IsGlobal() const;
};

constexpr auto FieldTable(const Profile*) {
  using records::Field;
  using P = Profile;
  return records::Table(
      "Profile", Field{"ID", "id", &P::ID}, Field{"Description", "description", &P::Description},
      Field{"FeatureName", "featureName", &P::FeatureName}, Field{"Tag", "tag", &P::Tag},
      Field{"Targets", "targets", &P::Targets}, Field{"Condition", "condition", &P::Condition},
      Field{"Deltas", "configurations", &P::Deltas},
      Field{"ConfigurationTemplate", "configurationTemplate", &P::ConfigurationTemplate},
      Field{"CreatedTime", "createdTime", &P::CreatedTime}, Field{"CreatedBy", "createdBy", &P::CreatedBy},
      Field{"ModifiedTime", "modifiedTime", &P::ModifiedTime}, Field{"ModifiedBy", "modifiedBy", &P::ModifiedBy});
}

// Reads a profile text (the ProfileDetails column). Every delta's patch keeps its bytes as
// written. Fails on an empty text, text that is not JSON, and values of the wrong form (a bad
// UUID, a bad time, targets that are not a list).
Result<Profile> ParseProfile(std::string_view text);

}  // namespace kestrane::profiles
