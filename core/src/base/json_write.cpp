/*
 * Writes Json trees, single floats and single strings as JSON text, and rebuilds trees with their
 * keys sorted. to_pretty and to_compact each run a fresh Writer, which walks the tree recursively
 * and appends to one buffer. Objects first pass through members_in_order, which settles the key
 * order and reduces repeated keys to one; with_sorted_keys uses it too, so a sorted tree and
 * sorted text agree. Strings go through append_escaped and floats through float_text, the same
 * code that serves the public helpers.
 */
#include "base/json_write.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorval::json {

namespace {

// Appends `text` in quotes. Valid multi-byte UTF-8 is copied unescaped; bytes that form no valid
// sequence are replaced by U+FFFD, so bad input changes the text but does not stop the writing.
void append_escaped(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t bad = 0;
            std::size_t const n = utf8_sequence_length(text, i, bad);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                // `bad` is how far to skip past the invalid bytes; the loop relies on it being at
                // least 1 to make progress.
                i += bad;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out.push_back('"');
}

using Member = std::pair<std::string const*, Json const*>;

// The members to write, in the requested order. A key held more than once
// (possible in a tree read for decoding) is written once with its last value,
// at the place of its first occurrence: a JSON map never holds a key twice.
std::vector<Member> members_in_order(Json::object_t const& object, KeyOrder order)
{
    // Holds pointers into `object`, so the result is valid only while the object lives unchanged.
    std::vector<Member> members;
    members.reserve(object.size());
    for (auto const& [key, value] : object) {
        members.emplace_back(&key, &value);
    }
    // Sorting positions instead of members keeps the document order at hand and brings equal keys
    // next to each other, so one pass over neighbours finds duplicates.
    std::vector<std::size_t> by_key(members.size());
    for (std::size_t i = 0; i < by_key.size(); ++i) {
        by_key[i] = i;
    }
    std::stable_sort(by_key.begin(), by_key.end(),
        [&](std::size_t a, std::size_t b) { return *members[a].first < *members[b].first; });

    bool has_duplicates = false;
    for (std::size_t i = 1; i < by_key.size(); ++i) {
        if (*members[by_key[i - 1]].first == *members[by_key[i]].first) {
            has_duplicates = true;
            break;
        }
    }

    if (order == KeyOrder::Sorted) {
        std::vector<Member> sorted;
        sorted.reserve(members.size());
        for (std::size_t i = 0; i < by_key.size(); ++i) {
            Member const& m = members[by_key[i]];
            // Equal keys arrive in document order, so overwriting the value leaves the last one.
            if (!sorted.empty() && *sorted.back().first == *m.first) {
                sorted.back().second = m.second;
            } else {
                sorted.push_back(m);
            }
        }
        return sorted;
    }
    if (!has_duplicates) {
        return members;
    }
    // For b:1, a:2, b:3 the sorted positions are 1, 0, 2. The run for b covers 0 and 2: position 0
    // takes the value 3, position 2 is dropped, and the result is b:3, a:2.
    std::vector<bool> keep(members.size(), true);
    for (std::size_t run = 0; run < by_key.size();) {
        std::size_t end = run + 1;
        while (end < by_key.size() && *members[by_key[end]].first == *members[by_key[run]].first) {
            ++end;
        }
        // Stable sort: the run lists the occurrences in document order.
        members[by_key[run]].second = members[by_key[end - 1]].second;
        for (std::size_t k = run + 1; k < end; ++k) {
            keep[by_key[k]] = false;
        }
        run = end;
    }
    std::vector<Member> declared;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (keep[i]) {
            declared.push_back(members[i]);
        }
    }
    return declared;
}

// Pretty and compact output differ only in the line breaks, the indentation and the space after a
// colon. m_depth is the number of open containers.
class Writer {
public:
    Writer(KeyOrder order, bool pretty)
        : m_order(order)
        , m_pretty(pretty)
    {
    }

    void write(Json const& value)
    {
        switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            m_out += "null";
            return;
        case Json::value_t::binary:
            // JSON has no bytes; writing "null" would read back as another
            // value and look like success. Callers encode bytes first.
            throw std::invalid_argument("a binary value has no JSON text");
        case Json::value_t::boolean:
            m_out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            m_out += std::to_string(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            m_out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            m_out += float_text(value.get<double>());
            return;
        case Json::value_t::string:
            append_escaped(m_out, value.get_ref<Json::string_t const&>());
            return;
        case Json::value_t::array:
            write_array(value.get_ref<Json::array_t const&>());
            return;
        case Json::value_t::object:
            write_object(value.get_ref<Json::object_t const&>());
            return;
        }
        std::unreachable();
    }

