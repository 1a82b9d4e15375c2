/*
 * Reads CSL locale XML into sorted terms, date formats and options, and answers a render's
 * questions from a chain of such locales, highest precedence first. The built-in set indexes the
 * embedded files by language tag and parses one only when it is asked for. ResolvedLocale's
 * constructor fixes the chain and the two counts that divide it; its const methods then only read
 * them. Term lookup is a binary search, so it depends on the name order that model_read_locale
 * leaves.
 */
#include "csl/locale.h"

#include "csl/embedded.h"
#include "csl/model_internal.h"
#include "csl/xml_tree.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <span>
#include <type_traits>

namespace quorval::csl {

namespace {

using detail::model_is;

// A missing attribute and an unknown word both give no gender instead of an error; an empty
// optional compares unequal to each literal.
std::optional<Gender> locale_gender(std::optional<std::string_view> value)
{
    if (value == "masculine")
        return Gender::masculine;
    if (value == "feminine")
        return Gender::feminine;
    if (value == "neuter")
        return Gender::neuter;
    return std::nullopt;
}

Result<Term> locale_read_term(XmlElement const& element)
{
    Term term;
    term.name = std::string(element.attribute("name").value_or(std::string_view {}));
    if (term.name.empty())
        return std::unexpected(fmt::format("cs:term needs a name at line {}", element.line));
    auto const form = element.attribute("form");
    // A missing or unknown form is read as the long form.
    term.form = form == "short"        ? TermForm::short_form
                : form == "verb"       ? TermForm::verb
                : form == "verb-short" ? TermForm::verb_short
                : form == "symbol"     ? TermForm::symbol
                                       : TermForm::long_form;
    term.gender = locale_gender(element.attribute("gender"));
    term.gender_form = locale_gender(element.attribute("gender-form"));
    // ordinal-00 to ordinal-09 match the last digit unless told otherwise,
    // ordinal-10 to ordinal-99 the last two.
    if (term.name.size() == 10 && term.name.starts_with("ordinal-") && term.name[8] >= '1' && term.name[8] <= '9')
        term.match = OrdinalMatch::last_two_digits;
    // At this point "ordinal-11" has last_two_digits, as its character at index 8 is 1, and
    // "ordinal-01" still has the default last_digit. A known match value replaces either; an
    // unknown one changes nothing.
    auto const match = element.attribute("match");
    if (match == "last-digit")
        term.match = OrdinalMatch::last_digit;
    else if (match == "last-two-digits")
        term.match = OrdinalMatch::last_two_digits;
    else if (match == "whole-number")
        term.match = OrdinalMatch::whole_number;

    // Flags are used rather than tests for empty text, because a single or multiple element may be
    // empty on purpose.
    bool has_single = false, has_multiple = false;
    for (auto const& child : element.children) {
        if (model_is(child, "single")) {
            term.single = child.text;
            has_single = true;
        } else if (model_is(child, "multiple")) {
            term.multiple = child.text;
            has_multiple = true;
        }
    }
    // Whichever parts are given, both fields end up filled, so ResolvedLocale::term can return
    // either one without checking. A term with plain text uses it for both.
    if (!has_single && !has_multiple) {
        term.single = element.text;
        term.multiple = element.text;
    } else if (!has_multiple) {
        term.multiple = term.single;
    } else if (!has_single) {
        term.single = term.multiple;
    }
    return term;
}

} // namespace

namespace detail {

Result<Locale> model_read_locale(XmlElement const& element)
{
    Locale locale;
    locale.lang = std::string(element.attribute("xml:lang").value_or(std::string_view {}));
    for (auto const& child : element.children) {
        if (!child.csl)
            continue;
        if (child.name == "terms") {
            for (auto const& term : child.children) {
                if (model_is(term, "term"))
                    locale.terms.push_back(QV_TRY(locale_read_term(term)));
            }
        } else if (child.name == "date") {
            auto const form = child.attribute("form");
            // A date without a form fails here too, since an empty optional differs from both
            // words. If a form occurs twice, the later date replaces the earlier.
            if (form != "text" && form != "numeric")
                return std::unexpected(
                    fmt::format("a locale's cs:date needs the form text or numeric at line {}", child.line));
            auto date = QV_TRY(model_read_date(child));
            (form == "text" ? locale.date_text : locale.date_numeric) = std::move(date);
        } else if (child.name == "style-options") {
            // An absent attribute leaves the option unset, which lets the search go on to the next
            // locale. Any value other than "true" is stored as false, and that does end the
            // search.
            if (auto const value = child.attribute("punctuation-in-quote"))
                locale.options.punctuation_in_quote = *value == "true";
            if (auto const value = child.attribute("limit-day-ordinals-to-day-1"))
                locale.options.limit_day_ordinals_to_day_1 = *value == "true";
        }
    }
    // Lookups search by name; same-name terms keep their order.
    std::stable_sort(locale.terms.begin(), locale.terms.end(),
                     [](Term const& left, Term const& right) { return left.name < right.name; });
    return locale;
}

} // namespace detail

Result<Locale> parse_locale(std::string_view xml)
{
    XmlElement const root = QV_TRY(parse_xml_tree(xml));
    if (!model_is(root, "locale"))
        return std::unexpected(std::string("the root element is not a CSL locale"));
    return detail::model_read_locale(root);
}

namespace {

class BuiltinLocaleSet final : public LocaleSet {
public:
    BuiltinLocaleSet()
    {
        for (auto const& file : embedded_csl_locales()) {
            if (file.name.starts_with("locales-") && file.name.ends_with(".xml")) {
                // The 12 characters taken off are "locales-" (8) and ".xml" (4):
                // "locales-de-DE.xml" has 17, so 5 are read from index 8, giving "de-DE".
                // "locales.json" fails the prefix test above.
                auto const tag = file.name.substr(8, file.name.size() - 12);
                m_entries.emplace(std::string(tag), std::make_unique<Entry>(file.text));
            }
        }
    }

