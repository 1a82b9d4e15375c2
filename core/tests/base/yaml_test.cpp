#include <gtest/gtest.h>

#include "base/yaml.h"

#include <fmt/core.h>

#include <cmath>
#include <limits>

using namespace quorval;
using namespace quorval::yaml;

namespace {

std::vector<std::string> keys_of(Node const& mapping)
{
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < mapping.entry_count(); ++i) {
        keys.push_back(mapping.key(i).text());
    }
    return keys;
}

TEST(YamlParse, KeepsKeyOrderTextAndStyleOfEveryScalar)
{
    auto const doc = parse("zeta: 2101.00010\n"
                           "alpha: 'single'\n"
                           "mid: \"dou\\\"ble\"\n"
                           "lit: |\n  line one\n  line two\n"
                           "fold: >\n  a\n  b\n"
                           "empty:\n"
                           "list: [1, two]\n");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    ASSERT_TRUE(doc->is_mapping());
    EXPECT_EQ(keys_of(*doc), (std::vector<std::string> { "zeta", "alpha", "mid", "lit", "fold", "empty", "list" }));

    struct Want {
        std::string_view key;
        std::string_view text;
        ScalarStyle style;
    };
    Want const wants[] = {
        { "zeta", "2101.00010", ScalarStyle::Plain },
        { "alpha", "single", ScalarStyle::SingleQuoted },
        { "mid", "dou\"ble", ScalarStyle::DoubleQuoted },
        { "lit", "line one\nline two\n", ScalarStyle::Literal },
        { "fold", "a b\n", ScalarStyle::Folded },
        { "empty", "", ScalarStyle::Plain },
    };
    for (auto const& want : wants) {
        SCOPED_TRACE(want.key);
        auto const* value = doc->find(want.key);
        ASSERT_NE(value, nullptr);
        EXPECT_TRUE(value->is_scalar());
        EXPECT_EQ(value->text(), want.text);
        EXPECT_EQ(value->style(), want.style);
    }
    auto const* list = doc->find("list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->items().size(), 2u);
    EXPECT_EQ(list->items()[1].text(), "two");
    EXPECT_EQ(doc->find("lit")->start().line, 4u);
}

TEST(YamlParse, EmptyStreamIsNull)
{
    for (std::string_view text : { "", "# only a comment\n", "---\n", "  \n\n" }) {
        SCOPED_TRACE(text);
        auto const doc = parse(text);
        ASSERT_TRUE(doc.has_value()) << doc.error();
        EXPECT_EQ(scalar_type(*doc), ScalarType::Null);
    }
}

TEST(YamlParse, ReportsLibyamlProblemWithLineAndColumn)
{
    auto const doc = parse("title: a\nbad: x: y\n");
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error(), "mapping values are not allowed in this context at line 2 column 7");

    auto const unclosed = parse("a: [1, 2\n");
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_NE(unclosed.error().find("while parsing a flow sequence at line 1 column 4"), std::string::npos)
        << unclosed.error();
}

TEST(YamlParse, RefusesDuplicateKeysUnlessAskedToKeepThem)
{
    std::string_view const text = "title: a\nauthors: []\ntitle: b\n";
    auto const refused = parse(text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "duplicate key \"title\" at line 3 column 1");

    auto const kept = parse(text, { .duplicate_keys = DuplicateKeys::Kept });
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(keys_of(*kept), (std::vector<std::string> { "title", "authors", "title" }));
}

TEST(YamlParse, KeysDifferingOnlyInTypeAreNotDuplicates)
{
    // 1 is an integer and '1' a string; a nested mapping key is compared whole.
    auto const doc = parse("1: a\n'1': b\n? {x: 1}\n: c\n? {x: 2}\n: d\n");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->entry_count(), 4u);
    EXPECT_FALSE(parse("? {x: 1}\n: c\n? {x: 1}\n: d\n").has_value());
    // A custom tag makes a key something other than the string.
    auto const tagged = parse("!x a: 1\n!y a: 2\na: 3\n");
    ASSERT_TRUE(tagged.has_value()) << tagged.error();
    EXPECT_EQ(tagged->entry_count(), 3u);
}

