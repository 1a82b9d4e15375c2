/*
 * Checks how a universe's settings are parsed, merged, loaded and saved, with an in-memory
 * credential store standing beside the settings file. One settings value is split in two on save:
 * credentials go to the store, under entries made from the root, section and key, and the rest
 * goes to the file; a load joins them again. The first tests deal with conversion alone, while the
 * fixture tests prepare a file and a store, call load or save, and look at both sides and often
 * the log. Where the store is made to fail, what was saved before that point decides whether a
 * later save still works.
 */
#include "universe/universe_settings.h"

#include "base/clock.h"
#include "base/runtime.h"
#include "base/log_output.h"
#include "platform/credential_store.h"
#include "support/golden.h"
#include "support/text_files.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <random>

using namespace quorval;
using namespace quorval::universe;

namespace {

using test::read_text;
using test::write_text;

// Each test gets its own universe folder and an empty in-memory credential
// store, so nothing reaches the desktop keyring or another test's files.
class UniverseSettingsFile : public ::testing::Test {
protected:
    std::filesystem::path settings_file() const { return universe_settings_path(m_root); }
    // Looks straight into the store, so a test can check what was saved without going through a
    // load. Empty when there is no entry.
    std::optional<std::string> stored(std::string_view section, std::string_view key) const
    {
        return m_store->peek(platform::kAppService, universe_credential_entry(m_root, section, key));
    }

    test::TempFolder m_temp { "universe-settings" };
    // Built from m_temp, so it must stay declared after it: members are initialised in the order
    // of declaration.
    std::filesystem::path m_root = m_temp.path();
    // Shared because the asynchronous load is given the pointer itself; the blocking calls take a
    // plain reference.
    std::shared_ptr<platform::MemoryCredentialStore> m_store = std::make_shared<platform::MemoryCredentialStore>();
    // Captures log output for the length of a test, so that silence can be checked as well as
    // warnings.
    log::ScopedCapture m_log;
};

// Carries values that are easy to lose on the way through JSON: a message with quotes, ü and a
// line break, an interval of zero, and 4294967295, the largest 32-bit unsigned number. The four
// credentials kept in the store are all non-empty, so each must produce an entry on save.
UniverseSettings sample_settings()
{
    auto s = universe_settings_default();
    s.openalex = { "oa-key", "me@example.org" };
    s.git_autocommit = { true, false, true, 0, "autosave \"ü\"\n" };
    s.zotero.source = "web";
    s.zotero.user_id = "12345";
    s.zotero.api_key = "zot-key";
    s.zotero.sync_interval_minutes = 4294967295u;
    s.semantic_scholar.api_key = "s2-key";
    s.epo = { "epo-id", "epo-secret" };
    s.ocr_scanned_pdfs = false;
    s.obsidian_export = { "/vault", "", true };
    return s;
}

} // namespace

TEST(UniverseSettingsPath, IsSettingsJsonInThePrivateFolder)
{
    EXPECT_EQ(universe_settings_path("/u/lib"), std::filesystem::path("/u/lib/.orvantis/settings.json"));
}

TEST(UniverseSettingsDefault, HoldsTheDocumentedDefaults)
{
    auto const d = universe_settings_default();
    EXPECT_EQ(d.git_autocommit, (GitAutocommitSettings { false, true, true, 5, "" }));
    EXPECT_EQ(d.zotero.sync_mode, "off");
    EXPECT_EQ(d.zotero.sync_interval_minutes, 15u);
    EXPECT_EQ(d.zotero.sync_conflict, "zotero");
    EXPECT_TRUE(d.zotero.sync_import_new);
    EXPECT_EQ(d.obsidian_export, (ObsidianExportSettings { "", "Papers", false }));
    EXPECT_TRUE(d.ocr_scanned_pdfs);
    EXPECT_TRUE(d.readme_index);
    // Ties the two sources of defaults together: parsing an empty object must give the same value
    // as the function. Without this, a file with missing keys could mean something else than no
    // file at all.
    EXPECT_EQ(universe_settings_from_json(std::string_view("{}")).value(), d);
}

struct ReadCase {
    std::string_view text;
    bool accepted;
};

