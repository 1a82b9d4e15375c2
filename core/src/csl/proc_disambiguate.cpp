// Disambiguation of the works' citations. Ambiguity is judged on the plain
// text of each work's cite in first position without locator, so cites
// that differ only in formatting count as the same.
#include "csl/proc_internal.h"
#include "csl/render_internal.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>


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
// The date a work was accessed tells nothing about which work a cite
// means: two cites that differ only there still read the same, so the
// texts are rendered from copies of the works without it.
// The steps try one work's cite in the same state again and again (a given
// name taken back and tried at the next name count, the later form of
// every work): the texts are kept per work and state, and only a state not
// rendered before spends from the budget.
class DisambigCache {
public:
    explicit DisambigCache(std::size_t works) : m_texts(works) { }

    static std::string key(WorkState const& work, Position position)
    {
        std::string out;
        out += static_cast<char>('0' + static_cast<int>(position));
        out += ' ' + std::to_string(work.added_names) + ' ' + std::to_string(work.disambiguate) + ' '
            + std::to_string(work.year_suffix);
        for (auto const& [variable, levels] : work.given_name_levels) {
            out += ' ' + variable + ':';
            for (int level : levels)
                out += static_cast<char>('0' + level);
        }
        return out;
    }

    struct Rendered {
        std::string text;
        int tests_met = 0; // the disambiguate conditions the render evaluated
    };
    Rendered const* find(std::size_t work, std::string const& key) const
    {
        auto const it = m_texts[work].find(key);
        return it == m_texts[work].end() ? nullptr : &it->second;
    }
    void keep(std::size_t work, std::string key, Rendered rendered)
    {
        m_texts[work].emplace(std::move(key), std::move(rendered));
    }

private:
    std::vector<std::unordered_map<std::string, Rendered>> m_texts;
};

class DisambigTexts {
public:
    DisambigTexts(Renderer const& renderer, QuoteMarks const& quotes, std::vector<WorkState>& works,
                  PassBudget& budget, DisambigCache& cache)
        : m_renderer(renderer), m_quotes(quotes), m_works(works), m_budget(budget), m_cache(cache),
          m_texts(works.size()), m_tests_met(works.size(), 0), m_unaccessed(works.size())
    {
        for (std::size_t w = 0; w < works.size(); ++w) {
            if (works[w].reference && works[w].reference->dates.contains("accessed")) {
                m_unaccessed[w] = *works[w].reference;
                m_unaccessed[w]->dates.erase("accessed");
            }
        }
    }

    [[nodiscard]] Result<void> render(std::size_t work, Position position = Position::first)
    {
        auto key = DisambigCache::key(m_works[work], position);
        if (auto const* known = m_cache.find(work, key)) {
            m_tests_met[work] = known->tests_met;
            set(work, known->text);
            return {};
        }
        QV_TRY(m_budget.spend());
        CiteState state = work_cite_state(m_works[work]);
        state.position = position;
        if (m_unaccessed[work])
            state.reference = &*m_unaccessed[work];
        int tests_met = 0;
        Node const node = QV_TRY(m_renderer.render_cite(state, RenderMode::citation, &tests_met));
        auto text = plain_text(node, m_quotes);
        m_cache.keep(work, std::move(key), { text, tests_met });
        m_tests_met[work] = tests_met;
        set(work, std::move(text));
        return {};
    }

    /// The disambiguate conditions the work's last render evaluated.
    int tests_met(std::size_t work) const { return m_tests_met[work]; }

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
    DisambigCache& m_cache;
    std::vector<std::string> m_texts;
    std::vector<int> m_tests_met;
    std::unordered_map<std::string, int> m_counts;
    std::vector<std::optional<Reference>> m_unaccessed;
};

// The family name as names are grouped for telling them apart.
std::string disambig_family_key(PersonName const& name)
{
    return name.non_dropping_particle.empty() ? name.family : name.non_dropping_particle + " " + name.family;
}