    // Moves the buffer out, so it is called once, after the writing is done.
    std::string take() { return std::move(m_out); }

private:
    void open_item(bool first)
    {
        if (!first) {
            m_out.push_back(',');
        }
        if (m_pretty) {
            m_out.push_back('\n');
            m_out.append(2 * m_depth, ' ');
        }
    }

    void close_container(bool had_items, char bracket)
    {
        // Lowered before indenting, so the bracket lines up with the line that opened the
        // container and not with its items. An empty container stays on one line, as [] or {}.
        --m_depth;
        if (m_pretty && had_items) {
            m_out.push_back('\n');
            m_out.append(2 * m_depth, ' ');
        }
        m_out.push_back(bracket);
    }

    void write_array(Json::array_t const& array)
    {
        m_out.push_back('[');
        // Raised before the first item, because open_item indents by the current depth;
        // close_container lowers it again.
        ++m_depth;
        bool first = true;
        for (auto const& element : array) {
            open_item(first);
            first = false;
            write(element);
        }
        close_container(!array.empty(), ']');
    }

    void write_object(Json::object_t const& object)
    {
        m_out.push_back('{');
        ++m_depth;
        bool first = true;
        for (auto const& [key, value] : members_in_order(object, m_order)) {
            open_item(first);
            first = false;
            append_escaped(m_out, *key);
            m_out += m_pretty ? ": " : ":";
            write(*value);
        }
        close_container(!object.empty(), '}');
    }

    std::string m_out;
    KeyOrder m_order;
    bool m_pretty;
    std::size_t m_depth = 0;
};

} // namespace

std::string to_pretty(Json const& value, KeyOrder order)
{
    Writer writer(order, /*pretty=*/true);
    writer.write(value);
    return writer.take();
}

std::string to_compact(Json const& value, KeyOrder order)
{
    Writer writer(order, /*pretty=*/false);
    writer.write(value);
    return writer.take();
}

// Works at every level, including objects inside arrays; the elements of an array keep their
// order. A repeated key is left once with its last value, and scalars are returned as copies.
Json with_sorted_keys(Json const& value)
{
    if (value.is_array()) {
        Json out = Json::array();
        for (auto const& element : value) {
            out.push_back(with_sorted_keys(element));
        }
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        // The keys arrive sorted and each once, so they are appended: the
        // object's own insertion searches its members one by one, which made
        // a wide object quadratic.
        auto& members = out.get_ref<Json::object_t&>();
        auto const sorted = members_in_order(value.get_ref<Json::object_t const&>(), KeyOrder::Sorted);
        members.reserve(sorted.size());
        for (auto const& [key, member] : sorted) {
            members.emplace_back(*key, with_sorted_keys(*member));
        }
        return out;
    }
    return value;
}

std::string float_text(double value)
{
    // JSON has no notation for infinity or NaN, so these become null and do not read back as
    // numbers.
    if (!std::isfinite(value)) {
        return "null";
    }
    if (value == 0.0) {
        // -0.0 compares equal to 0.0, so only the sign bit tells them apart.
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    // to_chars gives the shortest digits that read back as the same double;
    // the layout around them (plain up to 16 integer digits, "0.000ddd" down to
    // four leading zeros, exponent form otherwise) is chosen here.
    char buffer[64];
    auto const [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view const text(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    std::size_t pos = 0;
    if (text[pos] == '-') {
        out.push_back('-');
        ++pos;
    }
    std::size_t const e = text.find('e');
    // Split into bare digits and an exponent: 123.45 arrives as "1.2345e+02" and gives digits
    // "12345" and exponent 2, hence kk = 3 and k = -2.
    std::string digits;
    for (std::size_t i = pos; i < e; ++i) {
        if (text[i] != '.') {
            digits.push_back(text[i]);
        }
    }
    int exponent = 0;
    // from_chars accepts a leading minus but no plus, so a plus is skipped together with the e.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

    auto const length = static_cast<int>(digits.size());
    int const kk = exponent + 1; // 10^(kk-1) <= |value| < 10^kk
    int const k = kk - length;   // |value| = digits * 10^k
    // A whole number: 1500 has digits "15", kk = 4 and k = 2, so two zeros are added. The ".0"
    // makes the text read back as floating point, not as an integer.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // Exponent form: 1e16 has kk = 17 and is written "1e16", without a point because there is
        // one digit; 0.000001 has kk = -5 and is written "1e-6".
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string string_literal(std::string_view text)
{
    std::string out;
    // Room for the text and its two quotes; escapes may make it grow further.
    out.reserve(text.size() + 2);
    append_escaped(out, text);
    return out;
}

} // namespace quorval::json
