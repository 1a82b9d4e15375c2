// Disambiguation of the works' citations. Ambiguity is judged on the plain
// text of each work's cite in first position without locator, so cites
// that differ only in formatting count as the same.
#include "csl/proc_internal.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "csl/text_rules.h"

namespace quorval::csl::proc {

namespace {

bool disambig_elements_test(Elements const& elements);

bool disambig_element_tests(Element const& element)
{
    if (auto const* choose = std::get_if<Choose>(&element.node)) {
        for (auto const& branch : choose->branches) {
            for (auto const& condition : branch.conditions)
                if (condition.kind == Condition::Kind::disambiguate)
                    return true;
            if (disambig_elements_test(branch.children))
                return true;
        }
    } else if (auto const* group = std::get_if<Group>(&element.node)) {
        return disambig_elements_test(group->children);
    } else if (auto const* names = std::get_if<Names>(&element.node)) {
        return names->substitute && disambig_elements_test(*names->substitute);
    }
    return false;
}

bool disambig_elements_test(Elements const& elements)
{
    return std::any_of(elements.begin(), elements.end(), disambig_element_tests);
}

// The texts of every work's cite and how many works share each text.
class DisambigTexts {
public:
    DisambigTexts(Renderer const& renderer, QuoteMarks const& quotes, std::vector<WorkState>& works,
                  PassBudget& budget)
        : m_renderer(renderer), m_quotes(quotes), m_works(works), m_budget(budget), m_texts(works.size())
    {
    }

    [[nodiscard]] Result<void> render(std::size_t work)
    {
        QV_TRY(m_budget.spend());
        Node const node = QV_TRY(m_renderer.render_cite(work_cite_state(m_works[work]), RenderMode::citation));
        set(work, plain_text(node, m_quotes));
        return {};
    }

    void set(std::size_t work, std::string text)
    {
        if (!m_texts[work].empty())
            --m_counts[m_texts[work]];
        m_texts[work] = std::move(text);
        if (!m_texts[work].empty())
            ++m_counts[m_texts[work]];
    }

    std::string const& text(std::size_t work) const { return m_texts[work]; }

    /// How many works share this work's text (1 when it is alone or empty).
    int degree(std::size_t work) const
    {
        if (m_texts[work].empty())
            return 1;
        auto const it = m_counts.find(m_texts[work]);
        return it == m_counts.end() ? 1 : it->second;
    }
    bool ambiguous(std::size_t work) const { return degree(work) > 1; }

