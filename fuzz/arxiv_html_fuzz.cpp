// The arXiv HTML (LaTeXML) parser on hostile bytes. Properties: the text
// has no white space at either end, every reference has a raw text, and a
// year lies in 1900-2099.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "fetch/arxiv_html.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const page(reinterpret_cast<char const*>(data), size);

    auto const doc = fetch::parse_arxiv_html(page);
    fuzz::check(trim_unicode_white_space(doc.text).size() == doc.text.size(), "the text is trimmed");
    for (auto const& reference : doc.references) {
        fuzz::check(!reference.raw.empty(), "a reference has a raw text");
        fuzz::check(!reference.year || (*reference.year >= 1900 && *reference.year <= 2099), "years are plausible");
        for (auto const& author : reference.authors)
            fuzz::check(!author.empty() && author.size() < 80, "author names are 1 to 79 bytes");
        (void)fetch::html_reference_to_rich(reference);
    }
    (void)fetch::author_candidates(page, std::nullopt);
    (void)fetch::first_plausible_year(page);
    return 0;
}
