#include "zotero/run_support.h"

#include "base/json_write.h"
#include "tasks/task_registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

using namespace quorval;
using namespace quorval::zotero;

TEST(ZoteroBusyRoots, OneRunARootUntilItsKeyGoes)
{
    ZoteroBusyRoots roots;
    {
        auto first = roots.acquire("/u/lib");
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(roots.acquire("/u/lib").has_value());
        EXPECT_TRUE(roots.acquire("/u/lib/").has_value()) << "another spelling is another key";
        EXPECT_TRUE(roots.acquire("/u/other").has_value());
        auto moved = std::move(*first);
        first.reset();
        EXPECT_TRUE(roots.is_busy("/u/lib")) << "the moved-from key releases nothing";
    }
    EXPECT_FALSE(roots.is_busy("/u/lib"));
    EXPECT_TRUE(roots.acquire("/u/lib").has_value());
}

TEST(ZoteroProgress, JsonMembersInOrder)
{
    EXPECT_EQ(json::to_compact(zotero_progress_json({ 7, "items", 2, 5, "A title" })),
        R"({"batchId":7,"phase":"items","completed":2,"total":5,"currentTitle":"A title"})");
    EXPECT_EQ(json::to_compact(zotero_progress_json({ 1, "done", 0, 0, std::nullopt })),
        R"({"batchId":1,"phase":"done","completed":0,"total":0,"currentTitle":null})");
}

TEST(ZoteroProgress, PhasesNameTheTaskMessageOfEachRun)
{
    struct Case {
        ZoteroRunKind kind;
        char const* phase;
        char const* message;
    };
    Case const cases[] = {
        { ZoteroRunKind::Import, "fetch", "Fetching library" },
        { ZoteroRunKind::Import, "items", "Importing items" },
        { ZoteroRunKind::Import, "collections", "Importing collections" },
        { ZoteroRunKind::Import, "done", "Finishing" },
        { ZoteroRunKind::Sync, "fetch", "Checking Zotero" },
        { ZoteroRunKind::Sync, "items", "Syncing items" },
        { ZoteroRunKind::Sync, "push", "Sending changes to Zotero" },
        { ZoteroRunKind::Sync, "done", "Finishing" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.phase);
        EXPECT_EQ(zotero_phase_message(c.kind, c.phase), c.message);
    }
}

TEST(ZoteroProgress, EveryMessageReachesTheSinkButACancelledTaskIsLeftAlone)
{
    tasks::TaskRegistry registry;
    auto guard = registry.start_task({ .kind = "import.zotero", .label = "x", .cancellable = true }, nullptr);
    std::vector<ZoteroProgress> seen;
    auto const sink = [&](ZoteroProgress const& progress) { seen.push_back(progress); };

    emit_zotero_progress(sink, &guard.task(), ZoteroRunKind::Import, { 1, "items", 3, 10, "T" });
    auto const progress = [&] { return guard.task().snapshot().progress.value_or(tasks::TaskProgress {}); };
    EXPECT_EQ(progress().message, "Importing items");
    EXPECT_EQ(progress().completed, 3u);

    emit_zotero_progress(sink, &guard.task(), ZoteroRunKind::Import, { 1, "collections", 0, 0, std::nullopt });
    EXPECT_EQ(progress().message, "Importing collections");
    EXPECT_EQ(progress().completed, 3u) << "a phase without a count leaves the progress";

    ASSERT_TRUE(registry.cancel_task(guard.id()));
    emit_zotero_progress(sink, &guard.task(), ZoteroRunKind::Import, { 1, "done", 10, 10, std::nullopt });
    EXPECT_EQ(progress().message, "Cancelling\u2026");
    EXPECT_EQ(progress().completed, 3u);
    EXPECT_EQ(seen.size(), 3u);
    emit_zotero_progress(sink, nullptr, ZoteroRunKind::Sync, { 1, "fetch", 0, 0, std::nullopt });
    EXPECT_EQ(seen.size(), 4u);
}
