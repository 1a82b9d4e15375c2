/*
 * Checks that JSON text becomes C++ records and back, and pins the exact error wording. Text goes
 * through parsed() to a Json value, then decode<T> picks the Decoder or Record specialisation for
 * T, which yields the value or a message. A Decoder only reads; a Record holds one description
 * that serves both decode and encode. The specialisations must stand in quorval::json itself,
 * ahead of the tests that use them, which is why the unnamed namespace is closed and opened again
 * around them. Most tests are tables of input and expected message run through one loop.
 */
#include "base/json_record.h"
#include "base/json_write.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

// The menu state a window reports for itself, and one entry of its Export
// submenu: every rule of the record reader shows in these two.
struct MenuExportEntry {
    std::string id;
    std::string label;
};

// With each member optional, a missing key and a null both read as no value, while an empty
// container stays distinct from that.
struct MenuWindowState {
    std::optional<std::map<std::string, std::string>> shortcuts;
    std::optional<std::map<std::string, bool>> available;
    std::optional<std::map<std::string, bool>> checked;
    // Read from the key "export", which is a C++ keyword and so cannot name the member.
    std::optional<std::vector<MenuExportEntry>> export_entries;
};

// A record whose middle field has a default, so the array form's length
// message names the position of the first missing required field.
struct BatchArgs {
    std::string root_path;
    std::vector<std::string> paper_ids;
    // The initialiser does not make the field optional when reading: without
    // WhenAbsent::KeepDefault in the decoder, a missing "rebuild" is an error.
    bool rebuild = false;
    std::size_t concurrency = 4;
};

// The strict counterpart of the records above: its decoder takes neither the array form nor
// unknown keys.
struct StrictArgs {
    std::string name;
    std::optional<std::int32_t> year;
};

struct SettingsFile {
    std::optional<std::string> last_root;
    // Receives the members that match no listed field, so settings this record does not know
    // survive a read. It is an empty object, not null, when there are none.
    quorval::Json extra;
};

enum class Kind { Pdf, WebUrl, Other };

struct Rename {
    std::string id;
    std::string name;
};

struct Move {
    std::string id;
    std::optional<std::string> parent_id;
};

using Action = std::variant<Rename, Move>;

// Records described once, read and written from that one description: a
// shelf of the library, the key every shelf shares, and one entry.
struct ShelfKey {
    std::string id;
    std::optional<std::int32_t> year;

    // Needed by the round-trip tests, which compare whole records. The derived Shelf's defaulted
    // comparison calls this one for its base part.
    bool operator==(ShelfKey const&) const = default;
};

struct ShelfEntry {
    std::string paper_id;
    std::optional<std::string> note;

    bool operator==(ShelfEntry const&) const = default;
};

// Combines the cases a description has to handle: inherited fields, a default, nested records,
// containers, an optional list and a catch-all for unknown members.
struct Shelf : ShelfKey {
    std::string title;
    bool pinned = false;
    // Required when reading despite its initialiser, unlike pinned, whose description keeps the
    // default.
    double weight = 0;
    std::vector<ShelfEntry> entries;
    std::map<std::string, bool> flags;
    std::optional<std::vector<std::string>> aliases;
    quorval::Json extra;

    // Compares the base, then each member, extra included, so a null extra and an empty object
    // make two shelves unequal.
    bool operator==(Shelf const&) const = default;
};

} // namespace

