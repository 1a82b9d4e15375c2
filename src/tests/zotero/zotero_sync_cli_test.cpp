// zotero_sync through quorval-cli against a loopback Zotero Web API named by
// QUORVAL_SERVICE_URLS: whole and incremental passes, the missing-items
// guard, two-way writes and their answers, a busy universe and cancellation.
#include "tests/support/cli_session.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "zotero/fake_zotero_web.h"
#include "zotero/link.h"
#include "zotero/sync_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace quorval;
namespace fs = std::filesystem;
using quorval::testing::FakeZoteroWeb;
using SyncCliJson = nlohmann::json;

namespace {

// Runs zotero_sync in a command line session against a fake Zotero library and checks the returned
// summary, the requests the fake saw and the papers on disk. A test fills the fake, starts a
// session whose environment names the fake's address, takes the universe lock and then runs one
// pass after another. Passes build on each other: the links and the library version stored by one
// decide what the next fetches, so the order of edits and passes is part of each test. Tests that
// loop over cases give each case its own server, folder and session to keep that state apart.
constexpr int kSyncChannel = 3;

// Date and author are the same for all articles, so putting a key again with another title changes
// the title alone. An empty doi leaves the field out altogether instead of sending an empty one.
SyncCliJson cli_article(std::string const& title, std::string const& doi = "")
{
    SyncCliJson data = { { "itemType", "journalArticle" }, { "title", title }, { "date", "2020" },
        { "creators", SyncCliJson::array({ { { "creatorType", "author" }, { "firstName", "Grace" },
                          { "lastName", "Hopper" } } }) } };
    if (!doi.empty())
        data["DOI"] = doi;
    return data;
}

/// A handler that holds its answer until released, so a test can act while
/// a pass waits on Zotero.
class Gate {
public:
    // Runs on the fake's side of the request. The wait gives up the mutex, which lets open() get
    // in, and ends after 30 seconds even if nobody opens the gate, so a failed test cannot hang
    // here. The answer is 404 either way, so the held item brings no data.
    void hold(httplib::Response& response)
    {
        std::unique_lock lock(m_mutex);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
        response.status = 404;
    }
    // The flag is tested as well as the signal, so this returns true at once if the request
    // arrived earlier. False means that none came within 30 seconds.
    bool wait_reached()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_reached; });
    }
    // The flag stays set, so a request that arrives later passes without waiting.
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    // Serves both waits, the one for the request and the one for the release, which is why the
    // signals go to all waiters and each waiter tests its own flag.
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_open = false;
};

class ZoteroSyncCli : public ::testing::Test {
protected:
    ZoteroSyncCli() { fs::create_directories(universe); }

    std::string environment() const
    {
        // arXiv leads nowhere: these items never need it, and nothing may leave loopback.
        SyncCliJson const urls
            = { { "zotero", fake.base_url() }, { "arxiv", "http://127.0.0.1:1" }, { "arxiv_export", "http://127.0.0.1:1" } };
        // The JSON is full of double quotes, so the value is wrapped in single quotes as a shell
        // assignment would be.
        return "QUORVAL_SERVICE_URLS='" + urls.dump() + "'";
    }

    // A failed ASSERT leaves this helper but not the test that called it, which then carries on
    // without the lock.
    void open(test::CliSession& cli) const
    {
        auto const locked = cli.request("universe_lock_acquire", { { "rootPath", universe.string() }, { "force", true } });
        ASSERT_TRUE(locked.contains("ok")) << locked.dump();
    }

    // Fields in extra replace the defaults of the same name: { "mode": "two_way" } turns the pull
    // into a two-way pass and keeps the rest. Tests with a server of their own must override
    // userId, apiKey and rootPath, or the pass would use the fixture's.
    SyncCliJson sync_request(SyncCliJson extra = SyncCliJson::object()) const
    {
        SyncCliJson args = { { "rootPath", universe.string() }, { "source", "web" }, { "userId", fake.user_id() },
            { "apiKey", fake.api_key() }, { "mode", "pull" } };
        for (auto const& [key, value] : extra.items())
            args[key] = value;
        // The number after the colon is the channel under which take_channel later finds the
        // progress messages.
        return { { "channel", "__CHANNEL__:" + std::to_string(kSyncChannel) }, { "args", args },
            { "background", false } };
    }

