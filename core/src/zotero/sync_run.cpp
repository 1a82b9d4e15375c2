/*
 * Brings the papers of one root into step with a Zotero library, read from the local data folder
 * or the Web API. Control enters at run_zotero_sync, which adds a task, passes through
 * zotero_sync_with_state, which holds the root's lock and loads and saves the state, and ends in
 * SyncPass::run. The steps of a pass hand their results on through members, so their order
 * matters. An error that stops the pass comes back as a summary with an error text, while trouble
 * with a single item becomes a failure entry and the pass goes on.
 */
#include "zotero/sync_run.h"

#include "base/clock.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "pipeline/reprocess_batch.h"
#include "records/metadata_yaml.h"
#include "tasks/task_registry.h"
#include "zotero/dedup_index.h"
#include "zotero/item_import.h"
#include "zotero/field_views.h"
#include "zotero/library_import.h"
#include "zotero/linked_step.h"
#include "zotero/local_sqlite.h"
#include "zotero/model.h"
#include "zotero/paper_links.h"
#include "zotero/unlinked_item.h"
#include "zotero/web.h"
#include "zotero/web_changes.h"
#include "zotero/web_send.h"

#include <algorithm>
#include <utility>

namespace quorval::zotero {

namespace fs = std::filesystem;

static constexpr std::string_view kSyncLog = "orvantis_lib::zotero::sync";

static constexpr std::string_view kBusyText = "A Zotero sync or import is already running for this universe.";

// Zotero credentials are trimmed as everywhere else in the Zotero area (the
// Web API reader names the library after the same trimmed id).
static std::string trimmed(std::string_view text)
{
    return std::string(trim_unicode_white_space(text));
}

static Json text_list_json(std::vector<std::string> const& texts)
{
    Json list = Json::array();
    for (auto const& text : texts)
        list.push_back(text);
    return list;
}

Json zotero_sync_summary_json(ZoteroSyncSummary const& summary)
{
    Json out = Json::object();
    out["ok"] = summary.ok;
    // Written as null rather than left out, so the object has the same keys after a good and a
    // failed pass.
    out["error"] = summary.error ? Json(*summary.error) : Json(nullptr);
    out["full"] = summary.full;
    out["checked"] = summary.checked;
    out["updated"] = summary.updated;
    out["pushed"] = summary.pushed;
    out["imported"] = summary.imported;
    out["linked"] = summary.linked;
    out["removedInZotero"] = summary.removed_in_zotero;
    out["duplicates"] = summary.duplicates;
    out["annotationsChanged"] = summary.annotations_changed;
    out["notesUpdated"] = summary.notes_updated;
    out["pdfsAdded"] = summary.pdfs_added;
    out["attachmentsAdded"] = summary.attachments_added;
    out["linkedFilesMissing"] = summary.linked_files_missing;
    Json conflicts = Json::array();
    for (auto const& conflict : summary.conflicts)
        conflicts.push_back(zotero_conflict_json(conflict));
    out["conflicts"] = std::move(conflicts);
    Json failures = Json::array();
    for (auto const& failure : summary.failures)
        failures.push_back(zotero_failure_json(failure));
    out["failures"] = std::move(failures);
    Json changed = Json::array();
    for (auto const& id : summary.changed_paper_ids)
        changed.push_back(id);
    out["changedPaperIds"] = std::move(changed);
    Json collections = Json::array();
    for (auto const& collection : summary.collections)
        collections.push_back(zotero_sync_collection_to_json(collection));
    out["collections"] = std::move(collections);
    out["deletedCollections"] = text_list_json(summary.deleted_collections);
    Json papers = Json::array();
    for (auto const& paper : summary.papers) {
        Json entry = Json::object();
        entry["paperId"] = paper.paper_id;
        entry["collections"] = text_list_json(paper.collections);
        entry["added"] = text_list_json(paper.added);
        entry["removed"] = text_list_json(paper.removed);
        papers.push_back(std::move(entry));
    }
    out["papers"] = std::move(papers);
    return out;
}

// Starts from a fresh summary with ok false, so counts and failures the pass had gathered before
// the fatal error are not reported.
ZoteroSyncSummary zotero_sync_failure_summary(std::string error)
{
    ZoteroSyncSummary summary;
    summary.error = std::move(error);
    return summary;
}

std::vector<std::string> zotero_missing_linked_items(std::map<std::string, ZoteroLinkedPaper> const& links,
    std::set<std::string> const& keys)
{
    std::vector<std::string> missing;
    for (auto const& [key, paper] : links) {
        // A link already marked as removed is not listed again, so later full passes neither count
        // it as missing nor mark it twice.
        if (!paper.link.deleted_remote && !keys.contains(key))
            missing.push_back(key);
    }
    return missing;
}

std::vector<ZoteroSyncCollection> zotero_collections_from_raw(std::vector<ZoteroCollection> const& collections)
{
    std::vector<ZoteroSyncCollection> out;
    out.reserve(collections.size());
    for (auto const& collection : collections)
        out.push_back({ .key = collection.key, .parent_key = collection.parent_key, .name = collection.name });
    return out;
}

void zotero_remove_by_key(std::vector<ZoteroSyncCollection>& collections, std::string_view key)
{
    std::erase_if(collections, [key](ZoteroSyncCollection const& collection) { return collection.key == key; });
}

bool zotero_missing_guard_trips(std::size_t missing, std::size_t active)
{
    // Both conditions must hold. With 6 missing of 11 active, 12 > 11 trips the guard; with 6 of
    // 12, 12 > 12 does not. Five missing never trip it, even when there are only five links, so a
    // small library can be emptied.
    return missing >= 6 && 2 * missing > active;
}

namespace {

/// How one pass got on: what it read, which items it must ask for again.
class SyncPass {
public:
    // The context refers to m_summary, so what the steps record through it lands in the summary
    // that run returns. The arguments, state and services are held by reference and must outlive
    // the pass.
    SyncPass(ZoteroSyncArgs const& args, SyncState& state, ZoteroSyncServices const& services,
        ZoteroProgressSink const& progress, tasks::Task* task)
        : m_args(args)
        , m_state(state)
        , m_services(services)
        , m_clock(services.clock ? services.clock : rt::system_clock().get())
        , m_ctx { .args = args, .summary = m_summary, .root = fs::path(args.root_path) }
    {
        m_ctx.task = task;
        m_ctx.progress = progress;
        m_ctx.batch_id = pipeline::take_pipeline_batch_id();
        m_ctx.imports = services.imports;
        m_ctx.env = services.env;
        m_ctx.clock = m_clock;
    }

