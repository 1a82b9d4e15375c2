/*
 * Walks a style's element tree for one cite and builds a tree of output nodes, or derives the
 * values a cite is sorted by. Both entry points, render_cite and sort_values, first set up a
 * CiteScope, whose context carries the limits, counters and flags through the recursion from
 * render_elements to render_element and back down through groups and choices. Groups learn through
 * context.usage whether variables were asked for and printed, and drop themselves when none were.
 * An empty Node means nothing to show, while a failed Result, such as a passed limit, ends the
 * whole walk.
 */
#include "csl/render.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "csl/render_internal.h"
#include "csl/render_values.h"
#include "csl/text_rules.h"

namespace quorval::csl {

namespace render_core {
namespace {

// Declared ahead because the two functions call each other: elements hold lists of further
// elements.
bool elements_use_variable(Elements const& elements, std::string_view variable);

// A check of the style's structure, not of the item's data: all branches of a choice are searched
// whatever their conditions say. For names only the substitute is searched, and a call to a macro
// counts as no use here because style_uses_variable goes through the macros itself.
bool element_uses_variable(Element const& element, std::string_view variable)
{
    return std::visit(
        [&](auto const& node) -> bool {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, Text>)
                return node.source == Text::Source::variable && node.name == variable;
            else if constexpr (std::is_same_v<T, Number>)
                return node.variable == variable;
            else if constexpr (std::is_same_v<T, Names>)
                return node.substitute && elements_use_variable(*node.substitute, variable);
            else if constexpr (std::is_same_v<T, Group>)
                return elements_use_variable(node.children, variable);
            else if constexpr (std::is_same_v<T, Choose>) {
                for (auto const& branch : node.branches)
                    if (elements_use_variable(branch.children, variable))
                        return true;
                return false;
            } else
                return false;
        },
        element.node);
}

bool elements_use_variable(Elements const& elements, std::string_view variable)
{
    for (auto const& element : elements)
        if (element_uses_variable(element, variable))
            return true;
    return false;
}

/// Whether any layout or macro of the style renders `variable`. Macros are
/// walked once each rather than through their calls, so a macro that calls
/// itself cannot loop here.
bool style_uses_variable(Style const& style, std::string_view variable)
{
    if (elements_use_variable(style.citation.layout.children, variable))
        return true;
    if (style.bibliography && elements_use_variable(style.bibliography->layout.children, variable))
        return true;
    // A macro counts even when no layout calls it, so a "year-suffix" in such a macro is enough to
    // turn off the implicit suffix in CiteScope.
    for (auto const& [name, macro] : style.macros)
        if (elements_use_variable(macro.children, variable))
            return true;
    return false;
}

/// The state one cite's evaluation points into, kept alive beside its context.
struct CiteScope {
    // Names of variables to treat as having no value. sort_value looks here before it reads a
    // variable from the item.
    std::set<std::string, std::less<>> suppressed;
    long node_count = 0;
    long macro_calls = 0;
    bool year_suffix_done = false;
    // render_element compares this flag before and after a names element to tell whether that
    // element was the cite's first names.
    bool first_names_done = false;
    int disambiguate_tests_met = 0;
    /// The cite as rendered when its locator carries its own label.
    std::optional<CiteState> relabeled;
    // Must stay declared after `relabeled`: members are initialized in declaration order, and the
    // initializer of the context reads `relabeled` to choose the cite.
    detail::RenderContext context;

