/*
 * Turns parsed JSON into typed values and back, and words the errors when a value does not fit.
 * The decoders check the JSON type first and the range second, and return either the value or a
 * message that shows the offending value through describe and quoted_for_message. Duplicate keys
 * survive parse, so split_tagged can report a tag given twice, while decoding to plain Json merges
 * them. The functions in detail hold the checks for integers, records and variants. Their one
 * shared state is the sequence source of the current thread, which changes how a sequence that is
 * too long is reported.
 */
#include "base/json_record.h"
#include "base/utf8.h"

#include "base/json_strict.h"
#include "base/json_write.h"

#include <algorithm>
#include <cmath>

namespace quorval::json {

namespace {

// Decodes one code point at `i`, advancing it; a byte that does not start a
// valid sequence yields U+FFFD and is skipped alone.
std::uint32_t next_code_point(std::string_view s, std::size_t& i)
{
    // The cast keeps bytes from 0x80 up positive where char is signed; the comparisons below rely
    // on that.
    auto const byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char const lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t need = 0;
    std::uint32_t cp = 0;
    // Bounds for the second byte only; later bytes may be anything from 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms. For C3 A9 the lead
    // gives 0x03 and the next byte 0x29, so the result is 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above
        // 0x9F would be a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        // After 0xF0 the bound again shuts out overlong forms; after 0xF4 it stops at U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The text ends inside the sequence: i lands on the end, and the whole remainder counts as
        // one U+FFFD.
        if (i + k >= s.size()) {
            i += k;
            return 0xFFFD;
        }
        unsigned char const c = byte(i + k);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
            // Stops at the byte that does not fit, which is then read afresh: E2 82 41 gives one
            // U+FFFD and then the letter A.
            i += k;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += need + 1;
    return cp;
}

// Both ends belong to the range.
struct CodeRange {
    std::uint32_t first;
    std::uint32_t last;
};

// Characters shown as \u{...} in messages besides the C0 and C1 controls:
// separators other than the space, format characters, private use, the
// common combining marks and variation selectors. Sorted by code point.
constexpr CodeRange kEscapedRanges[] = {
    { 0x00A0, 0x00A0 }, { 0x00AD, 0x00AD }, { 0x0300, 0x036F }, { 0x0483, 0x0489 }, { 0x0591, 0x05BD },
    { 0x05BF, 0x05BF }, { 0x05C1, 0x05C2 }, { 0x05C4, 0x05C5 }, { 0x05C7, 0x05C7 }, { 0x0600, 0x0605 },
    { 0x0610, 0x061A }, { 0x061C, 0x061C }, { 0x064B, 0x065F }, { 0x0670, 0x0670 }, { 0x06D6, 0x06DD },
    { 0x06DF, 0x06E4 }, { 0x06E7, 0x06E8 }, { 0x06EA, 0x06ED }, { 0x070F, 0x070F }, { 0x0890, 0x0891 },
    { 0x08E2, 0x08E2 }, { 0x1680, 0x1680 }, { 0x180E, 0x180E }, { 0x1AB0, 0x1AFF }, { 0x1DC0, 0x1DFF },
    { 0x2000, 0x200F }, { 0x2028, 0x202F }, { 0x205F, 0x2064 }, { 0x2066, 0x206F }, { 0x20D0, 0x20F0 },
    { 0x3000, 0x3000 }, { 0x302A, 0x302F }, { 0x3099, 0x309A }, { 0xE000, 0xF8FF }, { 0xFDD0, 0xFDEF },
    { 0xFE00, 0xFE0F }, { 0xFE20, 0xFE2F }, { 0xFEFF, 0xFEFF }, { 0xFFF9, 0xFFFB }, { 0x110BD, 0x110BD },
    { 0x110CD, 0x110CD }, { 0x13430, 0x1343F }, { 0x1BCA0, 0x1BCA3 }, { 0x1D173, 0x1D17A }, { 0xE0001, 0xE0001 },
    { 0xE0020, 0xE007F }, { 0xE0100, 0xE01EF }, { 0xF0000, 0x10FFFF },
};

bool shown_escaped(std::uint32_t cp)
{
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        return true;
    }
    if (cp < 0xA0) {
        return false;
    }
    // The mask drops the lowest bit and the plane number, so U+1FFFE and U+1FFFF both match.
    if ((cp & 0xFFFE) == 0xFFFE) {
        return true; // The two noncharacters at the end of every plane.
    }
    // Finds the first range that starts after cp, so only the one before it can hold cp. This
    // needs the table sorted and free of overlaps. For 0x0301 the search stops at 0x0483, and the
    // range before it, 0x0300 to 0x036F, contains the value; 0x0370 stops at the same place but
    // lies past that range's end.
    auto const it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
        [](std::uint32_t value, CodeRange const& range) { return value < range.first; });
    return it != std::begin(kEscapedRanges) && cp <= std::prev(it)->last;
}

