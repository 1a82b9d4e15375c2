// A paper folder's `metadata.yaml`: the record the importers write and every
// reader of a paper's display fields parses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/yaml.h"

namespace quorval::records {

/// The version of the file format this program writes and fully understands.
inline constexpr std::uint32_t kMetadataSchemaVersion = 1;

/// The fields of `metadata.yaml`. Absent optional fields stay unset; a blank
/// file gives the default record. A record read from a file holds no blank
/// optional text, no empty list item, and no text with white space at either
/// end.
struct PaperMetadata {
    std::string title;
    std::vector<std::string> authors;
    std::optional<std::string> published;
    std::optional<std::string> updated;
    std::optional<std::string> venue;
    std::optional<std::string> arxiv_id;
    std::optional<std::string> doi;

    std::optional<std::uint32_t> schema_version;
    std::optional<std::string> openreview_id;
    std::optional<std::string> id;
    std::optional<std::string> abstract;
    std::optional<std::string> primary_category;
    std::vector<std::string> categories;
    std::optional<std::string> journal_ref;
    std::optional<std::string> venue_id;
    std::vector<std::string> keywords;
    std::optional<std::string> url;
    std::optional<std::string> pdf_url;
    std::optional<std::string> source_url;
    /// Top-level entries with a string key the reader does not know, in file
    /// order and kept whole, so that a rewrite can carry them along.
    std::vector<std::pair<std::string, yaml::Node>> extra;

    friend bool operator==(PaperMetadata const&, PaperMetadata const&) = default;
};

/// Reads the text of a `metadata.yaml`. Errors: "metadata.yaml is not valid
/// YAML: ..." (a key given twice included) and "metadata.yaml does not hold a
/// mapping of fields". A value of the wrong type never fails the reading: the
/// field reads as absent (or empty). Scalars in text fields keep the text
/// they were written with, so an unquoted `arxiv_id: 2101.00010` keeps its
/// last zero; `authors` given as one string is a list of that one name.
[[nodiscard]] Result<PaperMetadata> parse_metadata_yaml(std::string_view text);

/// As `parse_metadata_yaml`, with the default record for a text that fails.
[[nodiscard]] PaperMetadata parse_metadata_yaml_or_default(std::string_view text);

/// The text of `metadata.yaml` for a record, the one form every writer
/// stores: one line per key in the fixed order (`schema_version`, `arxiv_id`,
/// `openreview_id`, `doi`, `id`, `title`, `authors`, `abstract`,
/// `primary_category`, `categories`, `published`, `updated`, `journal_ref`,
/// `venue`, `venue_id`, `keywords`, `url`, `pdf_url`, `source_url`), each
/// value double-quoted with only `\` and `"` escaped, lists as "  - " lines,
/// then the extra entries in their order in YAML block style. The version is
/// written as 1 when absent or 0; `title` is always written, absent options
/// and empty lists never. Line feeds in a value stay raw inside its quotes
/// (a reader folds a single one into a space); characters YAML does not take
/// raw (control characters, a carriage return, a line starting with "---" or
/// "...") are escaped so the file always reads back, and bytes that are not
/// UTF-8 become U+FFFD. An extra entry that cannot be written (text that is
/// not UTF-8), or whose key is a known key or repeats an earlier one, is left
/// out, as the file would not read back with it.
[[nodiscard]] std::string render_metadata_yaml(PaperMetadata const& record);

/// Whether a paper id can name the paper's folder: a single plain path
/// component, not empty, not "." or "..", without a slash, a backslash or NUL.
[[nodiscard]] bool paper_id_is_folder_name(std::string_view id);

} // namespace quorval::records