    CiteScope(Renderer const& renderer, CiteState const& cite, RenderMode mode, RenderLimits limits)
        : relabeled(detail::cite_with_written_locator_label(cite, renderer.locale())),
          context{.renderer = renderer,
                  .style = renderer.style(),
                  .locale = renderer.locale(),
                  .cite = relabeled ? *relabeled : cite,
                  .mode = mode,
                  .limits = limits}
    {
        auto const& style = renderer.style();
        // Needs the context already built, since it picks the name options by the context's mode
        // and style.
        detail::set_layout_name_options(context);
        context.node_count = &node_count;
        context.macro_calls = &macro_calls;
        context.suppressed = &suppressed;
        context.year_suffix_done = &year_suffix_done;
        context.first_names_done = &first_names_done;
        context.disambiguate_tests_met = &disambiguate_tests_met;
        // Only a cite with a year-suffix needs to know where it goes, and
        // most cites have none, so the style is walked only for those.
        context.implicit_year_suffix = cite.year_suffix > 0 && !style_uses_variable(style, "year-suffix");
    }
    // The context points at this object's own counters and flags, so a copy would go on changing
    // those of the original.
    CiteScope(CiteScope const&) = delete;
    CiteScope& operator=(CiteScope const&) = delete;

    /// Back to the state before any element rendered (between sort keys).
    void reset()
    {
        // node_count and macro_calls are left alone on purpose of the limits: they cover all the
        // keys of one sort_values call together, not each key anew.
        suppressed.clear();
        year_suffix_done = false;
        first_names_done = false;
        // Each sort key numbers its disambiguate tests from 0 again, as a fresh render would.
        disambiguate_tests_met = 0;
        context.depth = 0;
        context.usage = nullptr;
    }
};

// Lets the two spellings of a label compare equal: "sub-verbo" and "sub verbo" both become "sub
// verbo". Both sides of a comparison have to go through it.
std::string normalized_locator_label(std::string_view label)
{
    std::string out(label);
    for (char& c : out)
        if (c == '-')
            c = ' ';
    return out;
}

// Several values can hold for one cite: ibid_with_locator satisfies "ibid-with-locator", "ibid"
// and "subsequent". As render_choose takes the first branch that matches, a style has to test the
// narrower value first. An unknown value never holds.
bool position_holds(detail::RenderContext const& context, std::string_view value)
{
    // Positions describe a cite among the citations; bibliography entries have none.
    if (context.mode == RenderMode::bibliography)
        return false;
    auto const position = context.cite.position;
    if (value == "first")
        return position == Position::first;
    if (value == "subsequent")
        return position != Position::first;
    if (value == "ibid")
        return position == Position::ibid || position == Position::ibid_with_locator;
    if (value == "ibid-with-locator")
        return position == Position::ibid_with_locator;
    if (value == "near-note")
        return position != Position::first && context.cite.near_note;
    return false;
}

// Tests one value of one condition. A cite without a reference fails the type and uncertain-date
// tests instead of being an error. The disambiguate test has a side effect, so how often and in
// what order this is called matters.
bool condition_test(detail::RenderContext const& context, Condition::Kind kind, std::string_view value)
{
    auto const* reference = context.cite.reference;
    switch (kind) {
    case Condition::Kind::disambiguate: {
        // The tests are turned on one at a time, in the order a render meets
        // them, until the cites read apart.
        int const index = context.disambiguate_tests_met ? (*context.disambiguate_tests_met)++ : 0;
        // With cite.disambiguate at 1, the first test met has index 0 and is on (0 < 1), the
        // second has index 1 and is off. A value other than "true" turns the answer round, but
        // still uses up an index.
        return (value == "true") == (index < context.cite.disambiguate);
    }
    case Condition::Kind::is_numeric: {
        auto const text = detail::variable_value(context, value);
        return text && is_numeric(*text);
    }
    case Condition::Kind::is_uncertain_date: {
        auto const* date = reference ? reference->date(value) : nullptr;
        return date && !date->empty() && date->circa;
    }
    case Condition::Kind::locator:
        // The label is compared only when the cite has a locator; a label alone does not satisfy
        // the test.
        return context.cite.locator
            && normalized_locator_label(context.cite.label) == normalized_locator_label(value);
    case Condition::Kind::position:
        return position_holds(context, value);
    case Condition::Kind::type:
        return reference && reference->type == value;
    case Condition::Kind::variable:
        return detail::has_variable(context, value);
    }
    // Reaching this is undefined behaviour, so a new Condition::Kind needs its own case above.
    std::unreachable();
}

// The match mode spans all values of all conditions together, not each condition by itself.
// Testing stops at the first value that decides the outcome, so disambiguate tests after it are
// not counted as met.
bool branch_matches(detail::RenderContext const& context, Branch const& branch)
{
    // A branch without conditions is the "else" of a choice and matches whenever it is reached.
    if (branch.conditions.empty())
        return true;
    for (auto const& condition : branch.conditions) {
        for (auto const& value : condition.values) {
            bool const holds = condition_test(context, condition.kind, value);
            switch (branch.match) {
            case Match::all:
                if (!holds)
                    return false;
                break;
            case Match::any:
                if (holds)
                    return true;
                break;
            case Match::none:
                if (holds)
                    return false;
                break;
            }
        }
    }
    // No value decided the outcome early: under `all` nothing failed and under `none` nothing
    // held, so both match, while `any` found nothing that holds.
    return branch.match != Match::any;
}

Result<Node> render_group(detail::RenderContext& context, Group const& group)
{
    Node node = QV_TRY(detail::render_grouped(context, group.children));
    // Leaving before the rendering is applied keeps a prefix such as "(" and its closing suffix
    // from standing around nothing.
    if (node.empty())
        return Node{};
    node.delimiter = group.delimiter;
    detail::apply_rendering(node, group.rendering, context);
    return node;
}

/// A node that only holds children: no text, decoration, delimiter or mark.
bool is_plain_container(Node const& node)
{
    // render_elements throws the container away and keeps just its children, so whatever else a
    // Node can carry has to be tested here or it would be lost in the output.
    return node.text.empty() && !node.children.empty() && node.formatting.empty() && node.prefix.empty()
        && node.suffix.empty() && node.delimiter.empty() && node.display == Display::none && !node.quotes
        && !node.nocase && node.url.empty() && node.mark == NodeMark::none;
}

// The first matching branch is final even if it renders nothing; later branches are not tried. The
// branch goes through render_elements rather than render_grouped, so its variables count towards
// the group around the choice.
Result<Node> render_choose(detail::RenderContext& context, Choose const& choose)
{
    for (auto const& branch : choose.branches)
        if (branch_matches(context, branch))
            return detail::render_elements(context, branch.children);
    return Node{};
}

Result<Node> render_element(detail::RenderContext& context, Element const& element)
{
    // Names and dates count their own level and node. Each is one variable
    // for the enclosing group whatever it counted itself: a second count
    // changes nothing, a missing one would let a term stand alone.
    if (auto const* names = std::get_if<Names>(&element.node)) {
        // Has to be read before render_names, which may set the flag. Only a change from false to
        // true during this very call marks these names as the first ones.
        bool const first = context.first_names_done && !*context.first_names_done;
        auto rendered = detail::render_names(context, *names);
        // Names the cite withholds (suppress-author, or the later cites of
        // one author's group) still have a value: a term grouped with them
        // ("personal communication") stays.
        bool const withheld = first && *context.first_names_done && context.cite.suppress_author;
        if (rendered)
            detail::note_variable(context, !rendered->empty() || withheld);
        return rendered;
    }
    if (auto const* date = std::get_if<Date>(&element.node)) {
        auto rendered = detail::render_date(context, *date);
        if (rendered)
            detail::note_variable(context, !rendered->empty());
        return rendered;
    }
    // Counts the level before going deeper, so a style that nests without end stops with an error
    // rather than exhausting the stack.
    QV_TRY(context.enter());
    auto result = std::visit(
        [&](auto const& node) -> Result<Node> {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, Text>)
                return detail::render_text(context, node);
            else if constexpr (std::is_same_v<T, Number>)
                return detail::render_number(context, node);
            else if constexpr (std::is_same_v<T, Label>)
                return detail::render_label_element(context, node);
            else if constexpr (std::is_same_v<T, Group>)
                return render_group(context, node);
            else if constexpr (std::is_same_v<T, Choose>)
                return render_choose(context, node);
            else
                return Node{};
        },
        element.node);
    // The result is held rather than returned at once so that the level is given back on failure
    // as well as on success.
    context.leave();
    return result;
}

bool is_number_variable(std::string_view name)
{
    // Variables listed here sort by the first number in their text; any other variable that
    // reaches the plain-text path of sort_value sorts as text, even if it is all digits.
    static constexpr std::string_view kNumberVariables[] = {
        "chapter-number", "collection-number", "edition", "first-reference-note-number", "issue", "locator",
        "number", "number-of-pages", "number-of-volumes", "page", "page-first", "part-number",
        "printing-number", "section", "supplement-number", "version", "volume",
    };
    for (auto const candidate : kNumberVariables)
        if (candidate == name)
            return true;
    return false;
}

/// The first run of digits of a value ("12" of "vol. 12a"), as a number.
std::optional<long long> leading_number(std::string_view text)
{
    // For "vol. 12a", begin stops at 5 and end at 7, which gives 12. A sign is skipped like any
    // other character, so "-5" gives 5.
    std::size_t begin = 0;
    while (begin < text.size() && !(text[begin] >= '0' && text[begin] <= '9'))
        ++begin;
    std::size_t end = begin;
    // At most 15 digits are taken, which always fit a long long, so std::stoll cannot throw. A
    // longer run is cut to its first 15 digits.
    while (end < text.size() && end - begin < 15 && text[end] >= '0' && text[end] <= '9')
        ++end;
    if (begin == end)
        return std::nullopt;
    return std::stoll(std::string(text.substr(begin, end - begin)));
}

/// A macro's sort text that is a whole number sorts as one ("9" before "10").
std::optional<long long> whole_number_text(std::string_view text)
{
    // Unlike leading_number, a longer text is not cut but stays a text, and so does one with any
    // other character: "12" gives 12, "12a" nothing.
    if (text.empty() || text.size() > 15)
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    return std::stoll(std::string(text));
}

// Tries the sources in a fixed order: macro, citation number, names, date, then plain text.
// `missing` is cleared only once a value is found, so the early returns leave the key without one.
Result<SortValue> sort_value(detail::RenderContext& context, SortKey const& key, QuoteMarks const& quotes)
{
    SortValue value;
    if (!key.macro.empty()) {
        auto const found = context.style.macros.find(key.macro);
        // A key that names an unknown macro counts as a missing value, not as an error.
        if (found == context.style.macros.end())
            return value;
        QV_TRY(context.expand_macro());
        Node const node = QV_TRY(detail::render_elements(context, found->second.children));
        if (node.empty())
            return value;
        value.missing = false;
        value.text = to_plain_text(node, quotes);
        value.number = whole_number_text(value.text);
        return value;
    }
    auto const& variable = key.variable;
    auto const* reference = context.cite.reference;
    // The number belongs to the cite, not to the item, so it is settled before the item is looked
    // at. Zero or less means that none has been given yet.
    if (variable == "citation-number") {
        if (context.cite.citation_number > 0) {
            value.missing = false;
            value.number = context.cite.citation_number;
            value.text = std::to_string(context.cite.citation_number);
        }
        return value;
    }
    // Read without a null check: the context must come from a CiteScope, which sets this pointer.
    if (context.suppressed->contains(variable))
        return value;
    if (reference) {
        if (auto const* names = reference->name_list(variable); names && !names->empty()) {
            Names element;
            element.variables.push_back(variable);
            // A name variable sorts as its full names, family name first.
            element.name = Name{};
            element.name->options.form = NameForm::long_form;
            element.name->options.name_as_sort_order = NameAsSortOrder::all;
            Node const node = QV_TRY(detail::render_names(context, element));
            if (!node.empty()) {
                value.missing = false;
                value.text = to_plain_text(node, quotes);
            }
            // Returns even when nothing was rendered, so a name variable with no output stays
            // missing and is not looked up again as text.
            return value;
        }
        if (auto const* date = reference->date(variable); date && !date->empty()) {
            value.missing = false;
            value.text = detail::date_sort_key(*date);
            return value;
        }
    }
    auto const text = detail::variable_value(context, variable);
    if (!text)
        return value;
    value.missing = false;
    if (is_number_variable(variable))
        value.number = leading_number(*text);
    // Markup is parsed away before comparing, so "<i>Nature</i>" sorts as "Nature" and not under
    // "<".
    value.text = to_plain_text(parse_rich_text(*text), quotes);
    return value;
}

} // namespace
} // namespace render_core

