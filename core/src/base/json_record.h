// The record reader and writer: turns JSON values into C++ records with the
// decode messages users see ("missing field `id`", "invalid type: null,
// expected a string", "invalid length 3, expected struct X with 4 elements"),
// and records back into JSON. Decoders of every command argument and every
// state file are declared with it, so the rules below hold program-wide:
//
// - A record reads from an object by keys or, where it allows that, from an
//   array by position. Object members are visited in ascending byte order of
//   their keys (the program holds free JSON objects as maps ordered by key),
//   so of two faulty members the one with the smaller key is reported.
// - A known key given twice is "duplicate field `k`"; other keys are skipped
//   (or refused, where a record asks for that); after the visit the first
//   absent required field in declared order is "missing field `k`".
// - Only `decode` and the functions here know these rules; callers pass the
//   error text up unchanged.
// - A record described once (`Record`, base/json_record_fields.h) is read by
//   `decode` and written by `encode` from the same field list: an object with
//   every field's key in the list's order, null for an absent optional value.
//
// This header pulls in <nlohmann/json.hpp>: include it from .cpp files that
// decode or encode, never from a widely included header.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/json_record_fields.h"
#include "base/path_text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorval::json {

/// Reads a command payload or any other JSON text: the grammar, messages and
/// number rules of `parse_strict` (base/json_strict.h), keeping keys given
/// twice so that `decode` can report them. Look single keys up with
/// `find_member`, which takes the last occurrence as a JSON map would; a free
/// value kept from the tree goes through `decode<Json>`. Never throws.
[[nodiscard]] Result<Json> parse(std::string_view text);

// ---------------------------------------------------------------------------
// Messages

/// How a value is named in messages: "null", "boolean `true`", "integer `-5`",
/// "floating point `2.0`", "string \"a\\\"b\"", "sequence", "map".
[[nodiscard]] std::string describe(Json const& value);

/// A text in double quotes with the escapes of the messages: backslash before
/// `"` and `\`, `\n` `\r` `\t` `\0`, and `\u{hex}` for other control, format
/// and separator characters and combining marks.
[[nodiscard]] std::string quoted_for_message(std::string_view text);

/// "invalid type: <describe(value)>, expected <expected>"
[[nodiscard]] std::string invalid_type(Json const& value, std::string_view expected);
/// "invalid value: <describe(value)>, expected <expected>"
[[nodiscard]] std::string invalid_value(Json const& value, std::string_view expected);
/// "invalid length <length>, expected <expected>"
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
/// "missing field `<field>`"
[[nodiscard]] std::string missing_field(std::string_view field);
/// "duplicate field `<field>`"
[[nodiscard]] std::string duplicate_field(std::string_view field);
/// "unknown variant `x`, expected `a`" / "... expected `a` or `b`" /
/// "... expected one of `a`, `b`, `c`"; with no variants "unknown variant
/// `x`, there are no variants".
[[nodiscard]] std::string unknown_variant(std::string_view variant, std::span<std::string_view const> expected);
/// As `unknown_variant`, for a key a record refuses ("unknown field `x`, ...",
/// "there are no fields").
[[nodiscard]] std::string unknown_field(std::string_view field, std::span<std::string_view const> expected);

// ---------------------------------------------------------------------------
// Values

/// The member of an object under `key`, the last one when the key was given
/// more than once (as a JSON map would keep it); null when absent or when
/// `object` is not an object.
[[nodiscard]] Json const* find_member(Json const& object, std::string_view key);

/// A copy in which every object holds each key once, with its last value at
/// the place of its first occurrence. What `decode<Json>` gives.
[[nodiscard]] Json without_duplicate_keys(Json const& value);

// ---------------------------------------------------------------------------
// Decoders

template <class T>
[[nodiscard]] Result<T> decode(Json const& value)
{
    return Decoder<T>::decode(value);
}

