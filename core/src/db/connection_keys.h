// The keys under which a cited work and a library paper meet, and the rows of
// the `connections` table that one paper's references make. A cited work is
// keyed "arxiv:<lower-cased id without version>" or "doi:<lower-cased DOI>",
// the arXiv key winning; works without an identifier meet by normalised title.
// Nothing here touches the database: the index reads the library's papers and
// hands them to build_library_canon_map, and stores what
// build_paper_connections returns.
#pragma once

#include "records/reference_keys.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::db {

using records::canonical_arxiv_key;
using records::canonical_doi_key;
using records::canonical_reference_key;
using records::is_usable_title_key;
using records::normalize_title_words;
using records::reference_kind_name;
using records::ReferenceKey;
using records::ReferenceKind;
using records::RefRow;

struct ConnectionRow {
    std::string src_paper_id;
    std::string dst_canon;
    std::optional<std::string> dst_paper_id; ///< Absent for a work outside the library.
    std::string source;
    std::string dst_kind; ///< "arxiv" or "doi".
    std::optional<std::string> dst_label;
    std::optional<std::int32_t> dst_year;

    bool operator==(ConnectionRow const&) const = default;
};

/// The library's papers as read from the index, the fields keys are made of.
struct LibraryPaperKeys {
    std::string id;
    std::optional<std::string> arxiv_id;
    std::optional<std::string> doi;
    std::optional<std::string> title;
};

/// A read-only snapshot of the library's keys and usable titles, each pointing
/// to one paper id. The first paper to claim a key or title keeps it.
class LibraryCanonMap {
public:
    /// Looked up once or more per reference of every paper in a rebuild, so
    /// hashed rather than ordered; a string_view finds a key without a copy.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view> {}(key); }
    };
    using Index = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

    /// Stores `key` for the paper unless another paper holds it already.
    void add_canon(std::string key, std::string const& paper_id);
    /// Stores the title's normalised form for the paper, when it is usable and
    /// not yet held.
    void add_title(std::string_view title, std::string const& paper_id);

    [[nodiscard]] std::optional<std::string> paper_for_canon(std::string_view key) const;
    /// The paper whose normalised title equals that of `title`; nothing for
    /// a title that is not usable.
    [[nodiscard]] std::optional<std::string> paper_for_title(std::string_view title) const;
    /// The first key stored for the paper. Keys are offered arXiv first, so a
    /// paper with an arXiv id is named by it.
    [[nodiscard]] std::optional<std::string> canon_for_paper(std::string_view paper_id) const;

    Index const& by_canon() const { return m_by_canon; }
    Index const& by_title() const { return m_by_title; }

private:
    Index m_by_canon;
    Index m_by_title;
    Index m_first_canon_by_paper;
};

/// The map of the given papers, in the order given: for each its arXiv key,
/// its DOI key, the arXiv key of its id with "_" read as "/" (a folder named
/// after an old-style id such as "hep-th_9901001"), then its usable title.
[[nodiscard]] LibraryCanonMap build_library_canon_map(std::span<LibraryPaperKeys const> papers);

/// The library paper with `key`, else the one whose usable title matches.
[[nodiscard]] std::optional<std::string> resolve_library_paper(
    LibraryCanonMap const& map, std::string_view key, std::optional<std::string_view> title);

/// The rows that `citing_paper_id`'s references make, in reference order: one
/// per distinct key (the first reference with it wins), none for a reference
/// without a key unless its title matches a library paper (then keyed by that
/// paper's key), and none for a reference to the citing paper itself.
[[nodiscard]] std::vector<ConnectionRow> build_paper_connections(std::string_view citing_paper_id,
    std::span<RefRow const> references, LibraryCanonMap const& map, std::string_view source);

} // namespace quorval::db