Renderer::Renderer(Style const& style, ResolvedLocale const& locale, RenderLimits limits)
    : m_style(style), m_locale(locale), m_limits(limits)
{
}

Result<Node> Renderer::render_cite(CiteState const& cite, RenderMode mode, int* disambiguate_tests_met) const
{
    Layout const* layout = &m_style.citation.layout;
    if (mode == RenderMode::bibliography) {
        // A style without a bibliography gives an empty node, and the caller's test count is left
        // as it was.
        if (!m_style.bibliography)
            return Node{};
        layout = &m_style.bibliography->layout;
    }
    render_core::CiteScope scope(*this, cite, mode, m_limits);
    Node node = QV_TRY(detail::render_elements(scope.context, layout->children));
    // Once this count is no higher than cite.disambiguate, every test met was already on, and
    // raising that value would render the same.
    if (disambiguate_tests_met)
        *disambiguate_tests_met = scope.disambiguate_tests_met;
    if (cite.author_only) {
        // Only the author is wanted: the first names output, without what surrounds it.
        if (auto const* names = find_marked(node, NodeMark::names))
            return *names;
        return Node{};
    }
    return node;
}

// Gives one value per key, in the order of the keys. An error in any key fails the whole call.
Result<std::vector<SortValue>> Renderer::sort_values(std::vector<SortKey> const& keys, CiteState const& cite,
                                                      RenderMode mode) const
{
    render_core::CiteScope scope(*this, cite, mode, m_limits);
    auto& context = scope.context;
    context.sorting = true;
    auto const quotes = detail::quote_marks_of(m_locale);
    std::vector<SortValue> values;
    values.reserve(keys.size());
    for (auto const& key : keys) {
        scope.reset();
        // reset() does not touch these sort settings, so they are assigned for each key; otherwise
        // the name limits of one key would carry over to the next.
        context.sort_names_min = key.names_min;
        context.sort_names_use_first = key.names_use_first;
        context.sort_names_use_last = key.names_use_last;
        context.sort_by_macro = !key.macro.empty();
        values.push_back(QV_TRY(render_core::sort_value(context, key, quotes)));
    }
    return values;
}

