#include "discovery/topic_sidecar.h"

#include "base/json_escape.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "discovery/topics.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/// Where the next string stop lies at or after `at`: `text.size()` when
/// there is none. Sixteen bytes at a time where SSE2 is there (always on
/// x86-64): a signed compare below 0x20 catches the control characters and
/// every byte from 0x80 at once.
std::size_t sidecar_next_stop(std::string_view text, std::size_t at)
{
    auto const size = text.size();
#if defined(__SSE2__)
    auto const quote = _mm_set1_epi8('"');
    auto const backslash = _mm_set1_epi8('\\');
    auto const space = _mm_set1_epi8(0x20);
    while (size - at >= 16) {
        auto const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + at));
        auto const stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmplt_epi8(bytes, space));
        if (auto const mask = static_cast<unsigned>(_mm_movemask_epi8(stops)); mask != 0)
            return at + static_cast<std::size_t>(__builtin_ctz(mask));
        at += 16;
    }
#endif
    while (at < size && !kSidecarStringStops[static_cast<unsigned char>(text[at])])
        ++at;
    return at;
}

/// Where the white space that starts at `at` ends (a pretty-printed record
/// indents deeply, so runs are long).
std::size_t sidecar_skip_space(std::string_view text, std::size_t at)
{
    auto const size = text.size();
    auto const is_space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
#if defined(__SSE2__)
    while (size - at >= 16) {
        auto const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text.data() + at));
        auto const spaces = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))));
        if (auto const others = ~static_cast<unsigned>(_mm_movemask_epi8(spaces)) & 0xFFFFu; others != 0)
            return at + static_cast<std::size_t>(__builtin_ctz(others));
        at += 16;
    }
#endif
    while (at < size && is_space(text[at]))
        ++at;
    return at;
}

/// The string whose opening quote is at `p`, checked: where its closing
/// quote ends, or null; `escaped` tells whether it holds an escape. (Places
/// go in and out by value, so that the callers keep theirs in registers.)
char const* sidecar_string(std::string_view text, char const* p, bool& escaped)
{
    char const* const begin = text.data();
    char const* const end = begin + text.size();
    ++p;
    for (;;) {
        p = begin + sidecar_next_stop(text, static_cast<std::size_t>(p - begin));
        if (p >= end)
            return nullptr;
        auto const c = static_cast<unsigned char>(*p);
        if (c == '"')
            return p + 1;
        if (c == '\\') {
            escaped = true;
            p = json::escape_end(p, end);
            if (!p)
                return nullptr;
            continue;
        }
        if (c < 0x20)
            return nullptr;
        std::size_t bad = 0;
        auto const length = utf8_sequence_length(text, static_cast<std::size_t>(p - begin), bad);
        if (length == 0)
            return nullptr;
        p += length;
    }
}

/// Where the number at `p` in the JSON grammar ends, or null.
char const* sidecar_number(char const* p, char const* end)
{
    auto const digits = [&] {
        auto const start = p;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
        return p > start;
    };
    if (*p == '-')
        ++p;
    if (p >= end)
        return nullptr;
    if (*p == '0')
        ++p;
    else if (!digits())
        return nullptr;
    if (p < end && *p == '.') {
        ++p;
        if (!digits())
            return nullptr;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        if (!digits())
            return nullptr;
    }
    return p;
}

