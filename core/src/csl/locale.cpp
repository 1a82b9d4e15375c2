#include "csl/locale.h"

#include "csl/model_internal.h"
#include "csl/xml_tree.h"

#include <fmt/core.h>

namespace quorval::csl {

namespace {

using detail::model_is;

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
    auto const match = element.attribute("match");
    if (match == "last-digit")
        term.match = OrdinalMatch::last_digit;
    else if (match == "last-two-digits")
        term.match = OrdinalMatch::last_two_digits;
    else if (match == "whole-number")
        term.match = OrdinalMatch::whole_number;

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
            if (form != "text" && form != "numeric")
                return std::unexpected(
                    fmt::format("a locale's cs:date needs the form text or numeric at line {}", child.line));
            auto date = QV_TRY(model_read_date(child));
            (form == "text" ? locale.date_text : locale.date_numeric) = std::move(date);
        } else if (child.name == "style-options") {
            if (auto const value = child.attribute("punctuation-in-quote"))
                locale.options.punctuation_in_quote = *value == "true";
            if (auto const value = child.attribute("limit-day-ordinals-to-day-1"))
                locale.options.limit_day_ordinals_to_day_1 = *value == "true";
        }
    }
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
class EmptyLocaleSet final : public LocaleSet {
public:
    std::shared_ptr<Locale const> find(std::string_view) const override { return nullptr; }
    std::vector<std::string> tags() const override { return {}; }
};
} // namespace

LocaleSet const& builtin_locales()
{
    static EmptyLocaleSet const set;
    return set;
}

ResolvedLocale::ResolvedLocale(Style const&, LocaleSet const&, std::string lang)
    : m_lang(lang.empty() ? std::string("en-US") : std::move(lang))
{
}

std::optional<std::string> ResolvedLocale::term(std::string_view, TermForm, bool, std::optional<Gender>) const
{
    return std::nullopt;
}

std::optional<Gender> ResolvedLocale::term_gender(std::string_view) const { return std::nullopt; }

std::string ResolvedLocale::ordinal(long long number, bool, std::optional<Gender>) const
{
    return std::to_string(number);
}

Date const* ResolvedLocale::date_format(DateForm) const { return nullptr; }
bool ResolvedLocale::punctuation_in_quote() const { return false; }
bool ResolvedLocale::limit_day_ordinals_to_day_1() const { return false; }

} // namespace quorval::csl
