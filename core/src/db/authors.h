// Author profiles: every author of every indexed paper is attached to one row
// of `author_profiles`, the record of one person as far as the library can
// tell, pinned by an ORCID iD, by an OpenAlex author id, or only by a name key
// (a "name" cluster, which may mix namesakes until an identifier surfaces).
//
// This header offers the resolution that finds or creates those profiles, the
// affiliations that OpenAlex authorships bring, and the read side the author
// commands answer with. Merging, deleting and auditing are in author_merge.h.
//
// Every function taking a Connection runs on the index connection's thread;
// those that say "inside the caller's transaction" issue no BEGIN or COMMIT.
#pragma once

#include "base/json.h"
#include "db/sqlite.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

inline constexpr std::string_view kTierOrcid = "orcid";
inline constexpr std::string_view kTierOpenAlex = "openalex";
inline constexpr std::string_view kTierName = "name";

/// One author of a paper as handed to resolution, in the paper's order. The
/// identifiers are kept as given (bare or as URLs); resolution normalizes them.
struct AuthorEntry {
    std::string name;
    std::optional<std::string> orcid;
    std::optional<std::string> openalex_id;
    bool from_openalex = false; ///< Came from an OpenAlex authorship, not the paper's own metadata.

    friend bool operator==(AuthorEntry const&, AuthorEntry const&) = default;
};

/// One resolved author: the profile it belongs to and the trimmed name to store.
struct ResolvedAuthor {
    std::string profile_id;
    std::string name;
    bool from_openalex = false;

    friend bool operator==(ResolvedAuthor const&, ResolvedAuthor const&) = default;
};

/// One institution of one person, an element of `affiliations_json`
/// (keys "name", "country", "yearFirst", "yearLast").
struct Affiliation {
    std::string name;
    std::optional<std::string> country;
    std::optional<std::int32_t> year_first;
    std::optional<std::int32_t> year_last;

    friend bool operator==(Affiliation const&, Affiliation const&) = default;
};

/// A profile as the merge reads it.
struct AuthorProfileRecord {
    std::string display_name;
    std::string identity_tier;
    std::optional<std::string> orcid;
    std::optional<std::string> openalex_id;
    std::optional<std::string> family_name;
    std::optional<std::string> given_names;
    std::optional<std::string> homepage;
    std::optional<std::int64_t> works_count;
    std::optional<std::int64_t> cited_by_count;
    std::optional<std::int32_t> last_known_year;
    std::vector<std::string> aliases;
    std::vector<Affiliation> affiliations;

    friend bool operator==(AuthorProfileRecord const&, AuthorProfileRecord const&) = default;
};

/// The fields a new profile starts with.
struct NewAuthorProfile {
    std::string display_name;
    std::string name_key;
    std::string identity_tier;
    std::optional<std::string> orcid;
    std::optional<std::string> openalex_id;
    std::optional<std::string> family_name;
    std::optional<std::string> given_names;
};

// ---------------------------------------------------------------------------
// Tiers, ids and lists (pure)

/// 3 for "orcid", 2 for "openalex", 1 for "name", 0 for any other text.
[[nodiscard]] int identity_tier_rank(std::string_view tier);

/// `candidate` when its rank is strictly higher than `current`'s, else `current`.
[[nodiscard]] std::string stronger_identity_tier(std::string_view current, std::string_view candidate);

/// "au_" + tier + "_" + time in lower-case hex + counter in lower-case hex
/// (tier "name", time 1700000000000, counter 1 give "au_name_18bcfe568001").
[[nodiscard]] std::string author_profile_id(std::string_view tier, std::int64_t time_ms, std::uint64_t counter);

/// The first name, the second name, list A, then list B: each trimmed, blanks
/// dropped, and a spelling dropped when its full Unicode lower-case form was
/// taken already; the first spelling of each stays, in walk order.
[[nodiscard]] std::vector<std::string> merge_alias_lists(std::string_view first_name, std::string_view second_name,
                                                         std::span<std::string const> a,
                                                         std::span<std::string const> b);

// ---------------------------------------------------------------------------
// Resolution (inside the caller's transaction)

/// Finds or creates the profile of each entry and returns one ResolvedAuthor
/// per entry whose trimmed name has at least two characters, in input order.
/// An ORCID finds its profile, takes over an unreferenced name cluster of the
/// same key, or lands on the profile holding the entry's OpenAlex id (when
/// that one has no ORCID yet, raising its tier), else creates an "orcid"
/// profile; an OpenAlex id alone finds, takes over or creates likewise; a
/// bare name joins the oldest name cluster of its key or starts one. An
/// OpenAlex id that another profile already holds is never written to a
/// second profile, so such a paper still resolves. `now_ms` stamps every
/// profile created or touched. The first database error ends it; what was
/// done stays in the caller's transaction.
[[nodiscard]] IndexResult<std::vector<ResolvedAuthor>> resolve_author_profile(Connection& connection,
                                                                            std::span<AuthorEntry const> entries,
                                                                            std::int64_t now_ms);
