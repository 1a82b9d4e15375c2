/*
 * Exercises the migrations that run once per workspace: one rewrites metadata.yaml files into
 * canonical form, the other moves a `comment` entry into notes.md. The first tests cover the
 * helpers for reading, removing and joining comments and for the marker row in schema_meta. The
 * MigrationTest cases then build paper folders under a temporary root, run a migration over it and
 * compare files, returned counts and captured log lines. A finished run leaves a marker, so a
 * later call on the same root returns zero, while a root that cannot be listed must leave the work
 * open for the next call. The folder lock table is shared by all calls in these tests.
 */
#include "pipeline/one_shot_migrations.h"

#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "db/index_db.h"
#include "records/metadata_yaml.h"
#include "support/index_fixture.h"
#include "support/named_pipe.h"
#include "support/run_as_nobody.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <array>

#include <fcntl.h>
#include <sys/stat.h>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks one_shot_migrations_folder_locks;
} // namespace

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;
using db::test::TempFolder;
using quorval::test::read_text;
using quorval::test::write_text;

// Log lines are looked up by message and by this target, so the string has to equal the one the
// migrations log under.
constexpr std::string_view kMigrateYamlTarget = "orvantis_lib::commands::migrate_yaml";

TEST(CommentText, ReadsScalarsAsTextAndNothingElse)
{
    // An absent value means there is no comment to move, which differs from a comment that is
    // blank and reads as an empty string.
    struct Case {
        char const* yaml;
        std::optional<std::string> want;
    };
    // The text comes from the parsed value and not from its spelling: `False` reads as "false",
    // and 0x1F as "31", since 1 * 16 + 15 = 31.
    Case const cases[] = {
        { "comment: \"  a word \"\n", "a word" },
        { "comment: \"   \"\n", "" },
        { "comment: true\n", "true" },
        { "comment: False\n", "false" },
        { "comment: 3\n", "3" },
        { "comment: 0x1F\n", "31" },
        { "comment: 1.5\n", "1.5" },
        { "comment: plain words here\n", "plain words here" },
        { "comment: \"\\u3000wide space\\u3000\"\n", "wide space" }, // Unicode white space trimmed.
        { "comment: null\n", std::nullopt },
        { "comment:\n", std::nullopt },
        { "comment: [a, b]\n", std::nullopt },
        { "comment: {a: b}\n", std::nullopt },
        { "comment: !custom tagged\n", std::nullopt },
        { "title: x\n", std::nullopt },
        { "- comment\n", std::nullopt },          // Not a mapping.
        { "comment: [unclosed\n", std::nullopt }, // Not YAML.
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(comment_text(c.yaml), c.want);
    }
}

TEST(CommentRemoval, DropsEveryEntryOfTheKeyAndKeepsTheOthersInOrder)
{
    // The extra entries are an ordered list of pairs that can hold a key twice. The two `comment`
    // entries stand apart, so a removal that stopped after the first would leave four entries.
    records::PaperMetadata metadata;
    for (auto const* key : { "a", "comment", "b", "comment", "c" })
        metadata.extra.emplace_back(key, yaml::Node::scalar(key));
    remove_extra_key(metadata, "comment");
    ASSERT_EQ(metadata.extra.size(), 3u);
    EXPECT_EQ(metadata.extra[0].first, "a");
    EXPECT_EQ(metadata.extra[1].first, "b");
    EXPECT_EQ(metadata.extra[2].first, "c");
}

TEST(NotesWithComment, PutsTheCommentBelowTheEarlierTextWithOneSeparator)
{
    // Earlier text that is empty or only white space is dropped, and the comment then stands alone
    // without a separator.
    EXPECT_EQ(notes_with_comment("", "c"), "c");
    EXPECT_EQ(notes_with_comment(" \n\t\n", "c"), "c");
    // White space at the end of the earlier text goes before the separator is added, so the number
    // of blank lines there has no effect. Indentation at the start stays, as the next check shows.
    EXPECT_EQ(notes_with_comment("My notes.\n\n\n  ", "c"), "My notes.\n\n---\n\nc");
    EXPECT_EQ(notes_with_comment("  indented\n", "c"), "  indented\n\n---\n\nc");
}

