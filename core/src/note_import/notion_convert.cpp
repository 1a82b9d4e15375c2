/*
 * Turns the Markdown of one exported page into the text of an imported note. convert_notion_page
 * cuts from the front in a fixed order, first the title heading and then the property lines, and
 * splits what remains into prose and code fences. Prose passes through notion_rewrite_links, which
 * hands a link to the page or the attachment resolver, while fences are copied unchanged. One
 * NotionPageState travels through these calls and gathers the names taken, the copies wanted and
 * the warnings. No file is copied here: the caller receives the jobs and carries them out.
 */
#include "note_import/notion_convert.h"

#include "base/regex.h"
#include "base/utf8.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorval::note_import {
namespace fs = std::filesystem;

namespace {

// The title runs up to the last space, which must be followed by exactly 32 hex digits at the end.
// A name made of one space and the digits matches too and gives an empty title.
Regex const& notion_page_name_pattern()
{
    static Regex const pattern("notion page name", R"(^(?P<title>.*) (?P<id>[0-9a-fA-F]{32})$)");
    return pattern;
}

Regex const& notion_heading_pattern()
{
    // \A ties the match to the start of the text, so a heading after a blank line stays. White
    // space must follow the first "#", which leaves "## Part" alone. The newline belongs to the
    // match, and \z covers a heading that is the whole text.
    static Regex const pattern("notion leading heading", R"(\A#[ \t]+[^\n]*(?:\n|\z))");
    return pattern;
}

Regex const& notion_link_pattern()
{
    // Group 1 is the "!" of an image, group 2 the link text, group 3 the target. The target may
    // not hold white space, so "[a](b c.md)" stays plain text while "[a](b%20c.md)" is found.
    static Regex const pattern("notion markdown link", R"((!)?\[([^\]\n]*)\]\(([^)\s]+)\))");
    return pattern;
}

// Changes ASCII letters alone, so the bytes of multi-byte UTF-8 characters pass through as they
// are.
std::string notion_ascii_lower(std::string_view text)
{
    std::string lowered(text);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// Shared by the link rewrites of one page. The context is held by reference and must outlive this
// state.
struct NotionPageState {
    PageConversionContext const& context;
    fs::path asset_folder;
    std::string note_stem;
    // Kept for the whole page, so the name choice for a later attachment works with the same set
    // as the earlier ones.
    std::set<std::string> chosen;
    std::vector<AssetCopyJob> copies;
    std::vector<ImportWarning> warnings;
    std::string source;
};

// A property line as Notion writes them under a page's title: "Key: value".
bool notion_is_property_line(std::string_view line)
{
    auto const colon = line.find(": ");
    // The key must be 1 to 79 bytes long: "Status: Done" passes with its colon at 6, while a line
    // starting with ": " has no key.
    if (colon == std::string_view::npos || colon == 0 || colon >= 80)
        return false;
    auto const key = line.substr(0, colon);
    std::size_t first = 0;
    if (is_unicode_white_space(next_code_point(key, first)))
        return false; // Any White_Space, a no-break space as much as a tab.
    if (key.find_first_of("[]()*_#") != std::string_view::npos)
        return false;
    // At least one byte must follow ": ". "Tags: " is 6 bytes with its colon at 4, and 4 + 2 is
    // not below 6, so it is refused.
    return colon + 2 < line.size();
}

// The newline goes before the carriage return, so "a: b\r\n" becomes "a: b" and a blank "\r\n"
// line becomes empty.
std::string_view notion_line_content(std::string_view line)
{
    while (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// The newline stays part of the line, because callers advance by the line's size. They call with
// start inside the text, so the line has at least one byte and their loops move on.
std::string_view notion_next_line(std::string_view text, std::size_t start)
{
    auto const end = text.find('\n', start);
    return end == std::string_view::npos ? text.substr(start) : text.substr(start, end + 1 - start);
}

int notion_hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes percent encoding, so "My%20Page.md" becomes "My Page.md". A "%" without two hex digits
// after it is kept, as in "100%".
std::string notion_decode_target(std::string_view target)
{
    std::string decoded;
    decoded.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size()) {
            int const high = notion_hex_value(target[i + 1]);
            int const low = notion_hex_value(target[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(target[i]);
    }
    // If the decoded bytes are not valid UTF-8, as with "%FF", the whole target is used as it was
    // written.
    std::string result = is_valid_utf8(decoded) ? std::move(decoded) : std::string(target);
    std::string_view view = result;
    while (view.starts_with("./"))
        view.remove_prefix(2);
    return std::string(view);
}

// "." parts dropped, ".." takes away the part before it; nothing climbs above
// the start, so the caller's inside-the-export check sees the real target.
fs::path notion_resolve_lexically(fs::path const& base, fs::path const& relative)
{
    fs::path result;
    // An absolute target replaces the base in this join, so it is walked on its own and left to
    // the inside check.
    for (auto const& part : base / relative) {
        if (part == ".")
            continue;
        if (part == "..") {
            // At the root there is no part to take away, so "/.." stays "/".
            if (result.has_relative_path())
                result = result.parent_path();
            continue;
        }
        // A trailing separator shows up as an empty part; appending it would put the separator
        // back and disturb comparisons by part.
        if (part.empty())
            continue;
        result /= part;
    }
    return result;
}

// Compares part by part rather than by characters, so "/a/export2" is not inside "/a/export". A
// folder counts as inside itself.
bool notion_path_inside(fs::path const& folder, fs::path const& path)
{
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty())
            continue; // A trailing separator of the folder.
        if (p == path.end() || *f != *p)
            return false;
    }
    return true;
}

// The file must be a regular file reached from the export folder without
// passing a link: a link in the export that points at a secret elsewhere must
// not get that secret copied into the universe, and the copy itself opens the
// file the same way.
bool notion_attachment_is_usable(fs::path const& export_folder, fs::path const& file)
{
    // The export folder goes through the same resolving as the file, so a "." or ".." in its path
    // does not make equal folders look different.
    if (!notion_path_inside(notion_resolve_lexically(export_folder, {}), file))
        return false;
    return open_import_source(export_folder, file).has_value();
}

// Looks the target up by page id first and by paper title second. The file name of the target
// decides; its folder part has no influence. With no result the caller keeps the link as written
// and warns.
std::optional<std::string> notion_page_link(NotionPageState& state, std::string_view link_text,
    std::string const& decoded)
{
    auto const& context = state.context;
    auto const final_name = fs::path(decoded).filename();
    auto const stem = final_name.stem().string();
    auto const parsed = parse_notion_name(stem);
    // The parsed id is in lower case, as the index keys are. The id leads to the page's file and
    // the file to its planned note; if either lookup fails, the titles below still get their turn.
    if (parsed.id && context.ids != nullptr && context.notes != nullptr) {
        if (auto page = context.ids->find(*parsed.id); page != context.ids->end()) {
            if (auto note = context.notes->find(page->second); note != context.notes->end()) {
                auto const text = link_text.empty() ? std::string("(untitled)") : std::string(link_text);
                return "[" + text + "](" + notion_relative_link(context.note_path.parent_path(), note->second) + ")";
            }
        }
    }
    if (context.titles != nullptr) {
        // The first candidate with a paper wins: the visible text, then the title without its id,
        // then the full stem. An empty key is passed over, so a link without text cannot match by
        // it.
        for (auto const candidate : { std::string_view(link_text), std::string_view(parsed.title), std::string_view(stem) }) {
            auto const key = normalize_title_key(candidate);
            if (key.empty())
                continue;
            if (auto paper = context.titles->find(key); paper != context.titles->end()) {
                auto const text = link_text.empty() ? parsed.title : std::string(link_text);
                return "[" + text + "](ov://paper/" + paper->second + ")";
            }
        }
    }
    return std::nullopt;
}

// Has three outcomes: nothing when the file is not usable, an empty string when the link should
// stay as written without a warning, and otherwise the new link. A real link is not empty, so the
// caller can tell them apart.
std::optional<std::string> notion_attachment_link(NotionPageState& state, std::string_view link_text,
    std::string const& decoded)
{
    auto const& context = state.context;
    auto const file = notion_resolve_lexically(context.page_file.parent_path(), fs::path(decoded));
    if (!notion_attachment_is_usable(context.export_folder, file))
        return std::nullopt;
    if (!context.options.copy_attachments)
        return std::string(); // Usable, left as written.
    auto const own_name = file.filename().empty() ? decoded : file.filename().string();
    auto const name = choose_attachment_name(state.asset_folder, own_name, state.chosen);
    state.copies.push_back(AssetCopyJob { file, state.asset_folder / name });
    auto const target = attachment_link(state.note_stem, name);
    auto const extension = notion_ascii_lower(file.extension().string());
    // The extension decides the form, not the "!" of the old link. "[shot](Shot.PNG)" is lowered
    // to ".png", loses the dot and becomes an image, while "![doc](a.pdf)" becomes a plain link.
    if (!extension.empty() && is_image_extension(std::string_view(extension).substr(1)))
        return "![" + std::string(link_text) + "](" + target + ")";
    auto const text = link_text.empty() ? own_name : std::string(link_text);
    return "[" + text + "](" + target + ")";
}

std::string notion_rewrite_links(std::string_view text, NotionPageState& state)
{
    std::string out;
    out.reserve(text.size());
    // End of the input already handled. The text between two matches is copied from here, and the
    // rest after the last match at the end, so text outside links is kept byte for byte.
    std::size_t kept = 0;
    for (auto const& match : notion_link_pattern().find_all(text)) {
        out.append(text.substr(kept, match.begin() - kept));
        kept = match.end();
        auto const whole = match.group(0);
        auto const link_text = match.group(2);
        auto const target = match.group(3);
        if (target.starts_with("http://") || target.starts_with("https://") || target.starts_with("mailto:")
            || target.starts_with("#")) {
            out.append(whole);
            continue;
        }
        auto const decoded = notion_decode_target(target);
        // Tested after decoding and lowering, so "Page%2EMD" also counts as a page link.
        if (notion_ascii_lower(decoded).ends_with(".md")) {
            if (auto link = notion_page_link(state, link_text, decoded)) {
                out.append(*link);
            } else {
                push_warning(state.warnings, ImportWarning { "unresolved_page_link", state.source,
                                                 "could not resolve page link `" + std::string(target) + "`" });
                out.append(whole);
            }
            continue;
        }
        auto link = notion_attachment_link(state, link_text, decoded);
        if (!link) {
            push_warning(state.warnings, ImportWarning { "missing_attachment", state.source,
                                             "could not find attachment `" + std::string(target) + "`" });
            out.append(whole);
        } else if (link->empty()) {
            out.append(whole);
        } else {
            out.append(*link);
        }
    }
    out.append(text.substr(kept));
    return out;
}

std::string_view notion_strip_leading_space(std::string_view line)
{
    auto const start = line.find_first_not_of(" \t\r\f\v");
    return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

// The opening run of a code fence: three or more backticks or tildes.
std::optional<std::string> notion_fence_marker(std::string_view line)
{
    auto const rest = notion_strip_leading_space(line);
    if (rest.size() < 3 || (rest[0] != '`' && rest[0] != '~'))
        return std::nullopt;
    // There is no other character when the line is the run alone and the text ends without a
    // newline. For "````cpp" the run is 4, and all four characters become the marker.
    auto const run = rest.find_first_not_of(rest[0]);
    auto const length = run == std::string_view::npos ? rest.size() : run;
    if (length < 3)
        return std::nullopt;
    return std::string(rest.substr(0, length));
}

// The closing run may be longer than the opening one but carries no other text: "````" closes a
// "```" fence, "```cpp" does not, and "~~~" does not close "~~~~".
bool notion_fence_closes(std::string_view line, std::string const& marker)
{
    auto const rest = notion_strip_leading_space(line);
    if (!rest.starts_with(marker))
        return false;
    return rest.substr(marker.size()).find_first_not_of(" \t\r\n\f\v`~") == std::string_view::npos;
}

} // namespace

NotionName parse_notion_name(std::string_view name)
{
    if (auto match = notion_page_name_pattern().find(name))
        return NotionName { std::string(match->group(1)), notion_ascii_lower(match->group(2)) };
    return NotionName { std::string(name), std::nullopt };
}

bool is_image_extension(std::string_view extension)
{
    static constexpr std::string_view kImageExtensions[] = { "png", "jpg", "jpeg", "gif", "svg", "bmp", "webp", "avif" };
    return std::ranges::find(kImageExtensions, extension) != std::end(kImageExtensions);
}

// From "/u/notes/A/B" to "/u/notes/C/x.md" the parts "/", "u" and "notes" are shared; two folders
// are left, which gives "../../C/x.md" before encoding.
std::string notion_relative_link(fs::path const& from_folder, fs::path const& target)
{
    std::vector<std::string> from;
    std::vector<std::string> to;
    // An empty part from a trailing separator would count as a folder and add one ".." too many.
    for (auto const& part : from_folder)
        if (!part.empty())
            from.push_back(part.string());
    for (auto const& part : target)
        if (!part.empty())
            to.push_back(part.string());
    std::size_t shared = 0;
    while (shared < from.size() && shared < to.size() && from[shared] == to[shared])
        ++shared;
    std::string link;
    for (std::size_t i = shared; i < from.size(); ++i)
        link += link.empty() ? ".." : "/..";
    for (std::size_t i = shared; i < to.size(); ++i) {
        if (!link.empty())
            link += '/';
        link += to[i];
    }
    if (link.empty())
        link = ".";
    return percent_encode_link(link);
}

ConvertedPage convert_notion_page(std::string_view text, PageConversionContext const& context)
{
    ConvertedPage page;
    if (context.options.strip_title_h1) {
        if (auto heading = notion_heading_pattern().find(text))
            text.remove_prefix(heading->end());
    }

    if (context.options.parse_properties) {
        std::size_t position = 0;
        std::size_t block_begin = std::string_view::npos;
        std::size_t block_end = 0;
        // Blank lines before the block are skipped and one after it ends it. In "\nStatus:
        // Done\nTags: a\n\nBody" the block covers bytes 1 to 21 and position stops at 23, where
        // "Body" starts.
        while (position < text.size()) {
            auto const line = notion_next_line(text, position);
            auto const content = notion_line_content(line);
            if (content.empty()) {
                position += line.size();
                if (block_begin != std::string_view::npos)
                    break; // The empty line ending the block goes with it.
                continue;
            }
            // A block that runs straight into other text is still lifted; this line stays in the
            // body.
            if (!notion_is_property_line(content))
                break;
            if (block_begin == std::string_view::npos)
                block_begin = position;
            position += line.size();
            block_end = position;
        }
        if (block_begin != std::string_view::npos) {
            auto block = text.substr(block_begin, block_end - block_begin);
            auto const first = block.find_first_not_of("\r\n");
            block = first == std::string_view::npos ? std::string_view() : block.substr(first);
            while (!block.empty() && (block.back() == '\r' || block.back() == '\n'))
                block.remove_suffix(1);
            if (block.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos)
                page.property_text = std::string(block);
        }
        // Also runs when no property was found; position then covers just the blank lines at the
        // front.
        text.remove_prefix(position);
    }

    NotionPageState state { context, attachment_folder(context.note_path), context.note_path.stem().string(), {}, {},
        {}, relative_display_path(context.export_folder, context.page_file) };

    std::string body;
    // Start of the prose not yet rewritten. It is flushed when a fence opens and moves to the
    // fence's end, so no link inside a fence reaches the rewriter.
    std::size_t chunk_begin = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        auto const line = notion_next_line(text, position);
        auto const marker = notion_fence_marker(line);
        if (!marker) {
            position += line.size();
            continue;
        }
        body += notion_rewrite_links(text.substr(chunk_begin, position - chunk_begin), state);
        auto fence_end = position + line.size();
        // A fence that is not closed runs to the end of the text, and its links stay untouched.
        while (fence_end < text.size()) {
            auto const inner = notion_next_line(text, fence_end);
            fence_end += inner.size();
            if (notion_fence_closes(inner, *marker))
                break;
        }
        body.append(text.substr(position, fence_end - position));
        position = fence_end;
        chunk_begin = fence_end;
    }
    body += notion_rewrite_links(text.substr(chunk_begin), state);

    // Drops the newlines left at the front by the cuts above; a body of newlines alone becomes
    // empty. Spaces are kept, so the first line keeps its indentation.
    auto const first = body.find_first_not_of('\n');
    body.erase(0, first == std::string::npos ? body.size() : first);

    if (page.property_text)
        page.text = "```yaml\n" + *page.property_text + "\n```\n\n" + body;
    else
        page.text = std::move(body);
    page.copies = std::move(state.copies);
    page.warnings = std::move(state.warnings);
    return page;
}

} // namespace quorval::note_import
