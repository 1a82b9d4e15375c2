// How a record's fields are described: the key of each field, the member it
// fills and what its absence does. A record is described once, beside its
// struct, and the description serves both directions: base/json_record.h reads
// the record from JSON with it and writes the record back as JSON with it.
//
// This header stays free of <nlohmann/json.hpp>, so the header that declares a
// record can carry its description; only the .cpp files that decode or encode
// include base/json_record.h.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quorval::json {

/// Specialise (or partially specialise) for each decodable type, with
/// `static Result<T> decode(Json const&)`. A described record (see `Record`)
/// has one already.
template <class T, class Enable = void>
struct Decoder;

/// Specialise (or partially specialise) for each encodable type, with
/// `static Json encode(T const&)`. Encoding never fails. A described record
/// has one already.
template <class T, class Enable = void>
struct Encoder;

/// Whether a record also reads from an array of its field values in order.
enum class ArrayForm : bool { Refused, Allowed };

/// What a key that names no field does in the object form.
enum class UnknownFields : bool {
    Ignored, ///< Skipped with its value.
    Denied,  ///< "unknown field `k`, expected one of ..."
};

/// What an absent field does. A `std::optional` field that is absent from the
/// object form is empty either way; in the array form it needs its element
/// (null for none) unless it keeps its default.
enum class WhenAbsent : bool {
    Fail,        ///< "missing field `k`" (object form), "invalid length" (array form).
    KeepDefault, ///< The field keeps the value the record was constructed with.
};

/// Whether an answer writes an empty `std::optional` field's key (as null)
/// or leaves the key out.
enum class Written : bool {
    Always,  ///< The key with null for an empty value.
    WhenSet, ///< No key for an empty value.
};

/// How messages name a record: "struct Name", or "struct variant Enum::Kind"
/// for a kind of a tagged union.
struct RecordName {
    std::string_view kind = "struct";
    std::string_view name;

    constexpr RecordName(char const* record_name)
        : name(record_name)
    {
    }
    constexpr RecordName(std::string_view record_name)
        : name(record_name)
    {
    }
    constexpr RecordName(std::string_view name_kind, std::string_view record_name)
        : kind(name_kind)
        , name(record_name)
    {
    }
};

/// "struct variant <name>", e.g. struct_variant("WorkspaceAction::AddWidget").
constexpr RecordName struct_variant(std::string_view name)
{
    return RecordName("struct variant", name);
}

struct StructOptions {
    ArrayForm array_form = ArrayForm::Allowed;
    UnknownFields unknown_fields = UnknownFields::Ignored;

    constexpr StructOptions(ArrayForm form, UnknownFields unknown = UnknownFields::Ignored)
        : array_form(form)
        , unknown_fields(unknown)
    {
    }
};

template <class M>
struct DefaultFieldDecoder {
    [[nodiscard]] Result<M> operator()(Json const& value) const { return Decoder<M>::decode(value); }
};

/// One field of a record: its key, the member it fills, what its absence
/// does, and how its value is read (by default `Decoder<M>`).
template <class S, class M, class D>
struct FieldSpec {
    std::string_view name;
    M S::*member;
    WhenAbsent when_absent;
    D decoder;
    Written written = Written::Always;
};

template <class S, class M>
constexpr FieldSpec<S, M, DefaultFieldDecoder<M>> field(std::string_view name, M S::*member,
    WhenAbsent when_absent = WhenAbsent::Fail)
{
    return { name, member, when_absent, DefaultFieldDecoder<M>() };
}

/// An optional field whose key `encode` leaves out when it holds nothing
/// (`Written::WhenSet`); read as any optional field is.
template <class S, class M>
constexpr FieldSpec<S, std::optional<M>, DefaultFieldDecoder<std::optional<M>>> field(
    std::string_view name, std::optional<M> S::*member, Written written)
{
    return { name, member, WhenAbsent::Fail, DefaultFieldDecoder<std::optional<M>>(), written };
}

