/*
 * Decodes a pairing request's body and applies the rules for its code and label. The functions
 * share no state, and decoding checks neither rule, so a caller runs is_pairing_code and
 * clean_pairing_label on the decoded fields itself.
 */
#include "settings/word_addin_pair_body.h"

#include "base/json_record.h"
#include "base/utf8.h"

namespace quorval::settings {

Result<PairBody> decode_pair_body(Json const& value)
{
    return json::decode_struct<PairBody>(value, "PairBody", json::StructOptions(json::ArrayForm::Allowed),
        json::field("code", &PairBody::code), json::field("label", &PairBody::label));
}

bool is_pairing_code(std::string_view code)
{
    if (code.size() < 4 || code.size() > 8)
        return false;
    for (char const c : code) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

std::string clean_pairing_label(std::optional<std::string> const& label)
{
    if (!label)
        return std::string(kDefaultPairingLabel);
    std::string kept;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < label->size() && count < kMaxPairingLabelChars) {
        char32_t const c = next_code_point(*label, i);
        // A dropped character uses none of the 60 places: a tab before 60 letters still leaves all
        // 60.
        if (c <= 0x1f || (c >= 0x7f && c <= 0x9f))
            continue;
        append_utf8(kept, c);
        ++count;
    }
    // Trimming comes after counting, so 60 leading spaces use up the limit and give the default
    // label.
    auto const trimmed = trim_unicode_white_space(kept);
    if (trimmed.empty())
        return std::string(kDefaultPairingLabel);
    return std::string(trimmed);
}

} // namespace quorval::settings
