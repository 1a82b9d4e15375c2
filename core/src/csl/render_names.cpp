// cs:names: the name lists of a cite's name variables, with et-al, "and",
// sort order, initials, particles, the label and cs:substitute. Every name
// is built from separate nodes (given, particles, family, suffix) so that
// name-part formatting reaches exactly the pieces it covers and text case
// never touches the "and" or et-al terms.
#include "csl/render.h"
#include "csl/render_internal.h"
#include "csl/text_rules.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::csl {

namespace names_render {

/// Gives a member of the render context a value for one scope and puts
/// the old one back however the scope ends.
template <typename T>
struct NamesScopedValue {
    NamesScopedValue(T& slot, T value) : slot(slot), previous(slot) { slot = std::move(value); }
    ~NamesScopedValue() { slot = std::move(previous); }
    NamesScopedValue(NamesScopedValue const&) = delete;
    NamesScopedValue& operator=(NamesScopedValue const&) = delete;
    T& slot;
    T previous;
};

/// The text of a node with affixes and delimiters, to compare two renders.
static std::string flat_text(Node const& node)
{
    std::string inner;
    if (node.children.empty()) {
        inner = node.text;
    } else {
        bool first = true;
        for (auto const& child : node.children) {
            if (child.empty())
                continue;
            if (!first)
                inner += node.delimiter;
            inner += flat_text(child);
            first = false;
        }
    }
    if (inner.empty())
        return {};
    return node.prefix + inner + node.suffix;
}

/// The options of one cs:name after inheritance, with CSL's defaults filled in.
struct EffectiveOptions {
    NameAnd and_ = NameAnd::none;
    std::string delimiter = ", ";
    DelimiterPrecedes precedes_et_al = DelimiterPrecedes::contextual;
    DelimiterPrecedes precedes_last = DelimiterPrecedes::contextual;
    std::optional<int> et_al_min;
    std::optional<int> et_al_use_first;
    bool et_al_use_last = false;
    NameForm form = NameForm::long_form;
    bool initialize = true;
    std::optional<std::string> initialize_with;
    NameAsSortOrder sort_order = NameAsSortOrder::none;
    std::string sort_separator = ", ";
};

static EffectiveOptions effective_options(detail::RenderContext const& context, Name const* name)
{
    NameOptions merged = name ? name->options : NameOptions{};
    merged.inherit_from(context.layout_name_options);
    EffectiveOptions out;
    if (merged.and_)
        out.and_ = *merged.and_;
    if (merged.delimiter)
        out.delimiter = *merged.delimiter;
    if (merged.delimiter_precedes_et_al)
        out.precedes_et_al = *merged.delimiter_precedes_et_al;
    if (merged.delimiter_precedes_last)
        out.precedes_last = *merged.delimiter_precedes_last;
    bool const later_cite = context.cite.position != Position::first;
    out.et_al_min = later_cite && merged.et_al_subsequent_min ? merged.et_al_subsequent_min : merged.et_al_min;
    out.et_al_use_first = later_cite && merged.et_al_subsequent_use_first ? merged.et_al_subsequent_use_first
                                                                           : merged.et_al_use_first;
    out.et_al_use_last = merged.et_al_use_last.value_or(false);
    if (merged.form)
        out.form = *merged.form;
    out.initialize = merged.initialize.value_or(true);
    out.initialize_with = merged.initialize_with;
    if (merged.name_as_sort_order)
        out.sort_order = *merged.name_as_sort_order;
    if (merged.sort_separator)
        out.sort_separator = *merged.sort_separator;

    if (context.sorting) {
        // A name variable as a key compares every name; names a macro key
        // renders keep their et-al settings. Either way the key's own
        // names-min and names-use-first win.
        if (context.sort_names_min || !context.sort_by_macro)
            out.et_al_min = context.sort_names_min;
        if (context.sort_names_use_first || !context.sort_by_macro)
            out.et_al_use_first = context.sort_names_use_first;
        if (context.sort_names_use_last)
            out.et_al_use_last = *context.sort_names_use_last;
        out.sort_order = NameAsSortOrder::all;
    }
    return out;
}

/// Letters of the scripts that write names with spaces between their parts
/// (Latin, Greek, Cyrillic and their extensions); other scripts (CJK) write
/// family and given name without one.
static bool is_spaced_script(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto const byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'))
                return true;
            ++i;
            continue;
        }
        char32_t code = 0;
        int length = 1;
        if ((byte & 0xE0) == 0xC0) {
            code = byte & 0x1F;
            length = 2;
        } else if ((byte & 0xF0) == 0xE0) {
            code = byte & 0x0F;
            length = 3;
        } else if ((byte & 0xF8) == 0xF0) {
            code = byte & 0x07;
            length = 4;
        }
        for (int k = 1; k < length && i + k < text.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (code < 0x0530 || (code >= 0x1E00 && code < 0x2000))
            return true;
        i += length;
    }
    return false;
}

