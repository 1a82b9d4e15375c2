/*
 * Turns one vault note into plain Markdown, or leaves its text alone and only works out which
 * files have to be copied with it. convert_obsidian_note splits off the front matter, cuts the
 * rest at code fences and sends the stretches between them through a converter, while fenced lines
 * pass through unchanged. One converter serves one note, so its warnings, copy jobs and chosen
 * attachment names build up across the stretches. Links are resolved only through the VaultIndex,
 * so its lists and its map of destinations have to be filled before the first note is converted.
 * Copies are recorded as jobs in the result for the caller to carry out.
 */
#include "note_import/obsidian_convert.h"

#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace quorval::note_import {

namespace fs = std::filesystem;

// Where a pattern could run over a line end, it is kept to one line unless
// the construct itself spans lines (front matter, comments, display math):
// a callout header without a title must not take the next line as its title,
// a block id must not swallow the blank lines after it, and an image link
// is one line of Markdown. Horizontal white space is written [^\S\r\n].
static Regex const& obsidian_front_matter_pattern()
{
    // Anchored to the start of the text, so a "---" rule further down never opens front matter.
    // The lazy group stops at the first closing "---" line, which needs a line end after it.
    static Regex const kPattern("obsidian front matter", R"((?s)\A---\r?\n(.*?)\r?\n---\r?\n)");
    return kPattern;
}
static Regex const& obsidian_comment_pattern()
{
    // Lazy, so in "a %%x%% b %%y%% c" the "b" between two comments survives. A single "%%" without
    // a partner matches nothing.
    static Regex const kPattern("obsidian comment", R"((?s)%%.*?%%)");
    return kPattern;
}
static Regex const& obsidian_blank_run_pattern()
{
    static Regex const kPattern("obsidian blank run", R"(\n{3,})");
    return kPattern;
}
static Regex const& obsidian_math_pattern()
{
    static Regex const kPattern("obsidian math block", R"((?s)\$\$(.+?)\$\$)");
    return kPattern;
}
static Regex const& obsidian_embed_pattern()
{
    static Regex const kPattern("obsidian embed", R"(!\[\[([^\]\n]+?)\]\])");
    return kPattern;
}
static Regex const& obsidian_wikilink_pattern()
{
    // Looks only at the brackets, so it also matches the inner part of an embed "![[...]]". That
    // is why embeds have to be handled first.
    static Regex const kPattern("obsidian wikilink", R"(\[\[([^\]\n]+?)\]\])");
    return kPattern;
}
static Regex const& obsidian_callout_pattern()
{
    // Group 1 is the indentation, group 2 the callout type and group 3 the title; the fold mark
    // "+" or "-" is matched but not captured. The look-ahead leaves the line end, including a
    // "\r", outside the match, so the replacement need not restore it.
    static Regex const kPattern("obsidian callout",
        R"((?m)^([^\S\r\n]*)>[^\S\r\n]*\[!([A-Za-z0-9_-]+)\][+-]?[^\S\r\n]*([^\r\n]*)(?=\r?$))");
    return kPattern;
}
static Regex const& obsidian_block_id_pattern()
{
    // The leading \s takes one white space character with the id: "text ^abc" becomes "text". For
    // an id on a line of its own that character is the line feed before it, so no empty line is
    // left behind.
    static Regex const kPattern("obsidian block id", R"((?m)\s\^[A-Za-z0-9_-]+[^\S\r\n]*(?=\r?$))");
    return kPattern;
}
static Regex const& obsidian_image_link_pattern()
{
    // Group 1 holds a target in angle brackets, which may contain spaces, and group 2 a bare one,
    // which may not. An optional title in double quotes is skipped.
    static Regex const kPattern("obsidian image link",
        R"(!\[[^\]\n]*\]\([^\S\r\n]*(?:<([^>\n]+)>|([^)\s]+))(?:[^\S\r\n]+"[^"\n]*")?[^\S\r\n]*\))");
    return kPattern;
}