    ZoteroSyncSummary run()
    {
        // Comes before the first change to m_state, so a refused source leaves the stored state as
        // it was.
        if (auto refused = check_source())
            return zotero_sync_failure_summary(std::move(*refused));
        settle_run_settings();
        m_summary.ok = true;
        m_ctx.report("fetch", 0, 0);
        if (m_args.source == "web")
            m_ctx.library_id = "users/" + m_user;
        // Version numbers, collections and retry keys mean something only within the library they
        // came from. The reset to version 0 also makes the pass below a full one. For the local
        // source the library is not compared, because its id is not known until the items are
        // read. The known papers are kept.
        if (m_state.source != m_args.source || (m_args.source == "web" && m_state.library != m_ctx.library_id)) {
            m_state.library_version = 0;
            m_state.collections.clear();
            m_state.retry.clear();
        }
        m_state.source = m_args.source;
        m_full = m_args.source == "local" || m_args.full || m_state.library_version == 0;
        // The default for a pass that learns no newer version: finish then writes back the number
        // already stored.
        m_remote_version = m_state.library_version;
        auto const scanned = scan_zotero_links(m_ctx.root);

        // A fatal error here leaves the new source and the reset above in the caller's state; with
        // version 0 the next pass is again a full one.
        if (auto failed = read_library(scanned))
            return zotero_sync_failure_summary(std::move(*failed));
        m_summary.full = m_full;
        settle_library();
        build_links(scanned);
        // Only a full read shows what is missing. A partial pass leaves m_read_keys empty, and
        // every linked paper would look deleted.
        if (m_full)
            guard_missing_items();

        // Loaded before mark_removed_items and item_pass, so a pass that cannot check for
        // duplicates stops before either of them runs.
        auto index = load_library_dedup_index(m_ctx.root);
        if (!index)
            return zotero_sync_failure_summary("read existing index: " + index.error());

        // Runs before two_way_pass, which passes over the papers marked here instead of fetching
        // their items.
        mark_removed_items();
        item_pass(*index);
        if (m_ctx.two_way() && !m_ctx.cancelled())
            two_way_pass();
        finish();
        return std::move(m_summary);
    }

private:
    std::optional<std::string> check_source()
    {
        // The trimmed id and key are kept for all later web calls, and an id of white space alone
        // counts as missing. The source itself is compared exactly, so "Web" is refused as
        // unknown.
        m_user = trimmed(m_args.user_id);
        m_key = trimmed(m_args.api_key);
        if (m_args.source == "web") {
            if (m_user.empty() || m_key.empty())
                return "Zotero Web API user id and key are required.";
            if (!m_services.web)
                return "Zotero Web API: the Web API is not available.";
            return std::nullopt;
        }
        if (m_args.source == "local") {
            if (trimmed(m_args.data_dir).empty())
                return "No Zotero data folder is set.";
            return std::nullopt;
        }
        return "unknown Zotero source '" + m_args.source + "'";
    }

