// Recognising library papers in imported notes: when an Obsidian vault or a
// Notion export is imported, a note whose front matter names a DOI, an arXiv
// id or a title of a paper in the library is tied to that paper. The index is
// built once per import from the universe's index database and only read
// afterwards; matching is pure computation.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::db {
struct PaperMatchRow;
}

namespace quorval::library {

/// A library paper a note matched.
struct ImportMatchTarget {
    std::string paper_id;
    std::string folder_path;

    bool operator==(ImportMatchTarget const&) const = default;
};

/// Look-ups from a normalised DOI, a normalised arXiv id and a title key to a
/// paper. A title key that several papers share is kept without a target:
/// it matches none of them.
struct ImportMatchIndex {
    std::unordered_map<std::string, ImportMatchTarget> by_doi;
    std::unordered_map<std::string, ImportMatchTarget> by_arxiv;
    std::unordered_map<std::string, std::optional<ImportMatchTarget>> by_title;
};

/// The lower-cased DOI in `text`: white space trimmed, one prefix removed
/// ("https://doi.org/", "http://doi.org/", the same on "dx.doi.org", "doi:",
/// "DOI:"), trailing full stops removed; nothing unless it starts with "10."
/// and holds a "/".
[[nodiscard]] std::optional<std::string> normalize_doi_text(std::string_view text);

/// The lower-cased arXiv id in `text` without an "arXiv:"/"arxiv:" prefix or
/// a version suffix ("v" and digits); nothing unless it holds an ASCII digit
/// and a "." or "/".
[[nodiscard]] std::optional<std::string> normalize_arxiv_id_text(std::string_view text);

/// Letters and digits (Unicode) lower-cased one by one, every run of anything
/// else one space, no space at either end; may be empty. The note imports'
/// rule (note_import::normalize_title_key), so both find the same papers.
[[nodiscard]] std::string normalize_title_key(std::string_view title);

/// The index of `rows` in their order: the first paper with a DOI or arXiv
/// key keeps it; a title key of two papers matches neither.
[[nodiscard]] ImportMatchIndex build_import_match_index(std::vector<db::PaperMatchRow> rows);

/// The paper a note's front matter (the text between its "---" lines)
/// names: by its "doi" (or a DOI address under "url"/"uri"), else its arXiv
/// id ("arxiv", "eprint", "arxivid", "arxiv_id", "arxiv-id", or an arXiv
/// address under "url"/"uri"), else its "title". The first line of each kind
/// counts, even when its value proves invalid. Null when nothing matches.
[[nodiscard]] ImportMatchTarget const* match_import_to_library(ImportMatchIndex const& index,
    std::string_view front_matter);

/// The index of the universe at `root`, read from its index database; the
/// database's error text when it cannot be opened or read.
[[nodiscard]] Result<ImportMatchIndex> load_import_match_index(std::filesystem::path const& root);

} // namespace quorval::library