// The given name's initials as cs:name writes them, for telling whether
// initials would set two given names apart: a hyphenated lower-case part
// has none ("Ji-woo" is "J.", as "Julia" is), so only the full given names
// tell such people apart.
std::string disambig_initials(std::string const& given)
{
    return detail::initialized_given(given, ".", /*hyphen=*/true, /*initialize=*/true);
}

// The given name as people are told apart: "J. J." and "J.J." are one
// person's initials written two ways.
std::string disambig_given_key(std::string const& given)
{
    std::string out;
    for (char c : given)
        if (c != ' ' && c != '.')
            out += c;
    return out;
}

// Given-name disambiguation over the whole document: every name of the
// lists the cites write that shares its family name with a differently
// named person of another shows as much of its given name as tells them
// apart (initials when they differ, else the full name; only initials
// under the "-with-initials" rules). Names et-al hides count, as a later
// step may show them; names no cite writes (the authors of a work cited by
// its title) set no one apart. Under the primary-name rules only each
// cite's first name counts.
void disambig_global_names(Renderer const& renderer, std::vector<WorkState>& works, GivennameRule rule)
{
    bool const primary_only = rule == GivennameRule::primary_name || rule == GivennameRule::primary_name_with_initials;
    bool const initials_only =
        rule == GivennameRule::all_names_with_initials || rule == GivennameRule::primary_name_with_initials;
    // family → the given names seen with it, by how they are told apart,
    // with their initials (worked out once per given name: a family name
    // shared across a long document compares each with every other)
    std::map<std::string, std::map<std::string, std::string>> givens;
    std::vector<std::vector<std::string>> written(works.size());
    for (std::size_t w = 0; w < works.size(); ++w) {
        if (!works[w].reference)
            continue;
        // A variable written twice (a short form and a long one) counts once.
        auto counts = renderer.name_counts(work_cite_state(works[w]), RenderMode::citation);
        for (auto& variable : counts.variables)
            if (std::find(written[w].begin(), written[w].end(), variable) == written[w].end())
                written[w].push_back(std::move(variable));
    }
    auto each_name = [&](auto&& visit) {
        for (std::size_t w = 0; w < works.size(); ++w) {
            for (auto const& variable : written[w]) {
                auto const* list = works[w].reference->name_list(variable);
                for (std::size_t i = 0; list && i < list->size() && (!primary_only || i == 0); ++i)
                    if (!(*list)[i].is_literal())
                        visit(w, variable, i, (*list)[i]);
                if (primary_only)
                    break;
            }
        }
    };
    each_name([&](std::size_t, std::string const&, std::size_t, PersonName const& name) {
        auto [at, added] = givens[disambig_family_key(name)].try_emplace(disambig_given_key(name.given));
        if (added)
            at->second = disambig_initials(name.given);
    });
    each_name([&](std::size_t w, std::string const& variable, std::size_t i, PersonName const& name) {
        auto const& others = givens[disambig_family_key(name)];
        if (others.size() < 2)
            return;
        // Initials show when they tell this person from another of the
        // family name; the full given name only where initials do not and
        // the rule allows it.
        std::string const key = disambig_given_key(name.given);
        std::string const& mine = others.at(key);
        bool initials_help = false;
        bool initials_clash = false;
        for (auto const& [other_key, other_initials] : others) {
            if (other_key == key)
                continue;
            if (other_initials == mine)
                initials_clash = true;
            else
                initials_help = true;
        }
        int const level = initials_clash && !initials_only ? 2 : initials_help ? 1 : 0;
        if (level == 0)
            return;
        auto& levels = works[w].given_name_levels[variable];
        if (levels.size() <= i)
            levels.resize(i + 1, 0);
        levels[i] = std::max(levels[i], level);
    });
}