// Replaces each match with what `replace` returns for it and tells whether there was any match.
// The matches are collected once beforehand, so replacement text is not searched again by the same
// pattern.
template <class Replace>
static bool obsidian_replace_matches(Regex const& pattern, std::string& text, Replace&& replace)
{
    auto const matches = pattern.find_all(text);
    if (matches.empty())
        return false;
    // The result is built apart from `text`, because the match offsets refer to the unchanged text
    // until the loop is done.
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    for (auto const& match : matches) {
        out.append(text, position, match.begin() - position);
        out += replace(match);
        position = match.end();
    }
    out.append(text, position);
    text = std::move(out);
    return true;
}

// Strips line ends only, so the indentation of the first remaining line survives; nested YAML and
// multi-line formulas need it.
static std::string_view obsidian_trim_line_feeds(std::string_view text, bool carriage_returns)
{
    auto const is_end = [&](char c) { return c == '\n' || (carriage_returns && c == '\r'); };
    while (!text.empty() && is_end(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_end(text.back()))
        text.remove_suffix(1);
    return text;
}

static std::string_view obsidian_trim_start_unicode(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        // next_code_point moves the index it is given, so it works on a copy, and `i` advances
        // only once the character has proved to be white space.
        std::size_t next = i;
        if (!is_unicode_white_space(next_code_point(text, next)))
            break;
        i = next;
    }
    return text.substr(i);
}

static bool obsidian_blank_text(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// Lower-casing comes first so that ".MD" is removed too: "Plan.MD.md" gives "plan".
// obsidian_resolve_in shortens link names in the same way, and the two must stay in step or notes
// are no longer found.
std::string note_name_key(std::string_view file_name)
{
    std::string key = text::unicode_lower(file_name);
    while (key.ends_with(".md"))
        key.resize(key.size() - 3);
    return key;
}

// To be called once per path: the set would absorb a repeat, but the lists and the name look-ups
// would hold the path twice. The order of calls is the scan order that later decides between
// equally good matches. `destinations` is not filled here.
void VaultIndex::add_file(fs::path const& path)
{
    std::string const name = path.filename().native();
    files.insert(path);
    if (text::ascii_lower(name).ends_with(".md")) {
        notes.push_back(path);
        notes_by_name[note_name_key(name)].push_back(path);
    } else {
        attachments.push_back(path);
        attachments_by_name[text::unicode_lower(name)].push_back(path);
    }
}

// A front matter block that is present but blank has `matched` set and `front_matter` empty, so
// callers can remove the block without writing an empty one. Without a match body_start stays 0
// and the whole text is body.
struct ObsidianFrontMatter {
    std::optional<std::string> front_matter;
    std::size_t body_start = 0;
    bool matched = false;
    // Points into the text that was split, so it is valid only as long as that text;
    // `front_matter` is a copy of its own.
    std::string_view captured;
};

static ObsidianFrontMatter obsidian_split_front_matter(std::string_view text)
{
    ObsidianFrontMatter split;
    auto const match = obsidian_front_matter_pattern().find(text);
    if (!match || match->begin() != 0)
        return split;
    split.matched = true;
    split.body_start = match->end();
    split.captured = obsidian_trim_line_feeds(match->group(1), true);
    if (!obsidian_blank_text(split.captured))
        split.front_matter = std::string(split.captured);
    return split;
}

// "---\na: 1\n---\n\nHi" becomes a yaml block holding "a: 1", one blank line and "Hi". Text
// without front matter comes back unchanged, and a blank block is dropped with nothing in its
// place.
std::string front_matter_as_yaml_block(std::string_view text)
{
    auto const split = obsidian_split_front_matter(text);
    if (!split.matched)
        return std::string(text);
    std::string_view rest = text.substr(split.body_start);
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n'))
        rest.remove_prefix(1);
    if (!split.front_matter)
        return std::string(rest);
    return "```yaml\n" + *split.front_matter + "\n```\n\n" + std::string(rest);
}

// Compares the paths part by part without touching the disk, so both must be written the same way,
// for instance both absolute. From "/v/a/x.md" to "/v/b/y.md" the folder "/v/a" shares "/" and "v"
// with the target, which leaves one ".." and then "b/y.md": "../b/y.md".
std::string relative_link(fs::path const& from, fs::path const& to)
{
    fs::path const from_folder = from.parent_path();
    std::vector<fs::path> const folder(from_folder.begin(), from_folder.end());
    std::vector<fs::path> const target(to.begin(), to.end());
    std::size_t common = 0;
    while (common < folder.size() && common < target.size() && folder[common] == target[common])
        ++common;
    std::vector<std::string> parts;
    for (std::size_t i = common; i < folder.size(); ++i)
        parts.emplace_back("..");
    for (std::size_t i = common; i < target.size(); ++i)
        parts.push_back(path_display_text(target[i]));
    // Happens when `to` is the very folder that holds `from`; an empty link would not name it.
    if (parts.empty())
        return ".";
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i)
        joined += (i ? "/" : "") + parts[i];
    return percent_encode_link(joined);
}

