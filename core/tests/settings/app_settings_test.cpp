/*
 * Drives the settings file through load, change and save, and compares the bytes on disk, the
 * returned record and the credential store after each step. The fixture gives every test its own
 * folder, in-memory store and lock table, and hands the last two to each load and save. The MCP
 * token belongs in the store and everything else in settings.json, so many tests check both
 * places. Later tests cover writers running at once, the pruning of recent roots and the Word
 * add-in entry, which is decoded separately from the file around it.
 */
#include "settings/app_settings.h"

#include "base/json_record.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/log_output.h"
#include "platform/credential_store.h"
#include "support/golden.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using quorval::settings::AppSettings;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, which the exact comparisons need. A file that cannot be
// opened reads as an empty string, not as an error.
std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Replaces the whole file. The parent folder must exist already, as the stream does not create it;
// the data is flushed when `out` closes on return.
void write_all(fs::path const& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Points the roaming folder at a fresh temporary folder and the credential
// store at memory, so no test sees the real home folder or keyring.
class AppSettingsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may not outlive a change to the environment.
        if (char const* old = std::getenv("XDG_CONFIG_HOME"))
            m_old_config = old;
        ::setenv("XDG_CONFIG_HOME", m_root.c_str(), 1);
        // A new store for each test, so neither tokens, call counts nor a failure set by one test
        // reach the next.
        m_store = std::make_shared<quorval::platform::MemoryCredentialStore>();
    }

    void TearDown() override
    {
        // An unset variable and an empty one are restored differently, hence the optional.
        if (m_old_config)
            ::setenv("XDG_CONFIG_HOME", m_old_config->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

    // These paths spell out where the code under test is expected to look below XDG_CONFIG_HOME,
    // so a change of location there shows up here.
    fs::path folder() const { return m_root / "orvantis"; }
    fs::path file() const { return folder() / "settings.json"; }

    void put_file(std::string_view text)
    {
        // A test may put its file in place before any load has run, and it is the load that would
        // otherwise create this folder.
        fs::create_directories(folder());
        write_all(file(), text);
    }

    // The folder must exist, or the iterator throws. The paths are returned as a list, so a caller
    // may delete the files without disturbing the walk, and their order is unspecified.
    std::vector<fs::path> corrupt_copies() const
    {
        std::vector<fs::path> found;
        for (auto const& entry : fs::directory_iterator(folder()))
            if (entry.path().filename().string().starts_with("settings.json.corrupt-"))
                found.push_back(entry.path());
        return found;
    }

    std::optional<std::string> stored_token() const
    {
        // Peeking must not count as a store call: the test of loads without a token peeks first
        // and then expects a count of zero.
        return m_store->peek(quorval::platform::kAppService, quorval::settings::kMcpTokenEntry);
    }

    // Must be declared before `m_root`, which is initialised from it. The folder also has to last
    // for the whole test, since `m_root` is just a path into it.
    quorval::test::TempFolder m_temp { "qv-app-settings" };
    fs::path m_root = m_temp.path();
    std::optional<std::string> m_old_config;
    std::shared_ptr<quorval::platform::MemoryCredentialStore> m_store;
    // One table for all writers of a test. Writers exclude each other only when they share it, so
    // the threads below must all be given this one.
    quorval::rt::KeyedLocks m_writes;
};

TEST_F(AppSettingsFile, MissingFileGivesDefaultsAndCreatesOnlyTheFolder)
{
    // A first start is no error: it gives the same record as a default-constructed one, and the
    // file appears with the first save.
    EXPECT_EQ(quorval::settings::load_app_settings(*m_store, m_writes), AppSettings {});
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AppSettingsFile, RoundTripWritesTheGoldenBytes)
{
    // Keys out of declared order, free values with unsorted members, a null
    // declared key and unknown keys: the save must put all of them in place.
    put_file(R"(  {"wordAddin": {"enabled": true, "connections": [{"tokenSha256": "ab", "label": "Word", "id": "c1", "createdAt": 1700000000}]},
 "prefs": {"theme": "dark", "font": {"size": 12.5, "family": "Serif"}},
 "lastRoot": "/u/b", "recentRoots": ["/u/b", "/u/a"], "openWindows": null,
 "bookmarks": {"/u/b": "bm\"b", "/u/a": "bm-a"},
 "Zeta": [3, {"b": 1, "a": "\u00e9\u0001"}], "recentroots": 1}
)");
    // `recentroots` differs from `recentRoots` in case alone and must pass as an unknown key.
    // Taken for the declared one, it would be a second `recentRoots`, and a declared key given
    // twice makes a file unreadable.
    auto const loaded = quorval::settings::load_app_settings(*m_store, m_writes);
    ASSERT_TRUE(quorval::settings::save_app_settings(*m_store, m_writes, loaded).has_value());

    auto const written = read_all(file());
    quorval::test::expect_matches_golden(written, quorval::test::golden_path("settings", "round_trip.json"));
    // A second load and save changes no byte, and no corrupt copy was made.
    ASSERT_TRUE(quorval::settings::save_app_settings(*m_store, m_writes, quorval::settings::load_app_settings(*m_store, m_writes)).has_value());
    // Comparing with the first write shows that the layout is stable: what a save writes, a load
    // and another save reproduce.
    EXPECT_EQ(read_all(file()), written);
    EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(AppSettingsFile, WritesDeclaredLayout)
{
    struct Case {
        std::string_view name;
        AppSettings settings;
        std::string_view want;
    };
    AppSettings prefs_only;
    // Prefs are a free JSON value, so an empty object is still a value and is written; an absent
    // optional leaves no key at all.
    prefs_only.prefs = quorval::Json::object();
    AppSettings token_only;
    token_only.mcpToken = "0123456789abcdef0123456789abcdef";
    Case const cases[] = {
        { "empty record", {}, "{}" },
        { "only prefs", prefs_only, "{\n  \"prefs\": {}\n}" },
        { "token is never written", token_only, "{}" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is made without a store, and the token is left out of it, so the record with
        // nothing but a token looks the same as an empty one.
        EXPECT_EQ(quorval::settings::app_settings_text(c.settings), c.want);
    }
}

TEST_F(AppSettingsFile, NullDeclaredKeyIsDroppedOnSave)
{
    put_file(R"({"lastRoot": null, "recentRoots": ["/r"]})");
    auto const loaded = quorval::settings::load_app_settings(*m_store, m_writes);
    // Null reads as absent, not as a wrong type, so the rest of the file stays usable.
    EXPECT_FALSE(loaded.lastRoot.has_value());
    ASSERT_TRUE(quorval::settings::save_app_settings(*m_store, m_writes, loaded).has_value());
    EXPECT_EQ(read_all(file()), "{\n  \"recentRoots\": [\n    \"/r\"\n  ]\n}");
}

TEST_F(AppSettingsFile, UnknownKeysSurviveAnUpdate)
{
    put_file(R"({"wordAddin": {"enabled": false}, "other": {"b": 1, "a": 2}, "other": {"c": 3}})");
    // The callback gets the settings as loaded from disk and changes just its own field; the rest
    // is carried through the save.
    auto const updated = quorval::settings::update_app_settings(*m_store, m_writes, [](AppSettings& s) { s.lastRoot = "/x"; });
    ASSERT_TRUE(updated.has_value()) << updated.error();
    // An unknown key given twice keeps its last value.
    EXPECT_EQ(read_all(file()),
        "{\n  \"lastRoot\": \"/x\",\n  \"wordAddin\": {\n    \"enabled\": false\n  },\n  \"other\": {\n    \"c\": 3\n  }\n}");
}

TEST(AppSettingsRecentRoots, NewestFirstWithoutDuplicatesAtMostTen)
{
    AppSettings settings;
    // Twelve additions to a list that holds ten: `/r0` and `/r1` fall off the end, leaving `/r11`
    // down to `/r2`.
    for (int i = 0; i < 12; ++i)
        quorval::settings::add_recent_root(settings, "/r" + std::to_string(i));
    ASSERT_TRUE(settings.recentRoots.has_value());
    ASSERT_EQ(settings.recentRoots->size(), quorval::settings::kMaxRecentRoots);
    EXPECT_EQ(settings.recentRoots->front(), "/r11");
    EXPECT_EQ(settings.recentRoots->back(), "/r2");

    // Re-adding moves the root to the front; roots differing only in a
    // trailing separator or letter case are different roots.
    quorval::settings::add_recent_root(settings, "/r5");
    quorval::settings::add_recent_root(settings, "/R5");
    quorval::settings::add_recent_root(settings, "/r5/");
    // Moving `/r5` keeps the length at ten, but `/R5` and `/r5/` are new entries, and each pushes
    // out the oldest one: first `/r2`, then `/r3`. That is why `/r4` comes last.
    std::vector<std::string> const want = { "/r5/", "/R5", "/r5", "/r11", "/r10", "/r9", "/r8", "/r7", "/r6", "/r4" };
    EXPECT_EQ(*settings.recentRoots, want);
}

TEST_F(AppSettingsFile, UnreadableFileGivesDefaultsAndIsKeptAsideBeforeASave)
{
    struct Case {
        std::string_view name;
        std::string_view text;
    };
    // Some rows are not valid JSON, others are valid but hold a declared key of the wrong type or
    // twice. One bad entry makes the whole file unreadable. The text `secret-root` is planted so
    // that the log check below can look for it.
    Case const cases[] = {
        { "truncated", R"({"recentRoots": ["/secret-root")" },
        { "array", "[]" },
        { "bare number", "7" },
        { "byte-order mark", "\xEF\xBB\xBF{}" },
        { "trailing text", "{} x" },
        { "number in recentRoots", R"({"recentRoots": ["/secret-root", 1]})" },
        { "lastRoot twice", R"({"lastRoot": "/secret-root", "lastRoot": "/b"})" },
        { "lastRoot object", R"({"lastRoot": {"p": "/secret-root"}})" },
        { "bookmark not text", R"({"bookmarks": {"/secret-root": 1}})" },
        { "token not text", R"({"mcpToken": ["/secret-root"]})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(c.text);
        // Copies from the row before would spoil the count of exactly one further down.
        for (auto const& copy : corrupt_copies())
            fs::remove(copy);

        // Must be in place before the load, whose log records it collects; it ends with the row,
        // so the next one starts with an empty sink.
        quorval::log::ScopedCapture capture;
        EXPECT_EQ(quorval::settings::load_app_settings(*m_store, m_writes), AppSettings {});
        EXPECT_EQ(read_all(file()), c.text) << "a load never replaces an unreadable file";
        auto const records = capture.sink().records();
        // Falling back to defaults must leave a trace in the log, but one that quotes nothing from
        // the file, since paths in it are private to the user.
        EXPECT_FALSE(records.empty());
        for (auto const& record : records)
            EXPECT_EQ(quorval::log::format_line(record, quorval::log::Colour::Off).find("secret-root"), std::string::npos);

        // The save is the moment the unreadable text would be lost. It therefore has to be copied
        // aside first, and the update then starts from the defaults.
        auto const updated = quorval::settings::update_app_settings(*m_store, m_writes, [](AppSettings& s) { s.lastRoot = "/new"; });
        ASSERT_TRUE(updated.has_value()) << updated.error();
        auto const copies = corrupt_copies();
        // Stops the test here when there is no copy, because `front()` on an empty list is
        // undefined.
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_all(copies.front()), c.text);
        EXPECT_EQ(quorval::settings::load_app_settings(*m_store, m_writes).lastRoot, "/new");
    }
}

TEST_F(AppSettingsFile, TokenInTheFileMovesToTheStoreAndLeavesTheFile)
{
    put_file(R"({"mcpToken": "0123456789abcdef0123456789abcdef", "lastRoot": "/r", "wordAddin": {}})");
    // This load also writes: it puts the token into the store and saves the file without it. The
    // caller still gets the token in the returned record.
    auto const loaded = quorval::settings::load_app_settings(*m_store, m_writes);
    EXPECT_EQ(loaded.mcpToken, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(stored_token(), "0123456789abcdef0123456789abcdef");
    // The other keys survive the move, now in the layout of a save.
    EXPECT_EQ(read_all(file()), "{\n  \"lastRoot\": \"/r\",\n  \"wordAddin\": {}\n}");
}

// A reader that wants no token calls the store only to move one out of the
// file; otherwise the store is never touched, whatever it holds.
TEST_F(AppSettingsFile, ALoadWithoutTheTokenCallsTheStoreOnlyToMoveOne)
{
    struct Case {
        char const* name;
        char const* file;
        char const* file_after; // The file as the load leaves it.
        std::optional<std::string> stored_after;
        // Zero means exactly no call; any other value is a lower bound, so the number of calls a
        // move takes is left open.
        std::size_t store_calls_at_least;
    };
    Case const cases[] = {
        { "no token", R"({"lastRoot": "/r", "wordAddin": {"enabled": true}})",
            R"({"lastRoot": "/r", "wordAddin": {"enabled": true}})", std::nullopt, 0 },
        { "token in the file", R"({"mcpToken": "from-file", "lastRoot": "/r", "wordAddin": {"enabled": true}})",
            "{\n  \"lastRoot\": \"/r\",\n  \"wordAddin\": {\n    \"enabled\": true\n  }\n}", "from-file", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A store for each row, as the token and the calls of one row would otherwise count in the
        // next.
        m_store = std::make_shared<quorval::platform::MemoryCredentialStore>();
        put_file(c.file);
        auto const loaded = quorval::settings::load_app_settings_without_token(*m_store, m_writes);
        // The token stays out of the record even in the row where this very load has just moved
        // one.
        EXPECT_FALSE(loaded.mcpToken.has_value());
        EXPECT_EQ(loaded.lastRoot, "/r");
        EXPECT_TRUE(quorval::settings::word_addin_settings(loaded).enabled);
        // In the first row the compact input differs from the layout of a save, so equal bytes
        // show that the file was not rewritten.
        EXPECT_EQ(read_all(file()), c.file_after);
        EXPECT_EQ(stored_token(), c.stored_after);
        if (c.store_calls_at_least == 0)
            EXPECT_EQ(m_store->call_count(), 0u);
        else
            EXPECT_GE(m_store->call_count(), c.store_calls_at_least);
    }
}

TEST_F(AppSettingsFile, StoredTokenWinsOverTheFile)
{
    // Fills the store before the load, so that the two places disagree about the token.
    ASSERT_TRUE(quorval::platform::app_keychain_set(*m_store, quorval::settings::kMcpTokenEntry, "stored").has_value());
    put_file(R"({"mcpToken": "from-file"})");
    EXPECT_EQ(quorval::settings::load_app_settings(*m_store, m_writes).mcpToken, "stored");
    EXPECT_EQ(stored_token(), "stored");
    // The file's token is dropped, not kept as a spare: the store already has one, and a secret
    // left in the file would be read again at the next load.
    EXPECT_EQ(read_all(file()), "{}");
}

TEST_F(AppSettingsFile, TokenStaysInTheFileWhileTheStoreFails)
{
    put_file(R"({"mcpToken": "from-file"})");
    // From here on the store reports itself as unavailable, so the token has no other home than
    // the file.
    m_store->fail_with(quorval::platform::StoreError { quorval::platform::StoreError::Kind::Unavailable, "locked" });
    // The load still succeeds, using the token from the file, and leaves the file as it is.
    // Removing the token at this point would lose it for good.
    EXPECT_EQ(quorval::settings::load_app_settings(*m_store, m_writes).mcpToken, "from-file");
    EXPECT_EQ(read_all(file()), R"({"mcpToken": "from-file"})");

    // A save cannot keep the token anywhere, so it writes nothing.
    auto const saved = quorval::settings::update_app_settings(*m_store, m_writes, [](AppSettings& s) { s.lastRoot = "/r"; });
    // The change to `lastRoot` is refused as a whole. Writing it would mean either dropping the
    // token or putting it back into the file in clear text.
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "keychain unavailable: locked");
    EXPECT_EQ(read_all(file()), R"({"mcpToken": "from-file"})");
}

TEST_F(AppSettingsFile, UpdateStoresANewTokenOutsideTheFile)
{
    // There is no file yet: the update starts from the defaults, stores the token and writes an
    // empty record.
    auto const updated = quorval::settings::update_app_settings(*m_store, m_writes, [](AppSettings& s) { s.mcpToken = "fresh"; });
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(stored_token(), "fresh");
    EXPECT_EQ(read_all(file()), "{}");
}

TEST_F(AppSettingsFile, ConcurrentUpdatesLoseNothing)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value, since the loop goes on changing it while the thread runs.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                // Every thread and step has its own key, so an update lost to another writer
                // leaves the map short instead of being hidden by an equal entry.
                auto const root = "/t" + std::to_string(t) + "/" + std::to_string(i);
                // Loading, changing and saving have to happen under one lock. If two threads
                // loaded the same state, the later save would erase the earlier bookmark.
                auto const done = quorval::settings::update_app_settings(*m_store, m_writes, [&](AppSettings& s) {
                    if (!s.bookmarks)
                        s.bookmarks.emplace();
                    (*s.bookmarks)[root] = "bm";
                });
                EXPECT_TRUE(done.has_value());
            }
        });
    }
    // The joins must come before the load, which would otherwise see a file still being changed,
    // and before the threads are destroyed, since destroying a joinable thread ends the program.
    for (auto& thread : threads)
        thread.join();
    auto const loaded = quorval::settings::load_app_settings(*m_store, m_writes);
    ASSERT_TRUE(loaded.bookmarks.has_value());
    // 8 threads with 12 updates each make 96 bookmarks.
    EXPECT_EQ(loaded.bookmarks->size(), static_cast<std::size_t>(kThreads * kEach));
}

