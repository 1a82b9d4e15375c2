#include "zotero/unlinked_item.h"

#include "imports/import_steps.h"
#include "zotero/annotations.h"
#include "zotero/dedup_index.h"
#include "zotero/field_views.h"
#include "zotero/files.h"
#include "zotero/item_import.h"
#include "zotero/link.h"
#include "zotero/model.h"
#include "zotero/notes_block.h"
#include "zotero/paper_links.h"
#include "zotero/tag_files.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace quorval::zotero {

namespace fs = std::filesystem;

namespace {

enum class LinkCounter : bool { Linked, Imported };

bool unlinked_paper_has_link_entry(std::map<std::string, ZoteroLinkedPaper> const& links, std::string_view paper_id)
{
    return std::ranges::any_of(links, [&](auto const& entry) { return entry.second.paper_id == paper_id; });
}

void unlinked_count_placement(ZoteroSyncSummary& summary, ZoteroFilesOutcome const& placement)
{
    if (placement.main_pdf)
        ++summary.pdfs_added;
    summary.attachments_added += placement.files_copied + placement.links_added;
    summary.linked_files_missing += placement.linked_missing;
}

/// The attachment whose annotations go onto the paper's PDF: the one the PDF
/// came from when the placement knows it, else the item's first PDF.
std::optional<std::string> unlinked_annotation_attachment(ZoteroItem const& item, ZoteroFilesOutcome const& placement)
{
    if (placement.main_pdf_key)
        return placement.main_pdf_key;
    auto const pdf = std::ranges::find_if(item.attachments, zotero_attachment_is_pdf);
    if (pdf == item.attachments.end())
        return std::nullopt;
    return pdf->key;
}

/// The notes block and the annotations of a paper about to be linked. Gives
/// the annotation hashes to record: those of the merge, which keeps none when
/// the merge could not be written, so that the next pass tries again.
AnnotationHashes unlinked_write_notes_and_annotations(ZoteroSyncContext& ctx, fs::path const& folder,
    std::string const& paper_id, ZoteroItem const& item, std::string const& notes_text,
    ZoteroFilesOutcome const& placement, bool annotations_added_already, bool& paper_changed)
{
    // A failed notes write leaves the paper as it was; the link still follows.
    if (auto const notes = write_zotero_notes_block(folder, notes_text, KeepIfPresent::Yes); notes && *notes) {
        ++ctx.summary.notes_updated;
        paper_changed = true;
    }
    auto pdf = placement.main_pdf;
    if (!pdf)
        pdf = find_paper_folder_pdf(folder, paper_id);
    auto merged = sync_zotero_annotations(folder, item, pdf, unlinked_annotation_attachment(item, placement),
        AnnotationHashes {}, FirstMerge::Yes);
    if (merged.changed || annotations_added_already) {
        ++ctx.summary.annotations_changed;
        paper_changed = true;
    }
    return std::move(merged.hashes);
}

Result<std::optional<ZoteroLinkedPaper>> unlinked_write_link(ZoteroSyncContext& ctx, ZoteroDedupIndex& index,
    ZoteroItem const& item, std::string const& paper_id, fs::path const& folder, std::string const& notes_text,
    std::vector<std::string> files, AnnotationHashes annotations, LinkCounter counter)
{
    auto const local_view = zotero_local_field_view(folder, paper_collection_keys(ctx.paper_collections, paper_id));
    if (!local_view)
        return std::unexpected(std::string("paper metadata.yaml is unreadable"));
    auto const remote_view = zotero_remote_field_view(item);

    auto link = new_zotero_link(item.library, item.key);
    link.item_version = item.version;
    auto bases = initial_link_bases(*local_view, remote_view);
    link.base_local = std::move(bases.base_local);
    link.base_remote = std::move(bases.base_remote);
    link.annotations = std::move(annotations);
    link.notes_hash = zotero_notes_hash(notes_text);
    for (auto const& attachment : item.attachments)
        link.attachments.push_back(attachment.key);
    link.attachments_hash = zotero_attachments_hash(item);
    link.files = std::move(files);
    // No remote hash, so the next pass does not take its unchanged-item
    // shortcut and merges the item into the fresh bases.
    QV_TRY(ctx.clock ? write_zotero_link(folder, link, *ctx.clock) : write_zotero_link(folder, link));
    // The stored copy carries the syncedAt stamp the run's entry should hold too.
    if (auto stored = read_zotero_link(folder); stored && stored->same_content(link))
        link = std::move(*stored);

    zotero_dedup_index_insert(index, paper_id, item);
    ctx.summary.changed_paper_ids.insert(paper_id);
    switch (counter) {
    case LinkCounter::Linked:
        ++ctx.summary.linked;
        break;
    case LinkCounter::Imported:
        ++ctx.summary.imported;
        break;
    }
    return ZoteroLinkedPaper { .paper_id = paper_id, .folder = folder, .link = std::move(link) };
}

/// Links `item` to the paper `paper_id` that holds it but stands for no item yet.
Result<std::optional<ZoteroLinkedPaper>> unlinked_link_matched_paper(ZoteroSyncContext& ctx, ZoteroDedupIndex& index,
    std::map<std::string, ZoteroLinkedPaper> const& links, ZoteroItem const& item, std::string const& paper_id)
{
    if (unlinked_paper_has_link_entry(links, paper_id)) {
        ++ctx.summary.duplicates;
        return std::nullopt;
    }
    auto const folder = QV_TRY(zotero_paper_folder(ctx.root, paper_id));
    // The index may still list a paper whose folder was deleted; writing tags
    // or files would bring back a folder without its metadata.yaml.
    std::error_code error;
    if (!fs::is_directory(folder, error) || error)
        return std::unexpected("existing paper '" + paper_id + "' folder missing on disk");

    bool paper_changed = false;
    if (auto const tags = write_zotero_tags(folder, item.tags); tags && *tags)
        paper_changed = true;
    auto placement = place_zotero_attachments(*ctx.imports->paper_folder_locks, folder, paper_id, ctx.files, item,
        {}, NewFolder::No);
    unlinked_count_placement(ctx.summary, placement);
    if (placement.attachments_changed) {
        write_zotero_fulltext(folder);
        paper_changed = true;
    }
    auto const notes_text = zotero_notes_text(item);
    auto hashes = unlinked_write_notes_and_annotations(ctx, folder, paper_id, item, notes_text, placement,
        /*annotations_added_already=*/false, paper_changed);
    // What was written stays even when the link cannot follow.
    if (paper_changed)
        ctx.summary.changed_paper_ids.insert(paper_id);
    return unlinked_write_link(ctx, index, item, paper_id, folder, notes_text, std::move(placement.placed_keys),
        std::move(hashes), LinkCounter::Linked);
}

} // namespace

