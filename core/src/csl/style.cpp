/*
 * Turns the XML text of a CSL style into a Style value. parse_style builds the element tree, reads
 * the info block, then hands macros, citation and bibliography to a single StyleReader, which
 * walks nested rendering elements recursively and collects the macro calls it meets. The small
 * style_ helpers turn attributes into optionals, so that a missing attribute stays distinct from a
 * written one until a default or an inherited value is chosen. Macro calls can be checked only
 * after all the sections are read, and style-wide name options are copied down last. Structural
 * mistakes come back as error messages, mostly with a line number, while unknown keywords and
 * elements are passed over.
 */
#include "csl/style.h"

#include "csl/locale.h"
#include "csl/model_internal.h"
#include "csl/xml_tree.h"

#include <fmt/core.h>

#include <charconv>
#include <initializer_list>
#include <utility>

namespace quorval::csl {

// Fills the gaps in these options from the next level out. Options already set here win, so with
// et_al_min 3 here and 4 outside the result is 3, and with it unset here the result is 4. A new
// inheritable option needs a line in the list below, or it will silently stay unset in the
// citation and bibliography.
void NameOptions::inherit_from(NameOptions const& outer)
{
    // The test is whether the optional holds a value, not what the value is: a written "false" or
    // an empty delimiter counts as set and is not overwritten.
    auto fill = [](auto& member, auto const& from) {
        if (!member && from)
            member = from;
    };
    fill(and_, outer.and_);
    fill(delimiter, outer.delimiter);
    fill(delimiter_precedes_et_al, outer.delimiter_precedes_et_al);
    fill(delimiter_precedes_last, outer.delimiter_precedes_last);
    fill(et_al_min, outer.et_al_min);
    fill(et_al_use_first, outer.et_al_use_first);
    fill(et_al_subsequent_min, outer.et_al_subsequent_min);
    fill(et_al_subsequent_use_first, outer.et_al_subsequent_use_first);
    fill(et_al_use_last, outer.et_al_use_last);
    fill(form, outer.form);
    fill(initialize, outer.initialize);
    fill(initialize_with, outer.initialize_with);
    fill(name_as_sort_order, outer.name_as_sort_order);
    fill(sort_separator, outer.sort_separator);
}

namespace {

using detail::model_is;

// Attribute values outside a list of keywords are passed over, as other CSL
// processors do, so that a style written for a later CSL version still loads.
template <class E>
std::optional<E> style_keyword(XmlElement const& element, std::string_view attribute,
                               std::initializer_list<std::pair<std::string_view, E>> keywords)
{
    // The comparison below is exact and case-sensitive. A missing attribute and an unknown value
    // both end as nullopt, so callers cannot tell them apart; they either add value_or for a
    // default or keep the optional so that an outer level can fill it. E has to be named at the
    // call, since it cannot be deduced from nested braces.
    auto const value = element.attribute(attribute);
    if (!value)
        return std::nullopt;
    for (auto const& [keyword, result] : keywords) {
        if (*value == keyword)
            return result;
    }
    return std::nullopt;
}

// Only the exact words "true" and "false" count. Something like "1" or "True" reads as not written
// and so takes the caller's default or an inherited value.
std::optional<bool> style_bool(XmlElement const& element, std::string_view attribute)
{
    return style_keyword<bool>(element, attribute, { { "true", true }, { "false", false } });
}

// A non-negative whole number; anything else counts as not written.
std::optional<int> style_int(XmlElement const& element, std::string_view attribute)
{
    auto const value = element.attribute(attribute);
    if (!value)
        return std::nullopt;
    int result = 0;
    // from_chars skips no leading blanks and takes no plus sign, and it reports numbers too large
    // for int as an error.
    auto const [end, error] = std::from_chars(value->data(), value->data() + value->size(), result);
    // The end check refuses trailing text: for "12a" the parse stops at the "a" with result 12,
    // and the whole value is dropped. The sign check is separate because from_chars does accept
    // "-3" for an int.
    if (error != std::errc {} || end != value->data() + value->size() || result < 0)
        return std::nullopt;
    return result;
}

// For attributes where a missing value and an empty one mean the same. Use style_optional_string
// where the difference matters.
std::string style_string(XmlElement const& element, std::string_view attribute)
{
    return std::string(element.attribute(attribute).value_or(std::string_view {}));
}

// Keeps attribute="" (a set, empty string) apart from a missing attribute (nullopt). Inheritance
// depends on this: an empty name-delimiter on cs:citation must stop the style's own from being
// copied in.
std::optional<std::string> style_optional_string(XmlElement const& element, std::string_view attribute)
{
    auto const value = element.attribute(attribute);
    if (!value)
        return std::nullopt;
    return std::string(*value);
}

// Splits a list-valued attribute at runs of XML white space. "author  editor " gives "author" and
// "editor"; doubled or trailing blanks make no empty words, and a blank string gives an empty
// list.
std::vector<std::string> style_words(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        auto const start = text.find_first_not_of(" \t\r\n", at);
        // Only white space is left, so the trailing blanks end the loop instead of adding a word.
        if (start == std::string_view::npos)
            break;
        auto end = text.find_first_of(" \t\r\n", start);
        // The last word has no blank after it, so it runs to the end of the text.
        if (end == std::string_view::npos)
            end = text.size();
        words.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// Element text often carries the line breaks and indentation of the XML source, which must not end
// up in an id or a title.
std::string style_trimmed(std::string_view text)
{
    auto const start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        return {};
    // This search cannot fail, because a non-blank character was found above. For " ab " start is
    // 1 and end is 2, so 2 - 1 + 1 = 2 characters are kept.
    auto const end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(start, end - start + 1));
}

// The tail of the error messages, telling a style's writer where to look.
std::string style_line(XmlElement const& element) { return fmt::format("at line {}", element.line); }

// Each property stays unset when it is not written, which differs from an explicit "normal",
// "none" or "baseline". Keep it that way, so that later code can tell a reset from silence.
Formatting style_formatting(XmlElement const& element)
{
    Formatting formatting;
    formatting.font_style = style_keyword<FontStyle>(
        element, "font-style",
        { { "normal", FontStyle::normal }, { "italic", FontStyle::italic }, { "oblique", FontStyle::oblique } });
    formatting.font_variant = style_keyword<FontVariant>(
        element, "font-variant", { { "normal", FontVariant::normal }, { "small-caps", FontVariant::small_caps } });
    formatting.font_weight = style_keyword<FontWeight>(
        element, "font-weight",
        { { "normal", FontWeight::normal }, { "bold", FontWeight::bold }, { "light", FontWeight::light } });
    formatting.text_decoration = style_keyword<TextDecoration>(
        element, "text-decoration", { { "none", TextDecoration::none }, { "underline", TextDecoration::underline } });
    formatting.vertical_align = style_keyword<VerticalAlign>(
        element, "vertical-align",
        { { "baseline", VerticalAlign::baseline }, { "sup", VerticalAlign::sup }, { "sub", VerticalAlign::sub } });
    return formatting;
}

TextCase style_text_case(XmlElement const& element)
{
    return style_keyword<TextCase>(element, "text-case",
                                   { { "lowercase", TextCase::lowercase },
                                     { "uppercase", TextCase::uppercase },
                                     { "capitalize-first", TextCase::capitalize_first },
                                     { "capitalize-all", TextCase::capitalize_all },
                                     { "sentence", TextCase::sentence },
                                     { "title", TextCase::title } })
        .value_or(TextCase::none);
}

// Reads the attributes shared by the rendering elements. Here prefix="" and no prefix are the
// same, and the flags default to false, since nothing is inherited at this level.
Rendering style_rendering(XmlElement const& element)
{
    Rendering rendering;
    rendering.formatting = style_formatting(element);
    rendering.prefix = style_string(element, "prefix");
    rendering.suffix = style_string(element, "suffix");
    rendering.display = style_keyword<Display>(element, "display",
                                               { { "block", Display::block },
                                                 { "left-margin", Display::left_margin },
                                                 { "right-inline", Display::right_inline },
                                                 { "indent", Display::indent } })
                            .value_or(Display::none);
    rendering.quotes = style_bool(element, "quotes").value_or(false);
    rendering.strip_periods = style_bool(element, "strip-periods").value_or(false);
    rendering.text_case = style_text_case(element);
    return rendering;
}

// Shared by cs:text with a term and by cs:label; a missing or unknown form becomes the long one.
TermForm style_term_form(XmlElement const& element)
{
    return style_keyword<TermForm>(element, "form",
                                   { { "long", TermForm::long_form },
                                     { "short", TermForm::short_form },
                                     { "verb", TermForm::verb },
                                     { "verb-short", TermForm::verb_short },
                                     { "symbol", TermForm::symbol } })
        .value_or(TermForm::long_form);
}

// Used for both delimiter-precedes-et-al and delimiter-precedes-last. No default is put in here,
// because the enclosing level may still supply the value.
std::optional<DelimiterPrecedes> style_delimiter_precedes(XmlElement const& element, std::string_view attribute)
{
    return style_keyword<DelimiterPrecedes>(element, attribute,
                                            { { "contextual", DelimiterPrecedes::contextual },
                                              { "after-inverted-name", DelimiterPrecedes::after_inverted_name },
                                              { "always", DelimiterPrecedes::always },
                                              { "never", DelimiterPrecedes::never } });
}

// The inheritable name options. On cs:name the delimiter and form are
// "delimiter" and "form"; on cs:style, cs:citation and cs:bibliography they
// are "name-delimiter" and "name-form".
NameOptions style_name_options(XmlElement const& element, bool on_name)
{
    // No option gets a default here, not even a boolean: one filled in at this point would look as
    // if it were written and would block inherit_from.
    NameOptions options;
    options.and_ = style_keyword<NameAnd>(element, "and", { { "text", NameAnd::text }, { "symbol", NameAnd::symbol } });
    // The plain names are read only on cs:name. On the outer elements "delimiter" is not a name
    // option, so reading it there would mistake another attribute for the delimiter between names.
    options.delimiter = style_optional_string(element, on_name ? "delimiter" : "name-delimiter");
    options.delimiter_precedes_et_al = style_delimiter_precedes(element, "delimiter-precedes-et-al");
    options.delimiter_precedes_last = style_delimiter_precedes(element, "delimiter-precedes-last");
    options.et_al_min = style_int(element, "et-al-min");
    options.et_al_use_first = style_int(element, "et-al-use-first");
    options.et_al_subsequent_min = style_int(element, "et-al-subsequent-min");
    options.et_al_subsequent_use_first = style_int(element, "et-al-subsequent-use-first");
    options.et_al_use_last = style_bool(element, "et-al-use-last");
    options.form = style_keyword<NameForm>(
        element, on_name ? "form" : "name-form",
        { { "long", NameForm::long_form }, { "short", NameForm::short_form }, { "count", NameForm::count } });
    options.initialize = style_bool(element, "initialize");
    options.initialize_with = style_optional_string(element, "initialize-with");
    options.name_as_sort_order = style_keyword<NameAsSortOrder>(
        element, "name-as-sort-order", { { "first", NameAsSortOrder::first }, { "all", NameAsSortOrder::all } });
    options.sort_separator = style_optional_string(element, "sort-separator");
    return options;
}

// Reads the rendering elements of one layout, macro, group or branch, and
// remembers the macros they call so that a call of a missing one is refused
// once all macros are known.
class StyleReader {
public:
    // Reads the children in document order and calls itself, through group, names and choose, for
    // nested ones. An element with an unknown name is dropped together with all it contains, so
    // the result can be shorter than the child list and may be empty without being an error.
    Result<Elements> elements(XmlElement const& parent)
    {
        Elements result;
        result.reserve(parent.children.size());
        for (auto const& child : parent.children) {
            if (!child.csl)
                continue;
            if (child.name == "text")
                result.push_back(Element { QV_TRY(text(child)) });
            else if (child.name == "number")
                result.push_back(Element { QV_TRY(number(child)) });
            else if (child.name == "label")
                result.push_back(Element { label(child) });
            else if (child.name == "names")
                result.push_back(Element { QV_TRY(names(child)) });
            else if (child.name == "date")
                result.push_back(Element { QV_TRY(date(child)) });
            else if (child.name == "group")
                result.push_back(Element { QV_TRY(group(child)) });
            else if (child.name == "choose")
                result.push_back(Element { QV_TRY(choose(child)) });
        }
        return result;
    }

