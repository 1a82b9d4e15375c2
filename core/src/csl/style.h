// The model of a parsed CSL style: its options, macros, citation and
// bibliography layouts and the rendering elements inside them. The model is
// plain data, built once by parse_style and then shared read-only by every
// render, so nothing in it changes while a render runs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quorval::csl {

struct Locale;

enum class StyleClass { in_text, note };

enum class FontStyle { normal, italic, oblique };
enum class FontVariant { normal, small_caps };
enum class FontWeight { normal, bold, light };
enum class TextDecoration { none, underline };
enum class VerticalAlign { baseline, sup, sub };

/// The formatting attributes of an element; an unset member leaves the
/// surrounding formatting as it is.
struct Formatting {
    std::optional<FontStyle> font_style;
    std::optional<FontVariant> font_variant;
    std::optional<FontWeight> font_weight;
    std::optional<TextDecoration> text_decoration;
    std::optional<VerticalAlign> vertical_align;
    bool empty() const
    {
        return !font_style && !font_variant && !font_weight && !text_decoration && !vertical_align;
    }
};

enum class TextCase { none, lowercase, uppercase, capitalize_first, capitalize_all, sentence, title };
enum class Display { none, block, left_margin, right_inline, indent };

/// What most rendering elements carry besides their content.
struct Rendering {
    Formatting formatting;
    std::string prefix;
    std::string suffix;
    Display display = Display::none;
    bool quotes = false;
    bool strip_periods = false;
    TextCase text_case = TextCase::none;
};

enum class VariableForm { long_form, short_form };
enum class TermForm { long_form, short_form, verb, verb_short, symbol };
enum class NumberForm { numeric, ordinal, long_ordinal, roman };
enum class Plural { contextual, always, never };

struct Element;
using Elements = std::vector<Element>;

/// cs:text: exactly one of variable, macro, term or value.
struct Text {
    enum class Source { variable, macro, term, value };
    Source source = Source::value;
    std::string name; // the variable, macro or term name, or the value
    VariableForm variable_form = VariableForm::long_form;
    TermForm term_form = TermForm::long_form;
    bool term_plural = false;
    Rendering rendering;
};

struct Number {
    std::string variable;
    NumberForm form = NumberForm::numeric;
    Rendering rendering;
};

struct Label {
    std::string variable;
    TermForm form = TermForm::long_form;
    Plural plural = Plural::contextual;
    Rendering rendering;
};

enum class NameAnd { none, text, symbol };
enum class DelimiterPrecedes { contextual, after_inverted_name, always, never };
enum class NameForm { long_form, short_form, count };
enum class NameAsSortOrder { none, first, all };

/// The name options that inherit from the style to cs:citation or
/// cs:bibliography to cs:names and cs:name; unset means "inherit".
struct NameOptions {
    std::optional<NameAnd> and_;
    std::optional<std::string> delimiter; // between names (cs:name's delimiter, or name-delimiter)
    std::optional<DelimiterPrecedes> delimiter_precedes_et_al;
    std::optional<DelimiterPrecedes> delimiter_precedes_last;
    std::optional<int> et_al_min;
    std::optional<int> et_al_use_first;
    std::optional<int> et_al_subsequent_min;
    std::optional<int> et_al_subsequent_use_first;
    std::optional<bool> et_al_use_last;
    std::optional<NameForm> form;
    std::optional<bool> initialize;
    std::optional<std::string> initialize_with;
    std::optional<NameAsSortOrder> name_as_sort_order;
    std::optional<std::string> sort_separator;
    /// Fills every unset member from `outer`.
    void inherit_from(NameOptions const& outer);
};

struct NamePart {
    Formatting formatting;
    std::string prefix;
    std::string suffix;
    TextCase text_case = TextCase::none;
};

struct Name {
    NameOptions options;
    Formatting formatting;
    std::string prefix;
    std::string suffix;
    std::optional<NamePart> family;
    std::optional<NamePart> given;
};

struct EtAl {
    std::string term = "et-al"; // "et-al" or "and others"
    Formatting formatting;
};

struct Names {
    std::vector<std::string> variables;
    std::optional<Name> name;           // after ensure_names_have_name there is always one when children exist
    std::optional<EtAl> et_al;
    std::optional<Label> label;
    bool label_before_name = false;     // the cs:label came before the cs:name
    std::optional<Elements> substitute; // cs:substitute's children
    std::optional<std::string> delimiter; // between the variables' name lists (names-delimiter inherits)
    Rendering rendering;
};

enum class DatePartName { day, month, year };

struct DatePart {
    DatePartName name = DatePartName::year;
    /// day: "numeric", "numeric-leading-zeros", "ordinal"; month: "long",
    /// "short", "numeric", "numeric-leading-zeros"; year: "long", "short".
    std::string form;
    std::optional<std::string> range_delimiter;
    Formatting formatting;
    std::string prefix;
    std::string suffix;
    TextCase text_case = TextCase::none;
    bool strip_periods = false;
    /// Which attributes were written (a localized date's parts take only
    /// the written ones from the style).
    bool has_form = false, has_prefix = false, has_suffix = false;
};