namespace quorval::json {

// The order of the fields is also their position in the array form: ["bib", "BibTeX"] gives id
// "bib" and label "BibTeX". Swapping the two lines would silently swap the values of such input.
template <>
struct Decoder<MenuExportEntry> {
    static Result<MenuExportEntry> decode(Json const& value)
    {
        return decode_struct<MenuExportEntry>(value, "MenuExportEntry", ArrayForm::Allowed,
            field("id", &MenuExportEntry::id), field("label", &MenuExportEntry::label));
    }
};

// Array positions are 0 shortcuts, 1 available, 2 checked, 3 export. Entries of the last are
// decoded through Decoder<MenuExportEntry>, so each of them may again be an object or an array.
template <>
struct Decoder<MenuWindowState> {
    static Result<MenuWindowState> decode(Json const& value)
    {
        return decode_struct<MenuWindowState>(value, "MenuWindowState", ArrayForm::Allowed,
            field("shortcuts", &MenuWindowState::shortcuts), field("available", &MenuWindowState::available),
            field("checked", &MenuWindowState::checked), field("export", &MenuWindowState::export_entries));
    }
};

// Two fields keep their default when absent, and two are required. concurrency brings its own
// reader so that errors say "usize": on 64-bit Linux std::size_t is the same type as a fixed-width
// integer, so the type alone cannot choose that word.
template <>
struct Decoder<BatchArgs> {
    static Result<BatchArgs> decode(Json const& value)
    {
        return decode_struct<BatchArgs>(value, "BatchArgs", ArrayForm::Allowed, field("rootPath", &BatchArgs::root_path),
            field("paperIds", &BatchArgs::paper_ids, WhenAbsent::KeepDefault), field("rebuild", &BatchArgs::rebuild),
            field("concurrency", &BatchArgs::concurrency, WhenAbsent::KeepDefault,
                [](Json const& v) { return decode_integer<std::size_t>(v, "usize"); }));
    }
};

// The braces set both options at once; the other decoders pass just the array form and thereby
// ignore unknown keys or collect them with rest().
template <>
struct Decoder<StrictArgs> {
    static Result<StrictArgs> decode(Json const& value)
    {
        return decode_struct<StrictArgs>(value, "StrictArgs", { ArrayForm::Refused, UnknownFields::Denied },
            field("name", &StrictArgs::name), field("year", &StrictArgs::year));
    }
};

// rest() takes what no field() claims. It has no position of its own, and the array form is
// refused for this record.
template <>
struct Decoder<SettingsFile> {
    static Result<SettingsFile> decode(Json const& value)
    {
        return decode_struct<SettingsFile>(value, "SettingsFile", ArrayForm::Refused,
            field("lastRoot", &SettingsFile::last_root), rest(&SettingsFile::extra));
    }
};

template <>
struct Decoder<Kind> {
    static Result<Kind> decode(Json const& value)
    {
        // The order here is the order in which an unknown-variant message lists the accepted
        // names.
        static constexpr std::array<Variant<Kind>, 3> kKinds { {
            { "pdf", Kind::Pdf },
            { "web_url", Kind::WebUrl },
            { "other", Kind::Other },
        } };
        return decode_unit_variant(value, kKinds);
    }
};

// struct_variant changes how messages name the record: "struct variant Action::Rename" instead of
// "struct Action::Rename".
template <>
struct Decoder<Rename> {
    static Result<Rename> decode(Json const& value)
    {
        return decode_struct<Rename>(value, struct_variant("Action::Rename"), ArrayForm::Allowed,
            field("id", &Rename::id), field("name", &Rename::name));
    }
};

template <>
struct Decoder<Move> {
    static Result<Move> decode(Json const& value)
    {
        return decode_struct<Move>(value, struct_variant("Action::Move"), ArrayForm::Allowed, field("id", &Move::id),
            field("parentId", &Move::parent_id));
    }
};

// Reads the tag under "type", finds it in the table and hands the remaining members to the Decoder
// of that alternative. In the array form the first element is the tag, so ["move", "1", null]
// becomes a Move with id "1" and no parent.
template <>
struct Decoder<Action> {
    static Result<Action> decode(Json const& value)
    {
        // Each row ties a tag to one alternative of the variant; a new alternative needs a row
        // here and a Decoder of its own.
        static constexpr std::array<TaggedVariant<Action>, 2> kKinds { {
            tagged<Action, Rename>("rename"),
            tagged<Action, Move>("move"),
        } };
        return decode_internally_tagged(value, "Action", "type", kKinds);
    }
};

// A Record replaces a handwritten Decoder: decode and encode both walk this list, so the keys
// cannot differ between reading and writing.
template <>
struct Record<ShelfKey> {
    static constexpr auto description = describe<ShelfKey>("ShelfKey", ArrayForm::Allowed,
        field("id", &ShelfKey::id), field("year", &ShelfKey::year));
};

template <>
struct Record<ShelfEntry> {
    static constexpr auto description = describe<ShelfEntry>("ShelfEntry", ArrayForm::Allowed,
        field("paperId", &ShelfEntry::paper_id), field("note", &ShelfEntry::note));
};

// The base's keys stand where base<>() does, after "title": the list's order,
// not the order of the members in memory nor of the keys.
template <>
struct Record<Shelf> {
    // base<ShelfKey>() splices in the fields described for the base, giving title, id, year,
    // pinned and so on. This order decides the written key order and which missing field is
    // reported first. The array form is refused here although ShelfKey allows it on its own.
    static constexpr auto description = describe<Shelf>("Shelf", ArrayForm::Refused, field("title", &Shelf::title),
        base<ShelfKey>(), field("pinned", &Shelf::pinned, WhenAbsent::KeepDefault), field("weight", &Shelf::weight),
        field("entries", &Shelf::entries), field("flags", &Shelf::flags), field("aliases", &Shelf::aliases),
        rest(&Shelf::extra));
};

namespace {

// Uses EXPECT because the fatal ASSERT macros only work in functions returning void. On a parse
// failure the test is marked failed and goes on with a null value.
Json parsed(std::string_view text)
{
    auto result = parse(text);
    EXPECT_TRUE(result.has_value()) << text << ": " << result.error();
    return result.value_or(Json());
}

struct DescribeCase {
    std::string_view json;
    std::string_view want;
};

// A number is an integer only if it has no fraction or exponent and fits 64 bits:
// 18446744073709551615 (2^64 - 1) is one, the next number up turns into floating point. "-0" is
// floating too, since an integer would lose the sign. In strings, control characters, the no-break
// space, the combining accent and the zero-width space are escaped, while printable non-ASCII text
// stays as it is.
constexpr DescribeCase kDescribeCases[] = {
    { "null", "null" },
    { "true", "boolean `true`" },
    { "false", "boolean `false`" },
    { "5", "integer `5`" },
    { "-5", "integer `-5`" },
    { "18446744073709551615", "integer `18446744073709551615`" },
    { "1.5", "floating point `1.5`" },
    { "2.0", "floating point `2.0`" },
    { "5e0", "floating point `5.0`" },
    { "-0", "floating point `-0.0`" },
    { "1e21", "floating point `1e21`" },
    { "0.0000001", "floating point `1e-7`" },
    { "18446744073709551616", "floating point `1.8446744073709552e19`" },
    { R"("abc")", R"(string "abc")" },
    { R"("")", R"(string "")" },
    { R"("say \"hi\" \\ 'x'")", R"(string "say \"hi\" \\ 'x'")" },
    { R"("a\nb\tc\rd\u0000e\u0001f\u007f")", R"(string "a\nb\tc\rd\0e\u{1}f\u{7f}")" },
    { "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "string \"caf\xC3\xA9 \xF0\x9F\x98\x80\"" },
    { R"("no\u00a0break e\u0301 \u200b")", R"(string "no\u{a0}break e\u{301} \u{200b}")" },
    { "[]", "sequence" },
    { "[1]", "sequence" },
    { "{}", "map" },
};

TEST(JsonDescribe, NamesEveryKindOfValue)
{
    for (auto const& c : kDescribeCases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(describe(parsed(c.json)), c.want);
    }
}

// The list of choices changes form with its length: none says that there are none, one is named
// alone, two are joined by "or", and three or more follow "one of". The messages are compared as
// whole strings, so a change in punctuation fails here.
TEST(JsonMessages, UseTheFixedWording)
{
    std::array<std::string_view, 3> const three { "pdf", "web_url", "other" };
    std::array<std::string_view, 2> const two { "zotero", "local" };
    std::array<std::string_view, 1> const one { "id" };

    EXPECT_EQ(invalid_type(Json(nullptr), "a string"), "invalid type: null, expected a string");
    EXPECT_EQ(invalid_value(Json(-1), "u32"), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(invalid_length(3, "struct X with 4 elements"), "invalid length 3, expected struct X with 4 elements");
    EXPECT_EQ(missing_field("rootPath"), "missing field `rootPath`");
    EXPECT_EQ(duplicate_field("epo"), "duplicate field `epo`");
    EXPECT_EQ(unknown_variant("docx2", three), "unknown variant `docx2`, expected one of `pdf`, `web_url`, `other`");
    EXPECT_EQ(unknown_variant("both", two), "unknown variant `both`, expected `zotero` or `local`");
    EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `id`");
    EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
    EXPECT_EQ(unknown_field("nmae", three), "unknown field `nmae`, expected one of `pdf`, `web_url`, `other`");
    EXPECT_EQ(unknown_field("nmae", one), "unknown field `nmae`, expected `id`");
    EXPECT_EQ(unknown_field("nmae", {}), "unknown field `nmae`, there are no fields");
}

struct ScalarCase {
    std::string_view json;
    std::string_view want_error; // Empty: decodes.
};

// T has to be given by the caller, as nothing in the arguments reveals it. A row that decodes when
// it should fail ends this helper through ASSERT, skipping the remaining rows, but the calling
// test continues with its next table.
template <class T>
void expect_scalar_cases(std::span<ScalarCase const> cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const result = decode<T>(parsed(c.json));
        if (c.want_error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.want_error);
        }
    }
}

TEST(JsonDecodeScalars, IntegersCheckTypeThenRange)
{
    // Two different errors are told apart: an integer outside 0 to 4294967295 is an invalid value,
    // anything that is not an integer is an invalid type. 5.0 counts as the second although its
    // value would fit.
    constexpr ScalarCase kU32[] = {
        { "0", "" },
        { "4294967295", "" },
        { "4294967296", "invalid value: integer `4294967296`, expected u32" },
        { "-1", "invalid value: integer `-1`, expected u32" },
        { "5.0", "invalid type: floating point `5.0`, expected u32" },
        { "5e0", "invalid type: floating point `5.0`, expected u32" },
        { R"("5")", R"(invalid type: string "5", expected u32)" },
        { "null", "invalid type: null, expected u32" },
    };
    expect_scalar_cases<std::uint32_t>(kU32);

    constexpr ScalarCase kI32[] = {
        { "-2147483648", "" },
        { "2147483647", "" },
        { "2147483648", "invalid value: integer `2147483648`, expected i32" },
        { "-2147483649", "invalid value: integer `-2147483649`, expected i32" },
    };
    expect_scalar_cases<std::int32_t>(kI32);

    // 9223372036854775808 (2^63) still parses as an integer and fails on range.
    // 18446744073709551616 (2^64) has already become floating point in the parser, so it fails on
    // type instead.
    constexpr ScalarCase kI64[] = {
        { "9223372036854775807", "" },
        { "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64" },
        { "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected i64" },
        { "true", "invalid type: boolean `true`, expected i64" },
    };
    expect_scalar_cases<std::int64_t>(kI64);

    constexpr ScalarCase kSmall[] = {
        { "255", "" },
        { "256", "invalid value: integer `256`, expected u8" },
    };
    expect_scalar_cases<std::uint8_t>(kSmall);
    EXPECT_EQ(decode<std::int8_t>(Json(-129)).error(), "invalid value: integer `-129`, expected i8");
    EXPECT_EQ(decode<std::uint16_t>(Json(65535)).value(), 65535);
    // The name passed in replaces the one derived from the type, which is what BatchArgs relies on
    // for concurrency.
    EXPECT_EQ(decode_integer<std::size_t>(Json(-1), "usize").error(), "invalid value: integer `-1`, expected usize");
}

TEST(JsonDecodeScalars, OtherScalarsNameTheirType)
{
    // No conversion takes place: neither 0 nor the text "true" stands in for a boolean.
    constexpr ScalarCase kBool[] = {
        { "true", "" },
        { "0", "invalid type: integer `0`, expected a boolean" },
        { R"("true")", R"(invalid type: string "true", expected a boolean)" },
        { "null", "invalid type: null, expected a boolean" },
    };
    expect_scalar_cases<bool>(kBool);

    constexpr ScalarCase kString[] = {
        { R"("")", "" },
        { "null", "invalid type: null, expected a string" },
        { "[]", "invalid type: sequence, expected a string" },
        { "{}", "invalid type: map, expected a string" },
    };
    expect_scalar_cases<std::string>(kString);

    // Integers are accepted where a double is wanted, even 2^64 - 1, which a double can only
    // approximate. The reverse, 5.0 for an integer, is refused above.
    constexpr ScalarCase kDouble[] = {
        { "1.5", "" },
        { "-3", "" },
        { "18446744073709551615", "" },
        { R"("1.5")", R"(invalid type: string "1.5", expected f64)" },
    };
    expect_scalar_cases<double>(kDouble);
    EXPECT_EQ(decode<double>(parsed("-3")).value(), -3.0);
    EXPECT_EQ(decode<float>(parsed("0.5")).value(), 0.5f);
    EXPECT_EQ(decode<float>(parsed("null")).error(), "invalid type: null, expected f32");
}

TEST(JsonDecodeContainers, OptionalVectorMapAndFreeValues)
{
    EXPECT_EQ(decode<std::optional<std::string>>(parsed("null")).value(), std::nullopt);
    EXPECT_EQ(decode<std::optional<std::string>>(parsed(R"("x")")).value(), "x");
    // A value that is not null goes to the inner type's reader, so the message names a string and
    // says nothing of null being allowed.
    EXPECT_EQ(decode<std::optional<std::string>>(parsed("1")).error(), "invalid type: integer `1`, expected a string");

    EXPECT_EQ(decode<std::vector<std::string>>(parsed(R"(["a","b"])")).value(), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(decode<std::vector<std::string>>(parsed(R"({"a":1})")).error(), "invalid type: map, expected a sequence");
    // Reading stops at the first bad element: 7 is reported and the null after it is never
    // reached.
    EXPECT_EQ(decode<std::vector<std::string>>(parsed(R"(["a",7,null])")).error(),
        "invalid type: integer `7`, expected a string");

    using Flags = std::map<std::string, bool>;
    // Keys of a map are data, so a repeated one is no error and the last value wins: "b" ends up
    // false. A repeated field of a record is refused instead.
    EXPECT_EQ(decode<Flags>(parsed(R"({"b":true,"a":false,"b":false})")).value(), (Flags { { "a", false }, { "b", false } }));
    EXPECT_EQ(decode<Flags>(parsed("[]")).error(), "invalid type: sequence, expected a map");
    // Values are read in key order: of two bad values the smaller key's is reported.
    EXPECT_EQ(decode<Flags>(parsed(R"({"z":1,"a":"no"})")).error(), R"(invalid type: string "no", expected a boolean)");

    // A free value is taken as it is, with the last of two equal keys kept: the first "x" and the
    // list inside it are gone from the dump.
    auto const free_value = decode<Json>(parsed(R"({"x":[{"k":1,"k":2}],"x":{"y":null}})"));
    ASSERT_TRUE(free_value.has_value());
    EXPECT_EQ(free_value->dump(), R"({"x":{"y":null}})");
}

TEST(JsonValues, FindMemberTakesTheLastOccurrence)
{
    // The later "args" wins even with another key between the two. An absent key and a value that
    // is no object both give a null pointer, so callers must check before dereferencing.
    Json const value = parsed(R"({"args":1,"other":2,"args":{"rootPath":"r"}})");
    ASSERT_NE(find_member(value, "args"), nullptr);
    EXPECT_EQ(find_member(value, "args")->dump(), R"({"rootPath":"r"})");
    EXPECT_EQ(find_member(value, "missing"), nullptr);
    EXPECT_EQ(find_member(Json::array(), "args"), nullptr);
}

// Holds an input and the message expected for it. Unlike ScalarCase, it is used for inputs that
// must fail, whatever the record type.
struct MenuCase {
    std::string_view json;
    std::string_view want_error;
};

// In the array form each element is decoded in turn. [{}, {}, {}] runs out at position 3, hence
// "length 3". With five elements, [{}, {}, {}, [], 5] decodes its four fields first and only then
// finds one too many, whereas [1, 2, 3, 4, 5] already fails on the type of its first element.
// Optional fields still need their place in an array, where null stands for no value; in an object
// they may simply be left out.
constexpr MenuCase kMenuFailures[] = {
    // Array form: elements are read before the length is judged.
    { R"([{}, {}, {}])", "invalid length 3, expected struct MenuWindowState with 4 elements" },
    { R"([])", "invalid length 0, expected struct MenuWindowState with 4 elements" },
    { R"([{}, {}, {}, [], 5])", "invalid length 5, expected fewer elements in array" },
    { R"([{}, {}, {}, 5, 5])", "invalid type: integer `5`, expected a sequence" },
    { R"([1])", "invalid type: integer `1`, expected a map" },
    { R"([1, 2, 3, 4, 5])", "invalid type: integer `1`, expected a map" },
    { R"([null, 1])", "invalid type: integer `1`, expected a map" },
    // Neither object nor array.
    { "null", "invalid type: null, expected struct MenuWindowState" },
    { "true", "invalid type: boolean `true`, expected struct MenuWindowState" },
    { R"("state")", R"(invalid type: string "state", expected struct MenuWindowState)" },
    { "2.5", "invalid type: floating point `2.5`, expected struct MenuWindowState" },
    // Field values of the wrong kind.
    { R"({"shortcuts": []})", "invalid type: sequence, expected a map" },
    { R"({"shortcuts": {"file.open": 1}})", "invalid type: integer `1`, expected a string" },
    { R"({"available": {"file.open": "yes"}})", R"(invalid type: string "yes", expected a boolean)" },
    { R"({"checked": {"view.grid": null}})", "invalid type: null, expected a boolean" },
    { R"({"export": {}})", "invalid type: map, expected a sequence" },
    { R"({"export": [5]})", "invalid type: integer `5`, expected struct MenuExportEntry" },
    { R"({"export": [{"id": 1, "label": "x"}]})", "invalid type: integer `1`, expected a string" },
    // Entries.
    { R"({"export": [{}]})", "missing field `id`" },
    { R"({"export": [{"label": "PDF"}]})", "missing field `id`" },
    { R"({"export": [{"id": "pdf"}]})", "missing field `label`" },
    { R"({"export": [["pdf"]]})", "invalid length 1, expected struct MenuExportEntry with 2 elements" },
    { R"({"export": [["pdf", "PDF", "x"]]})", "invalid length 3, expected fewer elements in array" },
    // A known key given twice.
    { R"({"checked": {}, "checked": {}})", "duplicate field `checked`" },
    { R"({"export": [{"id": "a", "label": "b", "id": "c"}]})", "duplicate field `id`" },
    // Of two faulty members, the one with the smaller key is reported.
    { R"({"shortcuts": 1, "available": 2})", "invalid type: integer `2`, expected a map" },
};

TEST(JsonDecodeStruct, MenuWindowStateFailuresUseTheReaderMessages)
{
    for (auto const& c : kMenuFailures) {
        SCOPED_TRACE(c.json);
        // The trace names the input text, since several rows expect the same message.
        auto const result = decode<MenuWindowState>(parsed(c.json));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want_error);
    }
}

TEST(JsonDecodeStruct, MenuWindowStateObjectAndArrayFormsReadAlike)
{
    // The object form carries the extra keys "unknown" and "icon", which must be ignored, and
    // mixes an object entry with an array entry in one list. Both forms must lead to the same
    // state.
    std::string_view const forms[] = {
        R"({"export": [{"id": "pdf", "label": "PDF", "icon": "x"}, ["bib", "BibTeX"]],
            "shortcuts": {"file.open": "Ctrl+O"}, "available": {"file.open": true},
            "checked": {"view.grid": false}, "unknown": [1, 2]})",
        R"([{"file.open": "Ctrl+O"}, {"file.open": true}, {"view.grid": false},
            [{"id": "pdf", "label": "PDF"}, ["bib", "BibTeX"]]])",
    };
    for (auto const form : forms) {
        SCOPED_TRACE(form);
        auto const state = decode<MenuWindowState>(parsed(form));
        ASSERT_TRUE(state.has_value()) << state.error();
        EXPECT_EQ(state->shortcuts, (std::map<std::string, std::string> { { "file.open", "Ctrl+O" } }));
        EXPECT_EQ(state->available, (std::map<std::string, bool> { { "file.open", true } }));
        EXPECT_EQ(state->checked, (std::map<std::string, bool> { { "view.grid", false } }));
        ASSERT_TRUE(state->export_entries.has_value());
        // Fatal, because the lines below index both entries and would read past the end of a
        // shorter list.
        ASSERT_EQ(state->export_entries->size(), 2u);
        EXPECT_EQ((*state->export_entries)[0].id, "pdf");
        EXPECT_EQ((*state->export_entries)[1].label, "BibTeX");
    }
}

