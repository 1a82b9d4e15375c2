#include "pipeline/duplicates.h"

#include "base/error.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "db/dedup_queries.h"
#include "db/index_db.h"
#include "records/identifiers.h"
#include "records/title_similarity.h"
#include "universe/readme_text.h"

#include <algorithm>
#include <functional>
#include <string>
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
    auto const trimmed = trim_unicode_white_space(title);
    return trimmed == "Untitled" || trimmed.starts_with("Untitled (doi:");
}

// title_dedup_key lower-cases through ICU, which costs microseconds a title;
// the finder keys every title of the library. For ASCII titles (nearly all)
// the same key comes from one pass over the bytes: lower-case letters and
// digits kept, every other byte a separator, separators at the ends dropped.
static void append_title_key(std::string_view title, std::string& out)
{
    // A key is never longer than its title: write in place, then cut.
    auto const start = out.size();
    out.resize(start + title.size());
    char* const begin = out.data() + start;
    char* end = begin;
    bool pending_space = false;
    for (char const byte : title) {
        auto const c = static_cast<unsigned char>(byte);
        if (c >= 0x80) {
            out.resize(start);
            out += records::title_dedup_key(title);
            return;
        }
        bool const upper = c >= 'A' && c <= 'Z';
        if (upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (pending_space)
                *end++ = ' ';
            pending_space = false;
            *end++ = static_cast<char>(upper ? c - 'A' + 'a' : c);
        } else if (end != begin) {
            pending_space = true;
        }
    }
    out.resize(start + static_cast<std::size_t>(end - begin));
}

static std::string title_key(std::string_view title)
{
    std::string key;
    key.reserve(title.size());
    append_title_key(title, key);
    return key;
}

static std::optional<PaperMatch> paper_match_of(std::optional<db::PaperIdFolder>&& found)
{
    if (!found.has_value())
        return std::nullopt;
    return PaperMatch { std::move(found->id), std::move(found->folder_path) };
}

// DOIs are case-insensitive over ASCII, and the importers and the index do not
// agree on one case (a DOI typed by hand, one copied from a landing page), so
// an exact comparison would let the same paper in twice. Once per import.
std::optional<PaperMatch> find_paper_by_identifier(std::filesystem::path const& root, IdentifierColumn column,
    std::string_view value)
{
    auto db = db::open_index_db(root);
    if (!db.has_value())
        return std::nullopt;
    auto const comparison
        = column == IdentifierColumn::Doi ? db::IdentifierComparison::IgnoreAsciiCase : db::IdentifierComparison::Exact;
    auto found = (*db)->call([column, comparison, value](db::Connection& connection) {
        return db::find_paper_by_identifier_column(connection, identifier_column_name(column), comparison, value);
    });
    if (!found.has_value())
        return std::nullopt;
    return paper_match_of(std::move(*found));
}

static db::IndexResult<std::optional<PaperMatch>> scan_papers_by_title(db::Connection& connection,
    std::string const& wanted_key, std::optional<std::string> const& wanted_family)
{
    auto found = QV_TRY(db::find_titled_paper(
        connection, [&](std::string const& title) { return title_key(title) == wanted_key; },
        [&](std::optional<std::string> const& first_author) {
            // An existing paper's empty family key still counts as known, unlike
            // the import's: the index holds a first author, only an odd one.
            std::optional<std::string> family;
            if (first_author.has_value())
                family = records::author_family_key(*first_author);
            return !wanted_family.has_value() || !family.has_value() || *family == *wanted_family;
        }));
    return paper_match_of(std::move(found));
}

