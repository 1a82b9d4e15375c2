#include "graph/notes_scan.h"

#include "base/regex.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/utf8.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace quorval::graph {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Reading one note

// Where the last character of `text` starts when its bytes were cut off, so
// that a read cut inside a character keeps only whole ones.
static std::size_t notes_scan_whole_characters_end(std::string_view text)
{
    std::size_t start = text.size();
    for (std::size_t back = 0; back < 4 && start > 0; ++back) {
        --start;
        auto const byte = static_cast<unsigned char>(text[start]);
        if ((byte & 0xC0) != 0x80) {
            std::size_t const want = byte < 0x80 ? 1 : (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : 4;
            return text.size() - start >= want ? text.size() : start;
        }
    }
    return text.size(); // No lead byte among the last four: the check refuses it.
}

std::optional<std::string> read_note_prefix(std::string const& path)
{
    auto file = files::open_regular_file(path);
    if (!file.has_value())
        return std::nullopt;
    std::string content;
    // One byte past the limit tells a file that ends there from a longer one.
    std::size_t const want = std::min<std::size_t>(kNoteReadLimitBytes + 1,
        file->info.st_size > 0 ? static_cast<std::size_t>(file->info.st_size) + 1 : 64 * 1024);
    content.resize(want);
    std::size_t got = 0;
    while (got < kNoteReadLimitBytes + 1) {
        if (got == content.size())
            content.resize(std::min(content.size() * 2, kNoteReadLimitBytes + 1));
        auto const n = ::read(file->fd.get(), content.data() + got, content.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    if (got > kNoteReadLimitBytes) {
        content.resize(kNoteReadLimitBytes);
        content.resize(notes_scan_whole_characters_end(content));
    }
    if (!is_valid_utf8(content))
        return std::nullopt;
    return content;
}

// ---------------------------------------------------------------------------
// Paths held as text

std::string note_path_text(std::string_view path)
{
    if (is_valid_utf8(path))
        return std::string(path);
    std::string text;
    text.reserve(path.size() + 8);
    for (std::size_t i = 0; i < path.size();)
        append_utf8(text, next_code_point(path, i));
    return text;
}

char text_path_separator(std::string_view path)
{
    bool const backslash = path.find('\\') != std::string_view::npos;
    bool const slash = path.find('/') != std::string_view::npos;
    return backslash && !slash ? '\\' : '/';
}

std::string paper_notes_path(std::string_view folder_path)
{
    std::string path(folder_path);
    path += text_path_separator(folder_path);
    path += "notes.md";
    return path;
}

std::string note_title_from_path(std::string_view path)
{
    auto const last = path.rfind(text_path_separator(path));
    auto name = last == std::string_view::npos ? path : path.substr(last + 1);
    if (name.size() >= 3 && text::equal_ignoring_ascii_case(name.substr(name.size() - 3), ".md"))
        name.remove_suffix(3);
    return std::string(name);
}

// ---------------------------------------------------------------------------
// The walk

bool universe_has_nested_repo_marker(std::string const& folder)
{
    std::error_code error;
    auto const status = fs::symlink_status(fs::path(folder) / ".universe-repo.json", error);
    return !error && fs::is_regular_file(status);
}

static bool notes_walk_prunes_name(std::string_view name)
{
    return name.starts_with('.') || name == "node_modules";
}

static bool notes_walk_is_markdown(std::string_view name)
{
    auto const dot = name.rfind('.');
    // A name whose only dot leads it (".md") has no extension.
    if (dot == std::string_view::npos || dot == 0)
        return false;
    return text::equal_ignoring_ascii_case(name.substr(dot + 1), "md");
}

static std::string notes_walk_name(fs::path const& path)
{
    auto const name = path.filename();
    return (name.empty() ? path : name).string();
}

std::vector<std::string> walk_universe_notes(std::string const& folder)
{
    std::vector<std::string> found;
    fs::path const start(folder);
    std::error_code error;
    auto const status = fs::symlink_status(start, error);
    if (error || fs::is_symlink(status) || !fs::is_directory(status))
        return found;
    if (notes_walk_prunes_name(notes_walk_name(start)))
        return found;

    // An explicit stack of open listings instead of recursion: a hostile tree
    // can be thousands of folders deep.
    std::vector<fs::directory_iterator> stack;
    fs::directory_iterator first(start, error);
    if (error)
        return found;
    stack.push_back(std::move(first));
    while (!stack.empty()) {
        auto& listing = stack.back();
        if (listing == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        fs::path const path = listing->path();
        // The type the listing gave (d_type) where it gave one, so most
        // entries cost no lstat; a link is never followed.
        std::error_code type_error;
        bool const link = listing->is_symlink(type_error);
        bool const folder = !link && !type_error && listing->is_directory(type_error);
        bool const unknown = static_cast<bool>(type_error);
        listing.increment(error);
        if (error) {
            // The listing broke off: what it gave so far stays, the rest of
            // this folder is passed over.
            stack.back() = fs::directory_iterator();
            error.clear();
        }
        // `listing` may be gone from here on (the stack can grow).
        auto const name = notes_walk_name(path);
        if (notes_walk_prunes_name(name))
            continue;
        if (link || unknown)
            continue;
        if (folder) {
            if (universe_has_nested_repo_marker(path.string()))
                continue;
            fs::directory_iterator below(path, error);
            if (error) {
                error.clear();
                continue;
            }
            stack.push_back(std::move(below));
            continue;
        }
        if (notes_walk_is_markdown(name))
            found.push_back(path.string());
    }
    return found;
}

// ---------------------------------------------------------------------------
// Links

PaperFolderIndex make_paper_folder_index(std::vector<PaperBrief> const& papers)
{
    PaperFolderIndex index(papers.size());
    for (auto const& paper : papers) {
        std::string_view folder = paper.folder_path;
        while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
            folder.remove_suffix(1);
        index.insert_or_assign(text::ascii_lower(folder), paper.id);
    }
    return index;
}

static int notes_link_hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A link segment with its %XX escapes decoded; the segment as written when an
// escape is malformed or the bytes are not UTF-8, so a name such as "a%zz.md"
// still names that file.
static std::string notes_link_percent_decode(std::string_view segment)
{
    std::string decoded;
    decoded.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%' || segment.size() - i < 3) {
            decoded += segment[i];
            continue;
        }
        int const high = notes_link_hex_value(segment[i + 1]);
        int const low = notes_link_hex_value(segment[i + 2]);
        if (high < 0 || low < 0)
            return std::string(segment);
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!is_valid_utf8(decoded))
        return std::string(segment);
    return decoded;
}

// The path part of a link resolved against the folder of the note at
// `note_path`, joined with the note's own separator. Leading ".." never climb
// past the first folder, so a link stays below the note's drive or root.
static std::string notes_link_resolve(std::string_view note_path, std::string_view link_path)
{
    char const separator = text_path_separator(note_path);
    auto const last = note_path.rfind(separator);
    std::string_view const base
        = last == std::string_view::npos || last == 0 ? std::string_view() : note_path.substr(0, last);

    std::vector<std::string> stack;
    if (!base.empty() && base.front() == separator)
        stack.emplace_back();
    for (std::size_t from = 0; from <= base.size();) {
        auto to = base.find(separator, from);
        if (to == std::string_view::npos)
            to = base.size();
        if (to > from)
            stack.emplace_back(base.substr(from, to - from));
        from = to + 1;
    }
    for (std::size_t from = 0; from <= link_path.size();) {
        auto to = link_path.find('/', from);
        if (to == std::string_view::npos)
            to = link_path.size();
        auto const segment = notes_link_percent_decode(link_path.substr(from, to - from));
        from = to + 1;
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            if (stack.size() > 1)
                stack.pop_back();
            continue;
        }
        stack.push_back(segment);
    }
    if (stack.empty())
        return std::string(base);
    std::string resolved;
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i > 0)
            resolved += separator;
        resolved += stack[i];
    }
    return resolved;
}

