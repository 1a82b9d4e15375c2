#include "discovery/topic_sidecar.h"

#include "base/json_strict.h"
#include "base/utf8.h"
#include "discovery/topics.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quorval::discovery {

namespace {

/// Bytes that end a run of plain string content: the quote, the backslash,
/// control characters (refused) and the first byte of a UTF-8 sequence.
constexpr std::array<bool, 256> kSidecarStringStops = [] {
    std::array<bool, 256> stops {};
    for (int c = 0; c < 256; ++c)
        stops[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
    return stops;
}();

constexpr std::uint64_t kSidecarOnes = 0x0101010101010101ull;
constexpr std::uint64_t kSidecarHighs = 0x8080808080808080ull;

/// Whether any of the eight bytes of `word` is a string stop (the test may
/// say yes for a word without one; never the other way round).
constexpr bool sidecar_word_has_stop(std::uint64_t word)
{
    auto const zero_in = [](std::uint64_t v) { return (v - kSidecarOnes) & ~v & kSidecarHighs; };
    auto const quote = zero_in(word ^ (kSidecarOnes * '"'));
    auto const backslash = zero_in(word ^ (kSidecarOnes * '\\'));
    auto const control = (word - kSidecarOnes * 0x20) & ~word & kSidecarHighs;
    return (quote | backslash | control | (word & kSidecarHighs)) != 0;
}

/// A validating walk over JSON text that builds no values: it only says
/// where strings and values start and end. Nesting is tracked on a small
/// stack of its own, so hostile depth costs no call stack.
class SidecarScanner {
public:
    explicit SidecarScanner(std::string_view text)
        : m_text(text)
        , m_at(0)
    {
    }

    std::size_t offset() const { return m_at; }

    void skip_space()
    {
        while (m_at < m_text.size()) {
            char const c = m_text[m_at];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                return;
            ++m_at;
        }
    }

    /// After white space, whether the next byte is `c` (taken when it is).
    bool take(char c)
    {
        skip_space();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    bool at(char c)
    {
        skip_space();
        return m_at < m_text.size() && m_text[m_at] == c;
    }

    bool at_end()
    {
        skip_space();
        return m_at == m_text.size();
    }

    /// A string at the next byte: its raw content (escapes as written) and
    /// whether it holds an escape.
    bool string(std::string_view& raw, bool& escaped)
    {
        if (!take('"'))
            return false;
        auto const start = m_at;
        escaped = false;
        auto const size = m_text.size();
        for (;;) {
            while (size - m_at >= 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, m_text.data() + m_at, 8);
                if (sidecar_word_has_stop(word))
                    break;
                m_at += 8;
            }
            while (m_at < size && !kSidecarStringStops[static_cast<unsigned char>(m_text[m_at])])
                ++m_at;
            if (m_at >= size)
                return false;
            auto const c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                raw = m_text.substr(start, m_at - start);
                ++m_at;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                if (!escape())
                    return false;
                continue;
            }
            if (c < 0x20)
                return false;
            std::size_t bad = 0;
            auto const length = utf8_sequence_length(m_text, m_at, bad);
            if (length == 0)
                return false;
            m_at += length;
        }
    }

    /// One whole value at the next byte, inside `depth` open containers.
    bool skip_value(std::size_t depth)
    {
        // true: an object is open at that level; false: an array.
        std::array<bool, kSidecarMaxDepth> open {};
        std::size_t levels = 0;
        for (;;) {
            // A value starts here.
            skip_space();
            if (m_at >= m_text.size())
                return false;
            char const c = m_text[m_at];
            bool closed_empty = false;
            if (c == '{' || c == '[') {
                if (depth + levels >= kSidecarMaxDepth)
                    return false;
                open[levels++] = c == '{';
                ++m_at;
                if (take(c == '{' ? '}' : ']')) {
                    --levels;
                    closed_empty = true;
                } else if (c == '{') {
                    if (!member_name())
                        return false;
                    continue;
                } else {
                    continue;
                }
            }
            if (!closed_empty && !scalar())
                return false;
            // After a value: the next member or element, or the end of containers.
            for (;;) {
                if (levels == 0)
                    return true;
                if (take(',')) {
                    if (open[levels - 1] && !member_name())
                        return false;
                    break;
                }
                if (!take(open[levels - 1] ? '}' : ']'))
                    return false;
                --levels;
            }
        }
    }

    /// A member's name and its ":"; the name is not looked at.
    bool member_name()
    {
        std::string_view raw;
        bool escaped = false;
        return string(raw, escaped) && take(':');
    }

private:
    bool escape()
    {
        ++m_at;
        if (m_at >= m_text.size())
            return false;
        char const c = m_text[m_at++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return true;
        case 'u': {
            // A surrogate stands only in a pair, high then low, as the
            // program's JSON reader requires.
            auto const unit = hex_unit();
            if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF))
                return false;
            if (*unit < 0xD800 || *unit > 0xDBFF)
                return true;
            if (m_text.substr(m_at, 2) != "\\u")
                return false;
            m_at += 2;
            auto const low = hex_unit();
            return low && *low >= 0xDC00 && *low <= 0xDFFF;
        }
        default:
            return false;
        }
    }

    std::optional<std::uint32_t> hex_unit()
    {
        if (m_text.size() - m_at < 4)
            return std::nullopt;
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            char const h = m_text[m_at++];
            unit <<= 4;
            if (h >= '0' && h <= '9')
                unit |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                unit |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                unit |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return std::nullopt;
        }
        return unit;
    }

    bool digits()
    {
        auto const start = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at > start;
    }

    bool number()
    {
        if (m_text[m_at] == '-')
            ++m_at;
        if (m_at >= m_text.size())
            return false;
        if (m_text[m_at] == '0')
            ++m_at;
        else if (!digits())
            return false;
        if (m_at < m_text.size() && m_text[m_at] == '.') {
            ++m_at;
            if (!digits())
                return false;
        }
        if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            ++m_at;
            if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-'))
                ++m_at;
            if (!digits())
                return false;
        }
        return true;
    }

    bool literal(std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    bool scalar()
    {
        char const c = m_text[m_at];
        if (c == '"') {
            std::string_view raw;
            bool escaped = false;
            return string(raw, escaped);
        }
        if (c == 't')
            return literal("true");
        if (c == 'f')
            return literal("false");
        if (c == 'n')
            return literal("null");
        if (c == '-' || (c >= '0' && c <= '9'))
            return number();
        return false;
    }

    std::string_view m_text;
    std::size_t m_at;
};

