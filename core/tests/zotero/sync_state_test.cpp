/*
 * Checks the JSON record that carries sync state from one pass to the next: its exact text, what
 * is accepted on reading, and how writers share it. Reading a missing or invalid file yields the
 * default record, while parsing and writing return an error. Two writers touch the same file, one
 * storing the collection folder map and one saving a finished pass, and neither may undo the
 * other's part. The tests put raw text in a temporary folder, call one function and compare the
 * file or the record read back.
 */
#include "zotero/sync_state.h"

#include "base/clock.h"
#include "base/json_write.h"
#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using quorval::rt::ManualClock;
using quorval::test::entry_names;
using quorval::test::read_text;
using quorval::test::TempFolder;
using quorval::test::write_text;
using namespace quorval::zotero;

namespace {

using Folders = std::map<std::string, std::string>;

// Spells the path out by hand, so these tests do not rely on the path function they check. Callers
// write to it without making .orvantis first, as write_text() creates the parent folders.
fs::path state_file(TempFolder const& root)
{
    return root / ".orvantis" / "zotero-sync.json";
}

} // namespace

TEST(ZoteroSyncState, LivesInTheUniversesOrvantisFolder)
{
    EXPECT_EQ(zotero_sync_state_path("/u/root"), fs::path("/u/root/.orvantis/zotero-sync.json"));
}

TEST(ZoteroSyncState, WritesEveryKeyInOrderWithSortedMaps)
{
    TempFolder root;
    // The maps come from a file that holds them out of order.
    write_text(state_file(root), R"({"known":{"Z1":"p-z","A1":"p-a"},"collectionFolders":{"b":"Zotero/B","a":"Zotero/A"}})");
    auto state = read_zotero_sync_state(root.path());
    state.source = "web";
    state.library = "users/7";
    state.library_version = 120;
    state.last_sync = "2024-01-01T00:00:00.120+00:00";
    state.last_error = "network: timed out";
    state.collections = { { "C1", std::nullopt, "Top" }, { "C2", "C1", "Child \"q\"" } };
    ASSERT_TRUE(write_zotero_sync_state(root.path(), state).has_value());
    // Compared as text, so indentation, key order and the missing final newline are all part of
    // the format. An absent parent is written as null, not left out.
    EXPECT_EQ(read_text(state_file(root)), R"({
  "source": "web",
  "library": "users/7",
  "libraryVersion": 120,
  "lastSync": "2024-01-01T00:00:00.120+00:00",
  "lastError": "network: timed out",
  "collections": [
    {
      "key": "C1",
      "parentKey": null,
      "name": "Top"
    },
    {
      "key": "C2",
      "parentKey": "C1",
      "name": "Child \"q\""
    }
  ],
  "collectionFolders": {
    "a": "Zotero/A",
    "b": "Zotero/B"
  },
  "known": {
    "A1": "p-a",
    "Z1": "p-z"
  },
  "retry": []
})");
    EXPECT_EQ(read_zotero_sync_state(root.path()), state);
}

TEST(ZoteroSyncState, ReadsOnlyWhatTheRulesAllow)
{
    struct Case {
        std::string_view text;
        bool reads; // False: the default record.
    };
    // Valid rows hold source local, so that one field tells a record that was read from the
    // default one. Unknown keys are ignored, but one bad field discards the whole record: a
    // version of -1 also loses the good source. A repeated key is refused instead of letting the
    // first or last value win, and so is a leading UTF-8 byte order mark.
    Case const cases[] = {
        { R"({"source":"local"})", true },
        { R"({"source":"local","extra":{"x":[1,2]}})", true },
        { R"({"source":"local","lastError":null})", true },
        { R"({"source":"local","collections":[{"key":"C","name":"N"}]})", true },
        { R"({"source":"local","source":"web"})", false },
        { R"({"source":"local","libraryVersion":-1})", false },
        { R"({"source":"local","libraryVersion":1.5})", false },
        { R"({"source":"local","collectionFolders":{"C":1}})", false },
        { R"({"source":"local","known":{"I":null}})", false },
        { R"({"source":"local","collections":[{"name":"N"}]})", false },
        { R"({"source":"local","collections":[{"key":"C"}]})", false },
        { R"({"source":"local","lastError":5})", false },
        { "not json", false },
        { "\xEF\xBB\xBF{\"source\":\"local\"}", false },
    };
    TempFolder root;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(state_file(root), c.text);
        auto const state = read_zotero_sync_state(root.path());
        EXPECT_EQ(state.source, c.reads ? "local" : "");
    }
    // Every field is optional, so an empty object, like a missing folder, gives the default
    // record.
    write_text(state_file(root), "{}");
    EXPECT_EQ(read_zotero_sync_state(root.path()), SyncState {});
    EXPECT_EQ(read_zotero_sync_state(root / "no-such-universe"), SyncState {});
}

