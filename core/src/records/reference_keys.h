// The keys under which a cited work is known: "arxiv:<lower-cased id without
// version>" or "doi:<lower-cased DOI>", the arXiv key winning, and the
// normalised title that works without an identifier meet by. Reference lists
// and the index's citation connections both key works this way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::records {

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

} // namespace quorval::records