TEST(JsonDecodeStruct, MenuWindowStateFieldsNotGivenStayEmpty)
{
    // Three ways to give nothing: leaving keys out, filling all four array places with null, and
    // an explicit null beside an unknown key.
    for (std::string_view const form : { "{}", "[null, null, null, null]", R"({"shortcuts": null, "x": 1})" }) {
        SCOPED_TRACE(form);
        auto const state = decode<MenuWindowState>(parsed(form));
        ASSERT_TRUE(state.has_value()) << state.error();
        EXPECT_FALSE(state->shortcuts || state->available || state->checked || state->export_entries);
    }
    // An empty list is a value in its own right and must not collapse into "not given".
    auto const emptied = decode<MenuWindowState>(parsed(R"({"export": []})"));
    ASSERT_TRUE(emptied.has_value());
    ASSERT_TRUE(emptied->export_entries.has_value());
    EXPECT_TRUE(emptied->export_entries->empty());
}

TEST(JsonDecodeStruct, DefaultsFillAbsentFieldsAndArrayLengthNamesThePosition)
{
    // Leaving out paperIds and concurrency keeps the values from the member initialisers, here an
    // empty list and 4.
    auto const defaults = decode<BatchArgs>(parsed(R"({"rootPath": "/u", "rebuild": true})"));
    ASSERT_TRUE(defaults.has_value()) << defaults.error();
    EXPECT_TRUE(defaults->paper_ids.empty());
    EXPECT_EQ(defaults->concurrency, 4u);

    // An array may stop early if the fields it leaves out keep their defaults: three elements are
    // enough, since only concurrency is missing.
    auto const short_array = decode<BatchArgs>(parsed(R"(["/u", ["p1"], true])"));
    ASSERT_TRUE(short_array.has_value()) << short_array.error();
    EXPECT_EQ(short_array->paper_ids, std::vector<std::string> { "p1" });
    EXPECT_EQ(short_array->concurrency, 4u);

    // The reported length is the position of the first missing required field, not the number of
    // elements. For ["/u"], position 1 (paperIds) falls back to its default and position 2
    // (rebuild) cannot, so the message says 2. In an object, null does not count as absent:
    // "paperIds": null is read as a list and fails.
    MenuCase const failures[] = {
        { R"(["/u"])", "invalid length 2, expected struct BatchArgs with 4 elements" },
        { R"([])", "invalid length 0, expected struct BatchArgs with 4 elements" },
        { R"(["/u", [], true, 2, 0])", "invalid length 5, expected fewer elements in array" },
        { R"({"rootPath": "/u"})", "missing field `rebuild`" },
        { R"({"rebuild": true})", "missing field `rootPath`" },
        { R"({"rootPath": "/u", "rebuild": true, "concurrency": -1})", "invalid value: integer `-1`, expected usize" },
        { R"({"rootPath": "/u", "rebuild": true, "concurrency": 2.0})",
            "invalid type: floating point `2.0`, expected usize" },
        { R"({"rootPath": "/u", "rebuild": true, "paperIds": null})", "invalid type: null, expected a sequence" },
    };
    for (auto const& c : failures) {
        SCOPED_TRACE(c.json);
        auto const result = decode<BatchArgs>(parsed(c.json));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want_error);
    }
}

