// Citations and a bibliography rendered as HTML and text for the Word
// add-in: style and locale resolution, item intake, cite options, and the
// processor's output turned into finished HTML and text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace quorval::csl {
struct RenderedElement;
struct TextRun;
}

namespace quorval::citations {

struct StyleSource {
    std::optional<std::string> id;  // exactly one of id and xml
    std::optional<std::string> xml;
};

struct CiteItem {
    std::string id;
    std::optional<std::string> locator;
    std::optional<std::string> label;
    std::optional<std::string> prefix;
    std::optional<std::string> suffix;
    bool suppress_author = false;
};

struct Cluster {
    std::string id;
    std::vector<CiteItem> items;
    std::optional<long long> note_number;
};

struct RenderedText {
    std::string id;
    std::string html;
    std::string text;
};

struct RenderedBibliography {
    std::vector<RenderedText> entries;
    bool hanging_indent = false;
    int line_spacing = 1;
    int entry_spacing = 1;
    bool second_field_align = false;
};

struct RenderOutput {
    std::vector<RenderedText> citations;
    std::optional<RenderedBibliography> bibliography;
    std::vector<std::string> warnings;
};

/// Renders the clusters with the items. Fails only for an unknown or
/// unreadable style or when the formatter stops; everything else is a warning.
[[nodiscard]] Result<RenderOutput> render_citations(StyleSource const& style, std::optional<std::string> const& locale,
                                                    std::vector<Cluster> const& clusters,
                                                    std::vector<nlohmann::json> const& items);
/// The record as JSON, members in the documented order.
nlohmann::ordered_json render_output_json(RenderOutput const& output);

/// A cluster's options applied to its rendered citation: each top-level
/// element that renders the cite at position i (as handed over) gets the
/// i-th cite's author suppression, prefix and suffix.
void apply_cite_options(std::vector<csl::RenderedElement>& elements, std::vector<CiteItem> const& cites);
/// Removes the first names element (depth-first), then the separators that
/// led into what followed it, when that is a text run.
void suppress_author_names(std::vector<csl::RenderedElement>& elements);

/// HTML of the elements as they stand (no merging or normalisation).
std::string render_citation_html(std::vector<csl::RenderedElement> const& elements);
std::string formatted_text_html(csl::TextRun const& run);
std::string escape_html(std::string_view text);
/// The finished HTML: adjacent runs of one formatting merged, then the text
/// (never a tag or an attribute value, so a DOI in an href stays as it is)
/// normalised and "ArXiv" written "arXiv".
std::string citation_html(std::vector<csl::RenderedElement> const& elements);
std::string citation_plain_text(std::vector<csl::RenderedElement> const& elements);
/// Line breaks and runs of spaces become one space, a doubled period one
/// period (an ellipsis stays), and the ends are trimmed.
std::string normalize_rendered_text(std::string_view text);

} // namespace quorval::citations