TEST(ZoteroSyncState, CollectionWithoutParentReadsAsTopLevel)
{
    // C leaves parentKey out and reads the same as if it were null; D names C and keeps it.
    auto const state = parse_zotero_sync_state(R"({"collections":[{"key":"C","name":"N"},{"key":"D","parentKey":"C","name":"M"}]})");
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->collections, (std::vector<ZoteroSyncCollection> { { "C", std::nullopt, "N" }, { "D", "C", "M" } }));
}

TEST(ZoteroSyncState, CollectionAndStatusWriteTheirKeysInOrder)
{
    EXPECT_EQ(quorval::json::to_compact(zotero_sync_collection_to_json({ "C2", std::nullopt, "Top" })),
        R"({"key":"C2","parentKey":null,"name":"Top"})");
    ZoteroSyncStatus status;
    status.library = "users/1";
    status.source = "web";
    status.library_version = 5;
    status.last_sync = "2024-01-01T00:00:00+00:00";
    status.last_error = "boom";
    status.linked_papers = 2;
    status.collection_folders = { { "b", "Zotero/B" }, { "a", "Zotero/A" } };
    EXPECT_EQ(quorval::json::to_compact(zotero_sync_status_to_json(status)),
        R"({"library":"users/1","source":"web","libraryVersion":5,"lastSync":"2024-01-01T00:00:00+00:00",)"
        R"("lastError":"boom","linkedPapers":2,"collectionFolders":{"a":"Zotero/A","b":"Zotero/B"}})");
}

TEST(ZoteroSyncStatus, UniverseWithoutOrvantisGivesDefaultsAndTheLinkedCount)
{
    TempFolder root;
    // Both folders link the same key K, yet the expected count is 2: linked paper folders are
    // counted, not distinct items.
    for (auto const name : { "p1", "p2" }) {
        write_text(root / name / "metadata.yaml", "title: x\n");
        write_text(root / name / "zotero.json", R"({"key":"K"})");
    }
    write_text(root / "unlinked" / "metadata.yaml", "title: y\n");
    auto const status = zotero_sync_status(root.path());
    EXPECT_EQ(quorval::json::to_compact(zotero_sync_status_to_json(status)),
        R"({"library":"","source":"","libraryVersion":0,"lastSync":"","lastError":null,"linkedPapers":2,)"
        R"("collectionFolders":{}})");
    // Asking for the status must not create anything on disk.
    EXPECT_FALSE(fs::exists(root / ".orvantis"));
    EXPECT_EQ(zotero_sync_status(root / "missing").linked_papers, 0u);
}

TEST(ZoteroSyncStatus, CopiesTheStoredValues)
{
    TempFolder root;
    write_text(state_file(root), R"({"source":"local","library":"users/3","libraryVersion":9,"lastSync":"t",)"
                                 R"("lastError":"e","collections":[{"key":"C","name":"N"}],)"
                                 R"("collectionFolders":{"C":"Zotero/N"},"known":{"I":"p"}})");
    auto const status = zotero_sync_status(root.path());
    // The count is 0 although known holds an entry, because it comes from the paper folders and
    // not from the stored state. The initialiser goes by position, with library before source, the
    // reverse of the file's order.
    EXPECT_EQ(status, (ZoteroSyncStatus { "users/3", "local", 9, "t", "e", 0, Folders { { "C", "Zotero/N" } } }));
}

TEST(ZoteroSyncSetCollectionFolders, CreatesOrvantisAndTheDefaultRecord)
{
    quorval::rt::KeyedLocks writes;
    TempFolder root;
    // The root has no .orvantis folder yet, so this call has to create the folder and then a full
    // record around the one map.
    ASSERT_TRUE(zotero_sync_set_collection_folders(root.path(), { { "C", "Zotero/N" } }, writes).has_value());
    EXPECT_EQ(read_text(state_file(root)), R"({
  "source": "",
  "library": "",
  "libraryVersion": 0,
  "lastSync": "",
  "lastError": null,
  "collections": [],
  "collectionFolders": {
    "C": "Zotero/N"
  },
  "known": {},
  "retry": []
})");
}

TEST(ZoteroSyncSetCollectionFolders, AnEqualMapWritesNothing)
{
    quorval::rt::KeyedLocks writes;
    TempFolder root;
    std::string const stored = R"({"collectionFolders":{"C":"Zotero/N"},"extra":1})";
    write_text(state_file(root), stored);
    // Setting the time a day back makes a rewrite show even where file times are coarse. The
    // stored text would give it away too, since writing drops extra and changes the layout.
    auto const long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(state_file(root), long_ago);

    ASSERT_TRUE(zotero_sync_set_collection_folders(root.path(), { { "C", "Zotero/N" } }, writes).has_value());
    EXPECT_EQ(fs::last_write_time(state_file(root)), long_ago);
    EXPECT_EQ(read_text(state_file(root)), stored);
}

