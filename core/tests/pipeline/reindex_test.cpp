/*
 * Follows a paper folder's files into the SQLite index, first through whole reindex runs and then
 * through the loading step alone. The reindex tests write a folder with Universe, run the
 * pipeline, and compare its outcome with the stored rows and the captured log; the counts taken
 * before the write are held against those read back after it. The loading tests look only at the
 * record built from the files, mostly as tables of cases with a new universe for each case.
 * Throughout, metadata.yaml is the one file whose loss or damage fails a run, while damaged
 * sidecar files only leave their part of the record empty or rebuilt.
 */
#include "pipeline/reindex.h"

#include "base/clock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "support/index_fixture.h"
#include "support/named_pipe.h"
#include "db/index_db.h"
#include "pipeline/index_record.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;
using db::test::TempFolder;
using quorval::test::write_text;

// Log records are found by this target and these message texts, so they must stay equal to what
// the pipeline logs. After a change on one side only, the checks that expect no record would pass
// without testing anything.
constexpr std::string_view kReindexTarget = "orvantis_core::pipeline::reindex";
constexpr std::string_view kWarnMessage = "reindex_paper: persisted counts disagree with pre-write counts";
constexpr std::string_view kInfoMessage = "reindex_paper: SQLite write committed";

/// A universe in a temporary folder, with paper folders written file by file.
class Universe {
public:
    fs::path const& root() const { return m_folder.path(); }

    // An id with a slash makes nested folders, which the test of refused ids uses. The returned
    // path is the one the index is expected to store as folder_path.
    fs::path paper(std::string_view id, std::vector<std::pair<std::string, std::string>> const& files)
    {
        auto const folder = root() / std::string(id);
        fs::create_directories(folder);
        for (auto const& [name, text] : files)
            write_text(folder / name, text);
        return folder;
    }

    /// Every row of `sql` from the universe's shared index, as db::test::rows_of gives them.
    std::vector<std::string> rows(std::string const& sql) const
    {
        auto index = db::open_index_db(root());
        EXPECT_TRUE(index.has_value());
        // ASSERT cannot be used in a function that returns a value, so the EXPECT above only
        // reports the failure and this guard keeps the missing index from being used.
        if (!index)
            return {};
        auto rows = (*index)->call([&](db::Connection& c) -> db::IndexResult<std::vector<std::string>> {
            return db::test::rows_of(c, sql);
        });
        EXPECT_TRUE(rows.has_value());
        return rows.value_or(std::vector<std::string> {});
    }

private:
    TempFolder m_folder;
};

// Gives an absent field a text of its own, so a comparison fails with a readable message instead
// of reading through a null pointer.
std::string field_of(log::Record const& record, std::string_view name)
{
    auto const* value = record.field(name);
    return value != nullptr ? *value : "<missing>";
}

constexpr std::string_view kFullMetadata = "title: \"Attention Is All You Need\"\n"
                                           "authors:\n"
                                           "  - Ashish Vaswani\n"
                                           "  - Noam Shazeer\n"
                                           "arxiv_id: \"1706.03762\"\n"
                                           "published: \"2017-06-12T17:57:34Z\"\n"
                                           "primary_category: cs.CL\n"
                                           "categories:\n"
                                           "  - cs.CL\n"
                                           "  - cs.LG\n"
                                           "abstract: We propose the Transformer.\n";

// `addedAt` is in seconds here, while the index holds milliseconds: 1700000000 is expected back as
// 1700000000000.
constexpr std::string_view kPdfAttachments = R"({"version": 1, "items": [
  {"id": "a1", "kind": "pdf", "path": "paper.pdf", "url": null, "title": null,
   "isMain": true, "order": 0, "mimeType": "application/pdf", "addedAt": 1700000000}]})";

