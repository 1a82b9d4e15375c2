// cs:text, cs:number and cs:label, and the variable values they read.
#include "csl/render_values.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "csl/text_rules.h"

namespace quorval::csl::detail {

namespace render_text_local {
namespace {

constexpr std::string_view kEnDash = "\u2013";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

/// The digits of a number token, when the token is nothing but digits.
std::optional<long long> whole_number(std::string_view token)
{
    if (token.empty() || token.size() > 15)
        return std::nullopt;
    long long value = 0;
    auto const [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size())
        return std::nullopt;
    return value;
}

/// A token that stands for a number: it has a digit, or it is a roman numeral.
bool is_number_like(std::string_view token)
{
    if (token.empty())
        return false;
    bool roman = true;
    for (char c : token) {
        if (is_digit(c))
            return true;
        switch (c) {
        case 'i': case 'v': case 'x': case 'l': case 'c': case 'd': case 'm':
        case 'I': case 'V': case 'X': case 'L': case 'C': case 'D': case 'M':
            break;
        default:
            roman = false;
        }
    }
    return roman;
}

/// The first page of a page value: "22" of "22-45", "S213" of "S213-S235".
std::string first_page(std::string_view pages)
{
    auto const parts = split_number_parts(pages, "and");
    for (auto const& part : parts)
        if (!part.separator)
            return part.text;
    return std::string(trim(pages));
}

std::string and_term(RenderContext const& context)
{
    return context.locale.term("and").value_or("and");
}

/// The term a label shows for `variable`: the locator's own label for the
/// locator ("sub verbo" as older items write it, "sub-verbo" as the locale
/// names the term).
std::string label_term_name(RenderContext const& context, std::string_view variable)
{
    std::string name(variable == "locator" ? std::string_view(context.cite.label) : variable);
    if (name == "sub verbo")
        name = "sub-verbo";
    return name;
}

/// The length of " and " (or the locale's word) at the start of `text`,
/// which joins two numbers; 0 when there is none.
std::size_t and_separator_length(std::string_view text, std::string_view and_word)
{
    for (std::string_view word : {and_word, std::string_view("and")}) {
        if (word.empty())
            continue;
        auto const rest = text.substr(1);
        if (rest.size() > word.size() && rest.starts_with(word) && is_space(rest[word.size()]))
            return word.size() + 2;
    }
    return 0;
}

/// The first `count` characters of UTF-8 text.
std::string_view first_characters(std::string_view text, int count)
{
    std::size_t end = 0;
    while (end < text.size() && count > 0) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        --count;
    }
    return text.substr(0, end);
}

/// A label made of the creators' family names and the year when the item
/// has none of its own: four letters of one name, two of each of two, two
/// and one and one of three, one of each of the first four; then the
/// year's last two digits ("Asth00", "RoNo78").
std::optional<std::string> generated_citation_label(Reference const& reference)
{
    std::vector<PersonName> const* creators = nullptr;
    for (std::string_view role : {"author", "editor", "translator"}) {
        creators = reference.name_list(role);
        if (creators && !creators->empty())
            break;
        creators = nullptr;
    }
    std::string label;
    if (creators) {
        auto const count = static_cast<int>(std::min<std::size_t>(creators->size(), 4));
        for (int i = 0; i < count; ++i) {
            auto const& person = (*creators)[static_cast<std::size_t>(i)];
            std::string_view const family = person.family.empty() ? person.literal : person.family;
            int const letters = count == 1 ? 4 : count == 2 ? 2 : count == 3 ? (i == 0 ? 2 : 1) : 1;
            label += first_characters(family, letters);
        }
    }
    if (auto const* issued = reference.date("issued"); issued && !issued->parts.empty() && issued->parts[0].year > 0) {
        auto const year = issued->parts[0].year % 100;
        label += static_cast<char>('0' + year / 10);
        label += static_cast<char>('0' + year % 10);
    }
    if (label.empty())
        return std::nullopt;
    return label;
}

bool counts_pages_or_volumes(std::string_view variable)
{
    return variable == "number-of-pages" || variable == "number-of-volumes";
}

bool label_value_plural(std::string_view variable, std::string_view value, std::string_view and_word)
{
    // A count is plural above one; elsewhere a range or list is.
    if (counts_pages_or_volumes(variable)) {
        auto const parts = split_number_parts(value, and_word);
        if (parts.size() == 1) {
            std::string_view digits = parts.front().text;
            std::size_t end = 0;
            while (end < digits.size() && is_digit(digits[end]))
                ++end;
            if (auto const count = whole_number(digits.substr(0, end)))
                return *count > 1;
        }
    }
    return is_plural_value(value, and_word);
}

/// Stands in for a hyphen that is not a range while the ranges are
/// formatted (a private-use character no value is expected to hold).
constexpr std::string_view kKeptHyphen = "\uE000";

/// The value with the hyphens that join words rather than numbers
/// ("Michaelson-Morely") and the escaped ones ("3\-B") put out of the range
/// formatter's reach.
std::string protect_word_hyphens(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] != ',' && value[i] != '&')
            continue;
        std::string segment(value.substr(start, i - start));
        for (std::size_t at; (at = segment.find("\\-")) != std::string::npos;)
            segment.replace(at, 2, kKeptHyphen);
        auto const hyphen = segment.find('-');
        if (hyphen != std::string::npos) {
            auto const left = trim(std::string_view(segment).substr(0, hyphen));
            auto right = std::string_view(segment).substr(hyphen);
            while (!right.empty() && right.front() == '-')
                right.remove_prefix(1);
            right = trim(right);
            if (!left.empty() && !right.empty() && !(is_number_like(left) && is_number_like(right)))
                for (std::size_t at; (at = segment.find('-')) != std::string::npos;)
                    segment.replace(at, 1, kKeptHyphen);
        }
        out += segment;
        if (i < value.size())
            out += value[i];
        start = i + 1;
    }
    return out;
}

