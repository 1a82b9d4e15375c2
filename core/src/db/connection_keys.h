// The keys under which a cited work and a library paper meet, and the rows of
// the `connections` table that one paper's references make. A cited work is
// keyed "arxiv:<lower-cased id without version>" or "doi:<lower-cased DOI>",
// the arXiv key winning; works without an identifier meet by normalised title.
// Nothing here touches the database: the index reads the library's papers and
// hands them to build_library_canon_map, and stores what
// build_paper_connections returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

enum class ReferenceKind { Arxiv, Doi };

/// "arxiv" or "doi", as the `dst_kind` column holds it.
[[nodiscard]] std::string_view reference_kind_name(ReferenceKind kind);

struct ReferenceKey {
    std::string canon;
    ReferenceKind kind = ReferenceKind::Arxiv;

    bool operator==(ReferenceKey const&) const = default;
};

/// One reference of a paper, reduced to what connections are made from.
struct RefRow {
    std::optional<std::string> arxiv_id; ///< An arXiv id, or any text holding one.
    std::optional<std::string> doi;      ///< A DOI, or any text holding one.
    std::optional<std::string> title;    ///< As the reference writes it.
    std::optional<std::int32_t> year;
};

/// One row of the `connections` table.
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

/// "arxiv:" and the arXiv id found in `text` (an id or page address, version
/// dropped), lower-cased. Text holding no id is keyed as it stands ("not an id"
/// gives "arxiv:not an id"); only blank text gives nothing.
[[nodiscard]] std::optional<std::string> canonical_arxiv_key(std::string_view text);
/// "doi:" and the first DOI found in `text`, lower-cased; the same fallback to
/// the whole text as canonical_arxiv_key.
[[nodiscard]] std::optional<std::string> canonical_doi_key(std::string_view text);
/// The arXiv key when the reference has a non-blank arXiv id, else the DOI key.
[[nodiscard]] std::optional<ReferenceKey> canonical_reference_key(RefRow const& reference);

/// Lower-cased title with every run of characters other than ASCII letters
/// and digits made one space, none at either end ("Deep-Learning: A Review"
/// gives "deep learning a review"). Non-ASCII letters separate too, so
/// "Schrödinger" gives "schr dinger" whether or not the accent was kept.
[[nodiscard]] std::string normalize_title_words(std::string_view title);
/// Whether a normalised title is distinctive enough to match papers by: at
/// least 20 bytes and two words.
[[nodiscard]] bool is_usable_title_key(std::string_view normalized_title);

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
    using Index = std::map<std::string, std::string, std::less<>>;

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
