/*
 * Turns one Zotero item into a paper folder under the root, or adds its files, tags and
 * annotations to a paper already there. import_zotero_item picks the path: a hit in the duplicate
 * index goes to attach_zotero_extras, an unindexed arXiv id to import_from_arxiv, anything else to
 * import_as_new_paper. On each path the attachments are placed before the annotations are
 * imported, because the annotation step needs the PDF and the attachment key that placement
 * reports. Failures that end an item's import come back as ZoteroItemFailed values, while failed
 * notes or link writes are only logged.
 */
#include "zotero/item_import.h"

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "doctext/document_text.h"
#include "doctext/properties.h"
#include "imports/arxiv_import.h"
#include "imports/local_import.h"
#include "records/attachments.h"
#include "records/metadata_yaml.h"
#include "zotero/annotations.h"
#include "zotero/dedup_index.h"
#include "zotero/field_views.h"
#include "zotero/item_mapping.h"
#include "zotero/item_text.h"
#include "zotero/link.h"
#include "zotero/model.h"
#include "zotero/notes_block.h"
#include "zotero/paper_links.h"
#include "zotero/tag_files.h"

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>
#include <vector>

namespace quorval::zotero {

namespace fs = std::filesystem;

static constexpr std::string_view kItemImportLog = "orvantis_lib::zotero::item_import";

// Gives the last path component, so "/lib/abc" yields "abc", while "/lib/abc/" yields nothing
// because its last component is empty. A name that is not valid UTF-8 also yields nothing, so
// callers test the result with paper_id_is_folder_name before using it as a paper id.
std::string path_text_or_empty(fs::path const& path)
{
    auto const name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name))
        return {};
    return name;
}

// An error that is present but empty counts as no error, so the caller's failure text is never
// blank.
std::string arxiv_import_failure_reason(imports::PaperImportResult const& result)
{
    if (result.error && !result.error->empty())
        return *result.error;
    return "arxiv import failed";
}

// The text must already be trimmed and not blank, since the blank lines around it are added here.
// The markers have to be the same pair that write_zotero_notes_block hands to
// replace_marked_block, or a later run could not find this block again.
std::string zotero_notes_block(std::string_view trimmed_notes_text)
{
    std::string block(kZoteroNotesStartMarker);
    block += "\n\n## Zotero notes\n\n";
    block += trimmed_notes_text;
    block += "\n\n";
    block += kZoteroNotesEndMarker;
    return block;
}

// False with KeepIfPresent::Yes can mean that notes.md already holds the text outside a block and
// was left as it is. That test needs the whole trimmed text to occur unchanged; once a start
// marker is in the file, the block is replaced as usual.
Result<bool> write_zotero_notes_block(fs::path const& folder, std::string_view notes_text, KeepIfPresent keep_if_present)
{
    auto const file = folder / "notes.md";
    auto const trimmed = trim_unicode_white_space(notes_text);
    if (keep_if_present == KeepIfPresent::Yes && !trimmed.empty()) {
        // The user may have pasted the notes in by hand: a second copy in a
        // block would only repeat them.
        auto const existing = files::read_file(file);
        // A file that is absent or cannot be read does not stop here; it goes on to
        // replace_marked_block, whose result then decides.
        if (existing && *existing && (*existing)->find(kZoteroNotesStartMarker) == std::string::npos
            && (*existing)->find(trimmed) != std::string::npos)
            return false;
    }
    // Stays empty for blank notes, so replace_marked_block is called without a block rather than
    // with a heading over nothing.
    std::optional<std::string> block;
    if (!trimmed.empty())
        block = zotero_notes_block(trimmed);
    return replace_marked_block(file, kZoteroNotesStartMarker, kZoteroNotesEndMarker, block);
}

// A failed write is logged and returned as false, the same answer as for an item without notes, so
// the import around it carries on.
bool write_zotero_item_notes(fs::path const& folder, ZoteroItem const& item)
{
    auto const notes = zotero_notes_text(item);
    if (folder.empty() || notes.empty())
        return false;
    auto const written = write_zotero_notes_block(folder, notes, KeepIfPresent::No);
    if (!written) {
        log::warn(kItemImportLog, "zotero: failed to write notes block", { { "folder", folder.string() }, { "error", written.error() } });
        return false;
    }
    return *written;
}

// Cuts at the last dot only: "paper.v2.pdf" gives "paper.v2". A name without a dot, or with its
// only dot in front such as ".pdf", is returned whole. The result is a view into the argument,
// which must outlive it.
static std::string_view standalone_stem(std::string_view name)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

