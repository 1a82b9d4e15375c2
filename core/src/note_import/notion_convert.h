// Reading one page of a Notion export: its file and folder names (a title, a
// space and the page's 32-hex id) and its Markdown, turned into the text of
// an imported note. The conversion only reads the disk (which attachments
// exist, which names are free); the copies it wants are handed back.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "note_import/import_common.h"

namespace quorval::note_import {

struct NotionName {
    std::string title;
    /// The 32 hex digits in lower case.
    std::optional<std::string> id;
    friend bool operator==(NotionName const&, NotionName const&) = default;
};

/// "Project 0123…ef" gives the title "Project" and the id; a name without a
/// trailing space and 32 hex digits is all title. Nothing is trimmed.
[[nodiscard]] NotionName parse_notion_name(std::string_view name);

/// Page id (lower case) to the page's file in the export.
using NotionIdIndex = std::unordered_map<std::string, std::filesystem::path>;
/// Page file to the note planned for it.
using NotionNoteMap = std::map<std::filesystem::path, std::filesystem::path>;
/// Title key of a library paper to its id.
using ImportTitleIndex = std::unordered_map<std::string, std::string>;

struct NotionPageOptions {
    bool strip_title_h1 = false;
    bool parse_properties = false;
    bool copy_attachments = false;
};

struct PageConversionContext {
    std::filesystem::path page_file;
    std::filesystem::path export_folder;
    std::filesystem::path note_path;
    NotionIdIndex const* ids = nullptr;
    NotionNoteMap const* notes = nullptr;
    ImportTitleIndex const* titles = nullptr;
    NotionPageOptions options;
};

struct ConvertedPage {
    std::string text;
    std::vector<AssetCopyJob> copies;
    std::vector<ImportWarning> warnings;
    /// The property lines under the title, when there were any.
    std::optional<std::string> property_text;
};

/// Drops the title heading, lifts the property lines into a YAML code block
/// and rewrites links outside code fences: page links to the planned notes
/// (or to a library paper of the same title), attachment links to copies in
/// the note's "_assets/<stem>" folder. A link it cannot resolve stays as
/// written and adds a warning. An attachment reached only through a symbolic
/// link that leaves the export folder counts as missing, so it is never copied.
[[nodiscard]] ConvertedPage convert_notion_page(std::string_view text, PageConversionContext const& context);

/// For a lower-case extension without its dot: png, jpg, jpeg, gif, svg, bmp,
/// webp, avif.
[[nodiscard]] bool is_image_extension(std::string_view extension);

/// The link from a note in `from_folder` to `target`: ".." per folder left
/// after the shared start, then the rest of the target, joined with "/" and
/// percent-encoded; "." when nothing is left.
[[nodiscard]] std::string notion_relative_link(std::filesystem::path const& from_folder,
    std::filesystem::path const& target);

} // namespace quorval::note_import
