/*
 * Reads and edits the two link files of a paper folder, removing one paper id under the folder's
 * lock. For the YAML file the text is parsed line by line into sorted ids, the id is taken out,
 * and only the block holding the list is rendered anew and spliced into the old text. The JSON
 * file is parsed as a whole and its array rebuilt. Both removals share the same read and write
 * helpers and write nothing when the id was not listed. The parser and the rewriter must agree on
 * where a list begins and ends, so a change to one needs the same change in the other.
 */
#include "records/links_yaml.h"

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "records/paper_folder_lock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <system_error>

namespace quorval::records {

namespace {

constexpr std::string_view kLinksKey = "links:";

bool starts_with_white_space(std::string_view line)
{
    if (line.empty())
        return false;
    std::size_t at = 0;
    return is_unicode_white_space(next_code_point(line, at));
}

// Steps by whole code points, so white space outside ASCII is removed too. A line of nothing else
// gives an empty view.
std::string_view without_leading_white_space(std::string_view line)
{
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t next = at;
        if (!is_unicode_white_space(next_code_point(line, next)))
            break;
        at = next;
    }
    return line.substr(at);
}

// Only the escapes render_links_yaml writes are undone; any other backslash
// stays as it is, so hand-written text keeps its meaning as far as it had one.
std::string unescape_double_quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both characters of an escape are consumed together, so the second backslash of a pair
        // cannot start another escape: the three characters \\" become \". A backslash at the very
        // end has no partner and is copied.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            out += text[i + 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The id an item line holds after its "-", or "" for none.
std::string item_id(std::string_view rest)
{
    auto text = trim_unicode_white_space(rest);
    bool double_quoted = false;
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one. Text in single quotes loses its quotes but keeps its backslashes.
    if (text.size() >= 2 && text.front() == text.back() && (text.front() == '"' || text.front() == '\'')) {
        double_quoted = text.front() == '"';
        text = trim_unicode_white_space(text.substr(1, text.size() - 2));
    }
    return double_quoted ? unescape_double_quoted(text) : std::string(text);
}

} // namespace

// Walks the lines with one piece of state, whether a list is open. Items of every open list go
// into the same vector, so several "links:" lines add up.
std::vector<std::string> parse_links_yaml(std::string_view text)
{
    std::vector<std::string> ids;
    bool in_list = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);

        auto const trimmed = trim_unicode_white_space(line);
        if (trimmed.empty())
            continue;
        // The key is tested on the trimmed line, so an indented "links:" counts as well. Any value
        // other than "[]" on that line closes the list, and the items below it are then ignored.
        if (trimmed.starts_with(kLinksKey)) {
            auto const value = trim_unicode_white_space(trimmed.substr(kLinksKey.size()));
            if (value == "[]")
                return {};
            in_list = value.empty();
            continue;
        }
        if (!in_list)
            continue;
        // The item test comes before the indentation test because items may start in the first
        // column. An indented line that is no item is passed over and leaves the list open; an
        // unindented one closes it.
        auto const item = without_leading_white_space(line);
        if (item.starts_with('-')) {
            auto id = item_id(item.substr(1));
            if (!id.empty())
                ids.push_back(std::move(id));
        } else if (!starts_with_white_space(line)) {
            in_list = false;
        }
    }
    // Sorting comes first because unique drops only neighbouring duplicates.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::size_t remove_link_id(std::vector<std::string>& ids, std::string_view id)
{
    return std::erase_if(ids, [&](std::string const& entry) { return entry == id; });
}

std::string render_links_yaml(std::vector<std::string> const& ids)
{
    if (ids.empty())
        return "links: []\n";
    std::string out = "links:\n";
    for (auto const& id : ids) {
        out += "  - \"";
        for (char const c : id) {
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
        out += "\"\n";
    }
    return out;
}

namespace {

// A line as byte offsets together with its visible text. The view points into the split text,
// which must outlive it.
struct Line {
    std::size_t begin = 0; // Offset of the line's first byte.
    std::size_t end = 0;   // Offset just past its line break (or the text's end).
    std::string_view text; // Without the line break and a "\r" before it.
};

std::vector<Line> split_lines(std::string_view text)
{
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto const end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        // Each line ends where the next one begins, so cutting the text at these offsets loses no
        // byte, line breaks included.
        std::size_t const next = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back({ start, next, line });
        start = next;
    }
    return lines;
}

} // namespace

