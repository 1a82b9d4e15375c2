/*
 * Turns a JSON text into a Json tree in one forward pass, or into a single sentence naming the
 * first fault with its line and column. parse_strict runs a Reader over the text; read_document
 * reads one value and then insists that only whitespace follows. read_value chooses a reader by
 * the next byte, and arrays and objects call it again for their contents, all sharing one read
 * position and one depth budget. The reading steps return false once a fault is stored, and their
 * callers must pass that straight up, since the position is then no basis for reading on.
 */
#include "base/json_strict.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorval::json {

namespace {

// Each value stands for one sentence in fault_text; the position is no part of it and is added by
// fail_at_index.
enum class Fault {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

// The switch has no default: a value added to Fault without a case here would run into
// std::unreachable, which is undefined behaviour, not a fallback text.
char const* fault_text(Fault fault)
{
    switch (fault) {
    case Fault::EofWhileParsingList:
        return "EOF while parsing a list";
    case Fault::EofWhileParsingObject:
        return "EOF while parsing an object";
    case Fault::EofWhileParsingString:
        return "EOF while parsing a string";
    case Fault::EofWhileParsingValue:
        return "EOF while parsing a value";
    case Fault::ExpectedColon:
        return "expected `:`";
    case Fault::ExpectedListCommaOrEnd:
        return "expected `,` or `]`";
    case Fault::ExpectedObjectCommaOrEnd:
        return "expected `,` or `}`";
    case Fault::ExpectedSomeIdent:
        return "expected ident";
    case Fault::ExpectedSomeValue:
        return "expected value";
    case Fault::InvalidEscape:
        return "invalid escape";
    case Fault::InvalidNumber:
        return "invalid number";
    case Fault::NumberOutOfRange:
        return "number out of range";
    case Fault::InvalidUnicodeCodePoint:
        return "invalid unicode code point";
    case Fault::ControlCharacterWhileParsingString:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::KeyMustBeAString:
        return "key must be a string";
    case Fault::LoneLeadingSurrogateInHexEscape:
        return "lone leading surrogate in hex escape";
    case Fault::TrailingComma:
        return "trailing comma";
    case Fault::TrailingCharacters:
        return "trailing characters";
    case Fault::UnexpectedEndOfHexEscape:
        return "unexpected end of hex escape";
    case Fault::RecursionLimitExceeded:
        return "recursion limit exceeded";
    }
    std::unreachable();
}

// A recursive-descent reader over the bytes of the text. Positions follow one
// rule throughout: a fault found in a byte already consumed is reported at
// that byte (`fail`), a fault found by looking at the next byte is reported at
// that byte (`fail_at_peek`); at the end of the text both give the end.
class Reader {
public:
    // Holds only a view, so the text must outlive the reader. A reader serves one document, as
    // nothing resets its position, depth or error.
    Reader(std::string_view text, DuplicateKeys duplicates)
        : m_text(text)
        , m_duplicates(duplicates)
    {
    }

    Result<Json> read_document()
    {
        Json value;
        if (!read_value(value)) {
            return std::unexpected(std::move(m_error));
        }
        // The readers stop right behind their value, so leftovers show up only here: in "1 x" the
        // number ends after one byte and the fault is reported at the x, column 3.
        if (skip_whitespace()) {
            fail_at_peek(Fault::TrailingCharacters);
            return std::unexpected(std::move(m_error));
        }
        return value;
    }

private:
    // `enter` lowers the budget before testing it for zero, so 128 lets 127 containers nest and
    // refuses the 128th.
    static constexpr int kDepthLimit = 128;

    bool at_end() const { return m_index >= m_text.size(); }
    // Needs a byte to be there, so callers rule out the end first. The cast matters in
    // read_string: where char is signed, bytes from 0x80 up would be negative and pass for control
    // characters.
    unsigned char peek() const { return static_cast<unsigned char>(m_text[m_index]); }
    // Lets the number reader look ahead without testing for the end each time. Zero is no digit,
    // point, sign or exponent letter, so the end of the text simply ends the number.
    unsigned char peek_or_nul() const { return at_end() ? 0 : peek(); }

    // Skips whitespace; true when a byte follows.
    bool skip_whitespace()
    {
        while (!at_end()) {
            unsigned char const c = peek();
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
                return true;
            }
            ++m_index;
        }
        return false;
    }