/// Whether a joining word ("and", "et al.") takes a space on each side: it
/// does when it starts with an ampersand or a letter of a script that
/// writes such words apart (Latin, Greek, Cyrillic, Arabic). Chinese "等"
/// and the Hebrew prefix "ו" join the names directly; any spacing they need
/// is part of the term.
static bool joining_word_spaced(std::string_view word)
{
    if (word.empty() || word.front() == '&')
        return true;
    std::size_t length = 1;
    while (length < word.size() && (static_cast<unsigned char>(word[length]) & 0xC0) == 0x80)
        ++length;
    auto const first = word.substr(0, length);
    if (is_spaced_script(first))
        return true;
    // Arabic (U+0600..U+06FF) is encoded as 0xD8..0xDB followed by one byte.
    auto const lead = static_cast<unsigned char>(first.front());
    return first.size() == 2 && lead >= 0xD8 && lead <= 0xDB;
}

/// A particle that ends in an apostrophe or hyphen ("d'", "al-") joins the
/// next word without a space.
static bool joins_without_space(std::string_view particle)
{
    return particle.ends_with('\'') || particle.ends_with('-') || particle.ends_with("\u2019");
}

static bool same_names(std::vector<PersonName> const& a, std::vector<PersonName> const& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto const& x = a[i];
        auto const& y = b[i];
        if (x.family != y.family || x.given != y.given || x.literal != y.literal
            || x.non_dropping_particle != y.non_dropping_particle || x.dropping_particle != y.dropping_particle
            || x.suffix != y.suffix)
            return false;
    }
    return true;
}

static Node text_node(std::string_view text) { return Node::leaf(std::string(text)); }

/// One piece of a name with its name-part formatting and text case. The
/// part's affixes go around the whole group the part stands for (see
/// part_group), not around each piece.
static Node part_node(std::string_view text, NamePart const* part, bool english)
{
    Node node = parse_rich_text(text);
    if (part) {
        if (part->text_case != TextCase::none)
            apply_text_case(node, part->text_case, english);
        if (!part->formatting.empty()) {
            // On a wrapper, so a rich-text node's own formatting stays inside.
            Node wrapper;
            wrapper.children.push_back(std::move(node));
            wrapper.formatting = part->formatting;
            return wrapper;
        }
    }
    return node;
}

/// The given or family group of a name with the part's affixes around it.
static Node part_group(Node group, NamePart const* part)
{
    if (part && !group.empty()) {
        group.prefix = part->prefix;
        group.suffix = part->suffix;
    }
    return group;
}

/// What one rendered name needs besides the name itself.
struct NameStyle {
    EffectiveOptions const* options;
    Name const* name; // may be null
    bool hyphen;
    bool english;
    DemoteParticle demote;
};

