#include "csl/locale.h"

namespace quorval::csl {

Result<Locale> parse_locale(std::string_view)
{
    return std::unexpected(std::string("CSL locales cannot be read yet"));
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