enum class DateForm { text, numeric };
enum class DatePartsShown { year_month_day, year_month, year };

struct Date {
    std::string variable;
    std::optional<DateForm> form; // set: a localized date
    DatePartsShown parts_shown = DatePartsShown::year_month_day;
    std::vector<DatePart> parts;
    std::string delimiter;
    Rendering rendering;
};

struct Group {
    Elements children;
    std::string delimiter;
    Rendering rendering;
};

enum class Match { all, any, none };

struct Condition {
    enum class Kind { disambiguate, is_numeric, is_uncertain_date, locator, position, type, variable };
    Kind kind = Kind::variable;
    std::vector<std::string> values; // for disambiguate: "true" or "false"
};

struct Branch {
    std::vector<Condition> conditions; // empty: cs:else
    Match match = Match::all;
    Elements children;
};

struct Choose {
    std::vector<Branch> branches; // cs:if, every cs:else-if, then cs:else when present
};

struct Element {
    std::variant<Text, Number, Label, Names, Date, Group, Choose> node;
};

struct Layout {
    Elements children;
    Formatting formatting;
    std::string prefix;
    std::string suffix;
    std::string delimiter;
};

struct SortKey {
    std::string variable; // exactly one of variable and macro is set
    std::string macro;
    bool descending = false;
    std::optional<int> names_min;
    std::optional<int> names_use_first;
    std::optional<bool> names_use_last;
};

enum class GivennameRule { all_names, all_names_with_initials, primary_name, primary_name_with_initials, by_cite };
enum class Collapse { none, citation_number, year, year_suffix, year_suffix_ranged };
enum class SecondFieldAlign { none, flush, margin };
enum class SubsequentAuthorRule { complete_all, complete_each, partial_each, partial_first };

struct Citation {
    Layout layout;
    std::vector<SortKey> sort;
    NameOptions name_options;
    std::optional<std::string> names_delimiter;
    bool disambiguate_add_names = false;
    bool disambiguate_add_givenname = false;
    GivennameRule givenname_rule = GivennameRule::by_cite;
    bool disambiguate_add_year_suffix = false;
    Collapse collapse = Collapse::none;
    std::optional<std::string> cite_group_delimiter;
    std::optional<std::string> year_suffix_delimiter;
    std::optional<std::string> after_collapse_delimiter;
    int near_note_distance = 5;
};

struct Bibliography {
    Layout layout;
    std::vector<SortKey> sort;
    NameOptions name_options;
    std::optional<std::string> names_delimiter;
    bool hanging_indent = false;
    SecondFieldAlign second_field_align = SecondFieldAlign::none;
    int line_spacing = 1;
    int entry_spacing = 1;
    std::optional<std::string> subsequent_author_substitute;
    SubsequentAuthorRule subsequent_author_rule = SubsequentAuthorRule::complete_all;
};

enum class DemoteParticle { never, sort_only, display_and_sort };

struct StyleInfoCategory {
    std::string citation_format; // "author-date", "numeric", "note", ... or empty
    std::string field;           // or empty
};

struct StyleMetadata {
    std::string id;
    std::string title;
    std::string updated;
    std::vector<StyleInfoCategory> categories;
    std::string independent_parent; // href of the independent-parent link, or empty
};

struct Macro {
    Elements children;
};

/// An independent style, or a dependent one (`dependent()`: only its
/// metadata and default locale mean anything).
struct Style {
    StyleClass style_class = StyleClass::in_text;
    std::string version;
    std::string default_locale; // the style's default-locale attribute, or empty
    StyleMetadata info;
    DemoteParticle demote_non_dropping_particle = DemoteParticle::display_and_sort;
    bool initialize_with_hyphen = true;
    std::optional<std::string> page_range_format; // "chicago", "chicago-15", "chicago-16", "expanded", "minimal", "minimal-two"
    NameOptions name_options;                      // the style-wide inheritable ones
    std::optional<std::string> names_delimiter;
    std::map<std::string, Macro, std::less<>> macros;
    /// cs:locale elements inside the style, in document order.
    std::vector<std::shared_ptr<Locale const>> locales;
    Citation citation;
    std::optional<Bibliography> bibliography;

    bool dependent() const { return !info.independent_parent.empty(); }
};

/// Parses a CSL style from its XML text: an independent style (cs:citation
/// required) or a dependent one (an independent-parent link and no
/// cs:citation). The error says what is wrong ("the root element is not a
/// CSL style", "cs:text needs one of variable, macro, term or value at line
/// 12"). Texts above 4 MiB and elements nested deeper than 200 are refused.
[[nodiscard]] Result<Style> parse_style(std::string_view xml);

} // namespace quorval::csl