/// Adds pieces to `out` with single spaces between the non-empty ones.
static void push_spaced(Node& out, Node piece, bool& need_space, bool space = true)
{
    if (piece.empty())
        return;
    // An affix that already ends or starts with a space (a no-break space
    // after the given name) takes the place of the plain one.
    auto const spaced_edge = [](std::string_view text, bool at_end) {
        for (std::string_view blank : { " ", "\u00a0", "\u202f" })
            if (at_end ? text.ends_with(blank) : text.starts_with(blank))
                return true;
        return false;
    };
    if (space && !out.children.empty() && spaced_edge(out.children.back().suffix, true))
        space = false;
    if (space && spaced_edge(piece.prefix, false))
        space = false;
    if (need_space && space)
        out.children.push_back(text_node(" "));
    out.children.push_back(std::move(piece));
    need_space = true;
}

/// The given name as the options and the disambiguation level ask for.
static std::string given_text(PersonName const& person, NameStyle const& style, int level)
{
    auto const& options = *style.options;
    if (person.given.empty())
        return {};
    if (level >= 2 || !options.initialize_with)
        return person.given;
    // Given names in scripts written without spaces (Chinese, Japanese,
    // Korean) have no initials: 小明 stays 小明, not 小.
    if (person.static_ordering && !is_spaced_script(person.family) && !is_spaced_script(person.given))
        return person.given;
    return detail::initialized_given(person.given, *options.initialize_with, style.hyphen, options.initialize);
}

/// A name as rendered text; `inverted` puts the family name first.
/// Written in order, the family part's affixes enclose particles, family
/// name and suffix ("[Jean] (de La Fontaine III)"); inverted, they enclose
/// the family name with its undemoted particle and the suffix stands alone.
static Node render_person(PersonName const& person, NameStyle const& style, bool inverted, int level)
{
    auto const& options = *style.options;
    NamePart const* family_part = style.name && style.name->family ? &*style.name->family : nullptr;
    NamePart const* given_part = style.name && style.name->given ? &*style.name->given : nullptr;
    Node out;

    if (!person.literal.empty() || (person.family.empty() && person.given.empty())) {
        out.children.push_back(part_group(part_node(person.literal, family_part, style.english), family_part));
        return out;
    }

    if (person.family.empty()) {
        // A one-word name kept in the given field ("Banksy") is the name
        // itself in every form, never initials.
        out.children.push_back(part_group(part_node(person.given, given_part, style.english), given_part));
        return out;
    }

    NameForm form = options.form;
    if (level >= 1 && form == NameForm::short_form)
        form = NameForm::long_form;
    bool const short_form = form == NameForm::short_form;

    // Dropping particle (when asked), non-dropping particle and family name.
    auto family_words = [&](Node& group, bool& need_space, bool with_dropping, bool with_non_dropping) {
        if (with_dropping && !person.dropping_particle.empty()) {
            push_spaced(group, part_node(person.dropping_particle, given_part, style.english), need_space);
            if (joins_without_space(person.dropping_particle))
                need_space = false;
        }
        if (with_non_dropping && !person.non_dropping_particle.empty()) {
            push_spaced(group, part_node(person.non_dropping_particle, family_part, style.english), need_space);
            if (joins_without_space(person.non_dropping_particle) && !person.particle_spaced)
                need_space = false;
        }
        push_spaced(group, part_node(person.family, family_part, style.english), need_space);
    };
    auto suffix_words = [&](Node& group, bool& need_space) {
        if (person.suffix.empty())
            return;
        if (person.comma_suffix)
            group.children.push_back(text_node(","));
        push_spaced(group, parse_rich_text(person.suffix), need_space);
    };

    bool need_space = false;
    if (short_form || person.given.empty()) {
        Node family;
        family_words(family, need_space, !short_form, true);
        if (!short_form)
            suffix_words(family, need_space);
        out.children.push_back(part_group(std::move(family), family_part));
        return out;
    }

    Node given = part_node(given_text(person, style, level), given_part, style.english);

    if (person.static_ordering) {
        // Family name first as the script writes it; spaces only where the
        // script uses them.
        bool const spaced = is_spaced_script(person.family) || is_spaced_script(person.given);
        Node family;
        family_words(family, need_space, false, true);
        out.children.push_back(part_group(std::move(family), family_part));
        push_spaced(out, part_group(std::move(given), given_part), need_space, spaced);
        return out;
    }

    if (!inverted) {
        Node family;
        bool family_space = false;
        family_words(family, family_space, true, true);
        suffix_words(family, family_space);
        push_spaced(out, part_group(std::move(given), given_part), need_space);
        push_spaced(out, part_group(std::move(family), family_part), need_space);
        return out;
    }

    // Inverted: "family, given particles, suffix". A non-dropping particle
    // moves behind the given name when the style demotes it for display.
    bool const demote = style.demote == DemoteParticle::display_and_sort;
    Node family;
    family_words(family, need_space, false, !demote);
    out.children.push_back(part_group(std::move(family), family_part));
    Node given_group;
    bool given_space = false;
    push_spaced(given_group, std::move(given), given_space);
    if (!person.dropping_particle.empty())
        push_spaced(given_group, part_node(person.dropping_particle, given_part, style.english), given_space);
    if (demote && !person.non_dropping_particle.empty())
        push_spaced(given_group, part_node(person.non_dropping_particle, family_part, style.english), given_space);
    if (!given_group.empty()) {
        out.children.push_back(text_node(options.sort_separator));
        out.children.push_back(part_group(std::move(given_group), given_part));
    }
    if (!person.suffix.empty()) {
        out.children.push_back(text_node(options.sort_separator));
        out.children.push_back(parse_rich_text(person.suffix));
    }
    return out;
}

