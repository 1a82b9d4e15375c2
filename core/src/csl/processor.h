// The CSL processor: renders the citations of one document and its
// bibliography with one style and locale. It works out positions (first,
// subsequent, ibid), sorting, disambiguation, collapsing and citation
// numbers over the whole document, so all citations are handed over at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "csl/locale.h"
#include "csl/output.h"
#include "csl/reference.h"
#include "csl/render.h"
#include "csl/style.h"

namespace quorval::csl {

struct CiteRequest {
    std::string id;
    std::optional<std::string> locator;
    std::string label = "page";
    std::string prefix; // rendered before the cite, as CSL affixes are
    std::string suffix;
    bool suppress_author = false;
    bool author_only = false;
    /// The caller puts affixes of its own around this cite's output, so its
    /// number is not joined into a range of citation numbers.
    bool own_affixes = false;
    /// A position the caller fixes (test fixtures do); otherwise worked out.
    std::optional<Position> position;
    std::optional<bool> near_note;
};

struct CitationRequest {
    std::vector<CiteRequest> cites;
    std::optional<int> note_number; // note styles; the caller numbers notes
};

struct RenderedCitation {
    /// The citation: a layout node whose children are marked as cites
    /// (`cite_index`: the cite's place in the request), in output order.
    Node tree;
};

struct BibliographyEntry {
    std::string id;
    std::optional<Node> first_field; // set off by second-field-align
    Node content;
};

struct RenderedBibliography {
    std::vector<BibliographyEntry> entries;
    bool hanging_indent = false;
    int line_spacing = 1;
    int entry_spacing = 1;
    SecondFieldAlign second_field_align = SecondFieldAlign::none;
};

class Processor {
public:
    /// `locale`: a language tag of `locales`, or nothing for the style's
    /// default (then en-US).
    Processor(Style const& style, LocaleSet const& locales, std::optional<std::string> locale,
              RenderLimits limits = {});
    ~Processor();
    Processor(Processor const&) = delete;
    Processor& operator=(Processor const&) = delete;

    /// Adds a work; a later one with the same id replaces the earlier.
    void add_reference(Reference reference);
    /// Works the bibliography lists although no citation cites them.
    void add_uncited(std::string const& id);

    /// Renders every citation of the document, in document order.
    /// Fails with kFormatterStopped (or the evaluation's own text) when
    /// a limit is passed.
    [[nodiscard]] Result<std::vector<RenderedCitation>> render_citations(std::vector<CitationRequest> const& citations);
    /// The bibliography of the cited (and added uncited) works; nothing
    /// when the style has none.
    [[nodiscard]] Result<std::optional<RenderedBibliography>> render_bibliography();

    QuoteMarks quote_marks() const;
    ResolvedLocale const& locale() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quorval::csl