/// The locale's dash between the numbers of a range: of pages and
/// locators, and of the other number variables too (an issue "1-2"), so
/// a style that writes its ranges with a hyphen writes them all so.
std::string range_delimiter(RenderContext const& context)
{
    return context.locale.term("page-range-delimiter").value_or(std::string(kEnDash));
}

/// A page range, or a locator that is one, in the style's format with the
/// locale's range delimiter. Only ranges of numbers take the range dash.
std::string formatted_pages(RenderContext const& context, std::string_view pages, bool style_format = true)
{
    auto const delimiter = range_delimiter(context);
    auto const format = style_format ? context.style.page_range_format.value_or(std::string()) : std::string();
    if (pages.find('-') == std::string_view::npos)
        return format_page_range(pages, format, delimiter);
    auto out = format_page_range(protect_word_hyphens(pages), format, delimiter);
    for (std::size_t at; (at = out.find(kKeptHyphen)) != std::string::npos;)
        out.replace(at, kKeptHyphen.size(), "-");
    return out;
}

/// "&" between numbers as the locale writes it.
std::string localized_ampersands(RenderContext const& context, std::string text)
{
    if (text.find('&') == std::string::npos)
        return text;
    auto const symbol = context.locale.term("and", TermForm::symbol);
    if (!symbol || symbol->empty() || *symbol == "&")
        return text;
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += *symbol;
        else
            out += c;
    }
    return out;
}

std::string format_number_token(RenderContext const& context, std::string_view token, NumberForm form,
                                 std::optional<Gender> gender)
{
    auto const number = whole_number(token);
    if (!number)
        return std::string(token);
    switch (form) {
    case NumberForm::numeric:
        return std::string(token);
    case NumberForm::ordinal:
        return context.locale.ordinal(*number, false, gender);
    case NumberForm::long_ordinal:
        // Long ordinals exist for one to ten only; beyond, the short ones stand in.
        return context.locale.ordinal(*number, *number >= 1 && *number <= 10, gender);
    case NumberForm::roman:
        return *number > 0 ? to_roman(*number) : std::string(token);
    }
    std::unreachable();
}

