// The user's tools for author identities the index got wrong: merging two
// profiles of one person, deleting a profile, and an audit listing profiles
// and papers worth a look.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "db/sqlite.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

/// One finding of the audit.
struct AuthorAnomaly {
    std::string kind; ///< "ambiguous-name", "multiple-orcids-same-name", "orphan-orcid" or "mixed-sources".
    std::vector<std::string> author_ids; ///< Profile ids; for "mixed-sources" the one paper id.
    std::string display_name;            ///< For "mixed-sources" the paper's title (its id when it has none).
    std::string detail;                  ///< A sentence for the user.

    friend bool operator==(AuthorAnomaly const&, AuthorAnomaly const&) = default;
};

/// Refuses to merge a profile into itself ("Cannot merge an author into
/// itself."), before any index work starts.
[[nodiscard]] Result<void> check_author_merge_ids(std::string_view keep_id, std::string_view merge_id);

/// In one transaction: profile `keep_id` absorbs profile `merge_id` (the
/// stronger tier, identifiers and facts it lacks, the later last known year,
/// both display names and all aliases, the merged affiliations, every paper
/// appearance), and `merge_id` is deleted. Fails with `Other("Author <id> not
/// found")` for a missing profile (the keep id first), and changes nothing then.
[[nodiscard]] IndexResult<void> merge_author_profiles(Connection& connection, std::string_view keep_id,
                                                      std::string_view merge_id, std::int64_t now_ms);
[[nodiscard]] IndexResult<void> merge_author_profiles(Connection& connection, std::string_view keep_id,
                                                      std::string_view merge_id);

/// In one transaction: the profile's paper appearances lose their
/// attribution (names kept) and the profile is deleted. A missing profile
/// fails with `Other("Author <id> not found")`.
[[nodiscard]] IndexResult<void> delete_author_profile(Connection& connection, std::string_view profile_id);

/// The audit's findings: names shared by name-only and pinned profiles,
/// several ORCIDs under one name, pinned profiles without papers, and (at
/// most 200) papers mixing pinned and name-only authors, in that order.
[[nodiscard]] IndexResult<std::vector<AuthorAnomaly>> find_author_anomalies(Connection& connection);

/// The record with keys "kind", "authorIds", "displayName", "detail".
[[nodiscard]] Json to_json(AuthorAnomaly const& anomaly);

} // namespace quorval::db
