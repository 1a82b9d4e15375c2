/*
 * Checks how a workspace document is read into a state and written back as text, without touching
 * the workspace file itself. Documents are built as strings, parsed with the last of repeated keys
 * winning, and handed to the strict reader, which reports a misfit, or to the lenient one, which
 * answers with the default state instead. The writing tests hold the direct text writer to the
 * same bytes as the general JSON writer, in both the pretty and the compact form.
 */
#include "workspace/workspace_state.h"

#include "base/json_strict.h"
#include "base/json_write.h"
#include "support/golden.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

namespace quorval::workspace {
namespace {

constexpr std::int64_t kNow = 1'704'067'200'000;

// A text that fails to parse is recorded as a test failure, but the caller goes on with a null
// value instead of stopping. LastWins matters beyond the repeated key test: with() and workspace()
// override members by writing them a second time.
Json parse(std::string_view text)
{
    auto value = json::parse_strict(text, json::DuplicateKeys::LastWins);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : Json();
}

TEST(WorkspaceDocument, OlderDocumentWritesBackInBothFormsByteForByte)
{
    auto const document = parse(test::read_text(test::golden_path("workspace", "older_document.json")));
    auto const state = read_workspace_document(document, kNow);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->schemaVersion, 5u);
    ASSERT_EQ(state->lists.size(), 2u); // Documents from before lists get the defaults.
    EXPECT_EQ(state->lists[0].createdAt, kNow);
    test::expect_matches_golden(workspace_state_to_json(*state, JsonForm::Pretty),
        test::golden_path("workspace", "older_document.pretty.json"));
    test::expect_matches_golden(workspace_state_to_json(*state, JsonForm::Compact),
        test::golden_path("workspace", "older_document.compact.json"));
    // The text writer and the JSON value answered to windows agree.
    EXPECT_EQ(workspace_state_to_json(*state, JsonForm::Pretty), json::to_pretty(workspace_state_json(*state)));
    EXPECT_EQ(workspace_state_to_json(*state, JsonForm::Compact), json::to_compact(workspace_state_json(*state)));
    // What was written reads back as the same state.
    auto const again = read_workspace_document(parse(workspace_state_to_json(*state, JsonForm::Pretty)), 0);
    ASSERT_TRUE(again.has_value());
    // The second read was given 0 as the time, yet the states are equal: the written text already
    // holds its lists, so no default list is stamped anew.
    EXPECT_EQ(*again, *state);
}

TEST(WorkspaceDocument, TextsNeedingEscapesAreWrittenAsTheJsonWriterWritesThem)
{
    auto state = default_workspace_state(0);
    // The bytes cover a quote, a backslash, a tab, a control character, a two-byte letter and
    // U+2028. The spaces after \x07 and \xa9 also end those hex escapes, which would otherwise
    // take in following hex digits such as the "ca" of "caf".
    state.shortcuts["quote\"back\\slash"] = "tab\tbell\x07 caf\xc3\xa9 \xe2\x80\xa8";
    state.settings.theme = "\x7f";
    for (auto form : { JsonForm::Pretty, JsonForm::Compact }) {
        auto const value = workspace_state_json(state);
        EXPECT_EQ(workspace_state_to_json(state, form), form == JsonForm::Pretty ? json::to_pretty(value) : json::to_compact(value));
    }
}

TEST(WorkspaceDocument, FreshStateTextStartsAndEndsAsTheFileDoes)
{
    auto const text = workspace_state_to_json(default_workspace_state(0), JsonForm::Pretty);
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 5,\n  \"workspaces\": [],\n  \"folders\": [],\n"));
    // The text ends at the closing brace, with no newline after it.
    EXPECT_TRUE(text.ends_with("\n  \"shortcuts\": {},\n  \"settings\": {\n    \"theme\": \"dark\"\n  }\n}"));
    EXPECT_EQ(workspace_state_to_json(default_workspace_state(0), JsonForm::Compact),
        R"({"schemaVersion":5,"workspaces":[],"folders":[],"lists":[{"id":"list-want-to-read","name":"Want to read",)"
        R"("icon":"bookmark","pinned":true,"order":0,"items":[],"createdAt":0,"updatedAt":0},{"id":"list-favorites",)"
        R"("name":"Favorites","icon":"star","pinned":false,"order":1,"items":[],"createdAt":0,"updatedAt":0}],)"
        R"("shortcuts":{},"settings":{"theme":"dark"}})");
}

// Members without their braces, so that with() can append more. Taken alone they are the least
// that the "minimal" case needs to fit.
constexpr std::string_view kMinimal = R"("workspaces":[],"shortcuts":{},"settings":{"theme":"sepia"})";

struct ReadCase {
    std::string_view name;
    std::string document;
    bool fits;
};

// Appends members after the minimal ones. A name that is already there is simply repeated, and the
// parse keeps the later value: with("\"shortcuts\":{\"a\":1}") is read with {"a":1} and not with
// the empty object.
std::string with(std::string_view members)
{
    return "{" + std::string(kMinimal) + (members.empty() ? "" : ",") + std::string(members) + "}";
}

// Builds a document with one workspace, relying on repeated keys at two levels. The outer
// "workspaces" replaces the empty one in kMinimal, and a member such as "name":null replaces the
// "name":"n" written before it.
std::string workspace(std::string_view members)
{
    return with(R"("workspaces":[{"id":"w","name":"n","widgets":[],"createdAt":1,"updatedAt":2)"
        + std::string(members.empty() ? "" : ",") + std::string(members) + "}]");
}