// A hyphen or white space only marks a separator, which is written once the next ASCII letter or
// digit arrives. Runs therefore shrink to one "-" and none appears at either end. Other characters
// vanish without separating: "C++ & Rust's" gives "c-rusts".
std::string heading_slug(std::string_view heading)
{
    std::string const lower = text::unicode_lower(heading);
    std::string out;
    bool pending_separator = false;
    for (std::size_t i = 0; i < lower.size();) {
        char32_t const c = next_code_point(lower, i);
        bool const alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        if (alnum) {
            if (pending_separator && !out.empty())
                out += '-';
            pending_separator = false;
            out += static_cast<char>(c);
        } else if (c == '-' || is_unicode_white_space(c)) {
            pending_separator = true;
        }
    }
    return out;
}

namespace {

// Both views point into the captured link text. A missing alias means there was no "|"; an empty
// one means nothing followed it.
struct ObsidianAlias {
    std::string_view target;
    std::optional<std::string_view> alias;
};

// Only the first "|" splits, so "a|b|c" gives the target "a" and the alias "b|c".
ObsidianAlias obsidian_split_alias(std::string_view captured)
{
    auto const bar = captured.find('|');
    if (bar == std::string_view::npos)
        return { captured, std::nullopt };
    return { captured.substr(0, bar), captured.substr(bar + 1) };
}

// "Plan#Goal" gives "Plan" and "#Goal" gives an empty view, which callers take as a link within
// the same note. Without a "#" find returns npos and substr keeps the whole target.
std::string_view obsidian_file_part_of(std::string_view target)
{
    return trim_unicode_white_space(target.substr(0, target.find('#')));
}

/// The extension after the last ".", ASCII lower-cased; empty for none.
std::string obsidian_extension_of(std::string_view name)
{
    auto const dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : text::ascii_lower(name.substr(dot + 1));
}

// Expects the form obsidian_extension_of returns: lower-cased and without the dot.
bool obsidian_is_image_extension(std::string_view extension)
{
    static constexpr std::array<std::string_view, 8> kImages { "png", "jpg", "jpeg", "gif", "svg", "webp", "avif",
        "bmp" };
    return std::ranges::find(kImages, extension) != kImages.end();
}

std::size_t obsidian_shared_leading_components(fs::path const& a, fs::path const& b)
{
    std::size_t count = 0;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end() && *ia == *ib; ++ia, ++ib)
        ++count;
    return count;
}

// A name with a "/" is first tried as the end of a scanned path. If that finds nothing, or there
// is no "/", the last component is looked up by name and the file nearest to the current note
// wins. `index` and `scan_order` must describe the same kind of file, and `notes` must say which,
// because only note keys lack their ".md".
std::optional<fs::path> obsidian_resolve_in(std::string_view name, fs::path const& current, VaultNameIndex const& index,
    std::vector<fs::path> const& scan_order, bool notes)
{
    std::string_view const trimmed = trim_unicode_white_space(name);
    if (trimmed.empty())
        return std::nullopt;
    std::string const lower = text::unicode_lower(trimmed);
    if (lower.find('/') != std::string::npos) {
        std::string needle = lower;
        if (notes && !needle.ends_with(".md"))
            needle += ".md";
        // Paths are searched in scan order, so the winner of a suffix that
        // several paths share does not depend on hashing.
        for (auto const& path : scan_order) {
            std::string candidate = text::unicode_lower(path.native());
            std::ranges::replace(candidate, '\\', '/');
            if (candidate.ends_with(needle))
                return path;
        }
    }
    // Reached also when a name with folders matched no path: "old/Plan" is then looked up as plain
    // "plan", wherever that note lies.
    auto const slash = lower.rfind('/');
    std::string key = slash == std::string::npos ? lower : lower.substr(slash + 1);
    if (notes)
        while (key.ends_with(".md"))
            key.resize(key.size() - 3);
    auto const found = index.find(key);
    if (found == index.end() || found->second.empty())
        return std::nullopt;
    // Nearness is the number of leading path components shared with the current note. For
    // "/v/a/x.md", "/v/b/Plan.md" shares 2 and "/v/a/Plan.md" shares 3, so the second is taken.
    fs::path const* best = &found->second.front();
    std::size_t best_shared = obsidian_shared_leading_components(*best, current);
    for (auto const& path : found->second) {
        std::size_t const shared = obsidian_shared_leading_components(path, current);
        // Strictly greater, so on a tie the file scanned first stays the choice and the result is
        // repeatable.
        if (shared > best_shared) {
            best = &path;
            best_shared = shared;
        }
    }
    return *best;
}

