/*
 * Supplies the file, naming and progress steps that note imports are built from. Source files are
 * reached only through open_import_source, which walks down from the import folder one descriptor
 * at a time; reading, copying and staging then work on the descriptor it returns. Free names are
 * found by looking at the disk, and for attachments also in a set the caller keeps for the whole
 * note. ProgressCadence needs transform_start before item_done, because that call sets the total
 * and the time from which the 100 ms gap is measured.
 */
#include "note_import/import_common.h"

#include "base/atomic_file.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/path_guard.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <algorithm>
#include <system_error>

namespace quorval::note_import {

namespace fs = std::filesystem;

// Longest name one folder entry may have; an attachment's numbered name is cut
// to it so a long source name never fails the copy with "File name too long".
static constexpr std::size_t kImportEntryNameBytes = 255;
// A segment of 200 bytes plus the longest suffix unique_folder_path adds, " 999", comes to 204
// bytes and stays below the entry limit above.
static constexpr std::size_t kImportSegmentBytes = 200;

Json import_warning_json(ImportWarning const& warning)
{
    Json out = Json::object();
    out["kind"] = warning.kind;
    out["source"] = warning.source;
    out["detail"] = warning.detail;
    return out;
}

Json import_progress_json(ImportProgress const& progress)
{
    Json out = Json::object();
    out["jobId"] = progress.job_id;
    out["phase"] = progress.phase;
    out["completed"] = progress.completed;
    out["total"] = progress.total;
    // An absent path is sent as an explicit null, so the key is there in every message.
    out["currentPath"] = progress.current_path ? Json(*progress.current_path) : Json(nullptr);
    return out;
}

Json import_issues_json(std::vector<ImportWarning> const& warnings)
{
    Json out = Json::array();
    for (auto const& warning : warnings)
        out.push_back(import_warning_json(warning));
    return out;
}

void push_warning(std::vector<ImportWarning>& warnings, ImportWarning warning)
{
    // Once the list is full a warning is dropped without a sign, so a size of 500 means "at least
    // 500".
    if (warnings.size() < kMaxWarnings)
        warnings.push_back(std::move(warning));
}

std::string path_display_text(fs::path const& path)
{
    // Names on Linux are bytes; the front end gets valid UTF-8.
    std::string const& raw = path.native();
    if (is_valid_utf8(raw))
        return raw;
    std::string out;
    // next_code_point moves i forward itself, which is why the loop has no step of its own.
    for (std::size_t i = 0; i < raw.size();)
        append_utf8(out, next_code_point(raw, i));
    return out;
}

// Compares whole components, so "/a/b" is a prefix of "/a/b/c" but not of "/a/bc". An empty base
// is a prefix of every path.
static bool import_path_starts_with(fs::path const& base, fs::path const& path)
{
    auto base_it = base.begin();
    auto path_it = path.begin();
    for (; base_it != base.end(); ++base_it, ++path_it) {
        if (base_it->empty() && std::next(base_it) == base.end())
            return true; // a trailing separator leaves an empty last component
        if (path_it == path.end() || *base_it != *path_it)
            return false;
    }
    return true;
}

bool path_lies_under(fs::path const& base, fs::path const& path) { return import_path_starts_with(base, path); }

std::string relative_display_path(fs::path const& base, fs::path const& path)
{
    // The empty base is tested apart because import_path_starts_with would accept it for any path.
    if (!base.empty() && import_path_starts_with(base, path))
        return path_display_text(path.lexically_relative(base));
    return path_display_text(path);
}

std::string cap_utf8_bytes(std::string text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    // text[end] is the first byte to be cut off, and it exists because the text is longer than the
    // limit. Cutting "aé" (3 bytes) to 2 finds the second byte of "é" there, steps back to 1 and
    // leaves "a".
    std::size_t end = max_bytes;
    // Back off continuation bytes so the cut falls between whole characters.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

std::string sanitize_path_segment(std::string_view text)
{
    std::string_view trimmed = trim_unicode_white_space(text);
    while (!trimmed.empty() && trimmed.front() == '.')
        trimmed.remove_prefix(1);
    std::string out;
    out.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size();) {
        char32_t const c = next_code_point(trimmed, i);
        switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            // This continues the for loop, not the switch, so the character is left out; i already
            // stands after it. "a/b:c" becomes "abc".
            continue;
        default:
            append_utf8(out, c);
        }
    }
    return cap_utf8_bytes(std::move(out), kImportSegmentBytes);
}

