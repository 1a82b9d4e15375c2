#include "csl/processor.h"

namespace quorval::csl {

struct Processor::Impl {
    Impl(Style const& style, LocaleSet const& locales, std::optional<std::string> lang)
        : style(style), locale(style, locales, lang.value_or(std::string()))
    {
    }
    Style const& style;
    ResolvedLocale locale;
};

Processor::Processor(Style const& style, LocaleSet const& locales, std::optional<std::string> locale, RenderLimits)
    : m_impl(std::make_unique<Impl>(style, locales, std::move(locale)))
{
}

Processor::~Processor() = default;

void Processor::add_reference(Reference) { }
void Processor::add_uncited(std::string const&) { }

Result<std::vector<RenderedCitation>> Processor::render_citations(std::vector<CitationRequest> const&)
{
    return std::unexpected(std::string(kFormatterStopped));
}

Result<std::optional<RenderedBibliography>> Processor::render_bibliography() { return std::nullopt; }

QuoteMarks Processor::quote_marks() const { return {}; }
ResolvedLocale const& Processor::locale() const { return m_impl->locale; }

} // namespace quorval::csl