TEST(WorkspaceDocument, MisfitsReadAsTheDefaultState)
{
    // Arrays are accepted where objects are expected, with values taken by position: ["x"] serves
    // as settings, and a list needs eight values from id to updatedAt, so seven fall short. Whole
    // number fields refuse 1.0 and 1.7e12 because of how they are written, and order stops at
    // 2147483647, so 2147483648 is a misfit while -3 fits.
    ReadCase const cases[] = {
        { "array", "[]", false },
        { "null", "null", false },
        { "string", "\"x\"", false },
        { "empty object", "{}", false },
        { "minimal", with(""), true },
        { "no shortcuts", R"({"workspaces":[],"settings":{"theme":"x"}})", false },
        { "no workspaces", R"({"shortcuts":{},"settings":{"theme":"x"}})", false },
        { "settings without theme", R"({"workspaces":[],"shortcuts":{},"settings":{}})", false },
        { "settings as array", R"({"workspaces":[],"shortcuts":{},"settings":["x"]})", true },
        { "lists null", with(R"("lists":null)"), false },
        { "shortcut value a number", with(R"("shortcuts":{"a":1})"), false },
        { "folder without order", with(R"("folders":[{"id":"f","name":"n","createdAt":1,"updatedAt":1}])"), false },
        { "workspace order 1.0", workspace(R"("order":1.0)"), false },
        { "workspace createdAt 1.7e12", with(R"("workspaces":[{"id":"w","name":"n","widgets":[],"createdAt":1.7e12,"updatedAt":2}])"), false },
        { "order above i32", workspace(R"("order":2147483648)"), false },
        { "negative order", workspace(R"("order":-3)"), true },
        { "widget without config",
            workspace(R"("widgets":[{"id":"g","type":"t","createdAt":1}])"), false },
        { "widget x 2.5",
            workspace(R"("widgets":[{"id":"g","type":"t","config":1,"createdAt":1,"layout":{"x":2.5,"y":0,"w":1,"h":1}}])"), false },
        { "widget layout of five",
            workspace(R"("widgets":[{"id":"g","type":"t","config":1,"createdAt":1,"layout":[0,0,1,1,2]}])"), true },
        { "widget layout of three",
            workspace(R"("widgets":[{"id":"g","type":"t","config":1,"createdAt":1,"layout":[0,0,1]}])"), false },
        { "list pinned null", with(R"("lists":[{"id":"l","name":"n","pinned":null,"createdAt":1,"updatedAt":1}])"), false },
        { "list of seven values", with(R"("lists":[["l","n",null,true,0,[],1]])"), false },
        { "list of eight values", with(R"("lists":[["l","n",null,true,0,[],1,2]])"), true },
        { "item addedAt a string", with(R"("lists":[{"id":"l","name":"n","items":[{"paperId":"p","addedAt":"1"}],"createdAt":1,"updatedAt":1}])"), false },
        { "text field given null", workspace(R"("name":null)"), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const state = read_workspace_document(parse(c.document), kNow);
        EXPECT_EQ(state.has_value(), c.fits);
        auto const from_json = workspace_state_from_json(parse(c.document), kNow);
        // The lenient reader gets the same document. For a misfit it must give the whole default
        // state, stamped with the time passed in, and not a mix of defaults and the parts that
        // could be read.
        if (!c.fits) {
            EXPECT_EQ(from_json, default_workspace_state(kNow));
        }
    }
}

TEST(WorkspaceDocument, ReadingFillsDefaultsAndDropsWhatIsNotKept)
{
    auto const state = workspace_state_from_json(
        parse(with(R"("schemaVersion":"seven","activeWorkspaceId":"w","lists":[{"id":"l","name":"n","createdAt":-4,"updatedAt":1}],)"
                   R"("folders":[{"id":"f","name":"n","parentId":null,"order":0,"createdAt":1,"updatedAt":1}])")),
        kNow);
    // The version came in as the string "seven", which does not make the document a misfit; the
    // state simply carries 5.
    EXPECT_EQ(state.schemaVersion, 5u);
    EXPECT_EQ(state.settings.theme, "sepia");
    ASSERT_EQ(state.lists.size(), 1u);
    // The comparison covers the members not named here too, so icon, pinned, order and items must
    // hold the defaults of the type. The negative createdAt is kept as it came.
    EXPECT_EQ(state.lists[0], (DocumentListDTO { .id = "l", .name = "n", .createdAt = -4, .updatedAt = 1 }));
    auto const text = workspace_state_to_json(state, JsonForm::Compact);
    EXPECT_EQ(text.find("activeWorkspaceId"), std::string::npos);
    EXPECT_NE(text.find(R"("parentId":null)"), std::string::npos); // A folder at the top still writes it.

    // An empty list array is a choice and stays empty; only a document without the member gets the
    // default lists.
    auto const empty_lists = workspace_state_from_json(parse(with(R"("lists":[])")), kNow);
    EXPECT_TRUE(empty_lists.lists.empty());
    auto const missing_lists = workspace_state_from_json(parse(with("")), kNow);
    EXPECT_EQ(missing_lists.lists, default_workspace_lists(kNow));
}

TEST(WorkspaceDocument, RepeatedKeysKeepTheirLastValue)
{
    auto const state = workspace_state_from_json(parse(R"({"workspaces":[],"shortcuts":{},"settings":{"theme":"a","theme":"b"}})"), kNow);
    EXPECT_EQ(state.settings.theme, "b");
}

TEST(WorkspaceDocument, ClockBeforeTheEpochStampsZero)
{
    // Ten seconds before the epoch would be -10000 ms, and it is raised to 0.
    EXPECT_EQ(unix_ms(std::chrono::system_clock::time_point(std::chrono::seconds(-10))), 0);
}

} // namespace
} // namespace quorval::workspace