    void settle_run_settings()
    {
        m_ctx.prefer = zotero_conflict_winner(m_args.conflict);
        // Writing back needs the Web API: "two_way" with the local source runs as a pull. So
        // two_way_pass can rely on m_web being set.
        m_ctx.mode = m_args.source == "web" && m_args.mode == "two_way" ? ZoteroSyncMode::TwoWay : ZoteroSyncMode::Pull;
        m_ctx.paper_collections = zotero_collections_by_paper(m_args.membership);
        // A collection with an empty paper list is inserted too, which lets a folder reported as
        // empty be told from one that was not reported.
        for (auto const& [collection, papers] : m_args.membership)
            m_ctx.reported_collections.insert(collection);
        if (m_args.source == "web") {
            // Built in place because ZoteroTaskWeb cannot be copied. The context and its file
            // access keep pointers into it, so it must not be replaced during the pass.
            // check_source has made sure that the services' web is not null.
            m_web.emplace(*m_services.web, m_ctx.task);
            m_ctx.web = &m_web->web();
            m_ctx.files = ZoteroFileAccess { .web = &m_web->web(), .user_id = m_user, .api_key = m_key };
            m_ctx.resolve_linked = zotero_web_linked_file_resolver(m_services.env);
        }
    }

    /// Nothing, or the fatal error.
    std::optional<std::string> read_library(std::vector<ZoteroLinkedPaper> const& scanned)
    {
        if (m_args.source == "local") {
            auto library = read_zotero_local_library(m_args.data_dir, m_services.env);
            if (!library)
                return "Local Zotero: " + library.error();
            // The local data may hold several libraries. One that yields no items adds no id to
            // m_libraries, so build_links leaves its papers out and they cannot count as missing.
            for (auto const& item : library->items) {
                m_read_keys.insert(item.key);
                m_libraries.insert(item.library);
            }
            m_items = std::move(library->items);
            m_collections = std::move(library->collections);
            return std::nullopt;
        }
        m_libraries.insert(m_ctx.library_id);
        auto version = probe_zotero_library_version(m_web->web(), m_user, m_key);
        if (!version && m_ctx.cancelled()) {
            // A pass cancelled before it learnt anything ends as one that
            // found nothing: the state, and its library version, stay.
            m_remote_version = m_state.library_version;
            m_ctx.incomplete = true;
            return std::nullopt;
        }
        if (!version)
            return "Zotero Web API: " + version.error();
        // Taken before the items are fetched: a change made in Zotero during the download gets a
        // higher version and is found by the next pass instead of being stepped over.
        m_remote_version = *version;
        if (m_full) {
            auto library = fetch_zotero_web_library(m_web->web(), m_user, m_key, m_ctx.resolve_linked);
            if (!library)
                return "Zotero Web API: " + library.error();
            for (auto const& item : library->items)
                m_read_keys.insert(item.key);
            m_items = std::move(library->items);
            m_collections = std::move(library->collections);
            return std::nullopt;
        }
        // With an unchanged version there is nothing to detect: m_collections stays absent, so
        // finish keeps the stored list, and just the retry keys are fetched.
        if (m_remote_version != m_state.library_version) {
            auto changes = detect_zotero_web_changes(m_ctx, m_state.library_version, scanned);
            if (!changes)
                return "Zotero Web API: " + changes.error();
            // Must come before fetch_retry_items, which skips the keys this puts into m_retry and
            // so does not ask twice for an item that has just failed.
            settle_detection_outcome();
            m_items = std::move(changes->items);
            m_deleted = std::move(changes->deleted);
            m_collections = std::move(changes->collections);
        }
        fetch_retry_items();
        return std::nullopt;
    }

