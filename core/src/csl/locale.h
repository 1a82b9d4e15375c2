// CSL locales: the terms, date formats and options of one language, the
// built-in set of locale files embedded in the program, and the chain a
// render looks terms up in (the style's own cs:locale elements first, then
// the locale file of the language, then en-US).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "csl/style.h"

namespace quorval::csl {

enum class Gender { neuter, masculine, feminine };
enum class OrdinalMatch { last_digit, last_two_digits, whole_number };

struct Term {
    std::string name;
    TermForm form = TermForm::long_form;
    std::optional<Gender> gender;      // the gender of a noun term ("edition" is feminine in French)
    std::optional<Gender> gender_form; // the variant of an ordinal term for a gender
    OrdinalMatch match = OrdinalMatch::last_digit; // ordinal-00 ... ordinal-99 only
    std::string single;
    std::string multiple; // equal to single for a term without plural forms
};

struct LocaleOptions {
    std::optional<bool> punctuation_in_quote;
    std::optional<bool> limit_day_ordinals_to_day_1;
};

/// One cs:locale: a locale file, or a cs:locale element inside a style
/// (`lang` empty when it has no xml:lang).
struct Locale {
    std::string lang;
    std::vector<Term> terms; // sorted by name (stable: same-name terms stay in document order)
    std::optional<Date> date_text;
    std::optional<Date> date_numeric;
    LocaleOptions options;
};

/// Parses a locale file (root cs:locale). Same limits as parse_style.
[[nodiscard]] Result<Locale> parse_locale(std::string_view xml);

/// The locale files built into the program, parsed on first use of each.
class LocaleSet {
public:
    /// The locale whose language tag is exactly `tag` ("de-DE"), or null.
    virtual std::shared_ptr<Locale const> find(std::string_view tag) const = 0;
    /// Every language tag of the set, sorted.
    virtual std::vector<std::string> tags() const = 0;
    virtual ~LocaleSet() = default;
};

/// The set embedded in the program (every published CSL locale file).
LocaleSet const& builtin_locales();

/// The locale of one render: where terms, date formats and options are
/// looked up, in the order CSL gives (style locales for the exact
/// language, for its primary language, without a language; then the
/// locale file of the language, of its primary dialect, and en-US).
class ResolvedLocale {
public:
    /// `lang`: the locale asked for, else the style's default locale, else
    /// "en-US".
    ResolvedLocale(Style const& style, LocaleSet const& set, std::string lang);

    std::string const& lang() const { return m_lang; }

    /// A term's text: `form` falls back as CSL says (verb-short → verb →
    /// long, symbol → short → long, short → long); nothing when no locale of
    /// the chain defines it. A term defined empty gives an empty text.
    std::optional<std::string> term(std::string_view name, TermForm form = TermForm::long_form,
                                    bool plural = false,
                                    std::optional<Gender> gender = std::nullopt) const;
    /// The gender of a noun term ("month-01", "edition"), when a locale gives one.
    std::optional<Gender> term_gender(std::string_view name) const;
    /// `number` as an ordinal ("1st", "2e") or long ordinal ("first"), with
    /// the gender of the term it goes with.
    std::string ordinal(long long number, bool long_form, std::optional<Gender> gender) const;
    /// The localized date format, if any locale of the chain has it.
    Date const* date_format(DateForm form) const;

    bool punctuation_in_quote() const;
    bool limit_day_ordinals_to_day_1() const;

private:
    std::string m_lang;
    /// Highest precedence first.
    std::vector<std::shared_ptr<Locale const>> m_chain;
    /// How many of m_chain's first entries are the style's own cs:locale elements.
    std::size_t m_style_locales = 0;
    /// How many of m_chain's first entries ordinal terms are looked up in:
    /// down to the first locale (or the style's locales) defining any.
    std::size_t m_ordinal_locales = 0;
};

} // namespace quorval::csl
