// A paper's zotero.json on hostile bytes, read as read_zotero_link reads it.
// Properties: a record that reads survives the write unchanged (every field,
// syncedAt included), and writing it again gives the same text.
#include "fuzz_target.h"

#include "zotero/link.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorval;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const link = zotero::parse_zotero_link(text);
    if (!link)
        return 0;
    auto const written = zotero::zotero_link_json_text(*link);
    fuzz::check(written.has_value(), "a record that reads can be written");
    fuzz::check(!written->ends_with('\n'), "no line break after the closing brace");
    auto const back = zotero::parse_zotero_link(*written);
    fuzz::check(back.has_value(), "the written record reads");
    fuzz::check(*back == *link, "the written record reads back unchanged");
    auto const again = zotero::zotero_link_json_text(*back);
    fuzz::check(again.has_value() && *again == *written, "writing is stable");
    return 0;
}
