#include "citations/addin_bodies.h"

#include "base/json_record.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace quorval::json {

template <>
struct Record<citations::ItemsBody> {
    static constexpr auto description = describe<citations::ItemsBody>("ItemsBody", ArrayForm::Allowed,
        field("ids", &citations::ItemsBody::ids));
};

template <>
struct Record<citations::OpenBody> {
    static constexpr auto description = describe<citations::OpenBody>("OpenBody", ArrayForm::Allowed,
        field("id", &citations::OpenBody::id));
};

template <>
struct Record<citations::CiteItem> {
    static constexpr auto description = describe<citations::CiteItem>("CiteItem", ArrayForm::Allowed,
        field("id", &citations::CiteItem::id),
        field("locator", &citations::CiteItem::locator),
        field("label", &citations::CiteItem::label),
        field("prefix", &citations::CiteItem::prefix),
        field("suffix", &citations::CiteItem::suffix),
        field("suppressAuthor", &citations::CiteItem::suppress_author, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval::citations {

namespace {

// The note number is the add-in's footnote number: unsigned and 32-bit, so a
// negative or fractional one is refused rather than clamped.
Result<std::optional<long long>> addin_decode_note_number(Json const& value)
{
    if (value.is_null())
        return std::optional<long long>();
    auto const number = json::decode_integer<std::uint32_t>(value, "u32");
    if (!number)
        return std::unexpected(number.error());
    return std::optional<long long>(*number);
}

constexpr std::array<std::string_view, 2> kStyleSpecKeys = { "id", "xml" };

// {"id": …} or {"xml": …}: one key naming the kind, its value the text.
Result<StyleSource> addin_decode_style_spec(Json const& value)
{
    if (value.is_string()) {
        auto const& name = value.get_ref<std::string const&>();
        if (name == "id" || name == "xml")
            return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
        return std::unexpected(json::unknown_variant(name, kStyleSpecKeys));
    }
    if (!value.is_object())
        return std::unexpected(json::invalid_type(value, "enum StyleSpec"));
    auto const& members = static_cast<Json::object_t::Container const&>(value.get_ref<Json::object_t const&>());
    if (members.size() != 1)
        return std::unexpected(json::invalid_value(value, "map with a single key"));
    auto const& [key, member] = members.front();
    if (key != "id" && key != "xml")
        return std::unexpected(json::unknown_variant(key, kStyleSpecKeys));
    auto text = json::decode<std::string>(member);
    if (!text)
        return std::unexpected(text.error());
    StyleSource style;
    (key == "id" ? style.id : style.xml) = std::move(*text);
    return style;
}

} // namespace

} // namespace quorval::citations

namespace quorval::json {

template <>
struct Record<citations::Cluster> {
    static constexpr auto description = describe<citations::Cluster>("Cluster", ArrayForm::Allowed,
        field("id", &citations::Cluster::id),
        field("items", &citations::Cluster::items),
        field("noteNumber", &citations::Cluster::note_number, WhenAbsent::Fail,
            citations::addin_decode_note_number));
};

template <>
struct Record<citations::RenderBody> {
    static constexpr auto description = describe<citations::RenderBody>("RenderBody", ArrayForm::Allowed,
        field("style", &citations::RenderBody::style, WhenAbsent::Fail, citations::addin_decode_style_spec),
        field("locale", &citations::RenderBody::locale),
        field("clusters", &citations::RenderBody::clusters),
        field("items", &citations::RenderBody::items, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval::citations {

Result<ItemsBody> decode_items_body(Json const& value)
{
    return json::decode<ItemsBody>(value);
}

Result<OpenBody> decode_open_body(Json const& value)
{
    return json::decode<OpenBody>(value);
}

Result<RenderBody> decode_render_body(Json const& value)
{
    return json::decode<RenderBody>(value);
}

} // namespace quorval::citations
