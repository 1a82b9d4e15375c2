/*
 * Finds or creates the profile behind each usable author entry of a paper and keeps the stored
 * profiles up to date. replace_paper_author_rows notes the paper's previous profiles, deletes its
 * author rows, has resolve_author_profile match the new entries, and inserts the outcome. Matching
 * tries the ORCID first, then the OpenAlex id, then the name key. The deletion must come before
 * the matching, because a name profile may be upgraded in place only when no author row refers to
 * it. None of these functions calls with_transaction, so grouping their writes is up to the
 * caller.
 */
#include "db/authors.h"

#include "base/text.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/text_encoding.h"
#include "base/utf8.h"
#include "db/authors_internal.h"
#include "db/index_db.h"
#include "db/names.h"

#include <fmt/core.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <set>

namespace quorval::db {

namespace authors_detail {

// Counts code points and not bytes, since next_code_point moves i past a whole sequence: "é"
// stored in two bytes counts as one. The minimum name length in resolve_author_profile relies on
// this.
std::size_t scalar_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        (void)next_code_point(text, i);
    return count;
}

// Malformed JSON and valid JSON of another shape, such as an object, both give an empty optional.
// The callers in this code turn that into an empty list, so a damaged alias column does not stop
// them.
std::optional<std::vector<std::string>> parse_string_array(std::string_view text)
{
    auto value = json::parse(text);
    if (!value)
        return std::nullopt;
    auto strings = json::decode<std::vector<std::string>>(*value);
    if (!strings)
        return std::nullopt;
    return std::move(*strings);
}

std::string string_array_json(std::span<std::string const> strings)
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json array = Json::array();
    for (auto const& s : strings)
        array.push_back(s);
    return json::to_compact(array);
}

// NULL becomes an empty optional, which is a success. A failed read and a number that does not fit
// are both errors.
IndexResult<std::optional<std::int32_t>> optional_int32_at(Statement const& statement, int column)
{
    auto value = QV_TRY(statement.optional_int64_at(column));
    if (!value)
        return std::optional<std::int32_t>();
    // The range is checked before the cast, which would otherwise change the number silently. For
    // example, 3000000000 is above 2147483647 and is reported with its column and value.
    if (*value < INT32_MIN || *value > INT32_MAX) {
        return std::unexpected(IndexError::sqlite(SQLITE_MISMATCH,
            fmt::format("column {} ({}) holds {}, outside the 32-bit range", column, statement.column_name(column),
                *value)));
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(*value));
}

} // namespace authors_detail

using namespace authors_detail;

// ---------------------------------------------------------------------------
// Tiers, ids and lists

int identity_tier_rank(std::string_view tier)
{
    // The ranks exist only to be compared. An unknown tier gets 0 and so loses to the known ones.
    if (tier == kTierOrcid)
        return 3;
    if (tier == kTierOpenAlex)
        return 2;
    if (tier == kTierName)
        return 1;
    return 0;
}

// The comparison is strict, so the current tier stays on a tie. "name" against "openalex" compares
// 1 with 2 and gives "openalex", while "orcid" against "name" stays "orcid". Passing a weaker
// candidate can therefore never lower a profile.
std::string stronger_identity_tier(std::string_view current, std::string_view candidate)
{
    return std::string(identity_tier_rank(candidate) > identity_tier_rank(current) ? candidate : current);
}

// Time and counter are written in hexadecimal directly after each other: tier "name", time 255 and
// counter 16 give "au_name_ff10". The cast to unsigned keeps a minus sign out of the id.
std::string author_profile_id(std::string_view tier, std::int64_t time_ms, std::uint64_t counter)
{
    return fmt::format("au_{}_{:x}{:x}", tier, static_cast<std::uint64_t>(time_ms), counter);
}

// One sequence for the whole process: profiles created in the same
// millisecond by different universes' threads still get different ids.
static std::atomic<std::uint64_t> g_profile_counter { 0 };