Result<std::optional<ZoteroLinkedPaper>> sync_unlinked_zotero_item(ZoteroSyncContext& ctx, ZoteroDedupIndex& index,
    std::map<std::string, ZoteroLinkedPaper> const& links, ZoteroItem const& item)
{
    if (auto const match = zotero_dedup_index_find(index, item))
        return unlinked_link_matched_paper(ctx, index, links, item, *match);
    if (!ctx.args.import_new)
        return std::nullopt;

    auto outcome = import_zotero_item(ctx.root, item, index, ZoteroItemImportEnv { .imports = ctx.imports, .files = ctx.files });
    if (auto* failed = std::get_if<ZoteroItemFailed>(&outcome)) {
        // The universe index knew the paper although the run's index did not
        // (added since the run started, or under another form of its id).
        if (failed->existing_paper_id)
            return unlinked_link_matched_paper(ctx, index, links, item, *failed->existing_paper_id);
        return std::unexpected(std::move(failed->reason));
    }
    if (auto* existing = std::get_if<ZoteroItemExisting>(&outcome)) {
        // The import's own lookups are a subset of the duplicate search above,
        // so this is not expected; it is handled as a match all the same.
        if (unlinked_paper_has_link_entry(links, existing->paper_id)) {
            ++ctx.summary.duplicates;
            return std::nullopt;
        }
        auto const folder = QV_TRY(zotero_paper_folder(ctx.root, existing->paper_id));
        unlinked_count_placement(ctx.summary, existing->placement);
        bool paper_changed = existing->placement.attachments_changed;
        auto const notes_text = zotero_notes_text(item);
        auto hashes = unlinked_write_notes_and_annotations(ctx, folder, existing->paper_id, item, notes_text,
            existing->placement, existing->annotations_imported + existing->annotations_noted > 0, paper_changed);
        if (paper_changed)
            ctx.summary.changed_paper_ids.insert(existing->paper_id);
        return unlinked_write_link(ctx, index, item, existing->paper_id, folder, notes_text,
            std::move(existing->placement.placed_keys), std::move(hashes), LinkCounter::Linked);
    }
    auto& imported = std::get<ZoteroItemImported>(outcome);
    auto const folder = QV_TRY(zotero_paper_folder(ctx.root, imported.paper_id));
    ctx.summary.linked_files_missing += imported.placement.linked_missing;
    // The paper is new whether or not its link can be written.
    ctx.summary.changed_paper_ids.insert(imported.paper_id);
    return unlinked_write_link(ctx, index, item, imported.paper_id, folder, zotero_notes_text(item),
        std::move(imported.placement.placed_keys), zotero_annotation_map(item), LinkCounter::Imported);
}

} // namespace quorval::zotero