TEST(ReindexPaper, WritesTheFolderIntoTheIndexAndLogsTheCommittedCounts)
{
    Universe universe;
    auto const folder = universe.paper("1706.03762", {
        { "metadata.yaml", std::string(kFullMetadata) },
        { "attachments.json", std::string(kPdfAttachments) },
        { "paper.pdf", "%PDF-1.4" },
        { "tags.yaml", "tags:\n  - nlp\n  - transformers\n" },
        { "links.json", R"(["other-paper"])" },
        { "fulltext.txt", "Schön text" },
    });
    log::ScopedCapture capture;

    auto const outcome = reindex_paper_blocking(universe.root(), "1706.03762");

    // The streamed error() is evaluated only when the check fails, so it is not called on an
    // outcome that holds a value. The ASSERT also guards the dereference in the next line.
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // The 10 is the length of "Schön text" in characters; in bytes it would be 11, as the ö takes
    // two. The closing true says that the paper has its row in the full-text search.
    EXPECT_EQ(*outcome, (ReindexOutcome { "1706.03762", "Attention Is All You Need", 2, 2, 2, 1, 10, true }));
    EXPECT_EQ(universe.rows("SELECT id, folder_path, pdf_path, arxiv_id, year, primary_category, "
                            "main_attachment_kind, added_at FROM papers"),
        std::vector<std::string> { "1706.03762|" + folder.string() + "|" + (folder / "paper.pdf").string()
            + "|1706.03762|2017|cs.CL|pdf|1700000000000" });
    EXPECT_EQ(universe.rows("SELECT name FROM authors WHERE paper_id = '1706.03762' ORDER BY position"),
        (std::vector<std::string> { "Ashish Vaswani", "Noam Shazeer" }));
    EXPECT_EQ(universe.rows("SELECT tag FROM tags ORDER BY tag"), (std::vector<std::string> { "nlp", "transformers" }));
    EXPECT_EQ(universe.rows("SELECT text FROM fulltext"), std::vector<std::string> { "Schön text" });

    // All counts agree for this folder, so the run must log the committed write and nothing about
    // a disagreement.
    EXPECT_TRUE(capture.sink().find(kWarnMessage, kReindexTarget).empty());
    auto const infos = capture.sink().find(kInfoMessage, kReindexTarget);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].level, log::Level::Info);
    EXPECT_EQ(field_of(infos[0], "paper_id"), "1706.03762");
    // The title is logged as Some("...") and the counts as plain decimals. These are compared as
    // text, so a change of format fails here even when the values are right.
    EXPECT_EQ(field_of(infos[0], "title"), "Some(\"Attention Is All You Need\")");
    EXPECT_EQ(field_of(infos[0], "authors"), "2");
    EXPECT_EQ(field_of(infos[0], "fulltext_chars"), "10");
    EXPECT_EQ(field_of(infos[0], "fts_indexed"), "true");
}

// Each case names two fields of the same warning, the count taken from the files before the write
// and the one read back from the index afterwards, along with the text expected in each.
struct DisagreementCase {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string_view pre_field;
    std::string_view persisted_field;
    std::string_view pre_value;
    std::string_view persisted_value;
};

TEST(ReindexPaper, WarnsWhenThePersistedCountsDisagreeButSucceeds)
{
    // The stored count can differ in both directions. The tags a, a, b give 3 before and 2 after,
    // and a blank author makes 2 into 1, but an author known only to OpenAlex makes 1 into 2. In
    // the last case the explicit length 5 keeps the NUL and what follows it in the string;
    // SQLite's LENGTH stops at the NUL and reports 2.
    std::vector<DisagreementCase> const cases {
        { "repeated tag stored once",
            { { "metadata.yaml", "title: T\n" }, { "tags.yaml", "- a\n- a\n- b\n" } }, "pre_tags", "tags", "3", "2" },
        { "blank author not stored",
            { { "metadata.yaml", "title: T\nauthors:\n  - \"  \"\n  - Ada Lovelace\n" } }, "pre_authors", "authors",
            "2", "1" },
        { "unmatched OpenAlex authorship appended",
            { { "metadata.yaml", "title: T\nauthors:\n  - Ada Lovelace\n" },
                { "openalex.json",
                    R"({"authorships": [{"raw_author_name": "Ada Lovelace", "author": {"id": "https://openalex.org/A1"}},
                                        {"author": {"display_name": "Charles Babbage", "id": "https://openalex.org/A2"}}]})" } },
            "pre_authors", "authors", "1", "2" },
        { "full text cut at a NUL by LENGTH",
            { { "metadata.yaml", "title: T\n" }, { "fulltext.txt", std::string("ab\0cd", 5) } }, "pre_fulltext",
            "fulltext_chars", "5", "2" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Universe universe;
        universe.paper("p", c.files);
        log::ScopedCapture capture;

        auto const outcome = reindex_paper_blocking(universe.root(), "p");

        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        auto const warnings = capture.sink().find(kWarnMessage, kReindexTarget);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, log::Level::Warn);
        EXPECT_EQ(field_of(warnings[0], c.pre_field), c.pre_value);
        EXPECT_EQ(field_of(warnings[0], c.persisted_field), c.persisted_value);
        // The warning comes in addition to the usual commit record and does not replace it, since
        // the write itself has succeeded.
        EXPECT_EQ(capture.sink().find(kInfoMessage, kReindexTarget).size(), 1u);
    }
}