// The order of the calls to take is the order of the result, and the first spelling of an alias is
// the one kept. With the names "Ann Lee" and "A. Lee" and the lists ["ann lee "] and ["Ann B.
// Lee"], the result is "Ann Lee", "A. Lee", "Ann B. Lee".
std::vector<std::string> merge_alias_lists(std::string_view first_name, std::string_view second_name,
                                           std::span<std::string const> a, std::span<std::string const> b)
{
    std::vector<std::string> merged;
    std::set<std::string> seen;
    auto take = [&](std::string_view alias) {
        auto const trimmed = trim_unicode_white_space(alias);
        if (trimmed.empty())
            return;
        // The set holds the lower-case form for comparison, while the list receives the trimmed
        // text in its own case.
        if (seen.insert(text::unicode_lower(trimmed)).second)
            merged.emplace_back(trimmed);
    };
    take(first_name);
    take(second_name);
    for (auto const& alias : a)
        take(alias);
    for (auto const& alias : b)
        take(alias);
    return merged;
}

// ---------------------------------------------------------------------------
// Profile rows

IndexResult<std::string> create_author_profile(Connection& connection, NewAuthorProfile const& profile,
                                               std::int64_t now_ms)
{
    // The atomic increment gives each call its own number even when threads run at once; the first
    // profile of the process gets 1.
    auto id = author_profile_id(profile.identity_tier, now_ms, g_profile_counter.fetch_add(1) + 1);
    // The alias list starts with the display name, so a later add_author_alias with the same name
    // finds it and writes nothing.
    std::string const aliases[] = { profile.display_name };
    QV_TRY(run_statement(connection,
        "INSERT INTO author_profiles(id, display_name, name_key, identity_tier, orcid, openalex_id,"
        " family_name, given_names, aliases_json, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, profile.display_name, profile.name_key, profile.identity_tier, profile.orcid, profile.openalex_id,
        profile.family_name, profile.given_names, string_array_json(aliases), now_ms, now_ms));
    return id;
}

static IndexResult<std::optional<std::string>> profile_holding_openalex_id(Connection& connection,
                                                                           std::string_view openalex_id)
{
    auto statement = QV_TRY(connection.prepare("SELECT id FROM author_profiles WHERE openalex_id = ? LIMIT 1"));
    QV_TRY(statement.bind(1, openalex_id));
    if (!QV_TRY(statement.step()))
        return std::optional<std::string>();
    return std::optional<std::string>(statement.column_text(0));
}

// The OpenAlex id when `profile_id` may take it: no other profile holds it.
// Two profiles can never share one, and refusing it here keeps the paper's
// write alive where the unique index would have failed it.
static IndexResult<std::optional<std::string_view>> openalex_id_free_for(Connection& connection,
                                                                          std::string_view profile_id,
                                                                          std::optional<std::string_view> openalex_id)
{
    if (!openalex_id)
        return std::optional<std::string_view>();
    auto const holder = QV_TRY(profile_holding_openalex_id(connection, *openalex_id));
    // A profile that already holds the id itself also counts as free to take it. The returned view
    // is the caller's own, so it is valid only as long as the text behind the argument.
    if (holder && *holder != profile_id)
        return std::optional<std::string_view>();
    return openalex_id;
}

// Records that an entry was matched to an existing profile: the update time moves, a missing
// OpenAlex id may be filled in, and the spelling is added to the aliases.
IndexResult<void> touch_author_profile(Connection& connection, std::string_view profile_id, std::string_view author,
                                       std::optional<std::string_view> openalex_id, std::int64_t now_ms)
{
    auto const free_id = QV_TRY(openalex_id_free_for(connection, profile_id, openalex_id));
    if (free_id) {
        // COALESCE fills the column only while it is NULL, so a different OpenAlex id already
        // stored there is not replaced.
        QV_TRY(run_statement(connection,
            "UPDATE author_profiles SET openalex_id = COALESCE(openalex_id, ?), updated_at = ? WHERE id = ?",
            *free_id, now_ms, profile_id));
    } else {
        // Reached when the entry brought no OpenAlex id or when another profile holds it; the time
        // is still updated.
        QV_TRY(run_statement(connection, "UPDATE author_profiles SET updated_at = ? WHERE id = ?", now_ms,
            profile_id));
    }
    return add_author_alias(connection, profile_id, author);
}