/// One whole value of `text` at `offset`, inside `depth` open containers,
/// checked and passed over; `offset` then stands after it. The walk keeps
/// its place in registers and its nesting on a small stack of its own, so
/// hostile depth costs no call stack.
bool sidecar_skip(std::string_view text, std::size_t& offset, std::size_t depth)
{
    char const* const begin = text.data();
    char const* const end = begin + text.size();
    char const* p = begin + offset;
    auto const space = [&] {
        if (p < end && static_cast<unsigned char>(*p) > ' ')
            return;
        p = begin + sidecar_skip_space(text, static_cast<std::size_t>(p - begin));
    };
    auto const word = [&](std::string_view literal) {
        if (static_cast<std::size_t>(end - p) < literal.size() || std::string_view(p, literal.size()) != literal)
            return false;
        p += literal.size();
        return true;
    };
    auto const name = [&] {
        bool escaped = false;
        space();
        if (p >= end || *p != '"' || !(p = sidecar_string(text, p, escaped)))
            return false;
        space();
        if (p >= end || *p != ':')
            return false;
        ++p;
        return true;
    };
    // true: an object is open at that level; false: an array.
    std::array<bool, kSidecarMaxDepth> open;
    std::size_t levels = 0;
    for (;;) {
        space();
        if (p >= end)
            return false;
        char const c = *p;
        bool ok = true;
        if (c == '{' || c == '[') {
            if (depth + levels >= kSidecarMaxDepth)
                return false;
            bool const object = c == '{';
            open[levels++] = object;
            ++p;
            space();
            if (p < end && *p == (object ? '}' : ']')) {
                ++p;
                --levels;
            } else {
                if (object && !name())
                    return false;
                continue;
            }
        } else if (c == '"') {
            bool escaped = false;
            p = sidecar_string(text, p, escaped);
            ok = p != nullptr;
        } else if (c == 't') {
            ok = word("true");
        } else if (c == 'f') {
            ok = word("false");
        } else if (c == 'n') {
            ok = word("null");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            p = sidecar_number(p, end);
            ok = p != nullptr;
        } else {
            return false;
        }
        if (!ok)
            return false;
        // After a value: the next member or element, or the end of containers.
        for (;;) {
            if (levels == 0) {
                offset = static_cast<std::size_t>(p - begin);
                return true;
            }
            space();
            if (p >= end)
                return false;
            if (*p == ',') {
                ++p;
                if (open[levels - 1] && !name())
                    return false;
                break;
            }
            if (*p != (open[levels - 1] ? '}' : ']'))
                return false;
            ++p;
            --levels;
        }
    }
}

/// The place of a walk over JSON text that builds no values: the readers of
/// the wanted members step through it, everything else is checked and
/// passed over by sidecar_skip.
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
        if (m_at < m_text.size() && static_cast<unsigned char>(m_text[m_at]) > ' ')
            return;
        m_at = sidecar_skip_space(m_text, m_at);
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
        skip_space();
        if (m_at >= m_text.size() || m_text[m_at] != '"')
            return false;
        escaped = false;
        char const* const p = sidecar_string(m_text, m_text.data() + m_at, escaped);
        if (!p)
            return false;
        auto const end = static_cast<std::size_t>(p - m_text.data());
        raw = m_text.substr(m_at + 1, end - m_at - 2);
        m_at = end;
        return true;
    }

    bool skip_value(std::size_t depth) { return sidecar_skip(m_text, m_at, depth); }

private:
    std::string_view m_text;
    std::size_t m_at;
};

/// A string's raw content (as scanned, with escapes) as its text.
bool sidecar_read_text_of(std::string_view raw, std::optional<std::string>& out)
{
    std::string quoted;
    quoted.reserve(raw.size() + 2);
    quoted += '"';
    quoted += raw;
    quoted += '"';
    auto decoded = json::parse_strict(quoted);
    if (!decoded || !decoded->is_string())
        return false;
    out = std::move(decoded->get_ref<std::string&>());
    return true;
}

/// The value at the scanner as an optional text: null is none, a string is
/// its text with escapes read, anything else fails.
bool sidecar_read_text(SidecarScanner& scan, std::optional<std::string>& out)
{
    if (scan.at('n')) {
        out.reset();
        return scan.skip_value(0);
    }
    std::string_view raw;
    bool escaped = false;
    if (!scan.at('"') || !scan.string(raw, escaped))
        return false;
    if (!escaped) {
        out.emplace(raw);
        return true;
    }
    return sidecar_read_text_of(raw, out);
}

