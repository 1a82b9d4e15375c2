// Rewriting one Obsidian note into plain Markdown for the universe's notes:
// comments, display math, embeds, wikilinks, callout headers, block ids and
// the front matter, everywhere outside fenced code. Links between notes become
// relative links between their new files; a link that names no note but a
// library paper's title becomes an "ov://paper/" link. Nothing here fails:
// what cannot be resolved becomes a warning and stays as written.
#pragma once

#include "note_import/import_common.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::note_import {

struct ObsidianImportOptions {
    bool convert_wikilinks = false;
    bool copy_attachments = false;
    bool convert_callouts_and_math = false;
    bool strip_comments = false;
    bool merge_into_papers = false;
    bool keep_obsidian_syntax = false;
    friend bool operator==(ObsidianImportOptions const&, ObsidianImportOptions const&) = default;
};

/// Lower-cased names to the vault paths that carry them, in scan order.
using VaultNameIndex = std::unordered_map<std::string, std::vector<std::filesystem::path>>;

/// What the vault scan found, shared by the conversion of every note.
struct PathHash {
    std::size_t operator()(std::filesystem::path const& path) const noexcept { return std::filesystem::hash_value(path); }
};

struct VaultIndex {
    std::filesystem::path vault_folder;
    std::filesystem::path import_folder;
    /// Notes in scan order.
    std::vector<std::filesystem::path> notes;
    /// Other regular files in scan order (no links, nothing oversize).
    std::vector<std::filesystem::path> attachments;
    /// Lower-cased file name without its trailing ".md"s, to notes.
    VaultNameIndex notes_by_name;
    /// Lower-cased file name to attachments.
    VaultNameIndex attachments_by_name;
    /// Every scanned note and attachment, for confining kept-syntax image targets.
    std::set<std::filesystem::path> files;
    /// Vault note to the file it is written to. Hashed: every link of every
    /// note looks its target up here.
    std::unordered_map<std::filesystem::path, std::filesystem::path, PathHash> destinations;
    /// Title key of a library paper to its id.
    std::unordered_map<std::string, std::string> paper_titles;

    /// Adds a scanned regular file to the lists and look-ups.
    void add_file(std::filesystem::path const& path);
};

struct NoteConversionContext {
    std::filesystem::path note_path;
    std::filesystem::path destination;
    VaultIndex const& vault;
    ObsidianImportOptions options;
};

struct ConvertedNote {
    std::string text;
    std::vector<AssetCopyJob> assets;
    std::vector<ImportWarning> warnings;
    std::optional<std::string> front_matter;
};

[[nodiscard]] ConvertedNote convert_obsidian_note(std::string_view text, NoteConversionContext const& context);

/// The note key a file name is indexed under: lower-cased, every trailing
/// ".md" removed.
[[nodiscard]] std::string note_name_key(std::string_view file_name);

/// A note's front matter moved into a "```yaml" block at its top, for
/// appending a note kept in Obsidian syntax to a paper's notes.
[[nodiscard]] std::string front_matter_as_yaml_block(std::string_view text);

/// The link from the file `from` to the file `to`, relative and percent-encoded.
[[nodiscard]] std::string relative_link(std::filesystem::path const& from, std::filesystem::path const& to);

/// The anchor Obsidian gives a heading: "Results & Discussion (2024)" gives
/// "results-discussion-2024".
[[nodiscard]] std::string heading_slug(std::string_view heading);

} // namespace quorval::note_import