// Reads the stored list, appends the trimmed alias if it is new and writes the whole list back.
// Blank aliases are ignored, and updated_at is left to the callers.
IndexResult<void> add_author_alias(Connection& connection, std::string_view profile_id, std::string_view alias)
{
    auto const trimmed = trim_unicode_white_space(alias);
    if (trimmed.empty())
        return {};
    std::vector<std::string> aliases;
    {
        // The inner scope ends the reading statement before the UPDATE on the same row runs.
        auto statement = QV_TRY(connection.prepare("SELECT aliases_json FROM author_profiles WHERE id = ?"));
        QV_TRY(statement.bind(1, profile_id));
        if (QV_TRY(statement.step())) {
            // A missing profile or a value that is not text counts as no aliases.
            if (auto text = statement.text_at(0))
                aliases = parse_string_array(*text).value_or(std::vector<std::string>());
        }
    }
    // Only ASCII case is ignored here, so "ANN LEE" matches a stored "Ann Lee". A match returns
    // before any write.
    for (auto const& existing : aliases) {
        if (text::equal_ignoring_ascii_case(existing, trimmed))
            return {};
    }
    aliases.emplace_back(trimmed);
    return run_statement(connection, "UPDATE author_profiles SET aliases_json = ? WHERE id = ?",
        string_array_json(aliases), profile_id);
}

// Sweeps the whole table, but only the "name" tier: profiles pinned by an ORCID or OpenAlex id
// stay even without papers. The inner IS NOT NULL is needed because one NULL in the list would
// keep NOT IN from ever being true.
IndexResult<std::int64_t> prune_orphan_name_profiles(Connection& connection)
{
    QV_TRY(connection.exec("DELETE FROM author_profiles\n"
                           "WHERE identity_tier = 'name'\n"
                           "AND id NOT IN (SELECT DISTINCT author_id FROM authors WHERE author_id IS NOT NULL)"));
    return connection.changes();
}

// The narrow counterpart of the full sweep: it looks only at the given ids, such as those that
// replace_paper_author_rows reports as released. The conditions are tested again in SQL, so an id
// that is pinned or still used by a paper is passed over. With two released name profiles of which
// one appears on another paper, one row is deleted and 1 is returned.
IndexResult<std::int64_t> prune_released_name_profiles(Connection& connection,
                                                       std::span<std::string const> profile_ids)
{
    if (profile_ids.empty())
        return 0;
    // The numbered parameter ?1 appears twice, so a single bind fills both places.
    auto statement = QV_TRY(connection.prepare(
        "DELETE FROM author_profiles WHERE id = ?1 AND identity_tier = 'name'"
        " AND NOT EXISTS (SELECT 1 FROM authors WHERE author_id = ?1)"));
    std::int64_t deleted = 0;
    for (auto const& id : profile_ids) {
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
        // has to come first in each round.
        statement.reset();
        QV_TRY(statement.bind(1, id));
        QV_TRY(statement.step());
        // Added up per step, since changes() covers only the latest DELETE. An id listed twice
        // adds nothing the second time.
        deleted += connection.changes();
    }
    return deleted;
}