    /// The summary of one pass; the requests Zotero saw start afresh.
    SyncCliJson sync(test::CliSession& cli, SyncCliJson extra = SyncCliJson::object())
    {
        fake.clear_requests();
        auto const answer = cli.request("zotero_sync", sync_request(std::move(extra)));
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        // If the call failed, the EXPECT has recorded it and the caller gets a null value instead
        // of a summary.
        return answer.value("ok", SyncCliJson());
    }

    // Looks the key up in the link files on disk. No match gives an empty string, and universe /
    // "" is the universe folder itself, so a test should rule that out before it trusts the path.
    std::string paper_of(std::string const& key) const
    {
        for (auto const& paper : zotero::collect_zotero_linked_papers(universe)) {
            if (paper.link.key == key)
                return paper.paper_id;
        }
        return {};
    }

    // The path has to match in full, so reading an item's children does not count as reading the
    // item. Since sync() clears the log first, the count covers the latest pass.
    std::size_t requests_for(std::string const& method, std::string const& rest) const
    {
        std::size_t n = 0;
        for (auto const& request : fake.requests())
            n += request.method == method && request.path == fake.user_path(rest);
        return n;
    }

    test::TempHome home;
    FakeZoteroWeb fake;
    // Built from home, so it has to stay declared after it; members are initialized in the order
    // of declaration.
    fs::path universe = home.root() / "universe";
};

TEST_F(ZoteroSyncCli, AFirstPassReadsTheLibraryAndAQuietOneOnlyProbes)
{
    fake.put_item("ITEMAAAA", cli_article("Compilers for everyone"));
    fake.put_item("NOTEAAAA", { { "itemType", "note" }, { "parentItem", "ITEMAAAA" }, { "note", "<p>Read twice.</p>" } });
    fake.put_item("ITEMBBBB", cli_article("Debugging"));
    fake.put_collection("COLLAAAA", "Reading");
    test::CliSession cli(environment());
    open(cli);

    auto const first = sync(cli);

    // Pins the number of fields in the summary, so adding or dropping one has to be matched here.
    EXPECT_EQ(first.size(), 21u) << first.dump();
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["error"], nullptr);
    EXPECT_EQ(first["full"], true);
    // Three records were put, but the note belongs to its parent: it is not counted as an import
    // and its text lands in the parent's notes.md.
    EXPECT_EQ(first["imported"], 2);
    EXPECT_EQ(first["collections"],
        (SyncCliJson::array({ { { "key", "COLLAAAA" }, { "parentKey", nullptr }, { "name", "Reading" } } })));
    EXPECT_EQ(first["papers"].size(), 2u);
    auto const paper = paper_of("ITEMAAAA");
    ASSERT_FALSE(paper.empty());
    EXPECT_NE(test::read_text(universe / paper / "notes.md").find("Read twice."), std::string::npos);

    auto const progress = cli.take_channel(kSyncChannel);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front()["phase"], "fetch");
    EXPECT_EQ(progress.back()["phase"], "done");
    // One id runs through the whole pass, so a listener can tell its messages from those of
    // another.
    for (auto const& message : progress)
        EXPECT_EQ(message["batchId"], progress.front()["batchId"]);

    auto const quiet = sync(cli);
    EXPECT_EQ(quiet["ok"], true);
    EXPECT_EQ(quiet["full"], false);
    EXPECT_EQ(quiet["checked"], 0);
    // With nothing changed, a single request for at most one item's version settles the pass, and
    // no item is checked.
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].target, fake.user_path("/items?limit=1&format=versions"));

    auto const status = cli.request("zotero_sync_status", { { "args", { { "rootPath", universe.string() } } } });
    // The stored version has caught up with the library's; the next pass measures changes from
    // there.
    EXPECT_EQ(status["ok"]["libraryVersion"], fake.library_version()) << status.dump();
    EXPECT_EQ(status["ok"]["linkedPapers"], 2);
}

