/*
 * Finds the paper that already stands for a Zotero item by looking up normalised keys in three
 * maps. The maps are first filled from database rows, then grown through dedup_register as the run
 * goes on. Stored and looked-up text pass through the same normalisers, and matching depends on
 * that: a key built any other way would miss. Rows and later insertions differ on conflicts: a
 * later row replaces an identifier's holder, an insertion leaves it.
 */
#include "zotero/dedup_index.h"

#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "db/index_db.h"
#include "records/identifiers.h"
#include "records/metadata_yaml.h"
#include "zotero/item_text.h"
#include "zotero/model.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace quorval::zotero {

static constexpr std::string_view kDedupIndexLogTarget = "orvantis_core::fetch::zotero::dedup";

std::size_t ZoteroTitleYearHash::operator()(ZoteroTitleYear const& key) const noexcept
{
    // Both fields that equality compares feed the hash, so equal keys hash alike as the map
    // requires. Mixing in the year lets one title under different years spread over the buckets.
    auto const text = std::hash<std::string> {}(key.key);
    return text ^ (std::hash<std::int32_t> {}(key.year) + 0x9e3779b97f4a7c15ULL + (text << 6) + (text >> 2));
}

// Letters and digits in Unicode's sense: the Alphabetic property or any
// number category, so superscript digits and Roman numerals count too.
static bool dedup_title_char_kept(char32_t c)
{
    auto const code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    auto const type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A separator only sets a flag, and the space is written just before the next kept character. Runs
// of separators therefore collapse, and none is left at either end: " Deep  Learning: A Review!"
// becomes "deep learning a review".
std::string zotero_title_key(std::string_view title)
{
    std::string key;
    key.reserve(title.size());
    bool gap = false;
    for (std::size_t i = 0; i < title.size();) {
        std::size_t const start = i;
        // Moves i past the whole character, which is why the loop has no step of its own and start
        // to i spans the character's bytes.
        char32_t const c = next_code_point(title, i);
        if (!dedup_title_char_kept(c)) {
            gap = true;
            continue;
        }
        if (gap && !key.empty())
            key += ' ';
        gap = false;
        // Other characters keep their original bytes, so "É" and "é" give different keys.
        if (c < 0x80)
            key += text::ascii_lower(static_cast<char>(c));
        else
            key.append(title.substr(start, i - start));
    }
    return key;
}

std::optional<std::int32_t> find_year_in_text(std::string_view text)
{
    auto const digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    if (text.size() < 4)
        return std::nullopt;
    for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
        if (!digit(i) || !digit(i + 1) || !digit(i + 2) || !digit(i + 3))
            continue;
        // Rejects windows inside a longer number: in "20210315" no four digits qualify, while
        // "12/2021" gives 2021.
        if ((i > 0 && digit(i - 1)) || (i + 4 < text.size() && digit(i + 4)))
            continue;
        std::int32_t value = 0;
        for (std::size_t k = i; k < i + 4; ++k)
            value = value * 10 + (text[k] - '0');
        // A value out of range does not end the search: "0999, reprinted 2020" gives 2020.
        if (value >= 1000 && value <= 2999)
            return value;
    }
    return std::nullopt;
}

std::optional<std::string> normalize_doi(std::string_view text)
{
    auto doi = trim_unicode_white_space(text);
    for (std::string_view const prefix : { "https://doi.org/", "http://doi.org/", "doi:" }) {
        while (doi.starts_with(prefix))
            doi.remove_prefix(prefix.size());
    }
    // Removing a prefix can expose a space, as in "doi: 10.1/x".
    doi = trim_unicode_white_space(doi);
    if (doi.empty())
        return std::nullopt;
    // DOIs are case-insensitive, so one letter case makes equal ones compare equal.
    return text::ascii_lower(doi);
}

// The paper ids of the index name folders below the universe root; one that
// is not a single plain name would lead the run to another place.
static bool dedup_id_usable(std::string_view paper_id)
{
    if (records::paper_id_is_folder_name(paper_id))
        return true;
    log::warn(kDedupIndexLogTarget, "zotero: paper id is not a folder name; left out of the duplicate index",
        { log::Field("paper_id", json::quoted_for_message(paper_id)) });
    return false;
}

static void dedup_add_title(ZoteroDedupIndex& index, std::string key, std::int32_t year, std::string_view paper_id)
{
    auto& ids = index.by_title[ZoteroTitleYear { std::move(key), year }];
    // The title lookup needs exactly one id in the list; the same paper listed twice would look
    // like two papers and stop matching.
    if (std::ranges::find(ids, paper_id) == ids.end())
        ids.emplace_back(paper_id);
}

