/*
 * Turns a paper's record into the parts of its note: YAML entries, tags, an alias and the managed
 * block. render_obsidian_note cleans each field first, so that an empty one counts as absent, and
 * then builds both the front matter and the block from the cleaned values. The result feeds either
 * new_obsidian_note_text for a fresh note or the merge for an existing one, and both fetch entries
 * through managed_entry_text. Free text is escaped for the place it lands in, above all so that no
 * "%%" from a record can disturb the markers or the memory lines the next merge reads.
 */
#include "obsidian_export/note_render.h"

#include "base/utf8.h"

#include <unicode/uchar.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorval::obsidian {

static constexpr std::string_view kDoiResolver = "https://doi.org/";
static constexpr std::string_view kDoiResolverHost = "doi.org/";
static constexpr std::string_view kArxivAbstractPage = "https://arxiv.org/abs/";
static constexpr std::string_view kDeepLinkBase = "orvantis://widget?route=paper&id=";
static constexpr std::string_view kBylineSeparator = " \u00B7 ";
static constexpr std::size_t kBylineAuthorLimit = 12;

static bool note_is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Beyond ASCII, letters and numbers pass and symbols do not. U+FFFD, which stands for broken
// bytes, is a symbol, so such bytes never reach a tag.
static bool note_tag_char(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == '_';
    auto const code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    auto const type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Walks the text one character at a time, handing the callback the code
// point and the bytes it was written with; bytes that are not UTF-8 pass as
// U+FFFD with their own bytes, so nothing is lost or invented.
template<typename Fn>
static void note_each_char(std::string_view text, Fn&& fn)
{
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 0;
        auto const length = utf8_sequence_length(text, i, bad);
        if (length == 0) {
            fn(char32_t { 0xFFFD }, text.substr(i, bad));
            // A zero length means `bad` holds the number of bytes to step over; the loop counts on
            // it being at least one.
            i += bad;
            continue;
        }
        fn(decode_utf8_sequence(text, i, length), text.substr(i, length));
        i += length;
    }
}

// Each run of white space becomes one separator, written only when another character follows, so
// none appears at either end: "  deep  learning " with "-" gives "deep-learning".
static std::string note_join_words(std::string_view text, std::string_view separator)
{
    std::string out;
    bool gap = false;
    note_each_char(text, [&](char32_t c, std::string_view bytes) {
        if (is_unicode_white_space(c)) {
            gap = true;
            return;
        }
        if (gap && !out.empty())
            out += separator;
        gap = false;
        out += bytes;
    });
    return out;
}

static std::string note_normalized(std::string_view text) { return note_join_words(text, " "); }

static std::string note_trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// Replaced text is not searched again, so turning "&" into "&amp;" ends. `from` must not be empty,
// or the search would not advance.
static std::string note_replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    for (std::size_t at = 0;;) {
        auto const found = text.find(from, at);
        if (found == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, found - at));
        out.append(to);
        at = found + from.size();
    }
}

// Inserted values must not be able to write "%%": Obsidian opens or closes a
// comment there, and a forged end marker would cut the managed block short.
// A backslash goes between every two adjacent "%" ("%%%" becomes "%\\%\\%"),
// so no "%%" is left even in longer runs, and removing each backslash that
// stands between two "%" gives the text back.
std::string escape_comment_percents(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The check looks at the input, not at `out`, so the backslash just written does not hide
        // the next pair.
        if (i > 0 && text[i] == '%' && text[i - 1] == '%')
            out += '\\';
        out += text[i];
    }
    return out;
}

std::string unescape_comment_percents(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i > 0 && i + 1 < text.size() && text[i - 1] == '%' && text[i + 1] == '%')
            continue;
        out += text[i];
    }
    return out;
}

static std::string note_escape_comment(std::string_view text) { return escape_comment_percents(text); }

static std::string note_trim_end(std::string_view text)
{
    // Trailing white space is found by walking forward: UTF-8 cannot be
    // decoded backwards safely when the bytes may be broken.
    std::size_t keep = 0;
    std::size_t at = 0;
    note_each_char(text, [&](char32_t c, std::string_view bytes) {
        // `at` counts bytes, broken ones included, so `keep` ends right after the last character
        // that is not white space.
        at += bytes.size();
        if (!is_unicode_white_space(c))
            keep = at;
    });
    return std::string(text.substr(0, keep));
}

