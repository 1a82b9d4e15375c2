// The last stages of the per-paper job on temporary paper folders: which
// known tags an abstract matches, the tag file's form, how the auto-tag stage
// merges and when it leaves the file alone, a real compression through the
// PDF engine, and a reindex into the universe's real index.
#include "pipeline/finish_stages.h"

#include "base/keyed_lock.h"
#include "base/log_output.h"
#include "base/runtime.h"
#include "db/index_db.h"
#include "events/pipeline_log.h"
#include "support/index_fixture.h"
#include "support/pdf_maker.h"
#include "support/text_files.h"
#include "support/pdf_engine.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {
// The table these tests' writers of paper folders meet in, as the program's
// writers meet in the services' one.
quorval::rt::KeyedLocks finish_stages_folder_locks;
} // namespace

namespace quorval::pipeline {
namespace {

namespace fs = std::filesystem;
using db::test::TempFolder;
using quorval::test::read_text;
using quorval::test::write_text;

using AutotagTags = std::vector<std::string>;

// Puts a readable value in place of a field the record lacks, so a comparison fails with a message
// instead of following a null pointer.
std::string finish_stage_field(log::Record const& record, std::string_view name)
{
    auto const* value = record.field(name);
    return value != nullptr ? *value : "<missing>";
}

// ---------------------------------------------------------------------------
// Matching and the tag file

struct AutotagMatchCase {
    std::string_view name;
    std::string_view text;
    AutotagTags known;
    AutotagTags want;
};

// A tag is split at its hyphens, and each word must occur somewhere in the lower-cased text, as a
// bare substring. 'machine-learning' needs 'machine' and 'learning' in any place;
// 'vision-transformer' fails because 'vision' is missing. The tag itself is not lowered, so 'LLM'
// cannot be found in 'llms'.
TEST(AutotagMatchKeywords, MatchesEveryHyphenWordInTheLowerCasedText)
{
    std::vector<AutotagMatchCase> const cases {
        { "words found apart, case of the text folded", "We apply Machine Learning to graphs",
            { "machine-learning", "graphs" }, { "machine-learning", "graphs" } },
        { "an upper-case tag never matches", "This paper mentions LLMs", { "LLM" }, {} },
        { "one word missing", "a transformer for text", { "vision-transformer" }, {} },
        { "order of the known list, duplicates kept", "graphs and trees",
            { "trees", "graphs", "trees", "forests" }, { "trees", "graphs", "trees" } },
        { "an empty word occurs everywhere", "graphs", { "", "graphs--", "-" }, { "", "graphs--", "-" } },
        { "full Unicode lower-casing", "ÉCOLE and ΣΟΦΙΑ", { "école-σοφια" }, { "école-σοφια" } },
        { "a substring is enough", "hypergraphs", { "graph" }, { "graph" } },
        { "no known tags", "anything", {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(autotag_match_keywords(c.text, c.known), c.want);
    }
}

TEST(RenderTagsYaml, QuotesEveryTagAndEscapesQuotesAndBackslashes)
{
    // An empty list needs the brackets: a bare 'tags:' would be a null in YAML, not a list.
    EXPECT_EQ(render_tags_yaml({}), "tags: []\n");
    AutotagTags const tags { "a", "a\"b", "c\\d", "two words" };
    auto const text = render_tags_yaml(tags);
    EXPECT_EQ(text, "tags:\n  - \"a\"\n  - \"a\\\"b\"\n  - \"c\\\\d\"\n  - \"two words\"\n");

    // What is written reads back as the same list.
    TempFolder folder;
    write_text(folder.path() / "tags.yaml", text);
    auto const read = read_tags_file_blocking(folder.path());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, tags);
}

// Checks the round trip and not the form of the escapes. The tag with a NUL passes its length, 5,
// since a plain C string would end at the NUL.
TEST(RenderTagsYaml, LineBreaksAndControlCharactersReadBackUnchanged)
{
    // Inside double quotes a raw line break would fold into a space.
    AutotagTags const tags { "line\nbreak", "cr\rtab\tend", std::string("nul\0x", 5), "bell\x07", "nel\xC2\x85x",
        "ls\xE2\x80\xA8ps\xE2\x80\xA9x", "caf\xC3\xA9", "c1\xC2\x80\xC2\x9Fx", "bom\xEF\xBB\xBFx",
        "non\xEF\xBF\xBE\xEF\xBF\xBFx" };
    auto const text = render_tags_yaml(tags);
    // YAML takes a carriage return as a line break, so a raw one inside the quotes would not come
    // back as it was.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    TempFolder folder;
    write_text(folder.path() / "tags.yaml", text);
    auto const read = read_tags_file_blocking(folder.path());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, tags);
}

struct AutotagReadCase {
    std::string_view name;
    std::optional<std::string_view> file; // Absent: no tags.yaml.
    AutotagTags want;
    std::string_view error_prefix {}; // Not empty: the read must fail so.
};

// A missing file, an empty one and YAML without a list of tags all read as no tags, while text
// that cannot be parsed or decoded is an error. The auto-tag stage depends on that difference: a
// broken file taken for an empty one would be overwritten. Items that are not text are dropped, so
// 12 goes and the quoted "1" stays.
TEST(ReadTagsFile, ReadsTheTextItemsAndRefusesWhatIsNotYaml)
{
    std::vector<AutotagReadCase> const cases {
        { "no file", std::nullopt, {} },
        { "mapping", "tags:\n  - b\n  - a\n", { "b", "a" } },
        { "bare list", "- x\n- \"y\"\n", { "x", "y" } },
        { "only texts, trimmed, blank dropped", "tags: [\" a \", 12, true, '', {k: v}, [n], \"1\"]\n", { "a", "1" } },
        { "mapping without tags", "other:\n  - a\n", {} },
        { "tags not a list", "tags: a\n", {} },
        { "empty file", "", {} },
        { "not YAML", "tags: [a, b\n", {}, "parse tags.yaml: " },
        { "duplicate key", "tags: [a]\ntags: [b]\n", {}, "parse tags.yaml: " },
        { "not UTF-8", "tags:\n  - \xff\n", {}, "read tags.yaml: stream did not contain valid UTF-8" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        if (c.file)
            write_text(folder.path() / "tags.yaml", *c.file);
        auto const read = read_tags_file_blocking(folder.path());
        if (!c.error_prefix.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(read.error().starts_with(c.error_prefix)) << read.error();
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, c.want);
    }

    TempFolder folder;
    // A directory of that name exists but cannot be read as a file, which must be an error and not
    // count as a missing tags.yaml.
    fs::create_directory(folder.path() / "tags.yaml");
    auto const unreadable = read_tags_file_blocking(folder.path());
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().starts_with("read tags.yaml: ")) << unreadable.error();
}

// ---------------------------------------------------------------------------
// The auto-tag stage

struct AutotagStageCase {
    std::string_view name;
    std::optional<std::string_view> metadata; // Absent: no metadata.yaml.
    std::optional<std::string_view> tags_file; // Absent: no tags.yaml.
    AutoTagOutcome outcome;
    std::optional<std::string_view> want_file; // The tags.yaml afterwards; absent: no file.
    std::string_view error_prefix {};
};

// Contains the words of 'machine-learning' and 'graphs' but not 'vision', so it matches two of the
// three known tags in the test below.
constexpr std::string_view kAutotagAbstract = "abstract: We apply Machine Learning to graphs.\n";

// The stage merges the matched tags with those of the file into a sorted list without duplicates,
// and writes only if the result differs from what the file held. A file with 'graphs' twice is
// therefore rewritten although no tag is new, while '[a, graphs, machine-learning]' keeps its own
// layout. Missing metadata fails the stage; metadata that cannot be parsed counts as having no
// abstract.
TEST(AutotagStage, AddsMatchedTagsSortedAndWritesOnlyWhenTheListChanges)
{
    AutotagTags const known { "machine-learning", "graphs", "vision-transformer" };
    std::vector<AutotagStageCase> const cases {
        { "new file", kAutotagAbstract, std::nullopt, AutoTagOutcome::Rewritten,
            "tags:\n  - \"graphs\"\n  - \"machine-learning\"\n" },
        { "existing tags kept and sorted with the matches", kAutotagAbstract, "tags:\n  - zoo\n  - b\n  - graphs\n",
            AutoTagOutcome::Rewritten, "tags:\n  - \"b\"\n  - \"graphs\"\n  - \"machine-learning\"\n  - \"zoo\"\n" },
        { "duplicates and blanks of the old file dropped", kAutotagAbstract,
            "- graphs\n- ' graphs '\n- ''\n- machine-learning\n", AutoTagOutcome::Rewritten,
            "tags:\n  - \"graphs\"\n  - \"machine-learning\"\n" },
        // Already complete and in order: the file keeps its own form.
        { "nothing new", kAutotagAbstract, "[a, graphs, machine-learning]", AutoTagOutcome::Unchanged,
            "[a, graphs, machine-learning]" },
        { "no match", "abstract: Nothing relevant.\n", "tags: [x]\n", AutoTagOutcome::NoMatch, "tags: [x]\n" },
        { "no abstract", "title: T\n", std::nullopt, AutoTagOutcome::NoAbstract, std::nullopt },
        { "blank abstract", "abstract: \"  \\n\"\n", std::nullopt, AutoTagOutcome::NoAbstract, std::nullopt },
        { "abstract not a text", "abstract:\n  - graphs\n", std::nullopt, AutoTagOutcome::NoAbstract, std::nullopt },
        { "metadata not YAML", "abstract: [graphs\n", std::nullopt, AutoTagOutcome::NoAbstract, std::nullopt },
        { "metadata missing", std::nullopt, "tags: [x]\n", AutoTagOutcome::Failed, "tags: [x]\n",
            "read metadata.yaml: No such file or directory (os error 2)" },
        // The old tags would be lost to this run's matches: the file stays.
        { "tag file not YAML", kAutotagAbstract, "tags: [kept, \n  - broken", AutoTagOutcome::Failed,
            "tags: [kept, \n  - broken", "parse tags.yaml: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        if (c.metadata)
            write_text(folder.path() / "metadata.yaml", *c.metadata);
        if (c.tags_file)
            write_text(folder.path() / "tags.yaml", *c.tags_file);
        // Has to be in place before the stage runs, as it collects what is logged from here on.
        log::ScopedCapture capture;

        auto const result = run_autotag_stage_blocking(finish_stages_folder_locks, folder.path(), "paper-1", known);

        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.rewritten(), c.outcome == AutoTagOutcome::Rewritten);
        if (c.want_file) {
            ASSERT_TRUE(fs::exists(folder.path() / "tags.yaml"));
            // Compares the whole text, so a file that should be left alone is seen to keep its
            // layout, even a broken one.
            EXPECT_EQ(read_text(folder.path() / "tags.yaml"), *c.want_file);
        } else {
            EXPECT_FALSE(fs::exists(folder.path() / "tags.yaml"));
        }
        auto const logged = capture.sink().find("auto-tag failed", events::kPipelineLogTarget);
        // The cases without a prefix must be quiet as well: neither a failure in the result nor a
        // record in the log.
        if (c.error_prefix.empty()) {
            EXPECT_FALSE(result.failure.has_value());
            EXPECT_TRUE(logged.empty());
            continue;
        }
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->step, "auto-tag failed");
        EXPECT_TRUE(result.failure->error.starts_with(c.error_prefix)) << result.failure->error;
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, log::Level::Error);
        EXPECT_EQ(finish_stage_field(logged[0], "paper"), "paper-1");
        EXPECT_EQ(finish_stage_field(logged[0], "error"), result.failure->error);
    }
}