// Each row is one kind of change, made over and over by its own thread while
// every other row's thread does the same; each writes a mark of its own, and
// every mark must be in the file at the end. A change that reads the file
// outside the lock, or under another key, writes back a copy lacking marks
// the others wrote meanwhile.
struct ConcurrentChange {
    std::string_view name;
    // Runs on the row's own thread with the shared store and lock table; the number tells the
    // steps of a row apart.
    std::function<quorval::Result<void>(quorval::platform::CredentialStore&, quorval::rt::KeyedLocks&, int)> change;
    // Asked after the threads are joined, with the settings as loaded from the file, whether the
    // mark of that step is there.
    std::function<bool(AppSettings const&, int)> landed;
};

// The prefix keeps the marks of different rows apart, which matters because two rows write to the
// same bookmarks map: `update/3` and `update if/3` are separate entries.
std::string mark(std::string_view row, int i)
{
    return std::string(row) + "/" + std::to_string(i);
}

bool has_bookmark(AppSettings const& s, std::string const& root)
{
    // Without a bookmarks map the answer is no, and the optional is not dereferenced.
    return s.bookmarks && s.bookmarks->contains(root);
}

std::vector<ConcurrentChange> concurrent_changes()
{
    using quorval::platform::CredentialStore;
    using quorval::rt::KeyedLocks;
    // To cover another way of changing the settings, add a row with a prefix of its own; the test
    // starts a thread for it and checks its marks.
    return {
        { "update",
            [](CredentialStore& store, KeyedLocks& writes, int i) {
                return quorval::settings::update_app_settings(store, writes, [i](AppSettings& s) {
                    (s.bookmarks ? *s.bookmarks : s.bookmarks.emplace())[mark("update", i)] = "bm";
                });
            },
            [](AppSettings const& s, int i) { return has_bookmark(s, mark("update", i)); } },
        { "update if",
            [](CredentialStore& store, KeyedLocks& writes, int i) {
                return quorval::settings::update_app_settings_if(store, writes, [i](AppSettings& s) {
                    (s.bookmarks ? *s.bookmarks : s.bookmarks.emplace())[mark("update if", i)] = "bm";
                    // This variant saves only when the callback asks for it, so the mark would be
                    // missing without this answer.
                    return quorval::settings::Save::Yes;
                });
            },
            [](AppSettings const& s, int i) { return has_bookmark(s, mark("update if", i)); } },
        { "prefs",
            [](CredentialStore& store, KeyedLocks& writes, int i) {
                return quorval::settings::update_app_settings(store, writes, [i](AppSettings& s) {
                    // A default-made JSON value would be null, so the missing prefs are created as
                    // an object that can take keys.
                    auto& prefs = s.prefs ? *s.prefs : s.prefs.emplace(quorval::Json::object());
                    prefs[mark("prefs", i)] = true;
                });
            },
            [](AppSettings const& s, int i) { return s.prefs && s.prefs->contains(mark("prefs", i)); } },
        { "word add-in",
            [](CredentialStore& store, KeyedLocks& writes, int i) {
                return quorval::settings::update_app_settings(store, writes, [i](AppSettings& s) {
                    // The entry is decoded, extended and written back inside the callback, under
                    // the lock. Decoding it outside would bring back a list without the
                    // connections added meanwhile.
                    auto addin = quorval::settings::word_addin_settings(s);
                    addin.connections.push_back({ mark("word add-in", i), "Word", 1700000000, "ab" });
                    quorval::settings::set_word_addin_settings(s, addin);
                });
            },
            [](AppSettings const& s, int i) {
                // Held in a named variable so that the iterator from `find` and `end()` belong to
                // the same live vector.
                auto const connections = quorval::settings::word_addin_settings(s).connections;
                return std::ranges::find(connections, mark("word add-in", i), &quorval::settings::WordAddinConnection::id)
                    != connections.end();
            } },
    };
}

