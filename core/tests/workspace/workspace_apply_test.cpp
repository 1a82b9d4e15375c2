/*
 * Applies workspace actions, written as JSON text, to a state and compares the state that comes
 * back. Each action goes through the parser and the decoder before `apply_workspace_action`, so a
 * decoding mistake shows up here too. The fixture holds the starting state and a manual clock that
 * no test advances, which makes every new timestamp equal to `now`. Applying an action leaves the
 * fixture's state alone, so consecutive calls each start afresh unless a test passes an earlier
 * result on.
 */
#include "workspace/workspace_apply.h"

#include "base/clock.h"
#include "base/json_record.h"

#include <gtest/gtest.h>

namespace quorval::workspace {
namespace {

using namespace std::chrono_literals;

// Marks what an action has not touched. The timestamp checks tell something only while this
// differs from `now`.
constexpr std::int64_t kEarlier = 1000;

// Tests set up `state` directly and then call `apply`. They reach the default lists by position:
// `list-want-to-read` at index 0 and `list-favorites` at index 1.
class ApplyAction : public ::testing::Test {
protected:
    ApplyAction()
    {
        state = default_workspace_state(kEarlier);
        // Taken in milliseconds from the same clock that `apply` passes on, so that stamps can be
        // compared exactly.
        now = unix_ms(clock.system_now());
    }

    // `from` is only read. To chain two actions, pass the result of the first as `from` of the
    // second.
    WorkspaceState apply(std::string_view action_text, WorkspaceState const& from)
    {
        auto value = json::parse(action_text);
        EXPECT_TRUE(value.has_value());
        auto action = decode_workspace_action(*value);
        EXPECT_TRUE(action.has_value()) << action.error();
        return apply_workspace_action(from, std::move(*action), clock);
    }
    WorkspaceState apply(std::string_view action_text) { return apply(action_text, state); }

    // Without a parent the workspace lies at the top level. `created` sets only the creation time;
    // `updatedAt` stays at `kEarlier` so that a fresh stamp stands out.
    static WorkspaceDTO workspace(std::string id, std::optional<std::string> parent = {}, std::int32_t order = 0,
        std::int64_t created = kEarlier)
    {
        return WorkspaceDTO { .id = std::move(id), .name = "w", .parentId = std::move(parent), .order = order,
            .createdAt = created, .updatedAt = kEarlier };
    }
    static SpaceFolderDTO folder(std::string id, std::optional<std::string> parent = {}, std::int32_t order = 0,
        std::int64_t created = kEarlier)
    {
        return SpaceFolderDTO { .id = std::move(id), .name = "f", .parentId = std::move(parent), .order = order,
            .createdAt = created, .updatedAt = kEarlier };
    }