    std::vector<std::size_t> ambiguous_works() const
    {
        std::vector<std::size_t> out;
        for (std::size_t w = 0; w < m_texts.size(); ++w)
            if (ambiguous(w))
                out.push_back(w);
        return out;
    }

private:
    Renderer const& m_renderer;
    QuoteMarks const& m_quotes;
    std::vector<WorkState>& m_works;
    PassBudget& m_budget;
    std::vector<std::string> m_texts;
    std::unordered_map<std::string, int> m_counts;
};

[[nodiscard]] Result<void> disambig_add_names(Renderer const& renderer, std::vector<WorkState>& works,
                                              DisambigTexts& texts)
{
    std::vector<std::size_t> pending = texts.ambiguous_works();
    std::unordered_map<std::size_t, int> hidden, best_added, best_degree;
    for (std::size_t w : pending) {
        hidden[w] = renderer.name_counts(work_cite_state(works[w]), RenderMode::citation).hidden;
        best_added[w] = works[w].added_names;
        best_degree[w] = texts.degree(w);
    }
    for (int added = 1;; ++added) {
        bool changed = false;
        for (std::size_t w : pending) {
            if (hidden[w] < added)
                continue;
            works[w].added_names = added;
            QV_TRY(texts.render(w));
            changed = true;
        }
        if (!changed)
            break;
        std::vector<std::size_t> still;
        for (std::size_t w : pending) {
            if (texts.degree(w) < best_degree[w]) {
                best_degree[w] = texts.degree(w);
                best_added[w] = works[w].added_names;
            }
            if (texts.ambiguous(w))
                still.push_back(w);
        }
        pending = std::move(still);
    }
    // Names that did not make a cite any less ambiguous are taken back:
    // the cite keeps as many as last helped.
    for (std::size_t w : pending) {
        if (works[w].added_names == best_added[w])
            continue;
        works[w].added_names = best_added[w];
        QV_TRY(texts.render(w));
    }
    return {};
}

// The family name as names are grouped for telling them apart.
std::string disambig_family_key(PersonName const& name)
{
    return name.non_dropping_particle.empty() ? name.family : name.non_dropping_particle + " " + name.family;
}

std::string disambig_initials(std::string const& given)
{
    return initialize_given(given, ".", false, true);
}

// Given-name disambiguation over the whole document: every name that
// shares its family name with a differently named person shows as much of
// its given name as tells them apart (initials when they differ, else the
// full name; only initials under the "-with-initials" rules).
void disambig_global_names(std::vector<WorkState>& works, GivennameRule rule)
{
    bool const primary_only = rule == GivennameRule::primary_name || rule == GivennameRule::primary_name_with_initials;
    bool const initials_only =
        rule == GivennameRule::all_names_with_initials || rule == GivennameRule::primary_name_with_initials;
    std::map<std::string, std::set<std::string>> givens; // family → given names seen with it
    auto each_name = [&](auto&& visit) {
        for (std::size_t w = 0; w < works.size(); ++w) {
            if (!works[w].reference)
                continue;
            for (auto const& [variable, list] : works[w].reference->names)
                for (std::size_t i = 0; i < list.size() && (!primary_only || i == 0); ++i)
                    if (!list[i].is_literal())
                        visit(w, variable, i, list[i]);
        }
    };
    each_name([&](std::size_t, std::string const&, std::size_t, PersonName const& name) {
        givens[disambig_family_key(name)].insert(name.given);
    });
    each_name([&](std::size_t w, std::string const& variable, std::size_t i, PersonName const& name) {
        auto const& others = givens[disambig_family_key(name)];
        if (others.size() < 2)
            return;
        int level = 1;
        if (!initials_only) {
            std::string const mine = disambig_initials(name.given);
            for (auto const& other : others)
                if (other != name.given && disambig_initials(other) == mine)
                    level = 2;
        }
        auto& levels = works[w].given_name_levels[variable];
        if (levels.size() <= i)
            levels.resize(i + 1, 0);
        levels[i] = std::max(levels[i], level);
    });
}

[[nodiscard]] Result<void> disambig_by_cite(Renderer const& renderer, std::vector<WorkState>& works,
                                            DisambigTexts& texts)
{
    for (std::size_t w : texts.ambiguous_works()) {
        if (!texts.ambiguous(w) || !works[w].reference)
            continue;
        auto const counts = renderer.name_counts(work_cite_state(works[w]), RenderMode::citation);
        int const shown = std::max(0, counts.total - counts.hidden);
        for (auto const& [variable, list] : works[w].reference->names) {
            std::size_t const limit = std::min(list.size(), static_cast<std::size_t>(shown));
            for (std::size_t i = 0; i < limit && texts.ambiguous(w); ++i) {
                if (list[i].is_literal())
                    continue;
                for (int level = 1; level <= 2 && texts.ambiguous(w); ++level) {
                    auto& levels = works[w].given_name_levels[variable];
                    if (levels.size() <= i)
                        levels.resize(i + 1, 0);
                    int const old_level = levels[i];
                    if (old_level >= level)
                        continue;
                    int const old_degree = texts.degree(w);
                    std::string const old_text = texts.text(w);
                    levels[i] = level;
                    QV_TRY(texts.render(w));
                    // A longer given name that tells no more cites apart
                    // is not kept.
                    if (texts.ambiguous(w) && texts.degree(w) >= old_degree) {
                        works[w].given_name_levels[variable][i] = old_level;
                        texts.set(w, old_text);
                    }
                }
            }
            if (!texts.ambiguous(w))
                break;
        }
    }
    return {};
}

} // namespace

bool style_tests_disambiguate(Style const& style)
{
    if (disambig_elements_test(style.citation.layout.children))
        return true;
    return std::any_of(style.macros.begin(), style.macros.end(),
                       [](auto const& macro) { return disambig_elements_test(macro.second.children); });
}

Result<void> disambiguate_works(Renderer const& renderer, QuoteMarks const& quotes, std::vector<WorkState>& works,
                                std::vector<std::size_t> const& bibliography_order, PassBudget& budget)
{
    Citation const& citation = renderer.style().citation;
    DisambigTexts texts(renderer, quotes, works, budget);

    bool const global_names = citation.disambiguate_add_givenname && citation.givenname_rule != GivennameRule::by_cite;
    if (global_names)
        disambig_global_names(works, citation.givenname_rule);
    for (std::size_t w = 0; w < works.size(); ++w)
        QV_TRY(texts.render(w));

    if (citation.disambiguate_add_names)
        QV_TRY(disambig_add_names(renderer, works, texts));
    if (citation.disambiguate_add_givenname && citation.givenname_rule == GivennameRule::by_cite)
        QV_TRY(disambig_by_cite(renderer, works, texts));

    if (style_tests_disambiguate(renderer.style())) {
        std::vector<std::size_t> const ambiguous = texts.ambiguous_works();
        for (std::size_t w : ambiguous)
            works[w].disambiguate = true;
        for (std::size_t w : ambiguous)
            QV_TRY(texts.render(w));
    }

    if (citation.disambiguate_add_year_suffix) {
        // Suffixes go out per group of cites that still read the same, in
        // the order the bibliography lists the works.
        std::unordered_map<std::string, int> next;
        std::vector<std::size_t> const ambiguous = texts.ambiguous_works();
        std::set<std::size_t> const wanted(ambiguous.begin(), ambiguous.end());
        for (std::size_t w : bibliography_order)
            if (wanted.contains(w))
                works[w].year_suffix = ++next[texts.text(w)];
    }
    return {};
}

} // namespace quorval::csl::proc