TEST_F(AppSettingsFile, ChangesMadeAtOnceAllLand)
{
    constexpr int kEach = 12;
    auto const rows = concurrent_changes();
    std::vector<std::thread> threads;
    for (auto const& row : rows) {
        // The row is captured by reference, which holds because `rows` outlives the joins below.
        threads.emplace_back([this, &row] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(row.change(*m_store, m_writes, i).has_value()) << row.name;
        });
    }
    for (auto& thread : threads)
        thread.join();
    // One load at the end answers for every row, so a mark overwritten at any point in between is
    // noticed.
    auto const loaded = quorval::settings::load_app_settings(*m_store, m_writes);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < kEach; ++i)
            EXPECT_TRUE(row.landed(loaded, i)) << i;
    }
    // A lock entry must go away with its last user, or the table would grow with every path ever
    // locked.
    EXPECT_EQ(m_writes.entries(), 0u);
}

TEST_F(AppSettingsFile, AWriterOfAnotherSettingsFileIsNotHeldUp)
{
    // The path is taken while the variable still points at the first folder; the writer below
    // works out its own path after the change.
    auto const held_path = quorval::settings::app_settings_path();
    ASSERT_TRUE(held_path.has_value()) << held_path.error();
    // An optional, so that the lock can be released at a chosen point and not just at the end of
    // the scope.
    std::optional<quorval::rt::KeyedLock> held;
    held.emplace(m_writes, quorval::rt::path_lock_key(*held_path));

    // The other user's roaming folder: the same table, another file.
    auto const other = m_root / "other";
    ::setenv("XDG_CONFIG_HOME", other.c_str(), 1);
    // Started after setenv, because changing the environment while another thread reads it is a
    // data race. The explicit policy asks for a real thread; a deferred call would not begin until
    // `get()`.
    auto writer = std::async(std::launch::async, [this] {
        return quorval::settings::update_app_settings(*m_store, m_writes, [](AppSettings& s) { s.lastRoot = "/other"; });
    });
    // A writer held up by the other file's key would wait until `held` goes,
    // which is only after this bound; nothing else makes it slow.
    auto const finished = writer.wait_for(std::chrono::seconds(60));
    // Released before the assertion, which leaves the function on failure. The future from `async`
    // waits for its writer when destroyed, and that comes before `held` is destroyed, so a blocked
    // writer would hang the test instead of failing it.
    held.reset();
    ASSERT_EQ(finished, std::future_status::ready);
    EXPECT_TRUE(writer.get().has_value());
    EXPECT_EQ(quorval::settings::parse_app_settings(read_all(other / "orvantis" / "settings.json"))->lastRoot, "/other");
    // The write went to the second folder alone; the file whose lock was held has not come into
    // being.
    EXPECT_FALSE(fs::exists(file()));
}

} // namespace

