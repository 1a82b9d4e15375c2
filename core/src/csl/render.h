// The evaluation of a style's rendering elements for one cite: text,
// number, label, names, date, group and choose, into an output tree. What
// differs between cites of one work (position, locator, disambiguation,
// citation number, year-suffix) comes in a CiteState; the renderer itself
// holds only the style and locale and is shared by every cite of a render.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "csl/locale.h"
#include "csl/output.h"
#include "csl/reference.h"
#include "csl/style.h"

namespace quorval::csl {

enum class Position { first, subsequent, ibid, ibid_with_locator };

enum class RenderMode { citation, bibliography };

/// Bounds that keep a hostile style or item from exhausting the stack or
/// the processor's time; passing one fails the render with kFormatterStopped,
/// or kTooManyMacroCalls for max_macro_calls.
struct RenderLimits {
    int max_depth = 64;             // nested elements and macro calls together
    long max_nodes = 2'000'000;     // output nodes of one render call
    long max_macro_calls = 20'000;  // macro expansions of one render call
    /// Cite renders the disambiguation may make per work of the document:
    /// its work grows with the document, so a bound for the whole document
    /// would stop any long enough one. An ordinary work needs a handful; a
    /// style or document made to keep the steps busy stops in time linear
    /// in its size.
    long max_disambiguation_renders_per_work = 200;
};

/// The failure text when a limit is passed or a style cannot be evaluated.
inline constexpr char kFormatterStopped[] = "the formatter stopped";
/// The failure text when one render call expands more than max_macro_calls
/// macros, as macros that each call the next twice do long before they
/// nest deeper than max_depth.
inline constexpr char kTooManyMacroCalls[] =
    "The style's macros call one another too many times to render a single cite.";

struct CiteState {
    Reference const* reference = nullptr;
    Position position = Position::first;
    bool near_note = false;
    std::optional<std::string> locator;
    std::string label = "page"; // the locator's term
    int citation_number = 0;    // 0: none
    int year_suffix = 0;        // 1 = "a", 2 = "b", ...; 0: none
    /// How many of the disambiguate="true" tests a render meets hold: the
    /// first this many, in the order rendering meets them (0: none).
    int disambiguate = 0;
    /// Added names: for every names element, this many more names than
    /// et-al-use-first shows (0: as the style says).
    int added_names = 0;
    /// Given-name expansion per name list and name: 0 as the style says,
    /// 1 initials, 2 full given name.
    std::map<std::string, std::vector<int>, std::less<>> given_name_levels;
    /// The first-reference note number and the note number of this cite
    /// (note styles), for the near-note and first-reference-note-number tests.
    int first_note_number = 0;
    int note_number = 0;
    /// Citation flags of the cite: leave out the first names the cite
    /// renders, or render only them.
    bool suppress_author = false;
    bool author_only = false;
};

/// A value to sort on, from one sort key. `missing` values sort last
/// whatever the direction.
struct SortValue {
    bool missing = true;
    std::optional<long long> number; // set for numeric variables and citation-number
    std::string text;                // compared through the Collator
};

class Renderer {
public:
    Renderer(Style const& style, ResolvedLocale const& locale, RenderLimits limits = {});

    /// The cite rendered with the citation or bibliography layout's
    /// children; the layout's own affixes, formatting and delimiter are
    /// left to the caller, who joins the cites.
    /// `disambiguate_tests_met`, when given, learns how many disambiguate
    /// conditions the render evaluated.
    [[nodiscard]] Result<Node> render_cite(CiteState const& cite, RenderMode mode,
                                           int* disambiguate_tests_met = nullptr) const;

    /// The cite's values for `keys` (a cs:sort), in key order.
    [[nodiscard]] Result<std::vector<SortValue>> sort_values(std::vector<SortKey> const& keys,
                                                              CiteState const& cite, RenderMode mode) const;

    /// The first cs:names output of the cite as plain text, for
    /// subsequent-author-substitute and collapsing by author; empty when it
    /// renders no names.
    [[nodiscard]] Result<Node> render_first_names(CiteState const& cite, RenderMode mode) const;

    /// How many names the cite's name lists hold in total, and how many of
    /// them et-al cuts off; disambiguation uses it to know when adding
    /// names can help. `variables` are the name variables the cite writes,
    /// in the order written, whether et-al cuts them short or not.
    struct NameCounts {
        int total = 0;
        int hidden = 0;
        std::vector<std::string> variables;
    };
    [[nodiscard]] NameCounts name_counts(CiteState const& cite, RenderMode mode) const;

    Style const& style() const { return m_style; }
    ResolvedLocale const& locale() const { return m_locale; }

private:
    Style const& m_style;
    ResolvedLocale const& m_locale;
    RenderLimits m_limits;
};

} // namespace quorval::csl