// Callers deal with an empty list first, since the text here would then end after "one of".
std::string one_of(std::span<std::string_view const> names)
{
    std::string out;
    if (names.size() == 1) {
        out = "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        out = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) {
                out += ", ";
            }
            out += "`" + std::string(names[i]) + "`";
        }
    }
    return out;
}

// The result is the position in names, so the order of that list is part of the caller's contract.
// The comparison is exact, including case.
Result<std::size_t> match_identifier(Json const& value, std::span<std::string_view const> names)
{
    if (!value.is_string()) {
        return std::unexpected(invalid_type(value, "variant identifier"));
    }
    auto const& text = value.get_ref<Json::string_t const&>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) {
            return i;
        }
    }
    return std::unexpected(unknown_variant(text, names));
}

} // namespace

Result<Json> parse(std::string_view text)
{
    // Keeping duplicates leaves the choice to later steps, which refuse them or let the last one
    // win.
    return parse_strict(text, DuplicateKeys::Keep);
}

std::string quoted_for_message(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        // Bytes that are not valid UTF-8 arrive as U+FFFD, which is not in the escaped set and so
        // appears as that character.
        std::uint32_t const cp = next_code_point(text, i);
        switch (cp) {
        case 0:
            out += "\\0";
            // Here and below, continue moves on to the next code point; a break would lead into
            // the general check and add the character a second time.
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        if (!shown_escaped(cp)) {
            append_utf8(out, cp);
            continue;
        }
        out += "\\u{";
        bool started = false;
        for (int shift = 20; shift >= 0; shift -= 4) {
            unsigned const digit = (cp >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
        out += "}";
    }
    out += "\"";
    return out;
}

std::string describe(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Unsigned numbers are read through their own type, so values above the signed 64-bit maximum
    // print correctly.
    case Json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
        double const number = value.get<double>();
        // NaN and the infinities are dealt with first, so float_text gets finite numbers only.
        if (std::isnan(number)) {
            return "floating point `NaN`";
        }
        if (std::isinf(number)) {
            return number < 0 ? "floating point `-inf`" : "floating point `inf`";
        }
        return "floating point `" + float_text(number) + "`";
    }
    case Json::value_t::string:
        return "string " + quoted_for_message(value.get_ref<Json::string_t const&>());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    }
    // Each kind of value returns above. A kind added without a case would reach this point, which
    // is undefined behaviour.
    std::unreachable();
}

// For a value of the wrong JSON type, as in: invalid type: integer `5`, expected a string.
std::string invalid_type(Json const& value, std::string_view expected)
{
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// For a value of an acceptable type whose content or range does not fit.
std::string invalid_value(Json const& value, std::string_view expected)
{
    return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected)
{
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field)
{
    return "missing field `" + std::string(field) + "`";
}

std::string duplicate_field(std::string_view field)
{
    return "duplicate field `" + std::string(field) + "`";
}

std::string unknown_variant(std::string_view variant, std::span<std::string_view const> expected)
{
    // Needed before one_of, which has no wording for an empty list.
    if (expected.empty()) {
        return "unknown variant `" + std::string(variant) + "`, there are no variants";
    }
    return "unknown variant `" + std::string(variant) + "`, expected " + one_of(expected);
}

std::string unknown_field(std::string_view field, std::span<std::string_view const> expected)
{
    if (expected.empty()) {
        return "unknown field `" + std::string(field) + "`, there are no fields";
    }
    return "unknown field `" + std::string(field) + "`, expected " + one_of(expected);
}

// Gives null both for a missing key and for a value that is not an object. The pointer leads into
// the object and lasts only while that is alive and unchanged.
Json const* find_member(Json const& object, std::string_view key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    Json const* found = nullptr;
    for (auto const& [name, value] : object.get_ref<Json::object_t const&>()) {
        // The scan goes on after a match, so the last duplicate wins, as in
        // without_duplicate_keys.
        if (name == key) {
            found = &value;
        }
    }
    return found;
}

// Rebuilds the value recursively, so nested objects are merged too.
Json without_duplicate_keys(Json const& value)
{
    if (value.is_array()) {
        Json out = Json::array();
        for (auto const& element : value) {
            out.push_back(without_duplicate_keys(element));
        }
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto const& [key, member] : value.get_ref<Json::object_t const&>()) {
            // A repeated key overwrites the value but keeps its first position:
            // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
            out[key] = without_duplicate_keys(member);
        }
        return out;
    }
    return value;
}