/// As above with the current time.
[[nodiscard]] IndexResult<std::vector<ResolvedAuthor>> resolve_author_profile(Connection& connection,
                                                                            std::span<AuthorEntry const> entries);

/// Inserts a profile whose aliases hold the display name alone and whose
/// creation and update times are `now_ms`; returns its id. Ids take the next
/// value of one process-wide counter, so ids made in the same millisecond differ.
[[nodiscard]] IndexResult<std::string> create_author_profile(Connection& connection, NewAuthorProfile const& profile,
                                                             std::int64_t now_ms);

/// Sets `updated_at`, gives the profile `openalex_id` when it has none and no
/// other profile holds that id, and records `author` as an alias.
[[nodiscard]] IndexResult<void> touch_author_profile(Connection& connection, std::string_view profile_id,
                                                     std::string_view author,
                                                     std::optional<std::string_view> openalex_id, std::int64_t now_ms);

/// Appends the trimmed `alias` to the profile's aliases unless it is blank or
/// equal to one already there ignoring ASCII letter case. Unparseable stored
/// aliases count as none. A missing profile changes nothing; a database
/// failure is returned. `updated_at` is not touched.
[[nodiscard]] IndexResult<void> add_author_alias(Connection& connection, std::string_view profile_id,
                                                 std::string_view alias);

/// Deletes every "name"-tier profile that no `authors` row refers to; returns
/// how many went. Scans all profiles: use it where rows may have gone anywhere.
[[nodiscard]] IndexResult<std::int64_t> prune_orphan_name_profiles(Connection& connection);

/// Deletes those of `profile_ids` that are "name"-tier profiles no `authors`
/// row refers to; returns how many went. After a write that replaced one
/// paper's rows, the ids those rows held are the only profiles the write can
/// have orphaned, so this gives the same result as the full scan at a cost
/// that does not grow with the library.
[[nodiscard]] IndexResult<std::int64_t> prune_released_name_profiles(Connection& connection,
                                                                     std::span<std::string const> profile_ids);

/// The profile, or nothing when no profile has that id. Unreadable aliases or
/// affiliations read as empty lists; any other column that does not convert
/// is an error.
[[nodiscard]] IndexResult<std::optional<AuthorProfileRecord>> read_author_profile(Connection& connection,
                                                                                std::string_view profile_id);

/// What replacing one paper's author rows did.
struct PaperAuthorsWritten {
    std::vector<ResolvedAuthor> authors;           ///< In position order.
    std::vector<std::string> released_profile_ids; ///< Profiles the paper's previous rows referred to.
};

/// Deletes the paper's `authors` rows, resolves `entries` and writes one row
/// per resolved author (positions from 0, source "openalex" or "arxiv"),
/// inside the caller's transaction. Pruning is left to the caller, who passes
/// `released_profile_ids` to prune_released_name_profiles when done.
[[nodiscard]] IndexResult<PaperAuthorsWritten> replace_paper_author_rows(Connection& connection,
                                                                         std::string_view paper_id,
                                                                         std::span<AuthorEntry const> entries,
                                                                         std::int64_t now_ms);

// ---------------------------------------------------------------------------
// OpenAlex authorships and affiliations

/// Brings one OpenAlex authorship (an object with "author": {"id", "orcid"}
/// and "institutions": [{"display_name", "country_code"}]) into the profile,
/// inside the caller's transaction: ORCID and OpenAlex id when the authorship
/// has them, institutions merged into the affiliations (case-insensitively by
/// name; years widened to `paper_year`), `last_known_year` raised. Parts of
/// the authorship of other shapes contribute nothing. Fails with the database
/// error, for example when another profile holds the authorship's ORCID.
[[nodiscard]] IndexResult<void> apply_openalex_authorship(Connection& connection, std::string_view profile_id,
                                                          Json const& authorship,
                                                          std::optional<std::int32_t> paper_year,
                                                          std::int64_t now_ms);
/// As above with the current time.
[[nodiscard]] IndexResult<void> apply_openalex_authorship(Connection& connection, std::string_view profile_id,
                                                          Json const& authorship,
                                                          std::optional<std::int32_t> paper_year);

/// A then B, keyed by the lower-cased trimmed name (blank names dropped); the
/// first entry of a key keeps its name, later ones fill a missing country and
/// widen the years. Sorted as stored.
[[nodiscard]] std::vector<Affiliation> merge_affiliation_lists(std::span<Affiliation const> a,
                                                               std::span<Affiliation const> b);