template <>
struct Decoder<bool> {
    [[nodiscard]] static Result<bool> decode(Json const& value); ///< "a boolean"
};

template <>
struct Decoder<std::string> {
    [[nodiscard]] static Result<std::string> decode(Json const& value); ///< "a string"
};

template <>
struct Decoder<double> {
    [[nodiscard]] static Result<double> decode(Json const& value); ///< "f64"; integers accepted
};

template <>
struct Decoder<float> {
    [[nodiscard]] static Result<float> decode(Json const& value); ///< "f32"; integers accepted
};

/// Any value, kept as given (keys given twice collapsed to their last value).
template <>
struct Decoder<Json> {
    [[nodiscard]] static Result<Json> decode(Json const& value);
};

namespace detail {

template <class T>
inline constexpr bool kIsDecodableInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>
    && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t>
    && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

[[nodiscard]] Result<std::int64_t> decode_signed(Json const& value, std::int64_t min, std::int64_t max,
    std::string_view expected);
[[nodiscard]] Result<std::uint64_t> decode_unsigned(Json const& value, std::uint64_t max, std::string_view expected);

template <class T>
consteval std::string_view integer_name()
{
    constexpr bool is_signed = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1:
        return is_signed ? "i8" : "u8";
    case 2:
        return is_signed ? "i16" : "u16";
    case 4:
        return is_signed ? "i32" : "u32";
    default:
        return is_signed ? "i64" : "u64";
    }
}

} // namespace detail

/// An integer of type T that only JSON integers in T's range give; a number
/// with a fraction or exponent is an invalid type, an integer out of range an
/// invalid value ("invalid value: integer `-1`, expected u32"). `expected` is
/// the type's name in those messages, for fields that name it otherwise
/// (a count read as "usize").
template <class T>
[[nodiscard]] Result<T> decode_integer(Json const& value, std::string_view expected)
{
    static_assert(detail::kIsDecodableInteger<T>);
    if constexpr (std::is_signed_v<T>) {
        auto const result = detail::decode_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
            expected);
        if (!result) {
            return std::unexpected(result.error());
        }
        return static_cast<T>(*result);
    } else {
        auto const result = detail::decode_unsigned(value, std::numeric_limits<T>::max(), expected);
        if (!result) {
            return std::unexpected(result.error());
        }
        return static_cast<T>(*result);
    }
}

/// Every integer type, expected as "u8" ... "u64", "i8" ... "i64".
template <class T>
struct Decoder<T, std::enable_if_t<detail::kIsDecodableInteger<T>>> {
    [[nodiscard]] static Result<T> decode(Json const& value)
    {
        return decode_integer<T>(value, detail::integer_name<T>());
    }
};

/// Null gives no value; anything else must decode as T.
template <class T>
struct Decoder<std::optional<T>> {
    [[nodiscard]] static Result<std::optional<T>> decode(Json const& value)
    {
        if (value.is_null()) {
            return std::optional<T>();
        }
        auto result = Decoder<T>::decode(value);
        if (!result) {
            return std::unexpected(std::move(result).error());
        }
        return std::optional<T>(std::move(*result));
    }
};

/// "a sequence"; the first element that fails ends decoding with its message.
template <class T>
struct Decoder<std::vector<T>> {
    [[nodiscard]] static Result<std::vector<T>> decode(Json const& value)
    {
        if (!value.is_array()) {
            return std::unexpected(invalid_type(value, "a sequence"));
        }
        std::vector<T> out;
        out.reserve(value.size());
        for (auto const& element : value) {
            auto result = Decoder<T>::decode(element);
            if (!result) {
                return std::unexpected(std::move(result).error());
            }
            out.push_back(std::move(*result));
        }
        return out;
    }
};

namespace detail {

/// The members of an object in ascending byte order of their keys; a key
/// given twice appears twice, in document order.
[[nodiscard]] std::vector<std::pair<std::string const*, Json const*>> members_by_key(Json const& object);

} // namespace detail