TEST_F(ZoteroSyncCli, IncrementalPassesFetchEachChangedItemOnceAndStillReadDeletions)
{
    fake.put_item("ITEMAAAA", cli_article("Compilers for everyone"));
    fake.put_item("ITEMBBBB", cli_article("Debugging"));
    fake.put_item("ITEMCCCC", cli_article("Nanoseconds"));
    fake.put_collection("COLLAAAA", "Reading");
    fake.put_collection("COLLBBBB", "Later");
    test::CliSession cli(environment());
    open(cli);
    ASSERT_EQ(sync(cli)["imported"], 3);

    // A new note changes its item only through the item's children.
    fake.put_item("NOTEAAAA", { { "itemType", "note" }, { "parentItem", "ITEMAAAA" }, { "note", "<p>New note</p>" } });
    fake.put_item("ITEMCCCC", cli_article("Nanoseconds, revised"));
    auto const changed = sync(cli);
    EXPECT_EQ(changed["ok"], true);
    EXPECT_EQ(changed["full"], false);
    // The two changes are counted apart: ITEMCCCC under updated for its title, ITEMAAAA under
    // notesUpdated because its own fields are the same.
    EXPECT_EQ(changed["updated"], 1) << "the retitled item";
    EXPECT_EQ(changed["notesUpdated"], 1) << "the item with the new note";
    // Exactly one read for each changed item, including the one reached through its note, and none
    // for the untouched ITEMBBBB.
    EXPECT_EQ(requests_for("GET", "/items/ITEMAAAA"), 1u);
    EXPECT_EQ(requests_for("GET", "/items/ITEMCCCC"), 1u);
    EXPECT_EQ(requests_for("GET", "/items/ITEMBBBB"), 0u);
    EXPECT_NE(test::read_text(universe / paper_of("ITEMAAAA") / "notes.md").find("New note"), std::string::npos);

    // Only deletions since: the item list answers 304, the deletions and the
    // collections are still read.
    fake.delete_item("ITEMBBBB");
    fake.delete_collection("COLLBBBB");
    auto const deleted = sync(cli);
    EXPECT_EQ(deleted["ok"], true) << deleted.dump();
    EXPECT_EQ(deleted["removedInZotero"], 1);
    EXPECT_EQ(deleted["deletedCollections"], SyncCliJson::array({ "COLLBBBB" }));
    EXPECT_EQ(deleted["collections"].size(), 1u);
    // Three papers were imported; the one deleted in Zotero is no longer listed.
    EXPECT_EQ(deleted["papers"].size(), 2u);
    // A remote deletion marks the link and leaves the paper's files alone, which is also why
    // paper_of still finds it by key.
    EXPECT_TRUE(zotero::read_zotero_link(universe / paper_of("ITEMBBBB"))->deleted_remote);
    EXPECT_TRUE(fs::exists(universe / paper_of("ITEMBBBB") / "metadata.yaml"));
}

TEST_F(ZoteroSyncCli, TheMissingItemsGuardCountsAgainstTheActiveLinks)
{
    struct Case {
        int linked;
        int missing;
        bool taken_as_deleted;
    };
    // Six missing of 11 is more than half, and the guard holds them back. Six of 12 is exactly
    // half and passes. Five of 5 is the whole library, yet so few items are still taken as
    // deleted.
    Case const cases[] = { { 11, 6, false }, { 12, 6, true }, { 5, 5, true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.missing) + " of " + std::to_string(c.linked));
        FakeZoteroWeb server;
        test::TempFolder folder("quorval-guard");
        SyncCliJson const urls = { { "zotero", server.base_url() }, { "arxiv", "http://127.0.0.1:1" } };
        test::CliSession cli("QUORVAL_SERVICE_URLS='" + urls.dump() + "'");
        ASSERT_TRUE(cli.request("universe_lock_acquire", { { "rootPath", folder.path().string() }, { "force", true } })
                .contains("ok"));
        auto const run = [&](bool full) {
            auto request = sync_request({ { "userId", server.user_id() }, { "apiKey", server.api_key() },
                { "rootPath", folder.path().string() }, { "full", full } });
            // The lambda returns by value, which copies the element out before the temporary
            // answer is destroyed; returning a reference would leave it dangling.
            return cli.request("zotero_sync", request)["ok"];
        };
        // Keys run from ITEM1000 upwards, so with 6 missing the loop below removes ITEM1000 to
        // ITEM1005.
        for (int i = 0; i < c.linked; ++i)
            server.put_item("ITEM" + std::to_string(1000 + i), cli_article("Paper " + std::to_string(i)));
        ASSERT_EQ(run(false)["imported"], c.linked);
        for (int i = 0; i < c.missing; ++i)
            server.delete_item("ITEM" + std::to_string(1000 + i));
        // Drops the fake's record of deletions, so the items are merely absent. The full pass then
        // has to infer the deletion from the gap, which is the case the guard is for.
        server.clear_deleted();

        auto const summary = run(true);

        EXPECT_EQ(summary["removedInZotero"], c.taken_as_deleted ? c.missing : 0);
        // When the guard holds, it reports one failure for the whole group, not one for each
        // missing item.
        EXPECT_EQ(summary["failures"].size(), c.taken_as_deleted ? 0u : 1u) << summary["failures"].dump();
    }
}