/// One note's conversion: its warnings, copies and chosen attachment names.
class ObsidianNoteConverter {
public:
    // Keeps references to the context and its vault, so both must outlive the converter. Warnings
    // name the note by its place in the vault, while the attachment folder and stem come from the
    // destination, since links must fit the new file.
    explicit ObsidianNoteConverter(NoteConversionContext const& context)
        : m_context(context)
        , m_vault(context.vault)
        , m_source(relative_display_path(context.vault.vault_folder, context.note_path))
        , m_attachment_folder(attachment_folder(context.destination))
        , m_stem(path_display_text(context.destination.stem()))
    {
    }

    ConvertedNote result;

    void warn(char const* kind, std::string detail) { push_warning(result.warnings, { kind, m_source, std::move(detail) }); }

    std::optional<fs::path> resolve_note(std::string_view name) const
    {
        return obsidian_resolve_in(name, m_context.note_path, m_vault.notes_by_name, m_vault.notes, true);
    }
    std::optional<fs::path> resolve_attachment(std::string_view name) const
    {
        return obsidian_resolve_in(name, m_context.note_path, m_vault.attachments_by_name, m_vault.attachments, false);
    }
    // Null means the note is in the vault but has no new file to link to; embed and wikilink each
    // handle that case. The pointer leads into the vault's map.
    fs::path const* destination_of(fs::path const& note) const
    {
        auto const it = m_vault.destinations.find(note);
        return it == m_vault.destinations.end() ? nullptr : &it->second;
    }

    // The order of the steps matters. Comments go first, so links inside them cause no warnings or
    // copies. Embeds go before wikilinks, whose pattern would otherwise match inside them. Block
    // ids are removed whatever the options say.
    void convert_chunk(std::string& chunk)
    {
        auto const& options = m_context.options;
        if (options.strip_comments) {
            // Blank runs are shortened only if a comment was removed, so other notes keep their
            // spacing. Taking the comment out of "a\n\n%%x%%\n\nb" leaves four line feeds, which
            // become two.
            if (obsidian_replace_matches(obsidian_comment_pattern(), chunk, [](Match const&) { return std::string(); }))
                obsidian_replace_matches(obsidian_blank_run_pattern(), chunk, [](Match const&) { return std::string("\n\n"); });
        }
        if (options.convert_callouts_and_math)
            obsidian_replace_matches(obsidian_math_pattern(), chunk, [](Match const& m) { return math_block(m.group(1)); });
        if (options.copy_attachments)
            obsidian_replace_matches(obsidian_embed_pattern(), chunk, [this](Match const& m) { return embed(m); });
        if (options.convert_wikilinks)
            obsidian_replace_matches(obsidian_wikilink_pattern(), chunk, [this](Match const& m) { return wikilink(m.group(1)); });
        if (options.convert_callouts_and_math)
            obsidian_replace_matches(obsidian_callout_pattern(), chunk, [](Match const& m) {
                // "> [!tip]+ Look" becomes "> **Look**" and "> [!tip]" becomes ">". The quoted
                // lines below stay as they are, so the callout ends up as an ordinary block quote.
                std::string_view const title = trim_unicode_white_space(m.group(3));
                std::string out(m.group(1));
                out += title.empty() ? ">" : "> **" + std::string(title) + "**";
                return out;
            });
        obsidian_replace_matches(obsidian_block_id_pattern(), chunk, [](Match const&) { return std::string(); });
    }

