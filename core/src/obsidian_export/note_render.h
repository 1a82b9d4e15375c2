// A paper as an Obsidian note: the front-matter entries and the managed block
// the export owns, the text of a new note, and the merge of a fresh
// rendering into a note the user may have edited. Pure text work: the same
// inputs give byte-identical output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/metadata_yaml.h"

namespace quorval::obsidian {

/// One highlight or free-text note on a page.
struct NoteHighlight {
    enum class Kind : std::uint8_t { Highlight, Note };
    std::string text;
    std::optional<std::string> comment;
    std::optional<std::string> color;
    std::optional<std::uint32_t> page; ///< 1-based
    double top = 0;
    double left = 0;
    std::int64_t created_at = 0;
    Kind kind = Kind::Highlight;
    friend bool operator==(NoteHighlight const&, NoteHighlight const&) = default;
};

struct ObsidianNoteInput {
    std::string id;
    std::string citekey;
    records::PaperMetadata metadata;
    std::vector<std::string> tags;
    std::vector<NoteHighlight> highlights;
    std::optional<std::string> notes_link;
};

struct RenderedNote {
    /// title, authors, year, venue, doi, arxiv, url, citekey, quorval-id,
    /// quorval-link, in this order; an absent text means no entry.
    std::array<std::pair<std::string_view, std::optional<std::string>>, 10> front_matter;
    std::vector<std::string> tags;
    /// From the start marker to the end marker, no line break after it.
    std::string block;
    std::optional<std::string> alias;
};

inline constexpr std::string_view kManagedBlockStart = "%% quorval:start %%";
inline constexpr std::string_view kManagedBlockEnd = "%% quorval:end %%";

/// The twelve front-matter keys the export owns, in the order it writes them.
inline constexpr std::array<std::string_view, 12> kManagedKeys = {
    "title", "aliases", "authors", "year", "venue", "doi", "arxiv", "url", "tags", "citekey", "quorval-id", "quorval-link",
};

[[nodiscard]] RenderedNote render_obsidian_note(ObsidianNoteInput const& input);
/// The front-matter entry (its lines, each ending with a line feed) of one
/// managed key; nullopt when the note has no value for it.
[[nodiscard]] std::optional<std::string> managed_entry_text(RenderedNote const& note, std::string_view key);
/// A YAML double-quoted scalar: backslash, double quote and every control
/// character escaped; everything else, non-ASCII included, copied.
[[nodiscard]] std::string yaml_quote(std::string_view text);
/// "key:" and one "  - \"item\"" line per item; nullopt for no items.
[[nodiscard]] std::optional<std::string> yaml_list_entry(std::string_view key, std::vector<std::string> const& items);
/// A Markdown inline link. The target loses its control characters and has
/// "<", ">" and every "%" next to another "%" percent-encoded, so it can
/// neither break its line nor open or close a comment in the managed block; a
/// target with a space or a parenthesis is written in angle brackets.
[[nodiscard]] std::string markdown_link(std::string_view label, std::string_view target);
/// A text as the managed block writes it: a backslash between every two
/// adjacent "%", so the text can neither open nor close an Obsidian comment.
[[nodiscard]] std::string escape_comment_percents(std::string_view text);
/// Undoes `escape_comment_percents`: drops each backslash between two "%".
[[nodiscard]] std::string unescape_comment_percents(std::string_view text);
/// Appends the body as block-quote lines ("> line", or ">" for a blank one).
void write_quoted_lines(std::string& out, std::string_view body);
/// The link that opens a paper in the app, as the managed block writes it.
[[nodiscard]] std::string paper_deep_link(std::string_view paper_id);
/// The full text of a note that does not exist yet.
[[nodiscard]] std::string new_obsidian_note_text(RenderedNote const& note);
/// The existing note with the managed entries and block replaced; nullopt
/// when the start marker is missing or no end marker follows it.
[[nodiscard]] std::optional<std::string> merge_obsidian_note(std::string_view existing, RenderedNote const& note);
/// The year of a date text ("2021-05-01", "2021"), when it has one.
[[nodiscard]] std::optional<std::int32_t> year_from_date(std::string_view date);
/// The value of a front-matter key of a note, as text.
[[nodiscard]] std::optional<std::string> read_front_matter_value(std::string_view note_text, std::string_view key);

} // namespace quorval::obsidian