    /// The detection marks the pass incomplete for a changed item it could
    /// not fetch as well as for an annotation whose paper it could not find
    /// or a cancelled fetch. Only the first kind is one item's trouble: that
    /// key is asked for again next time, and the library version may move on.
    void settle_detection_outcome()
    {
        bool hard = m_ctx.cancelled();
        bool explained = false;
        // For example, a single Fetch failure with a key puts that key on the retry list and lets
        // the version move on. A second failure without a key, or of another kind, holds the
        // version back for the whole pass.
        for (auto const& failure : m_summary.failures) {
            if (failure.kind == ZoteroFailureKind::Fetch && !failure.key.empty()) {
                m_retry.insert(failure.key);
                explained = true;
            } else {
                hard = true;
            }
        }
        // The pass was marked incomplete but no failure names an item to ask for again, so holding
        // the version is the one way to read the gap once more.
        if (m_ctx.incomplete && !explained)
            hard = true;
        m_hard_incomplete = m_hard_incomplete || hard;
        // The mark has been turned into retry keys or m_hard_incomplete; finish decides by the
        // latter whether the version moves.
        m_ctx.incomplete = false;
    }

    /// Items that failed in an earlier pass are read again whatever their
    /// version, so the library version could move past them then.
    void fetch_retry_items()
    {
        std::set<std::string> have;
        for (auto const& item : m_items)
            have.insert(item.key);
        for (auto const& key : m_state.retry) {
            // Already read by the detection, or already failed in this pass.
            if (have.contains(key) || m_retry.contains(key))
                continue;
            // The loop goes on after a cancel without further requests, so that the remaining keys
            // are all carried over to the next pass.
            if (m_ctx.cancelled()) {
                m_hard_incomplete = true;
                m_retry.insert(key);
                continue;
            }
            // Three results: an error keeps the key for the next pass, an item joins the list
            // unless its key is there already, and no item at all lets the key drop out, since
            // there is nothing left to ask for.
            auto fetched = fetch_zotero_item_by_key(m_web->web(), m_user, m_key, key, m_ctx.resolve_linked);
            if (!fetched) {
                m_ctx.fail(key, std::nullopt, "fetch: " + fetched.error(), ZoteroFailureKind::Fetch);
                m_retry.insert(key);
            } else if (*fetched && !have.contains((*fetched)->key)) {
                have.insert((*fetched)->key);
                m_items.push_back(std::move(**fetched));
            }
        }
        // Retried items were appended at the end; sorting puts them in key order with the detected
        // ones.
        std::ranges::sort(m_items, {}, &ZoteroItem::key);
    }

