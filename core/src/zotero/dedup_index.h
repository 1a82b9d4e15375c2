// The duplicate index of one Zotero import or sync run: every paper of the
// universe's index database keyed by arXiv id, by normalised DOI and by title
// key with year, loaded once when the run starts and grown as the run makes
// or links papers, so that neither the library nor the run itself ends up
// with two papers for one work. It is never written anywhere.
//
// Also the text normalisers the whole Zotero area matches with: the DOI form,
// the title key and the year found in a date text.
#pragma once

#include "base/error.h"
#include "db/dedup_queries.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::records {
struct PaperMetadata;
}

namespace quorval::zotero {

struct ZoteroItem;

/// A title key with the year it was published.
struct ZoteroTitleYear {
    std::string key;
    std::int32_t year = 0;

    friend bool operator==(ZoteroTitleYear const&, ZoteroTitleYear const&) = default;
};

struct ZoteroTitleYearHash {
    std::size_t operator()(ZoteroTitleYear const& key) const noexcept;
};

/// Owned by one run and used by one task at a time. Every paper id held is
/// a plain folder name (see records::paper_id_is_folder_name).
struct ZoteroDedupIndex {
    std::unordered_map<std::string, std::string> by_doi;   ///< Normalised DOI to paper id.
    std::unordered_map<std::string, std::string> by_arxiv; ///< Bare arXiv id to paper id.
    /// Several papers may share one title and year; then none of them matches.
    std::unordered_map<ZoteroTitleYear, std::vector<std::string>, ZoteroTitleYearHash> by_title;
};

/// One row of the index database's `papers` table as the index reads it
/// (db::select_dedup_rows).
using ZoteroDedupRow = db::DedupRow;

/// The index of `rows` in their order. A row's year is its `year` column when
/// that fits 32 bits (taken as it is), else the year found in `published`;
/// a row without a year gets no title entry. For a DOI or an arXiv id a later
/// row replaces an earlier one. A row whose id is not a plain folder name is
/// left out (logged): the run would turn it into a path outside the universe.
[[nodiscard]] ZoteroDedupIndex build_zotero_dedup_index(std::vector<ZoteroDedupRow> const& rows);

/// Opens the universe's index database and builds the index from every
/// paper. The error is the database's text; nothing partial is returned.
/// Blocks on the database's thread: run it on the blocking pool.
[[nodiscard]] Result<ZoteroDedupIndex> load_library_dedup_index(std::filesystem::path const& root);

/// Registers `paper_id` under the item's keys: its arXiv id and DOI unless
/// another paper holds them already, and its title key with the year of its
/// `date` unless the paper is listed there. An id that is not a plain folder
/// name is not registered.
void zotero_dedup_index_insert(ZoteroDedupIndex& index, std::string_view paper_id, ZoteroItem const& item);

/// The same for a paper record: its `arxiv_id`, `doi`, and `title` with the
/// year in `published`.
void zotero_dedup_index_insert_paper(ZoteroDedupIndex& index, std::string_view paper_id,
    records::PaperMetadata const& paper);

/// The paper held under the arXiv id, compared exactly.
[[nodiscard]] std::optional<std::string> zotero_dedup_index_get_arxiv(ZoteroDedupIndex const& index,
    std::string_view arxiv_id);
/// The paper held under the DOI, which the caller has normalised.
[[nodiscard]] std::optional<std::string> zotero_dedup_index_get_doi(ZoteroDedupIndex const& index,
    std::string_view doi);
/// The one paper under the item's title key and the year of its `date`;
/// nothing when the item lacks either or two papers share them.
[[nodiscard]] std::optional<std::string> zotero_dedup_index_get_title(ZoteroDedupIndex const& index,
    ZoteroItem const& item);
/// The paper that already holds the item: by arXiv id, else by DOI, else by
/// title and year.
[[nodiscard]] std::optional<std::string> zotero_dedup_index_find(ZoteroDedupIndex const& index,
    ZoteroItem const& item);

/// The DOI trimmed; without its leading "https://doi.org/" prefixes, then
/// its "http://doi.org/" ones, then its "doi:" ones (each removed as often as
/// it repeats, letter case exact); trimmed again and ASCII lower-cased.
/// Nothing when that leaves no text.
[[nodiscard]] std::optional<std::string> normalize_doi(std::string_view text);

/// Letters and digits of any script kept (only A-Z lower-cased), everything
/// else a separator, the words joined by single spaces. Possibly empty.
[[nodiscard]] std::string zotero_title_key(std::string_view title);

/// The first run of exactly four ASCII digits (no digit right before or
/// after) whose value lies in 1000..2999.
[[nodiscard]] std::optional<std::int32_t> find_year_in_text(std::string_view text);

} // namespace quorval::zotero
