// Shared by the renderer's source files: the state of one evaluation and
// the entry points the element kinds call in each other.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "csl/render.h"

namespace quorval::csl::detail {

/// How often a group's variables were asked for and how often one gave
/// something: a cs:group that asked for variables and got none is left out.
struct VariableUsage {
    int called = 0;
    int rendered = 0;
};

struct RenderContext {
    Renderer const& renderer;
    Style const& style;
    ResolvedLocale const& locale;
    CiteState const& cite;
    RenderMode mode;
    RenderLimits limits;
    /// Rendering a sort key: names in sort order without et-al cut, dates
    /// and numbers as comparable keys.
    bool sorting = false;
    /// The name options in force at the layout (style, then citation or
    /// bibliography), and the names delimiter.
    NameOptions layout_name_options;
    std::optional<std::string> names_delimiter;
    /// names-min / names-use-first / names-use-last of the sort key being rendered.
    std::optional<int> sort_names_min;
    std::optional<int> sort_names_use_first;
    std::optional<bool> sort_names_use_last;
    /// The sort key is a macro: its names keep their own et-al settings
    /// unless the key overrides them.
    bool sort_by_macro = false;
    int depth = 0;
    long* node_count = nullptr;
    long* macro_calls = nullptr;
    /// Variables a cs:substitute used: they render nothing for the rest of the cite.
    std::set<std::string, std::less<>>* suppressed = nullptr;
    /// The usage counter of the innermost cs:group, or null.
    VariableUsage* usage = nullptr;
    /// The style never renders the year-suffix variable, so a cite's
    /// year-suffix follows the first year its issued date renders.
    bool implicit_year_suffix = false;
    bool* year_suffix_done = nullptr;
    /// The disambiguate tests this render has met so far.
    int* disambiguate_tests_met = nullptr;
    /// The first cs:names output of the cite has been rendered (for
    /// suppress_author and author_only).
    bool* first_names_done = nullptr;
    /// Set by Renderer::name_counts: every name list rendered adds how many
    /// names it holds and how many et-al leaves out.
    Renderer::NameCounts* name_counts = nullptr;
    /// How many cs:substitute evaluations are under way: a name variable
    /// rendered inside one is used up for the rest of the cite at once, so
    /// a macro used as a substitute cannot print the same names twice.
    int substitute_depth = 0;
    /// The cs:names whose substitute is rendering an element other than a
    /// cs:names (a cs:choose, a macro): a cs:names inside it without name,
    /// et-al or label of its own takes that one's, as a direct child does.
    Names const* substituting = nullptr;

    /// Counts one level down and one node; fails when a limit is passed.
    [[nodiscard]] Result<void> enter();
    void leave() { --depth; }
    /// Counts one macro expansion; fails when the style expands too many.
    [[nodiscard]] Result<void> expand_macro();
};

/// The name options and names delimiter in force at the context's layout:
/// the citation's or bibliography's, then the style's.
void set_layout_name_options(RenderContext& context);

/// Renders a list of elements as one node (children in order).
[[nodiscard]] Result<Node> render_elements(RenderContext& context, Elements const& elements);
/// A cs:names, with its substitution; marked NodeMark::names.
[[nodiscard]] Result<Node> render_names(RenderContext& context, Names const& names);
/// A cs:date, localized or not, ranges included; marked NodeMark::date.
[[nodiscard]] Result<Node> render_date(RenderContext& context, Date const& date);
/// A date variable as a sort key ("00001999-03-00" style, ranges after).
std::string date_sort_key(DateValue const& date);
/// A term label for a variable's value (plural when the value is plural),
/// as cs:label renders it; used by cs:label and the label inside cs:names.
[[nodiscard]] Result<Node> render_label(RenderContext& context, Label const& label, std::string_view variable,
                                        bool plural);

/// The given name's initials as cs:name shows them: initialize_given's,
/// with the field's markup kept around the initials of the words it
/// covered, hyphenated lower-case parts left out and opening capital runs
/// ("TSerendorjiin") kept as the initial ("Ts.").
std::string initialized_given(std::string_view given, std::string_view with, bool hyphen, bool initialize);

/// Whose language the rendered text is in: the cited work's (its
/// variables) or the locale's (terms, and values the style writes itself).
/// Title case applies only to English text.
enum class TextFrom : bool { Item, Locale };

/// Applies an element's Rendering (formatting, affixes, quotes, display,
/// text case, strip-periods) to its rendered content.
void apply_rendering(Node& node, Rendering const& rendering, RenderContext const& context,
                     TextFrom from = TextFrom::Item);

} // namespace quorval::csl::detail
