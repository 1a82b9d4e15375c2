// The record reader on hostile JSON: the text through json::parse (keys given
// twice kept), then the tree through the decoders of real records (universe
// settings, the Word add-in entry, search and list arguments) and through the
// generic decoders, with both the object and the array form. Attachment and
// reference files, which read their own text, must also write back what they
// read.
#include "fuzz_target.h"

#include "base/json_record.h"
#include "db/paper_list.h"
#include "db/search.h"
#include "records/attachments.h"
#include "records/references.h"
#include "settings/app_settings.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

// The core declares no internally tagged union yet; this small one keeps the
// reader's tag rules (tag first in an array, tag among the members of an
// object) under the fuzzer.
struct Rename {
    std::string id;
    std::string name;
};

struct Move {
    std::string id;
    std::optional<std::string> parent_id;
    std::uint32_t position = 0;
};

using Action = std::variant<Rename, Move>;

} // namespace

namespace quorval::json {

template <>
struct Decoder<Rename> {
    static Result<Rename> decode(Json const& value)
    {
        return decode_struct<Rename>(value, struct_variant("Action::Rename"), { ArrayForm::Allowed, UnknownFields::Denied },
            field("id", &Rename::id), field("name", &Rename::name));
    }
};

template <>
struct Decoder<Move> {
    static Result<Move> decode(Json const& value)
    {
        return decode_struct<Move>(value, struct_variant("Action::Move"), ArrayForm::Allowed, field("id", &Move::id),
            field("parentId", &Move::parent_id), field("position", &Move::position, WhenAbsent::KeepDefault));
    }
};

template <>
struct Decoder<Action> {
    static Result<Action> decode(Json const& value)
    {
        static constexpr std::array<TaggedVariant<Action>, 2> kKinds { {
            tagged<Action, Rename>("rename"),
            tagged<Action, Move>("move"),
        } };
        return decode_internally_tagged(value, "Action", "type", kKinds);
    }
};

} // namespace quorval::json

namespace {

using namespace quorval;

void decode_generic(Json const& tree)
{
    if (auto const free = json::decode<Json>(tree)) {
        // Keys given twice collapse to one; doing it again changes nothing.
        fuzz::check(json::without_duplicate_keys(*free) == *free, "a decoded free value has no key twice");
    }
    (void)json::decode<std::map<std::string, std::vector<std::optional<std::int64_t>>>>(tree);
    (void)json::decode<std::vector<std::uint8_t>>(tree);
    (void)json::decode<std::optional<double>>(tree);
    (void)json::decode<float>(tree);
    (void)json::decode<std::vector<Action>>(tree);
    (void)json::decode<Action>(tree);
    (void)json::describe(tree);
    if (tree.is_string())
        (void)json::quoted_for_message(tree.get_ref<std::string const&>());
}

void decode_records(Json const& tree)
{
    (void)universe::universe_settings_from_json(tree);
    (void)settings::decode_word_addin(tree);
    (void)db::search_args_from_json(tree);
    (void)db::paper_filter_from_json(tree);
    // Records often sit one level down, as members of a command's arguments.
    if (tree.is_object() || tree.is_array()) {
        for (auto const& member : tree) {
            (void)universe::universe_settings_from_json(member);
            (void)settings::decode_word_addin(member);
        }
    }
}

void check_attachments(std::string_view text)
{
    (void)records::parse_attachment_file(text);
    auto const parsed = records::parse_attachments_json(text);
    if (!parsed)
        return;
    auto const items = records::normalize_attachments(parsed->items);
    auto const again = records::parse_attachments_json(records::render_attachments_json(items));
    fuzz::check(again.has_value(), "written attachments.json reads back");
    fuzz::check(again->items == items, "written attachments.json reads back the same items");
}

void check_references(std::string_view text)
{
    auto const parsed = records::parse_refs_file(text);
    if (!parsed)
        return;
    auto const again = records::parse_refs_file(records::render_refs_file(*parsed));
    fuzz::check(again.has_value(), "written references.json reads back");
    fuzz::check(again->references == parsed->references, "written references.json reads back the same references");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const tree = json::parse(text);
    if (tree) {
        decode_generic(*tree);
        decode_records(*tree);
    }
    check_attachments(text);
    check_references(text);
    return 0;
}