// A missing row is a success with an empty optional, which merge_author_profiles turns into its
// "not found" error.
IndexResult<std::optional<AuthorProfileRecord>> read_author_profile(Connection& connection,
                                                                    std::string_view profile_id)
{
    auto statement = QV_TRY(connection.prepare(
        "SELECT display_name, identity_tier, orcid, openalex_id, family_name, given_names,\n"
        "homepage, works_count, cited_by_count, last_known_year,\n"
        "aliases_json, affiliations_json\n"
        "FROM author_profiles WHERE id = ?"));
    QV_TRY(statement.bind(1, profile_id));
    if (!QV_TRY(statement.step()))
        return std::optional<AuthorProfileRecord>();
    // Columns are read by position, so these numbers must change together with the SELECT list.
    // The display name and the tier must be readable text; the optional fields accept NULL.
    AuthorProfileRecord record;
    record.display_name = QV_TRY(statement.text_at(0));
    record.identity_tier = QV_TRY(statement.text_at(1));
    record.orcid = QV_TRY(statement.optional_text_at(2));
    record.openalex_id = QV_TRY(statement.optional_text_at(3));
    record.family_name = QV_TRY(statement.optional_text_at(4));
    record.given_names = QV_TRY(statement.optional_text_at(5));
    record.homepage = QV_TRY(statement.optional_text_at(6));
    record.works_count = QV_TRY(statement.optional_int64_at(7));
    record.cited_by_count = QV_TRY(statement.optional_int64_at(8));
    record.last_known_year = QV_TRY(optional_int32_at(statement, 9));
    // The two JSON columns are treated more leniently than the rest: a value that cannot be read
    // or parsed leaves an empty list and does not fail the read.
    if (auto aliases = statement.text_at(10))
        record.aliases = parse_string_array(*aliases).value_or(std::vector<std::string>());
    if (auto affiliations = statement.text_at(11))
        record.affiliations = parse_affiliations_json(*affiliations).value_or(std::vector<Affiliation>());
    return std::optional<AuthorProfileRecord>(std::move(record));
}

// ---------------------------------------------------------------------------
// Resolution

namespace {

// What resolve_by_orcid has to know about the holder of an OpenAlex id: an empty orcid means that
// the profile can still take the entry's ORCID, and the tier is needed to raise it.
struct PinnedProfile {
    std::string id;
    std::string identity_tier;
    std::optional<std::string> orcid;
};

} // namespace

// An unknown ORCID gives an empty optional and is not an error, which lets the resolver go on to
// its next attempt.
static IndexResult<std::optional<std::string>> profile_with_orcid(Connection& connection, std::string_view orcid)
{
    auto statement = QV_TRY(connection.prepare("SELECT id FROM author_profiles WHERE orcid = ? LIMIT 1"));
    QV_TRY(statement.bind(1, orcid));
    if (!QV_TRY(statement.step()))
        return std::optional<std::string>();
    return std::optional<std::string>(QV_TRY(statement.text_at(0)));
}

// Returns the tier and ORCID along with the id, because the holder may be upgraded and not merely
// recognised.
static IndexResult<std::optional<PinnedProfile>> profile_with_openalex_id(Connection& connection,
                                                                          std::string_view openalex_id)
{
    auto statement = QV_TRY(connection.prepare(
        "SELECT id, identity_tier, orcid FROM author_profiles WHERE openalex_id = ? LIMIT 1"));
    QV_TRY(statement.bind(1, openalex_id));
    if (!QV_TRY(statement.step()))
        return std::optional<PinnedProfile>();
    PinnedProfile profile { QV_TRY(statement.text_at(0)), QV_TRY(statement.text_at(1)),
        QV_TRY(statement.optional_text_at(2)) };
    return std::optional<PinnedProfile>(std::move(profile));
}

// Says which identifier a cluster must lack. The resolver about to write an ORCID or OpenAlex id
// asks for a cluster without one, so the write cannot replace an identifier that is already
// stored; matching by name alone takes Any.
enum class ClusterFilter { Any, WithoutOrcid, WithoutOpenAlexId };

// The oldest "name" cluster of the key; among clusters created in the same
// millisecond, the one inserted first.
static IndexResult<std::optional<std::string>> oldest_name_cluster(Connection& connection, std::string_view name_key,
                                                                   ClusterFilter filter)
{
    std::string_view sql;
    // The three queries share the condition on the "name" tier, so a pinned profile is never
    // returned for a mere match of names.
    switch (filter) {
    case ClusterFilter::Any:
        sql = "SELECT id FROM author_profiles WHERE identity_tier = 'name' AND name_key = ?"
              " ORDER BY created_at ASC, rowid ASC LIMIT 1";
        break;
    case ClusterFilter::WithoutOrcid:
        sql = "SELECT id FROM author_profiles WHERE identity_tier = 'name' AND name_key = ? AND orcid IS NULL"
              " ORDER BY created_at ASC, rowid ASC LIMIT 1";
        break;
    case ClusterFilter::WithoutOpenAlexId:
        sql = "SELECT id FROM author_profiles WHERE identity_tier = 'name' AND name_key = ? AND openalex_id IS NULL"
              " ORDER BY created_at ASC, rowid ASC LIMIT 1";
        break;
    }
    auto statement = QV_TRY(connection.prepare(sql));
    QV_TRY(statement.bind(1, name_key));
    if (!QV_TRY(statement.step()))
        return std::optional<std::string>();
    return std::optional<std::string>(QV_TRY(statement.text_at(0)));
}

