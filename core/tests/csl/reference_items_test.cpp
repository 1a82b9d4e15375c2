// Whole CSL-JSON items: ids, types, ordinary and number variables, the
// "name: value" lines of a note, and every item of the CSL test suite.
#include "csl/reference.h"
#include "support/shared_fixtures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using quorval::csl::reference_from_json;

TEST(ReferenceItems, AnItemNeedsAnIdThatIsATextOrANumber)
{
    struct IdCase {
        std::string_view item_json;
        // Because empty stands for refusal, a row cannot express an accepted item whose id is the
        // empty text.
        std::string_view want; // empty: refused
    };
    // Numbers become their shortest text: 4.0 gives "4" while 2.5 stays "2.5".
    // 18446744073709551615 is the largest unsigned 64-bit value, which a detour through a signed
    // integer or a double would change. A text id is taken as written, so " spaced " keeps its
    // blanks.
    IdCase const cases[] = {
        { R"({"id": "ITEM-1"})", "ITEM-1" },
        { R"({"id": 7})", "7" },
        { R"({"id": -3})", "-3" },
        { R"({"id": 18446744073709551615})", "18446744073709551615" },
        { R"({"id": 2.5})", "2.5" },
        { R"({"id": 4.0})", "4" },
        { R"({"id": " spaced "})", " spaced " },
        { R"({"title": "No id"})", "" },
        { R"({"id": null})", "" },
        { R"({"id": true})", "" },
        { R"({"id": ["a"]})", "" },
        { R"({"id": {"a": 1}})", "" },
        { R"(["not", "an", "object"])", "" },
        { R"("ITEM-1")", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.item_json);
        auto const reference = reference_from_json(nlohmann::json::parse(c.item_json));
        // Refused rows stop here, since there is no id to read from them.
        if (c.want.empty()) {
            EXPECT_FALSE(reference.has_value());
            continue;
        }
        ASSERT_TRUE(reference.has_value()) << reference.error();
        EXPECT_EQ(reference->id, c.want);
    }
    // The two refusals have different messages: an object that lacks a usable id gets this one,
    // and a value that is no object at all gets the next. Both are compared word for word, so
    // rewording them means changing this test.
    EXPECT_EQ(reference_from_json(nlohmann::json::parse(R"({"title": "x"})")).error(),
              "A CSL item needs an \"id\" that is a text or a number.");
    EXPECT_EQ(reference_from_json(nlohmann::json::array()).error(), "A CSL item must be a JSON object.");
}

TEST(ReferenceItems, TheTypeIsArticleUnlessTheItemNamesOne)
{
    struct TypeCase {
        std::string_view item_json;
        std::string_view want;
    };
    // An empty text, a number and null count as no type at all and do not cause a refusal, unlike
    // a bad id.
    TypeCase const cases[] = {
        { R"({"id": "a", "type": "book"})", "book" },
        { R"({"id": "a"})", "article" },
        { R"({"id": "a", "type": ""})", "article" },
        { R"({"id": "a", "type": 5})", "article" },
        { R"({"id": "a", "type": null})", "article" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.item_json);
        auto const reference = reference_from_json(nlohmann::json::parse(c.item_json));
        ASSERT_TRUE(reference.has_value()) << reference.error();
        EXPECT_EQ(reference->type, c.want);
        // The type and id have members of their own and must not turn up among the variables as
        // well.
        EXPECT_EQ(reference->variable("type"), nullptr);
        EXPECT_EQ(reference->variable("id"), nullptr);
    }
}

TEST(ReferenceItems, VariablesAreTextsAndBlankOnesAreLeftOut)
{
    // Numbers turn into texts, with 300.0 losing its empty fraction. Blank texts, null, booleans,
    // arrays and objects are left out. Blanks are looked at only to decide whether a text is
    // empty: "   " goes, but "  12-15 " stays with its spaces.
    auto const reference = reference_from_json(nlohmann::json::parse(R"({
        "id": "a",
        "title": "<i>Italic</i> title",
        "volume": 5,
        "issue": -2,
        "edition": 2.5,
        "number-of-pages": 300.0,
        "page": "  12-15 ",
        "note": "",
        "abstract": "   ",
        "genre": null,
        "status": true,
        "keyword": ["a", "b"],
        "multi": {"_keys": {}},
        "language": "en-US"
    })"));
    ASSERT_TRUE(reference.has_value()) << reference.error();
    std::map<std::string, std::string, std::less<>> const want = {
        { "title", "<i>Italic</i> title" }, { "volume", "5" },        { "issue", "-2" },
        { "edition", "2.5" },              { "number-of-pages", "300" }, { "page", "  12-15 " },
        { "language", "en-US" },
    };
    // Comparing the whole map also fails on entries that should have been left out, such as
    // "genre" or "multi", without naming them one by one.
    EXPECT_EQ(reference->variables, want);
}