// Every name of the work, as the names steps can show it.
std::string disambig_names_signature(WorkState const& work)
{
    std::string out;
    if (!work.reference)
        return out;
    for (auto const& [variable, list] : work.reference->names) {
        out += variable;
        out += '\x1F';
        for (auto const& name : list) {
            for (auto const* part : { &name.family, &name.given, &name.non_dropping_particle, &name.dropping_particle,
                                      &name.suffix, &name.literal }) {
                out += *part;
                out += '\x1E';
            }
            out += '\x1D';
        }
    }
    return out;
}

// The ambiguous works that more names or given names could tell apart: a
// work whose every look-alike has the very same names reads like them at
// every name count and given-name form, so the names steps would only try
// and take back each of them (their cost grows with the square of the
// names); the year-suffix or the disambiguate condition tells such works
// apart.
std::vector<std::size_t> disambig_names_can_help(std::vector<WorkState> const& works, DisambigTexts const& texts,
                                                 std::vector<std::size_t> const& candidates)
{
    std::unordered_map<std::string, std::set<std::string>> signatures; // text → the names of its works
    std::vector<std::string> mine(works.size());
    for (std::size_t w : candidates) {
        if (!texts.ambiguous(w))
            continue;
        mine[w] = disambig_names_signature(works[w]);
        signatures[texts.text(w)].insert(mine[w]);
    }
    std::vector<std::size_t> out;
    for (std::size_t w : candidates)
        if (texts.ambiguous(w) && signatures[texts.text(w)].size() > 1)
            out.push_back(w);
    return out;
}

[[nodiscard]] Result<void> disambig_by_cite(Renderer const& renderer, std::vector<WorkState>& works,
                                            DisambigTexts& texts, std::vector<std::size_t> const& candidates)
{
    // Works whose cites read the same are expanded together, one name at a
    // time: a name written the same in both stays the same, so only given
    // names that differ tell the cites apart.
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t w : candidates)
        if (works[w].reference && texts.ambiguous(w))
            groups[texts.text(w)].push_back(w);
    for (auto& [text, group] : groups) {
        // The cites of a group may show their names from different
        // variables (one work's authors, another's editors standing in for
        // missing authors), so the names are taken by their place in the
        // cite: the first name of each cite is tried together, whichever
        // variable it comes from, then the second.
        std::size_t count = 0; // the most names any cite shows
        for (std::size_t w : group) {
            auto const counts = renderer.name_counts(work_cite_state(works[w]), RenderMode::citation);
            std::size_t const shown = static_cast<std::size_t>(std::max(0, counts.total - counts.hidden));
            for (auto const& [variable, list] : works[w].reference->names)
                count = std::max(count, std::min(list.size(), shown));
        }
        for (std::size_t i = 0; i < count; ++i) {
            for (int level = 1; level <= 2; ++level) {
                std::vector<std::size_t> open;
                for (std::size_t w : group)
                    if (texts.ambiguous(w))
                        open.push_back(w);
                if (open.empty())
                    break;
                struct Before {
                    std::size_t work;
                    std::map<std::string, std::vector<int>, std::less<>> levels;
                    int degree;
                    std::string text;
                };
                std::vector<Before> before;
                for (std::size_t w : open) {
                    auto const kept = works[w].given_name_levels;
                    bool raised = false;
                    for (auto const& [variable, list] : works[w].reference->names) {
                        if (i >= list.size() || list[i].is_literal())
                            continue;
                        auto& levels = works[w].given_name_levels[variable];
                        if (levels.size() <= i)
                            levels.resize(i + 1, 0);
                        if (levels[i] >= level)
                            continue;
                        levels[i] = level;
                        raised = true;
                    }
                    if (raised)
                        before.push_back(Before{w, kept, texts.degree(w), texts.text(w)});
                    else
                        works[w].given_name_levels = kept;
                }
                for (auto const& b : before)
                    QV_TRY(texts.render(b.work));
                // A longer given name that tells no more cites apart is
                // not kept.
                std::vector<Before const*> undo;
                for (auto const& b : before)
                    if (texts.ambiguous(b.work) && texts.degree(b.work) >= b.degree)
                        undo.push_back(&b);
                for (auto const* b : undo) {
                    works[b->work].given_name_levels = b->levels;
                    texts.set(b->work, b->text);
                }
            }
        }
    }
    return {};
}