    // Reads the layout of cs:citation or cs:bibliography; owner serves only to name the element in
    // the error message. Of the rendering attributes just formatting, prefix, suffix and delimiter
    // are taken from the layout.
    Result<Layout> layout(XmlElement const& parent, std::string_view owner)
    {
        // CSL 1.0.2 allows a layout per language; the one without a locale
        // attribute is the style's own, used for every language.
        XmlElement const* chosen = nullptr;
        for (auto const& child : parent.children) {
            if (!model_is(child, "layout"))
                continue;
            // A layout without a locale wins wherever it stands, so the search can stop. With
            // layouts for "en", "de" and none, the third is chosen.
            if (!child.attribute("locale")) {
                chosen = &child;
                break;
            }
            // Remembers just the first layout that has a locale, as a fallback: with "en" and then
            // "de" and no plain one, "en" is used. Only the chosen layout is read, so macro calls
            // and mistakes in the others go unnoticed.
            if (chosen == nullptr)
                chosen = &child;
        }
        if (chosen == nullptr)
            return std::unexpected(fmt::format("cs:{} has no cs:layout {}", owner, style_line(parent)));
        Layout result;
        result.children = QV_TRY(elements(*chosen));
        result.formatting = style_formatting(*chosen);
        result.prefix = style_string(*chosen, "prefix");
        result.suffix = style_string(*chosen, "suffix");
        result.delimiter = style_string(*chosen, "delimiter");
        return result;
    }