TEST(JsonDecodeStruct, RecordsCanRefuseArraysAndUnknownKeys)
{
    // Denying unknown keys turns a misspelt "yaer" into an error that lists the valid names, where
    // the lenient records would read on as if no year had been given.
    MenuCase const cases[] = {
        { R"(["n", 2020])", "invalid type: sequence, expected struct StrictArgs" },
        { R"({"name": "n", "yaer": 2020})", "unknown field `yaer`, expected `name` or `year`" },
        { R"({"name": "n", "year": 2147483648})", "invalid value: integer `2147483648`, expected i32" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const result = decode<StrictArgs>(parsed(c.json));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want_error);
    }
    // Strictness concerns keys only: an optional field may still be null, and the members may come
    // in any order.
    auto const ok = decode<StrictArgs>(parsed(R"({"year": null, "name": "n"})"));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->year, std::nullopt);
}

TEST(JsonDecodeStruct, RestCollectsUnknownKeysWithTheirLastValue)
{
    // Unknown members are kept whole, nested objects included. A repeated unknown key keeps its
    // last value, so "x" is 2, while a repeated known key is refused as the next check shows.
    auto const file = decode<SettingsFile>(parsed(R"({"wordAddin": {"b": 1}, "lastRoot": null, "x": 1, "x": 2})"));
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->last_root, std::nullopt);
    EXPECT_EQ(file->extra.dump(), R"({"wordAddin":{"b":1},"x":2})");

    EXPECT_EQ(decode<SettingsFile>(parsed(R"({"lastRoot": "a", "lastRoot": "b"})")).error(), "duplicate field `lastRoot`");
    EXPECT_EQ(decode<SettingsFile>(parsed("[]")).error(), "invalid type: sequence, expected struct SettingsFile");
    // With nothing left over, extra is an empty object. Code that adds members to it or compares
    // it can count on that after a read.
    EXPECT_EQ(decode<SettingsFile>(parsed("{}"))->extra, Json::object());
}

