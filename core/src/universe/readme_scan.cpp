/*
 * Turns a universe folder into paper entries, a note tree and sorted document lists, reading a
 * sidecar only when its stamp differs from the cached one. gather_papers and gather_note_tree work
 * from a root listing the caller passes in and record what they find in the snapshot, while
 * gather_lists needs only the root. Stamps are taken before the content is read, so a file that
 * changes in between is kept under its older stamp and read again by the next build. The caches in
 * ReadmeIndexState are changed here without a lock, so the caller must keep two builds from
 * sharing one state at the same time.
 */
#include "universe/readme_scan.h"

#include "base/text.h"
#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "records/attachments.h"
#include "records/metadata_yaml.h"
#include "universe/readme_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace quorval::universe {

namespace {

// Below this depth the note tree is not walked: a deeper folder is left out
// together with everything under it.
constexpr std::size_t kMaxNoteDepth = 32;

// The table is read in both directions: note_kind_from_name goes from ending to kind,
// note_kind_extension from kind to ending. If a kind had two rows, the second function would
// return the first row's ending.
struct NoteEnding {
    std::string_view ending;
    NoteKind kind;
};

// Tested in this order, so the first ending that fits decides.
constexpr std::array<NoteEnding, 6> kNoteEndings { {
    { ".md", NoteKind::Note },
    { ".excalidraw", NoteKind::Drawing },
    { ".space", NoteKind::Space },
    { ".paperlink", NoteKind::PaperLink },
    { ".kanban", NoteKind::Board },
    { ".graph", NoteKind::Graph },
} };

// Exists only so that the workspace file can be decoded as a record; parse_state_lists hands out
// the vector inside it.
struct StateLists {
    std::vector<DocumentList> lists;
};

using json::field;
using json::WhenAbsent;

// Unknown members are ignored, so a sidecar that carries more than the fields named here still
// decodes.
constexpr json::StructOptions kRecordOptions { json::ArrayForm::Allowed, json::UnknownFields::Ignored };

// All or nothing: the first element that fails to decode ends the whole sequence with its error.
// One bad item therefore fails its list, then the `lists` member, and gather_lists ends up with no
// lists at all.
template <class T, class Decode>
Result<std::vector<T>> decode_sequence(Json const& value, Decode decode_one)
{
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    std::vector<T> out;
    out.reserve(value.size());
    for (auto const& element : value) {
        out.push_back(QV_TRY(decode_one(element)));
    }
    return out;
}

Result<DocumentListItem> decode_list_item(Json const& value)
{
    return json::decode_struct<DocumentListItem>(value, "DocumentListItem", kRecordOptions,
        field("paperId", &DocumentListItem::paperId));
}

Result<DocumentList> decode_document_list(Json const& value)
{
    // Each of these members may be missing; the default from DocumentList then stays in place.
    return json::decode_struct<DocumentList>(value, "DocumentList", kRecordOptions,
        field("name", &DocumentList::name, WhenAbsent::KeepDefault),
        field("pinned", &DocumentList::pinned, WhenAbsent::KeepDefault),
        field("order", &DocumentList::order, WhenAbsent::KeepDefault),
        field("items", &DocumentList::items, WhenAbsent::KeepDefault,
            [](Json const& v) { return decode_sequence<DocumentListItem>(v, decode_list_item); }));
}

// Follows links, so a broken link fails in the same way as a missing file.
bool stat_path(std::filesystem::path const& path, struct stat& info)
{
    return ::stat(path.c_str(), &info) == 0;
}

// A link to a file counts; a missing path or a broken link does not.
bool is_file_not_folder(std::filesystem::path const& path)
{
    struct stat info = {};
    return stat_path(path, info) && !S_ISDIR(info.st_mode);
}

// A sidecar's text, or none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text_file(std::filesystem::path const& path)
{
    auto read = files::read_file(path);
    // The read can fail, or succeed without any content, so both layers are tested before the text
    // is dereferenced.
    if (!read || !read->has_value() || !is_valid_utf8(**read)) {
        return std::nullopt;
    }
    return std::move(**read);
}

// Makes a field that is present but empty look the same as an absent one, so users of PaperEntry
// have one case to handle.
std::optional<std::string> non_empty(std::optional<std::string> const& text)
{
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}

// Takes the smallest name in byte order, because the system may list a folder in any order and the
// choice must not vary between builds. The ending is matched in any ASCII case but names are
// compared as written: of "a.pdf" and "Z.PDF", the second wins.
std::optional<std::string> first_pdf_in(std::filesystem::path const& folder)
{
    auto const listing = list_dir_entries(folder);
    if (!listing) {
        return std::nullopt;
    }
    std::optional<std::string> smallest;
    for (auto const& entry : *listing) {
        if (entry.is_folder || entry.name.size() < 4 || !text::ascii_lower(entry.name).ends_with(".pdf")) {
            continue;
        }
        if (!smallest || entry.name < *smallest) {
            smallest = entry.name;
        }
    }
    return smallest;
}

// Falls back to searching the folder only when attachments.json is missing, unreadable or does not
// parse.
std::optional<std::string> pdf_path_of(std::filesystem::path const& folder)
{
    if (auto const text = read_text_file(folder / "attachments.json")) {
        if (auto const attachments = records::parse_attachment_file(*text)) {
            // The attachments file has the last word once it reads: without a
            // main PDF in it, the folder is not searched.
            for (auto const& item : attachments->items) {
                if (item.isMain) {
                    // The first main item decides alone. If it is of another kind, the paper has
                    // no PDF, even when a later item is one.
                    return item.kind == "pdf" ? std::optional<std::string>(item.path) : std::nullopt;
                }
            }
            return std::nullopt;
        }
    }
    return first_pdf_in(folder);
}

PaperEntry read_paper_entry(std::filesystem::path const& folder)
{
    auto const text = read_text_file(folder / "metadata.yaml").value_or(std::string());
    auto const parsed = records::parse_metadata_yaml(text);
    // Metadata that does not parse becomes a default record, so the folder still gives an entry
    // and its PDF and notes are still looked up.
    auto const metadata = parsed ? *parsed : records::PaperMetadata {};

    PaperEntry entry;
    entry.title = collapse_unicode_white_space(metadata.title);
    entry.authors = authors_label(metadata.authors);
    entry.year = year_from_dates(metadata.published, metadata.updated);
    if (metadata.venue) {
        entry.venue = non_empty(collapse_unicode_white_space(*metadata.venue));
    }
    entry.arxiv_id = non_empty(metadata.arxiv_id);
    entry.doi = non_empty(metadata.doi);
    entry.pdf_path = pdf_path_of(folder);
    entry.has_notes = is_file_not_folder(folder / "notes.md");
    return entry;
}

std::optional<PaperLinkData> read_paper_link(ReadmeIndexState& state, std::filesystem::path const& path,
    std::set<std::filesystem::path>& consulted)
{
    // Recorded before the cache is tried, so that hits count too; otherwise gather_note_tree would
    // drop the entry that was just used.
    consulted.insert(path);
    auto const stamp = file_stamp(path);
    if (!stamp) {
        state.paper_links.erase(path);
        return std::nullopt;
    }
    if (auto const cached = state.paper_links.find(path);
        cached != state.paper_links.end() && cached->second.stamp == stamp) {
        return cached->second.link;
    }
    std::optional<PaperLinkData> link;
    if (auto const text = read_text_file(path)) {
        if (auto parsed = parse_paper_link(*text)) {
            link = std::move(*parsed);
        }
    }
    // A file that cannot be read or parsed is cached as an empty link, so it is not tried again
    // until its stamp changes.
    state.paper_links.insert_or_assign(path, CachedPaperLink { stamp, link });
    return link;
}

// Works like read_paper_link: the path is noted first, then the cache is used while the stamp
// holds. An unusable order file is cached as an empty list, which apply_custom_order treats as no
// custom order.
std::vector<std::string> read_order_names(ReadmeIndexState& state, std::filesystem::path const& path,
    std::set<std::filesystem::path>& consulted)
{
    consulted.insert(path);
    auto const stamp = file_stamp(path);
    if (!stamp) {
        state.orders.erase(path);
        return {};
    }
    if (auto const cached = state.orders.find(path); cached != state.orders.end() && cached->second.stamp == stamp) {
        return cached->second.names;
    }
    std::vector<std::string> names;
    if (auto const text = read_text_file(path)) {
        names = parse_order_names(*text);
    }
    state.orders.insert_or_assign(path, CachedOrder { stamp, names });
    return names;
}

// Puts nodes of kind Folder first, then sorts by name. GitRepository and LatexProject nodes are
// not of that kind, so they are sorted among the files.
void order_children(std::vector<NoteNode>& children)
{
    // Each name is folded once rather than at every comparison; folded form,
    // then bytes, is the name order.
    struct Key {
        bool folder;
        std::string folded;
        // Position in the unsorted `children`, which must stay untouched until the sort is done
        // because the comparison reads names through it.
        std::size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        keys.push_back(Key { children[i].kind == NoteKind::Folder, text::unicode_lower(children[i].name), i });
    }
    std::sort(keys.begin(), keys.end(), [&](Key const& a, Key const& b) {
        if (a.folder != b.folder) {
            return a.folder;
        }
        if (a.folded != b.folded) {
            return a.folded < b.folded;
        }
        // Decides between names that fold to the same text, such as "A.md" and "a.md"; the byte
        // order puts "A.md" first. Without it their order would depend on the folder listing.
        return children[a.index].name < children[b.index].name;
    });
    std::vector<NoteNode> ordered;
    ordered.reserve(children.size());
    for (auto const& key : keys) {
        ordered.push_back(std::move(children[key.index]));
    }
    children = std::move(ordered);
}

// Named children move to the front in the order of the list; the rest keep
// the default order behind them.
void apply_custom_order(std::vector<NoteNode>& children, std::vector<std::string> const& names)
{
    if (names.empty()) {
        return;
    }
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // emplace keeps the first position of a repeated name: "b", "a", "b" gives b rank 0 and a
        // rank 1. The keys are views into `names`, which outlives the map.
        position.emplace(names[i], i);
    }
    auto const rank = [&](NoteNode const& node) {
        auto const found = position.find(node.name);
        // Unlisted nodes share the highest rank, so the stable sort leaves them in their earlier
        // order. Children a, b, c with only c listed become c, a, b. Names must match byte for
        // byte, ending included.
        return found == position.end() ? std::numeric_limits<std::size_t>::max() : found->second;
    };
    std::stable_sort(children.begin(), children.end(),
        [&](NoteNode const& a, NoteNode const& b) { return rank(a) < rank(b); });
}

