// The proceedings page readers on hostile pages. The first byte picks the
// reader: 0 a NeurIPS abstract page, 1 a PMLR landing page, 2 a NeurIPS
// metadata file merged into a page, 3 a BibTeX field (the field name, a NUL,
// the text), 4 a page link (the page address, a NUL, the link); the rest is
// its input. Properties: a page that reads has a non-empty UTF-8 title, the
// address it was given, non-empty author names and an http or https PDF
// address; one that does not read gives exactly the missing-title sentence;
// a BibTeX value holds no brace and no white space at either end; a resolved
// link is http or https.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "fetch/manual_input.h"
#include "fetch/neurips.h"
#include "fetch/pmlr.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace quorval;

constexpr std::string_view kNeuripsFuzzPageUrl
    = "https://proceedings.neurips.cc/paper_files/paper/2023/hash/0123456789abcdef0123456789abcdef-Abstract-Conference.html";
constexpr std::string_view kPmlrFuzzPageUrl = "https://proceedings.mlr.press/v202/smith23a/sub/page.html";

std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input)
{
    auto const nul = input.find('\0');
    if (nul == std::string_view::npos)
        return { {}, input };
    return { input.substr(0, nul), input.substr(nul + 1) };
}

template <class Page>
void check_page(Page const& page, std::string_view page_url)
{
    fuzz::check(!page.title.empty(), "a page that reads has a title");
    fuzz::check(is_valid_utf8(page.title), "the title is UTF-8");
    fuzz::check(page.page_url == page_url, "the page keeps its address");
    fuzz::check(fetch::is_http_url(page.pdf_url), "the PDF address is http or https");
    for (auto const& author : page.authors)
        fuzz::check(!author.empty(), "author names are not empty");
}

bool is_space_byte(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto const choice = data[0] % 5;
    std::string_view const input(reinterpret_cast<char const*>(data) + 1, size - 1);
    records::NeuripsIdentifier const neurips { "proceedings.neurips.cc", "paper_files/paper", "2023",
        "0123456789abcdef0123456789abcdef", "Conference" };
    records::PmlrIdentifier const pmlr { "v202", "smith23a" };

    switch (choice) {
    case 0: {
        auto const page = fetch::scrape_neurips_page(input, neurips, kNeuripsFuzzPageUrl);
        if (page)
            check_page(*page, kNeuripsFuzzPageUrl);
        else
            fuzz::check(page.error() == "NeurIPS landing page had no citation_title meta tag (" + std::string(kNeuripsFuzzPageUrl) + ")",
                "the one failure is the missing title");
        break;
    }
    case 1: {
        auto const page = fetch::scrape_pmlr_page(input, pmlr, kPmlrFuzzPageUrl);
        if (page)
            check_page(*page, kPmlrFuzzPageUrl);
        else
            fuzz::check(page.error() == "PMLR landing page had no citation_title meta tag (" + std::string(kPmlrFuzzPageUrl) + ")",
                "the one failure is the missing title");
        break;
    }
    case 2: {
        auto const json = fetch::parse_neurips_metadata_json(input);
        if (!json)
            break;
        fetch::NeuripsPage page;
        fetch::merge_neurips_metadata_json(page, *json);
        for (auto const& author : page.authors)
            fuzz::check(!author.empty(), "merged author names are not empty");
        if (page.pages)
            fuzz::check(page.pages->starts_with("p. ") || page.pages->starts_with("pp. "), "pages text has its prefix");
        break;
    }
    case 3: {
        auto const [field, bibtex] = split_at_nul(input);
        if (auto const value = fetch::bibtex_brace_field(bibtex, field)) {
            fuzz::check(!value->empty(), "a field value is not empty");
            fuzz::check(value->find_first_of("{}") == std::string::npos, "a field value has no braces");
            fuzz::check(!is_space_byte(value->front()) && !is_space_byte(value->back()), "a field value is trimmed");
        }
        break;
    }
    case 4: {
        auto const [page_url, link] = split_at_nul(input);
        if (auto const resolved = fetch::resolve_page_link(page_url, link))
            fuzz::check(fetch::is_http_url(*resolved), "a resolved link is http or https");
        break;
    }
    }
    return 0;
}