static IndexResult<bool> profile_is_referenced(Connection& connection, std::string_view profile_id)
{
    auto statement = QV_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM authors WHERE author_id = ?)"));
    QV_TRY(statement.bind(1, profile_id));
    // EXISTS yields exactly one row, 0 or 1, so there is no need to check whether the step
    // produced a row.
    QV_TRY(statement.step());
    return statement.column_int64(0) != 0;
}

// A name cluster that no paper refers to any more (the paper being rewritten
// has had its rows deleted) can be pinned in place: it keeps its id.
static IndexResult<std::optional<std::string>> unreferenced_cluster(Connection& connection, std::string_view name_key,
                                                                    ClusterFilter filter)
{
    auto cluster = QV_TRY(oldest_name_cluster(connection, name_key, filter));
    // Only the oldest matching cluster is considered. If a paper still uses it, the result is
    // empty and the resolver does not pin it, since that would put the identifier on the authors
    // of other papers too.
    if (cluster && QV_TRY(profile_is_referenced(connection, *cluster)))
        return std::optional<std::string>();
    return cluster;
}

namespace {

// One entry after trimming and normalising. The member trimmed is a view into the caller's
// AuthorEntry, so the entry must outlive this object.
struct EntryNames {
    std::string_view trimmed;
    PersonName person;
    std::optional<std::string> orcid;
    std::optional<std::string> openalex_id;
};

} // namespace

// Leaves both identifiers empty whatever the tier; the resolver that asks for a pinned tier must
// set the matching identifier before creating the row.
static NewAuthorProfile new_profile_for(EntryNames const& entry, std::string_view tier)
{
    return NewAuthorProfile { std::string(entry.trimmed), entry.person.name_key, std::string(tier), std::nullopt,
        std::nullopt, entry.person.family_name, entry.person.given_names };
}

// The view points into the given optional's string, so it must not be used after that string
// changes or goes away.
static std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Requires entry.orcid to be set. It tries in turn the profile with this ORCID, an unused name
// cluster, and the holder of the entry's OpenAlex id, and creates a profile only when none of them
// fits.
static IndexResult<std::string> resolve_by_orcid(Connection& connection, EntryNames const& entry, std::int64_t now_ms)
{
    auto const& orcid = *entry.orcid;
    if (auto found = QV_TRY(profile_with_orcid(connection, orcid))) {
        QV_TRY(touch_author_profile(connection, *found, entry.trimmed, view_of(entry.openalex_id), now_ms));
        return std::move(*found);
    }
    if (auto cluster = QV_TRY(unreferenced_cluster(connection, entry.person.name_key, ClusterFilter::WithoutOrcid))) {
        // If the OpenAlex id belongs to another profile, free_id is empty and is bound as NULL,
        // and COALESCE then leaves the column as it was.
        auto const free_id = QV_TRY(openalex_id_free_for(connection, *cluster, view_of(entry.openalex_id)));
        QV_TRY(run_statement(connection,
            "UPDATE author_profiles SET identity_tier = 'orcid', orcid = ?, openalex_id = COALESCE(openalex_id, ?),"
            " display_name = ?, updated_at = ? WHERE id = ?",
            orcid, free_id, entry.trimmed, now_ms, *cluster));
        // The display name has just been replaced by this entry's spelling, so that spelling must
        // be in the alias list as well.
        QV_TRY(add_author_alias(connection, *cluster, entry.trimmed));
        return std::move(*cluster);
    }
    // The person may already be pinned by the OpenAlex id this entry carries;
    // an "orcid" profile created beside it could not take that id, and the
    // two would split one person.
    std::optional<std::string> openalex_id = entry.openalex_id;
    if (openalex_id) {
        if (auto pinned = QV_TRY(profile_with_openalex_id(connection, *openalex_id))) {
            if (!pinned->orcid) {
                // An "openalex" holder becomes "orcid" here, since rank 3 beats 2. The profile
                // keeps its id, so papers that refer to it follow without a change.
                QV_TRY(run_statement(connection,
                    "UPDATE author_profiles SET identity_tier = ?, orcid = ?, updated_at = ? WHERE id = ?",
                    stronger_identity_tier(pinned->identity_tier, kTierOrcid), orcid, now_ms, pinned->id));
                QV_TRY(add_author_alias(connection, pinned->id, entry.trimmed));
                return std::move(pinned->id);
            }
            // Held by a profile with another ORCID: the ORCID decides, and
            // the id stays with the profile that holds it.
            openalex_id.reset();
        }
    }
    // At this point the OpenAlex id is either absent or held by no profile, so the new row can
    // store it without clashing with the unique index.
    auto profile = new_profile_for(entry, kTierOrcid);
    profile.orcid = orcid;
    profile.openalex_id = std::move(openalex_id);
    return create_author_profile(connection, profile, now_ms);
}

