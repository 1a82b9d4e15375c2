/*
 * Brings one linked paper and its Zotero item into agreement, and holds the small helpers for
 * credentials, failures and file placement that go with it. The step compares hashes and field
 * views, merges the fields, sends the paper's changes to the Web API, and only then writes the
 * paper's own files. Notes, attachments and annotations follow, each behind its own check for
 * change. The new zotero.json is written last, so an error on the way leaves the old link in place
 * and the next sync compares against the old bases. Counts, changed papers, conflicts and
 * collection changes gather in the shared ZoteroSyncContext.
 */
#include "zotero/linked_step.h"

#include "base/json_write.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "imports/import_steps.h"
#include "net/http_client.h"
#include "pipeline/finish_stages.h"
#include "records/metadata_yaml.h"
#include "zotero/annotations.h"
#include "zotero/field_views.h"
#include "zotero/files.h"
#include "zotero/item_import.h"
#include "zotero/item_mapping.h"
#include "zotero/model.h"
#include "zotero/notes_block.h"
#include "zotero/web.h"
#include "zotero/web_send.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

namespace quorval::zotero {

namespace fs = std::filesystem;

// Only the exact source "web" gives credentials. Values that are empty after trimming are still
// returned, so a result here does not mean that the user id or key is filled in.
std::optional<ZoteroWebCredentials> zotero_web_credentials(ZoteroSyncArgs const& args)
{
    if (args.source != "web")
        return std::nullopt;
    return ZoteroWebCredentials { .user_id = std::string(trim_unicode_white_space(args.user_id)),
        .api_key = std::string(trim_unicode_white_space(args.api_key)) };
}

std::optional<std::uint64_t> last_modified_version(net::HttpResponseHead const& answer)
{
    return zotero_header_number(answer, "Last-Modified-Version");
}

void record_zotero_failure(ZoteroSyncContext& ctx, std::string key, std::optional<std::string> title,
    std::string reason)
{
    ctx.fail(std::move(key), std::move(title), std::move(reason));
}

// Carries the outcome of one placement into the run's summary. A main PDF has its own count, while
// copied files and added links share one: two files and one link add 3 to attachments_added.
void apply_zotero_placement(ZoteroSyncContext& ctx, std::string_view paper_id, fs::path const& folder,
    ZoteroFilesOutcome const& placement)
{
    auto& summary = ctx.summary;
    if (placement.main_pdf)
        ++summary.pdfs_added;
    summary.attachments_added += placement.files_copied + placement.links_added;
    summary.linked_files_missing += placement.linked_missing;
    // A placement that only found linked files missing changed nothing in the folder, so the paper
    // is not marked and its full text is not written again.
    if (placement.attachments_changed || placement.main_pdf) {
        summary.changed_paper_ids.insert(std::string(paper_id));
        write_zotero_fulltext(folder);
    }
}

// Takes the named fields out of a push: the merge's remote value and remote base both return to
// what Zotero holds. Yes also restores the old local base, so the edit still shows as one.
// Example: old base "A", paper "B", Zotero "A"; with Yes the base is "A" again and "B" still
// differs from it. With No the base chosen by the merge stands.
void revert_unpushed_fields(FieldMerge& merge, FieldView const& remote_view, FieldView const& previous_base_local,
    std::span<std::string const> fields, RevertBaseLocal revert_base_local)
{
    // The member pointer is generic because the fields are partly strings and partly lists of
    // strings.
    auto const revert = [&](auto FieldView::* member) {
        merge.remote.*member = remote_view.*member;
        merge.base_remote.*member = remote_view.*member;
        if (revert_base_local == RevertBaseLocal::Yes)
            merge.base_local.*member = previous_base_local.*member;
    };
    // The names must match those that the merge and the patch builder report. An unknown name
    // falls through without effect, so a new field in FieldView needs a branch here.
    for (auto const& field : fields) {
        if (field == "title")
            revert(&FieldView::title);
        else if (field == "authors")
            revert(&FieldView::authors);
        else if (field == "abstract")
            revert(&FieldView::abstract);
        else if (field == "date")
            revert(&FieldView::date);
        else if (field == "venue")
            revert(&FieldView::venue);
        else if (field == "doi")
            revert(&FieldView::doi);
        else if (field == "url")
            revert(&FieldView::url);
        else if (field == "tags")
            revert(&FieldView::tags);
        else if (field == "collections")
            revert(&FieldView::collections);
    }
}

namespace {

// What the item holds now, computed once at the start of the step.
struct StepRemoteState {
    FieldView view;
    std::string notes_text;
    std::string notes_hash;
    std::string attachments_hash;
    std::map<std::string, std::string> annotations;
    std::string remote_hash;
};

// The order matters: the notes hash is taken from the notes text, and the overall hash covers the
// view and the three parts computed before it. A change in any of them therefore gets past the
// step's early return.
StepRemoteState step_remote_state(ZoteroItem const& item)
{
    StepRemoteState state;
    state.view = zotero_remote_field_view(item);
    state.notes_text = zotero_notes_text(item);
    state.notes_hash = zotero_notes_hash(state.notes_text);
    state.attachments_hash = zotero_attachments_hash(item);
    state.annotations = zotero_annotation_map(item);
    state.remote_hash = zotero_remote_hash(state.view, state.notes_hash, state.attachments_hash, state.annotations);
    return state;
}

// metadata.yaml as UTF-8 text, with the step's error for each way it fails.
Result<std::string> step_read_metadata_text(fs::path const& file)
{
    auto text = QV_TRY(result_with_context(files::read_file(file), "read metadata.yaml"));
    // A missing file arrives as a successful read without text, and is turned into the system's
    // "not found" error here.
    if (!text)
        return std::unexpected("read metadata.yaml: " + os_errno_text(ENOENT));
    if (!is_valid_utf8(*text))
        return std::unexpected(std::string("read metadata.yaml: stream did not contain valid UTF-8"));
    return std::move(*text);
}

// The local view reads a metadata.yaml that is not a record as an empty one
// and a tags.yaml that does not read as no tags. Merged from such a view,
// every field would count as cleared by the paper: the push would clear them
// in Zotero, the remote side's changes would be taken as seen without
// reaching the paper, and tags.yaml would be overwritten. So the step stops
// until the files read again.
Result<void> step_check_local_files(fs::path const& folder)
{
    // The parsed values are dropped; only whether both files read matters here.
    // step_write_local_files reads metadata.yaml again when it needs the record.
    auto const text = QV_TRY(step_read_metadata_text(folder / "metadata.yaml"));
    QV_TRY(records::parse_metadata_yaml(text));
    QV_TRY(pipeline::read_tags_file_blocking(folder));
    return {};
}

// The PATCH of the fields the merge gives Zotero. Sets `new_version` and
// counts the push on success; reverts the fields on a refusal. Fails only
// when no answer came.
Result<void> step_push(ZoteroSyncContext& ctx, ZoteroItem const& item, StepRemoteState const& remote, FieldMerge& merge,
    FieldView const& previous_base_local, std::uint64_t& new_version)
{
    // The caller must have checked that data_json is present and an object, since it is
    // dereferenced without a test.
    auto const changes = paper_to_zotero_item_data(*item.data_json, remote.view, merge.remote);
    // The item's type has no field for these: Zotero keeps its value, the
    // paper its own, and the paper's value is not offered again.
    revert_unpushed_fields(merge, remote.view, previous_base_local, changes.skipped, RevertBaseLocal::No);
    // Taken after the skipped fields were reverted, so a later refusal does not restore the old
    // local base for fields that the item's type cannot hold.
    auto const to_push = changed_field_view_fields(remote.view, merge.remote);
    // With nothing left to send the step goes on normally, and the version stays that of the item
    // as read.
    if (!changes.patch.is_object() || changes.patch.empty())
        return {};

    auto const credentials = zotero_web_credentials(ctx.args);
    if (!ctx.web || !credentials)
        return std::unexpected(std::string("push: the Zotero Web API is not set up for this sync"));
    auto const url = zotero_user_url(*ctx.web, credentials->user_id, "/items/" + zotero_path_segment(item.key));
    // The header makes the server apply the change only if the item still has the version that was
    // merged against, so a newer edit in Zotero is not overwritten.
    auto const answer = QV_TRY(zotero_web_send(*ctx.web, "PATCH", url, credentials->api_key,
        { { "If-Unmodified-Since-Version", std::to_string(item.version) } }, json::to_compact(changes.patch)));

    if (answer.is_success()) {
        // An answer without a usable version header leaves the version at the one that was read.
        new_version = last_modified_version(answer).value_or(item.version);
        ++ctx.summary.pushed;
        return {};
    }
    // The local changes stay pending, to be offered again at the next sync.
    revert_unpushed_fields(merge, remote.view, previous_base_local, to_push, RevertBaseLocal::Yes);
    // 412: Zotero's item moved on since it was read; the next sync merges
    // against the newer item, which is no failure.
    if (answer.status == 412)
        return {};
    auto const body = net::response_body_text(answer, answer.body);
    std::string cut;
    std::size_t chars = 0;
    // Counts code points, not bytes, so the cut never splits a character: a two-byte "é" is
    // appended whole and counts as one.
    for (std::size_t i = 0; i < body.size() && chars < kZoteroPushErrorBodyChars; ++chars) {
        auto const start = i;
        (void)next_code_point(body, i);
        cut.append(body, start, i - start);
    }
    // The refusal is listed, yet the step returns success, so the changes coming from Zotero still
    // reach the paper.
    record_zotero_failure(ctx, item.key, item.title, "push: HTTP " + std::to_string(answer.status) + ": " + cut);
    return {};
}

// The title reported is the paper's own from before the merge, even when the title is the field in
// conflict.
void step_record_conflicts(ZoteroSyncContext& ctx, std::string const& paper_id, FieldView const& local_view,
    FieldMerge const& merge)
{
    for (auto const& conflict : merge.conflicts) {
        ctx.summary.conflicts.push_back({ .paper_id = paper_id,
            .title = local_view.title,
            .field = conflict.field,
            .local = conflict.local,
            .remote = conflict.remote,
            .winner = conflict.winner });
    }
}

// An emptied field becomes an absent value in the record instead of an empty string.
std::optional<std::string> step_optional_text(std::string const& value)
{
    if (value.empty())
        return std::nullopt;
    return value;
}

// metadata.yaml and tags.yaml take the merged local values; true when either
// was written.
Result<bool> step_write_local_files(fs::path const& folder, FieldView const& local_view, FieldView const& merged)
{
    bool written = false;
    // Tags and collections are left out on purpose: tags live in tags.yaml, and collection changes
    // are handed on by step_record_membership.
    bool const metadata_differs = merged.title != local_view.title || merged.authors != local_view.authors
        || merged.abstract != local_view.abstract || merged.date != local_view.date
        || merged.venue != local_view.venue || merged.doi != local_view.doi || merged.url != local_view.url;
    if (metadata_differs) {
        auto const file = folder / "metadata.yaml";
        auto const text = QV_TRY(step_read_metadata_text(file));
        // Starts from the stored record and sets only the fields that the merge changed, so its
        // other values carry over.
        auto record = QV_TRY(records::parse_metadata_yaml(text));
        // A merged title that is empty is not taken over, so the paper keeps the title it has.
        if (merged.title != local_view.title && !merged.title.empty())
            record.title = merged.title;
        if (merged.authors != local_view.authors)
            record.authors = merged.authors;
        if (merged.abstract != local_view.abstract)
            record.abstract = step_optional_text(merged.abstract);
        if (merged.date != local_view.date)
            record.published = step_optional_text(merged.date);
        if (merged.venue != local_view.venue)
            record.venue = step_optional_text(merged.venue);
        if (merged.doi != local_view.doi)
            record.doi = step_optional_text(merged.doi);
        if (merged.url != local_view.url)
            record.url = step_optional_text(merged.url);
        auto const rendered = records::render_metadata_yaml(record);
        // Equal text means no write, and the paper is then not counted as updated on account of
        // its metadata.
        if (rendered != text) {
            QV_TRY(result_with_context(files::atomic_write_blocking(file, rendered), "write metadata.yaml"));
            written = true;
        }
    }
    if (merged.tags != local_view.tags) {
        QV_TRY(result_with_context(files::atomic_write_blocking(folder / pipeline::kTagsFileName,
                                       pipeline::render_tags_yaml(merged.tags)),
            "write tags.yaml"));
        written = true;
    }
    return written;
}

// Notes for the caller which collections the paper joins and leaves. Example with all keys
// reported: merged {A, B} against local {B, C} gives added A and removed C.
void step_record_membership(ZoteroSyncContext& ctx, std::string const& paper_id, FieldView const& local_view,
    FieldView const& merged)
{
    std::set<std::string> merged_reported;
    for (auto const& key : merged.collections) {
        // Collections that this run did not report are not offered as additions.
        if (ctx.reported_collections.contains(key))
            merged_reported.insert(key);
    }
    std::set<std::string> const local(local_view.collections.begin(), local_view.collections.end());
    ZoteroMembershipDelta delta;
    for (auto const& key : merged_reported) {
        if (!local.contains(key))
            delta.added.push_back(key);
    }
    for (auto const& key : local) {
        if (!merged_reported.contains(key))
            delta.removed.push_back(key);
    }
    // A paper without a difference gets no entry, and a second result for the same paper replaces
    // the first.
    if (!delta.added.empty() || !delta.removed.empty())
        ctx.membership_changes.insert_or_assign(paper_id, std::move(delta));
}

} // namespace

Result<void> push_zotero_local_changes(ZoteroSyncContext& ctx, ZoteroLinkedPaper& paper, ZoteroItem const& item)
{
    auto const remote = step_remote_state(item);
    auto const& folder = paper.folder;
    auto const& paper_id = paper.paper_id;
    // A reference into the paper, so it shows the old link until the last assignment of the step;
    // every comparison below relies on that.
    auto const& link = paper.link;

    auto const local_view
        = zotero_local_field_view(folder, paper_collection_keys(ctx.paper_collections, paper_id));
    if (!local_view)
        return std::unexpected(std::string("paper metadata.yaml is unreadable"));
    // The cheap way out needs all four conditions. A link marked as deleted goes on even when the
    // hashes agree, because the mark is cleared only at the end of the step.
    if (!ctx.args.full && link.remote_hash == remote.remote_hash && !link.deleted_remote
        && !field_view_differs(*local_view, link.base_local, ctx.reported_collections))
        return {};
    // Must come before the merge, and runs only for papers that the early return did not settle.
    QV_TRY(step_check_local_files(folder));

    auto merge = merge_zotero_fields(*local_view, remote.view, link.base_local, link.base_remote,
        ctx.reported_collections, ctx.prefer, ctx.mode);
    auto const previous_base_local = link.base_local;
    // Stays at the version read unless a push succeeds; the hash stored at the end depends on
    // whether it moved.
    auto new_version = item.version;

    // The push comes before any write to the paper. When no answer arrives the step ends here,
    // with metadata.yaml and tags.yaml untouched.
    if (auto const to_push = changed_field_view_fields(remote.view, merge.remote); !to_push.empty()) {
        // Without two-way mode, or without the item's raw data to build a patch from, the paper's
        // changes are not sent but stay pending through the restored local base.
        if (ctx.two_way() && item.data_json && item.data_json->is_object())
            QV_TRY(step_push(ctx, item, remote, merge, previous_base_local, new_version));
        else
            revert_unpushed_fields(merge, remote.view, previous_base_local, to_push, RevertBaseLocal::Yes);
    }

    step_record_conflicts(ctx, paper_id, *local_view, merge);
    if (QV_TRY(step_write_local_files(folder, *local_view, merge.local))) {
        ++ctx.summary.updated;
        ctx.summary.changed_paper_ids.insert(paper_id);
    }
    step_record_membership(ctx, paper_id, *local_view, merge.local);

    // An empty stored hash means that the link has no notes on record yet, which selects
    // KeepIfPresent::Yes for the block in the folder.
    if (link.notes_hash != remote.notes_hash) {
        auto const written = write_zotero_notes_block(folder, remote.notes_text,
            link.notes_hash.empty() ? KeepIfPresent::Yes : KeepIfPresent::No);
        if (!written) {
            record_zotero_failure(ctx, item.key, item.title, "notes: " + written.error());
        } else if (*written) {
            ++ctx.summary.notes_updated;
            ctx.summary.changed_paper_ids.insert(paper_id);
        }
    }

    auto files = link.files;
    std::optional<ZoteroFilesOutcome> placement;
    // A full run places attachments even when the hash agrees. Keys already in link.files are
    // skipped in either case.
    if (link.attachments_hash != remote.attachments_hash || ctx.args.full) {
        std::set<std::string> const skip(link.files.begin(), link.files.end());
        placement = place_zotero_attachments(*ctx.imports->paper_folder_locks, folder, paper_id, ctx.files, item,
            skip, NewFolder::No);
        apply_zotero_placement(ctx, paper_id, folder, *placement);
        for (auto const& key : placement->placed_keys) {
            // Keeps the list free of repeats: stored {A} with placed {A, B} becomes {A, B}.
            if (std::ranges::find(files, key) == files.end())
                files.push_back(key);
        }
    }

    auto annotations = link.annotations;
    bool const pdf_placed = placement && placement->main_pdf;
    // A newly placed PDF forces this even when the annotations are unchanged, because they have to
    // be matched to the new file.
    if (pdf_placed || remote.annotations != link.annotations) {
        auto const pdf = pdf_placed ? placement->main_pdf : find_paper_folder_pdf(folder, paper_id);
        // The PDF's key is known only when a placement ran in this step; otherwise none is passed.
        auto const pdf_key = placement ? placement->main_pdf_key : std::nullopt;
        // A PDF placed just now is measured afresh: every annotation counts
        // as new against it.
        auto const synced = sync_zotero_annotations(
            folder, item, pdf, pdf_key, pdf_placed ? AnnotationHashes {} : link.annotations, FirstMerge::No);
        annotations = synced.hashes;
        if (synced.changed) {
            ++ctx.summary.annotations_changed;
            ctx.summary.changed_paper_ids.insert(paper_id);
        }
    }

    auto updated = link;
    // Example: an item read at version 40 and pushed to 41 is stored with version 41 and an empty
    // hash. Without a push, 40 is stored with the hash computed at the start.
    updated.item_version = new_version;
    // After a push Zotero's item is no longer the one hashed: the next sync
    // compares afresh.
    updated.remote_hash = new_version == item.version ? remote.remote_hash : std::string();
    updated.base_local = std::move(merge.base_local);
    updated.base_remote = std::move(merge.base_remote);
    updated.annotations = std::move(annotations);
    updated.notes_hash = remote.notes_hash;
    // Rebuilt from the item, so attachments gone from Zotero drop out here. The files list, by
    // contrast, only grows in this step.
    updated.attachments.clear();
    for (auto const& attachment : item.attachments)
        updated.attachments.push_back(attachment.key);
    updated.attachments_hash = remote.attachments_hash;
    updated.files = std::move(files);
    updated.deleted_remote = false;
    if (ctx.clock)
        QV_TRY(write_zotero_link(folder, updated, *ctx.clock));
    else
        QV_TRY(write_zotero_link(folder, updated));
    // Replaced only after the write succeeded, so memory does not run ahead of the disk. synced_at
    // here is still the old value, since the writer stamps its own copy.
    paper.link = std::move(updated);
    return {};
}

} // namespace quorval::zotero
