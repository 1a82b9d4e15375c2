#include "pipeline/duplicates.h"

#include "base/error.h"
#include "base/json_record.h"
#include "db/index_db.h"
#include "records/identifiers.h"
#include "records/title_similarity.h"
#include "universe/readme_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorval::pipeline {

std::string_view identifier_column_name(IdentifierColumn column)
{
    switch (column) {
    case IdentifierColumn::ArxivId:
        return "arxiv_id";
    case IdentifierColumn::OpenreviewId:
        return "openreview_id";
    case IdentifierColumn::Doi:
        return "doi";
    }
    std::unreachable();
}

bool is_placeholder_title(std::string_view title)
{
    auto const trimmed = universe::trim_white_space(title);
    return trimmed == "Untitled" || trimmed.starts_with("Untitled (doi:");
}

// title_dedup_key lower-cases through ICU, which costs microseconds a title;
// the finder keys every title of the library. For ASCII titles (nearly all)
// the same key comes from one pass over the bytes: lower-case letters and
// digits kept, every other byte a separator, separators at the ends dropped.
static std::string title_key(std::string_view title)
{
    std::string key;
    key.reserve(title.size());
    bool pending_space = false;
    for (char const byte : title) {
        auto const c = static_cast<unsigned char>(byte);
        if (c >= 0x80)
            return records::title_dedup_key(title);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
            if (pending_space)
                key += ' ';
            pending_space = false;
            key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (!key.empty()) {
            pending_space = true;
        }
    }
    return key;
}

// DOIs are case-insensitive over ASCII, and the importers and the index do not
// agree on one case (a DOI typed by hand, one copied from a landing page), so
// an exact comparison would let the same paper in twice. NOCASE cannot use the
// binary index on `doi`, so this one check reads the table; once per import.
static std::string identifier_query(IdentifierColumn column)
{
    std::string sql = "SELECT id, folder_path FROM papers WHERE ";
    sql += identifier_column_name(column);
    sql += column == IdentifierColumn::Doi ? " = ? COLLATE NOCASE LIMIT 1" : " = ? LIMIT 1";
    return sql;
}

static db::IndexResult<std::optional<PaperMatch>> query_paper_by_identifier(db::Connection& connection,
    std::string const& sql, std::string_view value)
{
    auto statement = QV_TRY(connection.prepare(sql));
    QV_TRY(statement.bind(1, value));
    if (!QV_TRY(statement.step()))
        return std::nullopt;
    PaperMatch match;
    match.id = QV_TRY(statement.text_at(0));
    match.folder_path = QV_TRY(statement.text_at(1));
    return match;
}

std::optional<PaperMatch> find_paper_by_identifier(std::filesystem::path const& root, IdentifierColumn column,
    std::string_view value)
{
    auto db = db::open_index_db(root);
    if (!db.has_value())
        return std::nullopt;
    auto const sql = identifier_query(column);
    auto found = (*db)->call(
        [&sql, value](db::Connection& connection) { return query_paper_by_identifier(connection, sql, value); });
    if (!found.has_value())
        return std::nullopt;
    return std::move(*found);
}

static db::IndexResult<std::optional<PaperMatch>> scan_papers_by_title(db::Connection& connection,
    std::string const& wanted_key, std::optional<std::string> const& wanted_family)
{
    auto titles = QV_TRY(connection.prepare("SELECT id, folder_path, title FROM papers WHERE title IS NOT NULL"));
    if (titles.parameter_count() != 0)
        return std::unexpected(db::index_other_error("the title scan takes no parameters"));
    auto first_author
        = QV_TRY(connection.prepare("SELECT name FROM authors WHERE paper_id = ? ORDER BY position ASC LIMIT 1"));
    while (QV_TRY(titles.step())) {
        if (title_key(QV_TRY(titles.text_at(2))) != wanted_key)
            continue;
        auto id = QV_TRY(titles.text_at(0));
        // An existing paper's empty family key still counts as known, unlike
        // the import's: the index holds a first author, only an odd one.
        std::optional<std::string> family;
        first_author.reset();
        QV_TRY(first_author.bind(1, id));
        if (QV_TRY(first_author.step())) {
            if (auto name = QV_TRY(first_author.optional_text_at(0)); name.has_value())
                family = records::author_family_key(*name);
        }
        if (!wanted_family.has_value() || !family.has_value() || *family == *wanted_family)
            return PaperMatch { std::move(id), QV_TRY(titles.text_at(1)) };
    }
    return std::nullopt;
}