    // Gathers the keys in document order. No cs:sort at all gives an empty list, not an error.
    Result<std::vector<SortKey>> sort(XmlElement const& parent)
    {
        std::vector<SortKey> keys;
        for (auto const& child : parent.children) {
            if (!model_is(child, "sort"))
                continue;
            for (auto const& key_element : child.children) {
                if (!model_is(key_element, "key"))
                    continue;
                SortKey key;
                key.variable = style_string(key_element, "variable");
                key.macro = style_string(key_element, "macro");
                // The two sides are equal when both attributes are given or neither is, and both
                // cases are refused. An empty attribute counts as absent, so variable="" with
                // macro="author" passes as a macro key.
                if (key.variable.empty() == key.macro.empty())
                    return std::unexpected(
                        fmt::format("cs:key needs either a variable or a macro {}", style_line(key_element)));
                // Sort keys call macros just as cs:text does, so they are recorded for
                // check_macros too. This copies the name and so must come before the key is moved
                // into the list.
                if (!key.macro.empty())
                    m_called_macros.emplace_back(key.macro, key_element.line);
                // A missing attribute never equals the word, so ascending is the default, as it is
                // for any other value.
                key.descending = key_element.attribute("sort") == "descending";
                key.names_min = style_int(key_element, "names-min");
                key.names_use_first = style_int(key_element, "names-use-first");
                key.names_use_last = style_bool(key_element, "names-use-last");
                keys.push_back(std::move(key));
            }
        }
        return keys;
    }

