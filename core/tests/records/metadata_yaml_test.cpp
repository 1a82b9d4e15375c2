/*
 * Fixes how metadata.yaml is read into a record and written back. Parsing yields either a record
 * or an error text; known keys fill typed fields, and unknown string keys go to `extra` in file
 * order. Rendering writes the known keys in a fixed order, then `extra`, in a form that must parse
 * again. The tests check reading alone, writing alone, and both in sequence, where a further
 * rewrite may change nothing. The last group checks which paper ids can serve as a folder name.
 */
#include <gtest/gtest.h>

#include "base/log_output.h"
#include "records/metadata_yaml.h"
#include "support/golden.h"
#include "support/text_files.h"

#include <cstdlib>

using namespace quorval;
using namespace quorval::records;

namespace {

// Wanted when the top level is a list, a string or a number. An empty or null document is not an
// error and gives an empty record.
constexpr std::string_view kNotMapping = "metadata.yaml does not hold a mapping of fields";

// Lets a table row build a record in one expression and name just the fields that differ from the
// default. The parameter is a plain function pointer, so the lambdas passed to it cannot capture
// anything.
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

// A wrong type in a known key is no error; the field simply stays absent. A text field takes any
// plain scalar as text, even `true`, but lists are stricter: strings and numbers are kept and
// trimmed, while booleans, nulls, nested values, blanks and items with a local tag drop out. The
// mixed authors row therefore leaves Ada, 42 and Bob. Text that is not YAML, not UTF-8, or repeats
// a key fails as a whole.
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
            // The file holds the version as a quoted string, and it still reads as a number.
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
            // The id must keep its source text. Taken as a number, 2101.00010 would lose its final
            // zero and name a different paper; the trailing zero of the title 12.50 and the form
            // 1e3 are kept in the same way.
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
            // Reading the error is valid only when there is no value, so the test stops here if
            // the parse succeeded.
            ASSERT_FALSE(result.has_value());
            if (c.error.ends_with("...")) {
                // The three dots are a marker in the table and not part of the message, so they
                // are cut off before the start is compared.
                EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 3))) << result.error();
            } else {
                EXPECT_EQ(result.error(), c.error);
            }
            // The variant without an error result must turn the same text into an empty record.
            EXPECT_EQ(parse_metadata_yaml_or_default(c.text), PaperMetadata {});
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        auto got = *result;
        // Rows such as "Title: Upper" leave an entry in `extra` that their wanted record does not
        // list, so the comparison would fail without this.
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
    // "Title" counts as unknown because keys are case-sensitive, whereas "title" has gone to its
    // field. The key 7 is a number, not a string, and is dropped.
    EXPECT_EQ(keys, (std::vector<std::string> { "comment", "Title", "nested", "reading" }));

    auto const& nested = result->extra[2].second;
    ASSERT_TRUE(nested.is_mapping());
    // An unknown value is kept as a whole tree, so nested lists can still be walked; the second
    // item of `a` is "two".
    EXPECT_EQ(nested.find("a")->items()[1].text(), "two");
    EXPECT_EQ(result->extra[3].second.text(), "2101.00010");
    // The plain style is kept along with the text, so the writer can put the value back without
    // quotes.
    EXPECT_EQ(result->extra[3].second.style(), yaml::ScalarStyle::Plain);
}

struct VersionCase {
    std::string_view text;
    std::optional<std::uint32_t> want;
};

// The version must fit in 32 unsigned bits: 4294967295 is the largest accepted, and one more reads
// as absent instead of wrapping to 0. A leading plus sign is allowed, but "1.0" is not an integer
// here. None of these values makes the parse fail.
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
        // A version that cannot be read is not kept as an unknown entry either, so the bad value
        // is gone after the next rewrite.
        EXPECT_TRUE(result->extra.empty());
    }
}

