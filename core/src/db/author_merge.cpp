/*
 * Joins two author profiles into one, deletes a profile, and searches the index for identities
 * that look doubtful. Merging and deletion run inside with_transaction: they first move or clear
 * the author_id values in the authors table and then remove the profile row, so no paper row is
 * left pointing at a removed id. The audit only reads. It runs four queries in turn and appends
 * their findings to one vector, which fixes the order of the result.
 */
#include "db/author_merge.h"

#include "db/authors.h"
#include "db/authors_internal.h"
#include "db/index_db.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace quorval::db {

using namespace authors_detail;

// Shared by the early check and by the merge itself, so both refusals carry the same text although
// their error types differ.
static constexpr std::string_view kSelfMergeMessage = "Cannot merge an author into itself.";

// Compares the two ids byte for byte and needs no connection. Whether the profiles exist is found
// out later, when merge_author_profiles reads them.
Result<void> check_author_merge_ids(std::string_view keep_id, std::string_view merge_id)
{
    if (keep_id == merge_id)
        return std::unexpected(std::string(kSelfMergeMessage));
    return {};
}

static IndexError author_not_found(std::string_view id)
{
    return index_other_error("Author " + std::string(id) + " not found");
}

// A present value wins even when it is zero or an empty string: a kept count of 0 against a merged
// 120 stays 0. The merged value is used only where the kept one is absent.
template <class T>
static std::optional<T> first_present(std::optional<T> const& kept, std::optional<T> const& merged)
{
    return kept ? kept : merged;
}

IndexResult<void> merge_author_profiles(Connection& connection, std::string_view keep_id, std::string_view merge_id,
                                        std::int64_t now_ms)
{
    // Merging a profile into itself would delete it; the command refuses
    // first, and this keeps any other caller from losing the profile.
    if (keep_id == merge_id)
        return std::unexpected(index_other_error(std::string(kSelfMergeMessage)));
    // Both profiles are read inside the transaction, so the values computed from them match the
    // rows that the statements below change.
    return with_transaction(connection, [&]() -> IndexResult<void> {
        auto const keep = QV_TRY(read_author_profile(connection, keep_id));
        if (!keep)
            return std::unexpected(author_not_found(keep_id));
        auto const merge = QV_TRY(read_author_profile(connection, merge_id));
        if (!merge)
            return std::unexpected(author_not_found(merge_id));

        auto const tier = stronger_identity_tier(keep->identity_tier, merge->identity_tier);
        std::optional<std::int32_t> last_known_year = first_present(keep->last_known_year, merge->last_known_year);
        // The later year wins when both are known: 2019 and 2023 give 2023. With one known year
        // first_present has already picked it, and with none the column becomes NULL.
        if (keep->last_known_year && merge->last_known_year)
            last_known_year = std::max(*keep->last_known_year, *merge->last_known_year);
        // The kept display name is passed first, so it leads the list, and the merged profile's
        // name lives on as an alias.
        auto const aliases
            = merge_alias_lists(keep->display_name, merge->display_name, keep->aliases, merge->aliases);
        auto const affiliations = merge_affiliation_lists(keep->affiliations, merge->affiliations);

        // The paper rows move while both profiles still exist, so they refer to an existing
        // profile before and after the DELETE.
        QV_TRY(run_statement(connection, "UPDATE authors SET author_id = ? WHERE author_id = ?", keep_id, merge_id));
        // The merged row goes before the kept one takes its identifiers, so
        // the unique indexes never see one identifier twice.
        QV_TRY(run_statement(connection, "DELETE FROM author_profiles WHERE id = ?", merge_id));
        // Values are bound by position, so the arguments must follow the order of the SET columns,
        // with keep_id last for the WHERE. The display_name and name_key columns are not set,
        // which leaves the kept profile under its own name. When both profiles have an ORCID, the
        // kept one stays.
        return run_statement(connection,
            "UPDATE author_profiles SET\n"
            "identity_tier = ?,\n"
            "orcid = ?,\n"
            "openalex_id = ?,\n"
            "family_name = ?,\n"
            "given_names = ?,\n"
            "homepage = ?,\n"
            "works_count = ?,\n"
            "cited_by_count = ?,\n"
            "last_known_year = ?,\n"
            "aliases_json = ?,\n"
            "affiliations_json = ?,\n"
            "updated_at = ?\n"
            "WHERE id = ?",
            tier, first_present(keep->orcid, merge->orcid), first_present(keep->openalex_id, merge->openalex_id),
            first_present(keep->family_name, merge->family_name), first_present(keep->given_names, merge->given_names),
            first_present(keep->homepage, merge->homepage), first_present(keep->works_count, merge->works_count),
            first_present(keep->cited_by_count, merge->cited_by_count), last_known_year, string_array_json(aliases),
            affiliations_json(affiliations), now_ms, keep_id);
    });
}