TEST(YamlParse, KeysOfOneTypeAndTextAreDuplicatesHoweverTheyAreWritten)
{
    // A string key is the same key plain, quoted, tagged as a string or as a
    // block scalar; the writer may unquote it, so a second one would not read
    // back either.
    constexpr std::string_view kTexts[] = {
        "a: 1\n\"a\": 2\n",
        "'title': A\ntitle: B\n",
        "? |-\n  k\n: 1\nk: 2\n",
        "a: 1\n!!str a: 2\n",
        "! 12: 1\n'12': 2\n",
        "!!int 12: 1\n12: 2\n",
        "? !local a\n: 1\n? !local 'a'\n: 2\n",
        "? [x, \"y\"]\n: 1\n? ['x', y]\n: 2\n",
    };
    for (auto const text : kTexts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse(text).has_value());
        auto const kept = parse(text, { .duplicate_keys = DuplicateKeys::Kept });
        ASSERT_TRUE(kept.has_value()) << kept.error();
        EXPECT_EQ(kept->entry_count(), 2u);
        EXPECT_EQ(kept->key(0), kept->key(1));
    }
}

TEST(YamlParse, KeepsTagsBesideTheirContent)
{
    auto const doc = parse("a: !!str 12\nb: !local {x: 1}\nc: ! 12\n");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    auto const& a = *doc->find("a");
    EXPECT_EQ(a.tag(), "tag:yaml.org,2002:str");
    EXPECT_FALSE(a.has_custom_tag());
    EXPECT_EQ(scalar_type(a), ScalarType::String);

    auto const& b = *doc->find("b");
    EXPECT_EQ(b.tag(), "!local");
    EXPECT_TRUE(b.has_custom_tag());
    ASSERT_TRUE(b.is_mapping());
    EXPECT_EQ(b.find("x")->text(), "1");

    EXPECT_EQ(scalar_type(*doc->find("c")), ScalarType::String);
}

TEST(YamlParse, ExpandsAliasesIntoCopies)
{
    auto const doc = parse("base: &b {x: 1, y: [2]}\ncopy: *b\nname: &n paper\nagain: *n\n");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(*doc->find("copy"), *doc->find("base"));
    EXPECT_EQ(doc->find("again")->text(), "paper");
}

TEST(YamlParse, RefusesUnknownAndSelfReferencingAnchors)
{
    auto const unknown = parse("a: *nowhere\n");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "unknown anchor \"nowhere\" at line 1 column 4");
    EXPECT_FALSE(parse("a: &loop [1, *loop]\n").has_value());
}

/// Each level lists the previous one ten times: 10^levels leaves.
std::string alias_bomb(int levels)
{
    std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c < 'a' + levels; ++c) {
        text += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c,
            static_cast<char>(c - 1));
    }
    return text;
}

TEST(YamlParse, StopsAnAliasBombBeforeItGrows)
{
    auto const bomb = parse(alias_bomb(9));
    ASSERT_FALSE(bomb.has_value());
    EXPECT_TRUE(bomb.error().starts_with("the document is too large once its aliases are expanded")) << bomb.error();

    auto const small = parse(alias_bomb(3));
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_EQ(small->find("c")->tree_size(), 1111u); // 1 + 10 * (1 + 10 * 11)
}

TEST(YamlParse, RefusesDeepNestingAndSecondDocuments)
{
    std::string deep(300, '[');
    deep += std::string(300, ']');
    auto const nested = parse(deep);
    ASSERT_FALSE(nested.has_value());
    EXPECT_TRUE(nested.error().starts_with("collections are nested too deeply")) << nested.error();
    EXPECT_TRUE(parse(deep, { .max_depth = 400 }).has_value());

    auto const two = parse("a: 1\n---\nb: 2\n");
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error(), "more than one document at line 2 column 1");
}

struct TypeCase {
    std::string_view yaml; // A one-line document holding one scalar.
    ScalarType type;
};

constexpr TypeCase kTypeCases[] = {
    { "~", ScalarType::Null },
    { "null", ScalarType::Null },
    { "NULL", ScalarType::Null },
    { "nul", ScalarType::String },
    { "'null'", ScalarType::String },
    { "!!null ''", ScalarType::Null },
    { "true", ScalarType::Bool },
    { "False", ScalarType::Bool },
    { "yes", ScalarType::String }, // YAML 1.1 only.
    { "12", ScalarType::Int },
    { "-12", ScalarType::Int },
    { "+12", ScalarType::Int },
    { "0o17", ScalarType::Int },
    { "0x1F", ScalarType::Int },
    { "0x", ScalarType::String },
    { "1_000", ScalarType::String },
    { "2101.00010", ScalarType::Float },
    { "1.", ScalarType::Float },
    { ".5", ScalarType::Float },
    { "1e3", ScalarType::Float },
    { "-1.5E-3", ScalarType::Float },
    { "1e", ScalarType::String },
    { ".", ScalarType::String },
    { ".inf", ScalarType::Float },
    { "-.Inf", ScalarType::Float },
    { ".NaN", ScalarType::Float },
    { "-.nan", ScalarType::String },
    { "hep-th/9901001", ScalarType::String },
    { "\"12\"", ScalarType::String },
    { "!!str 12", ScalarType::String },
    { "!!int '12'", ScalarType::Int },
    { "!custom 12", ScalarType::String },
    { "|\n  12\n", ScalarType::String },
};