namespace {

using quorval::settings::WordAddinConnection;
using quorval::settings::WordAddinSettings;

TEST_F(AppSettingsFile, WorkspaceStateNeedsTheRootAndItsStateFile)
{
    auto const universes = m_root / "universes";
    fs::create_directories(universes / "plain");
    fs::create_directories(universes / "with-file");
    write_all(universes / "with-file" / "orvantis.json", "{}");
    // The state entry only has to exist. A folder of that name counts too, as the row `state is a
    // folder` shows.
    fs::create_directories(universes / "with-folder" / "orvantis.json");
    write_all(universes / "a-file", "x");
    fs::create_directories(universes / "dangling");
    // The link itself exists but its target does not; links are followed, so this folder counts as
    // having no state.
    fs::create_symlink(universes / "nowhere.json", universes / "dangling" / "orvantis.json");
    fs::create_directory_symlink(universes / "with-file", universes / "link-to-universe");
    // Stands in for a link into a disk that is not mounted: the target and its parent are both
    // missing, which is told apart from a folder that is there but has no state.
    fs::create_directory_symlink(universes / "unmounted" / "lib", universes / "link-to-unmounted");

    using State = quorval::settings::RecentRootState;
    struct Case {
        std::string_view name;
        fs::path root;
        bool want;
        State state; // Only a folder that is there without its state counts as no universe.
    };
    Case const cases[] = {
        { "missing root", universes / "missing", false, State::Unreachable },
        { "empty path", fs::path(), false, State::NotAUniverse },
        { "folder without state", universes / "plain", false, State::NotAUniverse },
        { "state file", universes / "with-file", true, State::Present },
        { "state is a folder", universes / "with-folder", true, State::Present },
        { "root is a file", universes / "a-file", false, State::NotAUniverse },
        { "state is a dangling link", universes / "dangling", false, State::NotAUniverse },
        { "root is a link to a universe", universes / "link-to-universe", true, State::Present },
        { "root is a link into a missing disk", universes / "link-to-unmounted", false, State::Unreachable },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quorval::settings::has_workspace_state(c.root), c.want);
        // The two functions must agree: `want` is true in exactly the rows whose state is
        // `Present`. The finer answer separates a root that may come back from one that is no
        // universe.
        EXPECT_EQ(quorval::settings::recent_root_state(c.root), c.state);
    }
}