    void settle_library()
    {
        if (m_args.source == "web") {
            m_state.library = m_ctx.library_id;
            return;
        }
        std::string library = "local";
        // The set is in ascending order, so "local" is met before "users/7", and "groups/5" is
        // passed over. With nothing but group libraries the id stays "local".
        for (auto const& id : m_libraries) {
            if (id.starts_with("users/") || id == "local") {
                library = id;
                break;
            }
        }
        m_state.library = library;
        m_ctx.library_id = library;
    }

    void build_links(std::vector<ZoteroLinkedPaper> const& scanned)
    {
        for (auto const& paper : scanned) {
            // Papers linked to another library, such as that of a former account, take no part:
            // they are neither missing, nor pushed, nor reported.
            if (!m_libraries.contains(paper.link.library))
                continue;
            // The first paper in scan order keeps the item, since the map holds one paper for a
            // key.
            if (m_links.contains(paper.link.key)) {
                log::warn(kSyncLog, "zotero sync: item linked from two papers; ignoring the second",
                    { { "key", paper.link.key }, { "paper", paper.paper_id } });
                continue;
            }
            m_links.emplace(paper.link.key, paper);
        }
    }

    /// A library that suddenly lacks most linked items is far likelier a
    /// wrong account or data folder than a mass deletion.
    void guard_missing_items()
    {
        auto const missing = zotero_missing_linked_items(m_links, m_read_keys);
        // Counts the same kind of link that the missing list is drawn from, those not yet marked
        // as removed, so that the guard compares like with like.
        auto const active = static_cast<std::size_t>(std::ranges::count_if(
            m_links, [](auto const& entry) { return !entry.second.link.deleted_remote; }));
        if (zotero_missing_guard_trips(missing.size(), active)) {
            // The empty key says that the failure belongs to no single item. The pass goes on with
            // the items it read, and the links stay unmarked.
            m_ctx.fail("", std::nullopt,
                std::to_string(missing.size())
                    + " linked items are missing from Zotero; not treating them as deleted. Check the Zotero "
                      "account or data folder.");
            return;
        }
        m_deleted.insert(m_deleted.end(), missing.begin(), missing.end());
    }

    void register_linked_papers(ZoteroDedupIndex& index)
    {
        for (auto const& [key, paper] : m_links) {
            auto const text = files::read_file(paper.folder / "metadata.yaml");
            // Covers both a failed read and a read that gave no text. Such a paper is left out of
            // the index and the pass goes on.
            if (!text || !*text)
                continue;
            auto const metadata = records::parse_metadata_yaml(**text);
            if (!metadata)
                continue;
            zotero_dedup_index_insert_paper(index, paper.paper_id, *metadata);
        }
    }

    /// The linked papers in the duplicate index and the list of paper
    /// folders serve only items without a paper, which most passes have none
    /// of: made when the first such item comes, as they would have been made
    /// at the start.
    void prepare_for_unlinked_items(ZoteroDedupIndex& index)
    {
        if (m_unlinked_ready)
            return;
        m_unlinked_ready = true;
        register_linked_papers(index);
        list_paper_folders();
    }

    void list_paper_folders()
    {
        std::error_code failed;
        // Uses the error code forms of opening and stepping, so a folder that cannot be read ends
        // the listing instead of throwing. What was found up to then is kept.
        for (fs::directory_iterator it(m_ctx.root, failed), end; !failed && it != end; it.increment(failed)) {
            auto const name = it->path().filename().string();
            if (name.starts_with("."))
                continue;
            std::error_code missing;
            if (fs::is_regular_file(it->path() / "metadata.yaml", missing))
                m_paper_folders.insert(name);
        }
    }

