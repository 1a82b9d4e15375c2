// The Word add-in's state: reading the saved setting at start-up, saving it
// into the application settings without losing other entries or a change
// made at the same time, and the operations the commands and the pairing
// route use.
#include "commands/integration/word_addin_state.h"

#include "base/clock.h"
#include "base/keyed_lock.h"
#include "platform/credential_store.h"
#include "settings/app_settings.h"
#include "support/temp_home.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>
#include <vector>

namespace quorval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the add-in state at two levels: the fixture tests run start-up and saving against a
// settings.json under a temporary home, while the core tests call a bare WordAddinCore. In the
// fixture tests a change goes into addin.core first, and save_word_addin_settings must then bring
// it to the file. The pairing tests hold the ticket from begin_pairing and watch pending_info as
// the request is answered, cleared or dropped. Connections made in memory share one creation time
// and one digest, so only id and label tell them apart unless a test sets more.
settings::WordAddinConnection connection(std::string id, std::string label = "Word")
{
    return { std::move(id), std::move(label), 1700000000, std::string(64, 'a') };
}

class WordAddinStateTest : public ::testing::Test {
protected:
    fs::path settings_file() const { return home.config() / "orvantis" / "settings.json"; }
    // Reads the file anew on each call; parse throws on malformed JSON, so a half-written file
    // fails the test that asks.
    nlohmann::json stored() const { return nlohmann::json::parse(test::read_text(settings_file())); }

    test::TempHome home;
    platform::MemoryCredentialStore store;
    // The same table goes to start-up, to every save and to the competing writer below, so all of
    // them meet on one set of locks.
    rt::KeyedLocks settings_files;
    WordAddin addin;
};