    rt::ManualClock clock;
    WorkspaceState state;
    std::int64_t now = 0;
};

// Comparing the whole state also proves that no timestamp moved, which a check of the named field
// alone would miss.
TEST_F(ApplyAction, RequestsThatChangeNothingReturnTheStateAsItCame)
{
    // The values set here are those the actions below repeat: the colour, the widget id and title,
    // the folder name and the paper `p1`.
    state.workspaces = { workspace("w") };
    state.workspaces[0].color = "red";
    state.workspaces[0].widgets = { WidgetInstanceDTO { .id = "g", .type = "t", .title = "T", .config = 1, .createdAt = 1 } };
    state.folders = { folder("f") };
    state.lists[0].items = { { "p1", 5 } };
    // Three kinds of request: a value that is already set, an id that does not exist, and an id
    // that is already taken. A second widget `g` with another type does not replace the first, and
    // creating `list-favorites` again does not rename it.
    char const* const unchanged[] = {
        R"({"type":"renameWorkspace","id":"w","name":"w"})",
        R"({"type":"renameWorkspace","id":"x","name":"new"})",
        R"({"type":"deleteWorkspace","id":"x"})",
        R"({"type":"setWorkspaceColor","id":"w","color":"red"})",
        R"({"type":"setWorkspaceColor","id":"x","color":"blue"})",
        R"({"type":"renameFolder","id":"f","name":"f"})",
        R"({"type":"renameFolder","id":"x","name":"new"})",
        R"({"type":"deleteFolder","id":"x"})",
        R"({"type":"addWidget","workspaceId":"w","widget":{"id":"g","type":"other","config":null,"createdAt":2}})",
        R"({"type":"addWidget","workspaceId":"x","widget":{"id":"h","type":"t","config":null,"createdAt":2}})",
        R"({"type":"removeWidget","workspaceId":"w","widgetId":"x"})",
        R"({"type":"setWorkspaceLayout","workspaceId":"x","layout":1})",
        R"({"type":"updateWidgetConfig","workspaceId":"w","widgetId":"x","config":1})",
        R"({"type":"updateWidgetTitle","workspaceId":"w","widgetId":"g","title":"T"})",
        R"({"type":"createList","id":"list-favorites","name":"again","createdAt":5})",
        R"({"type":"renameList","id":"list-favorites","name":"Favorites"})",
        R"({"type":"deleteList","id":"x"})",
        R"({"type":"setListPinned","id":"list-want-to-read","pinned":true})",
        R"({"type":"setListIcon","id":"list-favorites","icon":"star"})",
        R"({"type":"reorderLists","ids":["x"]})",
        R"({"type":"addToList","listId":"list-want-to-read","paperIds":["p1"]})",
        R"({"type":"addToList","listId":"list-want-to-read","paperIds":[]})",
        R"({"type":"removeFromList","listId":"list-want-to-read","paperIds":["p9"]})",
        R"({"type":"reorderListItems","listId":"x","paperIds":[]})",
    };
    for (auto const* action : unchanged) {
        SCOPED_TRACE(action);
        EXPECT_EQ(apply(action), state);
    }
}

// Not every change stamps `updatedAt`: a rename, a layout or a removed widget does, while a
// colour, a widget's config or its title does not.
TEST_F(ApplyAction, ChangesAndTheirTimestamps)
{
    state.workspaces = { workspace("w") };
    state.workspaces[0].widgets = { WidgetInstanceDTO { .id = "g", .type = "t", .config = 1, .createdAt = 1 } };

    auto s = apply(R"({"type":"renameWorkspace","id":"w","name":"New"})");
    EXPECT_EQ(s.workspaces[0].name, "New");
    EXPECT_EQ(s.workspaces[0].updatedAt, now);

    // Starts from `state` again, so the rename above is gone and the old stamp proves that setting
    // a colour writes none.
    s = apply(R"({"type":"setWorkspaceColor","id":"w","color":"blue"})");
    EXPECT_EQ(s.workspaces[0].color, "blue");
    EXPECT_EQ(s.workspaces[0].updatedAt, kEarlier);

    s = apply(R"({"type":"updateWidgetConfig","workspaceId":"w","widgetId":"g","config":1})");
    EXPECT_EQ(s, state); // Set again, though equal; no timestamp.
    // The widget had no title before. An empty one is stored as an empty string, not as a missing
    // title.
    s = apply(R"({"type":"updateWidgetTitle","workspaceId":"w","widgetId":"g","title":""})");
    EXPECT_EQ(s.workspaces[0].widgets[0].title, "");
    EXPECT_EQ(s.workspaces[0].updatedAt, kEarlier);

    s = apply(R"({"type":"setWorkspaceLayout","workspaceId":"w","layout":null})");
    EXPECT_EQ(s.workspaces[0].updatedAt, now); // Even when the layout was already equal.

    s = apply(R"({"type":"removeWidget","workspaceId":"w","widgetId":"g"})");
    EXPECT_TRUE(s.workspaces[0].widgets.empty());
    EXPECT_EQ(s.workspaces[0].updatedAt, now);

    // The inner call runs first and its result is the state the outer one starts from, so both
    // bindings must be present. An empty accelerator keeps its entry instead of removing it.
    s = apply(R"({"type":"setShortcutBinding","action":"b","accelerator":""})", apply(R"({"type":"setShortcutBinding","action":"a","accelerator":"x"})"));
    EXPECT_EQ(s.shortcuts, (std::map<std::string, std::string> { { "a", "x" }, { "b", "" } }));

    // Both stamps come from the action's `createdAt`, not from the clock, and a negative one is
    // kept. Order 2 places the list behind the default ones.
    s = apply(R"({"type":"createList","id":"l3","name":"Third","createdAt":-9})");
    EXPECT_EQ(s.lists.back(), (DocumentListDTO { .id = "l3", .name = "Third", .order = 2, .createdAt = -9, .updatedAt = -9 }));

    // Leaving `icon` out clears the icon the default list came with.
    s = apply(R"({"type":"setListIcon","id":"list-favorites"})");
    EXPECT_FALSE(s.lists[1].icon.has_value());
    EXPECT_EQ(s.lists[1].updatedAt, now);

    // The second `p1` is dropped, because the first was added earlier in the same request. The
    // time on each item is the clock's.
    s = apply(R"({"type":"addToList","listId":"list-favorites","paperIds":["p1","p2","p1"]})");
    ASSERT_EQ(s.lists[1].items.size(), 2u);
    EXPECT_EQ(s.lists[1].items[0], (DocumentListItemDTO { "p1", now }));
    EXPECT_EQ(s.lists[1].updatedAt, now);

    s = apply(R"({"type":"reorderListItems","listId":"list-favorites","paperIds":[]})");
    EXPECT_EQ(s.lists[1].updatedAt, now); // Also when the order stays.

    // An id's last position counts: `list-favorites` stands at 0 and 2 and gets order 2, while
    // `list-want-to-read` gets 1.
    s = apply(R"({"type":"reorderLists","ids":["list-favorites","list-want-to-read","list-favorites"]})");
    EXPECT_EQ(s.lists[0].order, 1);
    EXPECT_EQ(s.lists[1].order, 2);
    EXPECT_EQ(s.lists[0].id, "list-want-to-read"); // The sequence keeps its order.
}

TEST_F(ApplyAction, ListItemsReorderAndGo)
{
    // `b` is there twice, with times 2 and 4 to tell the two entries apart.
    state.lists[0].items = { { "a", 1 }, { "b", 2 }, { "c", 3 }, { "b", 4 } };
    // Each id takes one matching entry: `c` takes time 3, `x` takes nothing, the first two `b`
    // take times 2 and 4, and the third finds none left. `a` was not named and follows at the end,
    // so no item is lost.
    auto s = apply(R"({"type":"reorderListItems","listId":"list-want-to-read","paperIds":["c","x","b","b","b"]})");
    std::vector<DocumentListItemDTO> const reordered = { { "c", 3 }, { "b", 2 }, { "b", 4 }, { "a", 1 } };
    EXPECT_EQ(s.lists[0].items, reordered);
    // Works on the original items, not the reordered ones. One id removes both `b` entries, and
    // the rest keep their sequence.
    s = apply(R"({"type":"removeFromList","listId":"list-want-to-read","paperIds":["b"]})");
    EXPECT_EQ(s.lists[0].items, (std::vector<DocumentListItemDTO> { { "a", 1 }, { "c", 3 } }));
    EXPECT_EQ(s.lists[0].updatedAt, now);
}

// There is always a workspace left after a delete that removed one: when the last goes, a new one
// takes its place in the same step.
TEST_F(ApplyAction, DeletingTheLastWorkspaceLeavesSpaceOne)
{
    state.workspaces = { workspace("w") };
    state.folders = { folder("f") };
    auto const s = apply(R"({"type":"deleteWorkspace","id":"w"})");
    ASSERT_EQ(s.workspaces.size(), 1u);
    auto const& space = s.workspaces[0];
    EXPECT_EQ(space.name, "Space 1");
    EXPECT_EQ(space.order, 0);
    EXPECT_FALSE(space.parentId || space.icon || space.color || space.layout);
    EXPECT_EQ(space.createdAt, now);
    EXPECT_EQ(space.updatedAt, now);
    // Can be compared exactly because the clock stands still and the id depends on the time alone.
    EXPECT_EQ(space.id, new_time_id(clock.system_now()));
    // The id holds lowercase hexadecimal digits and nothing else.
    EXPECT_EQ(space.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.folders, state.folders);

    // With no workspaces at all the id matches nothing, so the request changes nothing and no
    // replacement is made.
    state.workspaces.clear();
    EXPECT_EQ(apply(R"({"type":"deleteWorkspace","id":"w"})"), state);

    // 100 seconds before the epoch would give a negative time; both the id and the stamp stop at 0
    // instead. The fixture's `apply` uses its own clock, hence the direct call below.
    rt::ManualClock before_epoch(rt::SystemTime(std::chrono::seconds(-100)));
    state.workspaces = { workspace("w") };
    auto value = json::parse(R"({"type":"deleteWorkspace","id":"w"})");
    auto const old = apply_workspace_action(state, *decode_workspace_action(*value), before_epoch);
    EXPECT_EQ(old.workspaces[0].id, "0");
    EXPECT_EQ(old.workspaces[0].createdAt, 0);
}

TEST_F(ApplyAction, ReorderWorkspacesRebuildsOnlyTheSequence)
{
    state.workspaces = { workspace("a", {}, 7), workspace("b", {}, 8), workspace("c", {}, 9) };
    // `b` moves to the front, `zz` matches nothing, and the second `b` finds no workspace left to
    // take. `a` and `c` were not named and follow in their old sequence.
    auto const s = apply(R"({"type":"reorderWorkspaces","ids":["b","zz","b"]})");
    ASSERT_EQ(s.workspaces.size(), 3u);
    EXPECT_EQ(s.workspaces[0].id, "b");
    EXPECT_EQ(s.workspaces[1].id, "a");
    EXPECT_EQ(s.workspaces[2].id, "c");
    // The `order` field keeps its 8. `reorderLists` does the opposite: it writes `order` and
    // leaves the sequence alone.
    EXPECT_EQ(s.workspaces[0].order, 8);

    state.workspaces = { workspace("a"), workspace("d"), workspace("a") };
    auto const twice = apply(R"({"type":"reorderWorkspaces","ids":["a"]})");
    EXPECT_EQ(twice.workspaces.size(), 3u); // A repeated id loses neither workspace.
}

TEST_F(ApplyAction, CreateCountsFoldersAndWorkspacesUnderOneParent)
{
    // Folders and workspaces share one numbering under a parent. The highest order under `p` is 3,
    // so the new folder gets 4; counting the two children would give 2. No folder `p` exists, and
    // creation does not ask for one.
    state.folders = { folder("f", "p", 0) };
    state.workspaces = { workspace("w", "p", 3) };
    auto s = apply(R"({"type":"createFolder","id":"g","name":"G","parentId":"p","createdAt":42})");
    EXPECT_EQ(s.folders.back(), (SpaceFolderDTO { .id = "g", .name = "G", .parentId = "p", .order = 4, .createdAt = 42, .updatedAt = 42 }));
    // Both existing nodes lie under `p`, so the top level is empty and numbering starts at 0.
    s = apply(R"({"type":"createWorkspace","id":"v","name":"V","createdAt":43})");
    EXPECT_EQ(s.workspaces.back().order, 0);
    s = apply(R"({"type":"createWorkspace","id":"w","name":"again","createdAt":43})", s);
    EXPECT_EQ(s.workspaces.size(), 3u); // Ids are not compared.
    EXPECT_EQ(s.workspaces.back().order, 1); // After v, the only other one at the top.
}

TEST_F(ApplyAction, DeleteFolderLiftsDirectChildrenBehindTheParentsChildren)
{
    // `P` holds a, F and b at 0, 1 and 2; `F` holds the folder G at 0 and the workspace W at 1.
    // Once F is gone the highest order under `P` is 2, so G gets 3 and W gets 4, keeping their
    // order across both kinds.
    state.folders = { folder("a", "P", 0), folder("F", "P", 1), folder("G", "F", 0), folder("H", "G", 0), folder("b", "P", 2) };
    state.workspaces = { workspace("W", "F", 1) };
    auto const s = apply(R"({"type":"deleteFolder","id":"F"})");
    ASSERT_EQ(s.folders.size(), 4u);
    // The removed folder shifts the indexes: the sequence is now a, G, H, b.
    EXPECT_EQ(s.folders[1], (SpaceFolderDTO { .id = "G", .name = "f", .parentId = "P", .order = 3, .createdAt = kEarlier, .updatedAt = now }));
    EXPECT_EQ(s.folders[2].parentId, "G"); // Grandchildren move with their parent.
    EXPECT_EQ(s.workspaces[0].parentId, "P");
    EXPECT_EQ(s.workspaces[0].order, 4);
    EXPECT_EQ(s.workspaces[0].updatedAt, now);
    // The siblings a and b are not renumbered, so the place F had at 1 stays empty.
    EXPECT_EQ(s.folders[0].order, 0);
    EXPECT_EQ(s.folders[3].order, 2);
}

TEST_F(ApplyAction, MoveNodeRenumbersTheNewParentsChildren)
{
    // The orders 5, 9, 9 have a gap and a tie, so the results below can come only from
    // renumbering.
    state.workspaces = { workspace("A", "T", 5, 10), workspace("B", "T", 9, 20), workspace("C", "T", 9, 30) };
    // C goes in front of A, giving C, A, B the orders 0, 1, 2. A and B are renumbered too, but
    // only the moved node is stamped.
    auto s = apply(R"({"type":"moveNode","id":"C","kind":"workspace","parentId":"T","beforeId":"A"})");
    EXPECT_EQ(s.workspaces[0].order, 1);
    EXPECT_EQ(s.workspaces[1].order, 2);
    EXPECT_EQ(s.workspaces[2].order, 0);
    EXPECT_EQ(s.workspaces[0].updatedAt, kEarlier);
    EXPECT_EQ(s.workspaces[2].updatedAt, now);

    // `before` is raw JSON with its own quotes, so that one case can be null and the others
    // strings.
    struct Case {
        char const* before;
        std::int32_t moved_order;
    };
    // C goes to the end when `beforeId` is null, is not among the children, or is C itself. Before
    // B it lands between A and B, at 1. The kind `x` still moves the workspace, so an unknown kind
    // is not refused.
    for (auto c : { Case { "null", 2 }, Case { "\"elsewhere\"", 2 }, Case { "\"C\"", 2 }, Case { "\"B\"", 1 } }) {
        SCOPED_TRACE(c.before);
        s = apply(std::string(R"({"type":"moveNode","id":"C","kind":"x","parentId":"T","beforeId":)") + c.before + "}");
        EXPECT_EQ(s.workspaces[2].order, c.moved_order);
    }

    // To another parent: the old siblings keep a gap; the folder's own kind matters.
    state.folders = { folder("T") };
    // `beforeId` may name a node of the other kind: the workspace B is placed at 0 before the
    // folder T, which becomes 1. A and C stay under T with 5 and 9.
    s = apply(R"({"type":"moveNode","id":"B","kind":"workspace","beforeId":"T"})");
    EXPECT_FALSE(s.workspaces[1].parentId.has_value());
    EXPECT_EQ(s.workspaces[1].order, 0);
    EXPECT_EQ(s.folders[0].order, 1);
    EXPECT_EQ(s.workspaces[0].order, 5);
    EXPECT_EQ(s.workspaces[2].order, 9);

    // The same id as node and parent is not refused here, since the kind is not a folder; a
    // refusal would have left the orders at 5, 9, 9.
    s = apply(R"({"type":"moveNode","id":"T","kind":"workspace","parentId":"T"})");
    EXPECT_EQ(s.folders[0].parentId, std::nullopt); // Names a workspace: no folder moves...
    EXPECT_EQ(s.workspaces[0].order, 0);            // ...but T's children are renumbered,
    EXPECT_EQ(s.workspaces[1].order, 1);
    EXPECT_EQ(s.workspaces[2].order, 2); // with the missing node's place left as a gap at the end.
}

TEST_F(ApplyAction, FoldersNeverMoveIntoThemselves)
{
    // A chain: a holds b, and b holds c.
    state.folders = { folder("a"), folder("b", "a"), folder("c", "b") };
    EXPECT_EQ(apply(R"({"type":"moveNode","id":"a","kind":"folder","parentId":"a"})"), state);
    // The way up from c leads through b to a, the folder being moved, so the state comes back
    // unchanged.
    EXPECT_EQ(apply(R"({"type":"moveNode","id":"a","kind":"folder","parentId":"c"})"), state);
    auto const to_root = apply(R"({"type":"moveNode","id":"c","kind":"folder"})");
    EXPECT_FALSE(to_root.folders[2].parentId.has_value());
    // A parent that does not exist is accepted and stored as given; the way up simply ends there.
    auto const under_missing = apply(R"({"type":"moveNode","id":"c","kind":"folder","parentId":"nowhere"})");
    EXPECT_EQ(under_missing.folders[2].parentId, "nowhere");
}

TEST_F(ApplyAction, CycleWalkEndsOnALoopLeftInTheFile)
{
    // x and y point at each other; a move of another folder under them must
    // end, and is refused: the folder would hang below a loop, out of reach.
    std::vector<SpaceFolderDTO> const folders = { folder("x", "y"), folder("y", "x"), folder("m") };
    // Going up from x gives y and then x again without ever meeting m. Looking for m alone would
    // not end, so coming back to a folder already passed has to count as a cycle.
    EXPECT_TRUE(folder_move_creates_cycle(folders, "m", "x"));
    EXPECT_FALSE(folder_move_creates_cycle(folders, "m", "nowhere"));
    state.folders = folders;
    EXPECT_EQ(apply(R"({"type":"moveNode","id":"m","kind":"folder","parentId":"x"})"), state);
}

} // namespace
} // namespace quorval::workspace
