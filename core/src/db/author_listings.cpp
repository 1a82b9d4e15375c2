// The read side of author profiles and the replacement of a paper's author list.
#include "db/authors.h"

#include "base/error.h"
#include "base/json_value.h"
#include "base/utf8.h"
#include "db/authors_internal.h"
#include "db/index_db.h"

#include <nlohmann/json.hpp>

namespace quorval::db {

using namespace authors_detail;

// A row whose values do not convert is skipped; a failing step is an error.
static IndexResult<AuthorListItem> author_list_item(Statement const& row)
{
    AuthorListItem item;
    item.id = QV_TRY(row.text_at(0));
    item.display_name = QV_TRY(row.text_at(1));
    item.identity_tier = QV_TRY(row.text_at(2));
    item.orcid = QV_TRY(row.optional_text_at(3));
    item.openalex_id = QV_TRY(row.optional_text_at(4));
    item.paper_count = QV_TRY(row.int64_at(5));
    item.last_known_year = QV_TRY(optional_int32_at(row, 6));
    return item;
}

IndexResult<std::vector<AuthorListItem>> list_author_profiles(Connection& connection)
{
    // Without statistics the planner takes the id index and reads each
    // paper's row for its year; the covering index saves a row read per
    // authorship.
    auto statement = QV_TRY(connection.prepare(
        "SELECT ap.id, ap.display_name, ap.identity_tier, ap.orcid, ap.openalex_id,\n"
        "COUNT(DISTINCT a.paper_id) AS paper_count,\n"
        "MAX(p.year) AS last_year\n"
        "FROM author_profiles ap\n"
        "LEFT JOIN authors a ON a.author_id = ap.id\n"
        "LEFT JOIN papers p INDEXED BY idx_papers_id_year ON p.id = a.paper_id\n"
        "GROUP BY ap.id\n"
        "ORDER BY paper_count DESC, ap.display_name ASC"));
    std::vector<AuthorListItem> items;
    while (QV_TRY(statement.step())) {
        if (auto item = author_list_item(statement))
            items.push_back(std::move(*item));
    }
    return items;
}

IndexResult<std::optional<AuthorProfile>> get_author_profile(Connection& connection, std::string_view profile_id)
{
    auto statement = QV_TRY(connection.prepare(
        "SELECT ap.id, ap.display_name, ap.name_key, ap.identity_tier,\n"
        "ap.orcid, ap.openalex_id, ap.family_name, ap.given_names,\n"
        "ap.aliases_json, ap.affiliations_json, ap.homepage,\n"
        "ap.works_count, ap.cited_by_count, ap.last_known_year,\n"
        "(SELECT COUNT(DISTINCT paper_id) FROM authors WHERE author_id = ap.id) AS paper_count\n"
        "FROM author_profiles ap WHERE ap.id = ?"));
    QV_TRY(statement.bind(1, profile_id));
    if (!QV_TRY(statement.step()))
        return std::optional<AuthorProfile>();
    AuthorProfile profile;
    profile.id = QV_TRY(statement.text_at(0));
    profile.display_name = QV_TRY(statement.text_at(1));
    profile.name_key = QV_TRY(statement.text_at(2));
    profile.identity_tier = QV_TRY(statement.text_at(3));
    profile.orcid = QV_TRY(statement.optional_text_at(4));
    profile.openalex_id = QV_TRY(statement.optional_text_at(5));
    profile.family_name = QV_TRY(statement.optional_text_at(6));
    profile.given_names = QV_TRY(statement.optional_text_at(7));
    auto const aliases = statement.text_at(8);
    profile.aliases = parse_string_array(aliases ? *aliases : "[]").value_or(std::vector<std::string>());
    if (auto affiliations = statement.text_at(9))
        profile.affiliations = parse_affiliations_json(*affiliations).value_or(std::vector<Affiliation>());
    profile.homepage = QV_TRY(statement.optional_text_at(10));
    profile.works_count = QV_TRY(statement.optional_int64_at(11));
    profile.cited_by_count = QV_TRY(statement.optional_int64_at(12));
    profile.last_known_year = QV_TRY(optional_int32_at(statement, 13));
    profile.paper_count = QV_TRY(statement.int64_at(14));
    return std::optional<AuthorProfile>(std::move(profile));
}

static IndexResult<AuthorPaper> author_paper(Statement const& row)
{
    AuthorPaper paper;
    paper.paper_id = QV_TRY(row.text_at(0));
    paper.title = QV_TRY(row.optional_text_at(1));
    paper.year = QV_TRY(optional_int32_at(row, 2));
    paper.arxiv_id = QV_TRY(row.optional_text_at(3));
    paper.doi = QV_TRY(row.optional_text_at(4));
    auto const position = QV_TRY(optional_int32_at(row, 5));
    if (!position)
        return std::unexpected(IndexError::other("NULL position"));
    paper.position = *position;
    paper.raw_name = QV_TRY(row.text_at(6));
    return paper;
}

IndexResult<std::vector<AuthorPaper>> list_author_papers(Connection& connection, std::string_view profile_id)
{
    auto statement = QV_TRY(connection.prepare(
        "SELECT a.paper_id, p.title, p.year, p.arxiv_id, p.doi, a.position, a.name\n"
        "FROM authors a\n"
        "JOIN papers p ON p.id = a.paper_id\n"
        "WHERE a.author_id = ?\n"
        "ORDER BY COALESCE(p.year, 0) DESC, p.title"));
    QV_TRY(statement.bind(1, profile_id));
    std::vector<AuthorPaper> papers;
    while (QV_TRY(statement.step())) {
        if (auto paper = author_paper(statement))
            papers.push_back(std::move(*paper));
    }
    return papers;
}

// Resolution keeps no row for a name it cannot key (a single character);
// here the user typed the list, so every name they gave gets its row and
// position, linked to no profile when resolution gives none.
IndexResult<void> set_paper_authors(Connection& connection, std::string_view paper_id,
                                    std::span<std::string const> names, std::int64_t now_ms)
{
    return with_transaction(connection, [&]() -> IndexResult<void> {
        auto const released = QV_TRY(paper_author_profile_ids(connection, paper_id));
        QV_TRY(run_statement(connection, "DELETE FROM authors WHERE paper_id = ?", paper_id));
        auto insert = QV_TRY(connection.prepare(
            "INSERT INTO authors(paper_id, position, name, author_id, source)\nVALUES (?, ?, ?, ?, 'arxiv')"));
        std::int64_t position = 0;
        for (auto const& name : names) {
            auto const trimmed = trim_unicode_white_space(name);
            if (trimmed.empty())
                continue;
            AuthorEntry const entry { std::string(trimmed), std::nullopt, std::nullopt, false };
            auto const resolved = QV_TRY(resolve_author_profile(connection, std::span(&entry, 1), now_ms));
            std::optional<std::string> profile_id;
            if (!resolved.empty())
                profile_id = resolved.front().profile_id;
            insert.reset();
            QV_TRY(insert.bind_all(paper_id, position++, trimmed, profile_id));
            QV_TRY(insert.step());
        }
        QV_TRY(prune_released_name_profiles(connection, released));
        return {};
    });
}

IndexResult<std::optional<std::string>> paper_folder_path(Connection& connection, std::string_view paper_id)
{
    auto statement = QV_TRY(connection.prepare("SELECT folder_path FROM papers WHERE id = ?"));
    QV_TRY(statement.bind(1, paper_id));
    if (!QV_TRY(statement.step()))
        return std::optional<std::string>();
    return std::optional<std::string>(QV_TRY(statement.text_at(0)));
}

IndexResult<void> set_paper_authors(Connection& connection, std::string_view paper_id,
                                    std::span<std::string const> names)
{
    return set_paper_authors(connection, paper_id, names, unix_now_ms());
}

Json to_json(AuthorListItem const& item)
{
    Json object = Json::object();
    object["id"] = item.id;
    object["displayName"] = item.display_name;
    object["identityTier"] = item.identity_tier;
    object["orcid"] = json::value_or_null(item.orcid);
    object["openalexId"] = json::value_or_null(item.openalex_id);
    object["paperCount"] = item.paper_count;
    object["lastKnownYear"] = json::value_or_null(item.last_known_year);
    return object;
}

Json to_json(AuthorProfile const& profile)
{
    Json object = Json::object();
    object["id"] = profile.id;
    object["displayName"] = profile.display_name;
    object["nameKey"] = profile.name_key;
    object["identityTier"] = profile.identity_tier;
    object["orcid"] = json::value_or_null(profile.orcid);
    object["openalexId"] = json::value_or_null(profile.openalex_id);
    object["familyName"] = json::value_or_null(profile.family_name);
    object["givenNames"] = json::value_or_null(profile.given_names);
    object["aliases"] = Json(profile.aliases);
    Json affiliations = Json::array();
    for (auto const& affiliation : profile.affiliations)
        affiliations.push_back(to_json(affiliation));
    object["affiliations"] = std::move(affiliations);
    object["homepage"] = json::value_or_null(profile.homepage);
    object["worksCount"] = json::value_or_null(profile.works_count);
    object["citedByCount"] = json::value_or_null(profile.cited_by_count);
    object["lastKnownYear"] = json::value_or_null(profile.last_known_year);
    object["paperCount"] = profile.paper_count;
    return object;
}

Json to_json(AuthorPaper const& paper)
{
    Json object = Json::object();
    object["paperId"] = paper.paper_id;
    object["title"] = json::value_or_null(paper.title);
    object["year"] = json::value_or_null(paper.year);
    object["arxivId"] = json::value_or_null(paper.arxiv_id);
    object["doi"] = json::value_or_null(paper.doi);
    object["position"] = paper.position;
    object["rawName"] = paper.raw_name;
    return object;
}

} // namespace quorval::db