    bool fail_at_index(Fault fault, std::size_t index)
    {
        std::size_t line = 1;
        std::size_t column = 0;
        for (std::size_t i = 0; i < index; ++i) {
            if (m_text[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        m_error = std::string(fault_text(fault)) + " at line " + std::to_string(line) + " column " + std::to_string(column);
        return false;
    }

    // After a byte is consumed, m_index already counts it; for a byte only looked at, fail_at_peek
    // has to add one, capped at the end of the text.
    bool fail(Fault fault) { return fail_at_index(fault, m_index); }
    bool fail_at_peek(Fault fault) { return fail_at_index(fault, std::min(m_text.size(), m_index + 1)); }

    // Scalars are assigned to `out` once they are read completely, while arrays and objects are
    // filled in place, so after a fault `out` may hold part of a container. The first byte of a
    // word, string or negative number is consumed here; a plain digit and an opening bracket are
    // left for the reader that is called.
    bool read_value(Json& out)
    {
        if (!skip_whitespace()) {
            return fail_at_peek(Fault::EofWhileParsingValue);
        }
        switch (peek()) {
        case 'n':
            ++m_index;
            if (!read_ident("ull")) {
                return false;
            }
            out = nullptr;
            return true;
        case 't':
            ++m_index;
            if (!read_ident("rue")) {
                return false;
            }
            out = true;
            return true;
        case 'f':
            ++m_index;
            if (!read_ident("alse")) {
                return false;
            }
            out = false;
            return true;
        case '-':
            ++m_index;
            return read_number(/*negative=*/true, out);
        case '"': {
            ++m_index;
            std::string text;
            if (!read_string(text)) {
                return false;
            }
            out = std::move(text);
            return true;
        }
        case '[':
            return read_array(out);
        case '{':
            return read_object(out);
        default:
            if (peek() >= '0' && peek() <= '9') {
                return read_number(/*negative=*/false, out);
            }
            return fail_at_peek(Fault::ExpectedSomeValue);
        }
    }

    // Tells a text that stops early from one that goes wrong: "nul" is an EOF fault at column 3,
    // "nulx" an ident fault at column 4. What follows a complete word is not looked at, so the x
    // in "nullx" is left for the caller to refuse.
    bool read_ident(std::string_view rest)
    {
        for (char const expected : rest) {
            if (at_end()) {
                return fail(Fault::EofWhileParsingValue);
            }
            char const got = m_text[m_index++];
            if (got != expected) {
                return fail(Fault::ExpectedSomeIdent);
            }
        }
        return true;
    }

    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // Checks the grammar byte by byte and adds up the integer digits on the way. An integer that
    // fits is stored from that sum; everything else is converted by from_chars from the very same
    // bytes, which by then are known to be a well-formed number.
    bool read_number(bool negative, Json& out)
    {
        // The minus was consumed by read_value, so the text handed to from_chars must begin one
        // byte earlier to keep its sign.
        std::size_t const start = negative ? m_index - 1 : m_index;
        if (at_end()) {
            return fail(Fault::EofWhileParsingValue);
        }
        unsigned char const first = static_cast<unsigned char>(m_text[m_index++]);
        std::uint64_t significand = 0;
        bool fits = true;
        bool nonzero = false;
        if (first == '0') {
            // A leading zero must stand alone: "01" fails at the 1, while "0", "0.5" and "0e1" go
            // on.
            if (is_digit(peek_or_nul())) {
                return fail_at_peek(Fault::InvalidNumber);
            }
        } else if (is_digit(first)) {
            significand = first - '0';
            nonzero = true;
            while (is_digit(peek_or_nul())) {
                auto const digit = static_cast<std::uint64_t>(peek() - '0');
                // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read
                // so far, a next digit 5 gives exactly the 64-bit maximum and is accepted; a 6
                // lowers the bound by one and clears `fits`. The remaining digits are still
                // consumed, as the number goes on as floating point.
                if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    fits = false;
                }
                if (fits) {
                    significand = significand * 10 + digit;
                }
                ++m_index;
            }
        } else {
            return fail(Fault::InvalidNumber);
        }

        bool is_float = !fits;
        if (peek_or_nul() == '.') {
            is_float = true;
            ++m_index;
            bool any = false;
            while (is_digit(peek_or_nul())) {
                // Zeros alone leave `nonzero` clear, which decides below whether a huge exponent
                // is a fault: "0.0e9999999999" is zero, "0.1e9999999999" is out of range.
                nonzero = nonzero || peek() != '0';
                any = true;
                ++m_index;
            }
            if (!any) {
                // At least one digit must follow the point: "1." is an EOF fault, "1.x" an invalid
                // number reported at the x.
                return fail_at_peek(at_end() ? Fault::EofWhileParsingValue : Fault::InvalidNumber);
            }
        }
        if (peek_or_nul() == 'e' || peek_or_nul() == 'E') {
            is_float = true;
            ++m_index;
            bool positive_exponent = true;
            if (peek_or_nul() == '+' || peek_or_nul() == '-') {
                positive_exponent = peek() == '+';
                ++m_index;
            }
            if (at_end()) {
                return fail(Fault::EofWhileParsingValue);
            }
            if (!is_digit(static_cast<unsigned char>(m_text[m_index++]))) {
                return fail(Fault::InvalidNumber);
            }
            std::int64_t exponent = m_text[m_index - 1] - '0';
            while (is_digit(peek_or_nul())) {
                ++m_index;
                exponent = exponent * 10 + (m_text[m_index - 1] - '0');
                // An exponent beyond 32 bits is infinity for a non-zero number
                // (an error at the digit that overflowed) or zero otherwise.
                if (exponent > std::numeric_limits<std::int32_t>::max()) {
                    if (nonzero && positive_exponent) {
                        return fail(Fault::NumberOutOfRange);
                    }
                    while (is_digit(peek_or_nul())) {
                        ++m_index;
                    }
                    // The remaining exponent digits had to be consumed first, or they would be
                    // taken for characters behind the number. The sign is kept, so
                    // "-1e-9999999999" gives -0.0.
                    out = negative ? -0.0 : 0.0;
                    return true;
                }
            }
        }

        if (!is_float) {
            if (!negative) {
                out = significand;
            } else if (significand == 0) {
                // An integer has no negative zero, so "-0" becomes floating point to keep its
                // sign.
                out = -0.0;
            } else if (significand <= std::uint64_t{1} << 63) {
                // The subtraction wraps in unsigned arithmetic and the cast reads the result as
                // two's complement. This covers 2^63 as well, whose positive value has no int64_t:
                // it becomes the smallest one, -9223372036854775808.
                out = static_cast<std::int64_t>(0 - significand);
            } else {
                // Magnitudes from 2^63 + 1 to 2^64 - 1 fit the unsigned sum but no signed integer,
                // so they are rounded to a double.
                out = -static_cast<double>(significand);
            }
            return true;
        }

        // from_chars rounds correctly and ignores the locale; it reports
        // results that round to zero or to infinity as out of range, and only
        // the latter is a fault.
        std::string_view const text = m_text.substr(start, m_index - start);
        double value = 0.0;
        auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc::result_out_of_range) {
            // from_chars leaves `value` untouched when out of range and does not say in which
            // direction, so the size of the number decides. "1e400" has magnitude 400 and is a
            // fault; "1e-400" has -400 and becomes zero with its sign.
            if (magnitude_exponent(text) >= 0) {
                return fail(Fault::NumberOutOfRange);
            }
            value = negative ? -0.0 : 0.0;
        } else if (std::isinf(value)) {
            return fail(Fault::NumberOutOfRange);
        }
        out = value;
        return true;
    }

    // The decimal exponent of the first non-zero digit of a number text:
    // 0 for "1.5", 2 for "123", -3 for "0.00123", 7 for "1e7".
    static std::int64_t magnitude_exponent(std::string_view text)
    {
        // Counts digit positions across the point. For "0.00123" there is one integer digit and
        // the 1 sits at position 3, so the result is 1 - 1 - 3 = -3, to which a written exponent
        // is added.
        std::size_t i = text.front() == '-' ? 1 : 0;
        std::int64_t integer_digits = 0;
        std::int64_t first_nonzero = -1;
        std::int64_t position = 0;
        bool after_point = false;
        for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
            if (text[i] == '.') {
                after_point = true;
                continue;
            }
            if (first_nonzero < 0 && text[i] != '0') {
                first_nonzero = position;
            }
            if (!after_point) {
                ++integer_digits;
            }
            ++position;
        }
        std::int64_t exponent = 0;
        if (i < text.size()) {
            ++i;
            bool const minus = i < text.size() && text[i] == '-';
            if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
                ++i;
            }
            // The bound keeps the sum far from overflowing int64_t. read_number never gets here
            // with an exponent beyond 32 bits, so for its texts no digit is cut off.
            for (; i < text.size() && exponent < (std::int64_t{1} << 40); ++i) {
                exponent = exponent * 10 + (text[i] - '0');
            }
            if (minus) {
                exponent = -exponent;
            }
        }
        return integer_digits - 1 - (first_nonzero < 0 ? 0 : first_nonzero) + exponent;
    }