std::optional<PaperMatch> find_paper_by_title(std::filesystem::path const& root, std::string_view title,
    std::optional<std::string_view> first_author)
{
    auto db = db::open_index_db(root);
    if (!db.has_value())
        return std::nullopt;
    if (trim_unicode_white_space(title).empty() || is_placeholder_title(title))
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

// The keys of all rows go into one buffer and an open-addressing table over
// it finds each key's first row, so keying a library allocates no string or
// node per paper. Rows of one key are chained in input order, and buckets
// come in the order their keys first appear.
template <class TitleAt>
static std::vector<std::vector<std::size_t>> bucket_by_title_key(std::size_t count, TitleAt const& title_at)
{
    struct Keyed {
        std::size_t row;
        std::size_t at;
        std::size_t size;
        std::size_t hash = 0;
        std::size_t next = 0; ///< The next entry of the same key, 0 for none (entry 0 is always a first).
        std::size_t last = 0; ///< On a key's first entry: its last one so far.
        std::size_t members = 1;
    };
    std::string keys;
    std::vector<Keyed> keyed;
    keyed.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view const title = title_at(i);
        if (!plainly_not_placeholder(title)
            && (trim_unicode_white_space(title).empty() || is_placeholder_title(title)))
            continue;
        auto const at = keys.size();
        append_title_key(title, keys);
        // The key is ASCII, so its bytes are its characters.
        if (keys.size() - at < kMinTitleKeyLength) {
            keys.resize(at);
            continue;
        }
        keyed.push_back(Keyed { i, at, keys.size() - at });
    }

    std::string_view const all(keys);
    auto const key_of = [all](Keyed const& k) { return all.substr(k.at, k.size); };
    std::size_t capacity = 16;
    while (capacity < keyed.size() * 2)
        capacity *= 2;
    std::vector<std::size_t> slots(capacity, 0); // A key's first entry + 1; 0 when free.
    std::vector<std::size_t> firsts;
    std::hash<std::string_view> const hash;
    for (std::size_t k = 0; k < keyed.size(); ++k) {
        auto& entry = keyed[k];
        auto const key = key_of(entry);
        entry.hash = hash(key);
        auto slot = entry.hash & (capacity - 1);
        while (slots[slot] != 0) {
            auto& first = keyed[slots[slot] - 1];
            if (first.hash == entry.hash && key_of(first) == key)
                break;
            slot = (slot + 1) & (capacity - 1);
        }
        if (slots[slot] == 0) {
            slots[slot] = k + 1;
            entry.last = k;
            firsts.push_back(k);
            continue;
        }
        auto& first = keyed[slots[slot] - 1];
        keyed[first.last].next = k;
        first.last = k;
        ++first.members;
    }

    std::vector<std::vector<std::size_t>> buckets;
    for (auto const f : firsts) {
        if (keyed[f].members < 2)
            continue;
        auto& bucket = buckets.emplace_back();
        bucket.reserve(keyed[f].members);
        for (auto k = f;; k = keyed[k].next) {
            bucket.push_back(keyed[k].row);
            if (keyed[k].next == 0)
                break;
        }
    }
    return buckets;
}

std::vector<std::vector<std::size_t>> duplicate_buckets(std::span<DuplicateRow const> rows)
{
    return bucket_by_title_key(rows.size(), [rows](std::size_t i) { return std::string_view(rows[i].title); });
}

