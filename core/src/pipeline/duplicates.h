// The checks an import makes before it creates a paper folder: does the
// library already hold a paper with this identifier, or with this title and
// first author? Both answer from the universe's index alone. A check that
// cannot be carried out answers "no match": an import is never refused
// because its duplicate check failed, and nothing is logged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

} // namespace quorval::pipeline