/// A separator between numbers as cs:number shows it: hyphens become the
/// range dash, lists keep their comma and ampersand with single spaces.
std::string normalize_number_separator(std::string_view separator, std::string_view range_dash)
{
    auto const core = trim(separator);
    if (core == "-" || core == kEnDash)
        return std::string(range_dash);
    if (core == ",")
        return ", ";
    if (core.empty())
        return std::string(separator);
    return " " + std::string(core) + " ";
}

/// The locator types a label written inside the locator can stand for.
constexpr std::string_view kLocatorTypes[] = {
    "act", "appendix", "article-locator", "book", "canon", "chapter", "column", "elocation", "equation",
    "figure", "folio", "issue", "line", "note", "opus", "page", "paragraph", "part", "rule", "scene",
    "section", "sub verbo", "supplement", "table", "timestamp", "title-locator", "verse", "volume",
};

/// Abbreviations writers put before a locator whatever the locale calls them.
struct LocatorAbbreviation {
    std::string_view text;
    std::string_view type;
};
constexpr LocatorAbbreviation kLocatorAbbreviations[] = {
    {"bk.", "book"},       {"ch.", "chapter"},   {"chap.", "chapter"}, {"col.", "column"},
    {"fig.", "figure"},    {"fol.", "folio"},    {"l.", "line"},       {"ll.", "line"},
    {"n.", "note"},        {"nn.", "note"},      {"no.", "issue"},     {"op.", "opus"},
    {"p.", "page"},        {"pp.", "page"},      {"para.", "paragraph"}, {"pt.", "part"},
    {"sec.", "section"},   {"s.v.", "sub-verbo"}, {"vol.", "volume"},   {"vols.", "volume"},
    {"vv.", "verse"},
};

/// The locator type an abbreviated label word ("vol.", "fol.") stands for:
/// a common abbreviation, or the locale's short term for a locator type.
std::optional<std::string> locator_type_of_word(ResolvedLocale const& locale, std::string_view word)
{
    if (word.size() < 2 || word.back() != '.')
        return std::nullopt;
    for (auto const& abbreviation : kLocatorAbbreviations)
        if (abbreviation.text == word)
            return std::string(abbreviation.type);
    for (auto const type : kLocatorTypes) {
        for (bool const plural : {false, true}) {
            auto const term = locale.term(type, TermForm::short_form, plural);
            if (term && *term == word)
                return type == "sub verbo" ? std::string("sub-verbo") : std::string(type);
        }
    }
    return std::nullopt;
}

/// The first word of `text` (up to a space).
std::string_view first_word(std::string_view text)
{
    auto const space = text.find(' ');
    return space == std::string_view::npos ? text : text.substr(0, space);
}

/// The part of a locator before a later label ("1" of "1, fol. 186"):
/// its plural is the label's.
std::string_view locator_first_part(ResolvedLocale const& locale, std::string_view locator)
{
    for (std::size_t comma = locator.find(", "); comma != std::string_view::npos;
         comma = locator.find(", ", comma + 1)) {
        if (locator_type_of_word(locale, first_word(locator.substr(comma + 2))))
            return locator.substr(0, comma);
    }
    return locator;
}

/// The number variables CSL lists (cs:text may print them too).
bool is_number_variable(std::string_view name)
{
    static constexpr std::string_view kNumberVariables[] = {
        "chapter-number", "collection-number", "edition", "issue", "number", "number-of-pages",
        "number-of-volumes", "page-first", "section", "volume",
    };
    for (auto const known : kNumberVariables)
        if (name == known)
            return true;
    return false;
}

