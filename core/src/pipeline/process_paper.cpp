/*
 * Brings one paper up to date by running a fixed chain of stages on the calling thread. A
 * ProcessPaperRun carries the facts that pass between stages: the paper's current id and paths,
 * the source folder found, whether the HTML page gave the text, and the reference list read from
 * it. Its methods each wrap one stage, report progress, and turn the result into counters and
 * recorded failures. The driver at the end decides which of them run, from the batch's switches,
 * the paper's ids and the cancel flag. The order matters, since later stages read what earlier
 * ones left in the run.
 */
#include "pipeline/process_paper.h"

#include "base/permits.h"
#include "base/runtime.h"
#include "events/event_sink.h"
#include "events/pipeline_log.h"
#include "events/pipeline_progress.h"
#include "fetch/crossref.h"
#include "fetch/openalex.h"
#include "pipeline/backfill.h"
#include "pipeline/crossref_stage.h"
#include "pipeline/finish_stages.h"
#include "pipeline/fulltext_stage.h"
#include "pipeline/openalex_record.h"
#include "pipeline/openalex_stage.h"
#include "pipeline/openreview_source.h"
#include "pipeline/redownload.h"
#include "pipeline/references_stage.h"
#include "pipeline/uuid_migration.h"
#include "tasks/task_registry.h"

#include <future>
#include <span>
#include <utility>

namespace quorval::pipeline {

namespace fs = std::filesystem;
namespace log_event = events::pipeline_log;
using events::PipelinePhase;

PaperJobClients make_paper_job_clients(std::optional<std::string_view> contact_email)
{
    // The OpenAlex client is built with an empty key; the batch's credentials reach the OpenAlex
    // stage separately, through `context.openalex`.
    return PaperJobClients {
        .pdf = net::HttpClient(),
        .arxiv_source = make_arxiv_source_client(contact_email),
        .arxiv_html = make_arxiv_html_client(contact_email),
        .crossref = fetch::crossref_http_client(contact_email),
        .openalex = fetch::openalex_http_client({ .api_key = {}, .polite_mailto = contact_email.value_or("") }),
    };
}

bool PaperJobContext::cancelled() const
{
    return task && task->is_cancelled();
}

namespace {

// Runs a stage that reports through a callback and waits for its answer. The
// job itself runs on the blocking pool, and so do these stages' own jobs; the
// pool grows a thread for them rather than queueing behind this one.
template <class T, class Start>
T process_paper_wait(Start&& start)
{
    // The promise lives in this frame and the callback holds it by reference, so `get()` must
    // block here until the value is set. A stage has to call back exactly once: without a call
    // this waits forever, and a second `set_value` throws.
    std::promise<T> promise;
    auto answer = promise.get_future();
    std::forward<Start>(start)([&promise](T value) { promise.set_value(std::move(value)); });
    return answer.get();
}

std::optional<fs::path> process_paper_optional_path(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    return fs::path(*text);
}

// One run's local facts that live across stages.
struct ProcessPaperRun {
    // A reference to the caller's record, so a new id, folder or PDF path set by a stage is seen
    // by the stages after it and by the caller.
    PaperRef& target;
    PaperJobContext const& context;
    PipelineCounts& counts;
    // Filled by whichever source stage succeeds; once set, it closes the OpenReview stage, and the
    // references stage receives it.
    std::optional<fs::path> source_folder;
    bool html_text_written = false;
    // Empty optional: no page was read, or references were not asked for. That differs from a page
    // that was read and listed none.
    std::optional<std::vector<fetch::ArxivHtmlReference>> html_references;

    rt::Runtime& runtime() const { return *context.services.runtime; }
    net::ServiceUrls const& urls() const { return *context.services.urls; }
    rt::KeyedLocks& folder_locks() const { return *context.services.paper_folder_locks; }
    // Built from `target` on each call rather than stored, because the UUID migration changes the
    // folder path in mid-run.
    fs::path folder() const { return fs::path(target.folder_path); }

