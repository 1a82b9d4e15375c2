// The two readers of a note's text on hostile notes: link extraction (the
// graph's edges) and the search's ranking with its titles and snippets. The
// input's first line is the note's path, the rest its text. Properties: every
// link comes from the note, names a paper with an id or another note file, and
// never the note itself; a hit's score is positive, its title at most 120
// characters, and title and snippet stay UTF-8 when the note is.
#include "fuzz_target.h"

#include "base/text.h"
#include "base/utf8.h"
#include "graph/notes_scan.h"
#include "graph/notes_search.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorval;

static std::size_t notes_fuzz_characters(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        next_code_point(text, i);
    return count;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const line_end = input.find('\n');
    std::string const note_path(line_end == std::string_view::npos ? std::string_view("/u/notes/a.md")
                                                                   : input.substr(0, line_end));
    auto const text = line_end == std::string_view::npos ? input : input.substr(line_end + 1);

    static graph::PaperFolderIndex const folders = graph::make_paper_folder_index({
        { .id = "P1", .folder_path = "/u/papers/P1", .title = {}, .published = {} },
        { .id = "W1", .folder_path = "C:\\U\\papers\\W1\\", .title = {}, .published = {} },
    });
    auto const links = graph::extract_note_links(note_path, text, folders);
    for (auto const& link : links) {
        fuzz::check(link.source == note_path, "a link comes from its note");
        fuzz::check(link.target != note_path, "a note does not link to itself");
        fuzz::check(!link.target.empty(), "a link has a target");
        if (link.target.starts_with("ov://paper/"))
            fuzz::check(link.target.size() > 11, "a paper link names a paper");
        else
            fuzz::check(text::ascii_lower(link.target).ends_with(".md"), "a note link names a Markdown file");
    }
    fuzz::check(graph::extract_note_links(note_path, text, folders) == links, "extraction is repeatable");

    // Notes are only ranked once read as UTF-8.
    if (!is_valid_utf8(text) || !is_valid_utf8(note_path))
        return 0;
    std::vector<graph::NoteFile> const notes = { { note_path, note_path, std::string(text) } };
    for (std::string_view const query : { "a", "alpha beta", "# [ ]", "\xc3\xa9t\xc3\xa9", "md" }) {
        for (auto const& hit : graph::rank_note_search_hits(notes, query, 30)) {
            fuzz::check(hit.score > 0, "a hit scores above zero");
            fuzz::check(notes_fuzz_characters(hit.title) <= 120, "a title keeps to 120 characters");
            fuzz::check(is_valid_utf8(hit.title) && is_valid_utf8(hit.snippet), "title and snippet stay UTF-8");
        }
    }
    return 0;
}
