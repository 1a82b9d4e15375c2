/*
 * Ties paper folders to Zotero items by writing and extending the link record in each folder.
 * link_imported_zotero_item compares the link already in the folder with the item, then adds files
 * to it, leaves it alone, or writes a new one built by links_new_item_link. zotero_paper_folder
 * turns a paper id into a folder path before anything is read or written there.
 */
#include "zotero/paper_links.h"

#include "base/clock.h"
#include "base/json_record.h"
#include "records/metadata_yaml.h"
#include "zotero/field_views.h"
#include "zotero/model.h"

#include <algorithm>
#include <system_error>

namespace quorval::zotero {

std::vector<LinkedPaper> scan_zotero_links(std::filesystem::path const& root)
{
    return collect_zotero_linked_papers(root);
}

Result<std::filesystem::path> zotero_paper_folder(std::filesystem::path const& root, std::string_view paper_id)
{
    if (!records::paper_id_is_folder_name(paper_id))
        return std::unexpected("invalid paper id: " + json::quoted_for_message(paper_id));
    auto folder = root / std::filesystem::path(std::string(paper_id));
    std::error_code error;
    // symlink_status looks at the entry itself, where status would follow the link. A folder that
    // does not exist is no link either, so its path is returned.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(folder, error)))
        return std::unexpected("paper folder is a symbolic link: " + folder.string());
    return folder;
}

static ZoteroLink links_new_item_link(ZoteroItem const& item, FieldView const& local_view,
    FieldView const& remote_view, std::span<std::string const> files)
{
    auto link = new_zotero_link(item.library, item.key);
    link.item_version = item.version;
    auto bases = initial_link_bases(local_view, remote_view);
    link.base_local = std::move(bases.base_local);
    link.base_remote = std::move(bases.base_remote);
    link.annotations = zotero_annotation_map(item);
    link.notes_hash = zotero_notes_hash(zotero_notes_text(item));
    for (auto const& attachment : item.attachments)
        link.attachments.push_back(attachment.key);
    link.attachments_hash = zotero_attachments_hash(item);
    // The remote hash is computed from the notes hash, the attachments hash and the annotations,
    // so those fields have to be filled before this line.
    link.remote_hash = zotero_remote_hash(remote_view, link.notes_hash, link.attachments_hash, link.annotations);
    link.files.assign(files.begin(), files.end());
    return link;
}

Result<bool> link_imported_zotero_item(std::filesystem::path const& folder, ZoteroItem const& item,
    std::span<std::string const> files, rt::Clock const& clock)
{
    auto const remote_view = zotero_remote_field_view(item);
    auto const local_view = zotero_local_field_view(folder, {});
    // This comes before the link is read, so even adding files to an existing link needs a
    // readable local view.
    if (!local_view)
        return false;

    if (auto current = read_zotero_link(folder)) {
        if (current->key == item.key) {
            bool added = false;
            for (auto const& file : files) {
                // Files are compared as plain strings, and a name given twice in `files` is added
                // once, since the first push is seen by the next search.
                if (std::ranges::find(current->files, file) == current->files.end()) {
                    current->files.push_back(file);
                    added = true;
                }
            }
            if (!added)
                return false;
            return write_zotero_link(folder, *current, clock);
        }
        // The paper stands for another item that Zotero still has.
        if (!current->deleted_remote)
            return false;
    }
    // Reached when no link could be read, or when the folder's link is to another item marked as
    // deleted in Zotero; that link is replaced as a whole.
    return write_zotero_link(folder, links_new_item_link(item, *local_view, remote_view, files), clock);
}

Result<bool> link_imported_zotero_item(std::filesystem::path const& folder, ZoteroItem const& item,
    std::span<std::string const> files)
{
    return link_imported_zotero_item(folder, item, files, *rt::system_clock());
}

} // namespace quorval::zotero