TEST(YamlCoreSchema, TypesScalarsByStyleTagAndText)
{
    for (auto const& c : kTypeCases) {
        SCOPED_TRACE(c.yaml);
        auto const doc = parse(c.yaml);
        ASSERT_TRUE(doc.has_value()) << doc.error();
        EXPECT_EQ(scalar_type(*doc), c.type);
    }
    EXPECT_EQ(scalar_type(Node::sequence()), std::nullopt);
}

TEST(YamlCoreSchema, ReadsValues)
{
    auto value = [](std::string_view text) { return *parse(text); };
    EXPECT_EQ(scalar_bool(value("TRUE")), true);
    EXPECT_EQ(scalar_bool(value("'true'")), std::nullopt);
    EXPECT_EQ(scalar_int(value("+42")), 42);
    EXPECT_EQ(scalar_int(value("-0x10")), std::nullopt); // Signs belong to decimal integers only.
    EXPECT_EQ(scalar_int(value("0x1f")), 31);
    EXPECT_EQ(scalar_int(value("0o17")), 15);
    EXPECT_EQ(scalar_int(value("99999999999999999999")), std::nullopt);
    EXPECT_EQ(scalar_float(value("99999999999999999999")), 1e20);
    EXPECT_EQ(scalar_float(value("2101.00010")), 2101.0001);
    EXPECT_EQ(scalar_float(value("+.5")), 0.5);
    EXPECT_EQ(scalar_float(value("-.INF")), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(*scalar_float(value(".nan"))));
    EXPECT_EQ(scalar_float(value("1e999")), std::numeric_limits<double>::infinity());
    EXPECT_EQ(scalar_float(value("-1e-999")), 0.0);
    EXPECT_EQ(scalar_float(value("abc")), std::nullopt);
}

// ---------------------------------------------------------------------------
// Writing

/// Equal as values for a reader: kind, tag, text, core-schema type and
/// children; a string may change between quoted and plain.
void expect_same_value(Node const& got, Node const& want)
{
    ASSERT_EQ(got.kind(), want.kind());
    EXPECT_EQ(got.tag(), want.tag());
    EXPECT_EQ(got.text(), want.text());
    EXPECT_EQ(scalar_type(got), scalar_type(want));
    if (want.is_sequence()) {
        ASSERT_EQ(got.items().size(), want.items().size());
        for (std::size_t i = 0; i < want.items().size(); ++i) {
            expect_same_value(got.items()[i], want.items()[i]);
        }
    } else if (want.is_mapping()) {
        ASSERT_EQ(got.entry_count(), want.entry_count());
        for (std::size_t i = 0; i < want.entry_count(); ++i) {
            expect_same_value(got.key(i), want.key(i));
            expect_same_value(got.value(i), want.value(i));
        }
    }
}

/// The text with control characters shown as \xNN, for traces.
std::string visible(std::string_view text)
{
    std::string out;
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7F ? fmt::format("\\x{:02X}", byte) : std::string(1, c);
    }
    return out;
}

void expect_round_trip(Node const& node)
{
    auto const text = to_block_text(node);
    ASSERT_TRUE(text.has_value()) << text.error();
    SCOPED_TRACE(*text);
    EXPECT_TRUE(text->empty() || text->ends_with('\n'));
    auto const back = parse(*text);
    ASSERT_TRUE(back.has_value()) << back.error();
    expect_same_value(*back, node);
}

TEST(YamlWrite, WritesBlockStyleWithPlainScalarsWhereTheyKeepTheirType)
{
    auto const doc = parse("comment: hi\n"
                           "nested: {a: [1, two, [], {}], b: ~, \"c d\": 'x'}\n"
                           "reading: 2101.00010\n"
                           "n: \"12\"\n"
                           "yes: 'true'\n"
                           "abstract: \"Two\\nlines\\n\"\n"
                           "tagged: !local [x]\n"
                           "items: [{k: v, l: w}, [p, q]]\n");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    auto const text = to_block_text(*doc);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text,
        "comment: hi\n"
        "nested:\n"
        "  a:\n"
        "    - 1\n"
        "    - two\n"
        "    - []\n"
        "    - {}\n"
        "  b: ~\n"
        "  c d: x\n"
        "reading: 2101.00010\n"
        "n: '12'\n"
        "yes: 'true'\n"
        "abstract: |\n"
        "  Two\n"
        "  lines\n"
        "tagged: !local\n"
        "  - x\n"
        "items:\n"
        "  - k: v\n"
        "    l: w\n"
        "  - - p\n"
        "    - q\n");
    expect_round_trip(*doc);
}