static bool import_entry_exists(fs::path const& path)
{
    // A dangling link is something there too: creating over it would fail or
    // write through it.
    std::error_code ec;
    auto const status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

Result<fs::path> unique_folder_path(fs::path const& path)
{
    if (!import_entry_exists(path))
        return path;
    // Reached only when the path is taken: a bare name has no parent to put a numbered sibling in,
    // and a path ending in a separator has no last name to number.
    if (!path.has_parent_path())
        return std::unexpected("target has no parent");
    if (!path.has_filename())
        return std::unexpected("target has no filename");
    fs::path const parent = path.parent_path();
    std::string const name = path.filename().native();
    // The number follows the whole name, with no extension split off: a taken "v1.0" becomes "v1.0
    // 2".
    for (int n = 2; n <= 999; ++n) {
        fs::path candidate = parent / (name + " " + std::to_string(n));
        if (!import_entry_exists(candidate))
            return candidate;
    }
    return std::unexpected("unable to derive a unique name");
}

Result<fs::path> create_unique_folder(fs::path const& path)
{
    // The existence check and the creation are apart in time; a folder that
    // appears in between (a second import of a vault of the same name) makes
    // create_directory report false, and the next free name is taken instead of
    // sharing that folder.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fs::path const candidate = QV_TRY(unique_folder_path(path));
        std::error_code ec;
        if (fs::create_directory(candidate, ec))
            return candidate;
        // An existing folder gives false without an error, and another kind of entry gives
        // file_exists; both lead to another round. Other errors, such as a missing parent or no
        // permission, would come back every time, so they end the search.
        if (ec && ec != std::errc::file_exists)
            return std::unexpected(os_error_text(ec));
    }
    return std::unexpected("unable to derive a unique name");
}

std::string percent_encode_link(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // The percent sign has to be encoded along with the rest: a name that already holds "%20"
    // becomes "%2520" and so decodes to itself, not to a space. Slashes pass through unchanged.
    for (char c : text) {
        switch (c) {
        case ' ': out += "%20"; break;
        case '#': out += "%23"; break;
        case '%': out += "%25"; break;
        case '?': out += "%3F"; break;
        default: out += c;
        }
    }
    return out;
}

static bool title_key_alphanumeric(char32_t c)
{
    auto const cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC))
        return true;
    // Digits are not alphabetic in Unicode, so the number types are asked for separately; they
    // take in "²" and "½" as well as "7".
    auto const type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Lowers letters and turns each run of other characters into one space, so "Deep-Learning: Intro!"
// gives "deep learning intro". Titles without a letter or number all share the empty key.
std::string normalize_title_key(std::string_view title)
{
    std::string out;
    bool last_was_gap = false;
    for (std::size_t i = 0; i < title.size();) {
        char32_t const c = next_code_point(title, i);
        if (title_key_alphanumeric(c)) {
            if (c < 0x80)
                out += text::ascii_lower(static_cast<char>(c));
            else {
                std::string one;
                append_utf8(one, c);
                out += text::unicode_lower(one);
            }
            last_was_gap = false;
        } else if (!out.empty() && !last_was_gap) {
            // A gap is written only after a kept character, so the key never starts with a space;
            // one left at the end is trimmed on return.
            out += ' ';
            last_was_gap = true;
        }
    }
    return std::string(trim_unicode_white_space(out));
}

fs::path attachment_folder(fs::path const& note_file) { return note_file.parent_path() / "_assets" / note_file.stem(); }

// Leads into attachment_folder only when note_stem is the stem of the note's file: for "My
// note.md" the link starts with "./_assets/My%20note/".
std::string attachment_link(std::string_view note_stem, std::string_view file_name)
{
    return "./_assets/" + percent_encode_link(note_stem) + "/" + percent_encode_link(file_name);
}

std::string choose_attachment_name(fs::path const& folder, std::string const& source_name, std::set<std::string>& chosen)
{
    // A name planned but not yet copied is known only to the set, and one from an earlier import
    // only to the disk, so both are asked.
    auto const free = [&](std::string const& name) { return !chosen.contains(name) && !import_entry_exists(folder / name); };
    std::string name = source_name;
    if (!free(name)) {
        // Only the last dot starts the extension: "a.tar.gz" becomes "a.tar (2).gz".
        auto const dot = source_name.rfind('.');
        std::string const extension = dot == std::string::npos ? std::string() : source_name.substr(dot);
        std::string const stem = dot == std::string::npos ? source_name : source_name.substr(0, dot);
        // Past 999 the numbers go on: the name must differ from every one
        // chosen for this note, and the set is finite.
        for (std::uint64_t n = 2;; ++n) {
            std::string const suffix = " (" + std::to_string(n) + ")" + extension;
            // The room is worked out anew each round because the number gains digits. " (2).pdf"
            // takes 8 bytes and leaves 247 for the stem.
            std::size_t const room = suffix.size() < kImportEntryNameBytes ? kImportEntryNameBytes - suffix.size() : 0;
            name = cap_utf8_bytes(stem, room) + suffix;
            if (free(name))
                break;
        }
    }
    chosen.insert(name);
    return name;
}