/// Whether a member name (raw, as scanned) is `name` once its escapes are read.
std::optional<bool> sidecar_name_is(std::string_view raw, bool escaped, std::string_view name)
{
    if (!escaped)
        return raw == name;
    std::string quoted;
    quoted.reserve(raw.size() + 2);
    quoted += '"';
    quoted += raw;
    quoted += '"';
    auto const decoded = json::parse_strict(quoted);
    if (!decoded || !decoded->is_string())
        return std::nullopt;
    return decoded->get_ref<std::string const&>() == name;
}

/// The spans of the work's `topics` and `primary_topic` values.
struct SidecarTopicSpans {
    std::optional<std::string_view> topics;
    std::optional<std::string_view> primary_topic;
};

/// The members of the work object whose "{" the scanner stands before.
bool sidecar_scan_work(SidecarScanner& scan, std::string_view text, SidecarTopicSpans& spans)
{
    if (!scan.take('{'))
        return false;
    if (scan.take('}'))
        return true;
    for (;;) {
        std::string_view raw;
        bool escaped = false;
        if (!scan.string(raw, escaped) || !scan.take(':'))
            return false;
        auto const is_topics = sidecar_name_is(raw, escaped, "topics");
        auto const is_primary = sidecar_name_is(raw, escaped, "primary_topic");
        if (!is_topics || !is_primary)
            return false;
        std::optional<std::string_view>* slot = *is_topics ? &spans.topics : *is_primary ? &spans.primary_topic : nullptr;
        scan.skip_space();
        auto const start = scan.offset();
        if (!scan.skip_value(2))
            return false;
        if (slot) {
            if (slot->has_value())
                return false;
            *slot = text.substr(start, scan.offset() - start);
        }
        if (scan.take(','))
            continue;
        return scan.take('}');
    }
}