// Adds hidden names one at a time to the cites that still read the same
// and, when `expand_given` (the by-cite rule), tries their given names at
// each count before the next name: the fewest names that tell the most
// cites apart win. A cite that stays ambiguous keeps the names and given
// names of the count that last made it less so.
[[nodiscard]] Result<void> disambig_add_names(Renderer const& renderer, std::vector<WorkState>& works,
                                              DisambigTexts& texts, bool expand_given)
{
    struct Best {
        int added = 0;
        int degree = 0;
        std::map<std::string, std::vector<int>, std::less<>> levels;
    };
    std::vector<std::size_t> pending = disambig_names_can_help(works, texts, texts.ambiguous_works());
    std::unordered_map<std::size_t, int> hidden;
    std::unordered_map<std::size_t, Best> best;
    for (std::size_t w : pending) {
        hidden[w] = renderer.name_counts(work_cite_state(works[w]), RenderMode::citation).hidden;
        best[w] = Best{works[w].added_names, texts.degree(w), works[w].given_name_levels};
    }
    auto keep_better = [&](std::vector<std::size_t> const& done) {
        std::vector<std::size_t> still;
        for (std::size_t w : done) {
            if (texts.degree(w) < best[w].degree)
                best[w] = Best{works[w].added_names, texts.degree(w), works[w].given_name_levels};
            if (texts.ambiguous(w))
                still.push_back(w);
        }
        return still;
    };
    if (expand_given) {
        QV_TRY(disambig_by_cite(renderer, works, texts, pending));
        pending = keep_better(pending);
    }
    for (int added = 1;; ++added) {
        std::vector<std::size_t> stepped;
        for (std::size_t w : pending) {
            if (hidden[w] < added)
                continue;
            works[w].added_names = added;
            QV_TRY(texts.render(w));
            stepped.push_back(w);
        }
        if (stepped.empty())
            break;
        if (expand_given)
            QV_TRY(disambig_by_cite(renderer, works, texts, stepped));
        pending = keep_better(pending);
    }
    // Names that did not make a cite any less ambiguous are taken back.
    for (std::size_t w : pending) {
        Best const& kept = best[w];
        if (works[w].added_names == kept.added && works[w].given_name_levels == kept.levels)
            continue;
        works[w].added_names = kept.added;
        works[w].given_name_levels = kept.levels;
        QV_TRY(texts.render(w));
    }
    return {};
}

} // namespace

namespace {

int disambig_count_in(Style const& style, Elements const& elements, int depth);

int disambig_count_element(Style const& style, Element const& element, int depth)
{
    int count = 0;
    if (auto const* choose = std::get_if<Choose>(&element.node)) {
        for (auto const& branch : choose->branches) {
            for (auto const& condition : branch.conditions)
                if (condition.kind == Condition::Kind::disambiguate)
                    ++count;
            count += disambig_count_in(style, branch.children, depth);
        }
    } else if (auto const* group = std::get_if<Group>(&element.node)) {
        count += disambig_count_in(style, group->children, depth);
    } else if (auto const* names = std::get_if<Names>(&element.node)) {
        if (names->substitute)
            count += disambig_count_in(style, *names->substitute, depth);
    } else if (auto const* text = std::get_if<Text>(&element.node)) {
        if (text->source == Text::Source::macro) {
            if (auto const found = style.macros.find(text->name); found != style.macros.end())
                count += disambig_count_in(style, found->second.children, depth + 1);
        }
    }
    return count;
}

int disambig_count_in(Style const& style, Elements const& elements, int depth)
{
    // A macro that calls itself stops rendering at the depth limit; the
    // count stops well before that.
    if (depth > 16)
        return 0;
    int count = 0;
    for (auto const& element : elements)
        count += disambig_count_element(style, element, depth);
    return count;
}

} // namespace