/// A name as a sort key: family name first, then given name, particles and
/// suffix, as plain words. A particle the style demotes for sorting moves
/// behind the given name.
static Node sort_key_person(PersonName const& person, NameStyle const& style)
{
    if (!person.literal.empty() || (person.family.empty() && person.given.empty()))
        return text_node(person.literal);
    std::string key;
    auto add = [&key](std::string_view word) {
        if (word.empty())
            return;
        if (!key.empty())
            key += ' ';
        key += word;
    };
    bool const demote = style.demote != DemoteParticle::never;
    if (!demote)
        add(person.non_dropping_particle);
    add(person.family);
    if (style.options->form != NameForm::short_form) {
        // The order of the inverted name: "Gogh, Vincent van" keys as
        // "Gogh Vincent van".
        add(given_text(person, style, 0));
        add(person.dropping_particle);
        if (demote)
            add(person.non_dropping_particle);
        add(person.suffix);
    } else if (demote) {
        add(person.non_dropping_particle);
    }
    return text_node(key);
}

/// The et-al term ("et al.", "and others") with its formatting, or an empty node.
static Node et_al_node(detail::RenderContext const& context, Names const& names)
{
    std::string term_name = names.et_al ? names.et_al->term : std::string("et-al");
    auto text = context.locale.term(term_name);
    if (!text)
        text = term_name == "et-al" ? std::string("et al.") : std::string("and others");
    // A term written as white space only (a line break in the style's
    // XML) is the style's way of asking for no et-al text.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos)
        return Node{};
    Node node = text_node(*text);
    if (names.et_al)
        node.formatting = names.et_al->formatting;
    return node;
}

static bool delimiter_precedes(DelimiterPrecedes rule, int names_before, bool previous_inverted, int contextual_min)
{
    switch (rule) {
    case DelimiterPrecedes::contextual:
        return names_before >= contextual_min;
    case DelimiterPrecedes::after_inverted_name:
        return previous_inverted;
    case DelimiterPrecedes::always:
        return true;
    case DelimiterPrecedes::never:
        return false;
    }
    std::unreachable();
}

/// What one name list came to: its node and how many names it shows.
struct ListOutput {
    Node node;
    int shown = 0;
};

