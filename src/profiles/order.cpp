/*
 * Classifies each profile's targets by which identifiers are set and orders the profiles for
 * application. SortProfilesForEndpoint parses each row's profile and takes its most specific
 * target from getTheMostSpecificTarget. It puts the row in one level bucket by that target, then
 * sorts each bucket by modification time and joins the buckets from global to endpoint.
 */
#include "profiles/order.h"

#include <algorithm>
#include <array>

namespace kestrane::profiles {

EndpointMeta::EndpointMeta(const ExtendedEndpointID& target)
    : PartnerID(target.PartnerID),
      ClientID(target.ClientID),
      SiteID(target.SiteID),
      EndpointID(target.EndpointID),
      DynamicGroupID(target.DynamicGroupID) {}

namespace {

// An endpoint identifier that is all zero counts as no endpoint, so such a target with partner,
// client and site set is site level.
bool HasEndpoint(const EndpointMeta& meta) { return meta.EndpointID && !meta.EndpointID->IsZero(); }

}  // namespace

bool EndpointMeta::IsEndpointLevel() const {
  return !PartnerID.empty() && !ClientID.empty() && !SiteID.empty() && HasEndpoint(*this);
}

bool EndpointMeta::IsSiteLevel() const {
  return !PartnerID.empty() && !ClientID.empty() && !SiteID.empty() && !HasEndpoint(*this);
}

bool EndpointMeta::IsClientLevel() const {
  return !PartnerID.empty() && !ClientID.empty() && SiteID.empty() && !HasEndpoint(*this);
}

bool EndpointMeta::IsDGLevel() const {
  return !PartnerID.empty() && ClientID.empty() && SiteID.empty() && !DynamicGroupID.empty() && !HasEndpoint(*this);
}

bool EndpointMeta::IsPartnerLevel() const {
  return !PartnerID.empty() && ClientID.empty() && SiteID.empty() && !HasEndpoint(*this);
}

// For example, targets partner P, client C, site S1, client C2 choose P, then C, then S1. C2 does
// not replace S1, so S1 is returned. A later site target does replace an earlier one.
EndpointMeta getTheMostSpecificTarget(const std::vector<ExtendedEndpointID>& targets) {
  EndpointMeta chosen;
  for (const ExtendedEndpointID& target : targets) {
    const EndpointMeta t(target);
    if (t.IsEndpointLevel()) return t;
    if (t.IsSiteLevel()) chosen = t;
    if (t.IsClientLevel() && !chosen.IsSiteLevel()) chosen = t;
    if (t.IsDGLevel() && !chosen.IsClientLevel() && !chosen.IsSiteLevel()) chosen = t;
    // A dynamic-group target also passes IsPartnerLevel, but by this test chosen is already
    // dynamic group, so it is kept.
    if (t.IsPartnerLevel() && !chosen.IsDGLevel() && !chosen.IsClientLevel() && !chosen.IsSiteLevel()) chosen = t;
  }
  return chosen;
}

void sortProfilesByModifiedDate(ProfilesByID& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.ModifiedTime < b.ModifiedTime; });
}

ProfilesByID SortProfilesForEndpoint(const ProfilesByID& rows, ProfileStatusMap& statuses) {
  enum Level { kGlobal, kPartner, kDynamicGroup, kClient, kSite, kEndpoint, kLevels };
  std::array<ProfilesByID, kLevels> levels;
  for (const auto& row : rows) {
    Result<Profile> profile = ParseProfile(row.ProfileDetails);
    if (!profile.ok()) {
      statuses[row.ProfileID] =
          ProfileStatus{row.ProfileID, "FAILURE", Errorf("ErrUnmarshling, reason : %v", profile.error())};
      continue;
    }
    // The copy carries the profile's own ModifiedTime, which the bucket sort orders by.
    auto ranked = row;
    ranked.ModifiedTime = profile->ModifiedTime;
    const EndpointMeta target = getTheMostSpecificTarget(profile->Targets);
    // Dynamic group is tested before partner, so a dynamic-group target, which is also partner
    // level, lands in its own bucket.
    if (target.IsEndpointLevel()) levels[kEndpoint].push_back(std::move(ranked));
    else if (target.IsSiteLevel()) levels[kSite].push_back(std::move(ranked));
    else if (target.IsClientLevel()) levels[kClient].push_back(std::move(ranked));
    else if (target.IsDGLevel()) levels[kDynamicGroup].push_back(std::move(ranked));
    else if (target.IsPartnerLevel()) levels[kPartner].push_back(std::move(ranked));
    else if (profile->IsGlobal()) levels[kGlobal].push_back(std::move(ranked));
  }
  ProfilesByID ordered;
  // Buckets are joined in enum order, global first, so endpoint-level profiles are applied last.
  for (ProfilesByID& level : levels) {
    sortProfilesByModifiedDate(level);
    for (auto& row : level) ordered.push_back(std::move(row));
  }
  return ordered;
}

}  // namespace kestrane::profiles