    /// The first macro called but not defined, as an error.
    Result<void> check_macros(std::map<std::string, Macro, std::less<>> const& macros) const
    {
        // Calls are checked in the order they were read, which decides which missing macro is
        // named when there are several.
        for (auto const& [name, line] : m_called_macros) {
            if (!macros.contains(name))
                return std::unexpected(fmt::format("the macro \"{}\" is used at line {} but never defined", name, line));
        }
        return {};
    }

private:
    // When more than one source is written, the first in the order variable, macro, term, value is
    // taken and the others are ignored. What counts is that the attribute is there, so value="" is
    // accepted as an empty literal.
    Result<Text> text(XmlElement const& element)
    {
        Text result;
        result.rendering = style_rendering(element);
        if (auto const variable = element.attribute("variable")) {
            result.source = Text::Source::variable;
            result.name = std::string(*variable);
            // Every form but "short", including none, gives the long form.
            result.variable_form = element.attribute("form") == "short" ? VariableForm::short_form
                                                                        : VariableForm::long_form;
        } else if (auto const macro = element.attribute("macro")) {
            result.source = Text::Source::macro;
            result.name = std::string(*macro);
            // The macro may be defined further down the style, so its absence cannot be judged
            // here. The line is kept because the error is raised long after this element has been
            // left.
            m_called_macros.emplace_back(result.name, element.line);
        } else if (auto const term = element.attribute("term")) {
            result.source = Text::Source::term;
            result.name = std::string(*term);
            result.term_form = style_term_form(element);
            result.term_plural = style_bool(element, "plural").value_or(false);
        } else if (auto const value = element.attribute("value")) {
            result.source = Text::Source::value;
            result.name = std::string(*value);
        } else {
            return std::unexpected(
                fmt::format("cs:text needs one of variable, macro, term or value {}", style_line(element)));
        }
        return result;
    }

    Result<Number> number(XmlElement const& element)
    {
        Number result;
        result.variable = style_string(element, "variable");
        // Unlike in cs:text, an empty variable attribute is refused here just like a missing one.
        if (result.variable.empty())
            return std::unexpected(fmt::format("cs:number needs a variable {}", style_line(element)));
        result.form = style_keyword<NumberForm>(element, "form",
                                                { { "numeric", NumberForm::numeric },
                                                  { "ordinal", NumberForm::ordinal },
                                                  { "long-ordinal", NumberForm::long_ordinal },
                                                  { "roman", NumberForm::roman } })
                          .value_or(NumberForm::numeric);
        result.rendering = style_rendering(element);
        return result;
    }