/// A field read by `decoder`, any callable `Result<M>(Json const&)`, e.g.
/// `[](Json const& v) { return decode_integer<std::size_t>(v, "usize"); }`.
template <class S, class M, class D>
constexpr FieldSpec<S, M, D> field(std::string_view name, M S::*member, WhenAbsent when_absent, D decoder)
{
    return { name, member, when_absent, std::move(decoder) };
}

/// Collects the keys that name no field into an object member (the last value
/// of a key given twice wins). A record with it reads from objects only.
template <class S>
struct RestSpec {
    Json S::*member;
};

template <class S>
constexpr RestSpec<S> rest(Json S::*member)
{
    return { member };
}

/// The fields of the described record B, a base of the record being
/// described, spelled out at this place of its list. The base's own name and
/// options play no part there.
template <class B>
struct BaseSpec {};

template <class B>
constexpr BaseSpec<B> base()
{
    return {};
}

/// A record's description: how messages name it, what its decoder accepts,
/// and its fields in order. `fields` is a std::tuple of FieldSpec and RestSpec
/// over S itself, with the fields of every base already spelled out.
template <class S, class Fields>
struct RecordDescription {
    RecordName name;
    StructOptions options;
    Fields fields;
};

/// Specialise for a struct S to describe it once:
///
///     template <>
///     struct json::Record<Paper> {
///         static constexpr auto description = json::describe<Paper>("Paper", json::ArrayForm::Allowed,
///             json::field("id", &Paper::id), json::field("title", &Paper::title));
///     };
///
/// `decode<Paper>` then reads it as `decode_struct` would with those fields,
/// and `encode` writes it as an object with the keys in the same order.
template <class S>
struct Record;

template <class S>
concept DescribedRecord = requires { Record<S>::description; };

namespace detail {

template <class S, class B, class M, class D>
constexpr std::tuple<FieldSpec<S, M, D>> as_field_of(FieldSpec<B, M, D> const& spec)
{
    static_assert(std::is_base_of_v<B, S>, "a field of a record that is not the described one or its base");
    return { FieldSpec<S, M, D> { spec.name, spec.member, spec.when_absent, spec.decoder, spec.written } };
}

template <class S, class B>
constexpr std::tuple<RestSpec<S>> as_field_of(RestSpec<B> const& spec)
{
    static_assert(std::is_base_of_v<B, S>, "a rest member of a record that is not the described one or its base");
    return { RestSpec<S> { spec.member } };
}

template <class S, class B>
constexpr auto as_field_of(BaseSpec<B>)
{
    static_assert(std::is_base_of_v<B, S> && !std::is_same_v<B, S>, "base<B>() names a base of the record");
    static_assert(DescribedRecord<B>, "base<B>() needs a description of B");
    return std::apply([](auto const&... spec) { return std::tuple_cat(as_field_of<S>(spec)...); },
        Record<B>::description.fields);
}

template <class F>
struct IsRest : std::false_type {};
template <class S>
struct IsRest<RestSpec<S>> : std::true_type {};

/// The fields of a list of specs, bases spelled out, each over S.
template <class S, class... Specs>
constexpr auto fields_of(Specs const&... specs)
{
    return std::tuple_cat(as_field_of<S>(specs)...);
}

} // namespace detail

/// A description of S from its name, options and fields: `field`s, at most
/// one `rest`, and `base`s, in the order the record's keys are written.
template <class S, class... Specs>
constexpr auto describe(RecordName name, StructOptions options, Specs const&... specs)
{
    auto fields = detail::fields_of<S>(specs...);
    static_assert([]<class... F>(std::type_identity<std::tuple<F...>>) {
        return (std::size_t { 0 } + ... + (detail::IsRest<F>::value ? 1 : 0)) <= 1;
    }(std::type_identity<decltype(fields)>()), "a record collects unknown keys into one member at most");
    return RecordDescription<S, decltype(fields)> { name, options, std::move(fields) };
}

} // namespace quorval::json