TEST(JsonDecodeEnum, UnitVariantsByName)
{
    // A variant is given as its name or as an object with that name as the single key and null as
    // its value. Names are matched exactly, so "PDF" is unknown. More than one key is an error
    // even if each is a valid name.
    ScalarCase const cases[] = {
        { R"("pdf")", "" },
        { R"({"web_url": null})", "" },
        { R"("PDF")", "unknown variant `PDF`, expected one of `pdf`, `web_url`, `other`" },
        { "5", "invalid type: integer `5`, expected string or map" },
        { "null", "invalid type: null, expected string or map" },
        { R"({"pdf": 1})", "invalid type: integer `1`, expected unit" },
        { R"({"pdf": null, "other": null})", "invalid value: map, expected map with a single key" },
    };
    expect_scalar_cases<Kind>(cases);
    EXPECT_EQ(decode<Kind>(parsed(R"("web_url")")).value(), Kind::WebUrl);
}

TEST(JsonDecodeEnum, InternallyTaggedUnionPicksTheKindByItsTag)
{
    // The tag need not come first in an object, and the unknown "extra" is ignored because
    // Rename's decoder does not deny unknown keys.
    auto const rename = decode<Action>(parsed(R"({"name": "N", "type": "rename", "id": "1", "extra": 0})"));
    ASSERT_TRUE(rename.has_value()) << rename.error();
    ASSERT_TRUE(std::holds_alternative<Rename>(*rename));
    EXPECT_EQ(std::get<Rename>(*rename).name, "N");

    // The tag takes the first element, and the rest fill Move's fields in their listed order.
    auto const move = decode<Action>(parsed(R"(["move", "1", null])"));
    ASSERT_TRUE(move.has_value()) << move.error();
    EXPECT_EQ(std::get<Move>(*move).parent_id, std::nullopt);

    // The choice of kind comes before its fields are read: {"id": 5, "type": "nope"} complains
    // about the tag, and only with a valid "rename" does the same id fail as no string. Array
    // lengths are counted after the tag is taken off, so ["move", "1"] has length 1 and ["rename",
    // "1", "N", "x"] has length 3. An empty array has no tag at all and reports the missing field.
    MenuCase const failures[] = {
        { "5", "invalid type: integer `5`, expected internally tagged enum Action" },
        { "{}", "missing field `type`" },
        { "[]", "missing field `type`" },
        { R"({"id": 5})", "missing field `type`" },
        { R"({"type": 1})", "invalid type: integer `1`, expected variant identifier" },
        { R"({"type": "Rename"})", "unknown variant `Rename`, expected `rename` or `move`" },
        { R"({"type": "move", "type": "move", "id": "1"})", "duplicate field `type`" },
        // The tag is reached before "zeta", whose value is never examined.
        { R"({"zeta": 1, "type": "nope"})", "unknown variant `nope`, expected `rename` or `move`" },
        // Members before the tag in key order are set aside, not read.
        { R"({"id": 5, "type": "nope"})", "unknown variant `nope`, expected `rename` or `move`" },
        { R"({"id": 5, "type": "rename"})", "invalid type: integer `5`, expected a string" },
        { R"({"type": "rename", "id": "1"})", "missing field `name`" },
        { R"({"type": "move"})", "missing field `id`" },
        { R"(["move", "1"])", "invalid length 1, expected struct variant Action::Move with 2 elements" },
        { R"(["rename", "1", "N", "x"])", "invalid length 3, expected 2 elements in sequence" },
        { "5.5", "invalid type: floating point `5.5`, expected internally tagged enum Action" },
    };
    for (auto const& c : failures) {
        SCOPED_TRACE(c.json);
        auto const result = decode<Action>(parsed(c.json));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want_error);
    }
}