static files::IoError import_source_error(int error_number)
{
    std::error_code const code(error_number, std::generic_category());
    return files::IoError { files::IoError::Kind::Os, code, code.message() };
}

files::IoResult<files::RegularFile> open_import_source(fs::path const& folder, fs::path const& file)
{
    // Works on the text of the paths alone: "vault/a/../b.md" below "vault" is walked as "b.md". A
    // file outside gives a path starting with "..", the folder itself gives ".", and mixing an
    // absolute with a relative path gives an empty one; all are refused. Links are left to the
    // walk below.
    fs::path const relative = file.lexically_normal().lexically_relative(folder.lexically_normal());
    if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." || *relative.begin() == ".")
        return std::unexpected(files::IoError { files::IoError::Kind::InvalidInput,
            std::make_error_code(std::errc::invalid_argument),
            "\"" + path_display_text(file) + "\" lies outside \"" + path_display_text(folder) + "\"" });
    files::UniqueFd current(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return std::unexpected(import_source_error(errno));
    fs::path const name = relative.filename();
    for (auto const& part : relative.parent_path()) {
        if (part.empty() || part == ".")
            continue;
        files::UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return std::unexpected(import_source_error(errno));
        // The parent is let go only now, since openat needed its descriptor to open the child.
        current = std::move(next);
    }
    return files::open_regular_file_at(current.get(), name, O_NOFOLLOW);
}

files::IoResult<std::string> read_import_source(fs::path const& folder, fs::path const& file)
{
    auto opened = open_import_source(folder, file);
    if (!opened)
        return std::unexpected(std::move(opened).error());
    std::string text;
    // The size is only a hint for the reservation. The loop reads until end of file, so a file
    // that changes length meanwhile is not cut at the old size.
    if (opened->info.st_size > 0)
        text.reserve(static_cast<std::size_t>(opened->info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        auto const got = ::read(opened->fd.get(), buffer, sizeof buffer);
        // A signal that arrives before any data is no failure; the same read is made again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(import_source_error(errno));
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

files::IoResult<std::uint64_t> copy_import_source(fs::path const& folder, fs::path const& source,
    fs::path const& destination)
{
    // `opened` has to live until the copy returns, because the /proc entry exists only while the
    // descriptor is open.
    auto opened = open_import_source(folder, source);
    if (!opened)
        return std::unexpected(std::move(opened).error());
    // The descriptor's own entry in /proc names the opened file itself, not a
    // path that could be swapped since; the copy opens that.
    return files::atomic_copy_file(fs::path("/proc/self/fd") / std::to_string(opened->fd.get()), destination);
}

files::IoResult<void> stage_import_copy(files::StagedWrites& staged, fs::path const& folder, fs::path const& source,
    fs::path const& destination, std::move_only_function<void(files::IoResult<void>)> placed)
{
    // When the open fails, the error is returned from here and `placed` is not called.
    auto opened = open_import_source(folder, source);
    if (!opened)
        return std::unexpected(std::move(opened).error());
    // The copy carries the source's permission bits, never read-only, as
    // atomic_copy_file gives them.
    auto mode = static_cast<unsigned>(opened->info.st_mode & 07777);
    // A source of mode 0444 gives a copy of mode 0644; a mode with any write bit stays as it is.
    if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        mode |= S_IWUSR;
    // `placed` can only be moved, yet the success and the failure callback both need it, so they
    // share one copy on the heap.
    auto shared = std::make_shared<std::move_only_function<void(files::IoResult<void>)>>(std::move(placed));
    return staged.stage_copy(
        AT_FDCWD, destination, opened->fd.get(),
        [shared, destination](fs::path const& temporary) {
            // The rename swaps the finished copy in as one step, so no half-written file is seen
            // under the destination's name.
            if (::rename(temporary.c_str(), destination.c_str()) != 0) {
                // Saved before unlink, which may overwrite errno, so the reason reported is that
                // of the rename.
                int const error = errno;
                ::unlink(temporary.c_str());
                (*shared)(std::unexpected(files::IoError { files::IoError::Kind::Os,
                    std::error_code(error, std::system_category()), std::error_code(error, std::system_category()).message() }));
                // Without this return `placed` would be called a second time, with success.
                return;
            }
            (*shared)({});
        },
        [shared](files::IoError const& error) { (*shared)(std::unexpected(error)); }, mode);
}

static bool import_text_is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

static std::string_view import_trim_start(std::string_view text)
{
    std::string_view const both = trim_unicode_white_space(text);
    if (both.empty())
        return both;
    // The trimmed view points into `text`, so the pointer difference is the number of bytes
    // dropped in front. The result shares the caller's buffer and must not outlive it.
    return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}

static std::string_view import_trim_end(std::string_view text)
{
    std::string_view const both = trim_unicode_white_space(text);
    if (both.empty())
        return both;
    // For "  ab \n" the trimmed part starts at 2 and is 2 bytes long, so the first 4 bytes, "
    // ab", are kept.
    return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

Result<void> append_to_paper_notes(fs::path const& universe_root, fs::path const& paper_folder, std::string_view text,
    EnvLookup const& env)
{
    // The folder is checked after its links are resolved and then used in
    // that form, so a paper folder that is a link out of the universe is
    // refused rather than read from or written into.
    fs::path const folder = QV_TRY(platform::guard_path_from_data(paper_folder, universe_root, platform::DataUse::Write, env));
    fs::path const target = folder / "notes.md";
    // A notes.md that is a link is read only where it leads inside the
    // universe; its target is then read by a walk that follows no link, so a
    // link swapped in since the check is not followed either.
    fs::path const source = QV_TRY(platform::guard_path_from_data(target, universe_root, platform::DataUse::Write, env));
    // The guard returned a resolved path, and open_import_source compares paths as text, so the
    // root must be resolved too. Otherwise notes in a universe reached through a link would seem
    // to lie outside it.
    fs::path const real_root = platform::resolve_path(universe_root, platform::FollowFinalLink::Yes);
    std::string current;
    if (auto read = read_import_source(real_root, source); read && is_valid_utf8(*read))
        current = std::move(*read);
    std::string content;
    // Trimming both sides of the seam leaves exactly one blank line there: "A\n" and "\nB\n" give
    // "A\n\nB\n". With blank old notes the new text stands alone, without a gap in front.
    if (!import_text_is_blank(current)) {
        content = import_trim_end(current);
        content += "\n\n";
    }
    content += import_trim_start(text);
    // The rename replaces whatever entry is there, a link included, instead
    // of writing through it.
    if (auto written = files::atomic_write_blocking(target, std::string_view(content)); !written)
        return std::unexpected(written.error().text());
    return {};
}

ProgressCadence::ProgressCadence(std::uint64_t job_id, Send send, Now now)
    : m_job_id(job_id)
    , m_send(std::move(send))
    , m_now(std::move(now))
{
}

void ProgressCadence::scan() { m_send(ImportProgress { m_job_id, "scan", 0, 0, std::nullopt }); }

void ProgressCadence::transform_start(std::uint64_t total)
{
    // item_done knows the last item by this total, and done() reports it as both counts.
    m_total = total;
    m_send(ImportProgress { m_job_id, "transform", 0, total, std::nullopt });
    // The gap runs from the start message, so a first item finished within 100 ms is held back
    // unless it is also the last.
    m_last = m_now();
}

void ProgressCadence::item_done(std::uint64_t position, std::string const& display_path)
{
    auto const now = m_now();
    bool const due = now - m_last >= std::chrono::milliseconds(100);
    // After a start message at 0 ms, items done at 40, 90 and 130 ms send only the third. Nothing
    // is lost by the skipped ones, since each message carries the position reached, not a step.
    if (!due && position != m_total)
        return;
    m_send(ImportProgress { m_job_id, "transform", position, m_total, display_path });
    // Moved only when a message goes out; if skipped items moved it too, a run of quick items
    // would stay silent until the last.
    m_last = now;
}

// Both counts come from transform_start, so an import that ends right after scan() reports 0 of 0.
void ProgressCadence::done() { m_send(ImportProgress { m_job_id, "done", m_total, m_total, std::nullopt }); }

} // namespace quorval::note_import