TEST(MigrationMarker, IsSetByAnyRowUnderItsKey)
{
    TempFolder folder;
    auto index = db::open_index_db(folder.path());
    ASSERT_TRUE(index.has_value());
    // The whole result is compared below, so a query that fails cannot pass for a marker that is
    // not set.
    auto is_set = [&] {
        return (*index)->call([](db::Connection& c) { return migration_marker_set(c, kReformatYamlMarker); });
    };
    EXPECT_EQ(is_set(), db::IndexResult<bool>(false));
    // The row is written by hand with the key spelled out, which also ties kReformatYamlMarker to
    // that exact text.
    ASSERT_TRUE((*index)->call([](db::Connection& c) {
        return c.exec("INSERT INTO schema_meta (key, value) VALUES ('migrations.reformat_yaml_v1', '')");
    }).has_value());
    EXPECT_EQ(is_set(), db::IndexResult<bool>(true)); // An empty value counts.
    // The key already has a row here, so setting the marker must replace its value and neither
    // fail nor add a second row.
    ASSERT_TRUE((*index)->call([](db::Connection& c) { return set_migration_marker(c, kReformatYamlMarker); })
                    .has_value());
    auto value = (*index)->call([](db::Connection& c) -> db::IndexResult<std::vector<std::string>> {
        return db::test::rows_of(c, "SELECT value FROM schema_meta WHERE key = 'migrations.reformat_yaml_v1'");
    });
    // A failed query becomes an empty list and so shows up as a mismatch.
    EXPECT_EQ(value.value_or(std::vector<std::string> {}), std::vector<std::string> { "1" });
}

// Gives each test its own temporary folder as workspace root, so no marker or paper is carried
// from one test to the next.
class MigrationTest : public ::testing::Test {
protected:
    fs::path const& root() const { return m_folder.path(); }
    // Writes the record of one paper and returns the paper's folder, not the file, so that a test
    // can put a notes.md beside it.
    fs::path paper(std::string const& id, std::string const& metadata)
    {
        write_text(root() / id / "metadata.yaml", metadata);
        return root() / id;
    }
    TempFolder m_folder;
};