/// A hyphen between two digits becomes the range dash.
std::string dash_digit_ranges(std::string_view value, std::string_view range_dash)
{
    std::string out;
    out.reserve(value.size() + 4);
    for (std::size_t i = 0; i < value.size(); ++i) {
        bool const between_digits = value[i] == '-' && i > 0 && i + 1 < value.size() && value[i - 1] >= '0'
            && value[i - 1] <= '9' && value[i + 1] >= '0' && value[i + 1] <= '9';
        if (between_digits)
            out += range_dash;
        else
            out += value[i];
    }
    return out;
}

} // namespace
} // namespace render_text_local

using namespace render_text_local;

std::optional<CiteState> cite_with_written_locator_label(CiteState const& cite, ResolvedLocale const& locale)
{
    // Only a locator the cite did not label itself can name its own label.
    if (!cite.locator || cite.label != "page")
        return std::nullopt;
    auto const locator = trim(*cite.locator);
    auto const word = first_word(locator);
    if (word.size() == locator.size())
        return std::nullopt;
    auto type = locator_type_of_word(locale, word);
    if (!type)
        return std::nullopt;
    CiteState relabeled = cite;
    relabeled.label = std::move(*type);
    relabeled.locator = std::string(trim(locator.substr(word.size())));
    return relabeled;
}

std::string year_suffix_letters(int number)
{
    // Bijective base 26: a..z, then aa, ab, ...
    std::string letters;
    while (number > 0) {
        --number;
        letters.insert(letters.begin(), static_cast<char>('a' + number % 26));
        number /= 26;
    }
    return letters;
}

std::vector<NumberPart> split_number_parts(std::string_view value, std::string_view and_word)
{
    std::vector<NumberPart> parts;
    std::string token;
    auto flush_token = [&] {
        auto const trimmed = trim(token);
        if (!trimmed.empty())
            parts.push_back({std::string(trimmed), false});
        token.clear();
    };
    auto add_separator = [&](std::string_view text) {
        // The spaces before a separator belong to it ("5 & 7").
        std::string separator;
        while (!token.empty() && is_space(token.back())) {
            separator.insert(separator.begin(), token.back());
            token.pop_back();
        }
        separator += text;
        flush_token();
        if (!parts.empty() && parts.back().separator)
            parts.back().text += separator;
        else
            parts.push_back({std::move(separator), true});
    };
    std::size_t i = 0;
    while (i < value.size()) {
        char const c = value[i];
        if (c == '\\' && i + 1 < value.size() && value[i + 1] == '-') {
            // An escaped hyphen belongs to the number ("3\-B").
            token += "\\-";
            i += 2;
            continue;
        }
        if (c == '-' || c == ',' || c == '&') {
            add_separator(value.substr(i, 1));
            ++i;
            continue;
        }
        if (value.substr(i).starts_with(kEnDash)) {
            add_separator(kEnDash);
            i += kEnDash.size();
            continue;
        }
        if (is_space(c)) {
            if (auto const length = and_separator_length(value.substr(i), and_word)) {
                add_separator(value.substr(i, length));
                i += length;
                continue;
            }
            if (!parts.empty() && parts.back().separator && trim(token).empty()) {
                parts.back().text += c;
                ++i;
                continue;
            }
        }
        token += c;
        ++i;
    }
    flush_token();
    // Leading and trailing separators belong to the number beside them ("-5").
    if (parts.size() > 1 && parts.front().separator) {
        parts[1].text.insert(0, parts.front().text);
        parts.erase(parts.begin());
    }
    if (parts.size() > 1 && parts.back().separator) {
        parts[parts.size() - 2].text += parts.back().text;
        parts.pop_back();
    }
    if (parts.size() == 1)
        parts.front().separator = false;
    return parts;
}

bool is_plural_value(std::string_view value, std::string_view and_word)
{
    int numbers = 0;
    bool saw_separator = false;
    for (auto const& part : split_number_parts(value, and_word)) {
        if (part.separator) {
            saw_separator = true;
            continue;
        }
        if (!is_number_like(part.text))
            return false;
        ++numbers;
    }
    return saw_separator && numbers >= 2;
}

