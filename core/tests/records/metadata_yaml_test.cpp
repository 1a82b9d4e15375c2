#include <gtest/gtest.h>

#include "base/log_output.h"
#include "records/metadata_yaml.h"

using namespace quorval;
using namespace quorval::records;

namespace {

constexpr std::string_view kNotMapping = "metadata.yaml does not hold a mapping of fields";

PaperMetadata meta(void (*fill)(PaperMetadata&))
{
    PaperMetadata record;
    fill(record);
    return record;
}

struct MetadataCase {
    std::string_view name;
    std::string_view text;
    PaperMetadata want; // Compared without `extra`, which has its own test.
    std::string_view error = {}; // When set: the whole error text, or its start when it ends in "...".
};

MetadataCase const kMetadataCases[] = {
    { "empty text", "", {} },
    { "white space only", "  \n\t\n", {} },
    { "comment only", "# nothing yet\n", {} },
    { "null document", "~\n", {} },
    { "list", "- a\n- b\n", {}, kNotMapping },
    { "string", "just a title\n", {}, kNotMapping },
    { "number", "42\n", {}, kNotMapping },
    { "not YAML", "title: a\nbad: x: y\n", {},
        "metadata.yaml is not valid YAML: mapping values are not allowed in this context at line 2 column 7" },
    { "unclosed flow", "authors: [a, b\n", {}, "metadata.yaml is not valid YAML: ..." },
    { "not UTF-8", "title: \xff\n", {}, "metadata.yaml is not valid YAML: invalid leading UTF-8 octet at byte 7" },
    { "key given twice", "title: a\ntitle: b\n", {},
        "metadata.yaml is not valid YAML: duplicate key \"title\" at line 2 column 1" },
    { "as the renderer writes it",
        "schema_version: \"1\"\narxiv_id: \"2101.00010\"\ndoi: \"10.1000/Xyz\"\ntitle: \"A \\\"quoted\\\" \\\\ title\"\n"
        "authors:\n  - \"Ada Lovelace\"\n  - \"Alan Turing\"\ncategories:\n  - \"cs.LG\"\npublished: \"2021-01-05\"\n"
        "venue: \"NeurIPS\"\nkeywords:\n  - \"graphs\"\nurl: \"https://example.org/p\"\n",
        meta([](PaperMetadata& m) {
            m.title = "A \"quoted\" \\ title";
            m.authors = { "Ada Lovelace", "Alan Turing" };
            m.published = "2021-01-05";
            m.venue = "NeurIPS";
            m.arxiv_id = "2101.00010";
            m.doi = "10.1000/Xyz";
            m.schema_version = 1;
            m.categories = { "cs.LG" };
            m.keywords = { "graphs" };
            m.url = "https://example.org/p";
        }) },
    { "unquoted scalars keep their text",
        "arxiv_id: 2101.00010\nopenreview_id: 1e3\ndoi: 10.1000/xyz\npublished: 2021-01-05\ntitle: 12.50\n"
        "venue: true\njournal_ref: .inf\n",
        meta([](PaperMetadata& m) {
            m.title = "12.50";
            m.published = "2021-01-05";
            m.venue = "true";
            m.arxiv_id = "2101.00010";
            m.doi = "10.1000/xyz";
            m.openreview_id = "1e3";
            m.journal_ref = ".inf";
        }) },
    { "authors as one string", "authors: \"  Ada Lovelace \"\n", meta([](PaperMetadata& m) { m.authors = { "Ada Lovelace" }; }) },
    { "authors as a blank string", "authors: \"  \"\n", {} },
    { "only authors take one string", "categories: cs.LG\nkeywords: graphs\n", {} },
    { "list items of other types", "authors: [Ada, true, ~, 42, [x], {a: b}, '  ', ' Bob ', !x Eve]\n",
        meta([](PaperMetadata& m) { m.authors = { "Ada", "42", "Bob" }; }) },
    { "wrong types read as absent",
        "title: [a, b]\ndoi: {x: 1}\nvenue: null\narxiv_id: ''\nurl: \"  \"\npdf_url: !local x\nauthors: 7\n"
        "abstract: |\n  Two\n  lines\n",
        meta([](PaperMetadata& m) { m.abstract = "Two\nlines"; }) },
    { "text is trimmed of Unicode space", "title: \"\\u00a0 Deep\\u3000Nets \\u2003\\t\"\n",
        meta([](PaperMetadata& m) { m.title = "Deep\u3000Nets"; }) },
    { "keys are case-sensitive", "Title: Upper\n", {} },
    { "number keys are dropped", "1: one\ntrue: yes\ntitle: T\n", meta([](PaperMetadata& m) { m.title = "T"; }) },
    { "standard tags are seen through", "arxiv_id: !!str 2101.00010\ntitle: !!int 5\n",
        meta([](PaperMetadata& m) { m.title = "5"; m.arxiv_id = "2101.00010"; }) },
    { "tagged mapping at the top", "!paper\ntitle: T\n", meta([](PaperMetadata& m) { m.title = "T"; }) },
};

TEST(ParseMetadataYaml, ReadsEachCase)
{
    for (auto const& c : kMetadataCases) {
        SCOPED_TRACE(c.name);
        auto const result = parse_metadata_yaml(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(result.has_value());
            if (c.error.ends_with("...")) {
                EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 3))) << result.error();
            } else {
                EXPECT_EQ(result.error(), c.error);
            }
            EXPECT_EQ(parse_metadata_yaml_or_default(c.text), PaperMetadata {});
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        auto got = *result;
        got.extra.clear();
        EXPECT_EQ(got, c.want);
    }
}