// Requires entry.openalex_id to be set; resolve_author_profile comes here only when there is no
// ORCID. The lookup ignores the tier, so an entry carrying just the OpenAlex id still reaches a
// profile that has since been raised to "orcid".
static IndexResult<std::string> resolve_by_openalex_id(Connection& connection, EntryNames const& entry,
                                                       std::int64_t now_ms)
{
    auto const& openalex_id = *entry.openalex_id;
    if (auto pinned = QV_TRY(profile_with_openalex_id(connection, openalex_id))) {
        // No id is passed on, because the profile was found by holding this very one.
        QV_TRY(touch_author_profile(connection, pinned->id, entry.trimmed, std::nullopt, now_ms));
        return std::move(pinned->id);
    }
    if (auto cluster
        = QV_TRY(unreferenced_cluster(connection, entry.person.name_key, ClusterFilter::WithoutOpenAlexId))) {
        // The column can be set without COALESCE: the filter chose a cluster whose OpenAlex id is
        // NULL, and the lookup above found no other holder. The tier can be written directly,
        // since it rises from "name".
        QV_TRY(run_statement(connection,
            "UPDATE author_profiles SET identity_tier = 'openalex', openalex_id = ?, display_name = ?,"
            " updated_at = ? WHERE id = ?",
            openalex_id, entry.trimmed, now_ms, *cluster));
        QV_TRY(add_author_alias(connection, *cluster, entry.trimmed));
        return std::move(*cluster);
    }
    auto profile = new_profile_for(entry, kTierOpenAlex);
    profile.openalex_id = openalex_id;
    return create_author_profile(connection, profile, now_ms);
}

// Unlike the other two resolvers, this one accepts a cluster that papers already use, so entries
// with the same name key gather in one profile. Pinned profiles are not candidates, which is how a
// name-only profile can come to stand beside a pinned one, as the "ambiguous-name" audit reports.
static IndexResult<std::string> resolve_by_name(Connection& connection, EntryNames const& entry, std::int64_t now_ms)
{
    if (auto cluster = QV_TRY(oldest_name_cluster(connection, entry.person.name_key, ClusterFilter::Any))) {
        QV_TRY(touch_author_profile(connection, *cluster, entry.trimmed, std::nullopt, now_ms));
        return std::move(*cluster);
    }
    return create_author_profile(connection, new_profile_for(entry, kTierName), now_ms);
}