QuoteMarks quote_marks_of(ResolvedLocale const& locale)
{
    QuoteMarks marks;
    if (auto open = locale.term("open-quote"))
        marks.open = std::move(*open);
    if (auto close = locale.term("close-quote"))
        marks.close = std::move(*close);
    if (auto open = locale.term("open-inner-quote"))
        marks.open_inner = std::move(*open);
    if (auto close = locale.term("close-inner-quote"))
        marks.close_inner = std::move(*close);
    marks.punctuation_in_quote = locale.punctuation_in_quote();
    return marks;
}

bool is_english(RenderContext const& context)
{
    if (auto const* reference = context.cite.reference)
        if (auto const* language = reference->variable("language"))
            return starts_with_ascii_ci(*language, "en");
    return starts_with_ascii_ci(context.locale.lang(), "en");
}

std::string_view text_language(RenderContext const& context)
{
    if (auto const* reference = context.cite.reference)
        if (auto const* language = reference->variable("language"))
            return *language;
    return context.locale.lang();
}

namespace {

// The variable's value whether or not a substitute already printed it.
std::optional<std::string> stored_variable_value(RenderContext const& context, std::string_view name,
                                                 VariableForm form)
{
    auto const& cite = context.cite;
    if (name == "locator") {
        if (!cite.locator)
            return std::nullopt;
        auto const locator = trim(*cite.locator);
        if (locator.empty())
            return std::nullopt;
        return std::string(locator);
    }
    if (name == "citation-number")
        return cite.citation_number > 0 ? std::optional(std::to_string(cite.citation_number)) : std::nullopt;
    // A sort key leaves the year-suffix out, as it leaves out the suffix a
    // style does not place itself: the letters follow from the order of
    // the works, and where a style prints them must not change it.
    if (name == "year-suffix")
        return cite.year_suffix > 0 && !context.sorting ? std::optional(year_suffix_letters(cite.year_suffix))
                                                        : std::nullopt;
    if (name == "first-reference-note-number")
        return cite.first_note_number > 0 ? std::optional(std::to_string(cite.first_note_number)) : std::nullopt;
    auto const* reference = cite.reference;
    if (!reference)
        return std::nullopt;
    if (form == VariableForm::short_form && !name.ends_with("-short")) {
        std::string short_name(name);
        short_name += "-short";
        if (auto const* value = reference->variable(short_name))
            return *value;
    }
    if (auto const* value = reference->variable(name))
        return *value;
    if (name == "page-first")
        if (auto const* pages = reference->variable("page"))
            return first_page(*pages);
    if (name == "citation-label")
        return generated_citation_label(*reference);
    return std::nullopt;
}

} // namespace

std::optional<std::string> variable_value(RenderContext const& context, std::string_view name, VariableForm form)
{
    if (context.suppressed && context.suppressed->contains(name))
        return std::nullopt;
    return stored_variable_value(context, name, form);
}

// A variable a substitute printed is kept out of the rest of the output,
// but conditions still see the work's data: a style that asks whether the
// work has an editor after printing the editor in the author's place means
// the work, not what is left to print.
bool has_variable(RenderContext const& context, std::string_view name)
{
    if (stored_variable_value(context, name, VariableForm::long_form))
        return true;
    auto const* reference = context.cite.reference;
    if (!reference)
        return false;
    if (auto const* names = reference->name_list(name); names && !names->empty())
        return true;
    if (auto const* date = reference->date(name); date && !date->empty())
        return true;
    return false;
}

void note_variable(RenderContext& context, bool rendered)
{
    if (!context.usage)
        return;
    ++context.usage->called;
    if (rendered)
        ++context.usage->rendered;
}