    /// Marks a link removed in Zotero; true when the mark was written.
    Result<bool> mark_removed(ZoteroLinkedPaper& paper)
    {
        // Set before the write and left set if the write fails, so later steps of this pass
        // already treat the paper as removed.
        paper.link.deleted_remote = true;
        return write_zotero_link(paper.folder, paper.link, *m_clock);
    }

    void mark_removed_items()
    {
        for (auto const& key : m_deleted) {
            // A deleted item may never have had a paper here. The second test also keeps a key
            // listed twice from being marked and counted twice.
            auto const found = m_links.find(key);
            if (found == m_links.end() || found->second.link.deleted_remote)
                continue;
            auto const written = mark_removed(found->second);
            if (written)
                ++m_summary.removed_in_zotero;
            else
                m_ctx.fail(key, std::nullopt, "update link: " + written.error());
        }
    }

    void item_failed(ZoteroItem const& item, std::string reason)
    {
        // The key goes on the retry list as well, so one failing item is asked for again by its
        // key and need not hold back the library version.
        m_ctx.fail(item.key, item.title, std::move(reason));
        m_retry.insert(item.key);
    }

    void item_pass(ZoteroDedupIndex& index)
    {
        // Takes the items in turn. One with a paper is compared and merged, or marked as removed;
        // one without goes through the duplicate index and may gain a link. A cancel is noticed
        // between items, not within one.
        auto const total = m_items.size();
        for (std::size_t i = 0; i < total; ++i) {
            if (m_ctx.cancelled()) {
                m_hard_incomplete = true;
                // What was not reached is asked for again next time.
                for (std::size_t j = i; j < total; ++j)
                    m_unreached.insert(m_items[j].key);
                break;
            }
            auto const& item = m_items[i];
            m_ctx.report("items", i, total, item.title);
            if (!m_libraries.contains(item.library))
                continue;
            // Noted before the item is handled, so a failing one counts as met too: two_way_pass
            // leaves it alone, and its place on the retry list comes from item_failed.
            m_seen.insert(item.key);
            if (auto const linked = m_links.find(item.key); linked != m_links.end()) {
                auto& paper = linked->second;
                if (item.deleted) {
                    if (!paper.link.deleted_remote && mark_removed(paper))
                        ++m_summary.removed_in_zotero;
                    continue;
                }
                ++m_summary.checked;
                // Called in pull passes too; the context carries the mode and the side that wins a
                // conflict.
                if (auto const pushed = push_zotero_local_changes(m_ctx, paper, item); !pushed)
                    item_failed(item, pushed.error());
                continue;
            }
            if (item.deleted)
                continue;
            prepare_for_unlinked_items(index);
            // The item once had a paper whose folder is no longer there. If known maps the key to
            // "paper-7" and no such folder was listed, the item is not brought in again. If the
            // folder exists but has lost its link, the item goes on to be matched.
            if (auto const known = m_state.known.find(item.key);
                known != m_state.known.end() && !m_paper_folders.contains(known->second))
                continue;
            ++m_summary.checked;
            // An empty result means that no link came of the item and there is nothing to record.
            // Otherwise the paper's id is stored before the value is moved into m_links, where
            // finish finds it for its report.
            auto outcome = sync_unlinked_zotero_item(m_ctx, index, m_links, item);
            if (!outcome) {
                item_failed(item, outcome.error());
            } else if (*outcome) {
                m_state.known[item.key] = (*outcome)->paper_id;
                m_links.insert_or_assign(item.key, std::move(**outcome));
            }
        }
    }

