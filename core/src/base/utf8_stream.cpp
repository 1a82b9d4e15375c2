#include "base/utf8_stream.h"

#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace quorval {

// Every byte of a stream passes here, and nearly all of them are ASCII (the
// JSON around the text, most of the text itself), so only the other
// characters are looked at one by one.
bool utf8_stream_valid(std::string_view text)
{
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    std::size_t i = 0;
    std::size_t bad = 0;
    while (i < text.size()) {
        for (std::uint64_t word = 0; i + sizeof word <= text.size(); i += sizeof word) {
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & kHighBits) != 0)
                break;
        }
        while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
            ++i;
        if (i == text.size())
            break;
        auto const length = utf8_sequence_length(text, i, bad);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string Utf8StreamDecoder::feed(std::string_view bytes)
{
    m_pending.append(bytes);
    std::string_view const text = m_pending;
    // Hold back a character the piece ends in the middle of: a lead byte
    // whose sequence so far is the start of a valid one and reaches the end.
    std::size_t complete = text.size();
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        auto const at = text.size() - back;
        auto const lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80)
            break;
        if (lead < 0xC0)
            continue;
        std::size_t bad = 0;
        if (lead >= 0xC2 && lead <= 0xF4 && utf8_sequence_length(text, at, bad) == 0 && at + bad == text.size())
            complete = at;
        break;
    }
    auto const whole = text.substr(0, complete);
    auto out = utf8_stream_valid(whole) ? std::string(whole) : utf8_lossy(whole);
    m_pending.erase(0, complete);
    return out;
}

std::string Utf8StreamDecoder::finish()
{
    if (m_pending.empty())
        return {};
    auto out = utf8_lossy(m_pending);
    m_pending.clear();
    return out;
}

} // namespace quorval