// The abstract has 'Graph neural', so the words of 'neural-graph' match in the other order. The
// field matched keeps the order of the known list, whereas tags is the sorted merge that also
// holds the tag read from the file.
TEST(AutotagStage, ReportsTheMatchesAndTheListWritten)
{
    TempFolder folder;
    write_text(folder.path() / "metadata.yaml", "title: T\nabstract: |\n  Graph neural networks\n  for vision.\n");
    write_text(folder.path() / "tags.yaml", "tags:\n  - \"a\\\"b\"\n");
    AutotagTags const known { "vision", "neural-graph", "LLM" };

    auto const result = run_autotag_stage_blocking(finish_stages_folder_locks, folder.path(), "p", known);

    EXPECT_EQ(result.outcome, AutoTagOutcome::Rewritten);
    EXPECT_EQ(result.matched, (AutotagTags { "vision", "neural-graph" }));
    EXPECT_EQ(result.tags, (AutotagTags { "a\"b", "neural-graph", "vision" }));
    EXPECT_EQ(read_text(folder.path() / "tags.yaml"),
        "tags:\n  - \"a\\\"b\"\n  - \"neural-graph\"\n  - \"vision\"\n");
}

// ---------------------------------------------------------------------------
// Compression

/// One page with a line of text and a 500 x 500 RGB photo-like image stored
/// deflated without a row predictor: what the compressor shrinks by far more
/// than its threshold.
std::string compress_stage_pdf()
{
    constexpr std::size_t kSide = 500;
    // The seed is fixed and the numbers are taken straight from the generator, whose sequence the
    // C++ standard defines, so the pixels are the same in each run.
    std::mt19937 random(7);
    std::string pixels(kSide * kSide * 3, '\0');
    for (std::size_t y = 0; y < kSide; ++y) {
        for (std::size_t x = 0; x < kSide; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                // A smooth gradient, shifted by 30 for each channel, with 0 to 3 added as noise.
                // The noise alone is two random bits a byte, about 187,500 bytes over the image's
                // 750,000, so deflate cannot make the stored image small before the compressor
                // sees it.
                auto const base = (x * 200 / kSide + y * 50 / kSide + c * 30) % 256;
                pixels[(y * kSide + x) * 3 + c] = static_cast<char>(base + random() % 4);
            }
        }
    }
    // compressBound gives the largest size the output can need; compress2 then replaces
    // stored_size with the size it used.
    uLongf stored_size = compressBound(static_cast<uLong>(pixels.size()));
    std::string stored(stored_size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(stored.data()), &stored_size,
                  reinterpret_cast<Bytef const*>(pixels.data()), static_cast<uLong>(pixels.size()), 6),
        Z_OK);
    // Cuts off the unused tail. The image's /Length is taken from this size and must cover the
    // deflated bytes alone.
    stored.resize(stored_size);

    // The matrix scales the image's unit square to 200 x 200 points at (100, 300), so its 500
    // pixels a side are shown at 180 to the inch. The pair q and Q keeps that matrix away from the
    // text.
    std::string const content = "q 200 0 0 200 100 300 cm /Im0 Do Q\nBT /F1 12 Tf 72 720 Td (Compressible) Tj ET\n";
    // The references count on position, starting at 1: the page is the third entry and names the
    // font as 4 0 R, the image as 5 0 R and the content as 6 0 R. Moving an entry means
    // renumbering them.
    std::vector<std::string> const objects {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> "
        "/XObject << /Im0 5 0 R >> >> /Contents 6 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /XObject /Subtype /Image /Width 500 /Height 500 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        "/Filter /FlateDecode /Length "
            + std::to_string(stored.size()) + " >>\nstream\n" + stored + "\nendstream",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    return test::pdf_from_objects(objects);
}