TEST(JsonDecodeEnum, RecordsInsideATaggedKindReportExtraElementsAsBuffered)
{
    // A single-alternative union is enough here, since what matters is that the nested entry is
    // read from inside a tagged value.
    struct Holder {
        std::string id;
        MenuExportEntry entry;
    };
    using HolderUnion = std::variant<Holder>;
    // Local types cannot get a Decoder specialisation inside a function body, so a static function
    // with the same signature stands in and goes into the table as a plain pointer.
    struct HolderDecoder {
        static Result<HolderUnion> decode(Json const& rest)
        {
            // The entry field still goes through Decoder<MenuExportEntry>, the same one used
            // outside the union; only the surroundings change the message.
            auto holder = decode_struct<Holder>(rest, struct_variant("U::Holder"), ArrayForm::Allowed,
                field("id", &Holder::id), field("entry", &Holder::entry));
            if (!holder) {
                return std::unexpected(holder.error());
            }
            // Wraps the record in the union type, because every row of a table must return the
            // same result type.
            return HolderUnion(*holder);
        }
    };
    // The row is written out by hand because tagged<>() is given only a union and an alternative,
    // with no place for this decoder function.
    std::array<TaggedVariant<HolderUnion>, 1> const kinds { { { "holder", &HolderDecoder::decode } } };

    // The entry has three elements for two fields. Within a tagged union the message states the
    // expected count, whereas the plain reading below says "fewer elements in array".
    auto const nested = decode_internally_tagged(parsed(R"({"type": "holder", "id": "h", "entry": ["a", "b", "c"]})"),
        "U", "type", kinds);
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error(), "invalid length 3, expected 2 elements in sequence");

    // Outside a tagged union the same record reads as a plain value again.
    EXPECT_EQ(decode<MenuExportEntry>(parsed(R"(["a", "b", "c"])")).error(),
        "invalid length 3, expected fewer elements in array");
}