// Maps an empty string to absent, so the renderer has a single test for leaving a field out.
static std::optional<std::string> note_present(std::string text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

static std::string note_form_encode(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char const ch : text) {
        // Without the unsigned conversion, a byte above 0x7F could be negative and the shift below
        // would index outside kHex.
        auto const byte = static_cast<unsigned char>(ch);
        bool const plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
            || byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (plain) {
            out += ch;
        } else if (byte == ' ') {
            // Form encoding writes a space as "+" and other reserved bytes as hex: "a b/c" becomes
            // "a+b%2Fc".
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

// Cleans tags and then drops duplicates, so "#Deep Learning!" and "Deep-Learning" end up as one.
// The comparison is case-sensitive: "ML" and "ml" both stay.
static std::vector<std::string> note_normalized_tags(std::vector<std::string> const& tags)
{
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto const& raw : tags) {
        std::string_view trimmed = trim_unicode_white_space(raw);
        while (trimmed.starts_with('#'))
            trimmed.remove_prefix(1);
        std::string kept;
        // Words are joined before characters are filtered, so a space becomes "-" instead of
        // vanishing. The result holds no white space, which lets the memory line separate tags by
        // spaces.
        note_each_char(note_join_words(trimmed, "-"), [&](char32_t c, std::string_view bytes) {
            if (note_tag_char(c))
                kept += bytes;
        });
        std::string_view tag = kept;
        // Slashes inside a tag stay for nested tags such as "ml/vision"; only those at the ends
        // are cut, so "/ml/" becomes "ml".
        while (tag.starts_with('/'))
            tag.remove_prefix(1);
        while (tag.ends_with('/'))
            tag.remove_suffix(1);
        if (tag.find_first_not_of("0123456789") == std::string_view::npos)
            continue; // Empty, or a bare number, which Obsidian does not take as a tag.
        if (seen.emplace(tag).second)
            out.emplace_back(tag);
    }
    return out;
}

// Writes a double-quoted scalar on a single line. Line breaks and controls are escaped, so a value
// can neither end its entry nor open a new key.
std::string yaml_quote(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    note_each_char(text, [&](char32_t c, std::string_view bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (note_is_control(c)) {
            out += "\\u00";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else {
            out += bytes;
        }
    });
    out += '"';
    return out;
}

std::optional<std::string> yaml_list_entry(std::string_view key, std::vector<std::string> const& items)
{
    // An empty list yields no entry at all, which the merge takes as the key going away.
    if (items.empty())
        return std::nullopt;
    std::string out(key);
    out += ":\n";
    for (auto const& item : items) {
        out += "  - ";
        out += yaml_quote(item);
        out += '\n';
    }
    return out;
}

// `label` is written as it is, so callers pass fixed words; only the target is encoded.
std::string markdown_link(std::string_view label, std::string_view target)
{
    std::string kept;
    // Controls go first, so that two "%" that stood on either side of one are seen as neighbours
    // below.
    note_each_char(target, [&](char32_t c, std::string_view bytes) {
        if (!note_is_control(c))
            kept += bytes;
    });
    // A "%" written next to another "%" (its own or the one that starts an
    // encoded "<" or ">") becomes "%25", which percent-decoding reads back as
    // the same "%": the link still leads where it did, and no "%%" is left to
    // end the Obsidian comment around the managed block.
    std::string safe;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        char const c = kept[i];
        if (c == '<') {
            safe += "%3C";
        } else if (c == '>') {
            safe += "%3E";
        } else if (c == '%') {
            bool const after_percent = i > 0 && kept[i - 1] == '%';
            // "<" and ">" count here because they are written as "%3C" and "%3E": "a%<b" becomes
            // "a%25%3Cb". A "%" before other characters, as in "%2F", stays, so existing encoding
            // is not encoded twice.
            bool const before_percent = i + 1 < kept.size() && std::string_view("%<>").find(kept[i + 1]) != std::string_view::npos;
            safe += after_percent || before_percent ? "%25" : "%";
        } else {
            safe += c;
        }
    }
    // A space or parenthesis could end a plain Markdown target early, so such a target goes in
    // angle brackets. Those cannot close early either, as "<" and ">" are already encoded.
    bool const bracketed = safe.find_first_of(" ()") != std::string::npos;
    std::string out = "[";
    out += label;
    out += bracketed ? "](<" : "](";
    out += safe;
    out += bracketed ? ">)" : ")";
    return out;
}

// Puts every line of `body` into the open callout. An empty body writes nothing, and a final line
// feed adds no extra line.
void write_quoted_lines(std::string& out, std::string_view body)
{
    auto const escaped = note_escape_comment(body);
    std::string_view rest = escaped;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (line.ends_with('\r') && end != std::string_view::npos)
            line.remove_suffix(1);
        auto const kept = note_trim_end(line);
        // A blank line still gets its ">", because a line without it would end the callout halfway
        // through the text.
        out += kept.empty() ? ">" : "> " + kept;
        out += '\n';
    }
}

std::string paper_deep_link(std::string_view paper_id)
{
    std::string out(kDeepLinkBase);
    // The encoded id contains no spaces, parentheses or adjacent "%", so markdown_link leaves the
    // link unchanged and without angle brackets. note_is_managed_for searches for exactly that
    // form.
    out += note_form_encode(paper_id);
    return out;
}

// Only the first four characters are read, and all must be ASCII digits: "2021-05-03" gives 2021,
// "202" and "May 2021" give nothing.
std::optional<std::int32_t> year_from_date(std::string_view date)
{
    if (date.size() < 4)
        return std::nullopt;
    std::int32_t year = 0;
    for (char const c : date.substr(0, 4)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        year = year * 10 + (c - '0');
    }
    return year;
}

static void note_write_highlight(std::string& out, NoteHighlight const& item)
{
    bool const is_note = item.kind == NoteHighlight::Kind::Note;
    if (item.page) {
        out += is_note ? "> [!note] Note, page " : "> [!quote] Page ";
        out += std::to_string(*item.page);
        out += '\n';
    } else {
        out += is_note ? "> [!note] Note\n" : "> [!quote] Highlight\n";
    }
    if (is_note) {
        write_quoted_lines(out, item.text);
    } else {
        // Normalizing puts the highlight on one line, so the mark element opens and closes within
        // a single quoted line.
        auto text = note_escape_comment(note_normalized(item.text));
        // "&" must be replaced first; done later, it would turn the "&lt;" made from "<" into
        // "&amp;lt;".
        text = note_replace_all(text, "&", "&amp;");
        text = note_replace_all(text, "<", "&lt;");
        text = note_replace_all(text, ">", "&gt;");
        if (item.color) {
            out += "> <mark style=\"background: ";
            out += *item.color;
            out += "\">";
        } else {
            out += "> <mark>";
        }
        out += text;
        out += "</mark>\n";
        if (item.comment) {
            // The bare ">" keeps the comment in the same callout but makes it a paragraph of its
            // own.
            out += ">\n";
            write_quoted_lines(out, *item.comment);
        }
    }
    // The empty line ends the callout, so the next highlight starts a new one.
    out += '\n';
}

RenderedNote render_obsidian_note(ObsidianNoteInput const& input)
{
    auto const& meta = input.metadata;
    auto const title = note_present(note_normalized(meta.title));
    std::vector<std::string> authors;
    for (auto const& name : meta.authors) {
        if (auto normalized = note_normalized(name); !normalized.empty())
            authors.push_back(std::move(normalized));
    }
    auto const year = meta.published ? year_from_date(*meta.published) : std::nullopt;
    // A venue the record holds, even an empty one, was chosen on purpose and
    // hides the journal reference.
    auto const venue_source = meta.venue ? meta.venue : meta.journal_ref;
    auto const venue = venue_source ? note_present(note_normalized(*venue_source)) : std::nullopt;
    auto const doi = meta.doi ? note_present(note_trimmed(*meta.doi)) : std::nullopt;
    auto const arxiv = meta.arxiv_id ? note_present(note_trimmed(*meta.arxiv_id)) : std::nullopt;
    auto const arxiv_page = arxiv ? std::optional<std::string>(std::string(kArxivAbstractPage) + *arxiv) : std::nullopt;
    auto const web = meta.url ? note_present(note_trimmed(*meta.url)) : std::nullopt;
    auto const url = web ? web : arxiv_page;
    auto const citekey = note_present(note_trimmed(input.citekey));
    auto const deep_link = paper_deep_link(input.id);

    RenderedNote note;
    // Inner white space is collapsed here but not in `citekey`: the alias must fit on one line,
    // because the merge reads its memory line by line.
    note.alias = note_present(note_normalized(input.citekey));
    note.tags = note_normalized_tags(input.tags);

    auto line = [](std::string_view key, std::string const& value) { return std::string(key) + ": " + value + "\n"; };
    auto quoted = [&](std::string_view key, std::optional<std::string> const& value) -> std::optional<std::string> {
        if (!value)
            return std::nullopt;
        return line(key, yaml_quote(*value));
    };
    // Absent values stay in the table as nullopt, which managed_entry_text passes on. Aliases and
    // tags are left out because the merge combines them with the user's items from note.alias and
    // note.tags.
    note.front_matter = { {
        { "title", quoted("title", title) },
        { "authors", yaml_list_entry("authors", authors) },
        { "year", year ? std::optional<std::string>(line("year", std::to_string(*year))) : std::nullopt },
        { "venue", quoted("venue", venue) },
        { "doi", quoted("doi", doi) },
        { "arxiv", quoted("arxiv", arxiv) },
        { "url", quoted("url", url) },
        { "citekey", quoted("citekey", citekey) },
        { "quorval-id", line("quorval-id", yaml_quote(input.id)) },
        { "quorval-link", line("quorval-link", yaml_quote(deep_link)) },
    } };

    std::string& block = note.block;
    block += kManagedBlockStart;
    block += "\n%% Written by Quorval. Everything between quorval:start and quorval:end is replaced on every export; "
             "add your own notes outside it. %%\n";
    // The merge reads this line on the next export to tell exported tags from the user's. Without
    // tags there is no line, and nothing is taken out then.
    if (!note.tags.empty()) {
        block += "%% quorval-tags:";
        for (auto const& tag : note.tags)
            block += " " + tag;
        block += " %%\n";
    }
    if (note.alias)
        block += "%% quorval-alias: " + note_escape_comment(*note.alias) + " %%\n";
    block += '\n';
    // Without a title the heading shows the citation key, or nothing after the "#" when that is
    // absent too.
    block += "# " + note_escape_comment(title ? *title : citekey.value_or("")) + "\n\n";

    std::vector<std::string> byline;
    if (!authors.empty()) {
        std::string part;
        // Thirteen authors give twelve names and ", et al."; exactly twelve are listed in full.
        // The front matter keeps them all.
        for (std::size_t i = 0; i < authors.size() && i < kBylineAuthorLimit; ++i)
            part += (i == 0 ? "" : ", ") + authors[i];
        if (authors.size() > kBylineAuthorLimit)
            part += ", et al.";
        byline.push_back(std::move(part));
    }
    if (year)
        byline.push_back(std::to_string(*year));
    if (venue)
        byline.push_back(*venue);
    if (!byline.empty()) {
        std::string joined;
        for (auto const& part : byline)
            joined += (joined.empty() ? "" : std::string(kBylineSeparator)) + part;
        block += note_escape_comment(joined) + "\n\n";
    }

    std::string links = markdown_link("Open in Quorval", deep_link);
    if (doi)
        links += std::string(kBylineSeparator) + markdown_link("DOI", std::string(kDoiResolver) + *doi);
    if (arxiv_page)
        links += std::string(kBylineSeparator) + markdown_link("arXiv", *arxiv_page);
    // A web address that is the arXiv page or goes through the DOI resolver gets no "Web" link of
    // its own; the url entry in the front matter still holds it.
    if (web && web != arxiv_page && web->find(kDoiResolverHost) == std::string::npos)
        links += std::string(kBylineSeparator) + markdown_link("Web", *web);
    block += links + "\n\n";

    if (meta.abstract) {
        // The abstract is only trimmed, not normalized, so its paragraph breaks survive.
        if (auto const abstract = note_trimmed(*meta.abstract); !abstract.empty())
            block += "## Abstract\n\n" + note_escape_comment(abstract) + "\n\n";
    }
    if (!input.highlights.empty()) {
        block += "## Highlights\n\n";
        for (auto const& item : input.highlights)
            note_write_highlight(block, item);
    }
    if (input.notes_link)
        block += "## Notes\n\n" + markdown_link("Paper notes", *input.notes_link) + "\n\n";

    // Whatever section came last, the end marker follows exactly one empty
    // line, so a re-export never grows or shrinks the gap.
    while (block.ends_with("\n\n"))
        block.pop_back();
    block += '\n';
    // The block ends right at the marker, without a line feed, just as the span the merge replaces
    // does. A line feed here would add one more to the note on every export.
    block += kManagedBlockEnd;
    return note;
}

// The single source of fresh entries for new and merged notes. Nullopt means the paper has no
// value for the key, or that the key is not in the table.
std::optional<std::string> managed_entry_text(RenderedNote const& note, std::string_view key)
{
    if (key == "aliases")
        return note.alias ? yaml_list_entry("aliases", { *note.alias }) : std::nullopt;
    if (key == "tags")
        return yaml_list_entry("tags", note.tags);
    for (auto const& [name, text] : note.front_matter) {
        if (name == key)
            return text;
    }
    return std::nullopt;
}

std::string new_obsidian_note_text(RenderedNote const& note)
{
    std::string out = "---\n";
    // kManagedKeys sets the order of the entries, not the order of the table in
    // render_obsidian_note.
    for (auto const key : kManagedKeys) {
        if (auto entry = managed_entry_text(note, key))
            out += *entry;
    }
    out += "---\n";
    out += note.block;
    out += "\n\n";
    return out;
}

} // namespace quorval::obsidian