TEST_F(ZoteroSyncCli, TwoWayWritesCarryTheVersionAndEachAnswerIsKeptApart)
{
    fake.put_item("ITEMAAAA", cli_article("Compilers for everyone", "10.1000/a"));
    test::CliSession cli(environment());
    open(cli);
    ASSERT_EQ(sync(cli)["imported"], 1);
    auto const paper = universe / paper_of("ITEMAAAA");
    // The pattern matches whatever DOI of this shape the file holds, so the edit does not depend
    // on the current value. It is called once below: neither the 412 nor the 500 may use the edit
    // up, and the third pass still has to send it.
    auto const edit_doi = [&](std::string const& doi) {
        auto text = test::read_text(paper / "metadata.yaml");
        text = std::regex_replace(text, std::regex("10\\.1000/[a-z0-9]+"), doi);
        test::write_text(paper / "metadata.yaml", text);
    };
    SyncCliJson const two_way = { { "mode", "two_way" } };

    // Refused as stale: no failure, and the edit is offered again.
    fake.on("PATCH", fake.user_path("/items/ITEMAAAA"), [](auto const&, httplib::Response& response) {
        response.status = 412;
    });
    edit_doi("10.1000/b");
    auto const stale = sync(cli, two_way);
    EXPECT_EQ(stale["pushed"], 0);
    EXPECT_EQ(stale["failures"], SyncCliJson::array());
    // Shows that the write was really tried; pushed 0 with no failures would also fit a pass that
    // sent nothing.
    EXPECT_EQ(requests_for("PATCH", "/items/ITEMAAAA"), 1u);

    // A server fault: the reason holds the first 300 characters of its page.
    std::string const page = "<html>" + std::string(400, 'x') + "</html>";
    fake.on("PATCH", fake.user_path("/items/ITEMAAAA"), [page](auto const&, httplib::Response& response) {
        response.status = 500;
        // Zero asks for no delay before another try, so the test does not have to sit one out.
        response.set_header("Retry-After", "0");
        response.set_content(page, "text/html");
    });
    auto const failed = sync(cli, two_way);
    ASSERT_EQ(failed["failures"].size(), 1u) << failed.dump();
    // The page has 413 characters, 6 + 400 + 7, so the reason keeps the opening tag and 294 of the
    // x's. The prefix with the status does not count towards the 300.
    EXPECT_EQ(failed["failures"][0]["reason"], "push: HTTP 500: " + page.substr(0, 300));
    EXPECT_EQ(failed["failures"][0]["key"], "ITEMAAAA");

    // Taken: the link holds the version Zotero gave and no remote hash.
    fake.on("PATCH", fake.user_path("/items/ITEMAAAA"), [](auto const&, httplib::Response& response) {
        response.status = 204;
        response.set_header("Last-Modified-Version", "42");
    });
    // Has to be read before the pass, which overwrites it with 42; the last check compares it with
    // the version the PATCH was conditional on.
    auto const version_seen = zotero::read_zotero_link(paper)->item_version;
    auto const taken = sync(cli, two_way);
    EXPECT_EQ(taken["pushed"], 1) << taken.dump();
    auto const link = zotero::read_zotero_link(paper);
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->item_version, 42u);
    EXPECT_EQ(link->remote_hash, "");
    // Relies on the PATCH being the last request of the pass, which the check of the method below
    // confirms.
    auto const body = SyncCliJson::parse(fake.requests().back().body);
    EXPECT_EQ(body["DOI"], "10.1000/b");
    EXPECT_EQ(fake.requests().back().method, "PATCH");
    EXPECT_EQ(fake.requests().back().header("If-Unmodified-Since-Version"), std::to_string(version_seen));
}