    // Serves notes whose text is kept as it is: it plans copies and changes nothing in the chunk.
    // An embed that cannot be found gives a warning, while an image link that names no scanned
    // file is passed over silently.
    void collect_kept_assets(std::string_view chunk)
    {
        for (auto const& match : obsidian_embed_pattern().find_all(chunk)) {
            std::string_view const file = obsidian_file_part_of(obsidian_split_alias(match.group(1)).target);
            std::string const extension = obsidian_extension_of(file);
            // An embed without an extension or with ".md" names a note, not an attachment, so
            // there is nothing to copy.
            if (file.empty() || file.rfind('.') == std::string_view::npos || extension.empty() || extension == "md")
                continue;
            if (auto found = resolve_attachment(file))
                plan_kept_copy(*found);
            else
                warn("missing_attachment", "could not find attachment `" + std::string(file) + "`");
        }
        for (auto const& match : obsidian_image_link_pattern().find_all(chunk)) {
            std::string target(match.matched(1) ? match.group(1) : match.group(2));
            // Web addresses, inline data and absolute paths do not name a file relative to the
            // note.
            if (target.find("://") != std::string::npos || (target.size() > 4 && target.starts_with("data:"))
                || target.starts_with('/'))
                continue;
            for (std::size_t at; (at = target.find("%20")) != std::string::npos;)
                target.replace(at, 3, " ");
            // The path is put together by hand so that "." and ".." are gone before it is compared
            // with the scanned paths. From the note "/v/a/n.md" the target "../img/./p.png" goes
            // from "/v/a" up to "/v" and ends as "/v/img/p.png".
            fs::path resolved = m_context.note_path.parent_path();
            std::string_view rest = target;
            while (true) {
                auto const slash = rest.find('/');
                std::string_view const part = rest.substr(0, slash);
                if (part == "..")
                    resolved = resolved.parent_path();
                else if (!part.empty() && part != ".")
                    resolved /= std::string(part);
                if (slash == std::string_view::npos)
                    break;
                rest.remove_prefix(slash + 1);
            }
            // Only a file the scan found as a regular file of the vault is
            // copied: a link out of the vault never is.
            if (path_lies_under(m_vault.vault_folder, resolved) && m_vault.files.contains(resolved))
                plan_kept_copy(resolved);
        }
    }

private:
    // Content on one line loses the white space around it, so "$$ x $$" becomes a math block
    // holding "x". Content over several lines loses only its outer line feeds and keeps its
    // indentation. Blank content removes the formula altogether.
    static std::string math_block(std::string_view content)
    {
        if (obsidian_blank_text(content))
            return {};
        std::string_view const inner = content.find('\n') != std::string_view::npos
            ? obsidian_trim_line_feeds(content, false)
            : trim_unicode_white_space(content);
        return "```math\n" + std::string(inner) + "\n```";
    }

    // An attachment is planned for copying and linked at its new place. A note is not inlined but
    // becomes an ordinary link to its new file. What cannot be resolved gives a warning and stays
    // an embed.
    std::string embed(Match const& match)
    {
        auto const [target, alias] = obsidian_split_alias(match.group(1));
        std::string_view const file = obsidian_file_part_of(target);
        // An embed of only a heading or an alias stays as written; the
        // wikilink step may still turn it into a link within this note.
        if (file.empty())
            return std::string(match.group(0));
        std::string const extension = obsidian_extension_of(file);
        bool const attachment = file.rfind('.') != std::string_view::npos && !extension.empty() && extension != "md";
        std::string const kept = "![[" + std::string(file) + "]]";
        if (attachment) {
            auto const found = resolve_attachment(file);
            if (!found) {
                warn("missing_attachment", "could not find attachment `" + std::string(file) + "`");
                return kept;
            }
            std::string const own_name = found->filename().native();
            // The set of chosen names belongs to the converter, so it carries over from one chunk
            // of the note to the next. The copy job and the link must both use the name chosen
            // here, or the link would point to a file that is never written.
            std::string const chosen = choose_attachment_name(m_attachment_folder, own_name, m_chosen_names);
            result.assets.push_back({ *found, m_attachment_folder / chosen });
            std::string const address = attachment_link(m_stem, chosen);
            // The alias of an image becomes its alternative text, so "![[pic.png|300]]" gets
            // "300". Other files become plain links that show the alias or else the file's own
            // name.
            if (obsidian_is_image_extension(extension))
                return "![" + std::string(alias.value_or("")) + "](" + address + ")";
            return "[" + (alias ? std::string(*alias) : path_display_text(own_name)) + "](" + address + ")";
        }
        if (auto const note = resolve_note(file)) {
            if (auto const* destination = destination_of(*note))
                return "[" + std::string(alias.value_or(file)) + "](" + relative_link(m_context.destination, *destination)
                    + ")";
        }
        warn("unresolved_embed", "could not resolve embed `![[" + std::string(file) + "]]`");
        return kept;
    }