TEST_F(MigrationTest, ReformatRewritesOnlyFilesNotInCanonicalFormAndRunsOnce)
{
    // The canonical text is produced by parsing and rendering, so the test does not depend on the
    // details of the layout.
    auto const canonical = records::render_metadata_yaml(records::parse_metadata_yaml("title: Kept\n").value());
    // The modification time is then set to second 1000, long past, so that even a rewrite with
    // identical bytes would be noticed.
    paper("canonical", canonical);
    ::utimensat(AT_FDCWD, (root() / "canonical" / "metadata.yaml").c_str(),
        std::array<timespec, 2> { timespec { 1000, 0 }, timespec { 1000, 0 } }.data(), 0);
    paper("loose", "title:   Loose   \nextra_key: [1, 2]\n");
    paper("broken", "title: [unclosed\n");
    paper(".hidden", "title: hidden\n");
    // The link leads to a folder that is visited anyway; following it would raise the scanned
    // count.
    fs::create_directory_symlink(root() / "loose", root() / "linked");

    log::ScopedCapture capture;
    // The result counts rewritten files, here just `loose`. The broken record is logged and does
    // not turn the whole run into an error.
    EXPECT_EQ(migrate_metadata_yaml_v1(one_shot_migrations_folder_locks, root().string()), Result<std::uint64_t>(1u));
    EXPECT_EQ(read_text(root() / "loose" / "metadata.yaml"),
        records::render_metadata_yaml(records::parse_metadata_yaml("title: Loose\nextra_key: [1, 2]\n").value()));
    EXPECT_EQ(read_text(root() / "canonical" / "metadata.yaml"), canonical);
    struct stat info = {};
    ASSERT_EQ(::stat((root() / "canonical" / "metadata.yaml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000); // Not written at all.
    EXPECT_EQ(read_text(root() / "broken" / "metadata.yaml"), "title: [unclosed\n");
    EXPECT_EQ(read_text(root() / ".hidden" / "metadata.yaml"), "title: hidden\n");
    auto const failures = capture.sink().find("reformat metadata.yaml failed", kMigrateYamlTarget);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(*failures.front().field("path"), (root() / "broken" / "metadata.yaml").string());
    auto const done = capture.sink().find("metadata.yaml reformat migration done", kMigrateYamlTarget);
    ASSERT_EQ(done.size(), 1u);
    // The three are canonical, loose and broken. The hidden folder and the symbolic link are not
    // counted.
    EXPECT_EQ(*done.front().field("scanned"), "3");
    EXPECT_EQ(*done.front().field("rewritten"), "1");

    // The marker is set: a second call reads and writes nothing.
    paper("later", "title:   Later\n");
    // The later paper is not in canonical form, so without the marker this call would return one
    // and rewrite it.
    EXPECT_EQ(migrate_metadata_yaml_v1(one_shot_migrations_folder_locks, root().string()), Result<std::uint64_t>(0u));
    EXPECT_EQ(read_text(root() / "later" / "metadata.yaml"), "title:   Later\n");
}

TEST_F(MigrationTest, CommentsMoveIntoNotesOnce)
{
    paper("fresh", "title: Fresh\ncomment: \"  read this  \"\n");
    // The comment is a number, which is moved as its text, and the `keep` entry shows that other
    // unknown keys survive the rewrite.
    auto const appended = paper("appended", "title: Appended\ncomment: 42\nkeep: yes\n");
    write_text(appended / "notes.md", "Earlier notes.\n\n\n");
    // A blank comment and a list are both nothing to move, so these two records must keep their
    // exact text, even though it is not canonical.
    paper("none", "title: None\ncomment: \"  \"\n");
    paper("list", "title: List\ncomment: [a]\n");
    paper("invalid", "title: [unclosed\ncomment: x\n");
    auto const binary = paper("binary-notes", "title: Binary\ncomment: moved\n");
    // The byte 0xff never occurs in UTF-8, so these notes cannot be read as text.
    write_text(binary / "notes.md", "\xff\xfe not text");
    // With the key given twice, neither value is moved and no notes.md appears.
    auto const duplicate = paper("duplicate", "title: Dup\ncomment: a\ncomment: b\n");

    log::ScopedCapture capture;
    // The two are fresh and appended; the other five papers are left out of the count.
    EXPECT_EQ(migrate_comment_to_notes_v1(one_shot_migrations_folder_locks, root().string()),
        Result<std::uint64_t>(2u));
    EXPECT_EQ(read_text(root() / "fresh" / "notes.md"), "read this");
    EXPECT_EQ(read_text(root() / "fresh" / "metadata.yaml"),
        records::render_metadata_yaml(records::parse_metadata_yaml("title: Fresh\n").value()));
    // The three line breaks after the earlier notes shrink to the one blank line before the
    // separator.
    EXPECT_EQ(read_text(appended / "notes.md"), "Earlier notes.\n\n---\n\n42");
    auto const rewritten = read_text(appended / "metadata.yaml");
    EXPECT_EQ(rewritten.find("comment"), std::string::npos);
    EXPECT_NE(rewritten.find("keep"), std::string::npos);
    // Nothing to move, or nothing readable: files stay as they were.
    EXPECT_EQ(read_text(root() / "none" / "metadata.yaml"), "title: None\ncomment: \"  \"\n");
    EXPECT_EQ(read_text(root() / "list" / "metadata.yaml"), "title: List\ncomment: [a]\n");
    EXPECT_FALSE(fs::exists(root() / "invalid" / "notes.md"));
    EXPECT_FALSE(fs::exists(duplicate / "notes.md"));
    // Notes that are not text are never replaced.
    EXPECT_EQ(read_text(binary / "notes.md"), "\xff\xfe not text");
    // The comment has to stay in the record when the notes cannot take it, or its text would be
    // lost.
    EXPECT_EQ(read_text(binary / "metadata.yaml"), "title: Binary\ncomment: moved\n");
    auto const failures = capture.sink().find("move comment to notes.md failed", kMigrateYamlTarget);
    // The one failure is binary-notes. The records with broken YAML or a repeated key are passed
    // over without this message.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(*failures.front().field("error"), "read notes.md: notes.md is not UTF-8 text; it was left as it is");
    EXPECT_EQ(capture.sink().find("metadata.yaml comment -> notes.md migration done", kMigrateYamlTarget).size(), 1u);

    EXPECT_EQ(migrate_comment_to_notes_v1(one_shot_migrations_folder_locks, root().string()),
        Result<std::uint64_t>(0u));
}

TEST_F(MigrationTest, APipeInPlaceOfASidecarIsRefusedWithoutWaiting)
{
    // A pipe without a writer would hold a plain open() for ever.
    auto const piped_metadata = root() / "piped-metadata";
    // This folder is made by hand, because paper() would put a regular file where the pipe has to
    // be.
    fs::create_directories(piped_metadata);
    quorval::test::make_named_pipe(piped_metadata / "metadata.yaml");
    // Here the record is an ordinary file and the notes are the pipe, so the refusal comes at the
    // second file the move touches.
    auto const piped_notes = paper("piped-notes", "title: Notes\ncomment: moved\n");
    quorval::test::make_named_pipe(piped_notes / "notes.md");
    struct Case {
        char const* name;
        fs::path pipe;
        // A std::function lets rows for two different functions share one table. The lambdas hold
        // references to the local paths, so they must run inside this test.
        std::function<Result<bool>()> run;
        std::string want;
    };
    Case const cases[] = {
        { "reformat", piped_metadata / "metadata.yaml",
            [&] { return reformat_metadata_file(one_shot_migrations_folder_locks, piped_metadata / "metadata.yaml"); },
            "read: metadata.yaml is not a regular file" },
        { "comment of a piped record", piped_metadata / "metadata.yaml",
            [&] { return move_comment_to_notes(one_shot_migrations_folder_locks, piped_metadata); }, "read: metadata.yaml is not a regular file" },
        { "comment into piped notes", piped_notes / "notes.md", [&] { return move_comment_to_notes(one_shot_migrations_folder_locks, piped_notes); },
            "read notes.md: notes.md is not a regular file; it was left as it is" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a success, so a run that never assigned its result would fail the next check.
        Result<bool> done = false;
        quorval::test::finishes_within(std::chrono::seconds(5), c.pipe, [&] { done = c.run(); });
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), c.want);
    }
    // The move was refused at the notes, so the record must still hold its comment.
    EXPECT_EQ(read_text(piped_notes / "metadata.yaml"), "title: Notes\ncomment: moved\n");
}

TEST_F(MigrationTest, ARootThatCannotBeListedIsAnErrorAndLeavesNoMarker)
{
    // The index database is created while the folder still has its normal mode, so that the
    // failure below comes from listing the folder.
    ASSERT_TRUE(db::open_index_db(root()).has_value());
    paper("one", "title: One\ncomment: c\n");
    ASSERT_EQ(::chmod(root().c_str(), 0300), 0); // Enterable, not listable.
    Result<std::uint64_t> moved = 0u;
    {
        // Permission bits do not hold back the superuser, so the call must not run with such
        // rights. The block ends before the mode is restored and the migration is called again.
        quorval::test::RunAsNobody nobody(root());
        moved = migrate_comment_to_notes_v1(one_shot_migrations_folder_locks, root().string());
    }
    ::chmod(root().c_str(), 0700);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), "read workspace root: Permission denied (os error 13)");
    // Not marked done: the next call does the work.
    EXPECT_EQ(migrate_comment_to_notes_v1(one_shot_migrations_folder_locks, root().string()),
        Result<std::uint64_t>(1u));
}

} // namespace
} // namespace quorval::pipeline
