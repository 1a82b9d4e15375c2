/*
 * Runs load_workspace_state and save_workspace_state against a real temporary folder, with a clock
 * that stands still and captured log records. A typical test writes text through the fixture,
 * loads it, and then checks both the returned state and what is left on disk. Together the tests
 * fix what becomes of old content: text that does not parse is moved aside, JSON of the wrong
 * shape is copied aside, and a newer schema or an unreadable path opens read-only.
 */
#include "workspace/workspace_file.h"

#include "base/clock.h"
#include "base/log_output.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

namespace quorval::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceFile : public ::testing::Test {
protected:
    // Only a path: the fixture does not create this child folder, so a test that loads before
    // calling write() also covers a missing root.
    std::string root() const { return (folder / "universe").string(); }
    fs::path file() const { return workspace_file_path(root()); }
    // The suffix is the clock's time in whole seconds, 1704067200. The name can be foretold only
    // because no test moves the clock.
    fs::path quarantine() const { return fs::path(root()) / "orvantis.json.corrupt-1704067200"; }
    void write(std::string_view text)
    {
        fs::create_directories(root());
        test::write_text(file(), text);
    }

    test::TempFolder folder;
    rt::ManualClock clock; // 2024-01-01 00:00:00 UTC.
    log::ScopedCapture logs;
};

TEST_F(WorkspaceFile, AbsentFileIsCreatedWithDefaultsInAMissingRoot)
{
    auto const loaded = load_workspace_state(root(), clock);
    EXPECT_FALSE(loaded.read_only);
    EXPECT_EQ(loaded.state, default_workspace_state(1'704'067'200'000));
    EXPECT_TRUE(fs::is_directory(fs::path(root()) / ".orvantis"));
    EXPECT_EQ(test::read_text(file()), workspace_state_to_json(loaded.state, JsonForm::Pretty));
    EXPECT_EQ(loaded.text, test::read_text(file()));
}

TEST_F(WorkspaceFile, TextThatIsNotJsonIsMovedAsideAndLogged)
{
    for (auto const* text : { "", "  \n", "{\"workspaces\": [" }) {
        SCOPED_TRACE(text);
        write(text);
        auto const loaded = load_workspace_state(root(), clock);
        EXPECT_FALSE(loaded.read_only);
        EXPECT_EQ(loaded.state.lists.size(), 2u);
        EXPECT_FALSE(fs::exists(file())); // The first save writes a fresh one.
        EXPECT_EQ(test::read_text(quarantine()), text);
        auto const records = logs.sink().find("workspace state failed to parse; preserving corrupt file and starting empty");
        ASSERT_FALSE(records.empty());
        // The sink keeps records from earlier rounds of the loop, so the last match is the one to
        // check.
        EXPECT_EQ(records.back().level, log::Level::Error);
        // The clock does not move between rounds, so a copy left here would still hold this name
        // when the next text is set aside.
        fs::remove(quarantine());
    }
}

TEST_F(WorkspaceFile, JsonThatDoesNotFitIsCopiedAsideBeforeAnySave)
{
    // A merge that left `settings` out would otherwise wipe every workspace.
    std::string const text = R"({"workspaces":[{"id":"w","name":"Mine","widgets":[],"createdAt":1,"updatedAt":1}],"shortcuts":{}})";
    write(text);
    auto const loaded = load_workspace_state(root(), clock);
    EXPECT_FALSE(loaded.read_only);
    EXPECT_TRUE(loaded.state.workspaces.empty());
    EXPECT_EQ(test::read_text(quarantine()), text);
    EXPECT_EQ(test::read_text(file()), text); // Untouched until the owner saves.
    EXPECT_FALSE(logs.sink().find("workspace state does not fit; preserving a copy and starting empty").empty());

    // A second one in the same second keeps the first copy.
    write("null");
    (void)load_workspace_state(root(), clock);
    EXPECT_EQ(test::read_text(quarantine()), text);
    EXPECT_EQ(test::read_text(fs::path(quarantine().string() + ".1")), "null");
}

TEST_F(WorkspaceFile, NewerSchemaOpensReadOnly)
{
    struct Case {
        char const* version;
        bool read_only;
    };
    // Only the whole number 6, one above the current schema 5, locks the file. A fraction, a
    // negative number or a string does not count as a newer version, and the rest of the document
    // still loads, as the theme shows.
    for (auto c : { Case { "6", true }, Case { "6.0", false }, Case { "-7", false }, Case { "\"7\"", false }, Case { "5", false } }) {
        SCOPED_TRACE(c.version);
        write(std::string(R"({"schemaVersion":)") + c.version + R"(,"workspaces":[],"shortcuts":{},"settings":{"theme":"t"},"future":1})");
        auto const loaded = load_workspace_state(root(), clock);
        EXPECT_EQ(loaded.read_only, c.read_only);
        EXPECT_EQ(loaded.state.settings.theme, "t");
    }
    EXPECT_FALSE(logs.sink()
                     .find("workspace state was written by a newer app version; opening READ-ONLY (changes this session won't be saved)")
                     .empty());
    // None of the five texts was set aside, so neither an odd version value nor the unknown
    // "future" member makes a document a misfit.
    EXPECT_FALSE(fs::exists(quarantine()));
}

TEST_F(WorkspaceFile, FileThatCannotBeReadIsNeverReplacedUnseen)
{
    // A folder in the file's place cannot be read nor copied aside.
    fs::create_directories(file() / "keep");
    auto const loaded = load_workspace_state(root(), clock);
    EXPECT_TRUE(loaded.read_only);
    EXPECT_TRUE(fs::is_directory(file() / "keep"));
    // The folder has to go first, since write() needs this path for a plain file.
    fs::remove_all(file());

    write("\xff\xfe");
    auto const bytes = load_workspace_state(root(), clock);
    EXPECT_FALSE(bytes.read_only); // Its bytes could be copied aside.
    EXPECT_EQ(test::read_text(quarantine()), "\xff\xfe");
}

TEST_F(WorkspaceFile, SaveWritesThePrettyFormAtomically)
{
    auto state = default_workspace_state(5);
    state.shortcuts["k"] = "K";
    ASSERT_TRUE(save_workspace_state(root(), state).has_value());
    EXPECT_EQ(test::read_text(file()), workspace_state_to_json(state, JsonForm::Pretty));
    auto const loaded = load_workspace_state(root(), clock);
    // The state has an extra shortcut and lists stamped 5, so a load that fell back to defaults at
    // the clock's time would not compare equal.
    EXPECT_EQ(loaded.state, state);
}

} // namespace
} // namespace quorval::workspace