// The inherited part is assigned through a cast to the base, which moves id and year in one step.
// extra is set to an empty object because that is what a read yields; a default Json is null and
// would make the round-trip comparison fail.
Shelf make_shelf(ShelfKey key, std::string title)
{
    Shelf shelf;
    static_cast<ShelfKey&>(shelf) = std::move(key);
    shelf.title = std::move(title);
    shelf.extra = Json::object();
    return shelf;
}

TEST(JsonEncodeStruct, DescribedRecordsRoundTripInTheirListsKeyOrder)
{
    // Keeps the record beside its text, so the same row serves both directions: encoding must give
    // the text, and decoding the text must give the record.
    struct Case {
        char const* name;
        Shelf shelf;
        std::string_view want;
    };
    Shelf full = make_shelf({ "s1", 2024 }, "Reading");
    full.pinned = true;
    full.weight = 0.5;
    full.entries = { { "p1", "first" }, { "p2", std::nullopt } };
    // Given out of order on purpose: std::map sorts its keys, so "a" is written before "b".
    full.flags = { { "b", true }, { "a", false } };
    full.aliases = std::vector<std::string> { "to-read", "" };
    // Kept members come back in ascending key order, as the reader visits them.
    full.extra = Json::object({ { "colour", Json::array({ nullptr }) }, { "zeta", 1 } });

    // The second case shows that no field is left out when empty: an optional becomes null, a list
    // [] and a map {}. A zero weight is written as 0.0, keeping its floating-point form.
    Case const cases[] = {
        { "every value given", full,
            R"({"title":"Reading","id":"s1","year":2024,"pinned":true,"weight":0.5,)"
            R"("entries":[{"paperId":"p1","note":"first"},{"paperId":"p2","note":null}],)"
            R"("flags":{"a":false,"b":true},"aliases":["to-read",""],"colour":[null],"zeta":1})" },
        { "absent values are null, empty lists []", make_shelf({ "", std::nullopt }, ""),
            R"({"title":"","id":"","year":null,"pinned":false,"weight":0.0,"entries":[],"flags":{},)"
            R"("aliases":null})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const encoded = encode(c.shelf);
        EXPECT_EQ(to_compact(encoded), c.want);
        // Reading the text back gives the record again.
        auto const decoded = decode<Shelf>(parsed(c.want));
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, c.shelf);
    }
}