/// "a map"; values are read in ascending key order, a key given twice keeps
/// its last value.
template <class T>
struct Decoder<std::map<std::string, T>> {
    [[nodiscard]] static Result<std::map<std::string, T>> decode(Json const& value)
    {
        if (!value.is_object()) {
            return std::unexpected(invalid_type(value, "a map"));
        }
        std::map<std::string, T> out;
        for (auto const& [key, member] : detail::members_by_key(value)) {
            auto result = Decoder<T>::decode(*member);
            if (!result) {
                return std::unexpected(std::move(result).error());
            }
            out.insert_or_assign(*key, std::move(*result));
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// Records

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

/// "struct Name"
[[nodiscard]] std::string record_expecting(RecordName name);
/// "struct Name with K elements" ("with 1 element").
[[nodiscard]] std::string record_expecting_elements(RecordName name, std::size_t field_count);
/// The message for an array longer than a record's fields, which depends on
/// whether the value was buffered by a tagged union's reader.
[[nodiscard]] std::string too_many_elements(std::size_t length, std::size_t field_count);

enum class SequenceSource : bool { Value, Buffered };

/// The kind of value being decoded on this thread. Decoding the members of a
/// tagged union's kind works on values its reader has buffered, and an array
/// longer than a record there is reported as "invalid length N, expected K
/// elements in sequence" instead of "... expected fewer elements in array".
[[nodiscard]] SequenceSource& sequence_source();

class BufferedScope {
public:
    BufferedScope()
        : m_saved(sequence_source())
    {
        sequence_source() = SequenceSource::Buffered;
    }
    ~BufferedScope() { sequence_source() = m_saved; }
    BufferedScope(BufferedScope const&) = delete;
    BufferedScope& operator=(BufferedScope const&) = delete;

private:
    SequenceSource m_saved;
};

} // namespace detail

namespace detail {

/// While command arguments are decoded (ArgumentCheckScope), the path or id
/// text a field named like one holds, checked; nullopt when it passes.
template <class M>
[[nodiscard]] std::optional<std::string> field_argument_fault(std::string_view name, M const& value)
{
    if (!ArgumentCheckScope::active())
        return std::nullopt;
    // The text's own limits first, then what the call declares for the key.
    auto const check = [name](std::string const& text) -> std::optional<std::string> {
        if (auto fault = named_argument_fault(name, text))
            return fault;
        return ArgumentCheckScope::path_fault(name, text);
    };
    if constexpr (std::is_same_v<M, std::string>) {
        return check(value);
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
        return value ? check(*value) : std::nullopt;
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        for (auto const& item : value) {
            if (auto fault = check(item))
                return fault;
        }
        return std::nullopt;
    } else {
        return std::nullopt;
    }
}

} // namespace detail

/// Reads a record S (default-constructible) from `value`:
/// - object: members in ascending key order; a known key given twice fails
///   with duplicate_field, a field's value that fails ends decoding with its
///   message; unknown keys are skipped, refused or kept (see `rest`); then the
///   first absent field in declared order that may not be absent fails with
///   missing_field;
/// - array (when allowed): the fields from the elements in order; when the
///   elements run out, fields that keep their default do, and the first other
///   field fails with "invalid length <its position>, expected struct Name
///   with K elements"; more than K elements fail, after the K were read, with
///   "invalid length <length>, expected fewer elements in array";
/// - anything else: "invalid type: <describe>, expected struct Name".
template <class S, class... Fields>
[[nodiscard]] Result<S> decode_struct(Json const& value, RecordName name, StructOptions options,
    Fields const&... fields)
{
    static_assert(std::is_default_constructible_v<S>);
    constexpr std::size_t kFieldCount = (std::size_t { 0 } + ... + (detail::IsRest<Fields>::value ? 0 : 1));
    constexpr bool kHasRest = (false || ... || detail::IsRest<Fields>::value);

    S out {};
    std::optional<std::string> failure;

    if (value.is_object()) {
        if constexpr (kHasRest) {
            auto init_rest = [&](auto const& f) {
                if constexpr (detail::IsRest<std::remove_cvref_t<decltype(f)>>::value) {
                    out.*(f.member) = Json::object();
                }
            };
            (init_rest(fields), ...);
        }
        std::array<bool, sizeof...(Fields)> seen {};
        for (auto const& [key, member] : detail::members_by_key(value)) {
            bool matched = false;
            std::size_t index = 0;
            auto visit = [&](auto const& f) {
                if constexpr (!detail::IsRest<std::remove_cvref_t<decltype(f)>>::value) {
                    if (!matched && f.name == *key) {
                        matched = true;
                        if (seen[index]) {
                            failure = duplicate_field(f.name);
                        } else {
                            seen[index] = true;
                            auto result = f.decoder(*member);
                            if (result) {
                                failure = detail::field_argument_fault(f.name, *result);
                                out.*(f.member) = std::move(*result);
                            } else {
                                failure = std::move(result).error();
                            }
                        }
                    }
                }
                ++index;
            };
            (visit(fields), ...);
            if (failure) {
                return std::unexpected(std::move(*failure));
            }
            if (matched) {
                continue;
            }
            if constexpr (kHasRest) {
                auto keep = [&](auto const& f) {
                    if constexpr (detail::IsRest<std::remove_cvref_t<decltype(f)>>::value) {
                        (out.*(f.member))[*key] = without_duplicate_keys(*member);
                    }
                };
                (keep(fields), ...);
            } else if (options.unknown_fields == UnknownFields::Denied) {
                std::array<std::string_view, kFieldCount> names {};
                std::size_t n = 0;
                auto collect = [&](auto const& f) {
                    if constexpr (!detail::IsRest<std::remove_cvref_t<decltype(f)>>::value) {
                        names[n++] = f.name;
                    }
                };
                (collect(fields), ...);
                return std::unexpected(unknown_field(*key, names));
            }
        }
        std::size_t index = 0;
        auto settle = [&](auto const& f) {
            using F = std::remove_cvref_t<decltype(f)>;
            if constexpr (!detail::IsRest<F>::value) {
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                if (!failure && !seen[index] && f.when_absent == WhenAbsent::Fail) {
                    if constexpr (detail::IsOptional<M>::value) {
                        out.*(f.member) = std::nullopt;
                    } else {
                        failure = missing_field(f.name);
                    }
                }
            }
            ++index;
        };
        (settle(fields), ...);
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
        return out;
    }

    if (value.is_array() && options.array_form == ArrayForm::Allowed) {
        auto const& elements = value.get_ref<Json::array_t const&>();
        std::size_t position = 0;
        auto take = [&](auto const& f) {
            if constexpr (!detail::IsRest<std::remove_cvref_t<decltype(f)>>::value) {
                if (failure) {
                    return;
                }
                if (position < elements.size()) {
                    auto result = f.decoder(elements[position]);
                    if (result) {
                        failure = detail::field_argument_fault(f.name, *result);
                        out.*(f.member) = std::move(*result);
                    } else {
                        failure = std::move(result).error();
                    }
                } else if (f.when_absent == WhenAbsent::Fail) {
                    failure = invalid_length(position, detail::record_expecting_elements(name, kFieldCount));
                }
                ++position;
            }
        };
        (take(fields), ...);
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
        if (elements.size() > kFieldCount) {
            return std::unexpected(detail::too_many_elements(elements.size(), kFieldCount));
        }
        return out;
    }

    return std::unexpected(invalid_type(value, detail::record_expecting(name)));
}

/// Reads a described record (see `Record`) as `decode_struct` does with the
/// fields, name and options of its description.
template <DescribedRecord S>
[[nodiscard]] Result<S> decode_record(Json const& value)
{
    auto const& description = Record<S>::description;
    return std::apply(
        [&](auto const&... fields) {
            return decode_struct<S>(value, description.name, description.options, fields...);
        },
        description.fields);
}

template <class S>
struct Decoder<S, std::enable_if_t<DescribedRecord<S>>> {
    [[nodiscard]] static Result<S> decode(Json const& value) { return decode_record<S>(value); }
};

// ---------------------------------------------------------------------------
// Enumerations

/// One named value of an enumeration read from a string.
template <class E>
struct Variant {
    std::string_view name;
    E value;
};

namespace detail {

/// The index of the named unit variant `value` gives: a string naming it, or
/// an object of one member whose key names it and whose value is null.
[[nodiscard]] Result<std::size_t> match_unit_variant(Json const& value, std::span<std::string_view const> names);

/// Splits a value of an internally tagged union into the index of its kind
/// and the rest of the value (the object without the tag, or the array
/// without its first element).
[[nodiscard]] Result<std::pair<std::size_t, Json>> split_tagged(Json const& value, std::string_view union_name,
    std::string_view tag_key, std::span<std::string_view const> tags);

} // namespace detail

/// Reads an enumeration of unit variants: "pdf" -> AttachmentKind::Pdf. An
/// unknown name fails with unknown_variant listing every name in order; a
/// value that is neither a string nor an object fails with "invalid type:
/// <describe>, expected string or map".
template <class E, std::size_t N>
[[nodiscard]] Result<E> decode_unit_variant(Json const& value, std::array<Variant<E>, N> const& variants)
{
    std::array<std::string_view, N> names {};
    for (std::size_t i = 0; i < N; ++i) {
        names[i] = variants[i].name;
    }
    auto const index = detail::match_unit_variant(value, names);
    if (!index) {
        return std::unexpected(index.error());
    }
    return variants[*index].value;
}

/// One kind of an internally tagged union: its tag and how the rest of the
/// value becomes T.
template <class T>
struct TaggedVariant {
    std::string_view tag;
    Result<T> (*decode)(Json const& rest);
};

/// A kind whose rest is read by Decoder<K> and converted to T (for example a
/// std::variant holding K).
template <class T, class K>
constexpr TaggedVariant<T> tagged(std::string_view tag)
{
    return { tag, [](Json const& rest) -> Result<T> {
                auto result = Decoder<K>::decode(rest);
                if (!result) {
                    return std::unexpected(std::move(result).error());
                }
                return T(std::move(*result));
            } };
}

/// Reads an internally tagged union: an object whose member `tag_key` names
/// the kind and whose other members are the kind's fields, or an array whose
/// first element is the tag and whose other elements are the fields in order.
/// Members are taken in ascending key order; the tag must be a string ("...,
/// expected variant identifier") naming a kind (unknown_variant listing every
/// tag), given once (duplicate_field); without it, "missing field `<tag>`"
/// once every member was seen. Anything else: "invalid type: <describe>,
/// expected internally tagged enum <union_name>". The kind's decoder then
/// reads the rest as a buffered value (see detail::sequence_source).
template <class T, std::size_t N>
[[nodiscard]] Result<T> decode_internally_tagged(Json const& value, std::string_view union_name,
    std::string_view tag_key, std::array<TaggedVariant<T>, N> const& variants)
{
    std::array<std::string_view, N> tags {};
    for (std::size_t i = 0; i < N; ++i) {
        tags[i] = variants[i].tag;
    }
    auto split = detail::split_tagged(value, union_name, tag_key, tags);
    if (!split) {
        return std::unexpected(std::move(split).error());
    }
    detail::BufferedScope const buffered;
    return variants[split->first].decode(split->second);
}

// ---------------------------------------------------------------------------
// Encoders

template <class T>
[[nodiscard]] Json encode(T const& value)
{
    return Encoder<T>::encode(value);
}

/// A value the caller gives up: an encoder that can take it (a described
/// record, a stream event) moves its texts into the JSON instead of copying
/// them; any other writes it as from a const reference. The same JSON either way.
template <class T>
    requires(!std::is_reference_v<T> && !std::is_const_v<T>)
[[nodiscard]] Json encode(T&& value)
{
    return Encoder<T>::encode(std::move(value));
}

template <>
struct Encoder<bool> {
    [[nodiscard]] static Json encode(bool value);
};

template <>
struct Encoder<std::string> {
    [[nodiscard]] static Json encode(std::string const& value);
};

template <>
struct Encoder<double> {
    [[nodiscard]] static Json encode(double value);
};

/// Written as the double of the same value, which reads back as the same float.
template <>
struct Encoder<float> {
    [[nodiscard]] static Json encode(float value);
};

/// The value as it is, keys given twice included.
template <>
struct Encoder<Json> {
    [[nodiscard]] static Json encode(Json const& value);
};

template <class T>
struct Encoder<T, std::enable_if_t<detail::kIsDecodableInteger<T>>> {
    [[nodiscard]] static Json encode(T value) { return Json(value); }
};

/// Null for no value: a record writes every key, present or not.
template <class T>
struct Encoder<std::optional<T>> {
    [[nodiscard]] static Json encode(std::optional<T> const& value)
    {
        return value ? Encoder<T>::encode(*value) : Json(nullptr);
    }
};

/// An array, [] when empty.
template <class T>
struct Encoder<std::vector<T>> {
    [[nodiscard]] static Json encode(std::vector<T> const& values)
    {
        Json out = Json::array();
        out.get_ref<Json::array_t&>().reserve(values.size());
        for (auto const& value : values) {
            out.push_back(Encoder<T>::encode(value));
        }
        return out;
    }
};

/// An object with the keys in the map's (ascending) order.
template <class T>
struct Encoder<std::map<std::string, T>> {
    [[nodiscard]] static Json encode(std::map<std::string, T> const& values)
    {
        // The map's keys are unique and sorted already; going through the
        // object's own insertion would search its members for each key, which
        // is quadratic for the thousands of entries a sync state holds.
        Json out = Json::object();
        auto& entries = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        entries.reserve(values.size());
        for (auto const& [key, value] : values)
            entries.emplace_back(key, Encoder<T>::encode(value));
        return out;
    }
};

namespace detail {

template <class F>
[[nodiscard]] constexpr bool is_key_of(F const& spec, std::string_view key)
{
    if constexpr (IsRest<F>::value) {
        return false;
    } else {
        return spec.name == key;
    }
}

} // namespace detail

namespace detail {

/// A value its owner gives up, written as `Encoder<M>` writes it: a text or
/// a free value moves into the JSON instead of being copied, and a described
/// record gives up its own fields the same way.
template <class M>
[[nodiscard]] Json encode_taken(M&& value)
{
    static_assert(!std::is_reference_v<M> && !std::is_const_v<M>);
    if constexpr (std::is_same_v<M, std::string>) {
        return Json(std::move(value));
    } else if constexpr (std::is_same_v<M, Json>) {
        return std::move(value);
    } else if constexpr (IsOptional<M>::value) {
        return value ? encode_taken(std::move(*value)) : Json(nullptr);
    } else {
        return Encoder<M>::encode(std::move(value));
    }
}

/// Whether a record passed as R is given up by its caller: its values can
/// be moved out instead of copied.
template <class R>
inline constexpr bool kIsTaken = !std::is_lvalue_reference_v<R> && !std::is_const_v<std::remove_reference_t<R>>;

/// The member a tagged union's kind opens with.
struct TagMember {
    std::string_view key;
    std::string_view value;
};

/// A record as an object: the tag first when there is one, then each field's
/// key in the order of `specs` with its value (moved out of a record given
/// up), and a rest member's own members where it stands.
template <class R, class... Specs>
[[nodiscard]] Json struct_object(std::optional<TagMember> tag, R&& record, Specs const&... specs)
{
    using S = std::remove_cvref_t<R>;
    auto const fields = fields_of<S>(specs...);
    Json out = Json::object();
    // Every key comes once (a rest member never names a field, and its own
    // keys are an object's; no field is the tag), so members go straight to
    // the end: the object's own insertion searches its members for each key.
    auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    std::apply(
        [&](auto const&... field_specs) {
            members.reserve(sizeof...(field_specs) + (tag ? 1 : 0));
            if (tag)
                members.emplace_back(std::string(tag->key), Json(std::string(tag->value)));
            // A record without fields (a kind of a tagged union that only
            // names itself) calls neither.
            [[maybe_unused]] auto const names_field = [&](std::string const& key) {
                return (false || ... || is_key_of(field_specs, key));
            };
            [[maybe_unused]] auto const write = [&](auto const& f) {
                if constexpr (IsRest<std::remove_cvref_t<decltype(f)>>::value) {
                    auto& kept = record.*(f.member);
                    if (!kept.is_object()) {
                        return;
                    }
                    for (auto& [key, value] : kept.items()) {
                        if (names_field(key)) {
                            continue;
                        }
                        if constexpr (kIsTaken<R>)
                            members.emplace_back(key, std::move(value));
                        else
                            members.emplace_back(key, value);
                    }
                } else {
                    using M = std::remove_cvref_t<decltype(record.*(f.member))>;
                    if constexpr (IsOptional<M>::value) {
                        if (f.written == Written::WhenSet && !(record.*(f.member)))
                            return;
                    }
                    if constexpr (kIsTaken<R>)
                        members.emplace_back(std::string(f.name), encode_taken(std::move(record.*(f.member))));
                    else
                        members.emplace_back(std::string(f.name), Encoder<M>::encode(record.*(f.member)));
                }
            };
            (write(field_specs), ...);
        },
        fields);
    return out;
}

} // namespace detail

/// Writes a record S as an object: each field's key in the order of `specs`
/// (`field`s and `base`s, as `describe` takes them), its value by
/// `Encoder<M>`; where a `rest` stands, the members of that object whose keys
/// name no field. The array form is never written. A record given up (an
/// rvalue) is written the same, its values moved instead of copied.
template <class R, class... Specs>
[[nodiscard]] Json encode_struct(R&& record, Specs const&... specs)
{
    return detail::struct_object(std::nullopt, std::forward<R>(record), specs...);
}

/// Writes a described record (see `Record`) as `encode_struct` does with the
/// fields of its description.
template <class R>
    requires DescribedRecord<std::remove_cvref_t<R>>
[[nodiscard]] Json encode_record(R&& record)
{
    return std::apply(
        [&](auto const&... fields) { return detail::struct_object(std::nullopt, std::forward<R>(record), fields...); },
        Record<std::remove_cvref_t<R>>::description.fields);
}

template <class S>
struct Encoder<S, std::enable_if_t<DescribedRecord<S>>> {
    [[nodiscard]] static Json encode(S const& record) { return encode_record(record); }
    [[nodiscard]] static Json encode(S&& record) { return encode_record(std::move(record)); }
};

/// Writes a described record as one kind of an internally tagged union, the
/// form `decode_internally_tagged` reads: `tag_key` with `tag` first, then
/// the record's fields as `encode_record` writes them (moved out of a record
/// given up).
template <class R>
    requires DescribedRecord<std::remove_cvref_t<R>>
[[nodiscard]] Json encode_internally_tagged(std::string_view tag_key, std::string_view tag, R&& record)
{
    return std::apply(
        [&](auto const&... fields) {
            return detail::struct_object(detail::TagMember { tag_key, tag }, std::forward<R>(record), fields...);
        },
        Record<std::remove_cvref_t<R>>::description.fields);
}

} // namespace quorval::json