ZoteroDedupIndex build_zotero_dedup_index(std::vector<ZoteroDedupRow> const& rows)
{
    ZoteroDedupIndex index;
    for (auto const& row : rows) {
        if (!dedup_id_usable(row.id))
            continue;
        std::optional<std::int32_t> year;
        // The range is checked before the cast, which would otherwise change the value. A year of
        // 5000000000 with a published text of "2021-03-01" gives 2021, but a year of 0 fits and is
        // kept without reading the published text.
        if (row.year && *row.year >= std::numeric_limits<std::int32_t>::min()
            && *row.year <= std::numeric_limits<std::int32_t>::max())
            year = static_cast<std::int32_t>(*row.year);
        else if (row.published)
            year = find_year_in_text(*row.published);
        if (row.title && year) {
            if (auto key = zotero_title_key(*row.title); !key.empty())
                index.by_title[ZoteroTitleYear { std::move(key), *year }].push_back(row.id);
        }
        if (row.doi) {
            // A blank DOI normalises to nothing and is skipped, so papers without a real DOI do
            // not share an empty key.
            if (auto doi = normalize_doi(*row.doi))
                index.by_doi.insert_or_assign(std::move(*doi), row.id);
        }
        if (row.arxiv_id) {
            if (auto arxiv = records::extract_arxiv_id(*row.arxiv_id))
                index.by_arxiv.insert_or_assign(std::move(*arxiv), row.id);
        }
    }
    return index;
}

Result<ZoteroDedupIndex> load_library_dedup_index(std::filesystem::path const& root)
{
    // A failure to open or to query is returned as an error, not as an empty index, in which no
    // item would find its existing paper.
    auto db = db::open_index_db(root);
    if (!db)
        return std::unexpected(db.error().text());
    auto rows = (*db)->call([](db::Connection& connection) { return db::select_dedup_rows(connection); });
    if (!rows)
        return std::unexpected(rows.error().text());
    return build_zotero_dedup_index(*rows);
}

// The three registration steps shared by items and paper records; every key
// already normalised by the caller.
static void dedup_register(ZoteroDedupIndex& index, std::string_view paper_id, std::optional<std::string> arxiv,
    std::optional<std::string> doi, std::optional<std::string> const& title, std::optional<std::string> const& date)
{
    // The same test as for database rows, so the ids held stay plain folder names however they
    // were added.
    if (!dedup_id_usable(paper_id))
        return;
    // try_emplace leaves an existing entry alone: once a paper holds an identifier, a later
    // insertion cannot take it over.
    if (arxiv)
        index.by_arxiv.try_emplace(std::move(*arxiv), paper_id);
    if (doi)
        index.by_doi.try_emplace(std::move(*doi), paper_id);
    if (title && date) {
        auto key = zotero_title_key(*title);
        auto const year = find_year_in_text(*date);
        if (!key.empty() && year)
            dedup_add_title(index, std::move(key), *year, paper_id);
    }
}

void zotero_dedup_index_insert(ZoteroDedupIndex& index, std::string_view paper_id, ZoteroItem const& item)
{
    // Uses the same arXiv and DOI extraction as zotero_dedup_index_find, so an item inserted here
    // is found again by its own identifiers.
    dedup_register(index, paper_id, zotero_item_arxiv_id(item), item.doi ? normalize_doi(*item.doi) : std::nullopt,
        item.title, item.date);
}

void zotero_dedup_index_insert_paper(ZoteroDedupIndex& index, std::string_view paper_id,
    records::PaperMetadata const& paper)
{
    dedup_register(index, paper_id, paper.arxiv_id ? records::extract_arxiv_id(*paper.arxiv_id) : std::nullopt,
        paper.doi ? normalize_doi(*paper.doi) : std::nullopt, paper.title, paper.published);
}

std::optional<std::string> zotero_dedup_index_get_arxiv(ZoteroDedupIndex const& index, std::string_view arxiv_id)
{
    // The map is keyed by std::string and has no lookup by view, hence the copy.
    if (auto const found = index.by_arxiv.find(std::string(arxiv_id)); found != index.by_arxiv.end())
        return found->second;
    return std::nullopt;
}

std::optional<std::string> zotero_dedup_index_get_doi(ZoteroDedupIndex const& index, std::string_view doi)
{
    if (auto const found = index.by_doi.find(std::string(doi)); found != index.by_doi.end())
        return found->second;
    return std::nullopt;
}

std::optional<std::string> zotero_dedup_index_get_title(ZoteroDedupIndex const& index, ZoteroItem const& item)
{
    if (!item.title || !item.date)
        return std::nullopt;
    auto key = zotero_title_key(*item.title);
    auto const year = find_year_in_text(*item.date);
    if (key.empty() || !year)
        return std::nullopt;
    auto const found = index.by_title.find(ZoteroTitleYear { std::move(key), *year });
    // Two papers titled "Introduction" from 2020 are both listed, and an item with that title and
    // year then matches neither instead of an arbitrary one.
    if (found == index.by_title.end() || found->second.size() != 1)
        return std::nullopt;
    return found->second.front();
}

// An identifier that no paper holds does not end the search: an item with an unknown arXiv id is
// still tried by DOI and then by title, so a title match can return a paper stored without that
// id.
std::optional<std::string> zotero_dedup_index_find(ZoteroDedupIndex const& index, ZoteroItem const& item)
{
    if (auto const arxiv = zotero_item_arxiv_id(item)) {
        if (auto found = zotero_dedup_index_get_arxiv(index, *arxiv))
            return found;
    }
    if (item.doi) {
        if (auto const doi = normalize_doi(*item.doi)) {
            if (auto found = zotero_dedup_index_get_doi(index, *doi))
                return found;
        }
    }
    return zotero_dedup_index_get_title(index, item);
}

} // namespace quorval::zotero