// A folder of that name does not count, but a broken link does, since the listing marks it as a
// file.
bool holds_file(std::vector<DirEntry> const& listing, std::string_view name)
{
    return std::any_of(listing.begin(), listing.end(),
        [&](DirEntry const& entry) { return !entry.is_folder && entry.name == name; });
}

} // namespace

Result<std::vector<DirEntry>> list_dir_entries(std::filesystem::path const& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    }
    std::vector<DirEntry> entries;
    // This descriptor belongs to `dir` and is closed along with it, so it must not be closed
    // separately.
    int const dir_fd = ::dirfd(dir);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        dirent const* raw = ::readdir(dir);
        if (raw == nullptr) {
            // Saved before closedir, which may overwrite errno. An error halfway through discards
            // the entries collected so far, so a caller never takes a partial listing for a full
            // one.
            int const error = errno;
            ::closedir(dir);
            if (error != 0) {
                return std::unexpected(os_error_text(std::error_code(error, std::generic_category())));
            }
            return entries;
        }
        std::string_view const name(raw->d_name);
        if (name == "." || name == ".." || !is_valid_utf8(name)) {
            continue;
        }
        DirEntry entry { std::string(name) };
        unsigned char type = raw->d_type;
        // Some file systems do not report a type, so the entry itself is examined without
        // following links. If that fails too, the entry is kept as a plain file.
        if (type == DT_UNKNOWN) {
            struct stat own = {};
            if (::fstatat(dir_fd, raw->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISLNK(own.st_mode) ? DT_LNK : S_ISDIR(own.st_mode) ? DT_DIR : DT_REG;
            }
        }
        entry.is_link = type == DT_LNK;
        if (type == DT_DIR) {
            entry.is_folder = true;
        } else if (type == DT_LNK) {
            struct stat target = {};
            // With flags of 0 the call follows the link, so the target decides whether this is a
            // folder. A broken link makes the call fail and leaves it a file.
            entry.is_folder = ::fstatat(dir_fd, raw->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        entries.push_back(std::move(entry));
    }
}

// Two absent stamps compare equal, so a file that was missing last time and still is counts as
// unchanged. The size is included so that a rewrite within the same timestamp is still noticed
// when the length differs.
FileStamp file_stamp(std::filesystem::path const& path)
{
    struct stat info = {};
    if (!stat_path(path, info)) {
        return std::nullopt;
    }
    return FileFacts { static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
        static_cast<std::int64_t>(info.st_mtim.tv_nsec) };
}

std::optional<NoteKind> note_kind_from_name(std::string_view name)
{
    // Only the copy is lowered, so "Plan.KANBAN" gives Board while the caller keeps the name as
    // written.
    auto const lowered = text::ascii_lower(name);
    for (auto const& [ending, kind] : kNoteEndings) {
        if (lowered.ends_with(ending)) {
            return kind;
        }
    }
    return std::nullopt;
}

// The view refers to a string literal in the table, so it stays valid for the life of the program.
std::string_view note_kind_extension(NoteKind kind)
{
    for (auto const& [ending, file_kind] : kNoteEndings) {
        if (file_kind == kind) {
            return ending;
        }
    }
    return {};
}

// The label depends on the surnames left after blank ones are dropped, not on the number of
// authors. "Smith, A.", "B. Jones" and an empty string give "Smith & Jones", not "Smith et al.".
std::string authors_label(std::vector<std::string> const& authors)
{
    std::vector<std::string_view> surnames;
    for (auto const& author : authors) {
        std::string_view const text(author);
        auto const comma = text.find(',');
        auto const surname = comma != std::string_view::npos ? trim_unicode_white_space(text.substr(0, comma)) : last_word(text);
        if (!surname.empty()) {
            surnames.push_back(surname);
        }
    }
    switch (surnames.size()) {
    case 0:
        return {};
    case 1:
        return std::string(surnames[0]);
    case 2:
        return std::string(surnames[0]) + " & " + std::string(surnames[1]);
    default:
        return std::string(surnames[0]) + " et al.";
    }
}

std::optional<std::string> year_from_dates(std::optional<std::string> const& published,
    std::optional<std::string> const& updated)
{
    // `updated` is used only when `published` is absent. A `published` of "n.d." gives no year,
    // even if `updated` holds a good date.
    auto const& date = published ? published : updated;
    if (!date || date->size() < 4) {
        return std::nullopt;
    }
    std::string_view const text(*date);
    if (!std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // A byte of the form 10xxxxxx continues a character, so the four digits must not be followed
    // by one. In "2021-05" the fifth byte is 0x2D, which masks to 0 and passes.
    bool const fifth_starts_char = text.size() == 4 || (static_cast<unsigned char>(text[4]) & 0xC0) != 0x80;
    if (!fifth_starts_char) {
        return std::nullopt;
    }
    return std::string(text.substr(0, 4));
}

Result<PaperLinkData> parse_paper_link(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    return json::decode_struct<PaperLinkData>(value, "PaperLinkData", kRecordOptions,
        field("paperId", &PaperLinkData::paperId, WhenAbsent::KeepDefault),
        field("arxivId", &PaperLinkData::arxivId),
        field("doi", &PaperLinkData::doi));
}

std::vector<std::string> parse_order_names(std::string_view text)
{
    // When a member name is repeated, the last one counts, so of two `order` members the later is
    // used.
    auto const value = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!value) {
        return {};
    }
    // Points into `value`, first at the whole document and then perhaps at its `order` member, so
    // `value` must live until the names are copied out.
    Json const* array = &*value;
    if (value->is_object()) {
        auto const order = value->find("order");
        if (order == value->end()) {
            return {};
        }
        array = &*order;
    }
    if (!array->is_array()) {
        return {};
    }
    std::vector<std::string> names;
    for (auto const& element : *array) {
        // Elements of other types are skipped instead of failing the list: ["a", 3, "b"] gives a
        // and b.
        if (element.is_string()) {
            names.push_back(element.get<std::string>());
        }
    }
    return names;
}

// A record without `lists` is a success with an empty vector; only text that does not parse or
// decode is an error.
Result<std::vector<DocumentList>> parse_state_lists(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    auto const state = QV_TRY(json::decode_struct<StateLists>(value, "StateLists", kRecordOptions,
        field("lists", &StateLists::lists, WhenAbsent::KeepDefault,
            [](Json const& v) { return decode_sequence<DocumentList>(v, decode_document_list); })));
    return state.lists;
}

void sort_document_lists(std::vector<DocumentList>& lists)
{
    // A pinned list with order 5 comes before an unpinned one with order 0, because `order` is
    // compared only between lists with equal `pinned`. Lists equal in all three keys keep their
    // order from the file.
    std::stable_sort(lists.begin(), lists.end(), [](DocumentList const& a, DocumentList const& b) {
        if (a.pinned != b.pinned) {
            return a.pinned;
        }
        if (a.order != b.order) {
            return a.order < b.order;
        }
        return compare_names_ci(a.name, b.name) < 0;
    });
}

PaperEntries gather_papers(ReadmeIndexState& state, std::filesystem::path const& root,
    std::vector<DirEntry> const& root_listing, ReadmeIndexSnapshot& snapshot)
{
    PaperEntries papers;
    for (auto const& candidate : root_listing) {
        // Links to folders pass this test too, as the listing marks them as folders.
        if (!candidate.is_folder || candidate.name.starts_with('.')) {
            continue;
        }
        auto const folder = root / candidate.name;
        auto const metadata_path = folder / "metadata.yaml";
        // Any entry of that name makes a paper, even one that cannot be read.
        struct stat own = {};
        if (::lstat(metadata_path.c_str(), &own) != 0) {
            continue;
        }
        // Three stamps cover what the entry is built from. The folder's own stamp changes when an
        // entry such as notes.md or a PDF is added or removed, but not when a file is edited in
        // place, so the metadata and attachments files need their own.
        auto const metadata_stamp = file_stamp(metadata_path);
        auto const folder_stamp = file_stamp(folder);
        auto const attachments_stamp = file_stamp(folder / "attachments.json");

        PaperEntry entry;
        auto const cached = state.papers.find(candidate.name);
        if (cached != state.papers.end() && cached->second.metadata_stamp == metadata_stamp
            && cached->second.folder_stamp == folder_stamp && cached->second.attachments_stamp == attachments_stamp) {
            entry = cached->second.entry;
        } else {
            entry = read_paper_entry(folder);
            state.papers.insert_or_assign(candidate.name,
                CachedPaper { metadata_stamp, folder_stamp, attachments_stamp, entry });
        }
        // Done for cached entries as well, because the snapshot must name every paper of this
        // build, not just those read again.
        snapshot.paper_folders.insert_or_assign(candidate.name, entry.has_notes);
        papers.insert_or_assign(candidate.name, std::move(entry));
    }
    // `papers` is complete by now, so a cached name missing from it is a folder that is gone or no
    // longer holds metadata.yaml.
    std::erase_if(state.papers, [&](auto const& cached) { return !papers.contains(cached.first); });
    return papers;
}

// Walks depth first, adding each shown path to the snapshot as it goes. Relative paths are joined
// with "/" from the starting one, so a file in a subfolder is recorded as "notes/sub/a.md".
NoteNode scan_notes_folder(ReadmeIndexState& state, std::filesystem::path const& folder,
    std::string const& relative_path, std::size_t depth, ReadmeIndexSnapshot& snapshot,
    std::set<std::filesystem::path>& consulted)
{
    snapshot.note_paths.insert(relative_path);
    NoteNode node;
    node.name = utf8_lossy(folder.filename().native());
    node.relative_path = relative_path;
    node.kind = NoteKind::Folder;

    // A folder that cannot be listed is shown without children.
    auto const listing = list_dir_entries(folder).value_or(std::vector<DirEntry> {});
    // The repository marker is tested first and wins when a folder holds both.
    if (holds_file(listing, ".universe-repo.json")) {
        node.kind = NoteKind::GitRepository;
    } else if (holds_file(listing, ".workspace.space")) {
        node.kind = NoteKind::LatexProject;
    }
    // Special folders are leaves: nothing below them reaches the tree or the snapshot's note
    // paths, and link or order files inside are not consulted, so their cache entries are dropped
    // after the walk.
    if (node.kind != NoteKind::Folder) {
        snapshot.special_folders.insert_or_assign(relative_path, node.kind);
        return node;
    }

    for (auto const& entry : listing) {
        if (entry.name.starts_with('.')) {
            continue;
        }
        auto child_path = relative_path + "/" + entry.name;
        if (!entry.is_folder) {
            auto const kind = note_kind_from_name(entry.name);
            if (!kind) {
                continue;
            }
            NoteNode child { entry.name, child_path, *kind, {}, std::nullopt };
            if (*kind == NoteKind::PaperLink) {
                child.link = read_paper_link(state, folder / entry.name, consulted);
            }
            // child_path was copied into the node above, so it can be moved here; moving it
            // earlier would leave the node without its path.
            snapshot.note_paths.insert(std::move(child_path));
            node.children.push_back(std::move(child));
            continue;
        }
        // The `notes` folder has depth 0, so folders down to depth 32 are scanned and their
        // subfolders are left out. The test comes before the link case, so linked folders at that
        // level are left out too.
        if (entry.name == "_assets" || depth >= kMaxNoteDepth) {
            continue;
        }
        if (entry.is_link) {
            // A linked folder is shown but not entered: a link back up the
            // tree would otherwise be walked until the depth limit.
            snapshot.note_paths.insert(child_path);
            node.children.push_back(NoteNode { entry.name, std::move(child_path), NoteKind::Folder, {}, std::nullopt });
            continue;
        }
        node.children.push_back(scan_notes_folder(state, folder / entry.name, child_path, depth + 1, snapshot, consulted));
    }

    // The default order has to come first: apply_custom_order sorts stably and relies on it for
    // the children its list does not name.
    order_children(node.children);
    // Asking the listing first spares a stat in folders without an order file. A deleted order
    // file is then not consulted, and gather_note_tree drops its cached names.
    if (holds_file(listing, ".universe-order.json")) {
        apply_custom_order(node.children, read_order_names(state, folder / ".universe-order.json", consulted));
    }
    return node;
}

std::optional<NoteNode> gather_note_tree(ReadmeIndexState& state, std::filesystem::path const& root,
    std::vector<DirEntry> const& root_listing, ReadmeIndexSnapshot& snapshot)
{
    bool const has_notes = std::any_of(root_listing.begin(), root_listing.end(),
        [](DirEntry const& entry) { return entry.is_folder && entry.name == "notes"; });
    if (!has_notes) {
        // Without a walk nothing is consulted, so both caches are emptied here.
        state.paper_links.clear();
        state.orders.clear();
        return std::nullopt;
    }
    std::set<std::filesystem::path> consulted;
    auto tree = scan_notes_folder(state, root / "notes", "notes", 0, snapshot, consulted);
    // Must follow the walk, when `consulted` is complete; any path not in it was deleted, moved or
    // is no longer reached.
    std::erase_if(state.paper_links, [&](auto const& cached) { return !consulted.contains(cached.first); });
    std::erase_if(state.orders, [&](auto const& cached) { return !consulted.contains(cached.first); });
    return tree;
}

std::vector<DocumentList> gather_lists(ReadmeIndexState& state, std::filesystem::path const& root)
{
    auto const path = root / "orvantis.json";
    auto const stamp = file_stamp(path);
    // The first test tells "never gathered" from "gathered while the file was missing". In the
    // second case the absent stamps match and the cached empty lists are returned.
    if (state.lists && state.lists->stamp == stamp) {
        return state.lists->lists;
    }
    std::vector<DocumentList> lists;
    if (auto const text = read_text_file(path)) {
        if (auto parsed = parse_state_lists(*text)) {
            lists = std::move(*parsed);
        }
    }
    sort_document_lists(lists);
    // The lists are stored already sorted, so a cache hit needs no sort. An unusable file is
    // stored as no lists and is not parsed again until its stamp changes.
    state.lists = ListsCacheEntry { stamp, lists };
    return lists;
}

} // namespace quorval::universe
