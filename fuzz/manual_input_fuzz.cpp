// The manual import's classification and tidying on hostile lines.
// Properties: white space around a line never changes its kind; a PDF
// address is an http or https line; the DOI resolver address starts with the
// resolver; a trimmed text has no white space at either end and is never
// empty.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "fetch/manual_input.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const line(reinterpret_cast<char const*>(data), size);

    auto const kind = fetch::classify_manual_input(line);
    auto const padded = " \t" + std::string(line) + "\n ";
    fuzz::check(fetch::classify_manual_input(padded) == kind, "surrounding white space keeps the kind");
    if (std::holds_alternative<fetch::manual_input::PdfUrl>(kind))
        fuzz::check(fetch::is_http_url(trim_unicode_white_space(line)), "a PDF address is an http line");

    fuzz::check(fetch::doi_resolver_url(line).starts_with("https://doi.org/"), "the resolver address has its prefix");
    if (auto const trimmed = fetch::trimmed_non_empty(line)) {
        fuzz::check(!trimmed->empty(), "a trimmed text is not empty");
        fuzz::check(trim_unicode_white_space(*trimmed).size() == trimmed->size(), "a trimmed text is trimmed");
    }
    (void)fetch::title_from_url(line);
    return 0;
}