    void two_way_pass()
    {
        std::vector<std::string> candidates;
        for (auto const& [key, paper] : m_links) {
            // Looks for papers changed on this side whose items item_pass did not meet. The
            // comparison with the values stored at the last sync needs no request, so an unchanged
            // paper costs no web traffic.
            if (m_seen.contains(key) || paper.link.deleted_remote || paper.link.library != m_ctx.library_id)
                continue;
            auto const view = zotero_local_field_view(
                paper.folder, paper_collection_keys(m_ctx.paper_collections, paper.paper_id));
            if (view && field_view_differs(*view, paper.link.base_local, m_ctx.reported_collections))
                candidates.push_back(key);
        }
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // Nothing has to be remembered for the rest: their local values still differ from the
            // stored base, so the next two-way pass picks them again.
            if (m_ctx.cancelled())
                break;
            auto const& key = candidates[i];
            m_ctx.report("push", i, candidates.size());
            auto fetched = fetch_zotero_item_by_key(m_web->web(), m_user, m_key, key, m_ctx.resolve_linked);
            // Candidates were taken from m_links and nothing is erased from it, so the key is
            // present.
            auto& paper = m_links.at(key);
            if (!fetched) {
                // Needs no retry key, as the unsent local change itself makes the paper a
                // candidate again.
                m_ctx.fail(key, std::nullopt, "fetch before push: " + fetched.error());
                continue;
            }
            if (!*fetched || (*fetched)->deleted) {
                if (mark_removed(paper))
                    ++m_summary.removed_in_zotero;
                continue;
            }
            ++m_summary.checked;
            if (auto const pushed = push_zotero_local_changes(m_ctx, paper, **fetched); !pushed)
                m_ctx.fail(key, (*fetched)->title, pushed.error());
        }
    }

    void finish()
    {
        // Absent when the pass read no collections, and then the stored ones stay. An empty list
        // is different: it replaces them with nothing.
        if (m_collections) {
            m_state.collections = zotero_collections_from_raw(*m_collections);
            for (auto const& key : m_summary.deleted_collections)
                zotero_remove_by_key(m_state.collections, key);
        }
        if (m_args.source == "web") {
            // With version 120 stored and 134 probed, a clean pass stores 134. One cut short keeps
            // 120, so the next pass reads the changes since 120 again.
            if (!m_hard_incomplete)
                m_state.library_version = m_remote_version;
            // Keys met this pass drop out unless they failed again; those not
            // reached stay.
            std::set<std::string> retry = m_retry;
            for (auto const& key : m_state.retry) {
                if (m_unreached.contains(key) || (m_hard_incomplete && !m_seen.contains(key)))
                    retry.insert(key);
            }
            m_state.retry.assign(retry.begin(), retry.end());
        } else {
            // The local library is read whole in each pass, so a failed item comes round again
            // without being listed.
            m_state.retry.clear();
        }
        // Adds and updates but does not erase: a key whose paper folder is gone stays known, which
        // is what stops item_pass from importing it again.
        for (auto const& [key, paper] : m_links)
            m_state.known[key] = paper.paper_id;

        for (auto const& [key, paper] : m_links) {
            if (paper.link.deleted_remote)
                continue;
            ZoteroMembershipChange change { .paper_id = paper.paper_id,
                .collections = paper.link.base_local.collections, .added = {}, .removed = {} };
            // Without a recorded change the paper is still reported, with its collections and
            // empty added and removed lists.
            if (auto const recorded = m_ctx.membership_changes.find(paper.paper_id);
                recorded != m_ctx.membership_changes.end()) {
                change.added = recorded->second.added;
                change.removed = recorded->second.removed;
            }
            m_summary.papers.push_back(std::move(change));
        }
        // The map gave the papers in order of item key; they are reported by paper id.
        std::ranges::stable_sort(m_summary.papers, {}, &ZoteroMembershipChange::paper_id);
        m_ctx.report("done", m_items.size(), m_items.size());
        // Taken from the state rather than from what was read, so a pass that found no change
        // still reports the full list.
        m_summary.collections = m_state.collections;
        // Failures of single items do not make the pass a failed one; they are listed beside ok.
        m_summary.ok = true;
        m_summary.error.reset();
    }