// Three universes, of which `gone` lost its workspace state, and `away`,
// whose folder is missing as on a disk that is not mounted.
class RecentRootsPruning : public AppSettingsFile {
protected:
    void SetUp() override
    {
        // The base set-up does not run by itself once overridden, and without it the prune would
        // work on the user's real settings folder.
        AppSettingsFile::SetUp();
        // `away` is left out on purpose: a missing folder is what makes it unreachable.
        for (auto const* name : { "a", "gone", "b" })
            fs::create_directories(m_root / name);
        write_all(m_root / "a" / "orvantis.json", "{}");
        write_all(m_root / "b" / "orvantis.json", "{}");
    }

    std::string root(std::string_view name) const { return (m_root / name).string(); }

    // Uses the same writer as a save, so the text can serve both as the input file and as the
    // exact bytes wanted after a prune.
    std::string settings_with(std::vector<std::string> const& roots, std::string const& last) const
    {
        AppSettings settings;
        settings.recentRoots = roots;
        settings.lastRoot = last;
        return quorval::settings::app_settings_text(settings);
    }
};

TEST_F(RecentRootsPruning, ForgetsOnlyFoldersThatAreNoUniverseAndWritesOnlyThen)
{
    struct Case {
        std::string_view name;
        std::vector<std::string> roots;
        std::string last;
        // What the prune returns: roots that are usable now. `want_stored` may hold more, since an
        // unreachable root is hidden from the caller but kept in the file.
        std::vector<std::string> want_kept;
        std::vector<std::string> want_stored; // Checked when written.
        std::string want_last;                // Empty: removed.
        bool written;
    };
    // In the last row `away`, `gone` and `a` go in: the caller gets `a`, the file keeps `away` and
    // `a`, and `away` stays the last root. The last root is removed only together with the same
    // entry in the list, which is why the first row keeps a dead one that is not listed.
    Case const cases[] = {
        { "all alive, dead last root stays", { root("a"), root("b") }, root("gone"), { root("a"), root("b") }, {},
            root("gone"), false },
        { "one dropped, live last root stays", { root("a"), root("gone"), root("b") }, root("b"),
            { root("a"), root("b") }, { root("a"), root("b") }, root("b"), true },
        { "one dropped with the last root", { root("gone"), root("b"), root("a") }, root("gone"),
            { root("b"), root("a") }, { root("b"), root("a") }, "", true },
        { "a missing folder is hidden, not forgotten", { root("a"), root("away"), root("b") }, root("away"),
            { root("a"), root("b") }, {}, root("away"), false },
        { "a missing folder stays while a dead one goes", { root("away"), root("gone"), root("a") }, root("away"),
            { root("a") }, { root("away"), root("a") }, root("away"), true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const before = settings_with(c.roots, c.last);
        put_file(before);
        auto const kept = quorval::settings::prune_recent_roots(*m_store, m_writes);
        ASSERT_TRUE(kept.has_value()) << kept.error();
        EXPECT_EQ(*kept, c.want_kept);
        if (!c.written) {
            // With nothing to forget the file keeps its bytes, even when the returned list is
            // shorter because of a hidden root.
            EXPECT_EQ(read_all(file()), before);
            continue;
        }
        auto const loaded = quorval::settings::load_app_settings(*m_store, m_writes);
        EXPECT_EQ(loaded.recentRoots, c.want_stored);
        // A removed last root loads as absent, which is mapped to the empty string the table uses
        // for it.
        EXPECT_EQ(loaded.lastRoot.value_or(""), c.want_last);
    }
}

TEST_F(RecentRootsPruning, WithoutRecentRootsNothingIsWritten)
{
    auto const kept = quorval::settings::prune_recent_roots(*m_store, m_writes);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    // A missing settings file is a normal state for a prune: an empty list, no error, and no file
    // created.
    EXPECT_TRUE(kept->empty());
    EXPECT_FALSE(fs::exists(file()));
}

// Every start prunes: unless the file still holds a token, the store is not
// called, even for a save, and the token it holds stays as it is.
TEST_F(RecentRootsPruning, APruneLeavesTheStoreAloneUnlessTheFileHoldsAToken)
{
    ASSERT_TRUE(quorval::platform::app_keychain_set(*m_store, quorval::settings::kMcpTokenEntry, "stored").has_value());
    put_file(settings_with({ root("gone"), root("a") }, root("a")));
    // Taken after the token was put in the store, so that the comparison counts just what the
    // prune does.
    auto const calls = m_store->call_count();
    auto const kept = quorval::settings::prune_recent_roots(*m_store, m_writes);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    // A root really was dropped, so this prune did save; a prune without a change would say
    // nothing about calls made by saves.
    EXPECT_EQ(*kept, std::vector<std::string> { root("a") });
    EXPECT_EQ(m_store->call_count(), calls);
    EXPECT_EQ(stored_token(), "stored");
    EXPECT_EQ(read_all(file()), settings_with({ root("a") }, root("a")));
}

TEST_F(RecentRootsPruning, ASaveFailureIsReturned)
{
    // A token makes every save go through the failing store first.
    auto const before = R"({"mcpToken": "t", "recentRoots": [")" + root("gone") + R"("]})";
    put_file(before);
    // Set after the file is in place, so the prune finds both a root to drop and a token it cannot
    // move.
    m_store->fail_with(quorval::platform::StoreError { quorval::platform::StoreError::Kind::Unavailable, "locked" });
    auto const kept = quorval::settings::prune_recent_roots(*m_store, m_writes);
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error(), "keychain unavailable: locked");
    // The file is as before, with the dead root and the token both in it, so a later prune can try
    // again.
    EXPECT_EQ(read_all(file()), before);
}

