#include "commands/menu/mailto_fields.h"

#include "base/text.h"
#include "base/url.h"

namespace quorval {

bool mailto_asks_for_attachment(std::string_view address)
{
    // Mail programs split the fields differently (some read on past "#" or a
    // second "?"), so every piece after the first "?" counts as a field.
    auto const question = address.find('?');
    if (question == std::string_view::npos)
        return false;
    auto fields = address.substr(question + 1);
    while (!fields.empty()) {
        auto const end = fields.find_first_of("&?#");
        auto const field = fields.substr(0, end);
        fields = end == std::string_view::npos ? std::string_view {} : fields.substr(end + 1);
        auto const name = percent_decode(field.substr(0, field.find('=')), true);
        auto const lowered = text::ascii_lower(text::trim_ascii_space(name));
        if (lowered == "attach" || lowered == "attachment")
            return true;
    }
    return false;
}

} // namespace quorval
