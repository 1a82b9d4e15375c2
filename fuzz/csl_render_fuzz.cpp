// The renderer on a hostile style: the bytes are read as a CSL style and,
// when they parse, every layout renders a few fixed works at each position,
// and the style's sort keys give values. Properties: a render either gives
// a tree or stops with the formatter's own sentence; sort values come one
// per key; a missing value carries no text.
#include "fuzz_target.h"

#include "csl/locale.h"
#include "csl/reference.h"
#include "csl/render.h"
#include "csl/style.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorval;
using namespace quorval::csl;

constexpr char const* kRenderFuzzItems[] = {
    R"({"id": "a", "type": "book", "title": "His Anonymous Life", "volume": "2-4", "page": "22-45",
        "edition": "2", "number-of-pages": "1", "language": "en",
        "author": [{"family": "Doe", "given": "John"}, {"family": "Roe", "given": "Jane"}],
        "issued": {"date-parts": [[1999, 3, 2]], "circa": true}})",
    R"({"id": "b", "type": "article-journal", "container-title": "J", "container-title-short": "J.",
        "issue": "S1 & 3", "page": "i-ix"})",
    R"({"id": "c"})",
};

std::vector<Reference> const& render_fuzz_references()
{
    static std::vector<Reference> const references = [] {
        std::vector<Reference> out;
        for (auto const* item : kRenderFuzzItems) {
            auto reference = reference_from_json(nlohmann::json::parse(item));
            if (reference)
                out.push_back(std::move(*reference));
        }
        return out;
    }();
    return references;
}

void render_fuzz_check(Result<Node> const& rendered)
{
    fuzz::check(rendered.has_value() || rendered.error() == kFormatterStopped
                    || rendered.error() == kTooManyMacroCalls,
                "a render gives a tree or stops with the formatter's sentence");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const style = parse_style(input);
    if (!style || style->dependent())
        return 0;
    ResolvedLocale const locale(*style, builtin_locales(), "");
    // Small limits keep each input quick; the properties do not depend on them.
    Renderer const renderer(*style, locale,
                            RenderLimits{.max_depth = 48, .max_nodes = 20'000, .max_macro_calls = 5'000});
    for (auto const& reference : render_fuzz_references()) {
        for (auto const position : {Position::first, Position::subsequent, Position::ibid_with_locator}) {
            CiteState cite;
            cite.reference = &reference;
            cite.position = position;
            cite.near_note = position != Position::first;
            cite.locator = "3-5";
            cite.citation_number = 2;
            cite.year_suffix = 28;
            cite.disambiguate = position == Position::subsequent;
            render_fuzz_check(renderer.render_cite(cite, RenderMode::citation));
            render_fuzz_check(renderer.render_cite(cite, RenderMode::bibliography));
        }
        CiteState cite;
        cite.reference = &reference;
        for (auto const mode : {RenderMode::citation, RenderMode::bibliography}) {
            auto const& keys = mode == RenderMode::citation || !style->bibliography ? style->citation.sort
                                                                                     : style->bibliography->sort;
            auto const values = renderer.sort_values(keys, cite, mode);
            fuzz::check(values.has_value() || values.error() == kFormatterStopped
                            || values.error() == kTooManyMacroCalls,
                        "sort values are given or stop with the formatter's sentence");
            if (!values)
                continue;
            fuzz::check(values->size() == keys.size(), "one sort value per key");
            for (auto const& value : *values)
                fuzz::check(!value.missing || (value.text.empty() && !value.number), "a missing value is empty");
        }
    }
    return 0;
}