    // The page is tried as a vault note first and as a paper title only when no note matches, so a
    // note wins over a paper of the same name. With a note in the same folder written to
    // "Plan.md", "[[Plan#Next Steps]]" becomes "[Plan § Next Steps](Plan.md#next-steps)".
    std::string wikilink(std::string_view captured)
    {
        auto const [target, alias] = obsidian_split_alias(captured);
        auto const hash = target.find('#');
        std::string_view const page = trim_unicode_white_space(target.substr(0, hash));
        std::optional<std::string_view> const heading = hash == std::string_view::npos
            ? std::nullopt
            : std::optional<std::string_view>(target.substr(hash + 1));
        std::string text;
        if (alias)
            text = *alias;
        else if (heading)
            text = page.empty() ? std::string(*heading) : std::string(page) + " § " + std::string(*heading);
        else
            text = page;
        std::string const anchor = heading ? "#" + heading_slug(*heading) : std::string();
        // A link to a heading of this same note: "[[#Goals]]" becomes "[Goals](.#goals)".
        if (page.empty())
            return "[" + text + "](." + anchor + ")";
        if (auto const note = resolve_note(page)) {
            if (auto const* destination = destination_of(*note))
                return "[" + text + "](" + relative_link(m_context.destination, *destination) + anchor + ")";
            // The note exists but has no new file, so the link stays in brackets; unlike in embed,
            // this gives no warning.
            return "[[" + std::string(page) + "]]";
        }
        // A page name may normalize to an empty key, which identifies no title and is therefore
        // not looked up.
        if (auto const key = normalize_title_key(page); !key.empty()) {
            if (auto const paper = m_vault.paper_titles.find(key); paper != m_vault.paper_titles.end())
                return "[" + text + "](ov://paper/" + paper->second + ")";
        }
        warn("unresolved_wikilink", "could not resolve `[[" + std::string(page) + "]]`");
        return "[[" + std::string(page) + "]]";
    }

    // Repeats the file's place in the vault below the import folder, so that relative links in the
    // unchanged text still lead to it: "img/p.png" in the vault goes to "img/p.png" there. The
    // file must lie inside the vault folder, and a second request for the same file is ignored.
    void plan_kept_copy(fs::path const& file)
    {
        if (!m_kept_sources.insert(file).second)
            return;
        fs::path destination = m_vault.import_folder;
        for (auto const& part : file.lexically_relative(m_vault.vault_folder)) {
            std::string segment = sanitize_path_segment(part.native());
            // A segment that sanitizing leaves empty becomes "_", so the copy keeps its folder
            // depth.
            destination /= segment.empty() ? std::string("_") : segment;
        }
        result.assets.push_back({ file, destination });
    }

    NoteConversionContext const& m_context;
    VaultIndex const& m_vault;
    std::string m_source;
    fs::path m_attachment_folder;
    std::string m_stem;
    std::set<std::string> m_chosen_names;
    std::set<fs::path> m_kept_sources;
};

