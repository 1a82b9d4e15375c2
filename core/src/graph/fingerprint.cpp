/*
 * Reduces a graph request and the state of the files behind it to one hash, by feeding a single
 * hasher a fixed sequence of bytes. The root goes first, then the manual links, the index files,
 * the notes and the papers; links, notes and papers are sorted before they are fed, so their
 * incoming order hardly matters. The small feed functions keep neighbouring values apart in the
 * stream. The cache key uses the same root feed with a hasher of its own.
 */
#include "graph/fingerprint.h"

#include "base/utf8.h"
#include "db/index_db.h"
#include "graph/notes_scan.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorval::graph {

namespace {

// Lowest byte first by shifting, so the byte order of the machine has no effect: 258 feeds 02 01
// and six zero bytes.
void feed_u64(SipHasher& hasher, std::uint64_t value)
{
    std::array<char, 8> bytes {};
    for (std::size_t i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    hasher.write(std::string_view(bytes.data(), bytes.size()));
}

void feed_u32(SipHasher& hasher, std::uint32_t value)
{
    std::array<char, 4> bytes {};
    for (std::size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    hasher.write(std::string_view(bytes.data(), bytes.size()));
}

// 0xFF ends every text: it never occurs in UTF-8, so ("ab", "c") and
// ("a", "bc") feed different streams.
void feed_text(SipHasher& hasher, std::string_view text)
{
    hasher.write(text);
    hasher.write_byte(0xff);
}

// The leading number keeps unset apart from empty: unset feeds a 0 alone, an empty text feeds a 1
// and then the end byte.
void feed_optional_text(SipHasher& hasher, std::optional<std::string> const& text)
{
    if (!text) {
        feed_u64(hasher, 0);
        return;
    }
    feed_u64(hasher, 1);
    feed_text(hasher, *text);
}

void feed_optional_i32(SipHasher& hasher, std::optional<std::int32_t> value)
{
    if (!value) {
        feed_u64(hasher, 0);
        return;
    }
    feed_u64(hasher, 1);
    feed_u32(hasher, static_cast<std::uint32_t>(*value));
}

// Paths are held as bytes; their text form replaces what is not UTF-8.
std::string lossy_text(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size())
        append_utf8(out, next_code_point(bytes, i));
    return out;
}

} // namespace

std::string hash_text(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

// The first byte keeps a missing file apart from an empty one, so creating or deleting a file
// changes the hash even at size 0.
void hash_file_meta(SipHasher& hasher, std::filesystem::path const& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        hasher.write_byte(0);
        return;
    }
    hasher.write_byte(1);
    feed_u64(hasher, static_cast<std::uint64_t>(info.st_size));
    if (info.st_mtim.tv_sec >= 0) {
        feed_u64(hasher, static_cast<std::uint64_t>(info.st_mtim.tv_sec));
        feed_u32(hasher, static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
    }
}

// The leading byte tells the kinds apart, so a paper id and a note path with the same text hash
// differently. The last branch takes whatever alternative is left, which is LatexRoot; its refs
// are fed in list order, so reordering them changes the hash.
void hash_graph_root(SipHasher& hasher, GraphRoot const& root)
{
    std::visit(
        [&](auto const& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, GlobalRoot>) {
                hasher.write_byte(0);
            } else if constexpr (std::is_same_v<K, PaperRoot>) {
                hasher.write_byte(1);
                feed_text(hasher, kind.paper_id);
            } else if constexpr (std::is_same_v<K, NoteRoot>) {
                hasher.write_byte(2);
                feed_text(hasher, kind.abs_path);
            } else {
                hasher.write_byte(3);
                feed_text(hasher, kind.label);
                for (auto const& ref : kind.refs) {
                    feed_optional_text(hasher, ref.paper_id);
                    feed_optional_text(hasher, ref.canon);
                    feed_optional_text(hasher, ref.label);
                    feed_optional_i32(hasher, ref.year);
                }
            }
        },
        root);
}

// Papers and links stay out on purpose of the lookup: when they change, the key remains the same
// and the new graph replaces the old one in the cache instead of taking a second place.
std::string graph_cache_key(std::string_view root_path, GraphRoot const& root)
{
    auto hasher = make_fingerprint_hasher();
    hash_graph_root(hasher, root);
    std::string key(root_path);
    key += '\x01';
    key += hash_text(hasher.finish());
    return key;
}

std::string research_graph_fingerprint(BuildResearchGraphArgs const& args, PaperFolderFilter const& may_read_folder)
{
    auto hasher = make_fingerprint_hasher();
    hash_graph_root(hasher, args.root);

    // Manual links are undirected and a repeat adds nothing, so neither the
    // order of the two ends nor that of the list may change the fingerprint.
    std::vector<std::pair<std::string_view, std::string_view>> links;
    links.reserve(args.manual_links.size());
    // std::minmax returns references to the two temporary views, which end with this statement;
    // push_back copies them into the list in time. The views themselves point into
    // `args.manual_links`.
    for (auto const& seed : args.manual_links)
        links.push_back(std::minmax(std::string_view(seed.a), std::string_view(seed.b)));
    std::stable_sort(links.begin(), links.end());
    // std::unique drops only neighbouring repeats, hence the sort before it: (b, a) and (a, b)
    // both become (a, b) and leave one pair.
    links.erase(std::unique(links.begin(), links.end()), links.end());
    // The count marks where the list ends, so a link cannot be taken for the start of what
    // follows.
    feed_u64(hasher, links.size());
    for (auto const& [lower, higher] : links) {
        feed_text(hasher, lower);
        feed_text(hasher, higher);
    }

    std::filesystem::path const root(args.root_path);
    auto const index = db::index_db_path(root);
    hash_file_meta(hasher, index);
    auto const index_text = lossy_text(index.native());
    // In SQLite's write-ahead mode a commit can sit in the -wal file while the database file is
    // unchanged, so the database's own size and time would not show it.
    hash_file_meta(hasher, std::filesystem::path(index_text + "-wal"));
    hash_file_meta(hasher, std::filesystem::path(index_text + "-shm"));

    std::vector<std::filesystem::path> notes;
    for (auto& path : walk_universe_notes((root / "notes").string()))
        notes.emplace_back(std::move(path));
    std::sort(notes.begin(), notes.end());
    feed_u64(hasher, notes.size());
    for (auto const& note : notes) {
        feed_text(hasher, lossy_text(note.native()));
        hash_file_meta(hasher, note);
    }

    std::vector<PaperBrief const*> papers;
    papers.reserve(args.papers.size());
    for (auto const& paper : args.papers)
        papers.push_back(&paper);
    // Sorts pointers, which spares copying the papers. Entries with equal ids keep their request
    // order.
    std::stable_sort(papers.begin(), papers.end(), [](auto const* a, auto const* b) { return a->id < b->id; });
    feed_u64(hasher, papers.size());
    for (auto const* paper : papers) {
        feed_text(hasher, paper->id);
        feed_text(hasher, paper->folder_path);
        feed_optional_text(hasher, paper->title);
        feed_optional_text(hasher, paper->published);
        // An empty std::function throws when called, so it is tested first. A refused folder feeds
        // the same 0 byte that hash_file_meta writes for a missing file.
        if (!may_read_folder || may_read_folder(paper->folder_path))
            hash_file_meta(hasher, paper_notes_path(paper->folder_path));
        else
            hasher.write_byte(0);
    }
    return hash_text(hasher.finish());
}

} // namespace quorval::graph
