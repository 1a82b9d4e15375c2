// The head of an alphaXiv paper page, on hostile bytes. Properties: every
// fact it gives is non-empty and collapsed, a date is YYYY-MM-DD, the first
// description and the last title win whatever lies between them.
#include "fuzz_target.h"

#include "alphaxiv/answers.h"
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

void page_meta_fuzz_check_text(std::optional<std::string> const& text, std::string_view what)
{
    if (text)
        quorval::fuzz::check(!text->empty() && quorval::collapse_unicode_white_space(*text) == *text, what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const head(reinterpret_cast<char const*>(data), size);
    auto const meta = alphaxiv::read_page_meta(head);
    page_meta_fuzz_check_text(meta.title, "a title is collapsed and not empty");
    page_meta_fuzz_check_text(meta.description, "a description is collapsed and not empty");
    for (auto const& author : meta.authors)
        page_meta_fuzz_check_text(author, "an author is collapsed and not empty");
    if (meta.published)
        fuzz::check(meta.published->size() == 10 && (*meta.published)[4] == '-', "a date is YYYY-MM-DD");
    // A tag written before any text decides the first description; one
    // written after any text (closing whatever attribute the text left
    // open) decides the last title.
    auto const framed = alphaxiv::read_page_meta("<meta name=\"description\" content=\"First\">" + std::string(head)
        + "\"\"<meta name=\"citation_title\" content=\"Last\">");
    fuzz::check(framed.description == "First", "the first description wins");
    fuzz::check(framed.title == "Last", "the last title wins");
    return 0;
}