std::optional<PaperTopic> sidecar_valid_topic(fetch::RawTopic const& raw)
{
    if (!raw.id || !raw.display_name)
        return std::nullopt;
    auto id = normalize_topic_id(*raw.id);
    if (!id || trim_unicode_white_space(*raw.display_name).empty())
        return std::nullopt;
    auto const level = [](std::optional<fetch::RawNamed> const& named) -> std::optional<std::string> {
        if (!named || !named->display_name || trim_unicode_white_space(*named->display_name).empty())
            return std::nullopt;
        return named->display_name;
    };
    return PaperTopic { std::move(*id), *raw.display_name, level(raw.subfield), level(raw.field), level(raw.domain) };
}

void sidecar_add_once(std::vector<PaperTopic>& list, PaperTopic topic)
{
    auto const same = [&](PaperTopic const& held) { return held.id == topic.id; };
    if (std::none_of(list.begin(), list.end(), same))
        list.push_back(std::move(topic));
}

} // namespace

std::optional<fetch::WorkTopics> read_sidecar_work_topics(std::string_view text)
{
    SidecarScanner scan(text);
    if (!scan.take('{'))
        return std::nullopt;
    bool seen_work = false;
    SidecarTopicSpans spans;
    if (!scan.take('}')) {
        for (;;) {
            std::string_view raw;
            bool escaped = false;
            if (!scan.string(raw, escaped) || !scan.take(':'))
                return std::nullopt;
            auto const is_work = sidecar_name_is(raw, escaped, "work");
            if (!is_work)
                return std::nullopt;
            if (*is_work) {
                if (seen_work)
                    return std::nullopt;
                seen_work = true;
                if (scan.at('{')) {
                    if (!sidecar_scan_work(scan, text, spans))
                        return std::nullopt;
                } else {
                    // Anything but an object or null is a work of the wrong kind.
                    scan.skip_space();
                    if (!scan.at('n') || !scan.skip_value(1))
                        return std::nullopt;
                }
            } else if (!scan.skip_value(1)) {
                return std::nullopt;
            }
            if (scan.take(','))
                continue;
            if (scan.take('}'))
                break;
            return std::nullopt;
        }
    }
    if (!scan.at_end())
        return std::nullopt;
    if (!spans.topics && !spans.primary_topic)
        return fetch::WorkTopics {};
    // Only the two members are decoded, by the one reader of stored topics.
    std::string members = "{";
    if (spans.topics) {
        members += "\"topics\":";
        members += *spans.topics;
    }
    if (spans.primary_topic) {
        if (spans.topics)
            members += ',';
        members += "\"primary_topic\":";
        members += *spans.primary_topic;
    }
    members += '}';
    auto topics = fetch::parse_openalex_work_topics(members);
    if (!topics)
        return std::nullopt;
    return std::move(*topics);
}

PaperTopics paper_topics_of(fetch::WorkTopics const& work)
{
    PaperTopics out;
    std::optional<PaperTopic> primary;
    if (work.primary_topic)
        primary = sidecar_valid_topic(*work.primary_topic);
    if (primary)
        out.primary_id = primary->id;
    if (work.topics) {
        for (auto const& raw : *work.topics) {
            if (auto topic = sidecar_valid_topic(raw))
                sidecar_add_once(out.topics, std::move(*topic));
        }
    }
    if (primary)
        sidecar_add_once(out.topics, std::move(*primary));
    return out;
}

PaperTopics sidecar_paper_topics(std::string_view text)
{
    auto const work = read_sidecar_work_topics(text);
    return work ? paper_topics_of(*work) : PaperTopics {};
}

} // namespace quorval::discovery