static ListOutput render_list(detail::RenderContext const& context, Names const& names, EffectiveOptions const& options,
                              std::string_view variable, std::vector<PersonName> const& people)
{
    ListOutput out;
    int const total = static_cast<int>(people.size());
    int shown = total;
    bool cut = false;
    if (options.et_al_min && options.et_al_use_first && total >= *options.et_al_min
        && *options.et_al_use_first < total) {
        shown = std::max(0, *options.et_al_use_first);
        if (!context.sorting)
            shown = std::min(total, shown + std::max(0, context.cite.added_names));
        cut = shown < total;
    }
    // "A, B, … Z" needs at least one name left out between the first ones
    // and the last.
    bool const use_last = cut && options.et_al_use_last && shown >= 1 && shown + 2 <= total;
    if (context.name_counts) {
        context.name_counts->total += total;
        context.name_counts->hidden += total - shown - (use_last ? 1 : 0);
    }
    out.shown = shown + (use_last ? 1 : 0);
    if (context.name_counts && options.form != NameForm::count && total > 0)
        context.name_counts->variables.emplace_back(variable);
    if (shown == 0)
        return out;

    NameStyle style{ &options, names.name ? &*names.name : nullptr, context.style.initialize_with_hyphen,
                     context.locale.lang().starts_with("en"), context.style.demote_non_dropping_particle };
    if (options.form == NameForm::count)
        return out;

    std::vector<int> const* levels = nullptr;
    if (auto found = context.cite.given_name_levels.find(variable); found != context.cite.given_name_levels.end())
        levels = &found->second;

    // Only a personal name with a given name turns round; institutions and
    // names written family first stay as they are.
    auto inverted_at = [&](int index) {
        auto const& person = people[static_cast<std::size_t>(index)];
        if (person.is_literal() || person.given.empty() || person.family.empty() || person.static_ordering)
            return false;
        return options.sort_order == NameAsSortOrder::all || (options.sort_order == NameAsSortOrder::first && index == 0);
    };
    auto render_at = [&](int index) {
        auto const& person = people[static_cast<std::size_t>(index)];
        if (context.sorting)
            return sort_key_person(person, style);
        int const level = levels && index < static_cast<int>(levels->size()) ? (*levels)[static_cast<std::size_t>(index)] : 0;
        Node rendered = render_person(person, style, inverted_at(index), level);
        rendered.mark = NodeMark::person;
        return rendered;
    };

    Node list;
    for (int i = 0; i < shown; ++i) {
        if (i > 0) {
            bool const last = i == shown - 1 && !cut;
            if (last && options.and_ != NameAnd::none && !context.sorting) {
                std::string and_text = "&";
                if (options.and_ == NameAnd::text)
                    and_text = context.locale.term("and").value_or("and");
                bool const with_delimiter =
                    delimiter_precedes(options.precedes_last, shown - 1, inverted_at(i - 1), 2);
                bool const spaced = joining_word_spaced(and_text);
                if (with_delimiter)
                    list.children.push_back(text_node(options.delimiter));
                else if (spaced)
                    list.children.push_back(text_node(" "));
                list.children.push_back(text_node(and_text));
                if (spaced)
                    list.children.push_back(text_node(" "));
            } else {
                list.children.push_back(text_node(options.delimiter));
            }
        }
        list.children.push_back(render_at(i));
    }
    if (names.name) {
        list.formatting = names.name->formatting;
        list.prefix = names.name->prefix;
        list.suffix = names.name->suffix;
    }

    Node whole;
    whole.children.push_back(std::move(list));
    if (use_last) {
        whole.children.push_back(text_node(options.delimiter + "\u2026 "));
        whole.children.push_back(render_at(total - 1));
    } else if (cut && !context.sorting) {
        Node et_al = et_al_node(context, names);
        if (!et_al.empty()) {
            bool const with_delimiter = delimiter_precedes(options.precedes_et_al, shown, inverted_at(shown - 1), 2);
            if (with_delimiter)
                whole.children.push_back(text_node(options.delimiter));
            else if (joining_word_spaced(et_al.text))
                whole.children.push_back(text_node(" "));
            whole.children.push_back(std::move(et_al));
        }
    }
    out.node = std::move(whole);
    return out;
}

/// The variables a substitute's element could render (every branch of a
/// cs:choose, each macro walked once), limited to those the item has.
struct VariableWalk {
    detail::RenderContext const& context;
    std::set<std::string, std::less<>>& out;
    std::set<std::string_view> macros_seen;

