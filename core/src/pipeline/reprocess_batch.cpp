/*
 * Runs a batch of paper jobs and waits until the last one has ended. Targets are settled first,
 * from the index and from the folders on disk, so that a folder gets one job at most. Each target
 * then becomes a PaperTicket that waits for a permit, runs on the blocking pool, is retried once
 * if steps failed, and reports its end from its destructor. The tickets share one
 * ReprocessBatchState, which holds the job context, the permits, the totals and the count of ended
 * papers. reprocess_batch must fill the context before it hands out the first ticket, because jobs
 * may start reading it at once. Connections are rebuilt only after all tickets have ended.
 */
#include "pipeline/reprocess_batch.h"

#include "base/check.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/permits.h"
#include "base/read_file.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "db/connections.h"
#include "db/index_db.h"
#include "events/event_sink.h"
#include "events/pipeline_log.h"
#include "events/pipeline_progress.h"
#include "pipeline/connection_rebuild.h"
#include "pipeline/index_activity.h"
#include "pipeline/openalex_record.h"
#include "records/identifiers.h"
#include "records/metadata_yaml.h"
#include "tasks/task_registry.h"
#include "universe/universe_settings.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

namespace quorval::pipeline {

namespace fs = std::filesystem;
namespace log_event = events::pipeline_log;

/// The registry file is small; anything this large is not one.
static constexpr std::uint64_t kTagRegistryMaxBytes = 16ull << 20;

Json reprocess_result_to_json(ReprocessResult const& result)
{
    Json out = Json::object();
    out["batchId"] = result.batch_id;
    out["processed"] = result.processed;
    out["counts"] = pipeline_counts_to_json(result.counts);
    return out;
}

std::uint64_t take_pipeline_batch_id()
{
    constinit static std::atomic<std::uint64_t> next { 1 };
    // Ids start at 1 and are unique within the process. Relaxed order is enough, since nothing
    // else is published through the counter.
    return next.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Finding the papers

// The arXiv id a folder's record names: `arxiv_id` as written; else `id`, but
// only when it is an arXiv id itself (a paper's UUID must never be asked for
// at arXiv); nothing otherwise.
static std::optional<std::string> reprocess_record_arxiv_id(yaml::Node const& record)
{
    if (!record.is_mapping())
        return std::nullopt;
    auto const string_value = [](yaml::Node const* node) -> std::optional<std::string> {
        if (node == nullptr || yaml::scalar_type(*node) != yaml::ScalarType::String)
            return std::nullopt;
        return node->text();
    };
    // A present `arxiv_id` settles the matter even when it is not a string: the result is then
    // nothing, and `id` is not tried.
    if (auto const* arxiv = record.find("arxiv_id"))
        return string_value(arxiv);
    auto id = string_value(record.find("id"));
    // The extraction must give back the whole id. For "2301.01234" it has to return exactly that;
    // an id that merely contains an arXiv id fails the comparison.
    if (id && records::extract_arxiv_id(*id) == *id)
        return id;
    return std::nullopt;
}

std::optional<PaperRef> find_paper_folder_on_disk(fs::path const& root, std::string_view name)
{
    // Checked before the path is built, so a name with a separator or ".." cannot lead out of the
    // root.
    if (!records::paper_id_is_folder_name(name))
        return std::nullopt;
    auto const folder = root / fs::path(std::string(name));
    std::error_code error;
    // A link would let the job's writes land outside the universe.
    if (fs::symlink_status(folder, error).type() != fs::file_type::directory)
        return std::nullopt;
    auto const metadata = folder / "metadata.yaml";
    // Only a folder with a metadata file counts as a paper; a file that cannot be examined is
    // treated as absent.
    if (!fs::exists(metadata, error) || error)
        return std::nullopt;

    std::optional<yaml::Node> record;
    // A record that cannot be read or parsed does not lose the paper: it is still returned, with
    // the arXiv id taken from the folder name if it has one and without an OpenReview id.
    if (auto text = files::read_file(metadata); text && *text) {
        if (auto parsed = yaml::parse(**text))
            record = std::move(*parsed);
    }

    PaperRef target;
    target.id = std::string(name);
    target.folder_path = folder.string();
    target.pdf_path = first_pdf_in_folder(folder);
    target.arxiv_id = record ? reprocess_record_arxiv_id(*record) : std::nullopt;
    // The folder name is the last resort, so an id in the record wins over a different one in the
    // name.
    if (!target.arxiv_id)
        target.arxiv_id = records::extract_arxiv_id(name);
    if (record && record->is_mapping()) {
        auto const* openreview = record->find("openreview_id");
        if (openreview != nullptr && yaml::scalar_type(*openreview) == yaml::ScalarType::String)
            target.openreview_id = openreview->text();
    }
    return target;
}

std::vector<std::string> read_known_tag_names(fs::path const& root)
{
    // Every failure from here on gives an empty list and not an error, so a missing or damaged
    // registry does not stop the batch.
    auto const path = root / ".orvantis" / "tag-registry.json";
    std::error_code error;
    auto const size = fs::file_size(path, error);
    // The size is looked up before reading, so an oversized file never gets into memory. The limit
    // is 16777216 bytes, and a file of exactly that size is still read.
    if (error || size > kTagRegistryMaxBytes)
        return {};
    auto text = files::read_file(path);
    if (!text || !*text)
        return {};
    // Parsing without exceptions yields a discarded value for bad JSON; that is not an object, so
    // the next check covers it too.
    auto const registry = Json::parse(**text, nullptr, false);
    if (!registry.is_object())
        return {};

    // The set sorts the names and drops duplicates after trimming: " ml " in one list and "ml" in
    // another become one name.
    std::set<std::string> names;
    auto const add = [&names](Json const& value) {
        if (!value.is_string())
            return;
        auto const name = trim_unicode_white_space(value.get_ref<std::string const&>());
        if (!name.empty())
            names.emplace(name);
    };
    if (auto const tags = registry.find("tags"); tags != registry.end() && tags->is_array())
        std::ranges::for_each(*tags, add);
    // Tags listed only under a paper count as known too.
    if (auto const papers = registry.find("papers"); papers != registry.end() && papers->is_object()) {
        for (auto const& [paper, list] : papers->items()) {
            if (list.is_array())
                std::ranges::for_each(list, add);
        }
    }
    return { names.begin(), names.end() };
}

namespace {

// The targets of a batch, each folder once and each directly in the root.
class ReprocessTargets {
public:
    explicit ReprocessTargets(fs::path root)
        : m_root(std::move(root))
    {
    }

    // False when the folder is elsewhere or already has a job.
    bool add(PaperRef target)
    {
        auto const folder = fs::path(target.folder_path);
        if (!paper_folder_is_direct_child(folder, m_root)) {
            log::warn(events::kPipelineLogTarget, "reprocess: paper folder is not directly in the universe root; skipped",
                { { "paper", target.id }, { "folder", target.folder_path } });
            return false;
        }
        // A second id of a folder that already has a job is found, not
        // missing: it just gets no second job.
        m_ids.insert(target.id);
        // Compared in normalized form, so two spellings of one path count as the same folder and
        // two jobs never work in it at once.
        if (!m_folders.insert(normal_folder_path(folder).string()).second)
            return false;
        m_list.push_back(std::move(target));
        return true;
    }

    // True also for an id whose folder was already taken by another id, but not for one whose
    // folder was refused as lying elsewhere.
    bool has_id(std::string const& id) const { return m_ids.contains(id); }
    std::vector<PaperRef>& list() { return m_list; }

private:
    fs::path m_root;
    std::unordered_set<std::string> m_folders;
    std::unordered_set<std::string> m_ids;
    std::vector<PaperRef> m_list;
};

Result<std::shared_ptr<db::IndexDb>> reprocess_open_index(fs::path const& root)
{
    auto db = db::open_index_db(root);
    if (!db)
        return std::unexpected(db.error().text());
    return std::move(*db);
}

Result<std::vector<PaperRef>> reprocess_selected_targets(fs::path const& root, std::vector<std::string> const& ids,
    bool text)
{
    // All ids are checked before the index is opened, so one bad id refuses the whole selection
    // before any work begins.
    for (auto const& id : ids) {
        if (!records::paper_id_is_folder_name(id))
            return std::unexpected("invalid paper id: " + json::quoted_for_message(id)
                + " (a paper id is one folder name directly in the universe root)");
    }
    auto const index = QV_TRY(reprocess_open_index(root));
    auto rows = lookup_papers_by_id(*index, ids);
    if (!rows)
        return std::unexpected(rows.error().text());

    ReprocessTargets targets(root);
    for (auto& row : *rows) {
        // A row may lack a PDF that lies in the folder by now, so the folder is asked before the
        // paper counts as having none.
        if (!row.pdf_path)
            row.pdf_path = first_pdf_in_folder(fs::path(row.folder_path));
        // The answer is not needed: a row refused for its location leaves its id unknown to
        // has_id, and the loop below then looks for the folder in the root.
        targets.add(std::move(row));
    }
    std::vector<std::string> missing;
    for (auto const& id : ids) {
        if (targets.has_id(id))
            continue;
        // A folder found here either gets its job now or has one already
        // under another id; either way it is not missing.
        if (auto found = find_paper_folder_on_disk(root, id)) {
            targets.add(std::move(*found));
            continue;
        }
        // An id given twice is named once in the message.
        if (std::ranges::find(missing, id) == missing.end())
            missing.push_back(id);
    }
    // One missing paper fails the whole selection; nothing has been started at this point.
    if (!missing.empty()) {
        std::string joined;
        for (auto const& id : missing)
            joined += (joined.empty() ? "" : ", ") + id;
        return std::unexpected("Paper(s) not found on disk or in the SQLite index: " + joined
            + ". Check that the paper folder exists under the workspace root.");
    }

    // Only a note in the log: papers without a PDF keep their place in the batch, since other
    // steps may still apply to them.
    if (text) {
        std::string without_pdf;
        for (auto const& target : targets.list()) {
            if (!target.pdf_path)
                without_pdf += (without_pdf.empty() ? "" : ", ") + target.id;
        }
        if (!without_pdf.empty())
            events::log_pipeline_event(log_event::kTextWithoutPdf, { { "papers", without_pdf } });
    }
    // list() returns a reference, so the move has to be spelled out; `targets` is not used again.
    return std::move(targets.list());
}

Result<std::vector<PaperRef>> reprocess_all_targets(fs::path const& root)
{
    auto const index = QV_TRY(reprocess_open_index(root));
    auto indexed = load_all_paper_refs(*index);
    if (!indexed)
        return std::unexpected(indexed.error().text());

    std::error_code error;
    fs::directory_iterator entries(root, error);
    if (error)
        return std::unexpected("read workspace root: " + os_error_text(error));

    ReprocessTargets targets(root);
    std::unordered_set<std::string> noted;
    // Folders on disk come first, then index rows that no folder accounted for. With folders a and
    // b on disk and rows b and c in the index, a is read from disk, b uses its row, and c is added
    // by the second loop. If the walk breaks off, indexed papers it did not reach still come in
    // that way.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        std::error_code type_error;
        // Not followed: a linked folder may lie anywhere.
        auto const type = entries->symlink_status(type_error).type();
        // Names with a leading dot are skipped, which keeps the ".orvantis" folder out of the
        // papers.
        auto const name = entries->path().filename().string();
        if (type_error || type != fs::file_type::directory || name.starts_with('.'))
            continue;
        std::error_code exists_error;
        if (!fs::exists(entries->path() / "metadata.yaml", exists_error) || exists_error)
            continue;
        // Noted before the paper is added, whatever add() answers, so the second loop does not
        // offer the same row again.
        noted.insert(name);
        if (auto const row = indexed->find(name); row != indexed->end())
            targets.add(row->second);
        else if (auto found = find_paper_folder_on_disk(root, name))
            targets.add(std::move(*found));
    }
    for (auto& [id, row] : *indexed) {
        if (!noted.contains(id))
            targets.add(std::move(row));
    }
    return std::move(targets.list());
}

// Everything the jobs of one batch share.
struct ReprocessBatchState {
    explicit ReprocessBatchState(unsigned concurrency)
        : permits(concurrency)
    {
    }

    // Filled by reprocess_batch before the first ticket exists and handed to jobs as const;
    // changing it later would race with running jobs.
    PaperJobContext context;
    // Runs in place of process_paper_job_blocking when set; may be empty.
    std::function<void(PaperRef&, PaperJobContext const&, PipelineCounts&)> job;
    rt::Permits permits;
    // Shared with the context, so jobs can see how many papers are finished. It grows only in
    // reprocess_finish_paper, under `totals_mutex`.
    std::shared_ptr<std::atomic<std::uint64_t>> completed = std::make_shared<std::atomic<std::uint64_t>>(0);

    std::mutex totals_mutex;
    PipelineCounts totals;

    // Guards `ended`, which differs from `completed`: a skipped or dropped paper ends without
    // being completed. The batch waits for this count, or a cancelled run would never return.
    std::mutex ended_mutex;
    std::condition_variable ended_changed;
    std::size_t ended = 0;

    rt::Runtime& runtime() const { return *context.services.runtime; }
};

// One paper's way through the batch. Whatever becomes of it, also when the
// runtime drops one of its steps unrun, its permit goes back and the batch
// learns that it ended exactly once: the ticket's destructor sees to both.
class PaperTicket {
public:
    PaperTicket(std::shared_ptr<ReprocessBatchState> state, PaperRef paper)
        : m_state(std::move(state))
        , m_paper(std::move(paper))
    {
    }
    // Moving empties the source's state pointer, and the destructor does nothing without one. That
    // is what keeps the end of a paper to exactly one report, however many closures the ticket
    // passes through.
    PaperTicket(PaperTicket&&) = default;
    // Assigning over a live ticket would replace its state without running the destructor, and
    // that paper's end would be lost.
    PaperTicket& operator=(PaperTicket&&) = delete;
    ~PaperTicket()
    {
        // Must come before the permit check: a move copies `m_holds_permit`, so an emptied ticket
        // can still have it set.
        if (!m_state)
            return;
        // The permit goes back before the end is counted, so once `ended` reaches the total no
        // ticket still holds one.
        if (m_holds_permit)
            m_state->permits.release();
        {
            std::lock_guard const lock(m_state->ended_mutex);
            ++m_state->ended;
        }
        // The state is still alive here even if the waiting batch returns at once, because
        // `m_state` is released only after this body.
        m_state->ended_changed.notify_all();
    }

    ReprocessBatchState& state() const { return *m_state; }
    PaperRef& paper() { return m_paper; }
    void hold_permit() { m_holds_permit = true; }

private:
    std::shared_ptr<ReprocessBatchState> m_state;
    PaperRef m_paper;
    // False while the ticket waits in the queue, so one destroyed there does not release a permit
    // it never got.
    bool m_holds_permit = false;
};

PipelineCounts reprocess_run_job(PaperTicket& ticket)
{
    // Each run starts from zero, which lets the two runs of a paper be compared and one of them
    // discarded.
    PipelineCounts counts;
    auto const& state = ticket.state();
    if (state.job)
        state.job(ticket.paper(), state.context, counts);
    else
        process_paper_job_blocking(ticket.paper(), state.context, counts);
    return counts;
}

void reprocess_finish_paper(PaperTicket& ticket, PipelineCounts const& kept)
{
    auto& state = ticket.state();
    // Counted and reported under one lock: two papers finishing together
    // would otherwise report out of order and leave the task at n-1 of n.
    std::lock_guard const lock(state.totals_mutex);
    auto const completed = state.completed->fetch_add(1, std::memory_order_acq_rel) + 1;
    // Skipped papers never get here, so a cancelled batch can end with its progress below the
    // total.
    if (state.context.task)
        state.context.task->set_progress(completed, state.context.total);
    add_paper_counts(state.totals, kept);
}

void reprocess_second_run(PaperTicket ticket, PipelineCounts first)
{
    events::log_pipeline_event(log_event::kPaperRetry,
        { { "paper", ticket.paper().id }, { "failures", first.failures } });
    auto second = reprocess_run_job(ticket);
    // One run is kept whole and the two are never added, so nothing is counted twice. Failures of
    // 3 then 2 keep the second run; 2 then 2 keep the first, because a tie is no improvement.
    reprocess_finish_paper(ticket, second.failures < first.failures ? second : first);
}

void reprocess_first_run(PaperTicket ticket)
{
    auto first = reprocess_run_job(ticket);
    // Refers to the shared state and not to the ticket, so it stays valid when the ticket is moved
    // into the closure below.
    auto& state = ticket.state();
    // After a cancel the first run's counts are kept as they are, failures included, and no retry
    // is scheduled.
    if (first.failures == 0 || state.context.cancelled()) {
        reprocess_finish_paper(ticket, first);
        return;
    }
    // The permit stays held through the pause, so the batch never has more
    // papers in flight than its concurrency.
    auto& runtime = state.runtime();
    // The timer only passes the work on: the second run blocks, so it belongs on the blocking pool
    // and not in the timer's callback. The ticket moves through both closures and keeps the shared
    // state alive meanwhile.
    runtime.call_after(kPaperRetryPause,
        [&runtime, ticket = std::move(ticket), first = std::move(first)]() mutable {
            runtime.spawn_blocking([ticket = std::move(ticket), first = std::move(first)]() mutable {
                reprocess_second_run(std::move(ticket), std::move(first));
            });
        });
}

// Waits for a permit without holding a thread, then runs the paper's job on
// the blocking pool. A paper whose permit comes after a cancel is skipped
// without being counted.
void run_paper_with_retry(std::shared_ptr<ReprocessBatchState> const& state, PaperRef paper)
{
    auto& permits = state->permits;
    // The ticket exists before the permit is asked for, so a request dropped while waiting still
    // reports the end of its paper.
    permits.acquire([ticket = PaperTicket(state, std::move(paper))]() mutable {
        // From here on the destructor owes a release, so this must precede every way out of the
        // grant.
        ticket.hold_permit();
        auto& state = ticket.state();
        if (state.context.cancelled()) {
            // Dropped on a worker, not here: handing the permit on from
            // inside this grant would nest one call per skipped paper.
            state.runtime().spawn([ticket = std::move(ticket)] {});
            return;
        }
        state.runtime().spawn_blocking(
            [ticket = std::move(ticket)]() mutable { reprocess_first_run(std::move(ticket)); });
    });
}

std::string reprocess_task_label(std::uint64_t papers)
{
    return "Reprocessing " + std::to_string(papers) + " paper" + (papers == 1 ? "" : "s");
}

bool reprocess_any_step(ReprocessBatchArgs const& args)
{
    // The rebuild of the externals counts as a step of its own, so a batch that asks for nothing
    // else still goes through the full run.
    auto const& o = args.options;
    return o.text || o.references || o.crossref || o.openalex || o.auto_tag || o.download_source || o.compress
        || args.rebuild_externals;
}

std::shared_ptr<db::LibraryCanonMap const> reprocess_library_snapshot(fs::path const& root)
{
    auto index = db::open_index_db(root);
    // Opening and loading share one result, so both failures end in the same log record.
    auto map = index ? db::load_library_canon_map(**index) : std::unexpected(index.error());
    if (!map) {
        events::log_pipeline_event(log_event::kLibrarySnapshotFailed, { { "error", map.error().text() } });
        // The batch goes on without a snapshot; the references stage then leaves the connections
        // alone instead of matching against nothing.
        return nullptr;
    }
    return std::move(*map);
}

} // namespace

Result<ReprocessResult> reprocess_batch(ReprocessBatchArgs const& args, ReprocessEnvironment const& environment)
{
    // Clamped before the cast: 0 becomes 1, since no paper could start without a permit, and
    // 4294967296 becomes the maximum, where a cast to 32 bits first would have made it 0.
    auto const concurrency = static_cast<unsigned>(std::clamp<std::uint64_t>(args.concurrency, 1, kMaxBatchConcurrency));
    fs::path const root(args.root_path);

    // An empty list means the same as no list: every paper.
    bool const selected = args.paper_ids && !args.paper_ids->empty();
    // Settled before the task starts, so a bad selection returns its error without a task ever
    // having been started.
    auto targets = QV_TRY(selected ? reprocess_selected_targets(root, *args.paper_ids, args.options.text)
                                   : reprocess_all_targets(root));
    std::uint64_t const total = targets.size();
    auto const batch_id = take_pipeline_batch_id();
    // With nothing to do, the papers found are reported as processed with zero counts, and no task
    // is started.
    if (!reprocess_any_step(args))
        return ReprocessResult { batch_id, total, {} };

    auto meta = std::make_shared<Json const>(Json { { "batchId", batch_id } });
    auto guard = environment.tasks->start_task(
        { std::string(kReprocessTaskKind), reprocess_task_label(total), root.string(), std::move(meta), true },
        environment.sink);

    // Held through the jobs and the rebuild, so the index work stays registered for the whole time
    // it is going on.
    std::optional<IndexWorkGuard> registration;
    if (args.rebuild_externals) {
        QV_CHECK(environment.activity != nullptr, "a batch that rebuilds the externals registers with the index activity");
        auto registered = begin_index_work(*environment.activity, root, IndexWork::ReprocessBatch);
        // The task is already running by now, so a refusal has to end it as failed as well as
        // return the error.
        if (!registered) {
            fail_task(std::move(guard), registered.error());
            return std::unexpected(registered.error());
        }
        registration.emplace(std::move(*registered));
    }

    auto state = std::make_shared<ReprocessBatchState>(concurrency);
    auto& context = state->context;
    context.root = root;
    context.options = args.options;
    context.task = guard.shared();
    context.sink = environment.sink;
    context.batch_id = batch_id;
    context.completed = state->completed;
    context.total = total;
    context.services = environment.services;
    state->job = environment.job;
    // Read once for the whole batch; tags added to the registry by other means during the run are
    // not seen by its jobs.
    if (args.options.auto_tag)
        context.known_tags = std::make_shared<std::vector<std::string> const>(read_known_tag_names(root));
    context.openalex_cache = std::make_shared<OpenAlexWorksCache>();
    auto const settings = environment.credentials
        ? universe::load_universe_settings_blocking(*environment.credentials, root)
        : universe::universe_settings_default();
    context.openalex = settings.openalex;
    // An address of nothing but white space counts as none, so the clients are built without a
    // contact.
    auto const contact = trim_unicode_white_space(settings.openalex.polite_mailto);
    context.clients = make_paper_job_clients(contact.empty() ? std::nullopt : std::optional<std::string_view>(contact));
    // Taken once, before the first job, so all papers are matched against the same picture of the
    // library.
    context.library = reprocess_library_snapshot(root);

    // The targets are moved away here, which is why `total` was taken earlier.
    for (auto& target : targets)
        run_paper_with_retry(state, std::move(target));
    {
        std::unique_lock lock(state->ended_mutex);
        // Blocks the calling thread, so do not call this where the jobs need that thread to
        // proceed. With no papers, 0 equals 0 and it returns at once. The check runs under the
        // lock the tickets count under, so no wake-up is missed.
        state->ended_changed.wait(lock, [&] { return state->ended == total; });
    }

    auto const announce = [&](events::PipelinePhase phase) {
        if (environment.sink)
            events::emit_batch_progress(*environment.sink, batch_id, phase, total);
    };
    if (args.rebuild_externals) {
        if (guard.is_cancelled()) {
            // After a cancel the rebuild is left out and the connections are marked stale instead,
            // so the need for it is recorded. A failure to mark is only logged.
            if (auto stale = db::mark_connections_stale(root); !stale)
                events::log_pipeline_event(log_event::kMarkStaleFailed, { { "error", stale.error().text() } });
        } else {
            announce(events::PipelinePhase::Externals);
            auto const& clock = environment.services.runtime->clock();
            auto rebuilt = rebuild_connections_from_disk(root, clock);
            std::lock_guard const lock(state->totals_mutex);
            if (rebuilt) {
                state->totals.externals_tracked = rebuilt->externals_tracked;
            } else {
                auto const error = rebuilt.error().text();
                events::log_pipeline_event(log_event::kConnectionsRebuildFailed, { { "error", error } });
                // Recorded without a paper, as the rebuild belongs to the batch as a whole. The
                // batch still returns its result, with this failure among the counts.
                record_step_failure(state->totals, std::nullopt, log_event::kConnectionsRebuildFailed.failed_step,
                    error);
            }
        }
    }

    PipelineCounts totals;
    {
        std::lock_guard const lock(state->totals_mutex);
        totals = state->totals;
    }
    announce(events::PipelinePhase::Done);
    // Released before the task completes, so whoever starts index work on seeing the completion
    // does not run into this batch's own registration.
    registration.reset();
    complete_task(std::move(guard));
    return ReprocessResult { batch_id, total, std::move(totals) };
}

} // namespace quorval::pipeline