struct WordAddinCase {
    std::string_view name;
    std::string_view text;
    // Whether decoding gives a value at all; the values themselves are compared for the first two
    // rows only.
    bool readable;
};
// The first two rows must stay where they are and describe the same settings, since the test below
// picks them by index and expects one result from both. An array gives its fields by position, and
// may be shorter than the record but not longer.
constexpr WordAddinCase kWordAddinCases[] = {
    { "object", R"({"enabled": true, "extra": 1, "connections": [{"id": "c1", "label": "Word", "createdAt": 1700000000, "tokenSha256": "ab", "x": null}]})",
        true },
    { "array form", R"([true, [["c1", "Word", 1700000000, "ab"]]])", true },
    { "short array keeps defaults", "[]", true },
    { "empty object keeps defaults", "{}", true },
    { "longer array", R"([true, [], 1])", false },
    { "connection lacks its digest", R"({"enabled": true, "connections": [{"id": "c1", "label": "Word", "createdAt": 1}]})",
        false },
    { "negative createdAt", R"({"connections": [{"id": "c", "label": "l", "createdAt": -1, "tokenSha256": "ab"}]})",
        false },
    { "fractional createdAt", R"({"connections": [{"id": "c", "label": "l", "createdAt": 1.5, "tokenSha256": "ab"}]})",
        false },
    { "key given twice", R"({"enabled": true, "enabled": false})", false },
    { "neither object nor array", "true", false },
};

