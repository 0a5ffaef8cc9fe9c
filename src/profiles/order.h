// The order in which profiles are applied: from the least specific target (global) to the most
// specific (one endpoint), oldest first within a level, so that more specific and more recent
// profiles are applied last and win.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "profiles/profile.h"
#include "store/records.h"

namespace kestrane::profiles {

// The outcome of one profile, written to its status row at the end of the pass.
struct ProfileStatus {
  std::string ProfileID;
  std::string Status;  // "SUCCESS" or "FAILURE"
  Error ErrorMessage;
};

// Profile identifier (the row's ProfileID) to its outcome.
using ProfileStatusMap = std::map<std::string, ProfileStatus>;

// A target, classified by which of its identifiers are set.
struct EndpointMeta {
  std::string PartnerID;
  std::string ClientID;
  std::string SiteID;
  std::optional<UUID> EndpointID;
  std::string DynamicGroupID;

  EndpointMeta() = default;
  explicit EndpointMeta(const ExtendedEndpointID& target);

  // Partner, client and site set, and an endpoint that is not all zero.
  bool IsEndpointLevel() const;
  // Partner, client and site set; no endpoint.
  bool IsSiteLevel() const;
  // Partner and client set, no site; no endpoint.
  bool IsClientLevel() const;
  // Partner and dynamic group set, no client, no site; no endpoint.
  bool IsDGLevel() const;
  // Partner set, no client, no site; no endpoint. A dynamic-group target is one too.
  bool IsPartnerLevel() const;
};

// The most specific of a profile's targets: the first endpoint-level one, otherwise the last
// of the most specific level met. No target, or none of any level, gives an empty EndpointMeta.
EndpointMeta getTheMostSpecificTarget(const std::vector<ExtendedEndpointID>& targets);

using ProfilesByID = std::vector<store::ProfileInstallationStatuses>;

// Sorts by ModifiedTime, oldest first. Rows with equal times keep their order, so the same
// rows are always applied in the same order.
void sortProfilesByModifiedDate(ProfilesByID& rows);

// The rows in the order their profiles are to be applied: global, partner, dynamic group,
// client, site, endpoint, each level oldest first; every row gets its profile's ModifiedTime.
// A row whose profile cannot be read is left out and gets "FAILURE" with "ErrUnmarshling,
// reason : <error>" in `statuses`; a row whose target is of no level and whose profile is not
// global is left out without a status.
ProfilesByID SortProfilesForEndpoint(const ProfilesByID& rows, ProfileStatusMap& statuses);

}  // namespace kestrane::profiles