// Needs the attachments already placed in the folder, because it opens the main document through
// the attachment list. The title is always overwritten; the authors are filled in only when the
// caller has none.
void apply_standalone_file_title(fs::path const& folder, ZoteroItem const& item, std::string& title,
    std::vector<std::string>& authors)
{
    std::string file_name;
    if (!item.attachments.empty() && item.attachments.front().filename)
        file_name = *item.attachments.front().filename;
    auto const stem = standalone_stem(file_name);

    std::optional<std::string> zotero_title;
    if (item.title) {
        auto const trimmed = trim_unicode_white_space(*item.title);
        // A title that is just the file name, with or without its extension and in any ASCII case,
        // says nothing new. It is set aside here so that a title from inside the document can win.
        bool const repeats_name = text::equal_ignoring_ascii_case(trimmed, file_name)
            || text::equal_ignoring_ascii_case(trimmed, stem);
        if (!trimmed.empty() && !repeats_name)
            zotero_title = std::string(trimmed);
    }

    // Makes a readable title from the stem: "deep_learning-2020.pdf" becomes "deep learning 2020".
    // A stem of separators alone, such as "__", ends up empty and is passed over below.
    std::string clean(stem);
    for (auto& c : clean) {
        if (c == '_' || c == '-')
            c = ' ';
    }
    clean = std::string(trim_unicode_white_space(clean));

    std::optional<std::string> document_title;
    std::vector<std::string> document_authors;
    // Only the first main entry counts. When it has no path the search still ends, and the title
    // comes from the names and the item instead.
    for (auto const& entry : records::load_attachments_blocking(folder)) {
        if (!entry.is_main)
            continue;
        if (entry.path) {
            auto const file = folder / *entry.path;
            if (doctext::file_extension_lowercase(file) == "pdf") {
                // The cleaned stem goes along with the PDF, or nothing when it is empty. This
                // branch yields no authors; only the other document kinds can supply them.
                document_title = imports::pdf_title_or_nothing(
                    file.string(), clean.empty() ? std::nullopt : std::optional<std::string>(clean));
            } else {
                auto properties = doctext::document_properties(file);
                document_title = std::move(properties.title);
                document_authors = std::move(properties.authors);
            }
        }
        break;
    }

    // First match wins: a real Zotero title, the document's own title, the cleaned file name, then
    // the raw item title. That last one still matters when it was set aside as a repeat and the
    // stem cleaned to nothing, as with "__.pdf". The URL and finally the item key ensure the title
    // is not left empty.
    if (zotero_title)
        title = *zotero_title;
    else if (document_title && !document_title->empty())
        title = *document_title;
    else if (!clean.empty())
        title = clean;
    else if (item.title && !trim_unicode_white_space(*item.title).empty())
        title = *item.title;
    else if (item.url && !item.url->empty())
        title = *item.url;
    else
        title = "Untitled (zotero:" + item.key + ")";
    if (authors.empty())
        authors = std::move(document_authors);
}

static AnnotationImportCounts import_item_annotations(fs::path const& folder, ZoteroItem const& item,
    std::optional<fs::path> const& pdf, std::optional<std::string> const& key)
{
    return import_zotero_annotations(folder, item, pdf, key);
}

// Lets the arXiv import make the folder, then adds the item's attachments, notes, tags and
// annotations to it. Once that folder passes the checks, trouble in the later steps no longer
// turns the outcome into a failure.
static ZoteroItemOutcome import_from_arxiv(fs::path const& root, ZoteroItem const& item, std::string const& arxiv_id,
    ZoteroItemImportEnv const& env)
{
    if (!env.imports)
        return ZoteroItemFailed { "arxiv import failed" };
    auto const result = imports::arxiv_import_run(arxiv_id, root, *env.imports);
    if (!result.ok) {
        ZoteroItemFailed failed { arxiv_import_failure_reason(result) };
        // The universe index knew the paper while the run's duplicate index
        // did not; the caller may still want to link the item to it.
        if (result.code == "already-imported" && result.folder_path) {
            auto paper_id = path_text_or_empty(fs::path(*result.folder_path));
            if (records::paper_id_is_folder_name(paper_id))
                failed.existing_paper_id = std::move(paper_id);
        }
        return failed;
    }
    if (!result.folder_path)
        return ZoteroItemFailed { "arxiv import returned no folder" };
    // The check below compares paths by their text, not on disk, so root has to be spelled as in
    // the returned folder. With root "/lib/" the parent of "/lib/x" is "/lib", which is not equal.
    fs::path const folder(*result.folder_path);
    auto const paper_id = path_text_or_empty(folder);
    // The arXiv import makes its folder directly in the root; anything else
    // is not a paper folder this run may write into.
    if (!records::paper_id_is_folder_name(paper_id) || folder.parent_path() != root)
        return ZoteroItemFailed { "arxiv import returned no folder" };

    // NewFolder::No makes placement look for a PDF the arXiv import may have left, instead of
    // assuming an empty folder.
    auto placement = place_zotero_attachments(*env.imports->paper_folder_locks, folder, paper_id, env.files, item,
        {}, NewFolder::No);
    bool const notes_written = write_zotero_item_notes(folder, item);
    (void)write_zotero_tags(folder, item.tags);
    // A PDF placed from Zotero comes first, with the arXiv import's own PDF as the fallback.
    // Either one makes has_pdf true.
    auto pdf = placement.main_pdf;
    if (!pdf && result.pdf_path)
        pdf = fs::path(*result.pdf_path);
    auto const counts = import_item_annotations(folder, item, pdf, placement.main_pdf_key);
    return ZoteroItemImported { .paper_id = paper_id,
        .placement = std::move(placement),
        .annotations_imported = counts.sidecar_entries,
        .annotations_noted = counts.note_records,
        .has_pdf = pdf.has_value(),
        .notes_written = notes_written };
}