TEST_F(WordAddinStateTest, StartUpReadsTheSavedSettingOrFallsBackToTheDefaultsWithoutWriting)
{
    struct Case {
        char const* name;
        char const* file; // nullptr: no settings file at all.
        bool enabled;
        std::size_t connections;
    };
    // One bad record discards the whole entry: the row without tokenSha256 has enabled true in the
    // file and still expects false. Unknown keys are passed over, and a missing connections list
    // counts as empty. The array form gives enabled and connections by position.
    Case const cases[] = {
        { "no settings file", nullptr, false, 0 },
        { "no wordAddin entry", R"({"lastRoot": "/u"})", false, 0 },
        { "a string", R"({"wordAddin": "on"})", false, 0 },
        { "a record without its digest",
            R"({"wordAddin": {"enabled": true, "connections": [{"id": "a", "label": "W", "createdAt": 1}]}})", false,
            0 },
        { "extra keys and only enabled", R"({"wordAddin": {"enabled": true, "colour": "blue"}})", true, 0 },
        { "the array form",
            R"({"wordAddin": [true, [{"id": "a", "label": "W", "createdAt": 1, "tokenSha256": "ab"}]]})", true, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // The rows share one home, so the file of the row before must go first; the error_code
        // overload keeps a failed removal from throwing.
        fs::remove(settings_file(), ignored);
        if (c.file != nullptr)
            test::write_text(settings_file(), c.file);
        // Something to replace, so the defaults are seen to be set.
        addin.core->set_settings({ true, { connection("old") } });

        word_addin_autostart(*addin.core, store, settings_files);

        auto const now = addin.core->snapshot();
        EXPECT_EQ(now.enabled, c.enabled);
        EXPECT_EQ(now.connections.size(), c.connections);
        if (c.file == nullptr) {
            EXPECT_FALSE(fs::exists(settings_file())) << "a fresh install is not written";
        } else {
            // Compared as text, so even a rewrite with the same meaning but other spacing would
            // show.
            EXPECT_EQ(test::read_text(settings_file()), c.file);
        }
    }
}

TEST_F(WordAddinStateTest, RemovingEverythingKeepsTheEntryAndEveryOtherSetting)
{
    test::write_text(settings_file(),
        R"({"lastRoot": "/papers", "prefs": {"theme": "dark"}, "wordAddin": {"enabled": true, "connections": []}, "other": 1})");
    word_addin_autostart(*addin.core, store, settings_files);
    // Gives the clearing below a connection to remove, next to the enabled flag that start-up read
    // from the file.
    addin.core->append_connection(connection("c1"));

    auto const cleared = addin.core->clear_word_addin();
    // Clearing returns the settings now in force, equal to a default-constructed value: disabled
    // and without connections.
    EXPECT_EQ(cleared, settings::WordAddinSettings {});
    ASSERT_TRUE(save_word_addin_settings(addin, store, settings_files).has_value());

    auto const file = stored();
    // The entry stays, holding the defaults, rather than being erased. nlohmann::json sorts object
    // keys, which is why connections precedes enabled here whatever their order in the file.
    EXPECT_EQ(file["wordAddin"].dump(), R"({"connections":[],"enabled":false})");
    EXPECT_EQ(file["lastRoot"], "/papers");
    EXPECT_EQ(file["prefs"]["theme"], "dark");
    EXPECT_EQ(file["other"], 1);
}

TEST_F(WordAddinStateTest, SavesMadeAtOnceLeaveTheFileAsMemoryIsAndKeepOtherWriters)
{
    test::write_text(settings_file(), R"({"lastRoot": "/papers"})");
    // Each thread changes the state and saves at once, as commands and the
    // pairing route do, while another writer of the settings file works.
    std::vector<std::thread> threads;
    // Threads 0, 2 and 4 switch the enabled flag; 1, 3 and 5 append 15 connections each under ids
    // such as "3-7", so no two ids collide.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 15; ++i) {
                if (t % 2 == 0)
                    (void)addin.core->set_enabled(i % 2 == 0);
                else
                    (void)addin.core->append_connection(connection(std::to_string(t) + "-" + std::to_string(i)));
                // Saves overlap with changes from other threads. If a save could write a state
                // older than one already in the file, the last write might drop a connection that
                // memory still has.
                EXPECT_TRUE(save_word_addin_settings(addin, store, settings_files).has_value());
            }
        });
    }
    threads.emplace_back([this] {
        for (int i = 0; i < 15; ++i) {
            // Replaces prefs alone, through the same store and lock table. An add-in save that
            // wrote back an outdated copy of the whole file would undo this count.
            EXPECT_TRUE(settings::update_app_settings(store, settings_files, [i](settings::AppSettings& s) {
                s.prefs = nlohmann::ordered_json { { "count", i } };
            }).has_value());
        }
    });
    for (auto& thread : threads)
        thread.join();

    auto const in_file = settings::word_addin_settings(settings::peek_app_settings());
    // The threads are joined, so nothing changes between reading the file and taking the snapshot.
    EXPECT_EQ(in_file, addin.core->snapshot());
    // Three appending threads times 15 rounds; a lost append would leave fewer.
    EXPECT_EQ(in_file.connections.size(), 45u);
    auto const file = stored();
    EXPECT_EQ(file["lastRoot"], "/papers");
    EXPECT_EQ(file["prefs"]["count"], 14);
}

TEST(WordAddinCoreTest, RemovingAConnectionReportsWhetherAnythingChanged)
{
    WordAddinCore core;
    // The id "a" is there twice, so one removal has to take both records and leave just "b".
    core.set_settings({ true, { connection("a"), connection("b"), connection("a") } });

    EXPECT_FALSE(core.remove_connection("A").has_value()) << "ids compare byte for byte";
    // An empty id matches no record and yields no value, the sign that nothing changed and there
    // is nothing to save.
    EXPECT_FALSE(core.remove_connection("").has_value());
    auto const removed = core.remove_connection("a");
    ASSERT_TRUE(removed.has_value());
    ASSERT_EQ(removed->connections.size(), 1u);
    EXPECT_EQ(removed->connections[0].id, "b");
    EXPECT_TRUE(removed->enabled);
}

