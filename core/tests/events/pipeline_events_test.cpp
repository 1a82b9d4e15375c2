#include "base/log_output.h"
#include "events/capturing_event_sink.h"
#include "events/event_sink.h"
#include "events/pipeline_log.h"
#include "events/pipeline_progress.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

using namespace quorval;
using namespace quorval::events;

namespace {

struct PhaseCase {
    PipelinePhase phase;
    std::string_view name;
};
constexpr PhaseCase kPhaseCases[] = {
    { PipelinePhase::ArxivSource, "arxivSource" },
    { PipelinePhase::ArxivHtml, "arxivHtml" },
    { PipelinePhase::Text, "text" },
    { PipelinePhase::References, "references" },
    { PipelinePhase::Crossref, "crossref" },
    { PipelinePhase::OpenAlex, "openAlex" },
    { PipelinePhase::AutoTag, "autoTag" },
    { PipelinePhase::Compress, "compress" },
    { PipelinePhase::Reindex, "reindex" },
    { PipelinePhase::Externals, "externals" },
    { PipelinePhase::Done, "done" },
};

TEST(PipelineProgress, EveryPhaseTravelsUnderItsCamelCaseName)
{
    CapturingEventSink sink;
    std::string const paper = "p-1";
    PaperProgressReporter const report(sink, 7, paper, 5);
    for (auto const& c : kPhaseCases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        report(c.phase, 2);
        EXPECT_EQ(sink.texts("pipeline:progress"),
            std::vector<std::string> {
                R"({"batchId":7,"completed":2,"paperId":"p-1","phase":")" + std::string(c.name) + R"(","total":5})" });
    }
    EXPECT_EQ(static_cast<int>(PipelinePhase::ArxivSource), 0);
    EXPECT_EQ(static_cast<int>(PipelinePhase::Done), 10);
}

TEST(PipelineProgress, BatchReportsCarryANullPaperAndCompletedEqualToTotal)
{
    CapturingEventSink sink;
    emit_batch_progress(sink, 18446744073709551615ull, PipelinePhase::Externals, 3);
    emit_batch_progress(sink, 1, PipelinePhase::Done, 0);
    EXPECT_EQ(sink.texts("pipeline:progress"),
        (std::vector<std::string> {
            R"({"batchId":18446744073709551615,"completed":3,"paperId":null,"phase":"externals","total":3})",
            R"({"batchId":1,"completed":0,"paperId":null,"phase":"done","total":0})",
        }));
}

TEST(PipelineProgress, AReporterFollowsThePaperToItsNewId)
{
    CapturingEventSink sink;
    std::string paper = "2401.00001";
    PaperProgressReporter const report(sink, 1, paper, 2);
    report(PipelinePhase::ArxivSource, 0);
    paper = "0b6f7c1e-3f7a-4c55-9d0e-1f2a3b4c5d6e"; // Moved to a UUID folder.
    report(PipelinePhase::Reindex, 1);
    auto const payloads = sink.payloads("pipeline:progress");
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0]["paperId"], "2401.00001");
    EXPECT_EQ(payloads[1]["paperId"], "0b6f7c1e-3f7a-4c55-9d0e-1f2a3b4c5d6e");
    EXPECT_EQ(payloads[1]["completed"], 1);
}

} // namespace

// Payload types of the serialisation-failure tests; to_json must be found by
// argument-dependent lookup, as for the real payloads.
namespace events_test {
struct Unserializable {};
[[maybe_unused]] static quorval::Result<quorval::Json> to_json(Unserializable const&)
{
    return std::unexpected(std::string("key must be a string"));
}
struct Throwing {};
[[maybe_unused]] static quorval::Json to_json(Throwing const&)
{
    throw std::runtime_error("number out of range");
}
} // namespace events_test

namespace {

TEST(EmitCoreEvent, APayloadThatFailsToSerializeIsLoggedOnceAndNotSent)
{
    struct Case {
        std::function<void(EventSink&)> emit;
        std::string_view error;
    };
    Case const cases[] = {
        { [](EventSink& s) { emit_core_event(s, "migration:progress", events_test::Unserializable {}); },
            "key must be a string" },
        { [](EventSink& s) { emit_core_event(s, "migration:progress", events_test::Throwing {}); },
            "number out of range" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        log::ScopedCapture capture;
        CapturingEventSink sink;
        c.emit(sink);
        EXPECT_TRUE(sink.events().empty());
        auto const records = capture.sink().records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Error);
        EXPECT_EQ(records[0].message, "event payload failed to serialize");
        EXPECT_EQ(records[0].fields,
            (std::vector<log::Field> { { "event", "migration:progress" }, { "error", c.error } }));
    }
}

TEST(PipelineLog, RecordsGoOutUnderThePipelineTargetWithTheirLevel)
{
    log::ScopedCapture capture;
    log_pipeline_event(pipeline_log::kDocumentTextExtractFailed, { { "paper", "p" }, { "error", "no text" } });
    log_pipeline_event(pipeline_log::kArxivSourceMissing, { { "paper", "p" } });
    auto const records = capture.sink().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "orvantis_core::pipeline");
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].message, "document text extract failed");
    EXPECT_EQ(records[1].level, log::Level::Debug);
    EXPECT_EQ(records[1].message, "arxiv-src: no source archive available");

    // A document's text failure counts under the PDF text step's name; a
    // missing source archive is no failure at all.
    EXPECT_EQ(pipeline_log::kDocumentTextExtractFailed.failed_step, "fulltext extract failed");
    EXPECT_FALSE(pipeline_log::kArxivSourceMissing.counted());
    EXPECT_EQ(pipeline_log::kConnectionsRebuildFailed.failed_step, "connections rebuild failed");
    EXPECT_FALSE(pipeline_log::kLibrarySnapshotFailed.counted());
}

TEST(PipelineLog, RenameErrorsNameBothPathsAndKeepTheCause)
{
    EXPECT_EQ(rename_error("/u/a b", "/u/c", "No such file or directory (os error 2)"),
        "rename /u/a b \u2192 /u/c: No such file or directory (os error 2)");
    EXPECT_EQ(rename_pdf_error("/u/p/x.pdf", "/u/q/x.pdf", "Permission denied (os error 13)"),
        "rename pdf /u/p/x.pdf \u2192 /u/q/x.pdf: Permission denied (os error 13)");
    EXPECT_EQ(metadata_backfill_write_error("Disk full"), "metadata.yaml backfill write: Disk full");
}

} // namespace