    void add(std::string const& variable)
    {
        auto const* reference = context.cite.reference;
        if (reference && (reference->variable(variable) || reference->name_list(variable) || reference->date(variable)))
            out.insert(variable);
    }
    void walk(Elements const& elements)
    {
        for (auto const& element : elements)
            walk(element);
    }
    void walk(Element const& element)
    {
        std::visit(
            [&](auto const& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, Text>) {
                    if (node.source == Text::Source::variable) {
                        add(node.name);
                    } else if (node.source == Text::Source::macro && macros_seen.insert(node.name).second) {
                        if (auto macro = context.style.macros.find(node.name); macro != context.style.macros.end())
                            walk(macro->second.children);
                    }
                } else if constexpr (std::is_same_v<T, Number>) {
                    add(node.variable);
                } else if constexpr (std::is_same_v<T, Names>) {
                    for (auto const& variable : node.variables)
                        add(variable);
                } else if constexpr (std::is_same_v<T, Date>) {
                    add(node.variable);
                } else if constexpr (std::is_same_v<T, Group>) {
                    walk(node.children);
                } else if constexpr (std::is_same_v<T, Choose>) {
                    for (auto const& branch : node.branches)
                        walk(branch.children);
                }
            },
            element.node);
    }
};

} // namespace names_render

namespace detail {

static Result<Node> names_render_lists(RenderContext& context, Names const& names, bool& anything)
{
    using namespace names_render;
    EffectiveOptions const options = effective_options(context, names.name ? &*names.name : nullptr);
    auto const* reference = context.cite.reference;

    Node out;
    if (names.delimiter)
        out.delimiter = *names.delimiter;
    else if (context.names_delimiter)
        out.delimiter = *context.names_delimiter;

    int count = 0;
    bool const wants_editor = std::ranges::find(names.variables, "editor") != names.variables.end();
    bool const wants_translator = std::ranges::find(names.variables, "translator") != names.variables.end();
    std::vector<PersonName> const* editors = reference ? reference->name_list("editor") : nullptr;
    std::vector<PersonName> const* translators = reference ? reference->name_list("translator") : nullptr;
    // A locale that defines the combined term empty asks for the two roles
    // to stay apart; every locale chain ends in one that defines it.
    auto const combined_term =
        context.locale.term("editortranslator", names.label ? names.label->form : TermForm::long_form);
    bool const merged_roles = wants_editor && wants_translator && editors && translators && !editors->empty()
        && same_names(*editors, *translators) && !(combined_term && combined_term->empty())
        && !(context.suppressed && (context.suppressed->contains("editor") || context.suppressed->contains("translator")));

    for (auto const& variable : names.variables) {
        if (context.suppressed && context.suppressed->contains(variable))
            continue;
        std::string_view label_variable = variable;
        if (merged_roles) {
            if (variable == "translator")
                continue;
            if (variable == "editor")
                label_variable = "editortranslator";
        }
        auto const* people = reference ? reference->name_list(variable) : nullptr;
        if (!people || people->empty())
            continue;
        ListOutput list = render_list(context, names, options, label_variable == "editortranslator" ? "editor" : variable, *people);
        if (list.shown == 0)
            continue;
        count += list.shown;
        if (context.substitute_depth > 0 && context.suppressed) {
            context.suppressed->insert(variable);
            if (merged_roles)
                context.suppressed->insert("translator");
        }
        if (options.form == NameForm::count)
            continue;
        if (names.label && !context.sorting) {
            Node label = QV_TRY(render_label(context, *names.label, label_variable, people->size() > 1));
            Node with_label;
            if (names.label_before_name) {
                with_label.children.push_back(std::move(label));
                with_label.children.push_back(std::move(list.node));
            } else {
                with_label.children.push_back(std::move(list.node));
                with_label.children.push_back(std::move(label));
            }
            out.children.push_back(std::move(with_label));
        } else {
            out.children.push_back(std::move(list.node));
        }
    }
    if (options.form == NameForm::count) {
        anything = count > 0;
        if (!anything)
            return Node{};
        return Node::leaf(std::to_string(count));
    }
    anything = !out.empty();
    return out;
}

/// The shorthand <names variable="..."/> inside cs:substitute takes the
/// outer element's cs:name, cs:et-al and cs:label.
static Names names_with_outer_parts(Names const& inner, Names const& outer)
{
    Names copy = inner;
    if (!copy.name && !copy.et_al && !copy.label) {
        copy.name = outer.name;
        copy.et_al = outer.et_al;
        copy.label = outer.label;
        copy.label_before_name = outer.label_before_name;
    }
    return copy;
}

/// The render state a substitute's child changes, to evaluate it again.
struct NamesRenderState {
    std::set<std::string, std::less<>> suppressed;
    bool year_suffix_done = false;
    bool first_names_done = false;

