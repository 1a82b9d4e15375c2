// Reading an existing Obsidian note's front matter and managed block, and
// merging a fresh rendering into it: the entries and the block the export
// owns are refreshed, everything the user wrote is kept byte for byte.
// `merge_obsidian_note` and `read_front_matter_value` are declared in
// note_render.h; these are the pieces they are built from.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/yaml.h"
#include "obsidian_export/note_render.h"

namespace quorval::obsidian {

/// Byte offsets into a note: the YAML between the "---" lines is
/// [content_start, content_end); the body starts at body_start.
struct FrontMatterBounds {
    std::size_t content_start = 0;
    std::size_t content_end = 0;
    std::size_t body_start = 0;
};

/// One top-level entry of the front matter: a key line with the lines that
/// belong to it, or (no key) a run of comments and blank lines. The texts of
/// all entries concatenate back to the content.
struct FrontMatterEntry {
    std::optional<std::string> key;
    std::string_view text;
};

enum class LineEndings : bool { Lf, CrLf };

/// Nullopt when the text does not open with a "---" line (after an optional
/// byte-order mark) or has no closing "---" line.
[[nodiscard]] std::optional<FrontMatterBounds> find_front_matter(std::string_view text);
[[nodiscard]] std::vector<FrontMatterEntry> split_front_matter_entries(std::string_view content);
/// The top-level key a front-matter line opens, if any.
[[nodiscard]] std::optional<std::string> front_matter_entry_key(std::string_view line);
/// The value of the entry's first key; nullopt when the entry is not a valid
/// YAML mapping with at least one key.
[[nodiscard]] std::optional<yaml::Node> parse_entry_value(std::string_view entry_text);
/// The entry's value as a list: a string split at any of `separators`, a
/// sequence of strings and numbers, or null as no items; nullopt for any
/// other value.
[[nodiscard]] std::optional<std::vector<std::string>> read_entry_list(std::string_view entry_text, std::string_view separators);
/// The value of the block's first line "<prefix> value %%".
[[nodiscard]] std::optional<std::string> read_memory_line(std::string_view block, std::string_view prefix);
[[nodiscard]] std::string apply_line_endings(std::string_view text, LineEndings mode);
/// Whether the note's managed block (the one the merge would replace, below
/// the front matter) links to this paper.
[[nodiscard]] bool note_is_managed_for(std::string_view note_text, std::string_view paper_id);

} // namespace quorval::obsidian