std::optional<PaperMatch> find_paper_by_title(std::filesystem::path const& root, std::string_view title,
    std::optional<std::string_view> first_author)
{
    auto db = db::open_index_db(root);
    if (!db.has_value())
        return std::nullopt;
    if (universe::trim_white_space(title).empty() || is_placeholder_title(title))
        return std::nullopt;
    auto const wanted_key = records::title_dedup_key(title);
    if (wanted_key.size() < kMinTitleKeyLength)
        return std::nullopt;
    std::optional<std::string> wanted_family;
    if (first_author.has_value()) {
        if (auto family = records::author_family_key(*first_author); !family.empty())
            wanted_family = std::move(family);
    }
    auto found = (*db)->call([&](db::Connection& connection) {
        return scan_papers_by_title(connection, wanted_key, wanted_family);
    });
    if (!found.has_value())
        return std::nullopt;
    return std::move(*found);
}

static db::IndexResult<std::optional<std::int32_t>> year_at(db::Statement const& row, int column)
{
    auto const year = QV_TRY(row.optional_int64_at(column));
    if (!year.has_value())
        return std::optional<std::int32_t>();
    if (*year < std::numeric_limits<std::int32_t>::min() || *year > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(db::IndexError::other(
            fmt::format("column {} ({}) holds {}, outside the 32-bit range", column, row.column_name(column), *year)));
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(*year));
}