// Entries are handled one at a time and in order, so a later entry can match a profile that an
// earlier one has just created. The result keeps that order but may be shorter than the input, so
// its indexes do not always line up with those of the entries.
IndexResult<std::vector<ResolvedAuthor>> resolve_author_profile(Connection& connection,
                                                                std::span<AuthorEntry const> entries,
                                                                std::int64_t now_ms)
{
    std::vector<ResolvedAuthor> resolved;
    resolved.reserve(entries.size());
    for (auto const& entry : entries) {
        EntryNames names;
        names.trimmed = trim_unicode_white_space(entry.name);
        // A name needs at least two characters after trimming: "X" is dropped without an error,
        // while "Li" goes on to the name split. A name that yields no key is dropped too, since it
        // could not be matched later.
        if (scalar_count(names.trimmed) < 2)
            continue;
        names.person = split_person_name(names.trimmed);
        if (names.person.name_key.empty())
            continue;
        if (entry.orcid)
            names.orcid = normalize_orcid(*entry.orcid);
        if (entry.openalex_id)
            names.openalex_id = normalize_openalex_author_id(*entry.openalex_id);

        std::string profile_id;
        // The normalised identifiers decide the route, not the raw ones: an ORCID that normalises
        // to nothing lets the entry fall through to its OpenAlex id or its name.
        if (names.orcid)
            profile_id = QV_TRY(resolve_by_orcid(connection, names, now_ms));
        else if (names.openalex_id)
            profile_id = QV_TRY(resolve_by_openalex_id(connection, names, now_ms));
        else
            profile_id = QV_TRY(resolve_by_name(connection, names, now_ms));
        resolved.push_back(ResolvedAuthor { std::move(profile_id), std::string(names.trimmed), entry.from_openalex });
    }
    return resolved;
}

IndexResult<std::vector<ResolvedAuthor>> resolve_author_profile(Connection& connection,
                                                                std::span<AuthorEntry const> entries)
{
    // The clock is read once for the whole list, so profiles created in one call share a creation
    // time, and the insertion order then decides which is oldest.
    return resolve_author_profile(connection, entries, unix_now_ms());
}

// Rows without an author_id are skipped, and a profile that appears several times on the paper is
// listed once.
IndexResult<std::vector<std::string>> authors_detail::paper_author_profile_ids(Connection& connection,
                                                                           std::string_view paper_id)
{
    auto previous = QV_TRY(connection.prepare(
        "SELECT DISTINCT author_id FROM authors WHERE paper_id = ? AND author_id IS NOT NULL"));
    QV_TRY(previous.bind(1, paper_id));
    std::vector<std::string> ids;
    while (QV_TRY(previous.step()))
        ids.push_back(previous.column_text(0));
    return ids;
}

IndexResult<PaperAuthorsWritten> replace_paper_author_rows(Connection& connection, std::string_view paper_id,
                                                           std::span<AuthorEntry const> entries, std::int64_t now_ms)
{
    PaperAuthorsWritten written;
    // The previous ids must be collected before the DELETE removes them. A profile that the new
    // rows use again is still in this list, and prune_released_name_profiles spares it because it
    // is referenced.
    written.released_profile_ids = QV_TRY(paper_author_profile_ids(connection, paper_id));
    // With the paper's own rows gone, a name profile used by this paper alone counts as
    // unreferenced, so the resolvers below can pin it and keep its id.
    QV_TRY(run_statement(connection, "DELETE FROM authors WHERE paper_id = ?", paper_id));
    written.authors = QV_TRY(resolve_author_profile(connection, entries, now_ms));
    auto insert = QV_TRY(connection.prepare(
        "INSERT INTO authors(paper_id, position, name, author_id, source)\nVALUES (?, ?, ?, ?, ?)"));
    // Positions count the resolved authors and not the entries, so a dropped name leaves no gap:
    // of three entries with the second dropped, the others get 0 and 1.
    for (std::size_t position = 0; position < written.authors.size(); ++position) {
        auto const& author = written.authors[position];
        // The prepared INSERT is reused for the whole list and must be reset before new values are
        // bound.
        insert.reset();
        QV_TRY(insert.bind_all(paper_id, static_cast<std::int64_t>(position), author.name, author.profile_id,
            std::string_view(author.from_openalex ? "openalex" : "arxiv")));
        QV_TRY(insert.step());
    }
    return written;
}

} // namespace quorval::db