// Numbers are strict: 5.0 and 5e0 are refused although they equal five, and the interval must lie
// between 0 and 4294967295. Null is a wrong type, not a missing key. Unknown keys pass, but a
// repeated known section fails. White space may follow the document, while other text after it or
// a byte order mark before it is refused. In the positional form later places may be left out, but
// a ninth value is one more than the eight sections.
constexpr ReadCase kReadCases[] = {
    { R"({"git_autocommit":{"enabled":true}})", true },
    { R"({"zotero":{"user_id":"7","unknown":[1,{"a":null}]},"other":{"x":1}})", true },
    { R"({"git_autocommit":{"interval_minutes":0}})", true },
    { R"({"git_autocommit":{"interval_minutes":4294967295}})", true },
    { "{} \t\r\n", true },
    { R"({"openalex":{"api_key":null}})", false },
    { R"({"git_autocommit":{"interval_minutes":5.0}})", false },
    { R"({"git_autocommit":{"interval_minutes":5e0}})", false },
    { R"({"git_autocommit":{"interval_minutes":-1}})", false },
    { R"({"git_autocommit":{"interval_minutes":4294967296}})", false },
    { R"({"git_autocommit":{"interval_minutes":"5"}})", false },
    { R"({"readme_index":"true"})", false },
    { R"({"readme_index":1})", false },
    { R"({"epo":{},"epo":{}})", false },
    { R"({"zotero":"web"})", false },
    { "\xEF\xBB\xBF{}", false },
    { "{} x", false },
    { "", false },
    { "  \n", false },
    { R"({"obsidian_export":{"vault_path":"/v"})", false },
    { R"([{"api_key":"k"},[true]])", true }, // The positional form, which nothing writes.
    { R"([{},{},{},{},{},true,true,{},1])", false },
};

TEST(UniverseSettingsFromJson, AcceptsOnlyStrictlyTypedDocuments)
{
    for (auto const& c : kReadCases) {
        SCOPED_TRACE(c.text);
        auto const result = universe_settings_from_json(c.text);
        // The error may be read only when there is no value, hence the check before it is printed.
        EXPECT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error());
    }
}

// Defaults fill in single fields, not whole sections: setting "enabled" alone leaves the interval
// at 5 and the other members of git_autocommit as they were. The credential is taken from the text
// as it stands, since this conversion does not involve a store.
TEST(UniverseSettingsFromJson, MissingKeysTakeTheirDefaultsFieldByField)
{
    auto const s = universe_settings_from_json(
        std::string_view(R"({"git_autocommit":{"enabled":true},"zotero":{"user_id":"7","api_key":"k"}})"));
    ASSERT_TRUE(s.has_value()) << s.error();
    auto want = universe_settings_default();
    want.git_autocommit.enabled = true;
    want.zotero.user_id = "7";
    want.zotero.api_key = "k";
    EXPECT_EQ(*s, want);
}

TEST(UniverseSettingsJson, RoundTripsEveryField)
{
    auto const s = sample_settings();
    auto const tree = universe_settings_to_json(s);
    std::vector<std::string> keys;
    for (auto const& [key, value] : tree.items()) {
        keys.push_back(key);
    }
    // The tree keeps the keys in this order, which is not alphabetical; the sorting belongs to the
    // saved file.
    EXPECT_EQ(keys, (std::vector<std::string> { "openalex", "git_autocommit", "zotero", "semantic_scholar", "epo",
                        "ocr_scanned_pdfs", "readme_index", "obsidian_export" }));
    // Goes through text and not just the tree, so the escaping of quotes, ü and the line break is
    // tested too. Credentials are part of this round trip, as the conversion does not strip them.
    auto const back = universe_settings_from_json(std::string_view(tree.dump()));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);
}

struct MergeCase {
    std::string_view name;
    std::string_view target;
    std::string_view source;
    std::string_view want;
};

// The target wins wherever it already has a member, and the source only fills gaps, at each object
// level. A null counts as present, so {"a":1} does not replace it. Arrays are kept whole: [1]
// merged with [1,2] stays [1].
constexpr MergeCase kMergeCases[] = {
    { "adds missing members only", R"({"a":1})", R"({"a":2,"b":{"c":1}})", R"({"a":1,"b":{"c":1}})" },
    { "recurses into objects", R"({"x":{"y":1}})", R"({"x":{"z":2}})", R"({"x":{"y":1,"z":2}})" },
    { "never combines arrays", R"({"x":[1]})", R"({"x":[1,2]})", R"({"x":[1]})" },
    { "keeps a null target member", R"({"x":null})", R"({"x":{"a":1}})", R"({"x":null})" },
    { "leaves a non-object target", R"([1])", R"({"a":1})", R"([1])" },
    { "ignores a non-object source", R"({"a":1})", R"([{"b":2}])", R"({"a":1})" },
};