    static NamesRenderState save(RenderContext const& context)
    {
        NamesRenderState state;
        if (context.suppressed)
            state.suppressed = *context.suppressed;
        if (context.year_suffix_done)
            state.year_suffix_done = *context.year_suffix_done;
        if (context.first_names_done)
            state.first_names_done = *context.first_names_done;
        return state;
    }
    void restore(RenderContext& context) const
    {
        if (context.suppressed)
            *context.suppressed = suppressed;
        if (context.year_suffix_done)
            *context.year_suffix_done = year_suffix_done;
        if (context.first_names_done)
            *context.first_names_done = first_names_done;
    }
};

/// One child of a substitute: a cs:names (the shorthand form filled in from
/// `names`), or any other element, given as `as_list` for render_elements.
static Result<Node> names_render_substitute_child(RenderContext& context, Names const& names, Element const& child,
                                                  Elements const& as_list)
{
    if (auto const* inner = std::get_if<Names>(&child.node)) {
        Names const shorthand = names_with_outer_parts(*inner, names);
        bool anything = false;
        Node rendered = QV_TRY(names_render_lists(context, shorthand, anything));
        if (anything)
            apply_rendering(rendered, shorthand.rendering, context);
        return rendered;
    }
    names_render::NamesScopedValue<Names const*> const inherit(context.substituting, &names);
    return render_elements(context, as_list);
}

/// The ordinary and date variables `child` really rendered: each one the
/// child could use is left out in turn, and those whose absence changes the
/// output were used. Walking the child alone would also name variables of
/// cs:choose branches that were not taken.
static Result<std::vector<std::string>> names_substitute_used(RenderContext& context, Element const& child,
                                                              Elements const& as_list, Names const& names,
                                                              Node const& rendered, NamesRenderState const& before)
{
    std::vector<std::string> used;
    auto const* reference = context.cite.reference;
    if (!reference || !context.suppressed)
        return used;
    std::set<std::string, std::less<>> candidates;
    names_render::VariableWalk{ context, candidates, {} }.walk(child);
    std::erase_if(candidates, [&](std::string const& variable) {
        return reference->name_list(variable) || before.suppressed.contains(variable);
    });
    if (candidates.empty())
        return used;
    NamesRenderState const after = NamesRenderState::save(context);
    std::string const text = names_render::flat_text(rendered);
    // The trial renders must not count their names twice.
    names_render::NamesScopedValue<Renderer::NameCounts*> const not_counted(context.name_counts, nullptr);
    for (auto const& variable : candidates) {
        before.restore(context);
        context.suppressed->insert(variable);
        auto const without = names_render_substitute_child(context, names, child, as_list);
        if (!without)
            return std::unexpected(without.error());
        if (names_render::flat_text(*without) != text)
            used.push_back(variable);
    }
    after.restore(context);
    return used;
}

static Result<Node> names_render_substitute(RenderContext& context, Names const& names)
{
    names_render::NamesScopedValue<int> const inside(context.substitute_depth, context.substitute_depth + 1);
    for (auto const& child : *names.substitute) {
        NamesRenderState const before = NamesRenderState::save(context);
        // Only elements other than cs:names go through render_elements, which
        // takes a list; a cs:names child is rendered in place.
        Elements const as_list = std::holds_alternative<Names>(child.node) ? Elements{} : Elements{ child };
        Node rendered = QV_TRY(names_render_substitute_child(context, names, child, as_list));
        if (rendered.empty()) {
            // A term or fixed text ends the substitution even when it is
            // empty: it stands for "nothing" rather than for a missing value.
            if (auto const* text = std::get_if<Text>(&child.node);
                text && (text->source == Text::Source::term || text->source == Text::Source::value))
                return Node{};
            continue;
        }
        auto const used = QV_TRY(names_substitute_used(context, child, as_list, names, rendered, before));
        if (context.suppressed)
            context.suppressed->insert(used.begin(), used.end());
        return rendered;
    }
    return Node{};
}

Result<Node> render_names(RenderContext& context, Names const& names)
{
    QV_TRY(context.enter());
    struct Leave {
        RenderContext& context;
        ~Leave() { context.leave(); }
    } leave{ context };

    bool const first_output = context.first_names_done && !*context.first_names_done && !context.sorting;
    if (!first_output && context.first_names_done && *context.first_names_done && context.cite.author_only
        && !context.sorting)
        return Node{};

    // Inside a substitute's cs:choose the names take the substituting
    // cs:names' parts; their own substitute, if any, does not.
    std::optional<Names> inherited;
    if (context.substituting)
        inherited = names_with_outer_parts(names, *context.substituting);
    Names const& shown = inherited ? *inherited : names;
    names_render::NamesScopedValue<Names const*> const own(context.substituting, nullptr);

    bool anything = false;
    Node out = QV_TRY(names_render_lists(context, shown, anything));
    if (!anything && names.substitute) {
        out = QV_TRY(names_render_substitute(context, names));
        anything = !out.empty();
    }
    if (!anything)
        return Node{};
    if (!context.sorting)
        apply_rendering(out, names.rendering, context);
    out.mark = NodeMark::names;

    if (first_output) {
        *context.first_names_done = true;
        if (context.cite.suppress_author)
            return Node{};
    }
    return out;
}

} // namespace detail

