// The Obsidian export's reader of a paper's annotations.json on hostile
// bytes. Properties: it never fails; every item has text with no white space
// at either end; colours are "#" and 3, 4, 6 or 8 hex digits; pages count
// from 1; the items come in page order with pageless ones last.
#include "fuzz_target.h"

#include "base/utf8.h"
#include "obsidian_export/export_highlights.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorval;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const items = obsidian::read_highlights(text);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto const& item = items[i];
        fuzz::check(!item.text.empty() && trim_unicode_white_space(item.text) == item.text, "texts are trimmed");
        if (item.color) {
            auto const size = item.color->size();
            fuzz::check(item.color->front() == '#' && (size == 4 || size == 5 || size == 7 || size == 9),
                "a colour is # and 3, 4, 6 or 8 digits");
        }
        fuzz::check(!item.page || *item.page >= 1, "pages count from 1");
        if (item.kind == obsidian::NoteHighlight::Kind::Note)
            fuzz::check(!item.color && !item.comment, "a free-text note has no colour or comment");
        if (i > 0) {
            auto const& before = items[i - 1];
            fuzz::check(!(before.page.has_value() == false && item.page.has_value()), "pageless items come last");
            if (before.page && item.page)
                fuzz::check(*before.page <= *item.page, "pages ascend");
        }
    }
    return 0;
}
