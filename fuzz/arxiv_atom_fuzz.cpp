// The arXiv query API's answer and the abstract page on hostile bytes, with
// the status taken from the input too. Properties: a record always has a
// title and an id, and a failure always has a message.
#include "fuzz_target.h"

#include "fetch/arxiv.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    if (size < 2)
        return 0;
    // The first two bytes pick the status, mostly among the ones that matter.
    static constexpr std::uint16_t kStatuses[] = { 200, 200, 200, 429, 404, 503 };
    auto const status = data[0] < 240 ? kStatuses[data[0] % std::size(kStatuses)]
                                      : static_cast<std::uint16_t>(data[0] * 256 + data[1]);
    std::string_view const body(reinterpret_cast<char const*>(data + 2), size - 2);

    auto const record = fetch::parse_arxiv_import_atom("2301.00001", status, body);
    if (record) {
        fuzz::check(!record->title.empty(), "an API record has a title");
        fuzz::check(record->arxiv_id == "2301.00001", "an API record keeps the requested id");
        (void)fetch::render_arxiv_metadata_yaml(*record);
    } else {
        fuzz::check(!record.error().message.empty(), "an API failure has a message");
    }

    auto const page = fetch::scrape_arxiv_abs_page(body, "2301.00001");
    if (page) {
        fuzz::check(!page->title.empty(), "a page record has a title");
        (void)fetch::render_arxiv_metadata_yaml(*page);
    }
    (void)fetch::subject_codes(body);
    return 0;
}