TEST(ParseMetadataYaml, KeepsUnknownEntriesInFileOrder)
{
    auto const result = parse_metadata_yaml("comment: hi\ntitle: T\nTitle: Upper\n7: dropped\n"
                                            "nested:\n  a: [1, two]\n  b: ~\nreading: 2101.00010\n");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->title, "T");
    std::vector<std::string> keys;
    for (auto const& [key, value] : result->extra) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string> { "comment", "Title", "nested", "reading" }));

    auto const& nested = result->extra[2].second;
    ASSERT_TRUE(nested.is_mapping());
    EXPECT_EQ(nested.find("a")->items()[1].text(), "two");
    EXPECT_EQ(result->extra[3].second.text(), "2101.00010");
    EXPECT_EQ(result->extra[3].second.style(), yaml::ScalarStyle::Plain);
}

struct VersionCase {
    std::string_view text;
    std::optional<std::uint32_t> want;
};

constexpr VersionCase kVersionCases[] = {
    { "schema_version: 1\n", 1 },
    { "schema_version: \"1\"\n", 1 },
    { "schema_version: +2\n", 2 },
    { "schema_version: 0\n", 0 },
    { "schema_version: 4294967295\n", 4294967295u },
    { "schema_version: 4294967296\n", std::nullopt },
    { "schema_version: -1\n", std::nullopt },
    { "schema_version: one\n", std::nullopt },
    { "schema_version: 1.0\n", std::nullopt },
    { "schema_version: [1]\n", std::nullopt },
};

TEST(ParseMetadataYaml, ReadsTheSchemaVersionOrLeavesItAbsent)
{
    for (auto const& c : kVersionCases) {
        SCOPED_TRACE(c.text);
        auto const result = parse_metadata_yaml(c.text);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->schema_version, c.want);
        EXPECT_TRUE(result->extra.empty());
    }
}

TEST(ParseMetadataYaml, WarnsOnceAboutANewerSchemaAndKeepsReading)
{
    constexpr std::string_view kMessage
        = "metadata.yaml was written by a newer app version; unrecognized fields will be preserved on rewrite";
    log::ScopedCapture capture;
    auto const current = parse_metadata_yaml("schema_version: 1\ntitle: Old\n");
    ASSERT_TRUE(current.has_value());
    EXPECT_TRUE(capture.sink().find(kMessage).empty());

    auto const newer = parse_metadata_yaml("schema_version: 3\ntitle: New\nfuture_field: [x]\n");
    ASSERT_TRUE(newer.has_value()) << newer.error();
    EXPECT_EQ(newer->schema_version, 3u);
    EXPECT_EQ(newer->title, "New");
    ASSERT_EQ(newer->extra.size(), 1u);

    auto const records = capture.sink().find(kMessage);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    ASSERT_NE(records[0].field("found"), nullptr);
    EXPECT_EQ(*records[0].field("found"), "3");
    EXPECT_EQ(*records[0].field("supported"), "1");
}

} // namespace