/// The marker a line opens a fence with ("```", "~~~~"), or empty.
std::string_view obsidian_find_fence_opener(std::string_view line)
{
    // Indentation of any depth is ignored. The whole run of equal characters is returned, so "~~~~
    // js" gives "~~~~" and a shorter run inside the block cannot close it.
    std::string_view const trimmed = obsidian_trim_start_unicode(line);
    if (trimmed.size() <= 2 || (trimmed[0] != '`' && trimmed[0] != '~'))
        return {};
    std::size_t run = 0;
    while (run < trimmed.size() && trimmed[run] == trimmed[0])
        ++run;
    return run >= 3 ? trimmed.substr(0, run) : std::string_view();
}

// The closing run may be longer than the opening one, but only fence characters and white space
// may follow. "````" closes a block opened with "```", while "```cpp" does not. The line end still
// attached to the line counts as white space.
bool obsidian_closes_fence(std::string_view line, std::string_view marker)
{
    std::string_view const trimmed = obsidian_trim_start_unicode(line);
    if (!trimmed.starts_with(marker))
        return false;
    std::string_view const rest = trimmed.substr(marker.size());
    for (std::size_t i = 0; i < rest.size();) {
        char32_t const c = next_code_point(rest, i);
        if (c != '`' && c != '~' && !is_unicode_white_space(c))
            return false;
    }
    return true;
}

/// Calls `chunk` with each stretch of text outside fenced code and `fenced`
/// with each fence line, in order.
template <class Chunk, class Fenced>
void obsidian_walk_fences(std::string_view text, Chunk&& chunk, Fenced&& fenced)
{
    // Marks where the stretch not yet handed out begins. Inside a fence it moves along with
    // `position`, so fenced text never gets into a chunk.
    std::size_t chunk_start = 0;
    std::size_t position = 0;
    std::string marker;
    while (position < text.size()) {
        auto const newline = text.find('\n', position);
        std::size_t const line_end = newline == std::string_view::npos ? text.size() : newline + 1;
        // Each line keeps its line feed, so joining all the pieces in call order gives back the
        // input exactly.
        std::string_view const line = text.substr(position, line_end - position);
        if (marker.empty()) {
            if (auto const opener = obsidian_find_fence_opener(line); !opener.empty()) {
                // Everything before the fence is handed out first to keep the order; the stretch
                // is empty when the text starts with a fence or two blocks touch.
                chunk(text.substr(chunk_start, position - chunk_start));
                fenced(line);
                marker = opener;
            }
        } else {
            fenced(line);
            if (obsidian_closes_fence(line, marker)) {
                marker.clear();
                chunk_start = line_end;
            }
        }
        position = line_end;
        if (!marker.empty())
            chunk_start = position;
    }
    // If the text ends inside an open fence, its lines have already been handed out, so the last
    // chunk is empty.
    chunk(text.substr(chunk_start, marker.empty() ? text.size() - chunk_start : 0));
}

} // namespace

ConvertedNote convert_obsidian_note(std::string_view text, NoteConversionContext const& context)
{
    ObsidianNoteConverter converter(context);
    auto const split = obsidian_split_front_matter(text);
    converter.result.front_matter = split.front_matter;
    // Takes precedence over the other conversion options; only copy_attachments still has an
    // effect. The front matter stays in the text and is reported in the result as well.
    if (context.options.keep_obsidian_syntax) {
        converter.result.text = std::string(text);
        if (context.options.copy_attachments)
            obsidian_walk_fences(
                text, [&](std::string_view chunk) { converter.collect_kept_assets(chunk); }, [](std::string_view) { });
        // The explicit move is needed because a member of a local object is not moved implicitly
        // on return.
        return std::move(converter.result);
    }
    std::string body;
    body.reserve(text.size());
    obsidian_walk_fences(
        text.substr(split.body_start),
        [&](std::string_view chunk) {
            std::string converted(chunk);
            converter.convert_chunk(converted);
            body += converted;
        },
        [&](std::string_view line) { body += line; });
    if (split.front_matter) {
        // The yaml block brings its own blank line, so line feeds at the start of the body are
        // dropped. A note without front matter keeps them.
        std::size_t lead = 0;
        while (lead < body.size() && body[lead] == '\n')
            ++lead;
        converter.result.text = "```yaml\n" + *split.front_matter + "\n```\n\n" + body.substr(lead);
    } else {
        converter.result.text = std::move(body);
    }
    return std::move(converter.result);
}

} // namespace quorval::note_import