TEST(ReindexPaper, KeepsAnOlderFullTextWhenTheFileIsGoneAndReportsIt)
{
    Universe universe;
    auto const folder = universe.paper("p", { { "metadata.yaml", "title: T\n" }, { "fulltext.txt", "four" } });
    ASSERT_TRUE(reindex_paper_blocking(universe.root(), "p").has_value());
    // The first run has stored "four". With the file gone, the second run loads no text, which
    // gives 0 before the write, but it must not delete the stored text, so 4 characters are read
    // back.
    fs::remove(folder / "fulltext.txt");
    log::ScopedCapture capture;

    auto const outcome = reindex_paper_blocking(universe.root(), "p");

    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // The outcome reports what the index holds, 4, and not the 0 that the folder would give.
    EXPECT_EQ(outcome->fulltext_chars, 4);
    auto const warnings = capture.sink().find(kWarnMessage, kReindexTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(field_of(warnings[0], "pre_fulltext"), "0");
    EXPECT_EQ(field_of(warnings[0], "fulltext_chars"), "4");
}

TEST(ReindexPaper, ReadsBackNothingForAPaperWithoutTextOrSearchRow)
{
    db::test::IndexFixture index;
    auto const counts = read_persisted_counts(index.connection, "nobody");
    ASSERT_TRUE(counts.has_value()) << counts.error().text();
    // An id the index does not know gives default counts and no error, so a missing text or search
    // row reads the same as an empty one.
    EXPECT_EQ(*counts, PersistedCounts {});
}

TEST(ReindexPaper, ABadMetadataFileFailsAndLeavesTheIndexAsItWas)
{
    // `error_start` is compared as a prefix, so a case may leave out the part of the message that
    // depends on the parser or on the bytes found.
    struct Case {
        std::string_view name;
        std::optional<std::string> metadata; // Nothing: the file is removed.
        std::string_view error_start;
    };
    std::vector<Case> const cases {
        { "not YAML", "title: [unclosed\n", "parse metadata.yaml: " },
        { "a key given twice", "title: A\ntitle: B\n", "parse metadata.yaml: duplicate key \"title\"" },
        { "missing", std::nullopt, "read metadata.yaml: No such file or directory (os error 2)" },
        { "not UTF-8", "title: \xff\xfe\n", "read metadata.yaml: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Universe universe;
        auto const folder = universe.paper("p", { { "metadata.yaml", "title: Old\n" }, { "tags.yaml", "- kept\n" } });
        // A good run first gives the index something to lose; without it the checks at the end
        // could not tell an untouched index from one that was never filled.
        ASSERT_TRUE(reindex_paper_blocking(universe.root(), "p").has_value());
        if (c.metadata)
            write_text(folder / "metadata.yaml", *c.metadata);
        else
            fs::remove(folder / "metadata.yaml");
        // The tags change along with the bad metadata. A run that stored tags before it noticed
        // the bad file would leave "new" in the index, where the check below expects "kept".
        write_text(folder / "tags.yaml", "- new\n");
        log::ScopedCapture capture;

        auto const outcome = reindex_paper_blocking(universe.root(), "p");

        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(outcome.error().starts_with(c.error_start)) << outcome.error();
        EXPECT_EQ(universe.rows("SELECT title FROM papers"), std::vector<std::string> { "Old" });
        EXPECT_EQ(universe.rows("SELECT tag FROM tags"), std::vector<std::string> { "kept" });
        EXPECT_TRUE(capture.sink().find(kInfoMessage, kReindexTarget).empty());
    }
}

TEST(ReindexPaper, RefusesAMissingFolderAndAnIdThatIsNotOneFolderName)
{
    Universe universe;
    // This folder really exists and holds good metadata, so the refusal of "group/paper" below is
    // about the form of the id and not about a missing folder.
    universe.paper("group/paper", { { "metadata.yaml", "title: T\n" } });

    auto const missing = reindex_paper_blocking(universe.root(), "absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "paper folder not found: " + (universe.root() / "absent").string());

    auto const nested = reindex_paper_blocking(universe.root(), "group/paper");
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error(), "invalid paper id: \"group/paper\"");
    // Joined to the root, "..", "." and the empty id would lead to the parent folder or the
    // universe itself, and a backslash separates folders on Windows. All of them are refused as
    // ids.
    for (std::string_view id : { "..", ".", "", "a\\b" }) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(reindex_paper_blocking(universe.root(), id).has_value());
    }
    // Checked once after all the attempts, so a row left behind by any one of them would show.
    EXPECT_TRUE(universe.rows("SELECT id FROM papers").empty());
}

TEST(ReindexPaper, RunsOnTheBlockingPoolAndAnswersOnceWhenTheRuntimeIsGone)
{
    Universe universe;
    universe.paper("p", { { "metadata.yaml", "title: T\n" } });
    rt::Runtime runtime(rt::Runtime::Options { 1, 2, {} });

    // The callback may run on another thread, so the outcome is handed over through a promise and
    // get() waits for it. The promise is captured by reference and must live until then; set_value
    // throws if it is called a second time.
    std::promise<Result<ReindexOutcome>> ran;
    reindex_paper(runtime, universe.root(), "p", [&](Result<ReindexOutcome> r) { ran.set_value(std::move(r)); });
    auto const outcome = ran.get_future().get();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->title, "T");

    // After the shutdown the task can no longer run, yet the callback must still be called, here
    // with an error. Otherwise a caller waiting as get() does below would never wake.
    runtime.shutdown();
    std::promise<Result<ReindexOutcome>> dropped;
    reindex_paper(runtime, universe.root(), "p", [&](Result<ReindexOutcome> r) { dropped.set_value(std::move(r)); });
    auto const refused = dropped.get_future().get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "background task failed");
}