TEST(WordAddinSettingsValue, ReadsObjectsAndArraysAndRefusesTheRest)
{
    for (auto const& c : kWordAddinCases) {
        SCOPED_TRACE(c.name);
        auto const tree = quorval::json::parse(c.text);
        // The text of every row has to parse, even the one with a repeated key. A refusal
        // therefore comes from the decoder and not from the JSON parser.
        ASSERT_TRUE(tree.has_value()) << tree.error();
        auto const decoded = quorval::settings::decode_word_addin(*tree);
        EXPECT_EQ(decoded.has_value(), c.readable);
    }
    // This row carries the extra members `extra` and `x`, which are ignored and do not make the
    // value unreadable.
    auto const full = quorval::settings::decode_word_addin(*quorval::json::parse(kWordAddinCases[0].text));
    WordAddinSettings const want { true, { WordAddinConnection { "c1", "Word", 1700000000, "ab" } } };
    EXPECT_EQ(full, want);
    EXPECT_EQ(quorval::settings::decode_word_addin(*quorval::json::parse(kWordAddinCases[1].text)), want);
}

TEST_F(AppSettingsFile, WordAddinEntryReadsDefaultsWhenUnreadableAndIsWrittenSorted)
{
    put_file(R"({"wordAddin": {"enabled": true, "connections": [{"id": "c1", "label": "Word", "createdAt": 1}]}})");
    auto loaded = quorval::settings::load_app_settings(*m_store, m_writes);
    // The one connection lacks its digest, so the entry as a whole reads as defaults: `enabled` is
    // false here although the file says true.
    EXPECT_EQ(quorval::settings::word_addin_settings(loaded), WordAddinSettings {});
    EXPECT_EQ(quorval::settings::word_addin_settings(AppSettings {}), WordAddinSettings {});

    WordAddinSettings const paired { true, { WordAddinConnection { "c2", "Laptop", 1700000000, "cd" } } };
    // Replaces the unreadable entry in the loaded record; nothing reaches the disk until the save
    // below.
    quorval::settings::set_word_addin_settings(loaded, paired);
    ASSERT_TRUE(quorval::settings::save_app_settings(*m_store, m_writes, loaded).has_value());
    // Members are sorted by name at both levels, `connections` before `enabled` and `createdAt`
    // before `id`, so equal settings give equal bytes.
    EXPECT_EQ(read_all(file()),
        "{\n  \"wordAddin\": {\n    \"connections\": [\n      {\n        \"createdAt\": 1700000000,\n"
        "        \"id\": \"c2\",\n        \"label\": \"Laptop\",\n        \"tokenSha256\": \"cd\"\n      }\n"
        "    ],\n    \"enabled\": true\n  }\n}");
    EXPECT_EQ(quorval::settings::word_addin_settings(quorval::settings::load_app_settings(*m_store, m_writes)), paired);
}

} // namespace