TEST(ZoteroSyncSetCollectionFolders, ReplacesTheWholeMapKeepsTheRestAndDropsUnknownKeys)
{
    quorval::rt::KeyedLocks writes;
    TempFolder root;
    write_text(state_file(root), R"({"source":"web","known":{"I":"p"},"collectionFolders":{"A":"x","B":"y"},"extra":1})");
    // The new map replaces the old one and is not merged into it: A disappears and B goes from y
    // to z. The key extra is lost because the file is written from the parsed record, which has no
    // place for it.
    ASSERT_TRUE(zotero_sync_set_collection_folders(root.path(), { { "B", "z" } }, writes).has_value());
    auto const state = read_zotero_sync_state(root.path());
    EXPECT_EQ(state.collection_folders, (Folders { { "B", "z" } }));
    EXPECT_EQ(state.source, "web");
    EXPECT_EQ(state.known, (Folders { { "I", "p" } }));
    EXPECT_EQ(read_text(state_file(root)).find("extra"), std::string::npos);
}

TEST(ZoteroSyncStateWrite, NamesTheStepThatFailed)
{
    {
        SCOPED_TRACE("a file where .orvantis should be");
        TempFolder root;
        write_text(root / ".orvantis", "plain file");
        auto const written = write_zotero_sync_state(root.path(), SyncState {});
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), "create .orvantis: Not a directory (os error 20)");
        EXPECT_EQ(read_text(root / ".orvantis"), "plain file");
    }
    {
        SCOPED_TRACE("a folder where the file should be");
        TempFolder root;
        // Writing a file below this path turns zotero-sync.json itself into a folder, so creating
        // .orvantis succeeds and only the later step fails.
        write_text(state_file(root) / "inner", "x");
        auto const written = write_zotero_sync_state(root.path(), SyncState {});
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), "write zotero-sync.json: Is a directory (os error 21)");
        // The failed write must leave no temporary file beside the target.
        EXPECT_EQ(entry_names(root / ".orvantis"), std::vector<std::string> { "zotero-sync.json" });
    }
}

TEST(ZoteroSyncStateWrite, KeepsADamagedFileAsideOnce)
{
    quorval::rt::KeyedLocks writes;
    TempFolder root;
    ManualClock clock;
    quorval::log::ScopedCapture capture;
    write_text(state_file(root), R"({"known":{"I":"p"},"libraryVersion":-3})");

    // Reading a damaged file gives defaults and leaves it in place; only a write moves it aside.
    EXPECT_EQ(zotero_sync_status(root.path()).library_version, 0u);
    EXPECT_EQ(entry_names(root / ".orvantis"), std::vector<std::string> { "zotero-sync.json" });

    // The name of the kept copy ends in the clock's time in milliseconds, so the test passes a
    // manual clock to know it beforehand. The damaged bytes stay unchanged in that copy.
    ASSERT_TRUE(zotero_sync_set_collection_folders(root.path(), { { "C", "F" } }, clock, writes).has_value());
    EXPECT_EQ(entry_names(root / ".orvantis"),
        (std::vector<std::string> { "zotero-sync.json", "zotero-sync.json.corrupt-1704067200000" }));
    EXPECT_EQ(read_text(root / ".orvantis" / "zotero-sync.json.corrupt-1704067200000"),
        R"({"known":{"I":"p"},"libraryVersion":-3})");
    EXPECT_EQ(read_zotero_sync_state(root.path()).collection_folders, (Folders { { "C", "F" } }));
    EXPECT_EQ(capture.sink().find("kept a damaged file aside before replacing it", "orvantis_lib::zotero::sync_state").size(), 1u);

    // One second later a second copy would end in 1704067201000 and make three entries. The file
    // is valid by now, so there are still two.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(zotero_sync_set_collection_folders(root.path(), { { "C", "G" } }, clock, writes).has_value());
    EXPECT_EQ(entry_names(root / ".orvantis").size(), 2u);
}

TEST(ZoteroSyncPassSave, KeepsAFolderMapStoredWhileThePassRan)
{
    quorval::rt::KeyedLocks writes;
    TempFolder root;
    ManualClock clock;
    auto pass = read_zotero_sync_state(root.path()); // Read when the pass began: no folders yet.
    ASSERT_TRUE(zotero_sync_set_collection_folders(root.path(), { { "C1", "Zotero/One" } }, clock, writes).has_value());

    pass.source = "web";
    pass.library_version = 42;
    pass.retry = { "B2", "K9" };
    // The pass still holds the empty folder map it read at the start. Saving that as it stands
    // would erase C1, so the map is taken from the file on disk, while the source, version 42 and
    // the retry list come from the pass.
    ASSERT_TRUE(save_zotero_sync_pass_state(root.path(), pass, clock, writes).has_value());
    auto const saved = read_zotero_sync_state(root.path());
    EXPECT_EQ(saved.collection_folders, (std::map<std::string, std::string> { { "C1", "Zotero/One" } }));
    EXPECT_EQ(saved.library_version, 42u);
    EXPECT_EQ(saved.retry, (std::vector<std::string> { "B2", "K9" }));
}