// ---------------------------------------------------------------------------
// The record

db::PaperIndexRecord load(fs::path const& folder)
{
    // Loading takes its time from a clock that nothing moves here, so the records do not depend on
    // when the tests run.
    rt::ManualClock clock;
    auto record = load_paper_record_blocking(folder, clock);
    EXPECT_TRUE(record.has_value()) << record.error();
    // On a failure the test goes on with a default record; the EXPECT above has already marked it
    // as failed.
    return record.value_or(db::PaperIndexRecord {});
}

// Expectations left out of a case, or given as {}, mean that the field must be absent, or zero for
// the two author counts, so each case spells out only what it sets.
struct MetadataCase {
    std::string_view name;
    std::string_view folder;
    std::string_view yaml;
    std::optional<std::string> title {};
    std::optional<std::string> primary_category {};
    std::optional<std::string> arxiv_id {};
    std::optional<std::int32_t> year {};
    std::size_t author_names = 0;
    std::size_t author_entries = 0;
};

TEST(LoadPaperRecord, ReadsOnlyStringValuesOfMetadataWithTheirFallbacks)
{
    // A key that is present blocks the older spelling: an empty `primary_category` stays empty and
    // the number 12 gives nothing, while `primaryCategory` is read only when the key is missing.
    // An unquoted arxiv_id of 2101.00010 is a number, equal to 2101.0001, and is not used; the id
    // then comes from the folder name with its version cut off, 2301.12345v2 giving 2301.12345,
    // and not from `id`. The tag !!str makes the same digits a text, which is kept whole.
    std::vector<MetadataCase> const cases {
        { "empty primary_category kept", "p", "primary_category: \"\"\nprimaryCategory: cs.AI\n", {}, "", {} },
        { "older spelling without the key", "p", "primaryCategory: cs.AI\n", {}, "cs.AI", {} },
        { "non-string primary_category", "p", "primary_category: 12\nprimaryCategory: cs.AI\n", {}, {}, {} },
        { "empty arxiv_id kept", "2301.12345", "arxiv_id: \"\"\n", {}, {}, "" },
        { "id when arxiv_id is absent", "2301.12345", "id: \"abc\"\n", {}, {}, "abc" },
        { "bare number arxiv_id falls back to the folder", "2301.12345v2", "arxiv_id: 2101.00010\nid: \"x\"\n", {}, {},
            "2301.12345" },
        { "tags looked through", "p", "title: !custom \"Tagged\"\narxiv_id: !!str 2101.00010\n", "Tagged", {},
            "2101.00010" },
        { "year from a timestamp", "p", "published: \"2021-03-04T10:00:00Z\"\n", {}, {}, {}, 2021 },
        { "year from a bare year text", "p", "published: \"+2021\"\n", {}, {}, {}, 2021 },
        { "no year from words", "p", "published: March 2021\n", {}, {}, {}, {} },
        { "blank authors listed but not entries", "p",
            "authors:\n  - \"\"\n  - \"  \"\n  - \"\u3000\\t\"\n  - Ada Lovelace\n  - 7\n", {}, {}, {}, {}, 4, 1 },
        { "not a mapping", "2301.12345", "- a\n- b\n", {}, {}, "2301.12345" },
        { "title of another type", "p", "title:\n  - a\n", {}, {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Universe universe;
        // The case's folder name matters beyond the path: the record takes its id from it, and the
        // arXiv id may fall back on it.
        auto const record = load(universe.paper(c.folder, { { "metadata.yaml", std::string(c.yaml) } }));
        EXPECT_EQ(record.id, c.folder);
        EXPECT_EQ(record.title, c.title);
        EXPECT_EQ(record.primary_category, c.primary_category);
        EXPECT_EQ(record.arxiv_id, c.arxiv_id);
        EXPECT_EQ(record.year, c.year);
        // In the case with blank authors the list has five items. The 7 is not a string, which
        // leaves 4 names; three of these are only white space, one of them the wide space U+3000
        // with a tab, so 1 entry remains.
        EXPECT_EQ(record.author_names.size(), c.author_names);
        EXPECT_EQ(record.author_inputs.size(), c.author_entries);
    }
}

TEST(LoadPaperRecord, FailsWithoutAFolderName)
{
    // Neither path ends in a usable name: the last part of "/" is empty and that of "some/.." is
    // "..". The record's id is the folder name, so there is nothing to store the paper under.
    for (fs::path const& folder : { fs::path("/"), fs::path("some/..") }) {
        SCOPED_TRACE(folder.string());
        rt::ManualClock clock;
        auto const record = load_paper_record_blocking(folder, clock);
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error(), "no folder name");
    }
}

struct SidecarCase {
    std::string_view name;
    std::string file;
    std::string text;
    std::vector<std::string> tags;
    std::vector<std::string> links;
};

TEST(LoadPaperRecord, TakesTagsAndLinksOnlyFromTheShapesItKnows)
{
    // The two files differ in strictness. Tags are taken item by item, so the 3 is dropped and a
    // and b stay, whereas one number in links.json empties the whole list. A file that does not
    // parse gives an empty list and does not fail the load.
    std::vector<SidecarCase> const cases {
        { "tags mapping", "tags.yaml", "tags:\n  - a\n  - b\n  - 3\n", { "a", "b" }, {} },
        { "bare tag list", "tags.yaml", "- a\n- b\n", { "a", "b" }, {} },
        { "mapping without tags", "tags.yaml", "other:\n  - a\n", {}, {} },
        { "unparsable tags", "tags.yaml", "tags: [a\n", {}, {} },
        { "links array", "links.json", R"(["x", "y"])", {}, { "x", "y" } },
        { "links object", "links.json", R"({"links": ["x"]})", {}, {} },
        { "links with a number", "links.json", R"(["x", 2])", {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Universe universe;
        auto const record = load(universe.paper("p", { { "metadata.yaml", "title: T\n" }, { c.file, c.text } }));
        EXPECT_EQ(record.tags, c.tags);
        EXPECT_EQ(record.links, c.links);
    }
}

TEST(LoadPaperRecord, DoesNotFollowASymbolicLinkInPlaceOfASidecar)
{
    Universe universe;
    // The link targets hold content that would be accepted in the folder itself, so empty tags and
    // a missing full text can only come from the links not being followed.
    write_text(universe.root() / "elsewhere" / "tags.yaml", "- secret\n");
    write_text(universe.root() / "elsewhere" / "fulltext.txt", "secret");
    auto const folder = universe.paper("p", { { "metadata.yaml", "title: T\n" } });
    fs::create_symlink(universe.root() / "elsewhere" / "tags.yaml", folder / "tags.yaml");
    fs::create_symlink(universe.root() / "elsewhere" / "fulltext.txt", folder / "fulltext.txt");

    auto const record = load(folder);
    EXPECT_TRUE(record.tags.empty());
    EXPECT_FALSE(record.fulltext.has_value());

    // The metadata file that has just loaded is moved out and linked back under its old name. Its
    // content is unchanged, so the link alone causes the failure; for this file it is an error and
    // not an absence.
    fs::rename(folder / "metadata.yaml", universe.root() / "elsewhere" / "metadata.yaml");
    fs::create_symlink(universe.root() / "elsewhere" / "metadata.yaml", folder / "metadata.yaml");
    rt::ManualClock clock;
    auto const refused = load_paper_record_blocking(folder, clock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("read metadata.yaml: ")) << refused.error();
}

TEST(LoadPaperRecord, SkipsNamedPipesInPlaceOfSidecarsAndRefusesOneAsTheRecord)
{
    // A pipe without a writer holds a plain open() for ever; each optional
    // sidecar counts as absent instead, and the record itself as unreadable.
    Universe universe;
    auto const folder = universe.paper("p", { { "metadata.yaml", "title: T\n" } });
    for (auto const* name : { "attachments.json", "tags.yaml", "links.json", "openalex.json", "fulltext.txt" }) {
        SCOPED_TRACE(name);
        quorval::test::make_named_pipe(folder / name);
        // The limit of five seconds turns a load that hangs on the pipe into a failed test instead
        // of a test program that never ends.
        quorval::test::finishes_within(std::chrono::seconds(5), folder / name, [&] {
            auto const record = load(folder);
            EXPECT_EQ(record.title, "T");
            EXPECT_TRUE(record.tags.empty());
            EXPECT_FALSE(record.fulltext.has_value());
        });
        // Removing the pipe lets the next round test its own file name alone, and leaves the
        // folder with only metadata.yaml for the part below.
        fs::remove(folder / name);
    }

    fs::remove(folder / "metadata.yaml");
    quorval::test::make_named_pipe(folder / "metadata.yaml");
    quorval::test::finishes_within(std::chrono::seconds(5), folder / "metadata.yaml", [&] {
        rt::ManualClock clock;
        auto const refused = load_paper_record_blocking(folder, clock);
        // Inside the lambda, ASSERT leaves only the lambda, which is enough to protect the call of
        // error() in the next check.
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
            "read metadata.yaml: the named pipe \"" + (folder / "metadata.yaml").string() + "\" is not a regular file");
    });
}

// An absent `added_at` and one of 0 are different expectations: the first belongs to a folder
// without attachments.json, the second to a file that is there but yields no time.
struct AttachmentCase {
    std::string_view name;
    std::optional<std::string> attachments; // Nothing: no attachments.json.
    std::optional<std::int64_t> added_at;
    std::optional<std::string> main_kind;
    bool pdf_path = false; // Whether pdf_path is the folder's "paper.pdf".
};

TEST(LoadPaperRecord, TakesTheMainAttachmentAndTheEarliestAddedTime)
{
    // In the second case 1600000000500 is already in milliseconds and stays, 1700000000 is in
    // seconds and becomes 1700000000000, and the smaller one wins. Its main item is the web link,
    // so `pdf_path` is absent although a PDF is listed. An empty list that parses is taken at its
    // word, while a broken or missing file is replaced by attachments worked out from the folder.
    std::vector<AttachmentCase> const cases {
        { "stored list", std::string(kPdfAttachments), 1700000000000, "pdf", true },
        { "milliseconds kept and the earliest taken",
            R"({"version": 1, "items": [
              {"id": "w", "kind": "web_url", "url": "https://example.org", "isMain": true, "order": 0, "addedAt": 1600000000500},
              {"id": "a", "kind": "pdf", "path": "paper.pdf", "isMain": false, "order": 1, "addedAt": 1700000000}]})",
            1600000000500, "web_url", false },
        { "empty list not replaced", R"({"version": 1, "items": []})", 0, {}, false },
        { "unparsable file synthesized", "{", 0, "pdf", true },
        { "no file synthesized", std::nullopt, std::nullopt, "pdf", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Universe universe;
        // Each folder holds a paper.pdf, even for cases that expect no PDF, which shows that the
        // list decides and not the mere presence of the file.
        std::vector<std::pair<std::string, std::string>> files { { "metadata.yaml", "title: T\n" },
            { "paper.pdf", "%PDF-1.4" } };
        if (c.attachments)
            files.emplace_back("attachments.json", *c.attachments);
        auto const folder = universe.paper("p", files);
        auto const record = load(folder);
        EXPECT_EQ(record.added_at, c.added_at);
        EXPECT_EQ(record.main_attachment_kind, c.main_kind);
        EXPECT_EQ(record.pdf_path,
            c.pdf_path ? std::optional<std::string>((folder / "paper.pdf").string()) : std::nullopt);
    }
}