TEST(ParseMetadataYaml, WarnsOnceAboutANewerSchemaAndKeepsReading)
{
    constexpr std::string_view kMessage
        = "metadata.yaml was written by a newer app version; unrecognized fields will be preserved on rewrite";
    // One capture spans both parses, so the count at the end also proves that the file with
    // version 1 added no warning.
    log::ScopedCapture capture;
    auto const current = parse_metadata_yaml("schema_version: 1\ntitle: Old\n");
    ASSERT_TRUE(current.has_value());
    EXPECT_TRUE(capture.sink().find(kMessage).empty());

    auto const newer = parse_metadata_yaml("schema_version: 3\ntitle: New\nfuture_field: [x]\n");
    ASSERT_TRUE(newer.has_value()) << newer.error();
    EXPECT_EQ(newer->schema_version, 3u);
    EXPECT_EQ(newer->title, "New");
    // The unknown key of the newer file has to survive here, as the warning promises that such
    // fields are preserved on rewrite.
    ASSERT_EQ(newer->extra.size(), 1u);

    auto const records = capture.sink().find(kMessage);
    // Exactly one record, and the check stops the test before the first one is accessed.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    // A field is looked up by name and returned as a pointer, so it is checked for null before it
    // is dereferenced.
    ASSERT_NE(records[0].field("found"), nullptr);
    EXPECT_EQ(*records[0].field("found"), "3");
    EXPECT_EQ(*records[0].field("supported"), "1");
}

// ---------------------------------------------------------------------------
// Writing

void expect_matches_records_golden(std::string const& text, std::string_view name)
{
    test::expect_matches_golden(text, test::golden_path("records", name));
}