TEST(MergeJsonObjects, CopiesOnlyWhatTheTargetLacks)
{
    for (auto const& c : kMergeCases) {
        SCOPED_TRACE(c.name);
        // Parsed into a variable because the merge changes it in place.
        auto target = Json::parse(c.target);
        merge_json_objects(target, Json::parse(c.source));
        EXPECT_EQ(target, Json::parse(c.want));
    }
}

// A missing file is an ordinary state, so nothing is logged and the private folder is not created.
// The stored credential must still be filled in, because it does not depend on the file.
TEST_F(UniverseSettingsFile, MissingFileGivesDefaultsWithStoredCredentialsAndWritesNothing)
{
    ASSERT_TRUE(m_store->set(platform::kAppService, universe_credential_entry(m_root, "epo", "consumer_secret"), "sec"));
    auto const s = load_universe_settings_blocking(*m_store, m_root);
    auto want = universe_settings_default();
    want.epo.consumer_secret = "sec";
    EXPECT_EQ(s, want);
    EXPECT_FALSE(std::filesystem::exists(m_root / ".orvantis"));
    EXPECT_TRUE(m_log.sink().records().empty());
}

TEST_F(UniverseSettingsFile, FolderInPlaceOfTheFileGivesDefaultsSilently)
{
    // Makes a folder at the path where the file should be. It is treated like a missing file, with
    // no warning.
    std::filesystem::create_directories(settings_file());
    EXPECT_EQ(load_universe_settings_blocking(*m_store, m_root), universe_settings_default());
    EXPECT_TRUE(m_log.sink().records().empty());
}

// The file may hold credentials, so the logged error must not quote it. For the cut-off text it
// gives a position only, column 32 being the last character of the text; for the wrong type it
// leaves out the offending value.
TEST_F(UniverseSettingsFile, UnparsableFileGivesDefaultsAndWarnsWithoutItsText)
{
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view logged_error;
    };
    constexpr Case kCases[] = {
        { "truncated", R"({"openalex": {"api_key": "sk-sec)", "EOF while parsing a string at line 1 column 32" },
        { "wrong type", R"({"readme_index": "sk-secret", "epo": {"consumer_key": "k"}})", "invalid type" },
    };
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        // Drops the records of the previous case, so the count of one below belongs to this case
        // alone.
        m_log.sink().clear();
        write_text(settings_file(), c.text);
        EXPECT_EQ(load_universe_settings_blocking(*m_store, m_root), universe_settings_default());
        auto const warnings = m_log.sink().find("universe settings parse failed; using defaults");
        ASSERT_EQ(warnings.size(), 1u);
        ASSERT_NE(warnings[0].field("error"), nullptr);
        EXPECT_EQ(*warnings[0].field("error"), c.logged_error);
        EXPECT_EQ(*warnings[0].field("path"), settings_file().string());
        EXPECT_EQ(read_text(settings_file()), c.text); // Loading repairs nothing.
    }
}

TEST_F(UniverseSettingsFile, SaveWritesSortedPrettyFileKeepingUnknownKeys)
{
    // Unknown keys sit both at the top level and inside a known section, and both must survive the
    // save. The old user_id is a known key and is replaced.
    write_text(settings_file(), R"({"zz_later":{"b":2,"a":[1]},"zotero":{"extra":true,"user_id":"old"},"epo":{}})");
    ASSERT_TRUE(save_universe_settings_blocking(*m_store, m_root, sample_settings()));

    auto const text = read_text(settings_file());
    test::expect_matches_golden(text, test::golden_path("universe", "settings-stored.json"));

    EXPECT_EQ(stored("openalex", "api_key"), "oa-key");
    EXPECT_EQ(stored("semantic_scholar", "api_key"), "s2-key");
    EXPECT_EQ(stored("zotero", "api_key"), "zot-key");
    EXPECT_EQ(stored("epo", "consumer_secret"), "epo-secret");
    // Shows that the split loses nothing: the file and the store together give back the full
    // settings.
    EXPECT_EQ(load_universe_settings_blocking(*m_store, m_root), sample_settings());
    EXPECT_TRUE(m_log.sink().records().empty());
}

