// The read side of author profiles and the replacement of a paper's author list.
#include "db/authors.h"

#include "base/error.h"
#include "base/json_value.h"
#include "base/utf8.h"
#include "db/authors_internal.h"
#include "db/index_db.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorval::db {

using namespace authors_detail;

namespace {

// A paper's year as the listing needs it: absent, a 32-bit year, or a value
// that does not convert (which makes the profiles on that paper unreadable).
struct PaperYear {
    std::optional<std::int32_t> year;
    bool unreadable = false;
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

struct ProfileTally {
    std::int64_t papers = 0;
    std::optional<std::int32_t> last_year;
    bool unreadable = false;
};

using YearsByPaper = std::unordered_map<std::string, PaperYear, TextHash, std::equal_to<>>;
using TallyByProfile = std::unordered_map<std::string, ProfileTally, TextHash, std::equal_to<>>;

} // namespace

static std::string_view text_view(Statement const& row, int column)
{
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(row.handle(), column));
    if (text == nullptr)
        return {};
    return { text, static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), column)) };
}

static IndexResult<YearsByPaper> read_paper_years(Connection& connection)
{
    auto papers = QV_TRY(connection.prepare("SELECT id, year FROM papers INDEXED BY idx_papers_id_year"));
    YearsByPaper years;
    while (QV_TRY(papers.step())) {
        PaperYear year;
        if (auto value = optional_int32_at(papers, 1))
            year.year = *value;
        else
            year.unreadable = true;
        years.emplace(text_view(papers, 0), year);
    }
    return years;
}

// Authorships come sorted by profile, then paper, so each distinct paper of
// a profile is counted where its id first appears.
static IndexResult<TallyByProfile> tally_profiles(Connection& connection, YearsByPaper const& years)
{
    auto authorships = QV_TRY(connection.prepare(
        "SELECT author_id, paper_id FROM authors INDEXED BY idx_authors_author_paper\n"
        "WHERE author_id IS NOT NULL\n"
        "ORDER BY author_id, paper_id"));
    TallyByProfile tallies;
    ProfileTally* tally = nullptr;
    std::string current_profile;
    std::string current_paper;
    while (QV_TRY(authorships.step())) {
        auto const profile = text_view(authorships, 0);
        auto const paper = text_view(authorships, 1);
        if (tally == nullptr || profile != current_profile) {
            current_profile.assign(profile);
            tally = &tallies[current_profile];
            current_paper.clear();
        } else if (paper == current_paper) {
            continue;
        }
        current_paper.assign(paper);
        ++tally->papers;
        auto const found = years.find(paper);
        if (found == years.end())
            continue; // An appearance on a paper without a row counts, with no year.
        if (found->second.unreadable)
            tally->unreadable = true;
        else if (found->second.year && (!tally->last_year || *found->second.year > *tally->last_year))
            tally->last_year = found->second.year;
    }
    return tallies;
}

// A row whose values do not convert is skipped; a failing step is an error.
static IndexResult<AuthorListItem> author_list_item(Statement const& row)
{
    AuthorListItem item;
    item.id = QV_TRY(row.text_at(0));
    item.display_name = QV_TRY(row.text_at(1));
    item.identity_tier = QV_TRY(row.text_at(2));
    item.orcid = QV_TRY(row.optional_text_at(3));
    item.openalex_id = QV_TRY(row.optional_text_at(4));
    return item;
}

// Grouping every authorship with a join to its paper in SQL costs a paper
// look-up per authorship (over a second at 100,000 papers). The paper years
// and the authorships are instead read once each, in index order, and counted
// here: the same numbers, each row touched once.
IndexResult<std::vector<AuthorListItem>> list_author_profiles(Connection& connection)
{
    auto const years = QV_TRY(read_paper_years(connection));
    auto const tallies = QV_TRY(tally_profiles(connection, years));
    auto profiles = QV_TRY(connection.prepare(
        "SELECT id, display_name, identity_tier, orcid, openalex_id FROM author_profiles"));
    std::vector<AuthorListItem> items;
    while (QV_TRY(profiles.step())) {
        auto item = author_list_item(profiles);
        if (!item)
            continue;
        if (auto const tally = tallies.find(item->id); tally != tallies.end()) {
            if (tally->second.unreadable)
                continue;
            item->paper_count = tally->second.papers;
            item->last_known_year = tally->second.last_year;
        }
        items.push_back(std::move(*item));
    }
    // Byte order of the display names, as SQLite's BINARY collation gives.
    std::stable_sort(items.begin(), items.end(), [](AuthorListItem const& a, AuthorListItem const& b) {
        if (a.paper_count != b.paper_count)
            return a.paper_count > b.paper_count;
        return a.display_name < b.display_name;
    });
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