// The target a link of the note gives, or nullopt when it gives none.
static std::optional<std::string> notes_link_target(std::string const& note_path, std::string_view raw,
    PaperFolderIndex const& folders)
{
    constexpr std::string_view kPaperPrefix = "ov://paper/";
    auto const target = trim_unicode_white_space(raw);
    if (target.empty() || target.front() == '#')
        return std::nullopt;
    if (target.size() >= kPaperPrefix.size()
        && text::equal_ignoring_ascii_case(target.substr(0, kPaperPrefix.size()), kPaperPrefix)) {
        if (target.size() == kPaperPrefix.size())
            return std::nullopt;
        return std::string(kPaperPrefix) + std::string(target.substr(kPaperPrefix.size()));
    }
    auto const lower = text::ascii_lower(target);
    constexpr std::string_view kOutside[]
        = { "ov://", "http://", "https://", "mailto:", "tel:", "sms:", "data:", "blob:", "file:" };
    for (auto const prefix : kOutside) {
        if (lower.starts_with(prefix))
            return std::nullopt;
    }
    auto const hash = target.find('#');
    auto const link_path = target.substr(0, hash);
    if (!std::string_view(lower).substr(0, hash).ends_with(".md"))
        return std::nullopt;

    auto resolved = notes_link_resolve(note_path, link_path);
    auto const lower_resolved = text::ascii_lower(resolved);
    if (lower_resolved.ends_with("notes.md")) {
        auto const last = resolved.rfind(text_path_separator(resolved));
        if (last != std::string::npos) {
            auto const paper = folders.find(lower_resolved.substr(0, last));
            if (paper != folders.end())
                return std::string(kPaperPrefix) + paper->second;
        }
    }
    if (resolved == note_path)
        return std::nullopt;
    return resolved;
}