// A record its owner gives up (an rvalue) has its texts and kept members
// moved into the JSON instead of copied: the JSON is the same.
TEST(JsonEncodeStruct, ARecordGivenUpWritesWhatAKeptOneDoes)
{
    // Strings past the small-string size live on the heap, so moving them really hands over the
    // buffer. Short ones are copied either way and would not show a text taken too early.
    Shelf full = make_shelf({ "a shelf id longer than a short string", 2024 }, "A title longer than a short string");
    full.entries = { { "p1", "a note longer than a short string" }, { "p2", std::nullopt } };
    full.aliases = std::vector<std::string> { "to-read" };
    full.extra = Json::object({ { "colour", Json::array({ "a kept text longer than a short string" }) } });
    // Encoded from an lvalue first, which leaves full intact; it is copied again for each of the
    // two moves below.
    auto const kept = to_compact(encode(full));
    // A separate copy is given up each time, since a moved-from record may no longer be read.
    Shelf given = full;
    EXPECT_EQ(to_compact(encode(std::move(given))), kept);
    Shelf tagged = full;
    auto const written = to_compact(encode_internally_tagged("kind", "shelf", std::move(tagged)));
    // The tag comes first and the record's members follow in the same object. substr(1) drops the
    // opening brace of the plain encoding, so {"title":... continues after the "kind" member.
    EXPECT_EQ(written, R"({"kind":"shelf",)" + kept.substr(1));
}

TEST(JsonEncodeStruct, KeptMembersNeverRepeatAField)
{
    Shelf shelf = make_shelf({ "s1", std::nullopt }, "Kept");
    // "title" and "id" clash with described fields, one the record's own and one inherited. Both
    // stale values are dropped in favour of the members' values, while "other" is kept.
    shelf.extra = Json::object({ { "title", "stale" }, { "id", 5 }, { "other", true } });
    EXPECT_EQ(to_compact(encode(shelf)),
        R"({"title":"Kept","id":"s1","year":null,"pinned":false,"weight":0.0,"entries":[],"flags":{},)"
        R"("aliases":null,"other":true})");
    // A record built without reading holds null where the kept members go.
    shelf.extra = Json();
    // The eight are title, id, year, pinned, weight, entries, flags and aliases; a null extra adds
    // nothing and is no error.
    EXPECT_EQ(encode(shelf).size(), 8u);
}

TEST(JsonDecodeStruct, DescribedRecordsReadWithTheReaderMessages)
{
    // Missing fields are judged in list order, skipping optional ones and those with defaults:
    // after title comes id, and once both are given the next required one is weight, as year may
    // be absent and pinned keeps its default. Faulty values are reported ahead of missing fields,
    // so {"year": 1.5} fails on the type. The nested ["p1"] is too short although note is
    // optional, because the array form needs a place for it.
    MenuCase const cases[] = {
        // The base's fields count in declared order, at the base's place.
        { R"({"title": "t"})", "missing field `id`" },
        { R"({"id": "s", "title": "t"})", "missing field `weight`" },
        { R"({"id": "s", "title": "t", "id": "u"})", "duplicate field `id`" },
        { R"({"year": 1.5})", "invalid type: floating point `1.5`, expected i32" },
        { R"(["t", "s"])", "invalid type: sequence, expected struct Shelf" },
        { R"({"title": "t", "id": "s", "weight": 1, "entries": [["p1"]]})",
            "invalid length 1, expected struct ShelfEntry with 2 elements" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const result = decode<Shelf>(parsed(c.json));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want_error);
    }
    // The base read on its own follows its own description, so the array form that Shelf refuses
    // is accepted here.
    auto const key = decode<ShelfKey>(parsed(R"(["s", null])"));
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(*key, (ShelfKey { "s", std::nullopt }));
}

TEST(JsonEncodeValues, ScalarsAndContainersWriteTheirJsonForm)
{
    struct Case {
        char const* name;
        Json encoded;
        std::string_view want;
    };
    // Covers the edges of the scalar writers: the largest unsigned 64-bit value must not turn into
    // floating point, and a quote inside a string must be escaped. The map comes out sorted by
    // key, while a free value keeps the order it was parsed in, "z" before "a".
    Case const cases[] = {
        { "u64 max", encode(std::uint64_t { 18446744073709551615u }), "18446744073709551615" },
        { "i8", encode(std::int8_t { -128 }), "-128" },
        { "f32", encode(0.5f), "0.5" },
        { "string", encode(std::string("a\"b")), R"("a\"b")" },
        { "no value", encode(std::optional<bool>()), "null" },
        { "nested lists", encode(std::vector<std::vector<std::int32_t>> { {}, { 1, 2 } }), "[[],[1,2]]" },
        { "map in key order", encode(std::map<std::string, std::optional<double>> { { "b", 1.5 }, { "a", {} } }),
            R"({"a":null,"b":1.5})" },
        { "free value", encode(parsed(R"({"z":1,"a":[true]})")), R"({"z":1,"a":[true]})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_compact(c.encoded), c.want);
    }
    // 0.1f has no exact binary form, so this shows that a float written to JSON and read back is
    // the identical float, not just a near one.
    EXPECT_EQ(decode<float>(encode(0.1f)).value(), 0.1f);
}

} // namespace
} // namespace quorval::json