    // Serves both the stand-alone cs:label and the one inside cs:names. The latter may have no
    // variable of its own, so an empty one is let through, and with no other way to fail the
    // function returns a plain Label.
    static Label label(XmlElement const& element)
    {
        Label result;
        result.variable = style_string(element, "variable");
        result.form = style_term_form(element);
        result.plural = style_keyword<Plural>(
                            element, "plural",
                            { { "contextual", Plural::contextual }, { "always", Plural::always }, { "never", Plural::never } })
                            .value_or(Plural::contextual);
        result.rendering = style_rendering(element);
        return result;
    }

    // The options read here are only those written on cs:name itself. They are not merged with the
    // citation's or the style's in this code.
    static Name name(XmlElement const& element)
    {
        Name result;
        result.options = style_name_options(element, true);
        result.formatting = style_formatting(element);
        result.prefix = style_string(element, "prefix");
        result.suffix = style_string(element, "suffix");
        for (auto const& child : element.children) {
            if (!model_is(child, "name-part"))
                continue;
            NamePart part;
            part.formatting = style_formatting(child);
            part.prefix = style_string(child, "prefix");
            part.suffix = style_string(child, "suffix");
            part.text_case = style_text_case(child);
            auto const which = child.attribute("name");
            // A name-part for anything but family or given is dropped, and of two for the same
            // part the later one replaces the earlier.
            if (which == "family")
                result.family = std::move(part);
            else if (which == "given")
                result.given = std::move(part);
        }
        return result;
    }

    // The variables are a list, as in variable="author editor". A missing attribute gives an empty
    // list and no error. When a child element is repeated, the last one counts.
    Result<Names> names(XmlElement const& element)
    {
        Names result;
        result.variables = style_words(element.attribute("variable").value_or(std::string_view {}));
        result.delimiter = style_optional_string(element, "delimiter");
        result.rendering = style_rendering(element);
        for (auto const& child : element.children) {
            if (!child.csl)
                continue;
            if (child.name == "name") {
                result.name = name(child);
            } else if (child.name == "et-al") {
                EtAl et_al;
                // Without a term attribute the default that EtAl starts with stays in place.
                if (auto const term = child.attribute("term"))
                    et_al.term = std::string(*term);
                et_al.formatting = style_formatting(child);
                result.et_al = std::move(et_al);
            } else if (child.name == "label") {
                result.label = label(child);
                // Position is judged by whether a cs:name has been read yet, so document order
                // matters: label then name gives true, name then label gives false, and a label
                // without any cs:name gives true.
                result.label_before_name = !result.name.has_value();
            } else if (child.name == "substitute") {
                // Substitutes are ordinary rendering elements, so going through elements also
                // records the macros they call.
                result.substitute = QV_TRY(elements(child));
            }
        }
        return result;
    }

    // The check for a variable is made here and not in model_read_date, which accepts a date
    // without one. Only the presence of the attribute is tested.
    static Result<Date> date(XmlElement const& element)
    {
        if (!element.attribute("variable"))
            return std::unexpected(fmt::format("cs:date needs a variable {}", style_line(element)));
        return detail::model_read_date(element);
    }

    Result<Group> group(XmlElement const& element)
    {
        Group result;
        result.children = QV_TRY(elements(element));
        result.delimiter = style_string(element, "delimiter");
        result.rendering = style_rendering(element);
        return result;
    }