namespace detail {

Result<void> RenderContext::enter()
{
    // A max_depth of 3 admits levels 1 to 3 and refuses the fourth. Depth falls again on leave(),
    // whereas the node count only grows, so one bounds nesting and the other the total work.
    if (++depth > limits.max_depth)
        return std::unexpected(std::string(kFormatterStopped));
    if (node_count && ++*node_count > limits.max_nodes)
        return std::unexpected(std::string(kFormatterStopped));
    return {};
}

Result<void> RenderContext::expand_macro()
{
    // Without a counter the calls are not limited. The count is of calls in total, so a macro used
    // many times side by side also reaches the limit.
    if (macro_calls && ++*macro_calls > limits.max_macro_calls)
        return std::unexpected(std::string(kTooManyMacroCalls));
    return {};
}

void set_layout_name_options(RenderContext& context)
{
    auto const& style = context.style;
    // Bibliography mode in a style that has no bibliography falls back to the citation's options.
    if (context.mode == RenderMode::bibliography && style.bibliography) {
        context.layout_name_options = style.bibliography->name_options;
        context.names_delimiter = style.bibliography->names_delimiter;
    } else {
        context.layout_name_options = style.citation.name_options;
        context.names_delimiter = style.citation.names_delimiter;
    }
    context.layout_name_options.inherit_from(style.name_options);
    // The style-wide delimiter steps in only when the layout sets none; one set to an empty text
    // is kept.
    if (!context.names_delimiter)
        context.names_delimiter = style.names_delimiter;
}

Result<Node> render_grouped(RenderContext& context, Elements const& elements)
{
    VariableUsage usage;
    auto* const outer = context.usage;
    context.usage = &usage;
    auto rendered = render_elements(context, elements);
    // Restored before the error check, since `usage` lives on this stack frame and the context
    // would otherwise be left pointing at it after the return.
    context.usage = outer;
    if (!rendered)
        return rendered;
    // A group of "p. " and a page the item lacks has called 1 and rendered 0, so the term goes
    // too. A group of terms alone has called 0 and is kept.
    if ((usage.called > 0 && usage.rendered == 0) || rendered->empty()) {
        // The enclosing group still learns that variables were asked for.
        if (outer)
            outer->called += usage.called;
        return Node{};
    }
    // Output of a nested group is as good as a variable for the enclosing
    // one, even when it holds only terms ("in", "retrieved").
    if (outer) {
        // If the enclosing group holds one missing variable (called 1, rendered 0) and a nested
        // group of terms (0 and 0), this makes it 2 and 1, so the enclosing group stays.
        outer->called += std::max(usage.called, 1);
        outer->rendered += std::max(usage.rendered, 1);
    }
    return rendered;
}

Result<Node> render_elements(RenderContext& context, Elements const& elements)
{
    Node out;
    out.children.reserve(elements.size());
    for (auto const& element : elements) {
        Node child = QV_TRY(render_core::render_element(context, element));
        // Empty children are left out so that a group's delimiter is not placed beside nothing.
        if (child.empty())
            continue;
        // A cs:choose adds no level of its own: the taken branch's elements
        // stand among their siblings, so a group's delimiter goes between them.
        if (std::holds_alternative<Choose>(element.node) && render_core::is_plain_container(child)) {
            for (auto& grandchild : child.children)
                out.children.push_back(std::move(grandchild));
            continue;
        }
        out.children.push_back(std::move(child));
    }
    return out;
}

void apply_rendering(Node& node, Rendering const& rendering, RenderContext const& context, TextFrom from)
{
    if (node.empty())
        return;
    // Periods and case are changed before the affixes are attached, so they touch the content
    // alone: "vol." with periods stripped and a suffix of "." still ends in one period.
    if (rendering.strip_periods)
        strip_periods(node);
    if (rendering.text_case != TextCase::none)
        apply_text_case(node, rendering.text_case,
                        from == TextFrom::Locale ? context.locale.lang() : text_language(context));
    bool const wraps = !rendering.formatting.empty() || !rendering.prefix.empty() || !rendering.suffix.empty()
        || rendering.quotes || rendering.display != Display::none;
    if (!wraps)
        return;
    // A node that already carries its own decoration keeps it inside the new one.
    bool const decorated = !node.formatting.empty() || !node.prefix.empty() || !node.suffix.empty() || node.quotes
        || node.display != Display::none || node.mark != NodeMark::none || !node.url.empty() || node.nocase;
    // The fields below are overwritten, not merged. A node with prefix "(" that is given prefix
    // "[" becomes the child of a new node, so the output begins "[(" and neither is lost.
    if (decorated) {
        Node outer;
        outer.children.push_back(std::move(node));
        node = std::move(outer);
    }
    node.formatting = rendering.formatting;
    node.prefix = rendering.prefix;
    node.suffix = rendering.suffix;
    node.quotes = rendering.quotes;
    node.display = rendering.display;
}

} // namespace detail
} // namespace quorval::csl
