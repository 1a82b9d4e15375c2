// The Word add-in's pairing request body on hostile bytes: reading either
// fails with a message or gives a body; the code check accepts only 4 to 8
// characters of 0-9 and A-Z, and the label the user is shown is never
// empty, never longer than its limit, holds no control character and has no
// white space at either end.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "base/utf8.h"
#include "settings/word_addin_pair_body.h"

#include <nlohmann/json.hpp>

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto parsed = json::parse(text);
    if (!parsed)
        return 0;
    auto body = settings::decode_pair_body(*parsed);
    if (!body) {
        fuzz::check(!body.error().empty(), "a refused body says why");
        return 0;
    }

    auto const code = trim_unicode_white_space(body->code);
    if (settings::is_pairing_code(code)) {
        fuzz::check(code.size() >= 4 && code.size() <= 8, "an accepted code has 4 to 8 characters");
        for (char const c : code)
            fuzz::check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'), "an accepted code is 0-9 and A-Z");
    }

    auto const label = settings::clean_pairing_label(body->label);
    fuzz::check(!label.empty(), "a label is never empty");
    std::size_t count = 0;
    for (std::size_t i = 0; i < label.size(); ++count) {
        char32_t const c = next_code_point(label, i);
        fuzz::check(!(c <= 0x1f || (c >= 0x7f && c <= 0x9f)), "a label holds no control character");
        if (count == 0 || i == label.size())
            fuzz::check(!is_unicode_white_space(c), "a label is trimmed");
    }
    fuzz::check(count <= settings::kMaxPairingLabelChars, "a label keeps at most its limit of characters");
    fuzz::check(settings::clean_pairing_label(label) == label, "a cleaned label stays as it is");

    Json again = Json::object();
    again["code"] = body->code;
    again["label"] = body->label ? Json(*body->label) : Json(nullptr);
    fuzz::check(settings::decode_pair_body(again) == body, "a body written as an object reads back as itself");
    return 0;
}
