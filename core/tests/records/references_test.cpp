#include <gtest/gtest.h>

#include "records/references.h"

using namespace quorval::records;

namespace {

TEST(ParseRefsFile, ReadsTheFieldsConnectionsUseAndSkipsTheRest)
{
    auto const file = parse_refs_file(R"({
  "version": 2,
  "references": [
    {
      "raw": "A. Author. A Paper. 2020.",
      "arxivId": "2001.00001",
      "doi": "10.1000/abc",
      "title": "A Paper",
      "year": 2020,
      "authors": ["A. Author"],
      "citeKey": "author2020",
      "source": "html+bib"
    },
    { "raw": "only raw" },
    { "arxivId": null, "doi": null, "title": null, "year": null, "pages": {"any": ["thing"]} },
    { "year": -2147483648 }
  ]
})");
    ASSERT_TRUE(file.has_value()) << file.error();
    RefsFile const want { {
        { "2001.00001", "10.1000/abc", "A Paper", 2020 },
        {},
        {},
        { std::nullopt, std::nullopt, std::nullopt, INT32_MIN },
    } };
    EXPECT_EQ(*file, want);
}

struct RefsCase {
    std::string_view name;
    std::string_view text;
    std::size_t references = 0; // Entries read, when `fails` is false.
    bool fails = false;
};

constexpr RefsCase kRefsCases[] = {
    { "empty object", "{}", 0 },
    { "root keys of any kind are skipped", R"({"version": "two", "extra": [1, {}], "references": [{}]})", 1 },
    { "unknown entry key given twice", R"({"references": [{"raw": 1, "raw": 2}]})", 1 },
    { "trailing white space", "{\"references\": []}\n\t ", 0 },
    { "empty text", "", 0, true },
    { "not an object", "[]", 0, true },
    { "entry as an array", R"({"references": [["2001.00001", null, null, 2020]]})", 0, true },
    { "references not an array", R"({"references": {}})", 0, true },
    { "references given twice", R"({"references": [], "references": []})", 0, true },
    { "doi given twice", R"({"references": [{"doi": "10.1/a", "doi": "10.1/b"}]})", 0, true },
    { "year with a fraction", R"({"references": [{"year": 2020.0}]})", 0, true },
    { "year with an exponent", R"({"references": [{"year": 2e3}]})", 0, true },
    { "year as text", R"({"references": [{"year": "2020"}]})", 0, true },
    { "year beyond 32 bits", R"({"references": [{"year": 2147483648}]})", 0, true },
    { "title as a number", R"({"references": [{"title": 5}]})", 0, true },
    { "second value after the first", "{} {}", 0, true },
    { "invalid UTF-8 in a string", "{\"references\": [{\"title\": \"\xff\"}]}", 0, true },
};

TEST(ParseRefsFile, RefusesAFileThatIsNotAReferenceList)
{
    for (auto const& c : kRefsCases) {
        SCOPED_TRACE(c.name);
        auto const file = parse_refs_file(c.text);
        if (c.fails) {
            EXPECT_FALSE(file.has_value());
            continue;
        }
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_EQ(file->references.size(), c.references);
    }
}

TEST(ParseRefsFile, NamesTheFaultWithTheSharedMessages)
{
    EXPECT_EQ(parse_refs_file(R"({"references": [{"doi": "a", "doi": "b"}]})").error(), "duplicate field `doi`");
    EXPECT_EQ(parse_refs_file(R"({"references": [{"year": "2020"}]})").error(),
        "invalid type: string \"2020\", expected i32");
}

} // namespace