// Turns the stage's callback into a blocking call: get waits until the callback has stored the
// result. The callback must come exactly once, since without it the wait never ends and a second
// set_value throws.
CompressStageResult compress_stage_run(rt::Runtime& runtime, fs::path const& pdf, pdf::CompressPermits& permits)
{
    std::promise<CompressStageResult> finished;
    run_compress_stage(runtime, "paper-1", pdf, [&](CompressStageResult r) { finished.set_value(std::move(r)); },
        &permits);
    return finished.get_future().get();
}

TEST(CompressStage, ReplacesThePdfWithTheSmallerRewriteAndLogsTheSizes)
{
    QV_SKIP_WITHOUT_PDF_ENGINE();
    TempFolder folder;
    auto const pdf = folder.path() / "paper.pdf";
    auto const original = compress_stage_pdf();
    write_text(pdf, original);
    rt::Runtime runtime(rt::Runtime::Options { 1, 2, {} });
    // A single permit, so one that the stage failed to return would show as 0 in the check of
    // available.
    pdf::CompressPermits permits(1);
    log::ScopedCapture capture;

    auto const result = compress_stage_run(runtime, pdf, permits);

    ASSERT_EQ(result.outcome, CompressStageOutcome::Shrank) << result.error;
    EXPECT_TRUE(result.shrank());
    ASSERT_TRUE(result.stats.has_value());
    EXPECT_EQ(result.stats->original_size, original.size());
    // The reported size is held against the file on disk, which shows that the rewrite really took
    // the place of paper.pdf.
    EXPECT_EQ(result.stats->new_size, fs::file_size(pdf));
    EXPECT_EQ(result.stats->images, 1u);
    EXPECT_EQ(result.bytes_saved, original.size() - fs::file_size(pdf));
    EXPECT_GE(result.bytes_saved, 65536u);
    EXPECT_EQ(permits.available(), 1u);

    auto const logged = capture.sink().find("pdf compress: shrank", events::kPipelineLogTarget);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Info);
    EXPECT_EQ(finish_stage_field(logged[0], "paper"), "paper-1");
    EXPECT_EQ(finish_stage_field(logged[0], "original"), std::to_string(original.size()));
    EXPECT_EQ(finish_stage_field(logged[0], "new"), std::to_string(fs::file_size(pdf)));
    EXPECT_EQ(finish_stage_field(logged[0], "images"), "1");

    // A second run finds nothing more worth saving and leaves the file.
    auto const size = fs::file_size(pdf);
    auto const again = compress_stage_run(runtime, pdf, permits);
    // Shrinking has to settle: the file just written gives no second gain, so another run does not
    // rewrite it.
    EXPECT_EQ(again.outcome, CompressStageOutcome::NoGain);
    EXPECT_EQ(again.bytes_saved, 0u);
    EXPECT_EQ(fs::file_size(pdf), size);
}