std::vector<DuplicateGroup> split_duplicate_buckets(std::vector<DuplicateRow> rows,
    std::span<std::vector<std::size_t> const> buckets)
{
    std::vector<DuplicateGroup> groups;
    std::vector<KeyedRow> keyed;
    for (auto const& bucket : buckets) {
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

std::vector<DuplicateGroup> group_duplicates(std::vector<DuplicateRow> rows)
{
    auto const buckets = duplicate_buckets(rows);
    return split_duplicate_buckets(std::move(rows), buckets);
}

namespace {

// One titled paper as the scan reads it. Its id, title and folder lie back to
// back in the scan's buffer: one growing buffer instead of three strings a
// paper, most of which would be dropped as soon as the titles are keyed.
struct ScannedPaper {
    std::int64_t rowid = 0;
    std::size_t at = 0;
    std::size_t id_size = 0;
    std::size_t title_size = 0;
    std::size_t folder_size = 0;
    std::optional<std::int32_t> year;
    std::int64_t imported_at = 0;
};

struct TitleScan {
    std::string text;
    std::vector<ScannedPaper> papers;

    std::string_view id(ScannedPaper const& p) const { return std::string_view(text).substr(p.at, p.id_size); }
    std::string_view title(ScannedPaper const& p) const
    {
        return std::string_view(text).substr(p.at + p.id_size, p.title_size);
    }
    std::string_view folder(ScannedPaper const& p) const
    {
        return std::string_view(text).substr(p.at + p.id_size + p.title_size, p.folder_size);
    }
};

} // namespace

// Every titled paper, in the covering index's order rather than the table's.
static db::IndexResult<TitleScan> scan_titled_papers(db::Connection& connection)
{
    TitleScan scan;
    QV_TRY(db::scan_titled_papers(connection, [&scan](db::TitledPaperView const& row) {
        ScannedPaper paper;
        paper.rowid = row.rowid;
        paper.year = row.year;
        paper.imported_at = row.imported_at;
        paper.at = scan.text.size();
        paper.id_size = row.id.size();
        paper.title_size = row.title.size();
        paper.folder_size = row.folder_path.size();
        scan.text.append(row.id).append(row.title).append(row.folder_path);
        scan.papers.push_back(paper);
    }));
    return scan;
}

// Only the papers that share a title key with another are asked for their
// first author: nearly every paper is alone in its bucket.
static db::IndexResult<void> read_first_authors(db::Connection& connection, std::span<DuplicateRow> rows)
{
    auto query = QV_TRY(db::FirstAuthorQuery::prepare(connection));
    for (auto& row : rows) {
        row.first_author.reset();
        row.first_author = QV_TRY(query.name_of(row.id));
    }
    return {};
}

static db::IndexResult<DuplicateRows> read_duplicate_rows_now(db::Connection& connection)
{
    auto const scan = QV_TRY(scan_titled_papers(connection));
    // Keyed in scan order, which reads the buffer front to back. Ties in the
    // answer (equal import times in a bucket) follow the table's row order,
    // so each bucket, and the list of them, is then put in rowid order: the
    // buckets the table's order would have given.
    auto buckets = bucket_by_title_key(scan.papers.size(),
        [&scan](std::size_t i) { return scan.title(scan.papers[i]); });
    auto const rowid_of = [&scan](std::size_t i) { return scan.papers[i].rowid; };
    for (auto& bucket : buckets)
        std::sort(bucket.begin(), bucket.end(), [&](auto a, auto b) { return rowid_of(a) < rowid_of(b); });
    std::sort(buckets.begin(), buckets.end(),
        [&](auto const& a, auto const& b) { return rowid_of(a.front()) < rowid_of(b.front()); });
    DuplicateRows read;
    for (auto& bucket : buckets) {
        for (auto& index : bucket) {
            auto const& paper = scan.papers[index];
            read.rows.push_back(DuplicateRow { std::string(scan.id(paper)), std::string(scan.title(paper)),
                std::string(scan.folder(paper)), paper.year, std::nullopt, paper.imported_at });
            index = read.rows.size() - 1;
        }
    }
    read.buckets = std::move(buckets);
    QV_TRY(read_first_authors(connection, read.rows));
    return read;
}

// One read transaction, so the titles and the first authors come from one
// state of the index even when a write lands between the two reads.
db::IndexResult<DuplicateRows> read_duplicate_rows(db::Connection& connection)
{
    return db::with_transaction(connection, [&connection] { return read_duplicate_rows_now(connection); });
}

Result<std::vector<DuplicateGroup>> find_duplicate_groups(std::filesystem::path const& root)
{
    auto db = db::open_index_db(root);
    if (!db.has_value())
        return std::unexpected(db.error().text());
    auto read = (*db)->call([](db::Connection& connection) { return read_duplicate_rows(connection); });
    if (!read.has_value())
        return std::unexpected(read.error().text());
    return split_duplicate_buckets(std::move(read->rows), read->buckets);
}

Json duplicate_groups_json(std::span<DuplicateGroup const> groups)
{
    Json answer = Json::array();
    for (auto const& group : groups)
        answer.push_back(json::encode(group));
    return answer;
}

} // namespace quorval::pipeline