TEST(WordAddinCoreTest, LastUseIsListedForCurrentConnectionsAndForgottenByClearing)
{
    rt::ManualClock clock;
    WordAddinCore core;
    settings::WordAddinConnection used = connection("used");
    // The digest of "token".
    used.token_sha256 = "3c469e9d6c5875d37a43f353d4f88e61fcf812c66eee3457465a40b0da4153e0";
    core.set_settings({ true, { used, connection("idle") } });

    // A match returns the connection's id and records the clock's time as its last use, which the
    // infos below pick up.
    ASSERT_EQ(core.verify_addin_token("token", clock), "used");
    auto const infos = core.connection_infos(core.snapshot().connections);
    ASSERT_EQ(infos.size(), 2u);
    // The infos keep the order of the list passed in and add the last use to each; "idle" was
    // never verified and so has none.
    EXPECT_EQ(infos[0], (ConnectionInfo { "used", "Word", 1700000000, 1704067200 }));
    EXPECT_EQ(infos[1].last_used_at, std::nullopt);

    // Disconnecting keeps the entry out of sight; clearing forgets it.
    (void)core.remove_connection("used");
    EXPECT_EQ(core.last_used_at("used"), 1704067200u);
    (void)core.clear_word_addin();
    EXPECT_EQ(core.last_used_at("used"), std::nullopt);
}

TEST(WordAddinCoreTest, AnAnswerReachesOnlyTheLivePendingRequest)
{
    rt::ManualClock clock;
    WordAddinCore core;
    auto ticket = core.begin_pairing("AB12", std::nullopt, clock);
    ASSERT_TRUE(ticket.has_value());
    auto const id = ticket->info.id;
    EXPECT_EQ(core.pending_info(), ticket->info);

    // Returns whether the answer reached the waiting request.
    EXPECT_FALSE(core.answer_pairing("another", true));
    EXPECT_EQ(core.pending_info(), ticket->info) << "a wrong id leaves the request waiting";

    // Clearing everything leaves the request, which can still be answered.
    (void)core.clear_word_addin();
    ASSERT_TRUE(core.pending_info().has_value());
    EXPECT_TRUE(core.answer_pairing(id, true));
    // With a zero timeout this passes only if the answer is already there once answer_pairing has
    // returned.
    EXPECT_EQ(ticket->answer.wait_for(0s, clock), true);
    // The ticket is still alive here, so it is the answer itself that ends the pending state.
    EXPECT_FALSE(core.answer_pairing(id, true)) << "an answered request is gone";
    EXPECT_EQ(core.pending_info(), std::nullopt);
}

TEST(WordAddinCoreTest, ARequestWhoseRouteHasGoneIsNotPendingAndCannotBeAnswered)
{
    rt::ManualClock clock;
    WordAddinCore core;
    std::string id;
    {
        // The ticket lives only in this block; its destruction stands for the route ending, so the
        // id is copied out first.
        auto ticket = core.begin_pairing("AB12", "Word", clock);
        ASSERT_TRUE(ticket.has_value());
        id = ticket->info.id;
    }
    EXPECT_EQ(core.pending_info(), std::nullopt);
    EXPECT_FALSE(core.answer_pairing(id, true));

    // Nor does it keep the next request out.
    auto next = core.begin_pairing("CD34", "Word", clock);
    ASSERT_TRUE(next.has_value());
    // A fresh id per request keeps a late answer to the old one from reaching the new.
    EXPECT_NE(next->info.id, id);
}

TEST(WordAddinCoreTest, ALateCleanUpLeavesANewerRequestAlone)
{
    rt::ManualClock clock;
    WordAddinCore core;
    std::string first_id;
    {
        auto first = core.begin_pairing("AB12", std::nullopt, clock);
        ASSERT_TRUE(first.has_value());
        first_id = first->info.id;
    }
    auto second = core.begin_pairing("CD34", std::nullopt, clock);
    ASSERT_TRUE(second.has_value());
    // Clean-up goes by id: with the first request's id it does nothing while the second waits, and
    // only the second's own id clears it.
    core.clear_pending_pairing(first_id);
    EXPECT_EQ(core.pending_info(), second->info);
    core.clear_pending_pairing(second->info.id);
    EXPECT_EQ(core.pending_info(), std::nullopt);
}

} // namespace
} // namespace quorval
