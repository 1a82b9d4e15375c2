// Papers the library holds twice. The checks an import makes before it
// creates a paper folder: does the library already hold a paper with this
// identifier, or with this title and first author? Both answer from the
// universe's index alone. A check that cannot be carried out answers "no
// match": an import is never refused because its duplicate check failed, and
// nothing is logged. And the duplicate finder, which lists the groups of
// papers already in the library that share a title key and a first author's
// family name, by the same keys.
#pragma once

#include "base/json_record_fields.h"
#include "db/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::pipeline {

/// The identifier columns of the index a paper can be recognised by.
enum class IdentifierColumn { ArxivId, OpenreviewId, Doi };

/// The column's name in the `papers` table: "arxiv_id", "openreview_id", "doi".
[[nodiscard]] std::string_view identifier_column_name(IdentifierColumn column);

/// An existing paper an import would duplicate.
struct PaperMatch {
    std::string id;
    std::string folder_path;

    friend bool operator==(PaperMatch const&, PaperMatch const&) = default;
};

/// The fewest characters a title key needs before a title check is made:
/// shorter keys ("untitled", "introduction") match too many unrelated papers.
inline constexpr std::size_t kMinTitleKeyLength = 12;

/// Whether `title` is one an import gives a paper whose source has none:
/// "Untitled", or "Untitled (doi:" + DOI + ")", after trimming.
[[nodiscard]] bool is_placeholder_title(std::string_view title);

/// The first paper whose `column` equals `value`. arXiv and OpenReview ids
/// are compared exactly, as stored; DOIs ignoring the case of ASCII letters,
/// as DOIs are. nullopt when there is none or the check fails. Blocking: runs
/// on the index's connection thread.
[[nodiscard]] std::optional<PaperMatch> find_paper_by_identifier(std::filesystem::path const& root,
    IdentifierColumn column, std::string_view value);

/// The first paper, in the index's row order, whose title has the same
/// title_dedup_key as `title` and whose first author has the same family name
/// as `first_author` where both are known (a blank family name of the import
/// counts as unknown; an existing paper's only when it has no first author).
/// nullopt without querying for a blank or placeholder title and for a key
/// shorter than kMinTitleKeyLength; nullopt as well when the check fails.
/// Blocking: holds the index's connection thread for the whole scan.
[[nodiscard]] std::optional<PaperMatch> find_paper_by_title(std::filesystem::path const& root,
    std::string_view title, std::optional<std::string_view> first_author);

// ---------------------------------------------------------------------------
// The duplicate finder

/// One titled paper as the finder reads it from the index.
struct DuplicateRow {
    std::string id;
    std::string title; ///< As stored: not trimmed, not normalised.
    std::string folder_path;
    std::optional<std::int32_t> year;
    std::optional<std::string> first_author; ///< The name of the author row with the lowest position.
    std::int64_t imported_at = 0;            ///< 0 when the index has none.

    friend bool operator==(DuplicateRow const&, DuplicateRow const&) = default;
};

/// One paper of a duplicate group, as the front end reads it.
struct DuplicateCandidate {
    std::string id;
    std::string title;
    std::string folder_path;
    std::optional<std::int32_t> year;
    std::optional<std::string> first_author;

    friend bool operator==(DuplicateCandidate const&, DuplicateCandidate const&) = default;
};

/// Papers taken for copies of one another: two or more, oldest import first.
struct DuplicateGroup {
    std::vector<DuplicateCandidate> papers;

    friend bool operator==(DuplicateGroup const&, DuplicateGroup const&) = default;
};

/// The buckets of `rows` that hold two or more rows, as indexes into `rows`:
/// rows keyed by title_dedup_key, blank and placeholder titles and keys
/// shorter than kMinTitleKeyLength left out. Buckets come in the order their
/// keys first appear in `rows`, each bucket's rows in `rows`' order.
[[nodiscard]] std::vector<std::vector<std::size_t>> duplicate_buckets(std::span<DuplicateRow const> rows);

/// The titled papers that share a title key with another, and their buckets.
struct DuplicateRows {
    std::vector<DuplicateRow> rows;
    std::vector<std::vector<std::size_t>> buckets; ///< Indexes into `rows`.
};

/// duplicate_buckets over every paper whose title is not NULL, in the papers
/// table's row order; only the rows of those buckets are kept, with their
/// first authors. Reads in one transaction. A value of another type than the
/// column's fails the whole read (for the first author's name, only on a
/// paper that is kept).
[[nodiscard]] db::IndexResult<DuplicateRows> read_duplicate_rows(db::Connection& connection);

/// The duplicate groups of `buckets` (from duplicate_buckets over `rows`): a
/// bucket is sorted by import time (stably) and split by the first author's
/// family key: a row with a key joins the first cluster of that key or starts
/// one; a row without one joins the largest cluster so far (the latest
/// created among equals) or, first in its bucket, starts a keyless cluster,
/// which rows with a key never join. Clusters of two or more are the groups,
/// sorted stably by size descending, then by the first paper's title in byte
/// order.
[[nodiscard]] std::vector<DuplicateGroup> split_duplicate_buckets(std::vector<DuplicateRow> rows,
    std::span<std::vector<std::size_t> const> buckets);

/// split_duplicate_buckets over duplicate_buckets of `rows`.
[[nodiscard]] std::vector<DuplicateGroup> group_duplicates(std::vector<DuplicateRow> rows);

/// Opens the universe's index, reads its titled papers, the first authors of
/// those that share a title key, and groups them. The error is the index's
/// text, to be shown as it is.
[[nodiscard]] Result<std::vector<DuplicateGroup>> find_duplicate_groups(std::filesystem::path const& root);

/// The answer of the duplicate finder: a JSON array of {"papers": [...]}.
[[nodiscard]] Json duplicate_groups_json(std::span<DuplicateGroup const> groups);

} // namespace quorval::pipeline

namespace quorval::json {

template <>
struct Record<pipeline::DuplicateCandidate> {
    static constexpr auto description = describe<pipeline::DuplicateCandidate>("DuplicateCandidate",
        ArrayForm::Allowed, field("id", &pipeline::DuplicateCandidate::id),
        field("title", &pipeline::DuplicateCandidate::title),
        field("folderPath", &pipeline::DuplicateCandidate::folder_path),
        field("year", &pipeline::DuplicateCandidate::year),
        field("firstAuthor", &pipeline::DuplicateCandidate::first_author));
};

template <>
struct Record<pipeline::DuplicateGroup> {
    static constexpr auto description = describe<pipeline::DuplicateGroup>("DuplicateGroup", ArrayForm::Allowed,
        field("papers", &pipeline::DuplicateGroup::papers));
};

} // namespace quorval::json
