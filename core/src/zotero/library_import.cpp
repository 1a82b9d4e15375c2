/*
 * Runs one import of a whole Zotero library into a universe folder and turns its results into
 * JSON. A run starts a task, takes the root's busy lock, reads the library, loads the duplicate
 * index and existing links, and then handles the items one by one. Each paper made or matched goes
 * back into the index, so later items can match it. Collections come last, as they need the
 * item-to-paper map filled by the item loop. An error before that loop ends the run with a failure
 * summary, while a cancel inside it keeps what was done.
 */
#include "zotero/library_import.h"

#include "base/keyed_lock.h"
#include "base/log.h"
#include "pipeline/reprocess_batch.h"
#include "zotero/profiles.h"
#include "tasks/task_registry.h"
#include "zotero/dedup_index.h"
#include "zotero/item_import.h"
#include "zotero/local_sqlite.h"
#include "zotero/model.h"
#include "zotero/paper_links.h"
#include "zotero/web.h"
#include "zotero/web_send.h"

#include <unordered_map>
#include <utility>

namespace quorval::zotero {

namespace fs = std::filesystem;

static constexpr std::string_view kLibraryImportLog = "orvantis_lib::zotero::library_import";

// An absent text becomes an explicit null, so the key is present either way.
static Json optional_text_json(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

Json zotero_failure_json(ZoteroFailure const& failure)
{
    Json json = Json::object();
    json["key"] = failure.key;
    json["title"] = optional_text_json(failure.title);
    json["reason"] = failure.reason;
    return json;
}

Json zotero_synced_collection_json(ZoteroSyncedCollection const& collection)
{
    Json json = Json::object();
    json["key"] = collection.key;
    json["parentKey"] = optional_text_json(collection.parent_key);
    json["title"] = collection.title;
    json["paperIds"] = collection.paper_ids;
    return json;
}

Json zotero_import_summary_json(ZoteroImportSummary const& summary)
{
    Json json = Json::object();
    json["ok"] = summary.ok;
    json["error"] = optional_text_json(summary.error);
    json["batchId"] = summary.batch_id;
    json["totalItems"] = summary.total_items;
    json["imported"] = summary.imported;
    json["skippedExisting"] = summary.skipped_existing;
    json["failed"] = summary.failed;
    json["pdfsDownloaded"] = summary.pdfs_downloaded;
    json["filesImported"] = summary.files_imported;
    json["linksImported"] = summary.links_imported;
    json["standaloneImported"] = summary.standalone_imported;
    json["linkedFilesMissing"] = summary.linked_files_missing;
    json["snapshotsSkipped"] = summary.snapshots_skipped;
    json["attachmentsFailed"] = summary.attachments_failed;
    json["notesWritten"] = summary.notes_written;
    json["annotationsImported"] = summary.annotations_imported;
    json["annotationsNoted"] = summary.annotations_noted;
    json["collectionsImported"] = summary.collections_imported;
    // Both lists start as arrays because a default Json is null: a run without failures gives [],
    // not null.
    Json collections = Json::array();
    for (auto const& collection : summary.collections)
        collections.push_back(zotero_synced_collection_json(collection));
    json["collections"] = std::move(collections);
    Json failures = Json::array();
    for (auto const& failure : summary.failures)
        failures.push_back(zotero_failure_json(failure));
    json["failures"] = std::move(failures);
    return json;
}

// The counters keep their defaults. In a library run, the error set here is what keeps the task
// from ending as a plain success.
ZoteroImportSummary import_failure_summary(std::uint64_t batch_id, std::string error)
{
    ZoteroImportSummary summary;
    summary.ok = false;
    summary.error = std::move(error);
    summary.batch_id = batch_id;
    return summary;
}

// Both successful outcomes pass through here, so files added to a known paper count like those of
// a new one.
static void add_placement(ZoteroImportSummary& summary, ZoteroFilesOutcome const& placement)
{
    summary.files_imported += placement.files_copied;
    summary.links_imported += placement.links_added;
    summary.linked_files_missing += placement.linked_missing;
    summary.snapshots_skipped += placement.snapshots_skipped;
    summary.attachments_failed += placement.failed;
}

// Returns an empty function when there is no base folder or it cannot be resolved, for example
// because it does not exist; calling an empty function throws, so test it first. The function
// returned otherwise holds copies of the paths and the environment and may outlive the arguments.
std::function<std::optional<fs::path>(std::string_view)> zotero_web_linked_file_resolver(EnvLookup const& env)
{
    auto const base = default_profile_base_attachment_path(env);
    if (!base)
        return {};
    std::error_code error;
    auto const real_base = fs::canonical(*base, error);
    if (error)
        return {};
    // The stored path is resolved against the base as configured, while the confinement step gets
    // the canonical base, in which symbolic links are already followed.
    return [base = *base, real_base, env](std::string_view stored) -> std::optional<fs::path> {
        auto const resolved = resolve_attachment_path(stored, base);
        if (!resolved)
            return std::nullopt;
        return confined_regular_file(*resolved, real_base, env);
    };
}

namespace {

/// The run's side of one import: its task, batch, channel and counters.
class LibraryImportRun {
public:
    // Arguments and services are held by reference and must outlive the object; the progress sink
    // is the object's own.
    LibraryImportRun(ZoteroImportArgs const& args, ZoteroImportServices const& services, ZoteroProgressSink progress)
        : m_args(args)
        , m_services(services)
        , m_progress(std::move(progress))
    {
    }

    // The summary decides how the task ends. No error completes it, and an error fails it, except
    // that a web read ended by a cancel completes it. A cancel during the item or collection loop
    // sets no error, so that run completes too.
    ZoteroImportSummary run()
    {
        auto const label = std::string("Importing Zotero library (") + (m_args.source == "web" ? "web API" : "local") + ")";
        auto meta = std::make_shared<Json>(Json::object());
        (*meta)["source"] = m_args.source;
        tasks::TaskGuard guard = m_services.tasks->start_task(
            { .kind = "import.zotero", .label = label, .root_path = m_args.root_path, .meta = meta, .cancellable = true },
            m_services.events);
        // A borrowed pointer: the guard holds the task until it is moved away below, so the
        // pointer is cleared before that.
        m_task = guard.shared().get();
        m_batch = pipeline::take_pipeline_batch_id();

        auto summary = run_guarded();
        // The run leaves the task's on-cancel hook before the task is ended and let go.
        m_files.reset();
        // Goes after m_files, which points into it.
        m_web.reset();
        m_task = nullptr;
        if (summary.error) {
            if (m_read_cancelled)
                complete_task(std::move(guard));
            else
                fail_task(std::move(guard), *summary.error);
        } else {
            complete_task(std::move(guard));
        }
        return summary;
    }

private:
    void emit(std::string phase, std::uint64_t completed, std::uint64_t total, std::optional<std::string> title = {})
    {
        emit_zotero_progress(m_progress, m_task, ZoteroRunKind::Import,
            { .batch_id = m_batch, .phase = std::move(phase), .completed = completed, .total = total,
                .current_title = std::move(title) });
    }

    bool cancelled() const { return m_task && m_task->is_cancelled(); }

    // Puts the source's name in front of a read error. For the web source it also fills m_web and
    // m_files, so it must run before the item environment copies m_files.
    Result<ZoteroLibrary> read_library()
    {
        if (m_args.source == "local") {
            auto library = read_zotero_local_library(m_args.data_dir, m_services.env);
            if (!library)
                return std::unexpected("Local Zotero SQLite: " + library.error());
            return library;
        }
        if (m_args.source == "web") {
            if (!m_services.web)
                return std::unexpected(std::string("Zotero Web API: the Web API is not available."));
            // The Web API as this run uses it: its waits, reads and downloads
            // end when the task is cancelled.
            auto const& web = m_web.emplace(*m_services.web, m_task).web();
            auto library = fetch_zotero_web_library(web, m_args.user_id, m_args.api_key,
                zotero_web_linked_file_resolver(m_services.env));
            if (!library) {
                // Noted at the moment the read fails, so that run() can tell a cancelled read from
                // a real error.
                m_read_cancelled = cancelled();
                return std::unexpected("Zotero Web API: " + library.error());
            }
            // Set only after a successful web read. It points at the object inside m_web, which
            // must stay in place as long as this is used.
            m_files = ZoteroFileAccess { .web = &web, .user_id = m_args.user_id, .api_key = m_args.api_key };
            return library;
        }
        return std::unexpected("unknown source '" + m_args.source + "'");
    }

    ZoteroImportSummary run_guarded()
    {
        // Tried, not waited for: a second run on the same root returns at once with an error. The
        // lock is held until this method returns, collections included.
        rt::KeyedLock const busy(*m_services.busy, m_args.root_path, std::try_to_lock);
        if (!busy)
            return import_failure_summary(m_batch, "A Zotero sync is running for this universe; try again when it finishes.");
        // The number of items is not known before the read, so the total is 0.
        emit("fetch", 0, 0);

        auto library = read_library();
        if (!library)
            return import_failure_summary(m_batch, std::move(library).error());
        fs::path const root(m_args.root_path);
        // Done under the lock: another import of the same root would be holding it, so its
        // unfinished folder cannot be the one removed here.
        remove_zotero_staging_leftovers(root);
        auto index = load_library_dedup_index(root);
        if (!index)
            return import_failure_summary(m_batch, "read existing index: " + index.error());

        // Item key to paper id, from the links already on disk. If two papers carry the same key,
        // the one scanned later wins.
        std::unordered_map<std::string, std::string> linked;
        for (auto const& entry : scan_zotero_links(root))
            linked[entry.link.key] = entry.paper_id;

        ZoteroImportSummary summary;
        summary.ok = true;
        summary.batch_id = m_batch;
        summary.total_items = library->items.size();
        // Item key to paper id for the items this run has placed; the collections are resolved
        // through it.
        std::unordered_map<std::string, std::string> papers;
        // With the link written before a new paper is put in place, the next run finds that paper
        // by its link even if this one is killed before count().
        ZoteroItemImportEnv const env { .imports = m_services.imports, .files = m_files,
            .link_new_papers = LinkNewPaper::Yes };

        for (std::size_t i = 0; i < library->items.size(); ++i) {
            // Checked between items, so this loop does not cut off an item halfway.
            if (cancelled())
                break;
            auto const& item = library->items[i];
            emit("items", i, summary.total_items, item.title);
            // A link comes before any matching: the item goes straight to its paper and only adds
            // its extras. Otherwise an item whose title or DOI was edited in Zotero could miss in
            // the index and become a second paper.
            auto const known = linked.find(item.key);
            auto outcome = known != linked.end() ? attach_zotero_extras(root, known->second, item, env)
                                                 : import_zotero_item(root, item, *index, env);
            // Has to come before the next item, because it adds the paper to the index. Of two new
            // items with the same DOI and no arXiv id, the first is imported and the second then
            // matches that paper.
            count(summary, papers, *index, item, std::move(outcome));
        }
        emit("items", summary.total_items, summary.total_items);

        auto const n = library->collections.size();
        emit("collections", 0, n);
        // After a cancel in the item loop no collection is added, so none is listed with only part
        // of its papers because of it.
        for (std::size_t j = 0; j < n && !cancelled(); ++j) {
            auto const& collection = library->collections[j];
            emit("collections", j, n, collection.name);
            ZoteroSyncedCollection synced { .key = collection.key, .parent_key = collection.parent_key,
                .title = collection.name, .paper_ids = {} };
            // Members that failed are not in the map and are left out. A collection whose members
            // all failed is still listed, with no papers.
            for (auto const& member : collection.items) {
                if (auto const paper = papers.find(member); paper != papers.end())
                    synced.paper_ids.push_back(paper->second);
            }
            summary.collections.push_back(std::move(synced));
        }
        emit("collections", n, n);
        emit("done", summary.total_items, summary.total_items);
        summary.collections_imported = summary.collections.size();
        return summary;
    }

    // Turns one outcome into counters. Unless the item failed, it also links the paper to the
    // item, adds it to the index and records it for the collections. A failed item leaves the
    // index as it was, so a later duplicate gets a try of its own.
    void count(ZoteroImportSummary& summary, std::unordered_map<std::string, std::string>& papers,
        ZoteroDedupIndex& index, ZoteroItem const& item, ZoteroItemOutcome outcome)
    {
        fs::path const root(m_args.root_path);
        auto const link = [&](std::string const& paper_id, ZoteroFilesOutcome const& placement) {
            // A link that cannot be written is logged and not counted as a failure: the paper is
            // in place and is still indexed for the rest of this run.
            auto const written = link_imported_zotero_item(root / paper_id, item, placement.placed_keys);
            if (!written)
                log::warn(kLibraryImportLog, "zotero: failed to write link", { { "item", item.key }, { "error", written.error() } });
            zotero_dedup_index_insert(index, paper_id, item);
        };
        if (auto* failed = std::get_if<ZoteroItemFailed>(&outcome)) {
            ++summary.failed;
            summary.failures.push_back({ .key = item.key, .title = item.title, .reason = failed->reason });
        } else if (auto* existing = std::get_if<ZoteroItemExisting>(&outcome)) {
            link(existing->paper_id, existing->placement);
            // Counts linked and matched papers alike, even when files were added to them.
            ++summary.skipped_existing;
            if (existing->placement.main_pdf)
                ++summary.pdfs_downloaded;
            add_placement(summary, existing->placement);
            summary.annotations_imported += existing->annotations_imported;
            summary.annotations_noted += existing->annotations_noted;
            papers[item.key] = existing->paper_id;
        } else if (auto* imported = std::get_if<ZoteroItemImported>(&outcome)) {
            link(imported->paper_id, imported->placement);
            ++summary.imported;
            if (imported->has_pdf)
                ++summary.pdfs_downloaded;
            if (imported->notes_written)
                ++summary.notes_written;
            // Counted within `imported`, not beside it: one stand-alone file raises both by 1.
            if (item.item_type == "attachment")
                ++summary.standalone_imported;
            add_placement(summary, imported->placement);
            summary.annotations_imported += imported->annotations_imported;
            summary.annotations_noted += imported->annotations_noted;
            papers[item.key] = imported->paper_id;
        }
    }

    ZoteroImportArgs const& m_args;
    ZoteroImportServices const& m_services;
    ZoteroProgressSink m_progress;
    tasks::Task* m_task = nullptr;
    std::uint64_t m_batch = 0;
    // Set only by a failed web read; a local read leaves it false.
    bool m_read_cancelled = false;
    // Declared before m_files so that it is destroyed after it, should run() be left by an
    // exception.
    std::optional<ZoteroTaskWeb> m_web;
    std::optional<ZoteroFileAccess> m_files;
};

} // namespace

// The run lives only for this call, so its references to `args` and `services` cannot outlast
// them.
ZoteroImportSummary import_zotero_library(ZoteroImportArgs const& args, ZoteroImportServices const& services,
    ZoteroProgressSink const& progress)
{
    return LibraryImportRun(args, services, progress).run();
}

} // namespace quorval::zotero
