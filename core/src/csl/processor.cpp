#include "csl/processor.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <unordered_map>

#include "csl/proc_internal.h"
#include "csl/text_rules.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorval::csl {

namespace proc {

CiteState work_cite_state(WorkState const& work)
{
    CiteState state;
    state.reference = work.reference;
    state.citation_number = work.citation_number;
    state.year_suffix = work.year_suffix;
    state.disambiguate = work.disambiguate;
    state.added_names = work.added_names;
    state.given_name_levels = work.given_name_levels;
    return state;
}

Result<void> PassBudget::spend()
{
    if (--m_left < 0)
        return std::unexpected(std::string(kFormatterStopped));
    return {};
}

// Punctuation other than dashes and connectors.
static bool proc_sort_ignored_edge(UChar32 c)
{
    switch (u_charType(c)) {
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

int compare_sort_values(std::vector<SortValue> const& a, std::vector<SortValue> const& b,
                        std::vector<SortKey> const& keys, Collator const& collator)
{
    std::size_t const count = std::min({a.size(), b.size(), keys.size()});
    for (std::size_t i = 0; i < count; ++i) {
        SortValue const& x = a[i];
        SortValue const& y = b[i];
        // Missing values go last whichever way the key sorts.
        if (x.missing || y.missing) {
            if (x.missing == y.missing)
                continue;
            return x.missing ? 1 : -1;
        }
        int order = 0;
        if (x.number && y.number)
            order = *x.number < *y.number ? -1 : (*x.number > *y.number ? 1 : 0);
        else
            order = collator.compare(x.text, y.text);
        if (order != 0)
            return keys[i].descending ? -order : order;
    }
    return 0;
}

// Punctuation that only marks a word (quotation marks, brackets, a
// trailing comma) does not order texts: "[F]linders" sorts as Flinders,
// “Title” as Title and "’t Hooft" under T. Marks inside a word (d’Arcy)
// and dashes (a negative year's key) stay.
std::string sort_words(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::string word;
    auto const flush = [&] {
        // Drop the word's trailing punctuation, then join it on.
        std::size_t end = word.size();
        while (end > 0) {
            std::size_t start = end - 1;
            while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80)
                --start;
            UChar32 c = 0;
            std::int32_t at = static_cast<std::int32_t>(start);
            U8_NEXT(word.data(), at, static_cast<std::int32_t>(end), c);
            if (!proc_sort_ignored_edge(c))
                break;
            end = start;
        }
        if (end > 0) {
            if (!out.empty())
                out += ' ';
            out.append(word, 0, end);
        }
        word.clear();
    };
    std::int32_t const length = static_cast<std::int32_t>(text.size());
    std::int32_t at = 0;
    while (at < length) {
        std::int32_t const start = at;
        UChar32 c = 0;
        U8_NEXT(text.data(), at, length, c);
        if (c < 0 || u_isUWhiteSpace(c)) {
            flush();
            continue;
        }
        // Brackets go wherever they stand; other marks only where they
        // open a word.
        auto const type = u_charType(c);
        if (type == U_START_PUNCTUATION || type == U_END_PUNCTUATION)
            continue;
        if (word.empty() && proc_sort_ignored_edge(c))
            continue;
        word.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
    flush();
    return out;
}

static void proc_append_plain(Node const& node, QuoteMarks const& quotes, std::string& out)
{
    if (node.empty())
        return;
    out += node.prefix;
    if (node.quotes)
        out += quotes.open;
    if (node.children.empty()) {
        out += node.text;
    } else {
        bool first = true;
        for (auto const& child : node.children) {
            if (child.empty())
                continue;
            if (!first)
                out += node.delimiter;
            first = false;
            proc_append_plain(child, quotes, out);
        }
    }
    if (node.quotes)
        out += quotes.close;
    out += node.suffix;
}

std::string plain_text(Node const& node, QuoteMarks const& quotes)
{
    std::string out;
    proc_append_plain(node, quotes, out);
    return out;
}

} // namespace proc

namespace {

using proc::WorkState;

// What render_citations works out before it renders: the registry of works
// in first-cited order (uncited ones after) and their shared state.
struct ProcRegistry {
    std::vector<WorkState> works;
    std::unordered_map<std::string, std::size_t> index; // id → place in works
    std::vector<std::size_t> bibliography_order;
};

struct ProcCitePlan {
    std::size_t request_index = 0;
    std::size_t work = 0;
    CiteState state;
};

bool proc_same_locator(CiteRequest const& a, CiteRequest const& b)
{
    if (a.locator.has_value() != b.locator.has_value())
        return false;
    return !a.locator || (*a.locator == *b.locator && a.label == b.label);
}

} // namespace

struct Processor::Impl {
    Impl(Style const& style, LocaleSet const& locales, std::optional<std::string> lang, RenderLimits limits)
        : style(style), locale(style, locales, lang.value_or(std::string())), limits(limits),
          renderer(style, locale, limits), collator(locale.lang())
    {
    }

    Style const& style;
    ResolvedLocale locale;
    RenderLimits limits;
    Renderer renderer;
    Collator collator;

    std::vector<Reference> references;
    std::unordered_map<std::string, std::size_t> reference_index;
    std::vector<std::string> uncited;
    /// The cited ids of the last render_citations, in first-cited order.
    std::vector<std::string> cited;
    /// The registry of the last render_citations, which the bibliography
    /// reads again: building it sorts and disambiguates every work. Dropped
    /// when the works or the cited ids change.
    std::optional<ProcRegistry> registry;

    [[nodiscard]] Result<ProcRegistry const*> current_registry()
    {
        if (!registry)
            registry = QV_TRY(build_registry());
        return &*registry;
    }

    Reference const* find(std::string const& id) const
    {
        auto const it = reference_index.find(id);
        return it == reference_index.end() ? nullptr : &references[it->second];
    }

    QuoteMarks quotes() const
    {
        QuoteMarks marks;
        if (auto term = locale.term("open-quote"))
            marks.open = *term;
        if (auto term = locale.term("close-quote"))
            marks.close = *term;
        if (auto term = locale.term("open-inner-quote"))
            marks.open_inner = *term;
        if (auto term = locale.term("close-inner-quote"))
            marks.close_inner = *term;
        marks.punctuation_in_quote = locale.punctuation_in_quote();
        return marks;
    }

    [[nodiscard]] Result<std::vector<std::size_t>> sorted(std::vector<std::size_t> order,
                                                          std::vector<SortKey> const& keys,
                                                          std::vector<CiteState> const& states, RenderMode mode) const
    {
        if (keys.empty())
            return order;
        std::vector<std::vector<SortValue>> values(states.size());
        for (std::size_t i : order) {
            values[i] = QV_TRY(renderer.sort_values(keys, states[i], mode));
            for (auto& value : values[i])
                if (!value.missing && !value.number)
                    value.text = proc::sort_words(value.text);
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return proc::compare_sort_values(values[a], values[b], keys, collator) < 0;
        });
        return order;
    }

    /// Builds the registry from the cited ids and the uncited ones, numbers
    /// the works and tells them apart.
    [[nodiscard]] Result<ProcRegistry> build_registry() const
    {
        ProcRegistry registry;
        auto add = [&](std::string const& id) {
            Reference const* reference = find(id);
            if (!reference || registry.index.contains(id))
                return;
            registry.index.emplace(id, registry.works.size());
            WorkState work;
            work.reference = reference;
            work.citation_number = static_cast<int>(registry.works.size()) + 1;
            registry.works.push_back(std::move(work));
        };
        for (auto const& id : cited)
            add(id);
        for (auto const& id : uncited)
            add(id);

        std::vector<std::size_t> order(registry.works.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        if (style.bibliography && !style.bibliography->sort.empty()) {
            auto const& keys = style.bibliography->sort;
            std::vector<CiteState> states;
            states.reserve(registry.works.size());
            for (auto const& work : registry.works)
                states.push_back(proc::work_cite_state(work));
            order = QV_TRY(sorted(std::move(order), keys, states, RenderMode::bibliography));
            // A bibliography sorted by citation number keeps the numbers of
            // first citation and only lists them in its own direction;
            // any other sort numbers the works as it lists them.
            bool const by_number = std::any_of(keys.begin(), keys.end(), [](SortKey const& key) {
                return key.variable == "citation-number";
            });
            if (!by_number)
                for (std::size_t place = 0; place < order.size(); ++place)
                    registry.works[order[place]].citation_number = static_cast<int>(place) + 1;
        }
        registry.bibliography_order = std::move(order);

        Citation const& citation = style.citation;
        if (citation.disambiguate_add_names || citation.disambiguate_add_givenname ||
            citation.disambiguate_add_year_suffix || proc::style_tests_disambiguate(style)) {
            proc::PassBudget budget(limits.max_disambiguation_renders_per_work
                                    * static_cast<long>(std::max<std::size_t>(registry.works.size(), 1)));
            QV_TRY(proc::disambiguate_works(renderer, quotes(), registry.works, registry.bibliography_order, budget));
        }
        return registry;
    }
};

Processor::Processor(Style const& style, LocaleSet const& locales, std::optional<std::string> locale,
                     RenderLimits limits)
    : m_impl(std::make_unique<Impl>(style, locales, std::move(locale), limits))
{
}

Processor::~Processor() = default;

void Processor::add_reference(Reference reference)
{
    auto& impl = *m_impl;
    impl.registry.reset();
    auto const it = impl.reference_index.find(reference.id);
    if (it != impl.reference_index.end()) {
        impl.references[it->second] = std::move(reference);
        return;
    }
    impl.reference_index.emplace(reference.id, impl.references.size());
    impl.references.push_back(std::move(reference));
}

void Processor::add_uncited(std::string const& id)
{
    if (std::find(m_impl->uncited.begin(), m_impl->uncited.end(), id) == m_impl->uncited.end()) {
        m_impl->uncited.push_back(id);
        m_impl->registry.reset();
    }
}

Result<std::vector<RenderedCitation>> Processor::render_citations(std::vector<CitationRequest> const& citations)
{
    auto& impl = *m_impl;
    Citation const& citation_style = impl.style.citation;

    impl.cited.clear();
    impl.registry.reset();
    {
        std::unordered_map<std::string, bool> seen;
        for (auto const& citation : citations)
            for (auto const& cite : citation.cites)
                if (impl.find(cite.id) && seen.emplace(cite.id, true).second)
                    impl.cited.push_back(cite.id);
    }
    ProcRegistry const& registry = *QV_TRY(impl.current_registry());

    // Each citation's cites in output order (the citation's sort), before
    // positions, which follow that order.
    std::vector<std::vector<ProcCitePlan>> plans(citations.size());
    for (std::size_t c = 0; c < citations.size(); ++c) {
        auto const& cites = citations[c].cites;
        std::vector<ProcCitePlan> plan;
        std::vector<CiteState> states;
        for (std::size_t k = 0; k < cites.size(); ++k) {
            auto const found = registry.index.find(cites[k].id);
            if (found == registry.index.end())
                continue;
            ProcCitePlan entry;
            entry.request_index = k;
            entry.work = found->second;
            entry.state = proc::work_cite_state(registry.works[found->second]);
            entry.state.locator = cites[k].locator;
            entry.state.label = cites[k].label;
            entry.state.suppress_author = cites[k].suppress_author;
            entry.state.author_only = cites[k].author_only;
            states.push_back(entry.state);
            plan.push_back(std::move(entry));
        }
        std::vector<std::size_t> order(plan.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        order = QV_TRY(impl.sorted(std::move(order), citation_style.sort, states, RenderMode::citation));
        for (std::size_t i : order)
            plans[c].push_back(std::move(plan[i]));
    }

    // Positions over the document, in citation order and each citation's
    // output order.
    struct ProcSeen {
        int first_note = 0;
        int last_note = 0;
    };
    std::unordered_map<std::string, ProcSeen> seen;
    // The citations that went before, for ibid: those of one note count
    // as one citation. Citations in the running text and citations in
    // notes are read apart, so each kind follows only its own kind.
    std::vector<std::size_t> filled_in_text;
    std::vector<std::size_t> filled_in_notes;
    for (std::size_t c = 0; c < citations.size(); ++c) {
        auto const& request = citations[c];
        int const note = request.note_number.value_or(static_cast<int>(c) + 1);
        auto& plan = plans[c];
        auto& filled = request.note_number ? filled_in_notes : filled_in_text;
        std::vector<CiteRequest const*> previous_cites;
        if (!filled.empty()) {
            std::size_t const last = filled.back();
            for (auto it = filled.rbegin(); it != filled.rend(); ++it) {
                if (*it != last && !(citations[*it].note_number && citations[last].note_number &&
                                     *citations[*it].note_number == *citations[last].note_number))
                    break;
                for (auto p = plans[*it].rbegin(); p != plans[*it].rend(); ++p)
                    previous_cites.push_back(&citations[*it].cites[p->request_index]);
            }
        }
        for (std::size_t k = 0; k < plan.size(); ++k) {
            CiteRequest const& cite = request.cites[plan[k].request_index];
            CiteState& state = plan[k].state;
            state.note_number = note;
            auto const earlier = seen.find(cite.id);
            // The cite this one follows for ibid: the one before it in the
            // citation, or for the first cite the last one of the previous
            // citation (or note) when every cite there is of this same work.
            CiteRequest const* before = nullptr;
            if (k > 0) {
                before = &request.cites[plan[k - 1].request_index];
            } else if (!previous_cites.empty()) {
                bool const all_same = std::all_of(previous_cites.begin(), previous_cites.end(),
                                                  [&](CiteRequest const* p) { return p->id == cite.id; });
                if (all_same)
                    before = previous_cites.front();
            }
            Position position = Position::first;
            if (earlier != seen.end()) {
                position = Position::subsequent;
                if (before && before->id == cite.id) {
                    if (proc_same_locator(cite, *before))
                        position = Position::ibid;
                    else if (cite.locator)
                        position = Position::ibid_with_locator;
                }
                state.first_note_number = earlier->second.first_note;
                state.near_note = note - earlier->second.last_note <= citation_style.near_note_distance;
            }
            state.position = cite.position.value_or(position);
            if (cite.near_note)
                state.near_note = *cite.near_note;
            if (earlier == seen.end())
                seen.emplace(cite.id, ProcSeen{note, note});
            else
                earlier->second.last_note = note;
        }
        if (!plan.empty())
            filled.push_back(c);
    }

    QuoteMarks const quotes = impl.quotes();
    std::vector<RenderedCitation> rendered;
    rendered.reserve(citations.size());
    for (std::size_t c = 0; c < citations.size(); ++c) {
        std::vector<proc::JoinedCite> joined;
        for (auto& entry : plans[c]) {
            CiteRequest const& cite = citations[c].cites[entry.request_index];
            proc::JoinedCite item;
            item.index = entry.request_index;
            item.node = QV_TRY(impl.renderer.render_cite(entry.state, RenderMode::citation));
            item.prefix = cite.prefix;
            item.suffix = cite.suffix;
            // A locator the style does not print (a numbered style that shows
            // only the number) leaves the cite plain: the reader sees "2"
            // and it joins the range "1–3" as any bare number does.
            bool const locator_shown = cite.locator && find_marked(item.node, NodeMark::locator) != nullptr;
            item.plain = !locator_shown && cite.prefix.empty() && cite.suffix.empty();
            item.own_affixes = cite.own_affixes;
            item.state = std::move(entry.state);
            joined.push_back(std::move(item));
        }
        RenderedCitation out;
        out.tree = QV_TRY(proc::join_citation(impl.renderer, quotes, std::move(joined)));
        rendered.push_back(std::move(out));
    }
    return rendered;
}

namespace {

// The names of an entry as subsequent-author-substitute compares them: the
// whole list's text and each name's text, both without the role label
// ("ed.") and, for each name, without the delimiters and "and" between
// names: "Doe, ed." repeats "Doe", and "Doe and Roe" shares its first name
// with "Doe, Smith, and Roe".
//
// The names output holds, for each name variable, the list of names with
// the label beside it; a label, an "et al." and a delimiter are leaves,
// while each name is a node of its own parts.
struct ProcEntryNames {
    std::string whole;
    std::vector<std::string> each;
};

// A node with the list and its label: one leaf and one node.
bool proc_is_labelled(Node const& node)
{
    int leaves = 0;
    int nodes = 0;
    for (auto const& child : node.children) {
        if (child.empty())
            continue;
        ++(child.children.empty() ? leaves : nodes);
    }
    return leaves == 1 && nodes == 1;
}

Node* proc_only_child(Node& node)
{
    Node* only = nullptr;
    for (auto& child : node.children) {
        if (child.empty())
            continue;
        if (only)
            return nullptr;
        only = &child;
    }
    return only;
}

// The part of the names output that stands for the names themselves: below
// wrappers of one child, the labelled list without its label.
Node* proc_names_part(Node& names)
{
    Node* node = &names;
    for (int depth = 0; depth < 8; ++depth) {
        if (proc_is_labelled(*node)) {
            for (auto& child : node->children)
                if (!child.empty() && !child.children.empty())
                    return &child;
        }
        Node* only = proc_only_child(*node);
        if (!only || only->children.empty())
            break;
        node = only;
    }
    return &names;
}

// Visits the names the names element wrote, each marked where it was
// rendered; a part without marked names (a substituted title) counts as one.
void proc_visit_names(Node& node, std::function<void(Node&)> const& each, bool& any)
{
    for (auto& child : node.children) {
        if (child.mark == NodeMark::person) {
            if (!child.empty()) {
                any = true;
                each(child);
            }
        } else {
            proc_visit_names(child, each, any);
        }
    }
}

void proc_each_name(Node& part, std::function<void(Node&)> const& each)
{
    bool any = false;
    proc_visit_names(part, each, any);
    if (!any)
        each(part);
}

ProcEntryNames proc_entry_names(Node names, QuoteMarks const& quotes)
{
    ProcEntryNames result;
    Node& part = *proc_names_part(names);
    result.whole = proc::plain_text(part, quotes);
    proc_each_name(part, [&](Node& name) { result.each.push_back(proc::plain_text(name, quotes)); });
    return result;
}

void proc_replace_with(Node& node, std::string const& substitute)
{
    node.children.clear();
    node.text = substitute;
    node.delimiter.clear();
}

void proc_substitute_names(Node& content, ProcEntryNames const& current, ProcEntryNames const& previous,
                           SubsequentAuthorRule rule, std::string const& substitute)
{
    Node* names = find_marked(content, NodeMark::names);
    if (!names)
        return;
    Node& part = *proc_names_part(*names);
    bool const all_same = current.whole == previous.whole;
    switch (rule) {
    case SubsequentAuthorRule::complete_all:
        if (all_same)
            proc_replace_with(part, substitute);
        return;
    case SubsequentAuthorRule::complete_each:
    case SubsequentAuthorRule::partial_each:
    case SubsequentAuthorRule::partial_first: {
        if (rule == SubsequentAuthorRule::complete_each && !all_same)
            return;
        std::size_t name = 0;
        bool replacing = true;
        proc_each_name(part, [&](Node& child) {
            if (!replacing)
                return;
            bool replace = rule == SubsequentAuthorRule::complete_each;
            if (!replace && name < current.each.size() && name < previous.each.size() &&
                current.each[name] == previous.each[name])
                replace = rule == SubsequentAuthorRule::partial_each || name == 0;
            if (!replace) {
                replacing = false;
                return;
            }
            proc_replace_with(child, substitute);
            ++name;
            if (rule == SubsequentAuthorRule::partial_first)
                replacing = false;
        });
        return;
    }
    }
}

} // namespace

// The state a work's bibliography entry renders with. Entries show the
// year-suffix a work was given, what the disambiguate condition adds and the
// given names its citations needed (a reader looking up "J. Smith 2001" must
// find John, not Jane), but not the added names: the entry's own et-al rules
// already decide how many names it lists.
namespace {
CiteState proc_entry_state(WorkState const& work)
{
    CiteState state;
    state.reference = work.reference;
    state.citation_number = work.citation_number;
    state.year_suffix = work.year_suffix;
    state.disambiguate = work.disambiguate;
    state.given_name_levels = work.given_name_levels;
    return state;
}
} // namespace

Result<std::optional<RenderedBibliography>> Processor::render_bibliography()
{
    auto& impl = *m_impl;
    if (!impl.style.bibliography)
        return std::optional<RenderedBibliography>{};
    Bibliography const& bibliography = *impl.style.bibliography;
    ProcRegistry const& registry = *QV_TRY(impl.current_registry());
    QuoteMarks const quotes = impl.quotes();

    RenderedBibliography out;
    out.hanging_indent = bibliography.hanging_indent;
    out.line_spacing = bibliography.line_spacing;
    out.entry_spacing = bibliography.entry_spacing;
    out.second_field_align = bibliography.second_field_align;

    // A work whose entry renders nothing is left out, unless the entries
    // are numbered: then its number stays taken and the gap says why.
    std::vector<Node> contents;
    contents.reserve(registry.bibliography_order.size());
    bool numbered = false;
    for (std::size_t work_index : registry.bibliography_order) {
        CiteState const state = proc_entry_state(registry.works[work_index]);
        contents.push_back(QV_TRY(impl.renderer.render_cite(state, RenderMode::bibliography)));
        numbered = numbered || find_marked(contents.back(), NodeMark::citation_number);
    }

    std::optional<ProcEntryNames> previous_names;
    for (std::size_t place = 0; place < registry.bibliography_order.size(); ++place) {
        WorkState const& work = registry.works[registry.bibliography_order[place]];
        CiteState const state = proc_entry_state(work);
        BibliographyEntry entry;
        entry.id = work.reference->id;
        entry.content = std::move(contents[place]);
        if (entry.content.empty()) {
            if (!numbered)
                continue;
            entry.content = Node::leaf(std::to_string(work.citation_number) +
                                       ". [CSL STYLE ERROR: reference with no printed form.]");
        }

        if (bibliography.subsequent_author_substitute) {
            Node names = QV_TRY(impl.renderer.render_first_names(state, RenderMode::bibliography));
            std::optional<ProcEntryNames> current;
            if (!names.empty())
                current = proc_entry_names(std::move(names), quotes);
            if (current && previous_names)
                proc_substitute_names(entry.content, *current, *previous_names, bibliography.subsequent_author_rule,
                                      *bibliography.subsequent_author_substitute);
            previous_names = std::move(current);
        }

        if (bibliography.second_field_align != SecondFieldAlign::none) {
            auto& children = entry.content.children;
            auto first = std::find_if(children.begin(), children.end(), [](Node const& n) { return !n.empty(); });
            if (first != children.end() && children.size() > 1) {
                entry.first_field = std::move(*first);
                children.erase(first);
            }
        }

        Layout const& layout = bibliography.layout;
        Node& content = entry.content;
        if (!content.prefix.empty() || !content.suffix.empty() || !content.formatting.empty()) {
            Node wrapper;
            wrapper.children.push_back(std::move(content));
            content = std::move(wrapper);
        }
        content.formatting = layout.formatting;
        content.suffix = layout.suffix;
        if (entry.first_field)
            entry.first_field->prefix = layout.prefix + entry.first_field->prefix;
        else
            content.prefix = layout.prefix;
        out.entries.push_back(std::move(entry));
    }
    return std::optional<RenderedBibliography>(std::move(out));
}

QuoteMarks Processor::quote_marks() const { return m_impl->quotes(); }
ResolvedLocale const& Processor::locale() const { return m_impl->locale; }

} // namespace quorval::csl