std::vector<NoteLink> extract_note_links(std::string const& note_path, std::string_view text,
    PaperFolderIndex const& folders)
{
    static Regex const kLinkRe("note link", R"(\[([^\]\n]+)\]\(([^)\s]+)\))");
    static Regex const kEmbedRe("note embed", R"(!\[\[([^\]\n]+)\]\])");
    std::vector<NoteLink> links;
    auto take = [&](std::string_view raw) {
        if (auto target = notes_link_target(note_path, raw, folders))
            links.push_back(NoteLink { .source = note_path, .target = std::move(*target) });
    };
    for (auto const& match : kLinkRe.find_all(text))
        take(match.group(2));
    for (auto const& match : kEmbedRe.find_all(text))
        take(match.group(1));
    return links;
}

// ---------------------------------------------------------------------------
// The scan

namespace {

struct NoteCandidate {
    /// The note's identity: its path as text.
    std::string path;
    /// The path as the file system spells it, which may not be UTF-8.
    std::string file;
    std::optional<std::string> paper_id;
};

} // namespace

// Reads every candidate with at most `kParallelReads` reads at a time; the
// texts come back in candidate order whichever read ends first.
static std::vector<std::optional<std::string>> notes_scan_read_all(std::vector<NoteCandidate> const& candidates)
{
    constexpr std::size_t kParallelReads = 16;
    std::vector<std::optional<std::string>> texts(candidates.size());
    std::atomic<std::size_t> next { 0 };
    auto reader = [&] {
        for (auto i = next.fetch_add(1); i < candidates.size(); i = next.fetch_add(1)) {
            try {
                texts[i] = read_note_prefix(candidates[i].file);
            } catch (...) {
                // A read that fails (out of memory) yields nothing, as a
                // missing file does.
            }
        }
    };
    std::size_t const threads = std::min(kParallelReads, candidates.size());
    if (threads <= 1) {
        reader();
        return texts;
    }
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    try {
        for (std::size_t i = 1; i < threads; ++i)
            pool.emplace_back(reader);
    } catch (std::system_error const&) {
        // Fewer threads than asked for: the ones started, and this one, read
        // the rest.
    }
    reader();
    // Every read has ended before the texts leave this function.
    for (auto& thread : pool)
        thread.join();
    return texts;
}

NotesScanResult scan_notes_for_graph(std::string const& root_path, std::vector<PaperBrief> const& papers)
{
    auto const folders = make_paper_folder_index(papers);
    std::unordered_map<std::string, std::string> titles(papers.size());
    for (auto const& paper : papers) {
        if (paper.title.has_value())
            titles.insert_or_assign(paper.id, std::string(trim_unicode_white_space(*paper.title)));
    }

    std::vector<NoteCandidate> candidates;
    std::unordered_set<std::string> taken;
    for (auto& file : walk_universe_notes((fs::path(root_path) / "notes").string())) {
        auto path = note_path_text(file);
        if (taken.insert(path).second)
            candidates.push_back(NoteCandidate { .path = std::move(path), .file = std::move(file), .paper_id = std::nullopt });
    }
    for (auto const& paper : papers) {
        auto path = paper_notes_path(paper.folder_path);
        if (taken.insert(path).second)
            candidates.push_back(NoteCandidate { .path = path, .file = path, .paper_id = paper.id });
    }

    auto const texts = notes_scan_read_all(candidates);
    NotesScanResult result;
    std::unordered_set<std::string> seen_links;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!texts[i].has_value() || texts[i]->empty())
            continue;
        auto const& candidate = candidates[i];
        std::string title;
        if (candidate.paper_id.has_value()) {
            auto const known = titles.find(*candidate.paper_id);
            if (known != titles.end() && !known->second.empty())
                title = known->second;
        }
        if (title.empty())
            title = note_title_from_path(candidate.path);
        result.notes.push_back(ScannedNote { .path = candidate.path, .title = std::move(title) });
        for (auto& link : extract_note_links(candidate.path, *texts[i], folders)) {
            if (seen_links.insert(link.source + "->" + link.target).second)
                result.links.push_back(std::move(link));
        }
    }
    return result;
}

} // namespace quorval::graph