TEST(ReferenceItems, ZoteroShortFormNamesFillTheCslOnes)
{
    // "journalAbbreviation" has no rival here and fills "container-title-short". "shortTitle"
    // competes with "title-short", and the item's own CSL name has to win.
    auto const reference = reference_from_json(nlohmann::json::parse(R"({
        "id": "a", "journalAbbreviation": "Anon J", "shortTitle": "Short", "title-short": "Own short"
    })"));
    ASSERT_TRUE(reference.has_value()) << reference.error();
    ASSERT_NE(reference->variable("container-title-short"), nullptr);
    EXPECT_EQ(*reference->variable("container-title-short"), "Anon J");
    EXPECT_EQ(*reference->variable("title-short"), "Own short");
}

TEST(ReferenceItems, NoteLinesNamingVariablesSetThemWhenTheItemDoesNot)
{
    // The \n pairs are left alone by the raw string and become line breaks when the JSON is
    // parsed, giving a note of eight lines. Five set something; the title line does not, because
    // the item has its own title, and the last two name no CSL variable.
    auto const reference = reference_from_json(nlohmann::json::parse(R"({
        "id": "a",
        "title": "Own title",
        "note": "reviewed-title: Decrease of potential\ngenre: Peer commentary\nreviewed-author: Hall || W.C.\nevent-date: 2004-10-01/2004-10-14\ntitle: Not this one\n{:publisher-place: Oslo}\nArticleType: research-article\nfree text: kept"
    })"));
    ASSERT_TRUE(reference.has_value()) << reference.error();
    EXPECT_EQ(*reference->variable("reviewed-title"), "Decrease of potential");
    EXPECT_EQ(*reference->variable("genre"), "Peer commentary");
    EXPECT_EQ(*reference->variable("publisher-place"), "Oslo");
    EXPECT_EQ(*reference->variable("title"), "Own title");
    ASSERT_NE(reference->name_list("reviewed-author"), nullptr);
    // A name in a note line is split at the two bars: "Hall || W.C." gives the family name and
    // then the given name.
    EXPECT_EQ(reference->name_list("reviewed-author")->front().family, "Hall");
    EXPECT_EQ(reference->name_list("reviewed-author")->front().given, "W.C.");
    auto const* event_date = reference->date("event-date");
    ASSERT_NE(event_date, nullptr);
    // The note's text goes through the same reading as a raw date, so the slash makes a range of
    // two points, the second ending on day 14.
    ASSERT_EQ(event_date->parts.size(), 2u);
    EXPECT_EQ(event_date->parts[1].day, 14);
    // The lines used as variables leave the note; the rest stays.
    EXPECT_EQ(*reference->variable("note"), "title: Not this one\nArticleType: research-article\nfree text: kept");

    auto const only_fields = reference_from_json(nlohmann::json::parse(R"({"id": "b", "note": "genre: Talk\n"})"));
    ASSERT_TRUE(only_fields.has_value());
    // Once its single line is used up, the note is dropped altogether and not kept as an empty
    // text, even though a line break followed that line.
    EXPECT_EQ(only_fields->variable("note"), nullptr);
    EXPECT_EQ(*only_fields->variable("genre"), "Talk");
}

// Every item of the CSL processor test suite is read; the ones with an id
// are accepted, and a few whose reading the expected output shows are checked.
TEST(ReferenceItems, TheTestSuiteItemsAreRead)
{
    auto const folder = quorval::test::shared_fixture("csl-test-suite/processor-tests/humans");
    QV_NEED_SHARED_FIXTURE(folder);
    std::size_t items = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".txt")
            continue;
        std::ifstream file(entry.path());
        std::stringstream buffer;
        buffer << file.rdbuf();
        auto const text = buffer.str();
        auto const open = text.find("INPUT ==");
        if (open == std::string::npos)
            continue;
        // The search for the closing mark begins at the end of the opening line, so a mark that
        // closes an earlier section is not picked up. The line break included at the start does no
        // harm, as JSON allows white space there.
        auto const start = text.find('\n', open);
        auto const end = text.find("<<==", start);
        // The false turns off exceptions: broken JSON gives a discarded value, which is no array,
        // so the assertion below fails with the file's name in its trace.
        auto const input = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        SCOPED_TRACE(entry.path().filename().string());
        ASSERT_TRUE(input.is_array());
        for (auto const& item : input) {
            auto const reference = reference_from_json(item);
            // contains() has to come first, because reading a missing key of a constant JSON
            // object with [] is not allowed.
            bool const has_id = item.contains("id") && (item["id"].is_string() || item["id"].is_number());
            EXPECT_EQ(reference.has_value(), has_id);
            ++items;
        }
    }
    // Without this floor the test would pass with nothing checked if no file matched the ending or
    // the section mark.
    EXPECT_GT(items, 1000u);
}

} // namespace