namespace names_render {

/// A context for evaluating one cite's layout outside render_cite, with the
/// name options the layout gives.
struct StandaloneRender {
    StandaloneRender(Renderer const& renderer, CiteState const& cite, RenderMode mode, RenderLimits limits)
        : context{ renderer, renderer.style(), renderer.locale(), cite, mode, limits }
    {
        detail::set_layout_name_options(context);
        context.node_count = &nodes;
        context.suppressed = &suppressed;
        context.year_suffix_done = &year_suffix_done;
        context.first_names_done = &first_names_done;
    }
    Elements const& layout() const
    {
        auto const& style = context.renderer.style();
        if (context.mode == RenderMode::bibliography && style.bibliography)
            return style.bibliography->layout.children;
        return style.citation.layout.children;
    }
    long nodes = 0;
    std::set<std::string, std::less<>> suppressed;
    bool year_suffix_done = false;
    bool first_names_done = false;
    detail::RenderContext context;
};

} // namespace names_render

Result<Node> Renderer::render_first_names(CiteState const& cite, RenderMode mode) const
{
    CiteState only_names = cite;
    only_names.suppress_author = false;
    only_names.author_only = true;
    names_render::StandaloneRender render(*this, only_names, mode, m_limits);
    Node const rendered = QV_TRY(detail::render_elements(render.context, render.layout()));
    if (auto const* names = find_marked(rendered, NodeMark::names))
        return *names;
    return Node{};
}

Renderer::NameCounts Renderer::name_counts(CiteState const& cite, RenderMode mode) const
{
    NameCounts counts;
    names_render::StandaloneRender render(*this, cite, mode, m_limits);
    render.context.name_counts = &counts;
    // A failed render counts what it reached; disambiguation then simply
    // finds nothing more to add.
    (void)detail::render_elements(render.context, render.layout());
    return counts;
}

} // namespace quorval::csl