/// Reads the members of the object at the scanner, `depth` containers deep
/// with it: `slot_of(name)` names a member it wants by one bit (0 for the
/// others, which are checked and passed over) and `read(slot)` reads it;
/// each wanted member may come once.
template <class SlotOf, class Read>
bool sidecar_read_object(SidecarScanner& scan, std::size_t depth, SlotOf&& slot_of, Read&& read)
{
    if (!scan.take('{'))
        return false;
    if (scan.take('}'))
        return true;
    unsigned seen = 0;
    for (;;) {
        std::string_view raw;
        bool escaped = false;
        if (!scan.string(raw, escaped) || !scan.take(':'))
            return false;
        std::optional<std::string> decoded;
        if (escaped) {
            if (!sidecar_read_text_of(raw, decoded))
                return false;
            raw = *decoded;
        }
        unsigned const slot = slot_of(raw);
        if (slot != 0) {
            if ((seen & slot) != 0 || !read(slot))
                return false;
            seen |= slot;
        } else if (!scan.skip_value(depth)) {
            return false;
        }
        if (scan.take(','))
            continue;
        return scan.take('}');
    }
}

bool sidecar_read_named(SidecarScanner& scan, std::size_t depth, std::optional<fetch::RawNamed>& out)
{
    if (scan.at('n')) {
        out.reset();
        return scan.skip_value(0);
    }
    out.emplace();
    return sidecar_read_object(
        scan, depth, [](std::string_view name) { return name == "display_name" ? 1u : 0u; },
        [&](unsigned) { return sidecar_read_text(scan, out->display_name); });
}

bool sidecar_read_topic(SidecarScanner& scan, std::size_t depth, std::optional<fetch::RawTopic>& out)
{
    if (scan.at('n')) {
        out.reset();
        return scan.skip_value(0);
    }
    out.emplace();
    auto& topic = *out;
    auto const slot_of = [](std::string_view name) -> unsigned {
        return name == "id" ? 1 : name == "display_name" ? 2 : name == "subfield" ? 4 : name == "field" ? 8
            : name == "domain"                                                                    ? 16
                                                                                                  : 0;
    };
    return sidecar_read_object(scan, depth, slot_of, [&](unsigned slot) {
        switch (slot) {
        case 1:
            return sidecar_read_text(scan, topic.id);
        case 2:
            return sidecar_read_text(scan, topic.display_name);
        case 4:
            return sidecar_read_named(scan, depth + 1, topic.subfield);
        case 8:
            return sidecar_read_named(scan, depth + 1, topic.field);
        default:
            return sidecar_read_named(scan, depth + 1, topic.domain);
        }
    });
}

bool sidecar_read_topic_list(SidecarScanner& scan, std::size_t depth, std::optional<std::vector<fetch::RawTopic>>& out)
{
    if (scan.at('n')) {
        out.reset();
        return scan.skip_value(0);
    }
    if (!scan.take('['))
        return false;
    out.emplace();
    if (scan.take(']'))
        return true;
    for (;;) {
        std::optional<fetch::RawTopic> topic;
        // An element may not be null: the list holds topics.
        if (scan.at('n') || !sidecar_read_topic(scan, depth + 1, topic))
            return false;
        out->push_back(std::move(*topic));
        if (scan.take(','))
            continue;
        return scan.take(']');
    }
}

/// The work object at the scanner, the second container of the record.
bool sidecar_read_work(SidecarScanner& scan, fetch::WorkTopics& work)
{
    constexpr std::size_t kWorkDepth = 2;
    return sidecar_read_object(
        scan, kWorkDepth,
        [](std::string_view name) -> unsigned { return name == "topics" ? 1 : name == "primary_topic" ? 2 : 0; },
        [&](unsigned slot) {
            return slot == 1 ? sidecar_read_topic_list(scan, kWorkDepth + 1, work.topics)
                             : sidecar_read_topic(scan, kWorkDepth + 1, work.primary_topic);
        });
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
    fetch::WorkTopics work;
    bool const read = sidecar_read_object(
        scan, 1, [](std::string_view name) { return name == "work" ? 1u : 0u; },
        [&](unsigned) {
            // A work is an object or null; anything else is of the wrong kind.
            if (scan.at('n'))
                return scan.skip_value(1);
            return scan.at('{') && sidecar_read_work(scan, work);
        });
    if (!read || !scan.at_end())
        return std::nullopt;
    return work;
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