    Result<Choose> choose(XmlElement const& element)
    {
        // The condition attributes that are understood. The loop below follows this table, so
        // conditions are stored in its order and not in the order the style wrote them.
        static constexpr std::pair<std::string_view, Condition::Kind> condition_attributes[] = {
            { "disambiguate", Condition::Kind::disambiguate },
            { "is-numeric", Condition::Kind::is_numeric },
            { "is-uncertain-date", Condition::Kind::is_uncertain_date },
            { "locator", Condition::Kind::locator },
            { "position", Condition::Kind::position },
            { "type", Condition::Kind::type },
            { "variable", Condition::Kind::variable },
        };
        // Enforces one cs:if first, then any number of cs:else-if, then at most one cs:else.
        // Branches keep their document order. A cs:choose without any branch is accepted and stays
        // empty.
        Choose result;
        bool seen_else = false;
        for (auto const& child : element.children) {
            if (!child.csl)
                continue;
            bool const is_if = child.name == "if";
            bool const is_else_if = child.name == "else-if";
            bool const is_else = child.name == "else";
            if (!is_if && !is_else_if && !is_else)
                continue;
            // Catches a second cs:else as well as a cs:else-if after it: if, else, else-if fails
            // at the third element.
            if (seen_else)
                return std::unexpected(fmt::format("cs:{} follows cs:else {}", child.name, style_line(child)));
            // An empty branch list means that no cs:if has been read yet, since each accepted
            // element adds a branch before the next one is looked at.
            if (result.branches.empty() && !is_if)
                return std::unexpected(fmt::format("cs:choose must begin with cs:if {}", style_line(child)));
            if (!result.branches.empty() && is_if)
                return std::unexpected(fmt::format("cs:choose has a second cs:if {}", style_line(child)));
            Branch branch;
            if (!is_else) {
                for (auto const& [attribute, kind] : condition_attributes) {
                    // Each attribute becomes one condition holding all its words, so type="book
                    // chapter" is a single condition with two words, while type and variable
                    // together make two conditions.
                    if (auto const value = child.attribute(attribute))
                        branch.conditions.push_back(Condition { kind, style_words(*value) });
                }
                // Unknown attributes are not collected, so a branch whose only test is unknown is
                // refused here instead of becoming a branch without conditions, which is the shape
                // cs:else has.
                if (branch.conditions.empty())
                    return std::unexpected(fmt::format("cs:{} needs a condition {}", child.name, style_line(child)));
                branch.match = style_keyword<Match>(child, "match",
                                                    { { "all", Match::all }, { "any", Match::any }, { "none", Match::none } })
                                   .value_or(Match::all);
            }
            seen_else = is_else;
            branch.children = QV_TRY(elements(child));
            result.branches.push_back(std::move(branch));
        }
        return result;
    }