/// Removes a staging folder unless it was renamed into place.
class StagingGuard {
public:
    explicit StagingGuard(fs::path path)
        : m_path(std::move(path))
    {
    }
    // Not copyable, since two guards on one path would let the first to go remove a folder the
    // other still stands for.
    StagingGuard(StagingGuard const&) = delete;
    StagingGuard& operator=(StagingGuard const&) = delete;
    ~StagingGuard()
    {
        // The error code keeps a failed removal from throwing out of the destructor, which would
        // end the program. What stays behind keeps its staging name, so
        // remove_zotero_staging_leftovers can take it later.
        std::error_code error;
        if (!m_path.empty())
            fs::remove_all(m_path, error);
    }
    void release() { m_path.clear(); }

private:
    // Empty once released, which is the sign for the destructor to leave the disk alone.
    fs::path m_path;
};

// Each return before the rename succeeds drops the whole staging folder through the guard, so a
// failed import leaves no half-made paper. Files go in first because the title, the full text and
// the annotations are all taken from what placement put there.
static ZoteroItemOutcome import_as_new_paper(fs::path const& root, ZoteroItem const& item, ZoteroItemImportEnv const& env)
{
    auto const paper_id = random_uuid_v4();
    if (!paper_id)
        return ZoteroItemFailed { "create folder: the system's random source failed" };
    // The paper is put together under a dot name, which neither the index
    // nor the link scan counts, and renamed into place whole: a run killed
    // part-way leaves no folder that looks like a paper and lacks its files.
    auto const staging = root / (std::string(kZoteroStagingPrefix) + *paper_id);
    auto const folder = root / *paper_id;
    std::error_code error;
    fs::create_directories(root, error);
    if (!error)
        fs::create_directory(staging, error);
    if (error)
        return ZoteroItemFailed { "create folder: " + os_error_text(error) };
    // Made only after the folder was created without error, so a failed creation removes nothing.
    StagingGuard guard(staging);

    // The paper id is passed apart from the folder because the staging name carries a prefix. The
    // main PDF must be called "<paper_id>.pdf" to fit the final folder.
    auto placement = place_zotero_attachments(*env.imports->paper_folder_locks, staging, *paper_id, env.files, item,
        {}, NewFolder::Yes);
    if (env.after_files_placed)
        env.after_files_placed(staging);
    auto metadata = zotero_item_to_paper_metadata(*paper_id, item);
    if (item.item_type == "attachment")
        apply_standalone_file_title(staging, item, metadata.title, metadata.authors);
    auto const written = files::atomic_write_blocking(staging / "metadata.yaml", records::render_metadata_yaml(metadata));
    if (!written)
        return ZoteroItemFailed { "write metadata.yaml: " + written.error().text() };
    write_zotero_fulltext(staging);
    bool const notes_written = write_zotero_item_notes(staging, item);
    (void)write_zotero_tags(staging, item.tags);
    auto const counts = import_item_annotations(staging, item, placement.main_pdf, placement.main_pdf_key);
    if (env.link_new_papers == LinkNewPaper::Yes) {
        // With the link inside, the next run knows the paper as this item's
        // even when it was killed right after the rename.
        if (auto const linked = link_imported_zotero_item(staging, item, placement.placed_keys); !linked)
            log::warn(kItemImportLog, "zotero: failed to write link", { { "item", item.key }, { "error", linked.error() } });
    }
    // Both names lie directly in root, so the rename stays within one directory and the paper
    // appears in a single step with everything in it.
    if (::rename(staging.c_str(), folder.c_str()) != 0)
        return ZoteroItemFailed { "create folder: " + os_errno_text(errno) };
    guard.release();
    // Placement recorded the PDF under the staging path, which is gone after the rename. Only the
    // folder part changes; the file name is kept.
    if (placement.main_pdf)
        placement.main_pdf = folder / placement.main_pdf->filename();
    // Read before placement is moved into the result, so the answer does not hang on a moved-from
    // object.
    bool const has_pdf = placement.main_pdf.has_value();
    return ZoteroItemImported { .paper_id = *paper_id,
        .placement = std::move(placement),
        .annotations_imported = counts.sidecar_entries,
        .annotations_noted = counts.note_records,
        .has_pdf = has_pdf,
        .notes_written = notes_written };
}