Result<Node> render_text(RenderContext& context, Text const& text)
{
    Node node;
    NodeMark mark = NodeMark::none;
    switch (text.source) {
    case Text::Source::variable: {
        auto const value = variable_value(context, text.name, text.variable_form);
        // The year-suffix exists only where disambiguation gave one; without
        // it, its group ("n.d." before "-a") still renders.
        if (value || text.name != "year-suffix")
            note_variable(context, value.has_value());
        if (!value)
            return Node{};
        if (text.name == "page") {
            node = Node::leaf(formatted_pages(context, *value));
        } else if (text.name == "locator") {
            // Every locator's ranges take the range dash; only pages are
            // shortened the style's way.
            node = parse_rich_text(
                localized_ampersands(context, formatted_pages(context, *value, context.cite.label == "page")));
        } else if (text.name == "citation-number" || text.name == "year-suffix" || text.name == "locator"
                   || text.name == "first-reference-note-number") {
            node = Node::leaf(*value);
        } else if (is_number_variable(text.name) && is_numeric(*value)) {
            // A numeric range ("3-4") reads as a range however it is printed.
            node = Node::leaf(dash_digit_ranges(*value, range_delimiter(context)));
        } else {
            node = parse_rich_text(*value);
        }
        if (text.name == "citation-label" && context.implicit_year_suffix && context.year_suffix_done
            && !*context.year_suffix_done && context.cite.year_suffix > 0) {
            // A label stands for author and year, so a style that never
            // places the year-suffix gets it here ("Asth00a").
            Node suffix = Node::leaf(year_suffix_letters(context.cite.year_suffix));
            suffix.mark = NodeMark::year_suffix;
            Node label;
            label.children.push_back(std::move(node));
            label.children.push_back(std::move(suffix));
            node = std::move(label);
            *context.year_suffix_done = true;
        }
        if (text.name == "locator")
            mark = NodeMark::locator;
        else if (text.name == "citation-number")
            mark = NodeMark::citation_number;
        else if (text.name == "year-suffix")
            mark = NodeMark::year_suffix;
        else if (text.name == "title")
            mark = NodeMark::title;
        break;
    }
    case Text::Source::macro: {
        auto const found = context.style.macros.find(text.name);
        if (found == context.style.macros.end())
            return Node{};
        QV_TRY(context.expand_macro());
        // A macro is suppressed as a group is: a term beside an empty
        // variable goes with it.
        node = QV_TRY(render_grouped(context, found->second.children));
        break;
    }
    case Text::Source::term: {
        auto term = context.locale.term(text.name, text.term_form, text.term_plural);
        if (!term || term->empty())
            return Node{};
        node = Node::leaf(std::move(*term));
        node.from_term = true;
        break;
    }
    case Text::Source::value:
        node = parse_rich_text(text.name);
        break;
    }
    if (node.empty())
        return Node{};
    // A term ("ed.", "in") is in the locale's language whatever the work's
    // language is, and so is a value the style writes.
    bool const from_locale = text.source == Text::Source::term || text.source == Text::Source::value;
    apply_rendering(node, text.rendering, context, from_locale ? TextFrom::Locale : TextFrom::Item);
    if (mark != NodeMark::none) {
        if (node.mark != NodeMark::none) {
            Node outer;
            outer.children.push_back(std::move(node));
            node = std::move(outer);
        }
        node.mark = mark;
    }
    return node;
}

