// The arXiv HTML (LaTeXML) parser on hostile bytes. Properties: the text
// has no white space at either end, every reference has a raw text, and a
// year lies in 1900-2099.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "fetch/arxiv_html.h"
#include "net/http_client.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const page(reinterpret_cast<char const*>(data), size);

    // The page's first line read as the Content-Type the page came with.
    auto const content_type = page.substr(0, std::min(page.find('\n'), std::size_t { 512 }));
    auto const charset = net::content_type_charset(content_type);
    fuzz::check(charset.empty() || content_type.find(charset) != std::string_view::npos,
        "the charset is a piece of the header");
    net::HttpResponseHead head;
    head.headers.push_back({ "Content-Type", std::string(content_type) });
    fuzz::check(is_valid_utf8(net::response_body_text(head, page.substr(0, 4096))), "a decoded body is UTF-8");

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