// Must not run while an import into the same root is under way, because a live staging folder
// looks just like a leftover. A root that cannot be listed simply yields nothing to remove.
void remove_zotero_staging_leftovers(fs::path const& root)
{
    std::error_code error;
    fs::directory_iterator it(root, error);
    // Names are gathered first and removed afterwards, since deleting entries during the walk
    // could disturb the iterator.
    std::vector<fs::path> leftovers;
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (it->path().filename().string().starts_with(kZoteroStagingPrefix))
            leftovers.push_back(it->path());
    }
    for (auto const& leftover : leftovers) {
        std::error_code removed;
        // A link in the place of a folder is removed itself, never followed.
        fs::remove_all(leftover, removed);
        if (removed)
            log::warn(kItemImportLog, "zotero: failed to remove an unfinished paper folder",
                { { "folder", leftover.string() }, { "error", os_error_text(removed) } });
    }
}

// Adds to a paper that is already on disk and leaves its metadata.yaml and notes alone. An indexed
// paper whose folder is gone is reported as a failure, not imported afresh.
ZoteroItemOutcome attach_zotero_extras(fs::path const& root, std::string_view paper_id, ZoteroItem const& item,
    ZoteroItemImportEnv const& env)
{
    auto const missing = [&] { return ZoteroItemFailed { "existing paper '" + std::string(paper_id) + "' folder missing on disk" }; };
    if (!records::paper_id_is_folder_name(paper_id))
        return missing();
    auto const folder = root / paper_id;
    std::error_code error;
    if (!fs::is_directory(folder, error) || error)
        return missing();

    (void)write_zotero_tags(folder, item.tags);
    // Files listed in the folder's link are not placed again, but only when the link belongs to
    // this same item. For a paper linked to another item the set stays empty and all attachments
    // are considered.
    std::set<std::string> skip;
    if (auto const link = read_zotero_link(folder); link && link->key == item.key)
        skip.insert(link->files.begin(), link->files.end());
    auto placement = place_zotero_attachments(*env.imports->paper_folder_locks, folder, paper_id, env.files, item,
        skip, NewFolder::No);
    // Without a new attachment entry there is no new main document to take text from, so the step
    // is left out.
    if (placement.attachments_changed)
        write_zotero_fulltext(folder);
    // Annotations still need a PDF when this run placed none, so the one already in the folder is
    // looked up.
    auto pdf = placement.main_pdf;
    if (!pdf)
        pdf = find_paper_folder_pdf(folder, paper_id);
    auto const counts = import_item_annotations(folder, item, pdf, placement.main_pdf_key);
    return ZoteroItemExisting { .paper_id = std::string(paper_id),
        .placement = std::move(placement),
        .annotations_imported = counts.sidecar_entries,
        .annotations_noted = counts.note_records };
}

// The order is arXiv id, then DOI, then title. An item with an arXiv id never reaches the later
// lookups: if the index does not know the id, it is imported from arXiv at once. A DOI that cannot
// be normalized or is not indexed falls through to the title.
ZoteroItemOutcome import_zotero_item(fs::path const& root, ZoteroItem const& item, ZoteroDedupIndex const& index,
    ZoteroItemImportEnv const& env)
{
    if (auto const arxiv_id = zotero_item_arxiv_id(item)) {
        if (auto const paper = zotero_dedup_index_get_arxiv(index, *arxiv_id))
            return attach_zotero_extras(root, *paper, item, env);
        return import_from_arxiv(root, item, *arxiv_id, env);
    }
    if (item.doi) {
        if (auto const doi = normalize_doi(*item.doi)) {
            if (auto const paper = zotero_dedup_index_get_doi(index, *doi))
                return attach_zotero_extras(root, *paper, item, env);
        }
    }
    if (auto const paper = zotero_dedup_index_get_title(index, item))
        return attach_zotero_extras(root, *paper, item, env);
    return import_as_new_paper(root, item, env);
}

} // namespace quorval::zotero