// A failed parse is recorded as a test failure and an empty node is returned so that the caller
// can go on. An ASSERT macro could not be used, since it needs a function that returns void.
yaml::Node yaml_value(std::string_view text)
{
    auto parsed = yaml::parse(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return parsed ? *parsed : yaml::Node();
}

// Combines values that put the quoting to work: quotes, a backslash, a colon, a line break, a tab
// and letters outside ASCII. The golden file depends on these exact values, so a change here needs
// a matching change there.
PaperMetadata full_record()
{
    PaperMetadata m;
    m.schema_version = 1;
    m.arxiv_id = "2101.00010";
    m.openreview_id = "rJ4km2R5t7";
    m.doi = "10.1000/Xyz.12";
    m.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    m.title = "Deep \"Nets\" with a \\ backslash: a study";
    m.authors = { "Ada Lovelace", "Alan Turing", "Grace Hopper" };
    m.abstract = "First line.\nSecond line, with a tab\there.";
    m.primary_category = "cs.LG";
    m.categories = { "cs.LG", "stat.ML" };
    m.published = "2021-01-05";
    m.updated = "2021-02-01T10:00:00Z";
    m.journal_ref = "J. Stuff 12 (2021) 1-10";
    m.venue = "NeurIPS";
    m.venue_id = "NeurIPS.cc/2021/Conference";
    m.keywords = { "graphs", "\u00e9t\u00e9 \u4e2d\u6587" };
    m.url = "https://arxiv.org/abs/2101.00010";
    m.pdf_url = "https://arxiv.org/pdf/2101.00010";
    m.source_url = "https://example.org/import?id=1&x=y";
    // Because of the colon and space, this parses as a mapping with the single key "read again",
    // not as a string.
    m.extra.emplace_back("comment", yaml_value("read again: soon"));
    m.extra.emplace_back("reading", yaml_value("2101.00010"));
    // The key is a string that looks like a number. It has to be written so that it reads back as
    // a string, since number keys are dropped on reading and the size check after the round trip
    // would fail.
    m.extra.emplace_back("12", yaml_value("'twelve'"));
    m.extra.emplace_back("nested", yaml_value("{a: [1, two, {deep: true}], b: ~, notes: \"x\\ny\\n\"}"));
    return m;
}

TEST(RenderMetadataYaml, WritesTheFullRecordByteForByte)
{
    auto const record = full_record();
    auto const text = render_metadata_yaml(record);
    expect_matches_records_golden(text, "metadata_full.yaml");

    auto const back = parse_metadata_yaml(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    auto want = record;
    auto got = *back;
    // `extra` is taken out on both sides and checked separately below, by size, by key and by
    // chosen values.
    got.extra.clear();
    want.extra.clear();
    EXPECT_EQ(got, want);
    // Guards the loop and the fixed indexes after it, which would otherwise run past the end if an
    // entry had been lost.
    ASSERT_EQ(back->extra.size(), record.extra.size());
    for (std::size_t i = 0; i < record.extra.size(); ++i) {
        SCOPED_TRACE(record.extra[i].first);
        EXPECT_EQ(back->extra[i].first, record.extra[i].first);
    }
    EXPECT_EQ(back->extra[1].second.text(), "2101.00010");
    // The type is still Float, so the value went through the file without quotes and yet kept its
    // final zero.
    EXPECT_EQ(yaml::scalar_type(back->extra[1].second), yaml::ScalarType::Float);
    EXPECT_EQ(back->extra[3].second, record.extra[3].second);
    // A second pass changes nothing more.
    EXPECT_EQ(render_metadata_yaml(*parse_metadata_yaml(render_metadata_yaml(*back))), render_metadata_yaml(*back));
}

struct RenderCase {
    std::string_view name;
    PaperMetadata record;
    std::string_view want;
};

// The version and the title are written even for an empty record; other absent fields leave no
// line. Version 0 is raised to 1, while a higher one such as 3 is kept. In texts, line feeds and
// control characters are escaped so that a value stays on one line, but tabs stay raw. Each of the
// two bytes that are not UTF-8 becomes its own replacement character. One title is split into
// several literals because "\x01b" would be read as a single, longer escape.
RenderCase const kRenderCases[] = {
    { "empty record", {}, "schema_version: \"1\"\ntitle: \"\"\n" },
    { "version 0 is written as 1", meta([](PaperMetadata& m) { m.schema_version = 0; }),
        "schema_version: \"1\"\ntitle: \"\"\n" },
    { "a newer version is kept", meta([](PaperMetadata& m) { m.schema_version = 3; }),
        "schema_version: \"3\"\ntitle: \"\"\n" },
    { "quote and backslash", meta([](PaperMetadata& m) { m.title = "say \"hi\" \\o/"; }),
        "schema_version: \"1\"\ntitle: \"say \\\"hi\\\" \\\\o/\"\n" },
    { "present empty values are written",
        meta([](PaperMetadata& m) {
            // A field that is set but blank is written, in contrast to one that is absent. The
            // difference lasts until the next read, which treats blank values as absent.
            m.doi = "";
            m.source_url = " ";
        }),
        "schema_version: \"1\"\ndoi: \"\"\ntitle: \"\"\nsource_url: \" \"\n" },
    { "lists", meta([](PaperMetadata& m) { m.authors = { "A. One", "B. Two" }; }),
        "schema_version: \"1\"\ntitle: \"\"\nauthors:\n  - \"A. One\"\n  - \"B. Two\"\n" },
    { "line feeds are escaped, tabs stay raw", meta([](PaperMetadata& m) { m.abstract = "a\n\tb\n"; }),
        "schema_version: \"1\"\ntitle: \"\"\nabstract: \"a\\n\tb\\n\"\n" },
    { "control characters are escaped",
        meta([](PaperMetadata& m) { m.title = "a\x01" "b\x7f" "c\r\nd\u0085e\uffff"; }),
        "schema_version: \"1\"\ntitle: \"a\\x01b\\x7Fc\\r\\nd\\x85e\\uFFFF\"\n" },
    { "document markers stay inside the one line",
        meta([](PaperMetadata& m) { m.abstract = "x\n---\n... y\n-- z ---"; }),
        "schema_version: \"1\"\ntitle: \"\"\nabstract: \"x\\n---\\n... y\\n-- z ---\"\n" },
    { "Unicode line and paragraph separators are escaped, tabs beside them kept",
        meta([](PaperMetadata& m) { m.title = "a\t\u2028b\u2029\tc"; }),
        "schema_version: \"1\"\ntitle: \"a\t\\Lb\\P\tc\"\n" },
    { "bytes that are not UTF-8", meta([](PaperMetadata& m) { m.title = "a\xff\xc3z"; }),
        "schema_version: \"1\"\ntitle: \"a\xEF\xBF\xBD\xEF\xBF\xBDz\"\n" },
    { "extra after the known keys, known and repeated keys left out",
        meta([](PaperMetadata& m) {
            m.title = "T";
            m.extra.emplace_back("zeta", yaml::Node::scalar("1"));
            // A known key in `extra` must not reach the file: it would give "title" twice, and the
            // parser refuses a repeated key.
            m.extra.emplace_back("title", yaml::Node::scalar("shadow"));
            // This entry is left out entirely, unlike a bad byte in the title, which is replaced.
            m.extra.emplace_back("bad", yaml::Node::scalar("\xff"));
            // Of two entries with the same key the first is written, so the file holds "zeta: 1".
            m.extra.emplace_back("zeta", yaml::Node::scalar("2"));
            // The key gets quotes in the output because a plain `true` would read as a boolean key
            // and be dropped on the next read.
            m.extra.emplace_back("true", yaml::Node::scalar("yes"));
            m.extra.emplace_back("empty", yaml::Node::sequence());
        }),
        "schema_version: \"1\"\ntitle: \"T\"\nzeta: 1\n'true': yes\nempty: []\n" },
};

TEST(RenderMetadataYaml, WritesEachCaseExactly)
{
    for (auto const& c : kRenderCases) {
        SCOPED_TRACE(c.name);
        auto const text = render_metadata_yaml(c.record);
        EXPECT_EQ(text, c.want);
        // Matching the wanted text is not enough; the written text must also be accepted by the
        // parser.
        EXPECT_TRUE(parse_metadata_yaml(text).has_value()) << parse_metadata_yaml(text).error();
    }
}

struct RewriteCase {
    std::string_view name;
    std::string_view file;
    std::string_view want; // The file after one read and one write.
};

// One read and one write bring a file to the fixed form: the version is added, known keys come
// first in their own order, and their values are double-quoted. Known keys with a wrong type are
// lost rather than moved to the unknown ones, so "title: [a]" ends as an empty title. In the
// folding row the blank line becomes one line feed and the single break a space, giving "a\nb c".
// The block scalar loses its last line feed to trimming.
constexpr RewriteCase kRewriteCases[] = {
    { "an unquoted number keeps its text", "arxiv_id: 2101.00010\ntitle: 1.50\n",
        "schema_version: \"1\"\narxiv_id: \"2101.00010\"\ntitle: \"1.50\"\n" },
    { "authors as one string", "authors: Ada Lovelace\n",
        "schema_version: \"1\"\ntitle: \"\"\nauthors:\n  - \"Ada Lovelace\"\n" },
    { "unknown keys in their order after the known ones",
        "zz: last?\ntitle: T\ncomment: hi\nnested:\n  - a\n  - {b: c}\nschema_version: 1\n",
        "schema_version: \"1\"\ntitle: \"T\"\nzz: last?\ncomment: hi\nnested:\n  - a\n  - b: c\n" },
    { "a version that is not a number", "schema_version: one\n", "schema_version: \"1\"\ntitle: \"\"\n" },
    { "a newer version", "schema_version: 7\nfuture: {x: 1}\n",
        "schema_version: \"7\"\ntitle: \"\"\nfuture:\n  x: 1\n" },
    { "wrong types are dropped", "title: [a]\ndoi: {x: 1}\nkeywords: k\nauthors: [a, true, 3]\n",
        "schema_version: \"1\"\ntitle: \"\"\nauthors:\n  - \"a\"\n  - \"3\"\n" },
    { "booleans read as text", "venue: false\n", "schema_version: \"1\"\ntitle: \"\"\nvenue: \"false\"\n" },
    { "blank values are absent", "doi: '  '\nurl: ''\ntitle: '  x  '\n", "schema_version: \"1\"\ntitle: \"x\"\n" },
    { "a line feed in quotes folds on reading", "abstract: \"a\n\n  b\nc\"\n",
        "schema_version: \"1\"\ntitle: \"\"\nabstract: \"a\\nb c\"\n" },
    { "a block scalar", "abstract: |\n  one\n  two\n", "schema_version: \"1\"\ntitle: \"\"\nabstract: \"one\\ntwo\"\n" },
    { "case-sensitive keys", "Title: Upper\ntitle: lower\n",
        "schema_version: \"1\"\ntitle: \"lower\"\nTitle: Upper\n" },
    { "non-string keys dropped", "1: one\n? [k]\n: v\ntitle: T\n", "schema_version: \"1\"\ntitle: \"T\"\n" },
};

TEST(RenderMetadataYaml, ReadAndRewriteGivesTheFixedForm)
{
    for (auto const& c : kRewriteCases) {
        SCOPED_TRACE(c.name);
        auto const record = parse_metadata_yaml(c.file);
        ASSERT_TRUE(record.has_value()) << record.error();
        auto const text = render_metadata_yaml(*record);
        EXPECT_EQ(text, c.want);
        EXPECT_TRUE(parse_metadata_yaml(text).has_value());
    }
}

struct ReadBackCase {
    std::string text;
    std::string want; // The value read back from the written file.
};

TEST(RenderMetadataYaml, AnyTextGivesAFileThatReadsBack)
{
    // Texts are written as they are and trimmed on reading, so the two columns differ in outer
    // white space and in bytes that are not UTF-8. Trimming includes U+0085, U+00A0 and U+2029 but
    // not the mark U+FEFF. In the broken row, C3 announces a second byte that 28 cannot be, so C3
    // alone is replaced and "(" stays. The row with a NUL gives its length because a string built
    // from the bare literal would end at that byte.
    ReadBackCase const cases[] = {
        { "plain", "plain" },
        { "  padded  ", "padded" },
        { "\"quoted\"", "\"quoted\"" },
        { "back\\slash", "back\\slash" },
        { "a\nb", "a\nb" },
        { "a\n\nb", "a\n\nb" },
        { "trail\n", "trail" },
        { "\n\n", "" },
        { "tab\tx", "tab\tx" },
        { std::string("nul\0x", 5), std::string("nul\0x", 5) },
        { "\x1b[31mred", "\x1b[31mred" },
        { "cr\rlf", "cr\rlf" },
        { "\u0085nel", "nel" },
        { "ls\u2028ps\u2029", "ls\u2028ps" },
        { "bom\ufeff", "bom\ufeff" },
        { "\u00a0nbsp", "nbsp" },
        { "x\n---", "x\n---" },
        { "x\n...", "x\n..." },
        { "x\n--- y", "x\n--- y" },
        { "x\n  ---", "x\n  ---" },
        { "#hash", "#hash" },
        { "- dash", "- dash" },
        { "key: value", "key: value" },
        { "'single'", "'single'" },
        { "\xc3\x28 broken", "\ufffd( broken" },
        { "\U0001F600 emoji", "\U0001F600 emoji" },
    };
    for (auto const& c : cases) {
        // Prints control characters and NUL bytes in a visible form, so a failing case can be told
        // from the others.
        SCOPED_TRACE(testing::PrintToString(c.text));
        PaperMetadata record;
        record.title = c.text;
        record.abstract = c.text;
        // A blank name is dropped when the list is read. The second author then moves to the
        // front, so the list is not empty when `front` is called below.
        record.authors = { c.text, "B" };
        auto const rendered = render_metadata_yaml(record);
        auto const back = parse_metadata_yaml(rendered);
        ASSERT_TRUE(back.has_value()) << back.error() << "\n" << rendered;
        EXPECT_EQ(back->title, c.want);
        // A blank abstract reads back as absent, which is equated here with an empty text.
        EXPECT_EQ(back->abstract.value_or(""), c.want);
        EXPECT_EQ(back->authors.front(), c.want.empty() ? "B" : c.want);
        // Stability is checked from the second writing on, because the first may still hold outer
        // spaces that reading removes.
        auto const once = render_metadata_yaml(*back);
        EXPECT_EQ(render_metadata_yaml(*parse_metadata_yaml(once)), once);
    }
}

TEST(RenderMetadataYaml, AnAbstractKeepsItsParagraphsThroughRewrites)
{
    PaperMetadata record;
    record.title = "T";
    // Holds both a single line break and a blank line. If they were written raw, reading would
    // fold the first into a space and the second into one line feed, and the paragraphs would run
    // together over several saves.
    record.abstract = "First paragraph,\nwrapped.\n\nSecond paragraph.";
    auto text = render_metadata_yaml(record);
    for (int rewrite = 1; rewrite <= 3; ++rewrite) {
        SCOPED_TRACE(rewrite);
        auto const back = parse_metadata_yaml(text);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->abstract, record.abstract);
        auto const again = render_metadata_yaml(*back);
        // Each round must reproduce the previous text exactly, which also rules out slow growth
        // such as doubled escapes.
        EXPECT_EQ(again, text);
        text = again;
    }
}

// The id is a view with its own length, so the row with a NUL in the middle is tested whole
// instead of ending at "a".
struct FolderNameCase {
    std::string_view id;
    bool ok;
};

// The names "." and ".." are refused as whole names because they mean the current and the parent
// folder, but "..a" is an ordinary name. Both kinds of slash are refused, as either could split
// the id into more than one path component, and so are an empty id and one containing NUL.
constexpr FolderNameCase kFolderNameCases[] = {
    { "0f8fad5b-d9cb-469f-a165-70867728950e", true },
    { "2101.00010", true },
    { "..a", true },
    { "", false },
    { ".", false },
    { "..", false },
    { "a/b", false },
    { "a\\b", false },
    { "/abs", false },
    { std::string_view("a\0b", 3), false },
};

TEST(PaperIdIsFolderName, TakesOnlyOnePlainComponent)
{
    for (auto const& c : kFolderNameCases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(paper_id_is_folder_name(c.id), c.ok);
    }
}

} // namespace