TEST(LoadPaperRecord, MergesOpenAlexAuthorshipsWrappedOrNot)
{
    // Covers the ways an authorship gets its name: the raw name first, then the display name when
    // the raw one is missing or empty. The third has the number 5 as its display name, so it has
    // no name at all; it counts among the 4 authorships but makes no author entry.
    constexpr std::string_view kWork = R"({"authorships": [
        {"raw_author_name": "A. Lovelace", "author": {"id": "https://openalex.org/A1", "orcid": "https://orcid.org/0000-0001"}},
        {"author": {"display_name": "Charles Babbage", "id": "https://openalex.org/A2"}},
        {"author": {"display_name": 5}},
        {"raw_author_name": "", "author": {"display_name": "Mary Somerville", "id": "https://openalex.org/A3"}}]})";
    // The same work is given once bare and once inside an object under "work", and both forms must
    // produce identical entries.
    for (std::string const& openalex : { std::string(kWork), R"({"work": )" + std::string(kWork) + "}" }) {
        SCOPED_TRACE(openalex.substr(0, 10));
        Universe universe;
        auto const record = load(universe.paper("p",
            { { "metadata.yaml", "title: T\nauthors:\n  - Ada Lovelace\n" }, { "openalex.json", openalex } }));

        EXPECT_EQ(record.openalex_authorships.size(), 4u);
        // "A. Lovelace" is matched to the metadata's "Ada Lovelace", which keeps its own spelling
        // and gains the two identifiers. The last value is false for her and true for the two
        // authors that come from OpenAlex alone, who follow in the order of the authorships.
        EXPECT_EQ(record.author_inputs,
            (std::vector<db::AuthorEntry> {
                { "Ada Lovelace", "https://orcid.org/0000-0001", "https://openalex.org/A1", false },
                { "Charles Babbage", std::nullopt, "https://openalex.org/A2", true },
                { "Mary Somerville", std::nullopt, "https://openalex.org/A3", true },
            }));
    }
}

TEST(LoadPaperRecord, ReadsAFolderWithOnlyMetadata)
{
    Universe universe;
    auto const record = load(universe.paper("p", { { "metadata.yaml", "title: T\nurl: https://example.org/p\n" } }));
    EXPECT_TRUE(record.tags.empty());
    EXPECT_TRUE(record.links.empty());
    EXPECT_TRUE(record.openalex_authorships.empty());
    EXPECT_FALSE(record.fulltext.has_value());
    EXPECT_FALSE(record.added_at.has_value());
    // With no attachments.json and no PDF, the main attachment is made from the `url` in the
    // metadata. Nothing in the folder says when it was added, so `added_at` stays absent.
    EXPECT_EQ(record.main_attachment_kind, "web_url");
    EXPECT_FALSE(record.pdf_path.has_value());
}

TEST(Utf8CharCount, CountsScalarValuesNotBytes)
{
    EXPECT_EQ(utf8_char_count(""), 0u);
    // Five letters, a space and one emoji make 7. The same text has 11 bytes, since the ö takes
    // two and the emoji four, and 8 UTF-16 units, so neither of those ways of counting would pass.
    EXPECT_EQ(utf8_char_count("Schön 🙂"), 7u);
}

} // namespace
} // namespace quorval::pipeline