// The first save has to come before the second so that there is an entry to remove. Clearing a
// credential deletes the entry; an empty string is not stored in its place.
TEST_F(UniverseSettingsFile, SavingAnEmptyCredentialRemovesItsEntry)
{
    ASSERT_TRUE(save_universe_settings_blocking(*m_store, m_root, sample_settings()));
    auto s = sample_settings();
    s.zotero.api_key.clear();
    ASSERT_TRUE(save_universe_settings_blocking(*m_store, m_root, s));
    EXPECT_EQ(stored("zotero", "api_key"), std::nullopt);
    EXPECT_EQ(load_universe_settings_blocking(*m_store, m_root), s);
}

// A save that cannot store its credentials must fail before it touches the file. Otherwise the
// file would hold new settings whose credentials were never kept.
TEST_F(UniverseSettingsFile, StoreFailureLeavesTheFileAlone)
{
    write_text(settings_file(), "{}");
    m_store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "locked" });
    auto const saved = save_universe_settings_blocking(*m_store, m_root, sample_settings());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "keychain unavailable: locked");
    EXPECT_EQ(read_text(settings_file()), "{}");
}

// What counts is whether a credential differs from what a load would show, not whether the store
// works. Empty credentials match what is shown when the store cannot be read, so that save passes;
// "typed" does not match and needs the store.
TEST_F(UniverseSettingsFile, WithoutAStoreOnlyAChangedCredentialFails)
{
    // Saved while the store worked; then the desktop has no Secret Service.
    ASSERT_TRUE(save_universe_settings_blocking(*m_store, m_root, sample_settings()));
    m_store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "no session bus" });

    // The front end shows empty credentials when the store cannot be read;
    // saving them back with another setting changed touches no credential.
    auto unchanged = universe_settings_default();
    unchanged.openalex.polite_mailto = "new@example.org";
    ASSERT_TRUE(save_universe_settings_blocking(*m_store, m_root, unchanged));
    EXPECT_EQ(Json::parse(read_text(settings_file()))["openalex"]["polite_mailto"], "new@example.org");

    auto changed = unchanged;
    changed.zotero.api_key = "typed";
    // Taken after the successful save, so it already holds the new mail address. The failed save
    // must leave exactly this text.
    auto const before = read_text(settings_file());
    auto const saved = save_universe_settings_blocking(*m_store, m_root, changed);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "keychain unavailable: no session bus");
    EXPECT_EQ(read_text(settings_file()), before);
}

// With the store locked, the file holds the only copy of the credential. The load returns it from
// there, and a save that changes another setting must write it back; blanking it would lose it for
// good.
TEST_F(UniverseSettingsFile, AnUnchangedClearCredentialStaysWhenTheStoreRefusesIt)
{
    write_text(settings_file(), R"({"epo":{"consumer_secret":"sec"}})");
    m_store->fail_with(platform::StoreError { platform::StoreError::Kind::Unavailable, "locked" });
    auto s = load_universe_settings_blocking(*m_store, m_root);
    s.git_autocommit.enabled = !s.git_autocommit.enabled;
    ASSERT_TRUE(save_universe_settings_blocking(*m_store, m_root, s));
    EXPECT_EQ(Json::parse(read_text(settings_file()))["epo"]["consumer_secret"], "sec");
}

// Loading changes the file here: the credential goes into the store and its field is left as an
// empty string, while other fields and unknown keys stay.
TEST_F(UniverseSettingsFile, ClearTextCredentialsMoveToTheStoreOnLoad)
{
    write_text(settings_file(), R"({"openalex":{"api_key":"sk-old","polite_mailto":"m@x"},"mine":1})");
    auto const s = load_universe_settings_blocking(*m_store, m_root);
    EXPECT_EQ(s.openalex.api_key, "sk-old");
    EXPECT_EQ(s.openalex.polite_mailto, "m@x");
    EXPECT_EQ(stored("openalex", "api_key"), "sk-old");

    auto const file = Json::parse(read_text(settings_file()));
    EXPECT_EQ(file["openalex"]["api_key"], "");
    EXPECT_EQ(file["openalex"]["polite_mailto"], "m@x");
    EXPECT_EQ(file["mine"], 1);
    // Searches the raw text, so a copy of the credential left under another key would also be
    // found.
    EXPECT_EQ(read_text(settings_file()).find("sk-old"), std::string::npos);
    // The second load has to take the credential from the store, as the file no longer has it, and
    // must give the same settings.
    EXPECT_EQ(load_universe_settings_blocking(*m_store, m_root), s);
}