TEST(YamlWrite, RoundTripsAwkwardTextsInEveryPlace)
{
    std::string const long_text(1500, 'k');
    std::string const texts[] = {
        "", " ", "a", "true", "12", "-12", "0x1F", "2101.00010", ".inf", "~", "null", "-", "- a", "-a", "?x", ":x",
        "a: b", "a #b", "a#b", "#x", "x:", "a:b", "---", "...", "--- x", "[a]", "a,b", "{x}", "&a", "*a", "!x", "|",
        ">", "%x", "@x", "`x", "'q'", "\"q\"", "  lead", "trail  ", "a\tb", "\ttab", "line1\nline2", "line1\nline2\n",
        "line1\n\n", "\n", "\n\n", " lead\nx", "\nlead", "x\n  indented\n", "  \n x", "\tx\ny", "a\r\nb",
        "nel\u0085x", "ls\u2028x", "ps\u2029", "bell\x07", "del\x7f", std::string("nul\0x", 5), "c1\u0090",
        "bom\ufeffx", "quote'\"\\", "\u00e9 \u00fc \u4e2d \U0001F600", "trailing sp \nx", "a\n---\nb", "a\n...\nb",
        "#c\nd", "- x\n- y", "a: b\nc: d", "last line   ", long_text, long_text + "\nmore",
    };
    for (auto const& text : texts) {
        for (auto style : { ScalarStyle::Plain, ScalarStyle::DoubleQuoted }) {
            SCOPED_TRACE(fmt::format("{} plain={}", visible(text), style == ScalarStyle::Plain));
            auto const scalar = Node::scalar(text, style);
            expect_round_trip(scalar);

            auto mapping = Node::mapping();
            mapping.append_entry(scalar, scalar);
            expect_round_trip(mapping);

            auto inner = Node::mapping();
            inner.append_entry(Node::scalar("k"), Node::sequence({ scalar, mapping }));
            inner.append_entry(scalar, Node::sequence({ Node::sequence({ scalar }) }));
            auto outer = Node::mapping();
            outer.append_entry(Node::scalar("outer"), Node::sequence({ inner, scalar }));
            expect_round_trip(outer);
        }
    }
}

TEST(YamlWrite, KeepsTagsAndWritesComplexKeysExplicitly)
{
    std::string const tags[] = {
        "tag:yaml.org,2002:str", "tag:yaml.org,2002:int", "!local", "!", "!we ird!tag", "tag:example.com,2000:app/x",
    };
    for (auto const& tag : tags) {
        SCOPED_TRACE(tag);
        auto mapping = Node::mapping(tag);
        mapping.append_entry(Node::scalar("s", ScalarStyle::Plain, tag), Node::scalar("12", ScalarStyle::Plain, tag));
        mapping.append_entry(Node::scalar("e"), Node::scalar("", ScalarStyle::Plain, tag));
        mapping.append_entry(Node::scalar("q"), Node::sequence({ Node::scalar("x") }, tag));
        mapping.append_entry(Node::scalar("m"), Node::mapping(tag));
        expect_round_trip(mapping);
        expect_round_trip(Node::sequence({ mapping }, tag));
    }

    auto key = Node::mapping();
    key.append_entry(Node::scalar("a"), Node::scalar("1"));
    auto complex = Node::mapping();
    complex.append_entry(key, Node::sequence({ Node::scalar("x"), Node::scalar("y") }));
    complex.append_entry(Node::sequence({ Node::scalar("p") }), Node::scalar("v"));
    complex.append_entry(Node::scalar(""), Node::scalar("null key"));
    expect_round_trip(complex);
    expect_round_trip(Node::sequence({ complex }));
    EXPECT_EQ(*to_block_text(complex), "? a: 1\n: - x\n  - y\n? - p\n: v\n?\n: null key\n");
}

TEST(YamlWrite, RefusesTextThatIsNotUtf8AndTreesTooDeep)
{
    auto mapping = Node::mapping();
    mapping.append_entry(Node::scalar("k"), Node::scalar("\xff"));
    EXPECT_FALSE(to_block_text(mapping).has_value());

    Node deep = Node::scalar("x");
    for (int i = 0; i < 600; ++i) {
        deep = Node::sequence({ deep });
    }
    EXPECT_FALSE(to_block_text(deep).has_value());
}

} // namespace