std::string rewrite_links_yaml(std::string_view text, std::vector<std::string> const& ids)
{
    auto const lines = split_lines(text);
    std::optional<std::size_t> key;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!trim_unicode_white_space(lines[i].text).starts_with(kLinksKey))
            continue;
        // With two lists there is no single block to replace, and changing just one would leave
        // the ids of the other in the result.
        if (key)
            return render_links_yaml(ids); // Several lists: their meaning is the parser's alone.
        key = i;
    }
    if (!key)
        return render_links_yaml(ids);
    // The list runs on over items, indented lines and blank lines, as the
    // parser reads it; blank lines at its end stay with what follows.
    std::size_t last = *key;
    // Blank lines do not move `last`. For "links:", "  - a", a blank line and "title: x", it stops
    // at the item, so the blank line and the title are kept.
    for (std::size_t i = *key + 1; i < lines.size(); ++i) {
        auto const line = lines[i].text;
        if (trim_unicode_white_space(line).empty())
            continue;
        if (!without_leading_white_space(line).starts_with('-') && !starts_with_white_space(line))
            break;
        last = i;
    }
    // Everything from the start of the key line to the end of the last list line is replaced as
    // one block. The text after it starts on a line of its own, since the rendered list ends with
    // a line break.
    std::string out(text.substr(0, lines[*key].begin));
    out += render_links_yaml(ids);
    out += text.substr(lines[last].end);
    return out;
}

// The file's text, or nothing when no regular file is there. A link is not
// followed: the rewrite replaces the entry itself, and a link could lead the
// read and the write out of the paper folder.
static Result<std::optional<std::string>> read_link_file(std::filesystem::path const& file)
{
    std::error_code error;
    // Examines the entry itself rather than what it points to. A missing file, a directory, a link
    // and a failed examination all end up as "nothing there".
    auto const status = std::filesystem::symlink_status(file, error);
    if (error || status.type() != std::filesystem::file_type::regular)
        return std::optional<std::string>();
    auto text = files::read_file(file);
    // A regular file that cannot be read is an error, unlike a missing one, so the caller does not
    // mistake it for a folder without links.
    if (!text)
        return std::unexpected(text.error().text());
    return std::move(*text);
}

static Result<void> write_link_file(std::filesystem::path const& file, std::string_view text)
{
    auto written = files::atomic_write_blocking(file, text);
    if (!written)
        return std::unexpected(written.error().text());
    return {};
}

Result<LinkFileChange> remove_id_from_links_yaml(rt::KeyedLocks& folder_locks, std::filesystem::path const& folder,
    std::string_view id)
{
    // Taken before the read, so that another holder of the same folder's lock cannot change the
    // file between the read and the write and have its change overwritten.
    PaperFolderLock const lock(folder_locks, folder);
    auto const file = folder / "links.yaml";
    auto const text = QV_TRY(read_link_file(file));
    if (!text)
        return LinkFileChange::Absent;
    auto ids = parse_links_yaml(*text);
    // Returning here keeps a file without the id exactly as it is; a rewrite would sort its list
    // and change its quoting.
    if (remove_link_id(ids, id) == 0)
        return LinkFileChange::Unchanged;
    QV_TRY(write_link_file(file, rewrite_links_yaml(*text, ids)));
    return LinkFileChange::Rewritten;
}

Result<LinkFileChange> remove_id_from_links_json(rt::KeyedLocks& folder_locks, std::filesystem::path const& folder,
    std::string_view id)
{
    PaperFolderLock const lock(folder_locks, folder);
    auto const file = folder / "links.json";
    auto const text = QV_TRY(read_link_file(file));
    if (!text)
        return LinkFileChange::Absent;
    auto document = json::parse(*text);
    // Malformed JSON is reported as unchanged, not as an error.
    if (!document || !document->is_array())
        return LinkFileChange::Unchanged;
    Json kept = Json::array();
    for (auto const& item : *document) {
        // One item that is not a string stops the whole edit, even when the id was already met;
        // `kept` is dropped and nothing is written.
        if (!item.is_string())
            return LinkFileChange::Unchanged;
        if (item.get_ref<std::string const&>() != id)
            kept.push_back(item);
    }
    // Equal sizes mean that no entry matched. Unlike the YAML list, the array is neither sorted
    // nor freed of duplicates: taking "a" out of ["c","a","b","b"] leaves ["c","b","b"].
    if (kept.size() == document->size())
        return LinkFileChange::Unchanged;
    QV_TRY(write_link_file(file, json::to_pretty(kept) + "\n"));
    return LinkFileChange::Rewritten;
}

} // namespace quorval::records