TEST_F(ZoteroSyncCli, AConflictNamesTheSideThatWon)
{
    struct Case {
        char const* conflict;
        char const* winner;
        char const* title_after;
    };
    // The choice is accepted in capitals, and an empty one lets Zotero win. The winner is reported
    // in lower case either way.
    Case const cases[] = { { "LOCAL", "local", "Mine" }, { "", "zotero", "Theirs" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.winner);
        FakeZoteroWeb server;
        test::TempFolder folder("quorval-conflict");
        SyncCliJson const urls = { { "zotero", server.base_url() }, { "arxiv", "http://127.0.0.1:1" } };
        test::CliSession cli("QUORVAL_SERVICE_URLS='" + urls.dump() + "'");
        ASSERT_TRUE(cli.request("universe_lock_acquire", { { "rootPath", folder.path().string() }, { "force", true } })
                .contains("ok"));
        auto const run = [&] {
            auto request = sync_request({ { "userId", server.user_id() }, { "apiKey", server.api_key() },
                { "rootPath", folder.path().string() }, { "mode", "two_way" }, { "conflict", c.conflict } });
            return cli.request("zotero_sync", request)["ok"];
        };
        server.put_item("ITEMAAAA", cli_article("Original"));
        ASSERT_EQ(run()["imported"], 1);
        // at(0) throws if the first pass linked nothing, where [0] would be undefined behaviour.
        auto const paper = zotero::collect_zotero_linked_papers(folder.path()).at(0).folder;
        auto text = test::read_text(paper / "metadata.yaml");
        // Both sides must move away from "Original" between the two passes: the file to "Mine"
        // here, the library to "Theirs" next. A change on one side alone would be no conflict.
        test::write_text(paper / "metadata.yaml", std::regex_replace(text, std::regex("Original"), "Mine"));
        server.put_item("ITEMAAAA", cli_article("Theirs"));

        auto const summary = run();

        ASSERT_EQ(summary["conflicts"].size(), 1u) << summary.dump();
        EXPECT_EQ(summary["conflicts"][0]["field"], "title");
        EXPECT_EQ(summary["conflicts"][0]["winner"], c.winner);
        EXPECT_NE(test::read_text(paper / "metadata.yaml").find(c.title_after), std::string::npos);
    }
}

TEST_F(ZoteroSyncCli, ASecondPassIsRefusedWhileOneWaitsAndACancelledPassKeepsItsVersion)
{
    fake.put_item("ITEMAAAA", cli_article("Compilers for everyone"));
    test::CliSession cli(environment());
    open(cli);
    ASSERT_EQ(sync(cli)["imported"], 1);
    // Taken before the two new items raise the library's version, so it marks the point from which
    // they still count as changes.
    auto const version = zotero::read_zotero_sync_state(universe).library_version;
    fake.put_item("ITEMBBBB", cli_article("Debugging"));
    fake.put_item("ITEMCCCC", cli_article("Nanoseconds"));
    Gate gate;
    // The handler refers to a local gate while the fake belongs to the fixture, so it must be
    // taken off before the test ends.
    fake.on("GET", fake.user_path("/items/ITEMBBBB"), [&gate](auto const&, httplib::Response& response) {
        gate.hold(response);
    });

    // send returns without waiting for the answer, which leaves the session free for the requests
    // below; answer(held) collects it later.
    auto const held = cli.send("zotero_sync", sync_request());
    // Once the request for ITEMBBBB has arrived, the first pass is surely under way. Without this
    // wait the second could start first.
    ASSERT_TRUE(gate.wait_reached());
    auto const second = cli.request("zotero_sync", sync_request());
    // The outer ok says that the command answered, the inner one that the pass was refused.
    EXPECT_EQ(second["ok"]["ok"], false);
    EXPECT_EQ(second["ok"]["error"], "A Zotero sync or import is already running for this universe.");

    auto const tasks = cli.request("task_list", SyncCliJson::object());
    std::string task_id;
    for (auto const& task : tasks["ok"]) {
        // The id is found by kind and status, since the held request has not returned anything
        // yet.
        if (task["kind"] == "sync.zotero" && task["status"] == "running")
            task_id = task["id"];
    }
    ASSERT_FALSE(task_id.empty()) << tasks.dump();
    // The cancel has to be in place before the gate opens; otherwise the pass could run to its end
    // first.
    EXPECT_EQ(cli.request("task_cancel", { { "id", task_id } })["ok"], true);
    gate.open();
    auto const cancelled = cli.answer(held);

    EXPECT_EQ(cancelled["ok"]["ok"], true) << cancelled.dump();
    // A cancelled pass still answers ok, but it must not store the new version, or the next pass
    // would take the unread items as seen.
    EXPECT_EQ(zotero::read_zotero_sync_state(universe).library_version, version);
    // Removes the held 404, so the next pass gets the real item from the fake.
    fake.off("GET", fake.user_path("/items/ITEMBBBB"));
    auto const next = sync(cli);
    // Both new items arrive now, which shows that the cancelled pass imported neither and lost
    // neither.
    EXPECT_EQ(next["imported"], 2) << next.dump();
}

} // namespace