// Neither run may change or create a file. The PDF without images ends as NoGain, an ordinary
// result without a warning; the missing one ends as Skipped, with an error that is both returned
// and logged.
TEST(CompressStage, LeavesAPdfWithoutImagesAndOnlyLogsAFailure)
{
    TempFolder folder;
    rt::Runtime runtime(rt::Runtime::Options { 1, 2, {} });
    pdf::CompressPermits permits(1);
    log::ScopedCapture capture;

    test::PdfMaker maker;
    maker.add_page().text(72, 700, 12, "Only text");
    auto const text_only = folder.path() / "text.pdf";
    write_text(text_only, maker.bytes());
    auto const untouched = compress_stage_run(runtime, text_only, permits);
    EXPECT_EQ(untouched.outcome, CompressStageOutcome::NoGain) << untouched.error;
    EXPECT_EQ(read_text(text_only), maker.bytes());

    auto const missing = folder.path() / "missing.pdf";
    auto const skipped = compress_stage_run(runtime, missing, permits);
    EXPECT_EQ(skipped.outcome, CompressStageOutcome::Skipped);
    EXPECT_FALSE(skipped.shrank());
    EXPECT_EQ(skipped.bytes_saved, 0u);
    EXPECT_EQ(skipped.error, "pdf compress: stat " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(missing));

    // The capture holds the records of both runs, so a single match also means that the text-only
    // PDF logged no skip.
    auto const logged = capture.sink().find("pdf compress skipped", events::kPipelineLogTarget);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Warn);
    EXPECT_EQ(finish_stage_field(logged[0], "paper"), "paper-1");
    EXPECT_EQ(finish_stage_field(logged[0], "error"), skipped.error);
    EXPECT_TRUE(capture.sink().find("pdf compress: shrank").empty());
    // The permit must be free after a failed run too, or later compressions would run short.
    EXPECT_EQ(permits.available(), 1u);
}