    // Consumes all four bytes before judging them, so a wrong digit anywhere is reported at the
    // fourth byte. With fewer than four bytes left, the position moves to the end and the fault is
    // an EOF. "00e9" gives 0xE9; either letter case is accepted.
    bool read_hex4(std::uint32_t& out)
    {
        if (m_index + 4 > m_text.size()) {
            m_index = m_text.size();
            return fail(Fault::EofWhileParsingString);
        }
        std::uint32_t value = 0;
        bool valid = true;
        for (int i = 0; i < 4; ++i) {
            char const c = m_text[m_index + static_cast<std::size_t>(i)];
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                valid = false;
            }
            value = value * 16 + digit;
        }
        m_index += 4;
        if (!valid) {
            return fail(Fault::InvalidEscape);
        }
        out = value;
        return true;
    }

    bool read_unicode_escape(std::string& out)
    {
        std::uint32_t first = 0;
        if (!read_hex4(first)) {
            return false;
        }
        if (first >= 0xDC00 && first <= 0xDFFF) {
            return fail(Fault::LoneLeadingSurrogateInHexEscape);
        }
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(out, first);
            return true;
        }
        // The second escape must follow at once: after a high surrogate, another character or even
        // another kind of escape ends in a fault at the first byte that differs.
        for (char const expected : { '\\', 'u' }) {
            if (at_end()) {
                return fail(Fault::EofWhileParsingString);
            }
            if (m_text[m_index++] != expected) {
                return fail(Fault::UnexpectedEndOfHexEscape);
            }
        }
        std::uint32_t second = 0;
        if (!read_hex4(second)) {
            return false;
        }
        if (second < 0xDC00 || second > 0xDFFF) {
            return fail(Fault::LoneLeadingSurrogateInHexEscape);
        }
        // Each half carries ten bits. For D83D and DE00 the parts are 0x3D and 0x200, which join
        // to 0xF600; adding 0x10000 gives U+1F600.
        append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
        return true;
    }

    // Reads the rest of a string whose opening quote was consumed.
    bool read_string(std::string& out)
    {
        // `run` marks the first byte not yet copied. Plain bytes are appended as one slice when a
        // quote, a backslash or a control character ends them.
        std::size_t run = m_index;
        while (true) {
            while (!at_end() && peek() != '"' && peek() != '\\' && peek() >= 0x20) {
                ++m_index;
            }
            if (at_end()) {
                return fail(Fault::EofWhileParsingString);
            }
            out.append(m_text.substr(run, m_index - run));
            unsigned char const c = peek();
            ++m_index;
            if (c == '"') {
                break;
            }
            if (c != '\\') {
                return fail(Fault::ControlCharacterWhileParsingString);
            }
            if (at_end()) {
                return fail(Fault::EofWhileParsingString);
            }
            char const escape = m_text[m_index++];
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                out.push_back(escape);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u':
                if (!read_unicode_escape(out)) {
                    return false;
                }
                break;
            default:
                return fail(Fault::InvalidEscape);
            }
            // Without this the next slice would copy the bytes of the escape again, after its
            // decoded form.
            run = m_index;
        }
        // The decoded string is checked as a whole once the closing quote is consumed, so invalid
        // UTF-8 is reported at that quote and not at the offending byte. Keys go through the same
        // check.
        if (!is_valid_utf8(out)) {
            return fail(Fault::InvalidUnicodeCodePoint);
        }
        return true;
    }

    // Called with the opening bracket still unread, so the depth fault points at that bracket. The
    // limit bounds the recursion through read_value and with it the call stack. Success must be
    // matched by raising m_remaining_depth at the closing bracket, or sibling containers would use
    // up the budget; after a fault the count no longer matters.
    bool enter()
    {
        if (--m_remaining_depth == 0) {
            return fail_at_peek(Fault::RecursionLimitExceeded);
        }
        ++m_index;
        return true;
    }

    // Positions the reader on the next item of a list or object: true with
    // `has_item` set when an item follows, true with it clear at the closing
    // bracket (consumed), false on a fault.
    bool next_item(bool& first, char close, Fault missing_comma, Fault eof, bool& has_item)
    {
        has_item = false;
        if (!skip_whitespace()) {
            return fail_at_peek(eof);
        }
        if (peek() == static_cast<unsigned char>(close)) {
            ++m_index;
            return true;
        }
        // A comma counts only after an item. In "[,1]" the first branch below reports an item, and
        // read_value then refuses the comma as a value; in an object it is refused as a key. "[1
        // 2]" fails at the 2 for the missing comma, "[1,]" at the bracket for the trailing one.
        if (peek() == ',' && !first) {
            ++m_index;
            if (!skip_whitespace()) {
                return fail_at_peek(Fault::EofWhileParsingValue);
            }
            if (peek() == static_cast<unsigned char>(close)) {
                return fail_at_peek(Fault::TrailingComma);
            }
        } else if (first) {
            first = false;
        } else {
            return fail_at_peek(missing_comma);
        }
        has_item = true;
        return true;
    }

    bool read_array(Json& out)
    {
        if (!enter()) {
            return false;
        }
        out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        bool first = true;
        while (true) {
            bool has_item = false;
            if (!next_item(first, ']', Fault::ExpectedListCommaOrEnd, Fault::EofWhileParsingList, has_item)) {
                return false;
            }
            if (!has_item) {
                break;
            }
            // The slot is made first and filled in place. The reference stays valid during the
            // nested call, which adds only to the new element and never to this array.
            elements.emplace_back();
            if (!read_value(elements.back())) {
                return false;
            }
        }
        ++m_remaining_depth;
        return true;
    }

    bool read_object(Json& out)
    {
        if (!enter()) {
            return false;
        }
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        // ordered_map refuses a second entry for a key; the vector beneath it
        // does not, which is how duplicate keys survive for the record reader.
        auto& entries = static_cast<Json::object_t::Container&>(members);
        // Used for DuplicateKeys::LastWins only: maps each key to its position in `entries`,
        // sparing a search through all members per key. Positions stay right when the vector
        // reallocates; pointers would not.
        std::unordered_map<std::string, std::size_t> index;
        bool first = true;
        while (true) {
            bool has_item = false;
            if (!next_item(first, '}', Fault::ExpectedObjectCommaOrEnd, Fault::EofWhileParsingObject, has_item)) {
                return false;
            }
            if (!has_item) {
                break;
            }
            if (peek() != '"') {
                return fail_at_peek(Fault::KeyMustBeAString);
            }
            ++m_index;
            std::string key;
            if (!read_string(key)) {
                return false;
            }
            if (!skip_whitespace()) {
                return fail_at_peek(Fault::EofWhileParsingObject);
            }
            if (peek() != ':') {
                return fail_at_peek(Fault::ExpectedColon);
            }
            ++m_index;
            if (m_duplicates == DuplicateKeys::LastWins) {
                auto const found = index.find(key);
                if (found != index.end()) {
                    // Overwrites the earlier value in its place: {"a":1,"b":2,"a":3} becomes a:3,
                    // b:2. With DuplicateKeys::Keep the same text gives three entries, a:1, b:2,
                    // a:3.
                    if (!read_value(entries[found->second].second)) {
                        return false;
                    }
                    continue;
                }
                // Must come before the entry is added: the current size is the position the entry
                // will get, and the key is still needed here before it is moved away.
                index.emplace(key, entries.size());
            }
            entries.emplace_back(std::move(key), nullptr);
            if (!read_value(entries.back().second)) {
                return false;
            }
        }
        ++m_remaining_depth;
        return true;
    }

    std::string_view m_text;
    DuplicateKeys m_duplicates;
    std::size_t m_index = 0;
    int m_remaining_depth = kDepthLimit;
    std::string m_error;
};

} // namespace

// The reader lives only for this call, and the tree owns its strings, so the caller may drop the
// text afterwards.
Result<Json> parse_strict(std::string_view text, DuplicateKeys duplicates)
{
    return Reader(text, duplicates).read_document();
}

} // namespace quorval::json
