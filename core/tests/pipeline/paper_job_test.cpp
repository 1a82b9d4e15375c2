/*
 * Checks the plain data around a paper job: decoding the reprocess options from JSON, and
 * collecting counts and step failures into a batch total that is written back as JSON. Failures
 * are kept twice, as a full count and as a list with an upper bound, so the two can differ. The
 * tests use 25 failures to go past that bound.
 */
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/json_write.h"
#include "pipeline/paper_job.h"

#include <limits>

using namespace quorval;
using namespace quorval::pipeline;

namespace {

TEST(ReprocessOptions, AbsentKeysTakeTheirDefaultsAndWrongValuesAreRefused)
{
    struct Case {
        std::string_view json;
        // Empty means the input must be refused, with an error containing the text below.
        std::optional<ReprocessOptions> want;
        std::string_view error;
    };
    ReprocessOptions some;
    some.text = true;
    some.auto_tag = true;
    some.prefer_arxiv_html = false;
    some.download_source = true;
    // An unknown key is ignored, but the number 1 is not taken as true. A repeated key passes the
    // parser, so it is the decoding step that has to refuse it.
    Case const cases[] = {
        { "{}", ReprocessOptions {}, "" },
        { R"({"text":true,"autoTag":true,"preferArxivHtml":false,"downloadSource":true,"unknown":3})", some, "" },
        { R"({"text":1})", std::nullopt, "invalid type: integer `1`, expected a boolean" },
        { R"({"crossref":true,"crossref":false})", std::nullopt, "duplicate field `crossref`" },
    };
    for (auto const& c : cases) {
        auto const parsed = json::parse(c.json);
        ASSERT_TRUE(parsed.has_value()) << c.json;
        auto const options = json::decode<ReprocessOptions>(*parsed);
        if (c.want) {
            ASSERT_TRUE(options.has_value()) << c.json << ": " << options.error();
            EXPECT_EQ(*options, *c.want) << c.json;
        } else {
            ASSERT_FALSE(options.has_value()) << c.json;
            EXPECT_NE(options.error().find(c.error), std::string::npos) << c.json << ": " << options.error();
        }
    }
}

TEST(PipelineCounts, FailedStepsAreAllCountedButTwentyListed)
{
    PipelineCounts counts;
    for (int i = 0; i < 25; ++i) {
        // The first failure belongs to no paper, which also lets the check below tell that the
        // earliest entries are the ones kept.
        record_step_failure(counts, i == 0 ? std::nullopt : std::optional<std::string_view>("p1"), "reindex failed",
            "disk full");
    }
    EXPECT_EQ(counts.failures, 25u);
    ASSERT_EQ(counts.failure_details.size(), kMaxFailureDetails);
    EXPECT_EQ(counts.failure_details[0], (StepFailure { std::nullopt, "reindex failed", "disk full" }));
    EXPECT_EQ(counts.failure_details[1].paper_id, "p1");
}

TEST(PipelineCounts, PapersAddUpIntoTheBatchExceptTheExternals)
{
    PipelineCounts totals;
    totals.externals_tracked = 7;
    PipelineCounts paper;
    paper.texts_extracted = 1;
    paper.externals_tracked = 100;
    paper.pdf_bytes_saved = 4096;
    // The first addition brings the total to the maximum; the next 24 must leave it there instead
    // of wrapping round.
    paper.sqlite_fulltext_chars = std::numeric_limits<std::uint64_t>::max();
    record_step_failure(paper, "a", "auto-tag failed", "x");

    for (int i = 0; i < 25; ++i) {
        add_paper_counts(totals, paper);
    }
    EXPECT_EQ(totals.texts_extracted, 25u);
    EXPECT_EQ(totals.pdf_bytes_saved, 25u * 4096);
    // The batch keeps its own 7: adding the paper's 100 on each of the 25 rounds would have given
    // 2507.
    EXPECT_EQ(totals.externals_tracked, 7u);
    EXPECT_EQ(totals.sqlite_fulltext_chars, std::numeric_limits<std::uint64_t>::max());
    // Each round adds one failure, so the count reaches 25 while the merged list stops at its
    // bound.
    EXPECT_EQ(totals.failures, 25u);
    EXPECT_EQ(totals.failure_details.size(), kMaxFailureDetails);
}

TEST(PipelineCounts, JsonHasEveryKeyInTheAnswersOrder)
{
    PipelineCounts counts;
    counts.bib_entries_linked = 3;
    counts.pdfs_redownloaded = 1;
    record_step_failure(counts, "p", "crossref fetch failed", "timeout");
    // Compared as exact text, so key order matters and counts of zero must still be written.
    EXPECT_EQ(json::to_compact(pipeline_counts_to_json(counts)),
        R"({"textsExtracted":0,"figuresExtracted":0,"referencesParsed":0,"crossrefFetched":0,"openalexFetched":0,)"
        R"("metadataBackfilled":0,"autoTagsUpdated":0,"externalsTracked":0,"sqliteIndexed":0,"sqliteFulltextChars":0,)"
        R"("arxivHtmlUsed":0,"sourceArchivesDownloaded":0,"sourceFiguresUsed":0,"bibEntriesParsed":0,)"
        R"("bibEntriesLinked":3,"bibEntriesUnmatched":0,"bibEntriesSkipped":0,"openalexRefsMerged":0,"failures":1,)"
        R"("failureDetails":[{"paperId":"p","step":"crossref fetch failed","error":"timeout"}],)"
        R"("papersMigratedToUuid":0,"pdfsRedownloaded":1,"pdfsCompressed":0,"pdfBytesSaved":0})");
}

} // namespace
