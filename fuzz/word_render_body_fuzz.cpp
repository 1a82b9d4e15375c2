// The Word add-in's request bodies on hostile JSON: the render body (style,
// locale, clusters of cite items, free items), the ids of an items request
// and the id of an open request. Properties: a refused body says why; an
// accepted render body names its style one way only, every note number fits
// an unsigned 32-bit integer, and every free item kept is a value the
// citation processor can be handed.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "citations/addin_bodies.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto parsed = json::parse(text);
    if (!parsed)
        return 0;

    auto render = citations::decode_render_body(*parsed);
    if (!render) {
        fuzz::check(!render.error().empty(), "a refused render body says why");
    } else {
        fuzz::check(render->style.id.has_value() != render->style.xml.has_value(), "a style is an id or XML");
        for (auto const& cluster : render->clusters) {
            fuzz::check(!cluster.note_number
                    || (*cluster.note_number >= 0 && *cluster.note_number <= std::numeric_limits<std::uint32_t>::max()),
                "a note number is an unsigned 32-bit integer");
        }
        for (auto const& item : render->items) {
            nlohmann::json const handed(item);
            fuzz::check(handed.is_object() == item.is_object(), "a free item keeps its kind");
        }
    }

    auto items = citations::decode_items_body(*parsed);
    fuzz::check(items.has_value() || !items.error().empty(), "a refused items body says why");
    auto open = citations::decode_open_body(*parsed);
    fuzz::check(open.has_value() || !open.error().empty(), "a refused open body says why");
    return 0;
}