namespace render_text_local {
namespace {

std::string formatted_numbers(RenderContext const& context, Number const& number, std::string_view value)
{
    auto const gender = context.locale.term_gender(label_term_name(context, number.variable));
    auto const range_dash = range_delimiter(context);
    std::string out;
    for (auto const& part : split_number_parts(value, and_term(context))) {
        if (part.separator)
            out += normalize_number_separator(part.text, range_dash);
        else
            out += format_number_token(context, part.text, number.form, gender);
    }
    return out;
}

/// The text after a value's leading numbers ("p. 3-8" of "7, p. 3-8"):
/// each label written in it becomes the locale's short term, plural when
/// the numbers it labels are, and their ranges take the range dash.
std::string relabeled_rest(RenderContext const& context, std::string_view rest)
{
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        auto const comma = rest.find(", ", start);
        pieces.push_back(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 2;
    }
    std::string out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k > 0)
            out += ", ";
        auto const word = first_word(pieces[k]);
        auto const type = word.size() < pieces[k].size() ? locator_type_of_word(context.locale, word) : std::nullopt;
        if (!type) {
            out += pieces[k];
            continue;
        }
        // What the label counts: its own piece and the unlabelled ones after it.
        std::string labelled(trim(pieces[k].substr(word.size())));
        for (std::size_t next = k + 1; next < pieces.size(); ++next) {
            auto const next_word = first_word(pieces[next]);
            if (next_word.size() < pieces[next].size() && locator_type_of_word(context.locale, next_word))
                break;
            labelled += ", ";
            labelled += pieces[next];
        }
        auto const term_name = *type == "sub-verbo" ? std::string("sub verbo") : *type;
        auto const term = context.locale.term(term_name, TermForm::short_form,
                                              is_plural_value(labelled, and_term(context)));
        out += term && !term->empty() ? *term : std::string(word);
        out += ' ';
        out += formatted_pages(context, trim(pieces[k].substr(word.size())), false);
    }
    return out;
}

} // namespace
} // namespace render_text_local

Result<Node> render_number(RenderContext& context, Number const& number)
{
    auto const value = variable_value(context, number.variable);
    note_variable(context, value.has_value());
    if (!value)
        return Node{};
    Node node;
    if (is_numeric(*value)) {
        node = Node::leaf(formatted_numbers(context, number, *value));
    } else {
        // Numbers that lead a longer text ("7, p. 3-8") still take the
        // number's form; the rest is text with its labels localized.
        std::size_t numbers_end = 0;
        for (auto comma = value->find(", "); comma != std::string::npos; comma = value->find(", ", comma + 2)) {
            if (!is_numeric(std::string_view(*value).substr(0, comma)))
                break;
            numbers_end = comma;
        }
        if (numbers_end == 0) {
            // Number variables print what they hold as it stands, markup too.
            node = Node::leaf(*value);
        } else {
            node.children.push_back(
                Node::leaf(formatted_numbers(context, number, std::string_view(*value).substr(0, numbers_end)) + ", "));
            node.children.push_back(
                parse_rich_text(relabeled_rest(context, std::string_view(*value).substr(numbers_end + 2))));
        }
    }
    if (node.empty())
        return Node{};
    apply_rendering(node, number.rendering, context);
    if (number.variable == "locator" || number.variable == "citation-number") {
        Node outer;
        outer.children.push_back(std::move(node));
        outer.mark = number.variable == "locator" ? NodeMark::locator : NodeMark::citation_number;
        return outer;
    }
    return node;
}

Result<Node> render_label_element(RenderContext& context, Label const& label)
{
    auto const value = variable_value(context, label.variable);
    if (!value)
        return Node{};
    std::string_view counted = *value;
    if (label.variable == "locator")
        counted = locator_first_part(context.locale, counted);
    auto const plural = label_value_plural(label.variable, counted, and_term(context));
    return render_label(context, label, label.variable, plural);
}

Result<Node> render_label(RenderContext& context, Label const& label, std::string_view variable, bool plural)
{
    switch (label.plural) {
    case Plural::always:
        plural = true;
        break;
    case Plural::never:
        plural = false;
        break;
    case Plural::contextual:
        break;
    }
    auto term = context.locale.term(label_term_name(context, variable), label.form, plural);
    if (!term || term->empty())
        return Node{};
    Node node = Node::leaf(std::move(*term));
    apply_rendering(node, label.rendering, context, TextFrom::Locale);
    return node;
}

} // namespace quorval::csl::detail