// ---------------------------------------------------------------------------
// Reindex

ReindexStageResult reindex_stage_run(rt::Runtime& runtime, fs::path const& root, std::string id)
{
    // Same wait as in compress_stage_run: the lambda refers to this local promise, so the function
    // must not return before the result is set.
    std::promise<ReindexStageResult> finished;
    run_reindex_stage(runtime, root, std::move(id), [&](ReindexStageResult r) { finished.set_value(std::move(r)); });
    return finished.get_future().get();
}

std::vector<std::string> reindex_stage_rows(fs::path const& root, std::string const& sql)
{
    auto index = db::open_index_db(root);
    // EXPECT instead of ASSERT, as ASSERT cannot be used in a function that returns a value. The
    // early return keeps a failed open from being dereferenced, and the test is already marked as
    // failed.
    EXPECT_TRUE(index.has_value());
    if (!index)
        return {};
    auto rows = (*index)->call(
        [&](db::Connection& c) -> db::IndexResult<std::vector<std::string>> { return db::test::rows_of(c, sql); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<std::string> {});
}

// Runs two stages in a row: auto-tag writes tags.yaml, and the reindex then reads it from the
// folder and puts the tags into the index. The folder's name has to be the paper id, since the
// reindex is given only the universe root and that id.
TEST(ReindexStage, WritesTheTaggedPaperIntoTheIndexAndReportsItsText)
{
    TempFolder universe;
    auto const folder = universe.path() / "paper-1";
    fs::create_directories(folder);
    write_text(folder / "metadata.yaml", "title: Graphs\nabstract: We apply Machine Learning to graphs.\n");
    write_text(folder / "fulltext.txt", "Full text: ünïcode"); // 18 characters, 20 bytes.
    rt::Runtime runtime(rt::Runtime::Options { 1, 2, {} });

    // The tags the auto-tag stage writes are what the reindex reads.
    AutotagTags const known { "machine-learning", "graphs" };
    ASSERT_TRUE(run_autotag_stage_blocking(finish_stages_folder_locks, folder, "paper-1", known).rewritten());
    log::ScopedCapture capture;
    auto const result = reindex_stage_run(runtime, universe.path(), "paper-1");

    // Fatal, because report is dereferenced further down and is expected only for an indexed
    // paper.
    ASSERT_TRUE(result.indexed()) << (result.failure ? result.failure->error : "");
    EXPECT_FALSE(result.failure.has_value());
    // The two accented letters take two bytes each in UTF-8, so a count of bytes would give 20.
    EXPECT_EQ(result.fulltext_chars(), 18u);
    EXPECT_EQ(result.report->title, "Graphs");
    // ORDER BY fixes the order of the tags, which SQLite otherwise leaves open.
    EXPECT_EQ(reindex_stage_rows(universe.path(), "SELECT tag FROM tags WHERE paper_id = 'paper-1' ORDER BY tag"),
        (std::vector<std::string> { "graphs", "machine-learning" }));
    EXPECT_TRUE(capture.sink().find("reindex failed").empty());
}

// The failure is reported twice with the same text, in the result and as one log record, so a
// caller can act on it without reading the log. The character count is then 0 and can be read
// without checking first whether the paper was indexed.
TEST(ReindexStage, HandsBackAFailedStepWhenThePaperFolderIsGone)
{
    TempFolder universe;
    rt::Runtime runtime(rt::Runtime::Options { 1, 2, {} });
    log::ScopedCapture capture;

    auto const result = reindex_stage_run(runtime, universe.path(), "gone");

    EXPECT_FALSE(result.indexed());
    EXPECT_EQ(result.fulltext_chars(), 0u);
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_EQ(result.failure->step, "reindex failed");
    EXPECT_EQ(result.failure->error, "paper folder not found: " + (universe.path() / "gone").string());
    auto const logged = capture.sink().find("reindex failed", events::kPipelineLogTarget);
    ASSERT_EQ(logged.size(), 1u);
    // Logged as an error, where a skipped compression is only a warning.
    EXPECT_EQ(logged[0].level, log::Level::Error);
    EXPECT_EQ(finish_stage_field(logged[0], "paper"), "gone");
    EXPECT_EQ(finish_stage_field(logged[0], "error"), result.failure->error);
}

} // namespace
} // namespace quorval::pipeline