    void progress(PipelinePhase phase) const
    {
        if (!context.sink)
            return;
        auto const completed = context.completed ? context.completed->load(std::memory_order_acquire) : 0;
        events::PaperProgressReporter(*context.sink, context.batch_id, target.id, context.total)(phase, completed);
    }

    // For stages whose error comes back as plain text: it is logged here and recorded under the
    // event's own step text. Stages that return a StageFailure go through `count_failure`, which
    // records without logging.
    void fail(events::PipelineLogEvent const& event, std::string const& error)
    {
        events::log_pipeline_event(event, { { "paper", target.id }, { "error", error } });
        record_step_failure(counts, target.id, event.failed_step, error);
    }

    void count_failure(std::optional<StageFailure> const& failure)
    {
        if (failure)
            record_step_failure(counts, target.id, failure->step, failure->error);
    }

    void migrate_to_uuid();
    void redownload();
    void arxiv_source();
    void openreview_source();
    void arxiv_html();
    void fulltext();
    void references();
    void crossref();
    void openalex();
    void backfill();
    void auto_tag();
    void compress();
    void reindex();
};

void ProcessPaperRun::migrate_to_uuid()
{
    auto outcome = migrate_paper_to_uuid_blocking(
        { context.services.paper_folder_locks, context.services.uuid_migrations }, target.id, folder(), context.root,
        process_paper_optional_path(target.pdf_path));
    // The move and the error are looked at separately, because an outcome can carry both.
    if (outcome.migration) {
        // The paper lives under its new id from here on, also when a later
        // part of the move failed: every following stage must find it there.
        auto const& migration = *outcome.migration;
        events::log_pipeline_event(log_event::kUuidMigrated, { { "old_id", migration.old_id },
            { "new_id", migration.new_id }, { "inbound_rewrites", migration.inbound_rewrites } });
        target.id = migration.new_id;
        target.folder_path = migration.folder.string();
        // Overwritten even when the migration gives no PDF, so that no path into the old folder is
        // left behind.
        target.pdf_path = migration.pdf_path ? std::optional(migration.pdf_path->string()) : std::nullopt;
        ++counts.papers_migrated_to_uuid;
    }
    // By now `target.id` is the new id if the paper moved, so the failure is recorded under the id
    // the paper can be found by.
    if (outcome.error)
        fail(log_event::kUuidMigrateFailed, *outcome.error);
}

void ProcessPaperRun::redownload()
{
    RedownloadAccess access { runtime(), urls(), context.clients.pdf, runtime().clock() };
    auto result = process_paper_wait<RedownloadResult>([&](auto done) {
        redownload_pdf_if_needed(target.id, folder(), process_paper_optional_path(target.pdf_path), target.arxiv_id,
            std::move(access), std::move(done));
    });
    if (!result) {
        fail(log_event::kRedownloadFailed, result.error());
        return;
    }
    // An empty path in a successful result means no new PDF was fetched; the old path then stays
    // and nothing is counted.
    if (*result) {
        target.pdf_path = (*result)->string();
        ++counts.pdfs_redownloaded;
    }
}

void ProcessPaperRun::arxiv_source()
{
    progress(PipelinePhase::ArxivSource);
    auto const& waiting = context.services.source_waiting;
    net::RetryWaiting const on_clock { .sleep = [this](std::chrono::milliseconds wait) {
                                          rt::sleep_on(runtime().clock(), wait);
                                          return true;
                                      },
        .now = {} };
    // Dereferences `arxiv_id` unchecked; the driver opens this stage only for a paper that has
    // one. The clock-based waiting is used only when the services bring no sleeper of their own.
    auto fetched = fetch_arxiv_source(
        *target.arxiv_id, folder(), context.clients.arxiv_source, urls(), waiting.sleep ? waiting : on_clock);
    // A failed fetch is logged but not added to `failures`. Like a missing archive, it leaves
    // `source_folder` empty, which lets the OpenReview stage have its turn.
    if (!fetched) {
        events::log_pipeline_event(log_event::kArxivSourceFetchFailed, { { "paper", target.id }, { "error", fetched.error() } });
        return;
    }
    if (!*fetched) {
        events::log_pipeline_event(log_event::kArxivSourceMissing, { { "paper", target.id } });
        return;
    }
    events::log_pipeline_event(log_event::kArxivSourceUnpacked, { { "paper", target.id }, { "arxiv_id", *target.arxiv_id } });
    ++counts.source_archives_downloaded;
    source_folder = std::move(*fetched);
}

void ProcessPaperRun::openreview_source()
{
    // Shares the arXiv stage's phase, so a run that tries both sources reports that phase twice.
    progress(PipelinePhase::ArxivSource);
    auto const& client = context.services.openreview;
    // Having no client ends the same way as having no usable attachment: logged as missing, not
    // counted as a failure.
    auto fetched = client ? fetch_openreview_source(*target.openreview_id, folder(), *client) : std::nullopt;
    if (!fetched) {
        events::log_pipeline_event(log_event::kOpenreviewSourceMissing, { { "paper", target.id } });
        return;
    }
    events::log_pipeline_event(log_event::kOpenreviewSourceUnpacked,
        { { "paper", target.id }, { "openreview_id", *target.openreview_id } });
    // The same counter as for an arXiv archive. This stage runs only while `source_folder` is
    // empty, so one run adds at most 1 between the two.
    ++counts.source_archives_downloaded;
    source_folder = std::move(*fetched);
}

void ProcessPaperRun::arxiv_html()
{
    progress(PipelinePhase::ArxivHtml);
    ArxivHtmlStageInput const input { target.id, folder(), *target.arxiv_id, context.options.text,
        context.options.references };
    auto result = run_arxiv_html_stage_blocking(input, context.clients.arxiv_html, urls());
    // Failure, outcome and page are examined independently: a page can count as used although no
    // text was written from it.
    count_failure(result.failure);
    if (result.outcome == ArxivHtmlOutcome::TextWritten) {
        html_text_written = true;
        ++counts.texts_extracted;
    }
    if (result.page_read()) {
        ++counts.arxiv_html_used;
        if (context.options.references)
            html_references = std::move(result.references);
    }
}

void ProcessPaperRun::fulltext()
{
    FulltextStageInput const input { target.id, folder(), process_paper_optional_path(target.pdf_path) };
    // Progress is handed over as a callback, so the stage and not this method decides when the
    // Text phase is announced.
    auto const result = run_fulltext_stage_blocking(input, [this] { progress(PipelinePhase::Text); });
    count_failure(result.failure);
    if (result.outcome == FulltextOutcome::Written)
        ++counts.texts_extracted;
}

void ProcessPaperRun::references()
{
    progress(PipelinePhase::References);
    ReferencesStageInput input { target.id, folder(), context.root, std::nullopt, source_folder, context.library };
    // The span only borrows the run's list, so the list must stay untouched until the stage has
    // returned.
    if (html_references)
        input.html_references = std::span<fetch::ArxivHtmlReference const>(*html_references);
    auto const result = run_references_stage_blocking(folder_locks(), input);
    add_references_stage_result(counts, target.id, result);
    // The page's list has been used; it is not kept for the retry.
    html_references.reset();
}

void ProcessPaperRun::crossref()
{
    progress(PipelinePhase::Crossref);
    auto const result = run_crossref_stage_blocking({ target.id, folder() }, context.clients.crossref, urls(), runtime().clock());
    count_failure(result.failure);
    if (result.outcome == CrossrefStageOutcome::Written)
        ++counts.crossref_fetched;
}

void ProcessPaperRun::openalex()
{
    progress(PipelinePhase::OpenAlex);
    // OpenAlex references are merged only when the batch also asked for the references step.
    OpenAlexStageInput const input { target.id, folder(),
        context.options.references ? MergeOpenAlexReferences::Yes : MergeOpenAlexReferences::No };
    // Without a batch-wide cache the run makes one that lasts for this call.
    std::shared_ptr<OpenAlexWorksCache> cache = context.openalex_cache;
    if (!cache)
        cache = std::make_shared<OpenAlexWorksCache>();
    auto const result = run_openalex_stage_blocking(folder_locks(), input, *cache, context.openalex,
        context.clients.openalex, urls());
    count_failure(result.failure);
    if (result.work_fetched)
        ++counts.openalex_fetched;
    counts.openalex_refs_merged += result.refs_merged;
}

void ProcessPaperRun::backfill()
{
    auto const filled = backfill_metadata(folder_locks(), folder(), target.id);
    if (!filled) {
        fail(log_event::kMetadataBackfillFailed, filled.error());
        return;
    }
    // A successful call that returns false is neither a failure nor a backfill, so it leaves the
    // counters alone.
    if (*filled)
        ++counts.metadata_backfilled;
}

void ProcessPaperRun::auto_tag()
{
    progress(PipelinePhase::AutoTag);
    auto const result = run_autotag_stage_blocking(folder_locks(), folder(), target.id, *context.known_tags);
    count_failure(result.failure);
    if (result.rewritten())
        ++counts.auto_tags_updated;
}

void ProcessPaperRun::compress()
{
    progress(PipelinePhase::Compress);
    auto* const permits = context.services.compress_permits;
    auto const result = process_paper_wait<CompressStageResult>([&](auto done) {
        run_compress_stage(runtime(), target.id, fs::path(*target.pdf_path), std::move(done), permits);
    });
    // A run that did not shrink the file adds nothing, neither to the savings nor to `failures`.
    if (result.shrank()) {
        ++counts.pdfs_compressed;
        counts.pdf_bytes_saved += result.bytes_saved;
    }
}

void ProcessPaperRun::reindex()
{
    progress(PipelinePhase::Reindex);
    auto const result = process_paper_wait<ReindexStageResult>(
        [&](auto done) { run_reindex_stage(runtime(), context.root, target.id, std::move(done)); });
    count_failure(result.failure);
    if (result.indexed()) {
        ++counts.sqlite_indexed;
        counts.sqlite_fulltext_chars += result.fulltext_chars();
    }
}

} // namespace

void process_paper_job_blocking(PaperRef& target, PaperJobContext const& context, PipelineCounts& counts)
{
    ProcessPaperRun run { target, context, counts, std::nullopt, false, std::nullopt };
    auto const& options = context.options;
    // Asked anew at each gate, so a cancel during one stage closes the gated stages after it but
    // does not interrupt the one running.
    auto const open = [&context] { return !context.cancelled(); };

    // These two come first and ignore the cancel flag: they settle the id, the folder and the PDF
    // path that the later stages work with.
    run.migrate_to_uuid();
    run.redownload();

    if (options.download_source && open() && target.arxiv_id)
        run.arxiv_source();
    // Covers a paper without an arXiv id as well as one whose arXiv fetch failed or found no
    // archive.
    if (options.download_source && open() && !run.source_folder && target.openreview_id)
        run.openreview_source();
    if (options.prefer_arxiv_html && (options.text || options.references) && target.arxiv_id && open())
        run.arxiv_html();
    // Only a page that really gave the text makes this stage unnecessary; a page read without text
    // still leads here.
    if (options.text && !run.html_text_written && open())
        run.fulltext();
    if (options.references && open())
        run.references();
    if (options.crossref && open())
        run.crossref();
    if (options.openalex && open())
        run.openalex();
    // The gate looks at the switches, not at the results, so the backfill runs once after both
    // lookups even if they failed.
    if ((options.crossref || options.openalex) && open())
        run.backfill();
    // Tags are cheap and local, so a cancelled batch still gets them.
    if (options.auto_tag && context.known_tags && !context.known_tags->empty())
        run.auto_tag();
    // Tests the path as it stands now, after the migration and the re-download may have changed
    // it.
    if (options.compress && open() && target.pdf_path)
        run.compress();
    // Has no gate: a cancelled run must still bring the index in line with what its earlier stages
    // wrote.
    run.reindex();
}

} // namespace quorval::pipeline