Result<bool> Decoder<bool>::decode(Json const& value)
{
    // Nothing is converted: 1 and "true" are type errors.
    if (!value.is_boolean()) {
        return std::unexpected(invalid_type(value, "a boolean"));
    }
    return value.get<bool>();
}

Result<std::string> Decoder<std::string>::decode(Json const& value)
{
    if (!value.is_string()) {
        return std::unexpected(invalid_type(value, "a string"));
    }
    return value.get_ref<Json::string_t const&>();
}

Result<double> Decoder<double>::decode(Json const& value)
{
    // Unsigned must be tested first, because the library's is_number_integer is also true for
    // unsigned numbers. Read as signed, 18446744073709551615 would become -1. The other number
    // decoders keep the same order.
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        return value.get<double>();
    }
    return std::unexpected(invalid_type(value, "f64"));
}

Result<float> Decoder<float>::decode(Json const& value)
{
    if (!value.is_number()) {
        return std::unexpected(invalid_type(value, "f32"));
    }
    if (value.is_number_unsigned()) {
        // Integers go straight to float rather than through double, so they are rounded once.
        return static_cast<float>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<float>(value.get<std::int64_t>());
    }
    return static_cast<float>(value.get<double>());
}

Result<Json> Decoder<Json>::decode(Json const& value)
{
    return without_duplicate_keys(value);
}

namespace detail {

// The unsigned branch does not look at min, so min must not be above zero, nor max below it.
Result<std::int64_t> decode_signed(Json const& value, std::int64_t min, std::int64_t max, std::string_view expected)
{
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        // Compared before the cast, while the number is still exact: with a max of 127, 200 is an
        // invalid value rather than an invalid type.
        if (number > static_cast<std::uint64_t>(max)) {
            return std::unexpected(invalid_value(value, expected));
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        auto const number = value.get<std::int64_t>();
        if (number < min || number > max) {
            return std::unexpected(invalid_value(value, expected));
        }
        return number;
    }
    // Floating point numbers end here even when whole, so 1.0 is refused as an integer.
    return std::unexpected(invalid_type(value, expected));
}

Result<std::uint64_t> decode_unsigned(Json const& value, std::uint64_t max, std::string_view expected)
{
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        if (number > max) {
            return std::unexpected(invalid_value(value, expected));
        }
        return number;
    }
    if (value.is_number_integer()) {
        auto const number = value.get<std::int64_t>();
        // The sign is tested before the cast, which would turn -1 into the largest 64-bit number.
        if (number < 0 || static_cast<std::uint64_t>(number) > max) {
            return std::unexpected(invalid_value(value, expected));
        }
        return static_cast<std::uint64_t>(number);
    }
    return std::unexpected(invalid_type(value, expected));
}

// The argument must be an object. The pairs point into it, so it has to outlive them and stay
// unchanged.
std::vector<std::pair<std::string const*, Json const*>> members_by_key(Json const& object)
{
    std::vector<std::pair<std::string const*, Json const*>> members;
    auto const& entries = object.get_ref<Json::object_t const&>();
    members.reserve(entries.size());
    for (auto const& [key, value] : entries) {
        members.emplace_back(&key, &value);
    }
    // The sort is stable so that duplicates of a key end up side by side in document order.
    std::stable_sort(members.begin(), members.end(), [](auto const& a, auto const& b) { return *a.first < *b.first; });
    return members;
}

std::string record_expecting(RecordName name)
{
    return std::string(name.kind) + " " + std::string(name.name);
}

std::string record_expecting_elements(RecordName name, std::size_t field_count)
{
    // Only a count of 1 takes the singular; 0 gives "with 0 elements".
    return record_expecting(name) + " with " + std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
}

