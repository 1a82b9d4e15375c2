// The CSL style and locale readers on hostile bytes: the text is read as a
// style, as a locale file and as a style supplied to the citation layer.
// Properties: a failure always has a message; a dependent style carries no
// layout; a style that reads gives a locale chain whose lookups answer; the
// repair pass leaves no cs:names with children but without a cs:name.
#include "fuzz_target.h"

#include "citations/styles.h"
#include "csl/locale.h"
#include "csl/style.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace {

using namespace quorval;

void csl_style_fuzz_check_names(csl::Elements const& elements)
{
    for (auto const& element : elements) {
        if (auto const* names = std::get_if<csl::Names>(&element.node)) {
            bool const has_children = names->name || names->et_al || names->label || names->substitute;
            fuzz::check(!has_children || names->name.has_value(), "every cs:names with children has a cs:name");
            if (names->substitute)
                csl_style_fuzz_check_names(*names->substitute);
        } else if (auto const* group = std::get_if<csl::Group>(&element.node)) {
            csl_style_fuzz_check_names(group->children);
        } else if (auto const* choose = std::get_if<csl::Choose>(&element.node)) {
            for (auto const& branch : choose->branches)
                csl_style_fuzz_check_names(branch.children);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const xml(reinterpret_cast<char const*>(data), size);

    auto const style = csl::parse_style(xml);
    if (!style) {
        fuzz::check(!style.error().empty(), "a refused style says why");
    } else if (style->dependent()) {
        fuzz::check(style->citation.layout.children.empty() && style->macros.empty(), "a dependent style has no layout");
    } else {
        csl::ResolvedLocale const locale(*style, csl::builtin_locales(), "");
        (void)locale.term("and", csl::TermForm::symbol, true, csl::Gender::feminine);
        (void)locale.ordinal(-21, false, csl::Gender::masculine);
        (void)locale.ordinal(112, true, std::nullopt);
        (void)locale.date_format(csl::DateForm::text);
    }

    auto const locale = csl::parse_locale(xml);
    fuzz::check(locale.has_value() || !locale.error().empty(), "a refused locale says why");

    auto const resolved = citations::style_from_xml(xml);
    if (resolved) {
        fuzz::check(resolved->style != nullptr, "a resolved style is there");
        csl_style_fuzz_check_names(resolved->style->citation.layout.children);
        for (auto const& [name, macro] : resolved->style->macros)
            csl_style_fuzz_check_names(macro.children);
    } else {
        fuzz::check(resolved.error().starts_with("Not a CSL style: ") || resolved.error().starts_with("This style depends on "),
                    "a refused supplied style says which way");
    }
    return 0;
}
