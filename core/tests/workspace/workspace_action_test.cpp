/*
 * Runs JSON text through the parser and then `decode_workspace_action`, and checks what comes
 * back. Rejected input sits in one table of action and expected message. Messages are compared
 * whole, so a change in wording, or in which of several faults is reported first, fails here.
 * Accepted input is read back from the decoded variant by alternative type and then field by
 * field. The cases share no state and can run in any order.
 */
#include "workspace/workspace_action.h"

#include "base/json_record.h"

#include <gtest/gtest.h>

namespace quorval::workspace {
namespace {

// The order matters as much as the names, because the unknown-variant message lists the tags in
// this sequence and is compared whole. An action added to the decoder's list has to be added here
// at the same place.
constexpr std::string_view kAllTags = "`createWorkspace`, `renameWorkspace`, `deleteWorkspace`, `reorderWorkspaces`, "
    "`setWorkspaceColor`, `createFolder`, `renameFolder`, `deleteFolder`, `moveNode`, `addWidget`, `removeWidget`, "
    "`setWorkspaceLayout`, `updateWidgetConfig`, `updateWidgetTitle`, `setShortcutBinding`, `createList`, "
    "`renameList`, `deleteList`, `setListPinned`, `setListIcon`, `reorderLists`, `addToList`, `removeFromList`, "
    "`reorderListItems`";

// Returns the decoder's result unopened, so that callers can test for success or for an error. The
// texts passed in must be valid JSON even in the failure table, since a syntax error would end in
// the parser and never reach the decoder.
Result<WorkspaceAction> decode(std::string_view text)
{
    auto value = json::parse(text); // Keeps repeated keys, as command arguments arrive.
    // Not an ASSERT, because GoogleTest's fatal assertions need a function that returns void.
    EXPECT_TRUE(value.has_value()) << text;
    return decode_workspace_action(*value);
}

// `action` views a string literal and needs no copy. `message` owns its text because some rows
// join the tag list to it at run time.
struct FailureCase {
    std::string_view action;
    std::string message;
};

// Where one input has several faults, the row fixes which is reported: `createFolder` with only an
// id lacks both `name` and `createdAt`, and the message names `name`.
TEST(WorkspaceActionDecode, FailuresCarryTheReadersMessages)
{
    // In the array form the length counts the elements after the tag, so `["renameList","l"]` has
    // length 1; the nested widget array has no tag and counts all five of its elements. The large
    // integers lie one past the limit: 9223372036854775808 is 2^63 for i64, and 2147483648 is 2^31
    // for i32. They are reported as an invalid value, while 1.5 is an invalid type.
    FailureCase const cases[] = {
        { R"({"id":"l","name":"n"})", "missing field `type`" },
        { R"({"type":"deletelist","id":"l"})", "unknown variant `deletelist`, expected one of " + std::string(kAllTags) },
        { R"({"type":7})", "invalid type: integer `7`, expected variant identifier" },
        { R"({"type":"renameList","Id":"l","name":"n"})", "missing field `id`" },
        { R"({"type":"deleteList"})", "missing field `id`" },
        { R"({"type":"createFolder","id":"f"})", "missing field `name`" },
        { R"({"type":"createFolder","id":"f","name":"n"})", "missing field `createdAt`" },
        { R"({"type":"createFolder","id":"f","name":"n","createdAt":1.5})", "invalid type: floating point `1.5`, expected i64" },
        { R"({"type":"createFolder","id":"f","name":"n","createdAt":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64" },
        { R"({"type":"renameList","id":"l","name":null})", "invalid type: null, expected a string" },
        { R"({"type":"setListPinned","id":"l","pinned":"true"})", "invalid type: string \"true\", expected a boolean" },
        { R"({"type":"reorderLists","ids":["a",1]})", "invalid type: integer `1`, expected a string" },
        { R"({"type":"reorderLists","ids":"a"})", "invalid type: string \"a\", expected a sequence" },
        { R"({"type":"setWorkspaceLayout","workspaceId":"w"})", "missing field `layout`" },
        { R"({"type":"updateWidgetTitle","workspaceId":"w","widgetId":"g"})", "missing field `title`" },
        // Members are examined in ascending key order, not in declared order.
        { R"({"type":"createFolder","id":"f","name":"n","parentId":5,"createdAt":true})",
            "invalid type: boolean `true`, expected i64" },
        // An unknown tag wins over a faulty member and a missing tag comes last.
        { R"({"a":1,"type":"nope"})", "unknown variant `nope`, expected one of " + std::string(kAllTags) },
        { R"(["renameList","l"])", "invalid length 1, expected struct variant WorkspaceAction::RenameList with 2 elements" },
        { R"(["deleteList","a","b"])", "invalid length 2, expected 1 element in sequence" },
        { R"(["deleteList"])", "invalid length 0, expected struct variant WorkspaceAction::DeleteList with 1 element" },
        { R"(["createFolder","f","n",1])", "invalid type: integer `1`, expected a string" },
        { R"(["moveNode","a","folder",null])", "invalid length 3, expected struct variant WorkspaceAction::MoveNode with 4 elements" },
        { "[]", "missing field `type`" },
        { R"("renameList")", "invalid type: string \"renameList\", expected internally tagged enum WorkspaceAction" },
        { "null", "invalid type: null, expected internally tagged enum WorkspaceAction" },
        { "2.0", "invalid type: floating point `2.0`, expected internally tagged enum WorkspaceAction" },
        { R"({"type":"addWidget","workspaceId":"w","widget":{"id":"g","type":"t","createdAt":1}})", "missing field `config`" },
        { R"({"type":"addWidget","workspaceId":"w","widget":{"id":"g","id":"h","type":"t","config":1,"createdAt":1}})",
            "duplicate field `id`" },
        { R"({"type":"addWidget","workspaceId":"w","widget":{"id":"g","type":"t","config":1,"createdAt":1,"layout":{"x":1,"y":2,"w":3}}})",
            "missing field `h`" },
        { R"({"type":"addWidget","workspaceId":"w","widget":{"id":"g","type":"t","config":1,"createdAt":1,"layout":{"x":1,"y":2,"w":3,"h":2147483648}}})",
            "invalid value: integer `2147483648`, expected i32" },
        { R"({"type":"addWidget","workspaceId":"w","widget":["g","t",null,null,1]})",
            "invalid length 5, expected struct WidgetInstanceDTO with 6 elements" },
        { R"({"type":"addWidget","workspaceId":"w","widget":"g"})", "invalid type: string \"g\", expected struct WidgetInstanceDTO" },
    };
    for (auto const& c : cases) {
        // Adds the input to any failure below, since every row reports from the same two lines.
        SCOPED_TRACE(c.action);
        auto const action = decode(c.action);
        // Fatal, because there is no error to read from an action that decoded. The rows after it
        // are then not run.
        ASSERT_FALSE(action.has_value());
        EXPECT_EQ(action.error(), c.message);
    }
}

TEST(WorkspaceActionDecode, ObjectAndArrayFormsGiveTheSameAction)
{
    // The tag comes last and the fields are out of order, yet they are found by name. The unknown
    // member `note` is ignored rather than refused.
    auto const object = decode(R"({"name":"N","note":3,"id":"l","type":"renameList"})");
    ASSERT_TRUE(object.has_value()) << object.error();
    // `std::get_if` gives null for another alternative, so a wrong type shows up as a failed
    // assertion before the fields are read.
    auto const* rename = std::get_if<RenameList>(&*object);
    ASSERT_NE(rename, nullptr);
    EXPECT_EQ(rename->id, "l");
    EXPECT_EQ(rename->name, "N");
    // The array form goes by position: the tag, then the id, then the name.
    auto const array = decode(R"(["renameList","l","N"])");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(std::get<RenameList>(*array).name, "N");

    // The optional parent may be left out of this array. That does not hold for every action:
    // `moveNode` in the table above is refused with three of its four elements.
    auto const create = decode(R"(["createWorkspace","w","n",5])");
    ASSERT_TRUE(create.has_value()) << create.error();
    EXPECT_FALSE(std::get<CreateWorkspace>(*create).parentId.has_value());
    // A negative creation time is accepted as it is.
    auto const list = decode(R"(["createList","l","n",-1])");
    ASSERT_TRUE(list.has_value()) << list.error();
    EXPECT_EQ(std::get<CreateList>(*list).createdAt, -1);
}

TEST(WorkspaceActionDecode, OptionalsNullsAndFreeValues)
{
    // An explicit null for an optional field reads the same as leaving the field out.
    auto const move = decode(R"({"type":"moveNode","id":"a","kind":"folder","parentId":null,"beforeId":null})");
    ASSERT_TRUE(move.has_value());
    EXPECT_FALSE(std::get<MoveNode>(*move).parentId.has_value());
    // Here null is a value in its own right and is kept as JSON null. Leaving `layout` out is an
    // error, as the failure table shows.
    auto const layout = decode(R"({"type":"setWorkspaceLayout","workspaceId":"w","layout":null})");
    ASSERT_TRUE(layout.has_value());
    EXPECT_TRUE(std::get<SetWorkspaceLayout>(*layout).layout.is_null());
    auto const ids = decode(R"({"type":"reorderWorkspaces","ids":[]})");
    ASSERT_TRUE(ids.has_value());
    EXPECT_TRUE(std::get<ReorderWorkspaces>(*ids).ids.empty());
    // The object and array forms can be mixed: the widget is an object while its layout is an
    // array, read as x, y, w, h. The null title and the unknown `props` do no harm.
    auto const widget = decode(
        R"({"type":"addWidget","workspaceId":"w","widget":{"id":"g","type":"t","title":null,"layout":[1,2,3,4],"config":{"b":1,"a":2},"createdAt":1,"props":1}})");
    ASSERT_TRUE(widget.has_value()) << widget.error();
    auto const& added = std::get<AddWidget>(*widget).widget;
    EXPECT_EQ(added.layout, (WidgetLayoutDTO { .x = 1, .y = 2, .w = 3, .h = 4 }));
    // The config was written with `b` first; the dump gives its keys in ascending order.
    EXPECT_EQ(added.config.dump(), R"({"a":2,"b":1})");
}

} // namespace
} // namespace quorval::workspace