// Every disambiguate test the citation layout can meet, a macro's counted at
// each place that calls it.
int count_disambiguate_tests(Style const& style)
{
    return disambig_count_in(style, style.citation.layout.children, 0);
}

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
    DisambigCache cache(works.size());
    DisambigTexts texts(renderer, quotes, works, budget, cache);

    bool const global_names = citation.disambiguate_add_givenname && citation.givenname_rule != GivennameRule::by_cite;
    if (global_names)
        disambig_global_names(renderer, works, citation.givenname_rule);
    for (std::size_t w = 0; w < works.size(); ++w)
        QV_TRY(texts.render(w));

    bool const by_cite = citation.disambiguate_add_givenname && citation.givenname_rule == GivennameRule::by_cite;
    if (citation.disambiguate_add_names)
        QV_TRY(disambig_add_names(renderer, works, texts, by_cite));
    else if (by_cite)
        QV_TRY(disambig_by_cite(renderer, works, texts, disambig_names_can_help(works, texts, texts.ambiguous_works())));

    // A cite that reads like another only in its later form (a short
    // form for subsequent cites, fewer names after et-al-subsequent-*) is
    // as ambiguous: the reader meets that form too.
    auto later_texts = [&]() -> Result<DisambigTexts> {
        DisambigTexts later(renderer, quotes, works, budget, cache);
        for (std::size_t w = 0; w < works.size(); ++w)
            QV_TRY(later.render(w, Position::subsequent));
        return later;
    };

    if (style_tests_disambiguate(renderer.style())) {
        std::vector<std::size_t> ambiguous = texts.ambiguous_works();
        DisambigTexts const later = QV_TRY(later_texts());
        for (std::size_t w : later.ambiguous_works())
            if (!texts.ambiguous(w))
                ambiguous.push_back(w);
        // One more test turned on per round, for the cites that still read
        // alike; a round that leaves some alike turns on the next one.
        int const tests = count_disambiguate_tests(renderer.style());
        for (int level = 1; level <= tests && !ambiguous.empty(); ++level) {
            // A cite whose render met fewer tests than are already on
            // reads the same with every further one: the next test is
            // never evaluated.
            std::erase_if(ambiguous, [&](std::size_t w) {
                return level > 1 && works[w].disambiguate == level - 1 && texts.tests_met(w) < level;
            });
            for (std::size_t w : ambiguous)
                works[w].disambiguate = level;
            for (std::size_t w : ambiguous)
                QV_TRY(texts.render(w));
            std::vector<std::size_t> still;
            for (std::size_t w : ambiguous)
                if (texts.ambiguous(w))
                    still.push_back(w);
            ambiguous = std::move(still);
        }
    }

    if (citation.disambiguate_add_year_suffix) {
        // Suffixes go out per group of cites that still read the same, in
        // the order the bibliography lists the works.
        std::vector<std::string> group(works.size());
        for (std::size_t w : texts.ambiguous_works())
            group[w] = "1" + texts.text(w);
        DisambigTexts const later = QV_TRY(later_texts());
        for (std::size_t w : later.ambiguous_works())
            if (group[w].empty())
                group[w] = "2" + later.text(w);
        // A work left alone in its later-form group read the same as works
        // that the first form's suffixes already tell apart: it needs none.
        std::unordered_map<std::string, int> size;
        for (std::size_t w = 0; w < works.size(); ++w)
            if (!group[w].empty())
                ++size[group[w]];
        std::unordered_map<std::string, int> next;
        for (std::size_t w : bibliography_order)
            if (!group[w].empty() && size[group[w]] > 1)
                works[w].year_suffix = ++next[group[w]];
    }
    return {};
}

} // namespace quorval::csl::proc