// The caller still gets the credential when it cannot be moved, and the failure is logged once.
// The file is compared as text because it must not be rewritten at all before the store has a
// copy.
TEST_F(UniverseSettingsFile, ClearTextCredentialsStayWhenTheStoreRefuses)
{
    constexpr std::string_view kText = R"({"epo":{"consumer_secret":"sec"}})";
    write_text(settings_file(), kText);
    m_store->fail_with(platform::StoreError { platform::StoreError::Kind::Failed, "denied" });
    EXPECT_EQ(load_universe_settings_blocking(*m_store, m_root).epo.consumer_secret, "sec");
    EXPECT_EQ(read_text(settings_file()), kText);
    EXPECT_EQ(m_log.sink().find("universe settings credential migration failed").size(), 1u);
}

// A file that cannot be read as settings is about to be replaced, so its exact bytes are kept in a
// copy next to it. Valid JSON with a wrong type counts as unreadable too, just like text that is
// cut off.
TEST_F(UniverseSettingsFile, UnreadableFileIsCopiedAsideBeforeSave)
{
    struct Case {
        std::string_view name;
        std::string_view text;
    };
    constexpr Case kCases[] = {
        { "truncated", R"({"zotero": {"user_id": "77")" },
        { "wrong type", R"({"git_autocommit": {"interval_minutes": "ten"}, "keep": 1})" },
    };
    rt::ManualClock clock;
    for (auto const& c : kCases) {
        SCOPED_TRACE(c.name);
        // The copy's name contains the time in milliseconds, so a step of one millisecond gives
        // each case its own name.
        clock.advance(std::chrono::milliseconds(1));
        write_text(settings_file(), c.text);
        ASSERT_TRUE(save_universe_settings_blocking(*m_store, m_root, universe_settings_default(), clock));

        // The clock moves only when the test advances it, so reading it after the save gives the
        // same time the save saw.
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch());
        auto backup = settings_file();
        // Appends to the file name without a separator, so the copy lands in the same folder,
        // named settings.json.corrupt- and the number.
        backup += ".corrupt-" + std::to_string(ms.count());
        EXPECT_EQ(read_text(backup), c.text);
        EXPECT_EQ(universe_settings_from_json(std::string_view(read_text(settings_file()))).value(),
            universe_settings_default());
    }
    // A valid file is replaced without a copy.
    auto const before = std::distance(std::filesystem::directory_iterator(m_root / ".orvantis"), {});
    ASSERT_TRUE(save_universe_settings_blocking(*m_store, m_root, universe_settings_default(), clock));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_root / ".orvantis"), {}), before);
}

TEST_F(UniverseSettingsFile, AsyncLoadAnswersOnceAndDefaultsAfterShutdown)
{
    write_text(settings_file(), R"({"readme_index":false})");
    rt::Runtime runtime(rt::Runtime::Options { .workers = 1, .max_blocking_threads = 1 });

    std::promise<UniverseSettings> loaded;
    // The callback writes to a promise, which throws if it is set twice. Waiting on the future
    // below keeps the promise alive until the callback has delivered its value.
    load_universe_settings(runtime, m_store, m_root, [&](UniverseSettings s) { loaded.set_value(std::move(s)); });
    EXPECT_FALSE(loaded.get_future().get().readme_index);

    // After shutdown the callback must still be called, or the caller would wait without end. The
    // file says readme_index is false while the default is true, so getting plain defaults shows
    // that its contents were not used.
    runtime.shutdown();
    std::promise<UniverseSettings> refused;
    load_universe_settings(runtime, m_store, m_root, [&](UniverseSettings s) { refused.set_value(std::move(s)); });
    EXPECT_EQ(refused.get_future().get(), universe_settings_default());
}