/// Sorts as `affiliations_json` is stored: "yearLast" descending (absent as
/// 0), then name ascending in byte order.
void sort_affiliations(std::vector<Affiliation>& affiliations);

/// The affiliations of `affiliations_json`, or nothing when the text is not a
/// JSON array of affiliation records.
[[nodiscard]] std::optional<std::vector<Affiliation>> parse_affiliations_json(std::string_view text);

/// The compact JSON array, optional keys left out when absent.
[[nodiscard]] std::string affiliations_json(std::span<Affiliation const> affiliations);

/// The paper's own authors P, gaining the identifiers of the OpenAlex authors
/// O that share their name key (same position first, then the latest unused
/// match), followed by the OpenAlex authors that matched nobody.
[[nodiscard]] std::vector<AuthorEntry> link_paper_authors_to_profiles(std::span<AuthorEntry const> paper,
                                                                      std::span<AuthorEntry const> openalex);

/// `target` with the ORCID and OpenAlex id of `source` where it has none.
[[nodiscard]] AuthorEntry fill_missing_author_ids(AuthorEntry target, AuthorEntry const& source);

// ---------------------------------------------------------------------------
// Listings and the paper's author list

/// A row of the author list. `last_known_year` is the latest year among the
/// profile's papers.
struct AuthorListItem {
    std::string id;
    std::string display_name;
    std::string identity_tier;
    std::optional<std::string> orcid;
    std::optional<std::string> openalex_id;
    std::int64_t paper_count = 0;
    std::optional<std::int32_t> last_known_year;

    friend bool operator==(AuthorListItem const&, AuthorListItem const&) = default;
};

/// One profile for the front end. `last_known_year` is the profile's column.
struct AuthorProfile {
    std::string id;
    std::string display_name;
    std::string name_key;
    std::string identity_tier;
    std::optional<std::string> orcid;
    std::optional<std::string> openalex_id;
    std::optional<std::string> family_name;
    std::optional<std::string> given_names;
    std::vector<std::string> aliases;
    std::vector<Affiliation> affiliations;
    std::optional<std::string> homepage;
    std::optional<std::int64_t> works_count;
    std::optional<std::int64_t> cited_by_count;
    std::optional<std::int32_t> last_known_year;
    std::int64_t paper_count = 0;

    friend bool operator==(AuthorProfile const&, AuthorProfile const&) = default;
};

/// One appearance of a profile on a paper.
struct AuthorPaper {
    std::string paper_id;
    std::optional<std::string> title;
    std::optional<std::int32_t> year;
    std::optional<std::string> arxiv_id;
    std::optional<std::string> doi;
    std::int32_t position = 0;
    std::string raw_name; ///< The name as stored on that paper's row.

    friend bool operator==(AuthorPaper const&, AuthorPaper const&) = default;
};

/// Every profile with its paper count, most papers first, then by display
/// name. A row that does not convert is skipped; database failures are errors.
[[nodiscard]] IndexResult<std::vector<AuthorListItem>> list_author_profiles(Connection& connection);

/// The profile, or nothing when no profile has that id.
[[nodiscard]] IndexResult<std::optional<AuthorProfile>> get_author_profile(Connection& connection,
                                                                         std::string_view profile_id);

/// The profile's papers, newest year first (papers without a year last), then
/// by title. Appearances on papers without a `papers` row are left out.
[[nodiscard]] IndexResult<std::vector<AuthorPaper>> list_author_papers(Connection& connection,
                                                                     std::string_view profile_id);

/// Replaces the paper's author rows with `names` (blank ones dropped, the
/// rest trimmed, positions from 0 without gaps, source "arxiv"), in one
/// transaction of its own: each name is resolved by name alone, a name
/// resolution cannot key (a single character) keeps its row without a
/// profile, and the name-only profiles the old rows used and no row uses any
/// more are deleted. Nothing checks that the paper exists. On failure the
/// previous list stays.
[[nodiscard]] IndexResult<void> set_paper_authors(Connection& connection, std::string_view paper_id,
                                                  std::span<std::string const> names, std::int64_t now_ms);
[[nodiscard]] IndexResult<void> set_paper_authors(Connection& connection, std::string_view paper_id,
                                                  std::span<std::string const> names);

/// The `folder_path` of the paper's row, or nothing when the index has no such paper.
[[nodiscard]] IndexResult<std::optional<std::string>> paper_folder_path(Connection& connection,
                                                                      std::string_view paper_id);

/// The records as the front end reads them (keys in declared order; absent
/// optional values as null, except inside an affiliation, which leaves them out).
[[nodiscard]] Json to_json(Affiliation const& affiliation);
[[nodiscard]] Json to_json(AuthorListItem const& item);
[[nodiscard]] Json to_json(AuthorProfile const& profile);
[[nodiscard]] Json to_json(AuthorPaper const& paper);

} // namespace quorval::db
