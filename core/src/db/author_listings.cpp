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
#include <cstdint>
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


// Numbers for texts (paper and profile ids), 0, 1, 2, ... in the order they
// are first added, looked up about once per authorship: half a million times
// in a library of 100,000 papers. Node-based maps spend that time in cache
// and TLB misses; here the texts sit in one block and the table is a flat
// array of small slots, open addressing with linear probing.
class TextNumbers {
public:
    void reserve(std::size_t count)
    {
        std::size_t capacity = 16;
        while (capacity < count * 2)
            capacity *= 2;
        m_slots.assign(capacity, Slot {});
        m_entries.reserve(count);
        m_text.reserve(count * 40);
    }

    std::size_t size() const { return m_entries.size(); }

    /// The text's number, or nothing when it was never added.
    std::optional<std::uint32_t> find(std::string_view text) const
    {
        if (m_slots.empty())
            return std::nullopt;
        auto const entry = m_slots[probe(text, TextHash()(text))].entry;
        if (entry == 0)
            return std::nullopt;
        return entry - 1;
    }

    /// The text's number, adding it when new.
    std::uint32_t add(std::string_view text)
    {
        if ((m_entries.size() + 1) * 2 > m_slots.size())
            grow();
        auto const hash = TextHash()(text);
        auto const at = probe(text, hash);
        if (m_slots[at].entry != 0)
            return m_slots[at].entry - 1;
        m_entries.push_back(Entry { m_text.size(), text.size() });
        m_text.append(text);
        m_slots[at] = Slot { static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(m_entries.size()) };
        return static_cast<std::uint32_t>(m_entries.size() - 1);
    }

    std::string_view text(std::uint32_t number) const { return text_of(m_entries[number]); }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t entry = 0; // Number + 1; 0 for an empty slot.
    };
    struct Entry {
        std::size_t offset;
        std::size_t length;
    };

    std::string_view text_of(Entry const& entry) const
    {
        return std::string_view(m_text).substr(entry.offset, entry.length);
    }

    // The slot holding `text`, or the empty slot where it would go.
    std::size_t probe(std::string_view text, std::size_t hash) const
    {
        auto const mask = m_slots.size() - 1;
        for (auto at = hash & mask;; at = (at + 1) & mask) {
            auto const& slot = m_slots[at];
            if (slot.entry == 0)
                return at;
            if (slot.hash == static_cast<std::uint32_t>(hash) && text_of(m_entries[slot.entry - 1]) == text)
                return at;
        }
    }

    void grow()
    {
        std::vector<Slot> old;
        old.swap(m_slots);
        m_slots.assign(std::max<std::size_t>(16, old.size() * 2), Slot {});
        auto const mask = m_slots.size() - 1;
        for (auto const& slot : old) {
            if (slot.entry == 0)
                continue;
            auto at = TextHash()(text_of(m_entries[slot.entry - 1])) & mask;
            while (m_slots[at].entry != 0)
                at = (at + 1) & mask;
            m_slots[at] = slot;
        }
    }

    std::vector<Slot> m_slots;
    std::vector<Entry> m_entries;
    std::string m_text;
};

struct YearsByPaper {
    TextNumbers papers;
    std::vector<PaperYear> years; // By paper number.
};

struct ProfileTallies {
    TextNumbers profiles;
    std::vector<ProfileTally> tallies; // By profile number.
};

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
    YearsByPaper years;
    {
        auto count = QV_TRY(connection.prepare("SELECT COUNT(*) FROM papers"));
        if (QV_TRY(count.step())) {
            auto const papers = static_cast<std::size_t>(std::max<std::int64_t>(0, count.column_int64(0)));
            years.papers.reserve(papers);
            years.years.reserve(papers);
        }
    }
    auto papers = QV_TRY(connection.prepare("SELECT id, year FROM papers INDEXED BY idx_papers_id_year"));
    while (QV_TRY(papers.step())) {
        PaperYear year;
        if (auto value = optional_int32_at(papers, 1))
            year.year = *value;
        else
            year.unreadable = true;
        if (years.papers.add(text_view(papers, 0)) == years.years.size())
            years.years.push_back(year);
    }
    return years;
}

// Authorships are read in table order, where one paper's rows sit together,
// so the paper is looked up once per run of its rows rather than once per
// row. Each (profile, paper) pair is packed into one number and the pairs are
// sorted, which both removes repeats (an author listed twice on one paper)
// and groups them by profile, whatever order the rows came in.
static IndexResult<ProfileTallies> tally_profiles(Connection& connection, YearsByPaper const& years)
{
    // NOT INDEXED: through the (author_id, paper_id) index the rows would come
    // by profile, and every row would need a paper look-up of its own.
    auto authorships = QV_TRY(connection.prepare("SELECT author_id, paper_id FROM authors NOT INDEXED"));
    ProfileTallies result;
    result.profiles.reserve(1024);
    TextNumbers unknown_papers; // Papers without a row: counted, with no year.
    std::vector<std::uint64_t> pairs;
    std::string last_paper;
    std::uint32_t last_paper_number = 0;
    bool have_last = false;
    while (QV_TRY(authorships.step())) {
        if (authorships.column_is_null(0))
            continue;
        auto const profile = text_view(authorships, 0);
        auto const paper = text_view(authorships, 1);
        if (!have_last || paper != last_paper) {
            last_paper.assign(paper);
            have_last = true;
            if (auto const number = years.papers.find(paper))
                last_paper_number = *number;
            else // Numbered after the known papers.
                last_paper_number = static_cast<std::uint32_t>(years.papers.size() + unknown_papers.add(paper));
        }
        pairs.push_back((static_cast<std::uint64_t>(result.profiles.add(profile)) << 32) | last_paper_number);
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    result.tallies.resize(result.profiles.size());
    for (auto const pair : pairs) {
        auto& tally = result.tallies[pair >> 32];
        auto const paper = static_cast<std::uint32_t>(pair);
        ++tally.papers;
        if (paper >= years.years.size())
            continue;
        auto const& year = years.years[paper];
        if (year.unreadable)
            tally.unreadable = true;
        else if (year.year && (!tally.last_year || *year.year > *tally.last_year))
            tally.last_year = year.year;
    }
    return result;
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
        if (auto const number = tallies.profiles.find(item->id)) {
            auto const& tally = tallies.tallies[*number];
            if (tally.unreadable)
                continue;
            item->paper_count = tally.papers;
            item->last_known_year = tally.last_year;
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