db::IndexResult<std::vector<DuplicateRow>> list_duplicate_rows(db::Connection& connection)
{
    auto statement = QV_TRY(connection.prepare(
        "SELECT p.id, p.title, p.folder_path, p.year,\n"
        "(SELECT a.name FROM authors a\n"
        "WHERE a.paper_id = p.id\n"
        "ORDER BY a.position ASC LIMIT 1),\n"
        "COALESCE(p.imported_at, 0)\n"
        "FROM papers p\n"
        "WHERE p.title IS NOT NULL"));
    std::vector<DuplicateRow> rows;
    while (QV_TRY(statement.step())) {
        DuplicateRow row;
        row.id = QV_TRY(statement.text_at(0));
        row.title = QV_TRY(statement.text_at(1));
        row.folder_path = QV_TRY(statement.text_at(2));
        row.year = QV_TRY(year_at(statement, 3));
        row.first_author = QV_TRY(statement.optional_text_at(4));
        row.imported_at = QV_TRY(statement.int64_at(5));
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

struct KeyedRow {
    DuplicateRow row;
    std::optional<std::string> family_key;
};

struct Cluster {
    std::optional<std::string> family_key;
    std::vector<std::size_t> members; // Indexes into the bucket.
};

} // namespace

static DuplicateCandidate candidate_of(DuplicateRow&& row)
{
    return DuplicateCandidate { std::move(row.id), std::move(row.title), std::move(row.folder_path), row.year,
        std::move(row.first_author) };
}

// Splits one bucket, already in import order, into its groups.
static void split_bucket(std::vector<KeyedRow>& bucket, std::vector<DuplicateGroup>& groups)
{
    std::vector<Cluster> clusters;
    for (std::size_t i = 0; i < bucket.size(); ++i) {
        auto const& family = bucket[i].family_key;
        Cluster* home = nullptr;
        if (family.has_value()) {
            for (auto& cluster : clusters) {
                if (cluster.family_key == family) {
                    home = &cluster;
                    break;
                }
            }
        } else {
            // The largest cluster; among equals the one created last.
            for (auto& cluster : clusters) {
                if (home == nullptr || cluster.members.size() >= home->members.size())
                    home = &cluster;
            }
        }
        if (home == nullptr) {
            clusters.push_back(Cluster { family, {} });
            home = &clusters.back();
        }
        home->members.push_back(i);
    }
    for (auto& cluster : clusters) {
        if (cluster.members.size() < 2)
            continue;
        DuplicateGroup group;
        group.papers.reserve(cluster.members.size());
        for (auto const member : cluster.members)
            group.papers.push_back(candidate_of(std::move(bucket[member].row)));
        groups.push_back(std::move(group));
    }
}

// The Unicode trim walks every character through ICU; a title that starts
// with an ASCII character other than white space or "U" can be neither blank
// nor a placeholder, which settles nearly every title without it.
static bool plainly_not_placeholder(std::string_view title)
{
    if (title.empty())
        return false;
    auto const first = static_cast<unsigned char>(title.front());
    return first < 0x80 && first != 'U' && first != ' ' && !(first >= 0x09 && first <= 0x0d);
}

std::vector<DuplicateGroup> group_duplicates(std::vector<DuplicateRow> rows)
{
    // Most titles are unique: a bucket holds its first row's index only until
    // a second row arrives, so the common case allocates no list per paper.
    std::unordered_map<std::string, std::size_t> bucket_of_key;
    bucket_of_key.reserve(rows.size());
    std::vector<std::vector<std::size_t>> buckets;
    std::vector<std::size_t> first_row;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& title = rows[i].title;
        if (!plainly_not_placeholder(title)
            && (universe::trim_white_space(title).empty() || is_placeholder_title(title)))
            continue;
        auto key = title_key(title);
        // The key is ASCII, so its bytes are its characters.
        if (key.size() < kMinTitleKeyLength)
            continue;
        auto [at, created] = bucket_of_key.try_emplace(std::move(key), buckets.size());
        if (created) {
            buckets.emplace_back();
            first_row.push_back(i);
            continue;
        }
        auto& bucket = buckets[at->second];
        if (bucket.empty())
            bucket.push_back(first_row[at->second]);
        bucket.push_back(i);
    }

    std::vector<DuplicateGroup> groups;
    std::vector<KeyedRow> keyed;
    for (auto const& bucket : buckets) {
        if (bucket.size() < 2)
            continue;
        keyed.clear();
        for (auto const index : bucket) {
            auto& row = rows[index];
            std::optional<std::string> family;
            if (row.first_author.has_value()) {
                if (auto key = records::author_family_key(*row.first_author); !key.empty())
                    family = std::move(key);
            }
            keyed.push_back(KeyedRow { std::move(row), std::move(family) });
        }
        std::stable_sort(keyed.begin(), keyed.end(),
            [](KeyedRow const& a, KeyedRow const& b) { return a.row.imported_at < b.row.imported_at; });
        split_bucket(keyed, groups);
    }

    std::stable_sort(groups.begin(), groups.end(), [](DuplicateGroup const& a, DuplicateGroup const& b) {
        if (a.papers.size() != b.papers.size())
            return a.papers.size() > b.papers.size();
        // std::string compares as unsigned bytes, so this is UTF-8 byte order.
        return a.papers.front().title < b.papers.front().title;
    });
    return groups;
}

Result<std::vector<DuplicateGroup>> find_duplicate_groups(std::filesystem::path const& root)
{
    auto db = db::open_index_db(root);
    if (!db.has_value())
        return std::unexpected(db.error().text());
    auto rows = (*db)->call([](db::Connection& connection) { return list_duplicate_rows(connection); });
    if (!rows.has_value())
        return std::unexpected(rows.error().text());
    return group_duplicates(std::move(*rows));
}

Json duplicate_groups_json(std::span<DuplicateGroup const> groups)
{
    Json answer = Json::array();
    for (auto const& group : groups)
        answer.push_back(json::encode(group));
    return answer;
}

} // namespace quorval::pipeline