    ZoteroSyncArgs const& m_args;
    SyncState& m_state;
    ZoteroSyncServices const& m_services;
    rt::Clock const* m_clock;
    ZoteroSyncSummary m_summary;
    ZoteroSyncContext m_ctx;
    std::string m_user;
    std::string m_key;
    /// Leaves the task's on-cancel hook before the task ends.
    std::optional<ZoteroTaskWeb> m_web;
    bool m_full = false;
    std::uint64_t m_remote_version = 0;
    std::set<std::string> m_libraries;
    // Filled by full reads alone, and used to tell which linked items are missing.
    std::set<std::string> m_read_keys;
    std::vector<ZoteroItem> m_items;
    std::optional<std::vector<ZoteroCollection>> m_collections;
    std::vector<std::string> m_deleted;
    std::map<std::string, ZoteroLinkedPaper> m_links;
    std::set<std::string> m_paper_folders;
    std::set<std::string> m_seen;
    std::set<std::string> m_retry;
    std::set<std::string> m_unreached;
    // Part of the library went unread in a way that retry keys do not cover, so the version must
    // stay.
    bool m_hard_incomplete = false;
    bool m_unlinked_ready = false;
};

} // namespace

ZoteroSyncSummary zotero_sync_run(ZoteroSyncArgs const& args, SyncState& state, ZoteroSyncServices const& services,
    ZoteroProgressSink const& progress, tasks::Task* task)
{
    return SyncPass(args, state, services, progress, task).run();
}

ZoteroSyncSummary zotero_sync_with_state(ZoteroSyncArgs const& args, ZoteroSyncServices const& services,
    ZoteroProgressSink const& progress, tasks::Task* task)
{
    // Held until the function returns, so it covers the save as well. A second run is turned away
    // at once instead of waiting, and writes nothing to the state.
    rt::KeyedLock const busy(*services.busy, args.root_path, std::try_to_lock);
    if (!busy)
        return zotero_sync_failure_summary(std::string(kBusyText));
    fs::path const root(args.root_path);
    // Done under the lock, because another run's staging files could otherwise be deleted while in
    // use.
    remove_zotero_staging_leftovers(root);
    auto state = read_zotero_sync_state(root);
    auto summary = zotero_sync_run(args, state, services, progress, task);
    auto const clock = services.clock ? services.clock : rt::system_clock().get();
    // Stamped after failed passes too; last_error tells them apart, and a pass without an error
    // clears the old text.
    state.last_sync = zotero_time_text(clock->system_now());
    state.last_error = summary.error;
    // A failed save is logged and does not change the summary, since the papers have been dealt
    // with by then.
    if (auto const saved = save_zotero_sync_pass_state(root, std::move(state), *clock, *services.state_writes); !saved)
        log::warn(kSyncLog, "zotero sync: failed to save state", { { "error", saved.error() } });
    return summary;
}

ZoteroSyncSummary run_zotero_sync(ZoteroSyncArgs const& args, bool background, ZoteroSyncServices const& services,
    ZoteroProgressSink const& progress)
{
    if (background || !services.tasks)
        return zotero_sync_with_state(args, services, progress, nullptr);
    auto meta = std::make_shared<Json>(Json::object());
    (*meta)["source"] = args.source;
    // Started before the lock is tried, so a run refused as busy shows up as a failed task.
    tasks::TaskGuard guard = services.tasks->start_task(
        { .kind = "sync.zotero", .label = "Syncing with Zotero", .root_path = args.root_path, .meta = meta,
            .cancellable = true },
        services.events);
    // The pass gets a plain pointer, so the guard has to live until the call returns; it is given
    // up in the branches below.
    auto summary = zotero_sync_with_state(args, services, progress, guard.shared().get());
    // Only a fatal error fails the task. A pass with failed items, or one cancelled without an
    // error text, takes the other branch.
    if (summary.error)
        fail_task(std::move(guard), *summary.error);
    else
        complete_task(std::move(guard));
    return summary;
}

} // namespace quorval::zotero