IndexResult<void> merge_author_profiles(Connection& connection, std::string_view keep_id, std::string_view merge_id)
{
    return merge_author_profiles(connection, keep_id, merge_id, unix_now_ms());
}

IndexResult<void> delete_author_profile(Connection& connection, std::string_view profile_id)
{
    // The paper rows are released before the profile goes. If the profile turns out to be missing,
    // the error ends the transaction as a failure.
    return with_transaction(connection, [&]() -> IndexResult<void> {
        QV_TRY(run_statement(connection, "UPDATE authors SET author_id = NULL WHERE author_id = ?", profile_id));
        QV_TRY(run_statement(connection, "DELETE FROM author_profiles WHERE id = ?", profile_id));
        // The count belongs to the latest statement, so it has to be read directly after the
        // DELETE. Zero means that no profile had this id.
        if (connection.changes() == 0)
            return std::unexpected(author_not_found(profile_id));
        return {};
    });
}

// Cuts at each separator and keeps empty pieces: "12,7" gives "12" and "7", and an empty text
// gives one empty piece. The result therefore has at least one element, which lets the caller use
// front().
static std::vector<std::string> split_on(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    for (;;) {
        auto const at = text.find(separator);
        pieces.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

// Rows whose values do not convert are skipped; the audit goes on.
static IndexResult<void> collect_name_groups(Connection& connection, std::string_view sql, std::string_view kind,
                                             std::vector<AuthorAnomaly>& out,
                                             std::string (*detail)(Statement const&, std::size_t names))
{
    // The query must return the joined ids in column 1 and the joined display names in column 2;
    // further columns are for the detail function.
    auto statement = QV_TRY(connection.prepare(sql));
    while (QV_TRY(statement.step())) {
        auto ids = statement.text_at(1);
        auto names = statement.text_at(2);
        if (!ids || !names)
            continue;
        auto const display_names = split_on(*names, '|');
        auto sentence = detail(statement, display_names.size());
        // An empty sentence is how a detail function asks for the row to be left out.
        if (sentence.empty())
            continue;
        out.push_back(AuthorAnomaly { std::string(kind), split_on(*ids, ','), display_names.front(),
            std::move(sentence) });
    }
    return {};
}

static std::string ambiguous_name_detail(Statement const&, std::size_t names)
{
    auto const pinned = std::max<std::size_t>(names - 1, 1);
    return fmt::format("{} records share this name; {} have ORCID/OpenAlex, the rest are name-only.", names, pinned);
}

// Reads the count from column 3, so it fits only a query that puts COUNT(*) there.
static std::string multiple_orcids_detail(Statement const& row, std::size_t)
{
    auto const count = row.int64_at(3);
    if (!count)
        return {};
    return fmt::format("{} distinct ORCIDs share this name. Likely separate people; verify if uncertain.", *count);
}

IndexResult<std::vector<AuthorAnomaly>> find_author_anomalies(Connection& connection)
{
    std::vector<AuthorAnomaly> anomalies;
    QV_TRY(collect_name_groups(connection,
        "SELECT name_key,\n"
        "GROUP_CONCAT(id),\n"
        "GROUP_CONCAT(display_name, '|'),\n"
        "SUM(CASE WHEN identity_tier = 'name' THEN 1 ELSE 0 END) AS name_only_count,\n"
        "SUM(CASE WHEN identity_tier IN ('orcid','openalex') THEN 1 ELSE 0 END) AS strong_count\n"
        "FROM author_profiles\n"
        "WHERE name_key != ''\n"
        "GROUP BY name_key\n"
        "HAVING name_only_count > 0 AND strong_count > 0",
        "ambiguous-name", anomalies, ambiguous_name_detail));
    // Profiles with an empty name_key are left out, because they would otherwise form one group of
    // unrelated people.
    QV_TRY(collect_name_groups(connection,
        "SELECT name_key,\n"
        "GROUP_CONCAT(id),\n"
        "GROUP_CONCAT(display_name, '|'),\n"
        "COUNT(*) AS cnt\n"
        "FROM author_profiles\n"
        "WHERE orcid IS NOT NULL AND name_key != ''\n"
        "GROUP BY name_key\n"
        "HAVING cnt > 1",
        "multiple-orcids-same-name", anomalies, multiple_orcids_detail));

    {
        // The inner IS NOT NULL matters: with a NULL in the list, NOT IN is never true and no
        // orphan would be found.
        auto orphans = QV_TRY(connection.prepare(
            "SELECT id, display_name FROM author_profiles\n"
            "WHERE identity_tier IN ('orcid','openalex')\n"
            "AND id NOT IN (SELECT DISTINCT author_id FROM authors WHERE author_id IS NOT NULL)"));
        while (QV_TRY(orphans.step())) {
            auto id = orphans.text_at(0);
            auto name = orphans.text_at(1);
            if (!id || !name)
                continue;
            anomalies.push_back(AuthorAnomaly { "orphan-orcid", { std::move(*id) }, std::move(*name),
                "ORCID/OpenAlex record with no attached papers." });
        }
    }

    // An author row without a profile has a NULL tier and adds to neither sum, so it cannot make a
    // paper count as mixed.
    auto mixed = QV_TRY(connection.prepare(
        "SELECT a.paper_id, p.title,\n"
        "SUM(CASE WHEN ap.identity_tier IN ('orcid','openalex') THEN 1 ELSE 0 END) AS strong,\n"
        "SUM(CASE WHEN ap.identity_tier = 'name' THEN 1 ELSE 0 END) AS weak\n"
        "FROM authors a\n"
        "LEFT JOIN author_profiles ap ON ap.id = a.author_id\n"
        "LEFT JOIN papers p ON p.id = a.paper_id\n"
        "GROUP BY a.paper_id\n"
        "HAVING strong > 0 AND weak > 0\n"
        "LIMIT 200"));
    while (QV_TRY(mixed.step())) {
        auto paper_id = mixed.text_at(0);
        auto title = mixed.optional_text_at(1);
        auto strong = mixed.int64_at(2);
        auto weak = mixed.int64_at(3);
        if (!paper_id || !title || !strong || !weak)
            continue;
        // A NULL title is replaced by the paper id, while a title that cannot be read has already
        // skipped the row.
        anomalies.push_back(AuthorAnomaly { "mixed-sources", { *paper_id }, title->value_or(*paper_id),
            fmt::format("{} authors have ORCID/OpenAlex, {} are name-only. Reprocess OpenAlex to resolve.", *strong,
                *weak) });
    }
    return anomalies;
}

Json to_json(AuthorAnomaly const& anomaly)
{
    Json object = Json::object();
    object["kind"] = anomaly.kind;
    object["authorIds"] = Json(anomaly.author_ids);
    object["displayName"] = anomaly.display_name;
    object["detail"] = anomaly.detail;
    return object;
}

} // namespace quorval::db