// For 3 elements where 2 fit, a buffered source gives "invalid length 3, expected 2 elements in
// sequence", any other "invalid length 3, expected fewer elements in array".
std::string too_many_elements(std::size_t length, std::size_t field_count)
{
    if (sequence_source() == SequenceSource::Buffered) {
        return invalid_length(length,
            std::to_string(field_count) + (field_count == 1 ? " element in sequence" : " elements in sequence"));
    }
    return invalid_length(length, "fewer elements in array");
}

// Returns a reference so that callers can switch the source. The setting belongs to the calling
// thread and stays until that thread writes it again.
SequenceSource& sequence_source()
{
    thread_local SequenceSource source = SequenceSource::Value;
    return source;
}

// Accepts a variant without data in two forms, "Name" and {"Name": null}.
Result<std::size_t> match_unit_variant(Json const& value, std::span<std::string_view const> names)
{
    if (value.is_string()) {
        return match_identifier(value, names);
    }
    if (value.is_object()) {
        auto const& entries = value.get_ref<Json::object_t const&>();
        // Entries are counted, not distinct keys, so the same name given twice is refused too.
        if (entries.size() != 1) {
            return std::unexpected(invalid_value(value, "map with a single key"));
        }
        // The key is wrapped as a JSON string to go through the same lookup. An unknown name is
        // therefore reported before a payload that is not null.
        auto const index = match_identifier(Json(entries.begin()->first), names);
        if (!index) {
            return index;
        }
        if (!entries.begin()->second.is_null()) {
            return std::unexpected(invalid_type(entries.begin()->second, "unit"));
        }
        return index;
    }
    return std::unexpected(invalid_type(value, "string or map"));
}

// Separates the tag from the rest and returns the tag's position in tags with what remains. With
// tags a and b and the key "type", {"type":"b","x":1} gives 1 and {"x":1}, and the array form
// ["b",1] gives 1 and [1].
Result<std::pair<std::size_t, Json>> split_tagged(Json const& value, std::string_view union_name,
    std::string_view tag_key, std::span<std::string_view const> tags)
{
    if (value.is_object()) {
        std::optional<std::size_t> kind;
        Json rest = Json::object();
        // Kept as the vector beneath the map so a key given twice stays twice
        // for the kind's own reader to report.
        auto& entries = static_cast<Json::object_t::Container&>(rest.get_ref<Json::object_t&>());
        // Members come in key order, so the rest is sorted by key and no longer follows the
        // document.
        for (auto const& [key, member] : members_by_key(value)) {
            if (*key != tag_key) {
                entries.emplace_back(*key, *member);
                continue;
            }
            // A second tag is refused without a look at its value, even if it repeats the first.
            if (kind) {
                return std::unexpected(duplicate_field(tag_key));
            }
            auto const index = match_identifier(*member, tags);
            if (!index) {
                return std::unexpected(index.error());
            }
            kind = *index;
        }
        if (!kind) {
            return std::unexpected(missing_field(tag_key));
        }
        return std::pair<std::size_t, Json>(*kind, std::move(rest));
    }
    if (value.is_array()) {
        auto const& elements = value.get_ref<Json::array_t const&>();
        // An empty array has no place for the tag, so it gets the same error as an object without
        // one.
        if (elements.empty()) {
            return std::unexpected(missing_field(tag_key));
        }
        auto const index = match_identifier(elements.front(), tags);
        if (!index) {
            return std::unexpected(index.error());
        }
        Json rest = Json::array();
        for (std::size_t i = 1; i < elements.size(); ++i) {
            rest.push_back(elements[i]);
        }
        return std::pair<std::size_t, Json>(*index, std::move(rest));
    }
    return std::unexpected(invalid_type(value, "internally tagged enum " + std::string(union_name)));
}

} // namespace detail

Json Encoder<bool>::encode(bool value)
{
    return Json(value);
}

Json Encoder<std::string>::encode(std::string const& value)
{
    return Json(value);
}

Json Encoder<double>::encode(double value)
{
    return Json(value);
}

// Widening to double is exact: 0.1f is held as about 0.10000000149, and narrowing it gives the
// same float again.
Json Encoder<float>::encode(float value)
{
    return Json(static_cast<double>(value));
}

// A plain copy: unlike decoding, it leaves duplicate keys in place.
Json Encoder<Json>::encode(Json const& value)
{
    return value;
}

} // namespace quorval::json
