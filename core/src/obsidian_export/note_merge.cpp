/*
 * Refreshes an existing note in place while copying the user's text through as it stands. The
 * front matter is cut into slices that join back to the original, and entries with a managed key
 * are replaced by fresh ones when their value changed. merge_obsidian_note drives this: it locates
 * the block first and gives up without one, then reads from the old block which tags and alias the
 * last export wrote, because that record vanishes once the block is replaced. The lookups at the
 * end use the same front matter and block searches, so they agree with the merge on what they are
 * looking at.
 */
#include "obsidian_export/note_merge.h"

#include "base/utf8.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::obsidian {

static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Both prefixes must match the lines render_obsidian_note writes into the block. If they drift
// apart, the merge no longer knows which tags and alias came from an export and keeps them as the
// user's own.
static constexpr std::string_view kTagMemoryPrefix = "%% quorval-tags:";
static constexpr std::string_view kAliasMemoryPrefix = "%% quorval-alias:";

// Lines of a text, each with its line feed; a last line without one counts.
static std::vector<std::string_view> merge_lines_with_breaks(std::string_view text)
{
    // The pieces are views into `text` and cover it without gaps, which split_front_matter_entries
    // relies on to turn lines back into offsets.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

static std::string_view merge_strip_line_break(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

static std::string_view merge_trim_end(std::string_view text)
{
    // Only the end is cut: the length runs from the start of `text` to the end of the trimmed
    // part, so leading white space stays. The empty case returns early because the pointer
    // subtraction needs a trimmed view that lies inside `text`.
    auto const trimmed = trim_unicode_white_space(text);
    if (trimmed.empty())
        return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

static bool merge_starts_with_white_space(std::string_view line)
{
    std::size_t i = 0;
    return !line.empty() && is_unicode_white_space(next_code_point(line, i));
}

std::optional<FrontMatterBounds> find_front_matter(std::string_view text)
{
    // The mark is skipped for the comparison only. Offsets still count from the start of the text,
    // so the merge copies the mark along with the opening line.
    std::size_t const start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    auto const first_end = text.find('\n', start);
    // The opening line must be exactly "---" apart from its line break, while the closing line
    // below may also carry trailing white space. A text with no line feed at all has no front
    // matter.
    if (first_end == std::string_view::npos || merge_strip_line_break(text.substr(start, first_end - start)) != "---")
        return std::nullopt;
    FrontMatterBounds bounds;
    bounds.content_start = first_end + 1;
    for (std::size_t at = bounds.content_start; at < text.size();) {
        auto const end = text.find('\n', at);
        // A closing line at the very end may lack a line feed; the body then starts at the end of
        // the text and is empty.
        auto const next = end == std::string_view::npos ? text.size() : end + 1;
        if (merge_trim_end(merge_strip_line_break(text.substr(at, next - at))) == "---") {
            bounds.content_end = at;
            bounds.body_start = next;
            return bounds;
        }
        at = next;
    }
    return std::nullopt;
}

std::optional<std::string> front_matter_entry_key(std::string_view line)
{
    // Indented lines, comments and "- item" lines open no key, which is how they end up in the
    // entry above them.
    if (line.empty() || merge_starts_with_white_space(line) || line.front() == '#' || line.front() == '-')
        return std::nullopt;
    // The key is returned without its quotes, so a quoted "title" is still recognised as the
    // managed key title.
    if (line.front() == '"' || line.front() == '\'') {
        auto const close = line.find(line.front(), 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        auto const rest = trim_unicode_white_space(line.substr(close + 1));
        if (!rest.starts_with(':'))
            return std::nullopt;
        return std::string(line.substr(1, close - 1));
    }
    for (std::size_t colon = line.find(':'); colon != std::string_view::npos; colon = line.find(':', colon + 1)) {
        bool const ends_key = colon + 1 == line.size() || std::string_view(" \t\r\n").find(line[colon + 1]) != std::string_view::npos;
        if (ends_key)
            return std::string(merge_trim_end(line.substr(0, colon)));
    }
    return std::nullopt;
}

// Cuts the content at each line that opens a key. For example "title: A", "# mine", "tags:", "- x"
// on four lines becomes three entries: title with its line, a keyless one with the comment, and
// tags with its two lines. The entry texts are views, so `content` must outlive them.
std::vector<FrontMatterEntry> split_front_matter_entries(std::string_view content)
{
    std::vector<FrontMatterEntry> entries;
    auto const lines = merge_lines_with_breaks(content);
    auto is_trailing_line = [](std::string_view line) {
        // Only a "#" in the first column counts as a comment here; an indented comment stays part
        // of the entry above it.
        return line.starts_with('#') || trim_unicode_white_space(line).empty();
    };
    // A slice of `content` from line `from` up to line `to`.
    auto slice = [&](std::size_t from, std::size_t to) {
        auto const begin = static_cast<std::size_t>(lines[from].data() - content.data());
        auto const end = to == lines.size() ? content.size() : static_cast<std::size_t>(lines[to].data() - content.data());
        return content.substr(begin, end - begin);
    };
    std::size_t i = 0;
    while (i < lines.size()) {
        auto key = front_matter_entry_key(lines[i]);
        std::size_t next = i + 1;
        while (next < lines.size() && !front_matter_entry_key(lines[next]))
            ++next;
        // This happens only at the top of the content, since every later round starts at a line
        // that opens a key.
        if (!key) {
            entries.push_back({ std::nullopt, slice(i, next) });
            i = next;
            continue;
        }
        // Comments and blank lines at the end of an entry stay where they
        // are even when the entry is rewritten or removed.
        auto own_end = next;
        // Stopping at i + 1 keeps the key line itself in the entry, so an entry never becomes
        // empty.
        while (own_end > i + 1 && is_trailing_line(lines[own_end - 1]))
            --own_end;
        entries.push_back({ std::move(key), slice(i, own_end) });
        if (own_end < next)
            entries.push_back({ std::nullopt, slice(own_end, next) });
        i = next;
    }
    return entries;
}

std::optional<yaml::Node> parse_entry_value(std::string_view entry_text)
{
    // Each entry is parsed on its own as a small mapping, so a broken entry elsewhere in the front
    // matter does not affect this one.
    auto parsed = yaml::parse(entry_text);
    if (!parsed || !parsed->is_mapping() || parsed->entry_count() == 0)
        return std::nullopt;
    return parsed->value(0);
}

static void merge_split_at(std::string_view text, std::string_view separators, std::vector<std::string>& out)
{
    std::size_t from = 0;
    // With the separators ", " the text "ml, bio" yields "ml", an empty piece and "bio"; empty
    // pieces are dropped. The loop ends because a last piece puts `from` one past the size.
    while (from <= text.size()) {
        auto to = text.find_first_of(separators, from);
        if (to == std::string_view::npos)
            to = text.size();
        if (auto const piece = trim_unicode_white_space(text.substr(from, to - from)); !piece.empty())
            out.emplace_back(piece);
        from = to + 1;
    }
}

// Nullopt and an empty list mean different things to merge_entry_text: nullopt leaves the user's
// entry untouched, while an empty list is merged and may make the entry go away.
std::optional<std::vector<std::string>> read_entry_list(std::string_view entry_text, std::string_view separators)
{
    auto const value = parse_entry_value(entry_text);
    if (!value)
        return std::nullopt;
    std::vector<std::string> items;
    if (value->is_scalar()) {
        auto const type = yaml::scalar_type(*value);
        if (type == yaml::ScalarType::Null)
            return items;
        if (type != yaml::ScalarType::String)
            return std::nullopt;
        merge_split_at(value->text(), separators, items);
        return items;
    }
    if (!value->is_sequence())
        return std::nullopt;
    for (auto const& item : value->items()) {
        auto const type = yaml::scalar_type(item);
        if (type == yaml::ScalarType::String) {
            items.emplace_back(trim_unicode_white_space(item.text()));
        } else if (type == yaml::ScalarType::Int) {
            auto const number = yaml::scalar_int(item);
            // The parsed number is written back in decimal; if it cannot be read as an integer,
            // the text as written is used.
            items.push_back(number ? std::to_string(*number) : item.text());
        } else if (type == yaml::ScalarType::Float) {
            items.push_back(item.text());
        } else {
            // One item of another kind makes the whole list unreadable rather than being skipped,
            // so the merge cannot drop it from the user's list.
            return std::nullopt;
        }
    }
    return items;
}

// From "%% quorval-tags: ml bio %%" and the tags prefix this returns "ml bio". A line with the
// prefix but no closing "%%" is passed over and the search goes on.
std::optional<std::string> read_memory_line(std::string_view block, std::string_view prefix)
{
    for (auto const line : merge_lines_with_breaks(block)) {
        auto const trimmed = trim_unicode_white_space(line);
        if (!trimmed.starts_with(prefix))
            continue;
        auto const rest = merge_trim_end(trimmed.substr(prefix.size()));
        if (!rest.ends_with("%%"))
            continue;
        return std::string(trim_unicode_white_space(rest.substr(0, rest.size() - 2)));
    }
    return std::nullopt;
}

// In CrLf mode an existing pair stays one pair and a lone line feed gains a carriage return, so
// "a\r\nb\n" becomes "a\r\nb\r\n". A lone carriage return is kept, and Lf mode changes nothing.
std::string apply_line_endings(std::string_view text, LineEndings mode)
{
    if (mode == LineEndings::Lf)
        return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue; // The line feed that follows writes the pair.
        if (text[i] == '\n')
            out += '\r';
        out += text[i];
    }
    return out;
}

// The block's bounds in the body: the first start marker and the first end
// marker after it.
struct MergeBlockSpan {
    std::size_t start = 0;
    std::size_t end = 0;
};

static std::optional<MergeBlockSpan> merge_find_block(std::string_view body)
{
    auto const start = body.find(kManagedBlockStart);
    if (start == std::string_view::npos)
        return std::nullopt;
    // Searching past the start marker ignores an end marker that stands before it. The span
    // includes both markers, since the fresh block brings its own.
    auto const end = body.find(kManagedBlockEnd, start + kManagedBlockStart.size());
    if (end == std::string_view::npos)
        return std::nullopt;
    return MergeBlockSpan { start, end + kManagedBlockEnd.size() };
}

static bool merge_is_managed_key(std::string_view key)
{
    return std::find(kManagedKeys.begin(), kManagedKeys.end(), key) != kManagedKeys.end();
}

static bool merge_contains(std::vector<std::string> const& items, std::string_view item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

namespace {

// What the previous export wrote, as recorded in the old block; an unset member means no such line
// was found, and then nothing is taken out on its account.
struct MergeMemory {
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> alias;
};

} // namespace

// The entry's text after the merge, or nullopt when it goes away.
static std::optional<std::string> merge_entry_text(
    std::string_view key, std::string_view old_text, RenderedNote const& note, MergeMemory const& memory)
{
    if (key == "aliases") {
        // Aliases split at commas only, because an alias may contain spaces; tags below also split
        // at spaces.
        auto items = read_entry_list(old_text, ",");
        if (!items)
            return std::string(old_text);
        // A citation key that did not change keeps its alias where the user
        // put it; an old one the previous export wrote is taken out.
        if (memory.alias && memory.alias != note.alias)
            std::erase(*items, *memory.alias);
        if (note.alias && !merge_contains(*items, *note.alias))
            items->push_back(*note.alias);
        return yaml_list_entry("aliases", *items);
    }
    if (key == "tags") {
        auto const items = read_entry_list(old_text, ", ");
        if (!items)
            return std::string(old_text);
        // Previously exported tags are dropped first and current ones added after, so a tag taken
        // off the paper leaves the note while the user's own stay. With memory {ml, old}, entry
        // [ml, old, mine] and paper tags {ml, new}, `kept` is [mine] and the result is [mine, ml,
        // new].
        std::vector<std::string> kept;
        for (auto const& item : *items) {
            std::string_view tag = item;
            while (tag.starts_with('#'))
                tag.remove_prefix(1);
            if (tag.empty() || (memory.tags && merge_contains(*memory.tags, tag)) || merge_contains(kept, tag))
                continue;
            kept.emplace_back(tag);
        }
        for (auto const& tag : note.tags) {
            if (!merge_contains(kept, tag))
                kept.push_back(tag);
        }
        return yaml_list_entry("tags", kept);
    }
    return managed_entry_text(note, key);
}

static bool merge_entries_equal(std::string_view old_text, std::string_view new_text)
{
    auto const old_value = parse_entry_value(old_text);
    auto const new_value = parse_entry_value(new_text);
    // Values are compared rather than text, so a title in single quotes equals the same title in
    // double quotes. Only when either side does not parse do the bytes decide.
    if (old_value && new_value)
        return *old_value == *new_value;
    return old_text == new_text;
}

static MergeMemory merge_read_memory(std::string_view block)
{
    MergeMemory memory;
    if (auto const tags = read_memory_line(block, kTagMemoryPrefix)) {
        // Split at White_Space: the line was written from tags that cannot
        // hold any.
        auto& words = memory.tags.emplace();
        std::optional<std::size_t> word_start;
        for (std::size_t i = 0; i < tags->size();) {
            // next_code_point moves `i` on, so `at` keeps the start of the character; a word then
            // ends before a white space of any byte length.
            auto const at = i;
            bool const space = is_unicode_white_space(next_code_point(*tags, i));
            if (!space && !word_start)
                word_start = at;
            if (space && word_start) {
                words.push_back(tags->substr(*word_start, at - *word_start));
                word_start.reset();
            }
        }
        if (word_start)
            words.push_back(tags->substr(*word_start));
    }
    if (auto const alias = read_memory_line(block, kAliasMemoryPrefix))
        memory.alias = unescape_comment_percents(*alias);
    return memory;
}

std::optional<std::string> merge_obsidian_note(std::string_view existing, RenderedNote const& note)
{
    // One CRLF anywhere makes the fresh parts CRLF; copied parts keep the breaks they have.
    auto const mode = existing.find("\r\n") != std::string_view::npos ? LineEndings::CrLf : LineEndings::Lf;
    auto const bounds = find_front_matter(existing);
    // Without front matter the whole text is the body. The span found in it is relative to the
    // body, not to the note.
    auto const body = existing.substr(bounds ? bounds->body_start : 0);
    auto const span = merge_find_block(body);
    if (!span)
        return std::nullopt;
    auto const memory = merge_read_memory(body.substr(span->start, span->end - span->start));

    std::string out;
    if (bounds) {
        out.append(existing.substr(0, bounds->content_start));
        auto const content_from = out.size();
        std::set<std::string, std::less<>> handled;
        auto const content = existing.substr(bounds->content_start, bounds->content_end - bounds->content_start);
        for (auto const& entry : split_front_matter_entries(content)) {
            if (!entry.key || !merge_is_managed_key(*entry.key)) {
                out.append(entry.text);
                continue;
            }
            // The key is recorded before its text is built, so an entry that goes away is not
            // considered again by the loop below.
            if (!handled.insert(*entry.key).second)
                continue; // Only the first entry of a managed key survives.
            auto const fresh = merge_entry_text(*entry.key, entry.text, note, memory);
            if (!fresh)
                continue;
            // An entry whose value did not change keeps the user's quoting,
            // layout and comments.
            if (merge_entries_equal(entry.text, *fresh))
                out.append(entry.text);
            else
                out += apply_line_endings(*fresh, mode);
        }
        // Managed entries the note lacks are added after the existing ones, so one the user
        // deleted comes back as long as the paper has a value for it.
        for (auto const key : kManagedKeys) {
            if (handled.contains(key))
                continue;
            auto const text = managed_entry_text(note, key);
            if (!text)
                continue;
            if (out.size() > content_from && !out.ends_with('\n'))
                out += mode == LineEndings::CrLf ? "\r\n" : "\n";
            out += apply_line_endings(*text, mode);
        }
        out.append(existing.substr(bounds->content_end, bounds->body_start - bounds->content_end));
    } else {
        // The front matter is assembled with line feeds and converted once at the end, then placed
        // before the untouched body.
        std::string front = "---\n";
        for (auto const key : kManagedKeys) {
            if (auto const text = managed_entry_text(note, key))
                front += *text;
        }
        front += "---\n";
        out += apply_line_endings(front, mode);
    }
    out.append(body.substr(0, span->start));
    out += apply_line_endings(note.block, mode);
    out.append(body.substr(span->end));
    return out;
}

std::optional<std::string> read_front_matter_value(std::string_view note_text, std::string_view key)
{
    auto const bounds = find_front_matter(note_text);
    if (!bounds)
        return std::nullopt;
    auto const content = note_text.substr(bounds->content_start, bounds->content_end - bounds->content_start);
    for (auto const& entry : split_front_matter_entries(content)) {
        // The first entry with the key decides: if its value is empty the result is nullopt, even
        // when a later duplicate has one.
        if (entry.key != key)
            continue;
        std::string value;
        auto const parsed = parse_entry_value(entry.text);
        if (parsed && yaml::scalar_type(*parsed) == yaml::ScalarType::String) {
            value = trim_unicode_white_space(parsed->text());
        } else {
            // Numbers keep the text they were written with: an unquoted
            // arXiv id "2101.00010" must not lose its last zero.
            auto const colon = entry.text.find(':');
            std::string_view raw = colon == std::string_view::npos ? std::string_view {} : entry.text.substr(colon + 1);
            raw = trim_unicode_white_space(raw);
            while (!raw.empty() && (raw.front() == '"' || raw.front() == '\''))
                raw.remove_prefix(1);
            while (!raw.empty() && (raw.back() == '"' || raw.back() == '\''))
                raw.remove_suffix(1);
            value = trim_unicode_white_space(raw);
        }
        if (value.empty())
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

bool note_is_managed_for(std::string_view note_text, std::string_view paper_id)
{
    // The block is looked for where the merge looks for it, below the front
    // matter: markers quoted in a front-matter value must not decide who
    // owns a note whose real block the merge would rewrite.
    auto const bounds = find_front_matter(note_text);
    auto const body = note_text.substr(bounds ? bounds->body_start : 0);
    auto const span = merge_find_block(body);
    if (!span)
        return false;
    auto const block = body.substr(span->start, span->end - span->start);
    // The parentheses make the match exact: the link for the id "ab" is not found in a block that
    // links to "abc". It relies on markdown_link writing the deep link without angle brackets.
    return block.find("(" + paper_deep_link(paper_id) + ")") != std::string_view::npos;
}

} // namespace quorval::obsidian