    // Name and line of each macro call, from cs:text and sort keys alike. One reader must serve
    // the whole style, or check_macros would miss the calls recorded by another.
    std::vector<std::pair<std::string, int>> m_called_macros;
};

// Repeated id, title or updated elements overwrite one another, while categories add up. A
// category normally has one of its two attributes, and the other string stays empty. Of the links,
// only the one to the independent parent is kept.
void style_read_info(XmlElement const& info, StyleMetadata& metadata)
{
    for (auto const& child : info.children) {
        if (!child.csl)
            continue;
        if (child.name == "id")
            metadata.id = style_trimmed(child.text);
        else if (child.name == "title")
            metadata.title = style_trimmed(child.text);
        else if (child.name == "updated")
            metadata.updated = style_trimmed(child.text);
        else if (child.name == "category")
            metadata.categories.push_back(
                StyleInfoCategory { style_string(child, "citation-format"), style_string(child, "field") });
        else if (child.name == "link" && child.attribute("rel") == "independent-parent")
            metadata.independent_parent = style_string(child, "href");
    }
}

Result<Citation> style_read_citation(StyleReader& reader, XmlElement const& element)
{
    Citation citation;
    citation.layout = QV_TRY(reader.layout(element, "citation"));
    citation.sort = QV_TRY(reader.sort(element));
    // The style-wide options are not merged in yet; parse_style does that once everything has been
    // read.
    citation.name_options = style_name_options(element, false);
    citation.names_delimiter = style_optional_string(element, "names-delimiter");
    citation.disambiguate_add_names = style_bool(element, "disambiguate-add-names").value_or(false);
    citation.disambiguate_add_givenname = style_bool(element, "disambiguate-add-givenname").value_or(false);
    citation.givenname_rule = style_keyword<GivennameRule>(
                                  element, "givenname-disambiguation-rule",
                                  { { "all-names", GivennameRule::all_names },
                                    { "all-names-with-initials", GivennameRule::all_names_with_initials },
                                    { "primary-name", GivennameRule::primary_name },
                                    { "primary-name-with-initials", GivennameRule::primary_name_with_initials },
                                    { "by-cite", GivennameRule::by_cite } })
                                  .value_or(GivennameRule::by_cite);
    citation.disambiguate_add_year_suffix = style_bool(element, "disambiguate-add-year-suffix").value_or(false);
    citation.collapse = style_keyword<Collapse>(element, "collapse",
                                                { { "citation-number", Collapse::citation_number },
                                                  { "year", Collapse::year },
                                                  { "year-suffix", Collapse::year_suffix },
                                                  { "year-suffix-ranged", Collapse::year_suffix_ranged } })
                            .value_or(Collapse::none);
    citation.cite_group_delimiter = style_optional_string(element, "cite-group-delimiter");
    citation.year_suffix_delimiter = style_optional_string(element, "year-suffix-delimiter");
    citation.after_collapse_delimiter = style_optional_string(element, "after-collapse-delimiter");
    // style_int has already rejected negative and malformed values, so those also give 5, while a
    // written 0 is kept.
    citation.near_note_distance = style_int(element, "near-note-distance").value_or(5);
    return citation;
}

// Follows the pattern of style_read_citation: name options and the names delimiter hold only what
// the element itself says until parse_style fills the gaps.
Result<Bibliography> style_read_bibliography(StyleReader& reader, XmlElement const& element)
{
    Bibliography bibliography;
    bibliography.layout = QV_TRY(reader.layout(element, "bibliography"));
    bibliography.sort = QV_TRY(reader.sort(element));
    bibliography.name_options = style_name_options(element, false);
    bibliography.names_delimiter = style_optional_string(element, "names-delimiter");
    bibliography.hanging_indent = style_bool(element, "hanging-indent").value_or(false);
    bibliography.second_field_align = style_keyword<SecondFieldAlign>(
                                          element, "second-field-align",
                                          { { "flush", SecondFieldAlign::flush }, { "margin", SecondFieldAlign::margin } })
                                          .value_or(SecondFieldAlign::none);
    bibliography.line_spacing = style_int(element, "line-spacing").value_or(1);
    // A written 0 stays 0, so that entries can be set without space between them; "-1" or "1.5"
    // counts as not written and gives 1.
    bibliography.entry_spacing = style_int(element, "entry-spacing").value_or(1);
    bibliography.subsequent_author_substitute = style_optional_string(element, "subsequent-author-substitute");
    bibliography.subsequent_author_rule = style_keyword<SubsequentAuthorRule>(
                                              element, "subsequent-author-substitute-rule",
                                              { { "complete-all", SubsequentAuthorRule::complete_all },
                                                { "complete-each", SubsequentAuthorRule::complete_each },
                                                { "partial-each", SubsequentAuthorRule::partial_each },
                                                { "partial-first", SubsequentAuthorRule::partial_first } })
                                              .value_or(SubsequentAuthorRule::complete_all);
    return bibliography;
}

} // namespace

namespace detail {

Result<Date> model_read_date(XmlElement const& element)
{
    Date date;
    date.variable = style_string(element, "variable");
    // The form stays unset when it is not written, so that a date without a form can be told apart
    // from a localized "text" or "numeric" one.
    date.form = style_keyword<DateForm>(element, "form", { { "text", DateForm::text }, { "numeric", DateForm::numeric } });
    date.parts_shown = style_keyword<DatePartsShown>(element, "date-parts",
                                                     { { "year-month-day", DatePartsShown::year_month_day },
                                                       { "year-month", DatePartsShown::year_month },
                                                       { "year", DatePartsShown::year } })
                           .value_or(DatePartsShown::year_month_day);
    date.delimiter = style_string(element, "delimiter");
    date.rendering = style_rendering(element);
    for (auto const& child : element.children) {
        if (!model_is(child, "date-part"))
            continue;
        DatePart part;
        auto const name = style_keyword<DatePartName>(
            child, "name", { { "day", DatePartName::day }, { "month", DatePartName::month }, { "year", DatePartName::year } });
        // An unknown keyword is an error here, in contrast to most attributes: without a name
        // there is no telling which part of the date is meant.
        if (!name)
            return std::unexpected(fmt::format("cs:date-part needs a name of day, month or year {}", style_line(child)));
        part.name = *name;
        // The form below gets a default, so this flag is the only record of whether the style
        // wrote one. A bare month part ends with form "long" and has_form false; a bare day gets
        // "numeric".
        part.has_form = child.attribute("form").has_value();
        part.form = part.has_form ? style_string(child, "form")
                                  : std::string(part.name == DatePartName::day ? "numeric" : "long");
        part.range_delimiter = style_optional_string(child, "range-delimiter");
        part.formatting = style_formatting(child);
        // The strings alone cannot tell prefix="" from no prefix, so the flags keep that
        // difference.
        part.has_prefix = child.attribute("prefix").has_value();
        part.has_suffix = child.attribute("suffix").has_value();
        part.prefix = style_string(child, "prefix");
        part.suffix = style_string(child, "suffix");
        part.text_case = style_text_case(child);
        part.strip_periods = style_bool(child, "strip-periods").value_or(false);
        date.parts.push_back(std::move(part));
    }
    return date;
}

} // namespace detail

// Keep the order of the steps: info before the test for a dependent style, all sections before
// check_macros, and inheritance last.
Result<Style> parse_style(std::string_view xml)
{
    // The citation and bibliography pointers below point into this tree, so it has to live,
    // unchanged, until both have been read.
    XmlElement const root = QV_TRY(parse_xml_tree(xml));
    if (!model_is(root, "style"))
        return std::unexpected(std::string("the root element is not a CSL style"));

    Style style;
    style.default_locale = style_string(root, "default-locale");
    style.version = style_string(root, "version");
    XmlElement const* citation = nullptr;
    XmlElement const* bibliography = nullptr;
    for (auto const& child : root.children) {
        // A repeated info block is read on top of the earlier one, whereas for citation and
        // bibliography the first one counts and later ones are ignored.
        if (model_is(child, "info"))
            style_read_info(child, style.info);
        else if (model_is(child, "citation") && citation == nullptr)
            citation = &child;
        else if (model_is(child, "bibliography") && bibliography == nullptr)
            bibliography = &child;
    }
    // The sections are only located in the loop above, so a dependent style returns here before
    // any macro or locale is read. A style that has its own cs:citation is read in full even if it
    // also links to a parent.
    if (citation == nullptr) {
        if (style.dependent()) {
            // A dependent style only names its parent and, perhaps, a language.
            Style dependent;
            dependent.info = std::move(style.info);
            dependent.default_locale = std::move(style.default_locale);
            dependent.version = std::move(style.version);
            return dependent;
        }
        return std::unexpected(std::string("the style has no cs:citation"));
    }

    style.style_class = style_keyword<StyleClass>(root, "class", { { "in-text", StyleClass::in_text }, { "note", StyleClass::note } })
                            .value_or(StyleClass::in_text);
    style.demote_non_dropping_particle = style_keyword<DemoteParticle>(
                                             root, "demote-non-dropping-particle",
                                             { { "never", DemoteParticle::never },
                                               { "sort-only", DemoteParticle::sort_only },
                                               { "display-and-sort", DemoteParticle::display_and_sort } })
                                             .value_or(DemoteParticle::display_and_sort);
    style.initialize_with_hyphen = style_bool(root, "initialize-with-hyphen").value_or(true);
    style.page_range_format = style_optional_string(root, "page-range-format");
    style.name_options = style_name_options(root, false);
    style.names_delimiter = style_optional_string(root, "names-delimiter");

    // Macros and locales are read in document order. Macros may call one another whatever their
    // order, as names are only looked up afterwards.
    StyleReader reader;
    for (auto const& child : root.children) {
        if (model_is(child, "macro")) {
            auto name = style_string(child, "name");
            if (name.empty())
                return std::unexpected(fmt::format("cs:macro needs a name {}", style_line(child)));
            Macro macro { QV_TRY(reader.elements(child)) };
            // The later of two macros with the same name replaces the earlier. Calls made inside
            // the replaced one stay recorded and must still name a defined macro.
            style.macros.insert_or_assign(std::move(name), std::move(macro));
        } else if (model_is(child, "locale")) {
            // The result is unpacked by hand instead of with QV_TRY so that the place of the
            // cs:locale in the style can be added to the locale reader's message.
            auto locale = detail::model_read_locale(child);
            if (!locale)
                return std::unexpected(fmt::format("{} (in cs:locale {})", locale.error(), style_line(child)));
            style.locales.push_back(std::make_shared<Locale const>(std::move(*locale)));
        }
    }
    style.citation = QV_TRY(style_read_citation(reader, *citation));
    // Without a cs:bibliography the optional stays empty, which is how a style with citations only
    // is told apart.
    if (bibliography != nullptr)
        style.bibliography = QV_TRY(style_read_bibliography(reader, *bibliography));
    // Has to wait until the layouts and sort keys of both sections are read, because they add
    // calls of their own.
    QV_TRY(reader.check_macros(style.macros));

    // The citation and bibliography carry the style-wide options they do not
    // set themselves, so a reader of either sees what is in force there.
    style.citation.name_options.inherit_from(style.name_options);
    // The names delimiter is not part of NameOptions, so inherit_from does not cover it and it is
    // handed down separately. It is copied only when unset; an empty one written on the citation
    // stays.
    if (!style.citation.names_delimiter)
        style.citation.names_delimiter = style.names_delimiter;
    if (style.bibliography) {
        style.bibliography->name_options.inherit_from(style.name_options);
        if (!style.bibliography->names_delimiter)
            style.bibliography->names_delimiter = style.names_delimiter;
    }
    return style;
}

} // namespace quorval::csl