    std::shared_ptr<Locale const> find(std::string_view tag) const override
    {
        auto const found = m_entries.find(tag);
        if (found == m_entries.end())
            return nullptr;
        // The map holds pointers, and the constness of this method does not reach through them, so
        // the entry can still be filled in here.
        Entry& entry = *found->second;
        // Each file is parsed on its first use only; later readers see the
        // result without a lock.
        std::call_once(entry.parsed, [&entry] {
            // On a parse error the pointer stays null and the flag still counts as done, so later
            // calls return null without trying again.
            if (auto locale = parse_locale(entry.text))
                entry.locale = std::make_shared<Locale const>(std::move(*locale));
        });
        return entry.locale;
    }

    std::vector<std::string> tags() const override
    {
        std::vector<std::string> tags;
        tags.reserve(m_entries.size());
        for (auto const& [tag, entry] : m_entries)
            tags.push_back(tag);
        return tags;
    }

private:
    // One embedded file and its parse state. It is held by pointer because a once_flag can be
    // neither copied nor moved; the text is only a view of the embedded data.
    struct Entry {
        explicit Entry(std::string_view file_text)
            : text(file_text)
        {
        }
        std::string_view text;
        std::once_flag parsed;
        std::shared_ptr<Locale const> locale;
    };
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> m_entries;
};

// The dialect a bare language means ("de" → "de-DE"), from the locale
// repository's own table.
std::string locale_primary_dialect(std::string_view language)
{
    static std::map<std::string, std::string, std::less<>> const dialects = [] {
        std::map<std::string, std::string, std::less<>> table;
        for (auto const& file : embedded_csl_locales()) {
            if (file.name != "locales.json")
                continue;
            try {
                auto const json = nlohmann::json::parse(file.text);
                for (auto const& [key, value] : json.at("primary-dialects").items()) {
                    // Values that are not strings are passed over, since get would throw on them
                    // and end the loop early.
                    if (value.is_string())
                        table.emplace(key, value.get<std::string>());
                }
            } catch (nlohmann::json::exception const&) {
                // A broken table leaves only the fallback below.
            }
        }
        return table;
    }();
    // An empty result means no known dialect and sends ResolvedLocale's constructor to its scan of
    // the set's tags.
    auto const found = dialects.find(language);
    return found == dialects.end() ? std::string() : found->second;
}

bool locale_is_ordinal_term(std::string_view name)
{
    // "long-ordinal-01" does not match, so long ordinals are looked up through the whole chain and
    // not just its ordinal part.
    return name == "ordinal" || name.starts_with("ordinal-");
}

// The terms of that name in a locale (terms are sorted by name).
std::span<Term const> locale_terms_named(Locale const& locale, std::string_view name)
{
    // equal_range calls the comparison with the term on the left for one bound and on the right
    // for the other, so the lambda tells the two cases apart by type. The order must agree with
    // the sort in model_read_locale.
    auto const [first, last] = std::equal_range(
        locale.terms.begin(), locale.terms.end(), name,
        [](auto const& left, auto const& right) {
            if constexpr (std::is_same_v<std::decay_t<decltype(left)>, Term>)
                return std::string_view(left.name) < right;
            else
                return left < std::string_view(right.name);
        });
    return { first, last };
}

// The term of that name and exact form in one locale: with the gender form
// asked for when there is one, else the one without a gender form. Asked
// for no gender where a locale has only gendered variants (French
// "ordinal-01"), the masculine one stands in for the missing neutral one.
Term const* locale_find_term(Locale const& locale, std::string_view name, TermForm form, std::optional<Gender> gender)
{
    Term const* neutral = nullptr;
    Term const* masculine = nullptr;
    for (auto const& term : locale_terms_named(locale, name)) {
        if (term.form != form)
            continue;
        // An exact gender match returns at once, even if a neutral term came earlier. For the
        // other two candidates, the first in document order is kept.
        if (gender && term.gender_form == gender)
            return &term;
        if (!term.gender_form && neutral == nullptr)
            neutral = &term;
        if (term.gender_form == Gender::masculine && masculine == nullptr)
            masculine = &term;
    }
    if (neutral == nullptr && !gender)
        return masculine;
    return neutral;
}

// Every term lookup walks these, so they are fixed lists rather than made each time.
std::span<TermForm const> locale_form_fallbacks(TermForm form)
{
    // Each list begins with the form asked for and ends with the long form. They are static
    // because the returned span points into them.
    static constexpr TermForm verb_short[] = { TermForm::verb_short, TermForm::verb, TermForm::long_form };
    static constexpr TermForm verb[] = { TermForm::verb, TermForm::long_form };
    static constexpr TermForm symbol[] = { TermForm::symbol, TermForm::short_form, TermForm::long_form };
    static constexpr TermForm short_form[] = { TermForm::short_form, TermForm::long_form };
    static constexpr TermForm long_form[] = { TermForm::long_form };
    switch (form) {
    case TermForm::verb_short:
        return verb_short;
    case TermForm::verb:
        return verb;
    case TermForm::symbol:
        return symbol;
    case TermForm::short_form:
        return short_form;
    case TermForm::long_form:
        break;
    }
    return long_form;
}

} // namespace

LocaleSet const& builtin_locales()
{
    // Construction only indexes the files, so the first call parses no XML. The set lives until
    // the program ends, which keeps the returned reference valid.
    static BuiltinLocaleSet const set;
    return set;
}

ResolvedLocale::ResolvedLocale(Style const& style, LocaleSet const& set, std::string lang)
    : m_lang(std::move(lang))
{
    if (m_lang.empty())
        m_lang = style.default_locale;
    if (m_lang.empty())
        m_lang = "en-US";
    // Without a hyphen, find returns npos and substr keeps the whole text: "de-AT" and "de" both
    // give "de".
    std::string_view const language = std::string_view(m_lang).substr(0, m_lang.find('-'));

    // Skips null and locales already in the chain. Repeats are normal: for the language "de" the
    // first two loops below match the same elements, and the exact tag, its dialect and "en-US"
    // can all be one file.
    auto add = [this](std::shared_ptr<Locale const> const& locale) {
        if (locale && std::find(m_chain.begin(), m_chain.end(), locale) == m_chain.end())
            m_chain.push_back(locale);
    };
    for (auto const& locale : style.locales) {
        if (locale->lang == m_lang)
            add(locale);
    }
    for (auto const& locale : style.locales) {
        if (locale->lang == language)
            add(locale);
    }
    for (auto const& locale : style.locales) {
        if (locale->lang.empty())
            add(locale);
    }
    // Has to be taken before any file from the set is added, because it marks where the style's
    // own locales end.
    m_style_locales = m_chain.size();

    add(set.find(m_lang));
    auto dialect = locale_primary_dialect(language);
    // A dialect whose file fails to parse is treated like one the set lacks, as find gives null
    // for both.
    if (dialect.empty() || !set.find(dialect)) {
        // A set without the table's dialect: any file of the language will do.
        dialect.clear();
        for (auto const& tag : set.tags()) {
            // The hyphen test keeps "de" from accepting a longer language code that merely begins
            // with those letters; "de" itself and "de-AT" pass. The first match in the set's order
            // is taken.
            if (tag == language || (tag.starts_with(language) && tag.size() > language.size() && tag[language.size()] == '-')) {
                dialect = tag;
                break;
            }
        }
    }
    if (!dialect.empty())
        add(set.find(dialect));
    add(set.find("en-US"));

    // Ordinal terms come as a set: the first locale that defines any of them
    // (the style's cs:locale elements counting as one) replaces the sets
    // below it, so a French "21" never picks up English "st" for the 1.
    m_ordinal_locales = m_chain.size();
    // With two style locales, ordinals defined in either give a depth of 2, so both are searched.
    // If the first definition is in the file at index 2, the depth is 3. If no locale defines any,
    // the depth stays the full chain.
    for (std::size_t index = 0; index < m_chain.size(); ++index) {
        auto const& terms = m_chain[index]->terms;
        if (std::any_of(terms.begin(), terms.end(), [](Term const& term) { return locale_is_ordinal_term(term.name); })) {
            m_ordinal_locales = index < m_style_locales ? m_style_locales : index + 1;
            break;
        }
    }
}

std::optional<std::string> ResolvedLocale::term(std::string_view name, TermForm form, bool plural,
                                                std::optional<Gender> gender) const
{
    std::size_t const depth = locale_is_ordinal_term(name) ? m_ordinal_locales : m_chain.size();
    // Forms are the outer loop, so the wanted form anywhere in the chain beats a fallback form in
    // a higher locale: a short form found only in en-US wins over the style's own long form.
    for (TermForm const candidate : locale_form_fallbacks(form)) {
        for (std::size_t index = 0; index < depth; ++index) {
            if (auto const* found = locale_find_term(*m_chain[index], name, candidate, gender))
                return plural ? found->multiple : found->single;
        }
    }
    return std::nullopt;
}

std::optional<Gender> ResolvedLocale::term_gender(std::string_view name) const
{
    for (auto const& locale : m_chain) {
        for (auto const& term : locale_terms_named(*locale, name)) {
            // Terms with a gender form are variants made to agree with a noun, so they say nothing
            // about the gender of a noun itself.
            if (term.gender && !term.gender_form)
                return term.gender;
        }
    }
    return std::nullopt;
}

std::string ResolvedLocale::ordinal(long long number, bool long_form, std::optional<Gender> gender) const
{
    // Long ordinals cover 1 to 10 only: 3 looks up "long-ordinal-03". Other numbers, or a missing
    // term, fall through to digits with a suffix.
    if (long_form && number >= 1 && number <= 10) {
        if (auto text = term(fmt::format("long-ordinal-{:02}", number), TermForm::long_form, false, gender))
            return std::move(*text);
    }
    // The sign is removed in unsigned arithmetic, where wrapping is defined; negating the smallest
    // long long directly would overflow. For -21 this gives 21.
    unsigned long long const magnitude = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                                    : static_cast<unsigned long long>(number);
    auto const last_two = magnitude % 100;
    auto const last_one = magnitude % 10;
    // The term of that name that applies to this number, searched down the chain.
    auto suffix_of = [&](unsigned long long term_number, auto&& applies) -> std::optional<std::string> {
        auto const name = fmt::format("ordinal-{:02}", term_number);
        for (std::size_t index = 0; index < m_ordinal_locales; ++index) {
            if (auto const* found = locale_find_term(*m_chain[index], name, TermForm::long_form, gender)) {
                // A term whose match rule does not fit this number does not stop the search; the
                // next locale may define the same name with one that does.
                if (applies(found->match))
                    return found->single;
            }
        }
        return std::nullopt;
    };
    // The last two digits go first so that 111 takes "ordinal-11" and not "ordinal-01". A
    // whole-number term fits 1 but not 101, where the magnitude differs from its last two digits.
    // A last-digit term counts here only below 10: 101 gives 1 and can use "ordinal-01" directly.
    auto suffix = suffix_of(last_two, [&](OrdinalMatch match) {
        return match == OrdinalMatch::last_two_digits || (match == OrdinalMatch::whole_number && magnitude == last_two)
            || (match == OrdinalMatch::last_digit && last_two < 10);
    });
    // If 21 has no "ordinal-21" that applies, it comes here and tries "ordinal-01". Only
    // last-digit terms qualify, since one meant for two digits or the whole number would be wrong
    // for 21.
    if (!suffix)
        suffix = suffix_of(last_one, [](OrdinalMatch match) { return match == OrdinalMatch::last_digit; });
    // The general "ordinal" term is the last resort. If that is missing as well, the number is
    // returned without a suffix, and a negative number keeps its sign in the text.
    if (!suffix)
        suffix = term("ordinal", TermForm::long_form, false, gender);
    return std::to_string(number) + suffix.value_or(std::string());
}

Date const* ResolvedLocale::date_format(DateForm form) const
{
    for (auto const& locale : m_chain) {
        auto const& date = form == DateForm::text ? locale->date_text : locale->date_numeric;
        // The pointer refers into a locale that m_chain keeps alive, so it must not be used after
        // this object is gone unless something else holds that locale.
        if (date)
            return &*date;
    }
    return nullptr;
}

bool ResolvedLocale::punctuation_in_quote() const
{
    for (auto const& locale : m_chain) {
        // Tests whether the option is set, not whether it is true, so a style can switch off with
        // false what its language file switches on.
        if (locale->options.punctuation_in_quote)
            return *locale->options.punctuation_in_quote;
    }
    return false;
}

bool ResolvedLocale::limit_day_ordinals_to_day_1() const
{
    // Searched separately from the quote option, so the two answers may come from different
    // locales.
    for (auto const& locale : m_chain) {
        if (locale->options.limit_day_ordinals_to_day_1)
            return *locale->options.limit_day_ordinals_to_day_1;
    }
    return false;
}

} // namespace quorval::csl
